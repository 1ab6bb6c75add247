// Time of the analysis stages that follow the frame stage, each on its own: tempo and beat grid,
// then key, descriptors and intensity, on 4 and 10 minutes of synthetic frame data at 48 kHz.
// The frame stage on the same length of synthetic audio runs beside them as the yardstick: the
// later stages should stay a small fraction of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stages.h"

namespace {

constexpr unsigned int kRate = 48000;

struct Lcg {
    uint32_t state = 1;
    float next() {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / 16777216.0f;
    }
};

size_t frameCountOf(int minutes) { return (size_t(minutes) * 60 * kRate - kFrameSize) / kHopSize + 1; }

// Frame data with the shape of a song: onsets peaking at 126 BPM over a noise floor, levels that
// move between louder and quieter parts, a wandering centroid, a spread of band power.
struct Song {
    Analysis analysis;
    FrameStageData data;
};

Song syntheticSong(int minutes) {
    const size_t n = frameCountOf(minutes);
    Song s;
    s.analysis.hopSeconds = 512.0 / kRate;
    s.analysis.duration = float(size_t(minutes) * 60 * kRate) / float(kRate);
    s.analysis.frames.resize(n);
    FrameStageData& d = s.data;
    d.onsetStrength.resize(n);
    d.energyDb.resize(n);
    d.centroidHz.resize(n);
    Lcg rng;
    const double period = 60.0 / (126.0 * s.analysis.hopSeconds);
    for (size_t i = 0; i < n; ++i) {
        const double phase = std::fmod(double(i), period);
        const float beat = phase < 1.0 ? 1.5f : 0.0f;
        const float onset = 0.3f * rng.next() + beat;
        d.onsetStrength[i] = onset;
        const float part = std::sin(float(i) * 0.0004f);
        d.energyDb[i] = -20.0f + 8.0f * part + 2.0f * rng.next();
        d.centroidHz[i] = 1500.0f + 600.0f * part + 300.0f * rng.next();
        FrameFeatures& f = s.analysis.frames[i];
        f.onset = std::fmin(1.0f, onset);
        f.loudness = 0.5f + 0.4f * part;
    }
    for (int k = 0; k < 16; ++k) d.bandPowerSum[size_t(k)] = 1e7 / (1.0 + k * k);
    for (int c = 0; c < 12; ++c) d.chroma[size_t(c)] = 10.0 + 5.0 * rng.next();
    return s;
}

void BM_TempoAndBeats(benchmark::State& state) {
    const Song song = syntheticSong(int(state.range(0)));
    for (auto _ : state) {
        Analysis a = song.analysis;
        trackBeats(a, song.data);
        benchmark::DoNotOptimize(a.beats.data());
    }
    state.counters["frames"] = double(song.data.onsetStrength.size());
}
BENCHMARK(BM_TempoAndBeats)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_KeyDescriptorsIntensity(benchmark::State& state) {
    const Song song = syntheticSong(int(state.range(0)));
    for (auto _ : state) {
        Analysis a = song.analysis;
        analyzeTone(a, song.data);
        benchmark::DoNotOptimize(a.intensity.data());
    }
    state.counters["frames"] = double(song.data.onsetStrength.size());
}
BENCHMARK(BM_KeyDescriptorsIntensity)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

// Clicks over a chord of sines with a little noise.
std::vector<float> syntheticAudio(int minutes) {
    std::vector<float> mono(size_t(minutes) * 60 * kRate);
    Lcg rng;
    const size_t beat = size_t(60.0 / 126.0 * kRate);
    for (size_t i = 0; i < mono.size(); ++i) {
        const double t = double(i) / kRate;
        float v = 0.1f * float(std::sin(2 * M_PI * 220.0 * t) + std::sin(2 * M_PI * 277.2 * t) +
                               std::sin(2 * M_PI * 329.6 * t));
        v += 0.02f * (rng.next() - 0.5f);
        if (i % beat < 200) v += 0.5f * (rng.next() - 0.5f);
        mono[i] = v;
    }
    return mono;
}

void BM_FrameStage(benchmark::State& state) {
    const std::vector<float> mono = syntheticAudio(int(state.range(0)));
    for (auto _ : state) {
        Analysis a;
        a.hopSeconds = 512.0 / kRate;
        a.duration = float(mono.size()) / float(kRate);
        FrameStageData data;
        analyzeFrames(a, mono, kRate, data);
        benchmark::DoNotOptimize(a.frames.data());
    }
}
BENCHMARK(BM_FrameStage)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
