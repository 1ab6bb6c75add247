// Speed of the two boundary stages (selection, then refinement and alignment) on 4 and 10
// minutes of synthetic frame data: a steady 124 BPM beat over parts of 8 to 24 bars with
// their own band profile and loudness, and an intensity curve smoothed as the tone stage does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stages.h"

namespace {

// Builds synthetic analyses to time the two boundary stages. makeSong lays out parts of 8 to 24
// bars, each with its own random band profile and loudness, adds a steady 124 BPM beat grid and
// smooths an intensity curve from loudness and onsets. song keeps one analysis per length, so both
// benchmarks use the same data. The refinement benchmark runs findBoundaries once and times only
// refineBoundaries on that selection.
Analysis makeSong(int minutes) {
    Analysis a;
    a.hopSeconds = 512.0 / 48000;
    const double seconds = minutes * 60.0;
    // One frame per hop; for 4 minutes, 240 s / (512 / 48000) s gives 22500 frames.
    const int N = int(seconds / a.hopSeconds);
    a.frames.resize(size_t(N));
    a.bpm = 124;
    const double period = 60.0 / a.bpm;

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> bars(8, 24);
    float profile[16] = {};
    float loudness = 0;
    double partEnd = 0;
    for (int i = 0; i < N; ++i) {
        const double t = i * a.hopSeconds;
        if (t >= partEnd) {
            for (float& p : profile) p = 0.1f + 0.8f * unit(rng);
            loudness = 0.2f + 0.7f * unit(rng);
            // Four beats per bar, so at 124 BPM (about 0.484 s a beat) a part lasts from about
            // 15.5 s to 46.5 s.
            partEnd = t + bars(rng) * 4 * period;
        }
        FrameFeatures& f = a.frames[i];
        const float ripple = 0.05f * (unit(rng) - 0.5f);
        for (int b = 0; b < 16; ++b) f.bands[b] = std::clamp(profile[b] + ripple, 0.0f, 1.0f);
        f.low = (f.bands[0] + f.bands[1] + f.bands[2] + f.bands[3]) * 0.25f;
        f.loudness = std::clamp(loudness + ripple, 0.0f, 1.0f);
        // Onset is 1 only in the one frame that starts within a hop after each beat time, and low
        // noise everywhere else.
        f.onset = std::fmod(t, period) < a.hopSeconds ? 1.0f : 0.05f * unit(rng);
    }
    // Beats run from 0.25 s to half a second before the end, each snapped down to the start of its
    // frame.
    for (double t = 0.25; t < seconds - 0.5; t += period) a.beats.push_back(std::floor(t / a.hopSeconds) * a.hopSeconds);

    std::vector<float> x(size_t(N), 0.0f);
    for (int i = 0; i < N; ++i) x[i] = 0.7f * a.frames[i].loudness + 0.3f * a.frames[i].onset;
    x = movingAverage(movingAverage(x, int(2.5 / a.hopSeconds)), int(1.5 / a.hopSeconds));
    // Values between the 5th and 95th percentiles map to 0..1; the 0.001 floor keeps the divisor
    // above zero on a flat curve.
    const float lo = percentile(x, 0.05f), hi = std::max(percentile(x, 0.95f), lo + 0.001f);
    a.intensity.resize(size_t(N));
    for (int i = 0; i < N; ++i) a.intensity[i] = std::clamp((x[i] - lo) / (hi - lo), 0.0f, 1.0f);
    a.duration = float(seconds);
    return a;
}

const Analysis& song(int minutes) {
    static std::map<int, Analysis> songs;
    auto it = songs.find(minutes);
    if (it == songs.end()) it = songs.emplace(minutes, makeSong(minutes)).first;
    return it->second;
}

void BM_FindBoundaries(benchmark::State& state) {
    const Analysis& base = song(int(state.range(0)));
    // A copy, so nothing the stages write into it reaches the cached song.
    Analysis a = base;
    size_t found = 0;
    for (auto _ : state) {
        StructureData s;
        findBoundaries(a, s);
        found = s.boundaries.size();
        benchmark::DoNotOptimize(s.boundaries.data());
    }
    state.counters["boundaries"] = double(found);
}
BENCHMARK(BM_FindBoundaries)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_RefineBoundaries(benchmark::State& state) {
    const Analysis& base = song(int(state.range(0)));
    Analysis a = base;
    StructureData selected;
    findBoundaries(a, selected);
    const std::vector<double> accepted = selected.boundaries;
    // The phase left by findBoundaries is restored before each run so every refinement starts from
    // the same state.
    const int phase = a.downbeatPhase;
    size_t kept = 0;
    for (auto _ : state) {
        // Only the boundary lists change, so resetting them is all a fresh run needs.
        selected.boundaries = accepted;
        a.downbeatPhase = phase;
        refineBoundaries(a, selected);
        kept = selected.boundaries.size();
        benchmark::DoNotOptimize(selected.boundaries.data());
    }
    state.counters["boundaries"] = double(kept);
}
BENCHMARK(BM_RefineBoundaries)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
