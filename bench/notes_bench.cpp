// Reading a song's notes back from the notes file, which the viewer does on its main thread
// at every song change: a 100 MB file (past the read limit, so only looked at), and files
// right at the 64 MiB limit, made of note lines or of one long line. The files are made in a
// temporary folder at start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fixtures.h"
#include "viewer/notes.h"

namespace fs = std::filesystem;

namespace {

// A note line of a song with 40 sections, about 2.5 KB.
std::string noteOf(const std::string& key, int i) {
    Analysis analysis;
    Scene scene;
    for (int s = 0; s < 40; ++s) {
        analysis.segments.push_back({8.0 * s, 8.0 * s + 8, SectionKind(s % 7), s % 5, 0.5f, 0});
        scene.phases.push_back({8.0 * s, 8.0 * s + 8, PhaseLevel(s % 3), s, 0.5f});
    }
    return viewer::noteLine(key, 1.5 * i, "note " + std::to_string(i), "A song", "2026-12-15T08:01:02", analysis,
                            scene, scene.phases[0], analysis.segments[0]);
}

struct Files {
    fs::path dir, large, lines, oneLine;
};

const Files& files() {
    static const Files f = [] {
        const fs::path dir = fixtures::tempDir("notes-bench");
        Files out{dir, dir / "100MB.jsonl", dir / "lines.jsonl", dir / "one-line.jsonl"};
        {
            // Notes of 50 songs, the one read back among them.
            std::ofstream lines(out.lines, std::ios::binary);
            size_t size = 0;
            for (int i = 0;; ++i) {
                const std::string line = noteOf("/music/song " + std::to_string(i % 50) + ".mp3", i);
                if (size + line.size() > viewer::kNotesReadLimit) break;
                lines << line;
                size += line.size();
            }
        }
        // One note whose text fills the file.
        const std::string head = "{\"song\":\"/music/song 0.mp3\",\"at\":1.00,\"note\":\"";
        const std::string tail = "\"}\n";
        for (const auto& [path, size] : {std::pair{out.oneLine, size_t(viewer::kNotesReadLimit)},
                                        std::pair{out.large, size_t(100) * 1000 * 1000}}) {
            std::ofstream one(path, std::ios::binary);
            one << head << std::string(size - head.size() - tail.size(), 'x') << tail;
        }
        return out;
    }();
    return f;
}

void readBack(benchmark::State& state, const fs::path& path) {
    size_t notes = 0;
    for (auto _ : state) {
        notes = viewer::readNotes(path.string(), "/music/song 0.mp3").size();
        benchmark::DoNotOptimize(notes);
    }
    const auto size = fs::file_size(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["file_MB"] = double(size) / 1e6;
    state.counters["notes"] = double(notes);
}

void BM_ReadNotes100MB(benchmark::State& state) { readBack(state, files().large); }
void BM_ReadNotesAtLimitLines(benchmark::State& state) { readBack(state, files().lines); }
void BM_ReadNotesAtLimitOneLine(benchmark::State& state) { readBack(state, files().oneLine); }

BENCHMARK(BM_ReadNotes100MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNotesAtLimitLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNotesAtLimitOneLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(files().dir, ec);
    return 0;
}
