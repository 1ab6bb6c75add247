// Analysis speed on four minutes of a music-like 48 kHz signal (noise bursts on a beat over
// tones): the whole analyzeAudio, and the frame stage alone at several worker counts so that
// the gain from the frame workers can be read off against one worker. Then log(1 + x) over the
// values the spectra give it, by the C library one at a time and by log1pfMany.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/log1p.h"
#include "analysis/stages.h"
#include "support/music.h"

namespace {

constexpr unsigned int kRate = 48000;
constexpr double kMinutes = 4.0;

const std::vector<float>& song() {
    static const std::vector<float> x = fixtures::musicLike({kRate, kMinutes * 60, 1, 1, 16});
    return x;
}

// Wall-clock milliseconds per minute of audio, from the time the loop body took.
void reportMsPerMinute(benchmark::State& state, double seconds) {
    state.counters["ms_per_min_audio"] = seconds * 1000.0 / double(state.iterations()) / kMinutes;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AnalyzeAudio(benchmark::State& state) {
    const std::vector<float>& x = song();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(analyzeAudio(x, kRate));
        seconds += since(start);
    }
    state.counters["frame_workers"] = frameWorkerCount();
    reportMsPerMinute(state, seconds);
}
BENCHMARK(BM_AnalyzeAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Argument: worker count; 0 is the hardware rule analyzeAudio uses.
void BM_FrameStage(benchmark::State& state) {
    const std::vector<float>& x = song();
    const int workers = int(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Analysis analysis;
        analysis.hopSeconds = 512.0 / kRate;
        FrameStageData data;
        analyzeFrames(analysis, x, kRate, data, workers);
        benchmark::DoNotOptimize(analysis.frames.data());
        seconds += since(start);
    }
    state.counters["frame_workers"] = workers > 0 ? workers : frameWorkerCount();
    reportMsPerMinute(state, seconds);
}
BENCHMARK(BM_FrameStage)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// 1000 times a bin magnitude: mostly 0 to a few thousand, nearly a third under 0.41, where the library
// skips the reduction to 2^k (1 + f).
const std::vector<float>& magnitudes() {
    static const std::vector<float> x = [] {
        std::mt19937 rng(3);
        std::exponential_distribution<float> quiet(1.0f / 0.2f);
        std::exponential_distribution<float> loud(1.0f / 400.0f);
        std::vector<float> v(1024);
        for (size_t i = 0; i < v.size(); ++i) v[i] = i % 3 == 0 ? quiet(rng) : loud(rng);
        return v;
    }();
    return x;
}

// Seconds per value, shown as ns.
void reportTimePerValue(benchmark::State& state, size_t n) {
    state.counters["time_per_value"] = benchmark::Counter(double(state.iterations()) * double(n),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Log1pf(benchmark::State& state) {
    const std::vector<float>& x = magnitudes();
    std::vector<float> out(x.size());
    for (auto _ : state) {
        for (size_t i = 0; i < x.size(); ++i) out[i] = log1pf(x[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportTimePerValue(state, x.size());
}
BENCHMARK(BM_Log1pf);

void BM_Log1pfMany(benchmark::State& state) {
    const std::vector<float>& x = magnitudes();
    std::vector<float> out(x.size());
    for (auto _ : state) {
        log1pfMany(x.data(), out.data(), x.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportTimePerValue(state, x.size());
}
BENCHMARK(BM_Log1pfMany);

}  // namespace

BENCHMARK_MAIN();
