// The instruction-set level of the build: a build for x86-64-v3 refuses a CPU without it, or
// without any one of its features (run on CPU models of qemu's user-mode emulator), and a
// build for the level prints the same analysis as a baseline build (the other build's binary
// named by PLOVRANE_OTHER_BUILD).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "library/shell.h"
#include "support/fixtures.h"
#include "support/music.h"

namespace fs = std::filesystem;

namespace {

// Standard error without the emulator's own warnings about CPU features it cannot give.
std::string withoutEmulatorWarnings(const std::string& err) {
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("qemu-x86_64: ", 0) != 0) kept += line + '\n';
    return kept;
}

TEST(CpuLevel, RefusesACpuWithoutTheLevelInOneLine) {
    if (std::string(PLOVRANE_CPU_LEVEL_BUILT) != "x86-64-v3") GTEST_SKIP() << "built for the baseline level";
    ASSERT_EQ(fixtures::run("command -v qemu-x86_64").status, 0)
        << "qemu-x86_64 not found: install qemu-user (scripts/setup.sh does)";
    struct Case {
        std::string cpu;
        bool hasLevel;
    };
    // No AVX, AVX without AVX2, the level; then the level without each of its features in turn
    // (qemu's names: cx16 is cmpxchg16b, pni sse3, abm lzcnt), every one of which is tested.
    std::vector<Case> cases = {{"Nehalem", false}, {"SandyBridge", false}, {"Haswell", true}};
    for (const char* feature : {"cx16", "lahf-lm", "popcnt", "pni", "ssse3", "sse4.1", "sse4.2", "avx", "avx2", "fma",
                                "bmi1", "bmi2", "f16c", "abm", "movbe"})
        cases.push_back({std::string("Haswell,-") + feature, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpu);
        const auto r = fixtures::run("qemu-x86_64 -cpu " + shellQuote(c.cpu) + " " + shellQuote(PLOVRANE_BINARY) + " --help");
        if (c.hasLevel) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.rfind("usage: plovrane ", 0), 0u) << r.out;
            EXPECT_EQ(withoutEmulatorWarnings(r.err), "");
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(withoutEmulatorWarnings(r.err),
                      "[plovrane] this build needs an x86-64-v3 CPU; rebuild with -DPLOVRANE_CPU_LEVEL=baseline\n");
        }
    }
}

// The lines a --shot run prints about the song's analysis: the trim, the load's summary
// without its times, the samples and the viewer's count of segments, phases and zones.
std::string analysisLines(const std::string& out) {
    static const std::regex times(R"( \(decode [0-9]+ ms, total [0-9]+ ms\))");
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line)) {
        const bool summary = line.rfind("[library] ", 0) == 0 && std::regex_search(line, times);
        if (summary || line.rfind("[library] trimmed ", 0) == 0 || line.rfind("  bpm ", 0) == 0 ||
            line.rfind("[plovrane] sample ", 0) == 0 ||
            (line.rfind("[plovrane] ", 0) == 0 && line.find(" segments, ") != std::string::npos))
            kept += std::regex_replace(line, times, "") + '\n';
    }
    return kept;
}

// Quiet and loud parts of 6 s in turn, on the music-like signal, between short silences: sections
// of different energy, beats and tones for the samples to be picked from, and a trim.
std::vector<float> partsSong(unsigned int rate, int channels) {
    const size_t n = size_t(channels);
    const std::vector<float> music = fixtures::musicLike({rate, 24.0, channels, 5, 8});
    std::vector<float> x(size_t(0.6 * rate) * n, 0.0f);
    uint32_t noise = 99;
    double saw = 0;
    for (size_t i = 0; i < music.size() / n; ++i) {
        const double t = double(i) / rate;
        const bool loud = int(t / 6) % 2 == 1;
        double add = 0;
        if (loud) {
            noise = noise * 1664525u + 1013904223u;
            saw = std::fmod(saw + 880.0 / rate, 1.0);
            add = 0.15 * (2 * saw - 1) + 0.2 * (double(noise >> 8) / double(1u << 23) - 1) * std::exp(-std::fmod(t, 0.25) / 0.03);
        }
        for (size_t c = 0; c < n; ++c) x.push_back((loud ? 0.8f : 0.3f) * music[i * n + c] + float(add));
    }
    x.insert(x.end(), size_t(0.4 * rate) * n, 0.0f);
    return x;
}

class CpuLevelSongs : public fixtures::FolderTest {};

TEST_F(CpuLevelSongs, OtherBuildPrintsTheSameAnalysis) {
    const char* other = std::getenv("PLOVRANE_OTHER_BUILD");
    if (!other || !*other)
        GTEST_SKIP() << "PLOVRANE_OTHER_BUILD names no other build's plovrane (scripts/test.sh sets it)";
    ASSERT_TRUE(fs::is_regular_file(other)) << other;
    const struct {
        const char* name;
        const char* format;
        unsigned int rate;
        int channels;
    } songs[] = {{"mp3-44k", "mp3", 44100, 2},
                 {"flac-44k", "flac", 44100, 2},
                 {"wav-44k-mono", "wav", 44100, 1},
                 {"mp3-22k", "mp3", 22050, 2}};
    for (const auto& song : songs) {
        SCOPED_TRACE(song.name);
        const std::vector<float> x = partsSong(song.rate, song.channels);
        const fs::path wav = dir / (std::string(song.name) + ".wav");
        ASSERT_TRUE(fixtures::writeWav(wav, x, song.channels, song.rate));
        fs::path path = wav;
        if (std::string(song.format) != "wav") {
            path = dir / (std::string(song.name) + "." + song.format);
            ASSERT_TRUE(fixtures::ffmpegConvert(wav, path, std::string(song.format) == "mp3" ? "-b:a 192k" : ""));
        }
        const std::string notes = (dir / "notes.jsonl").string();
        const auto mine = fixtures::runPlovrane({"--notes", notes, "--shot", (dir / "mine.png").string(), path.string()});
        const auto theirs =
            fixtures::runBuild(other, {"--notes", notes, "--shot", (dir / "other.png").string(), path.string()});
        ASSERT_EQ(mine.status, 0) << mine.err;
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        const std::string lines = analysisLines(mine.out);
        EXPECT_NE(lines.find("[library] trimmed "), std::string::npos) << mine.out;
        EXPECT_NE(lines.find("\n  bpm "), std::string::npos) << mine.out;
        EXPECT_NE(lines.find("[plovrane] sample "), std::string::npos) << mine.out;
        EXPECT_EQ(lines, analysisLines(theirs.out));
    }
}

}  // namespace
