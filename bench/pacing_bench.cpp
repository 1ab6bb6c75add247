// What the real viewer costs on a private Xvfb with software GL (Mesa's llvmpipe, where the
// swap interval does not throttle): paused, playing in the full window and in a small one
// (where frames are cheap enough to show the frame cap), under the loading screen, with
// no song, and with a song played to its end while the next one waits for its download. CPU is the viewer's own user and system time from /proc, so other work on the
// machine does not count; frames are counted by swap_count, loaded into the viewer.
// Targets: paused at most 10 % of one core over 10 s; never more than 60 frames a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/ytdlp.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 10;

struct Session {
    desktop::PrivateDisplay display;
    fs::path dir = fixtures::tempDir("pacing_bench");
    fs::path frames = dir / "frames";

    Session() {
        setenv("LD_PRELOAD", SWAP_COUNT_LIBRARY, 1);
        setenv("SWAP_COUNT_FILE", frames.c_str(), 1);
    }
    ~Session() {
        unsetenv("LD_PRELOAD");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    uint64_t framesSoFar() const {
        std::error_code ec;
        const auto n = fs::file_size(frames, ec);
        return ec ? 0 : uint64_t(n);
    }
};

bool tone(const fs::path& path, int seconds, unsigned rate) {
    std::vector<float> s(size_t(rate) * size_t(seconds) * 2);
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const double t = double(i) / rate;
        // A beat every half second over a low tone, so that the analysis has work to do.
        const double beat = std::exp(-std::fmod(t, 0.5) / 0.05) * std::sin(6.2831853 * 60 * t);
        s[2 * i] = s[2 * i + 1] = float(0.3 * std::sin(6.2831853 * 220 * t) + 0.5 * beat);
    }
    return fixtures::writeWav(path, s, 2, rate);
}

// CPU share of one core and frames per second of the viewer over `seconds` from now.
void measure(benchmark::State& state, const Session& session, const desktop::Viewer& viewer, double seconds) {
    const double cpu0 = viewer.cpuSeconds();
    const uint64_t frames0 = session.framesSoFar();
    const auto t0 = Clock::now();
    desktop::waitFor([] { return false; }, seconds);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100 * (viewer.cpuSeconds() - cpu0) / wall;
    state.counters["fps"] = double(session.framesSoFar() - frames0) / wall;
}

bool showSong(benchmark::State& state, desktop::Viewer& viewer, const char* name) {
    if (viewer.findWindow(60).empty()) {
        state.SkipWithError("no window");
        return false;
    }
    if (!desktop::waitFor([&] { return viewer.out().find(std::string("[plovrane] ") + name + ": ") != std::string::npos; },
                          120)) {
        state.SkipWithError("the song did not load");
        return false;
    }
    return true;
}

// The viewer with a 2-minute song, its frames counted.
struct WithSong {
    Session session;
    bool written = tone(session.dir / "song.wav", 120, 22050);
    desktop::Viewer viewer{session.dir, {"--mute", (session.dir / "song.wav").string()}, session.display.name};
};

void BM_Paused(benchmark::State& state) {
    for (auto _ : state) {
        WithSong run;
        if (!showSong(state, run.viewer, "song")) return;
        run.viewer.tap("space");
        desktop::waitFor([] { return false; }, 1);
        measure(state, run.session, run.viewer, kSeconds);
    }
}
BENCHMARK(BM_Paused)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Playing in a window of the given size (0: as opened, 1680 x 960).
void BM_Playing(benchmark::State& state) {
    for (auto _ : state) {
        WithSong run;
        if (!showSong(state, run.viewer, "song")) return;
        if (state.range(0) > 0) {
            run.viewer.xdotool("windowsize " + run.viewer.window + " " + std::to_string(state.range(0)) + " " +
                               std::to_string(state.range(1)));
            desktop::waitFor([] { return false; }, 1);
        }
        measure(state, run.session, run.viewer, kSeconds);
    }
}
BENCHMARK(BM_Playing)->Args({0, 0})->Args({400, 300})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// From the window's appearance until a 20-minute 44.1 kHz song has loaded: the loading screen.
void BM_LoadingScreen(benchmark::State& state) {
    for (auto _ : state) {
        Session session;
        tone(session.dir / "long.wav", 1200, 44100);
        desktop::Viewer viewer(session.dir, {"--mute", (session.dir / "long.wav").string()}, session.display.name);
        if (viewer.findWindow(60).empty()) return state.SkipWithError("no window");
        const double cpu0 = viewer.cpuSeconds();
        const uint64_t frames0 = session.framesSoFar();
        const auto t0 = Clock::now();
        if (!desktop::waitFor([&] { return viewer.out().find("[plovrane] long: ") != std::string::npos; }, 120))
            return state.SkipWithError("the song did not load");
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100 * (viewer.cpuSeconds() - cpu0) / wall;
        state.counters["fps"] = double(session.framesSoFar() - frames0) / wall;
    }
}
BENCHMARK(BM_LoadingScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_NoSong(benchmark::State& state) {
    for (auto _ : state) {
        Session session;
        desktop::Viewer viewer(session.dir, {"--mute", (session.dir / "missing.wav").string()}, session.display.name);
        if (viewer.findWindow(60).empty()) return state.SkipWithError("no window");
        desktop::waitFor([] { return false; }, 1);
        measure(state, session, viewer, kSeconds);
    }
}
BENCHMARK(BM_NoSong)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A 3-s song played to its end, then a video-service song whose download never ends: the
// still picture of the finished song should cost about what a paused one does.
void BM_EndedWhileNextDownloads(benchmark::State& state) {
    for (auto _ : state) {
        Session session;
        const fs::path ctl = session.dir / "ctl";
        fs::create_directories(ctl);
        tone(session.dir / "short.wav", 3, 22050);
        // The download waits until the session's folder goes, at most 2 minutes.
        fixtures::writeStandInYtdlp(ctl, std::string(fixtures::kStandInHead) + R"sh(i=0
while [ -d "$ctl" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
exit 1
)sh");
        const char* cacheWas = std::getenv("XDG_CACHE_HOME");
        const std::string cacheHomeWas = cacheWas ? cacheWas : "";
        setenv("XDG_CACHE_HOME", (session.dir / "cache").c_str(), 1);
        {
            desktop::Viewer viewer(session.dir, {"--mute", (session.dir / "short.wav").string(), "ytdl:HANG"},
                                   session.display.name);
            // The download starts beside the first song; the song has played out 2 s after its end.
            if (showSong(state, viewer, "short") &&
                desktop::waitFor([&] { return viewer.out().find("[youtube] downloading HANG") != std::string::npos; }, 30)) {
                desktop::waitFor([] { return false; }, 5);
                measure(state, session, viewer, kSeconds);
            } else if (!state.error_occurred()) {
                state.SkipWithError("the download did not start");
            }
        }
        unsetenv("TOVASSE_YTDLP");
        if (cacheWas)
            setenv("XDG_CACHE_HOME", cacheHomeWas.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }
}
BENCHMARK(BM_EndedWhileNextDownloads)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
