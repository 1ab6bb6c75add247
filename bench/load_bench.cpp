// loadTrack of a 4-minute 44.1 kHz MP3 and a 4-minute 48 kHz WAV at 48000 Hz, next to a
// decode-only loop that turns the same file into 48 kHz stereo through one miniaudio decoder,
// so what the load costs beyond decoding reads as a ratio. Peak memory of one load is
// measured in a fresh process of this program (started with --peak-load FILE) and shown
// beside what the load has to hold: the kept stereo samples and the mono mix.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "library/shell.h"
#include "library/track.h"
#include "support/fixtures.h"
#include "support/music.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned int kRate = 48000;

std::vector<float> musicLike(unsigned int rate, double seconds) {
    return fixtures::musicLike({rate, seconds, 2, 2, 0});
}

struct Files {
    fs::path dir, mp3, wav;
};

const Files& files() {
    static const Files f = [] {
        const fs::path dir = fixtures::tempDir("load-bench");
        Files out{dir, dir / "song44.mp3", dir / "song48.wav"};
        const fs::path wav44 = dir / "song44.wav";
        fixtures::writeWav(wav44, musicLike(44100, 240), 2, 44100);
        fixtures::ffmpegConvert(wav44, out.mp3, "-b:a 192k");
        fs::remove(wav44);
        fixtures::writeWav(out.wav, musicLike(48000, 240), 2, 48000);
        return out;
    }();
    return f;
}

// Decoding alone, through one miniaudio decoder.
size_t decodeOnly(const std::string& path) { return fixtures::decodeWhole(path, kRate).size(); }

// loadTrack with its log lines sent to /dev/null, so they do not mix with the report.
std::shared_ptr<Track> quietLoad(const std::string& path) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    std::shared_ptr<Track> track = loadTrack(path, kRate);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return track;
}

double secondsOf(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

const std::string& pathFor(int which) { return which == 0 ? files().mp3.native() : files().wav.native(); }

// Argument 0: the MP3, 1: the WAV. Timed: decode only.
void BM_DecodeOnly(benchmark::State& state) {
    const std::string& path = pathFor(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decodeOnly(path));
    state.SetLabel(fs::path(path).filename().string());
}
BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Timed: loadTrack. Each iteration also runs the decode-only loop (not timed) so that the
// ratio compares runs made under the same machine load.
void BM_LoadTrack(benchmark::State& state) {
    const std::string& path = pathFor(int(state.range(0)));
    double loadSeconds = 0, decodeSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decodeOnly(path));
        const auto t1 = std::chrono::steady_clock::now();
        std::shared_ptr<Track> track = quietLoad(path);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(track.get());
        decodeSeconds += secondsOf(t1 - t0);
        loadSeconds += secondsOf(t2 - t1);
        state.SetIterationTime(secondsOf(t2 - t1));
    }
    const double n = double(state.iterations());
    state.counters["decode_only_ms"] = decodeSeconds / n * 1000.0;
    state.counters["load_over_decode"] = loadSeconds / decodeSeconds;
    state.counters["load_ms_per_min_audio"] = loadSeconds / n * 1000.0 / 4.0;
    state.SetLabel(fs::path(path).filename().string());
}
BENCHMARK(BM_LoadTrack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

// The high-water mark of this process's resident memory, in KiB (VmHWM: per address space,
// so a freshly started process does not inherit the parent's).
long ownPeakKilobytes() {
    const std::string status = fixtures::readFile("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Runs this program again with `args` and reads the peak it reports.
long peakKilobytes(const std::string& args) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fixtures::RunResult r = fixtures::run(shellQuote(self) + " " + args);
    return r.status == 0 && !r.out.empty() ? std::stol(r.out) : -1;
}

void BM_PeakMemory(benchmark::State& state) {
    const std::string& path = pathFor(int(state.range(0)));
    const std::shared_ptr<Track> track = quietLoad(path);
    long peak = 0, base = 0;
    for (auto _ : state) {
        base = peakKilobytes("--peak-none");
        peak = peakKilobytes("--peak-load " + shellQuote(path));
    }
    const double stereoMb = track ? double(track->samples.size()) * sizeof(float) / 1048576.0 : 0;
    state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
    state.counters["baseline_rss_MiB"] = double(base) / 1024.0;
    state.counters["load_rss_MiB"] = double(peak - base) / 1024.0;
    state.counters["stereo_and_mono_MiB"] = stereoMb + stereoMb / 2;
    state.SetLabel(fs::path(path).filename().string());
}
BENCHMARK(BM_PeakMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Helper modes for the peak-memory benchmark: report this process's peak, with or without a load.
    if (argc == 2 && std::string(argv[1]) == "--peak-none") {
        std::printf("%ld\n", ownPeakKilobytes());
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--peak-load") {
        if (!quietLoad(argv[2])) return 1;
        std::printf("%ld\n", ownPeakKilobytes());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(files().dir, ec);
    return 0;
}
