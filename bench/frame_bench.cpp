// Cost of building one frame's batch (Scope::drawFrame, GL calls stood in by recorders) for a
// 4-minute and a 10-minute song with a full structure: microseconds per frame and vertices
// per frame; the aim is under 1 ms per frame on one core. Also the hand-over's per-song
// products (spectrogram texels and the three curves), which must fit inside one frame.
#include <benchmark/benchmark.h>

#include <random>

#include "support/fake_gl.h"
#include "viewer/scope.h"

namespace {

// The frame reads only the length of the samples, so a low rate keeps the song small.
constexpr uint32_t kRate = 1000;

Analysis songAnalysis(double seconds, std::mt19937& random) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Analysis analysis;
    analysis.bpm = 124;
    analysis.hopSeconds = 512.0 / 48000.0;
    const size_t frames = size_t(seconds / analysis.hopSeconds);
    analysis.frames.resize(frames);
    analysis.intensity.resize(frames);
    for (size_t j = 0; j < frames; ++j) {
        for (float& b : analysis.frames[j].bands) b = unit(random);
        analysis.frames[j].loudness = unit(random);
        analysis.frames[j].onset = unit(random);
        analysis.intensity[j] = unit(random);
    }
    for (double t = 0; t < seconds; t += 60.0 / 124) analysis.beats.push_back(t);
    int kind = 0;
    for (double t = 0; t < seconds; t += 15) {
        analysis.segments.push_back({t, std::min(t + 15, seconds), kind % 7, kind % 4, unit(random), 0});
        ++kind;
    }
    return analysis;
}

struct Song {
    viewer::Scope scope;

    explicit Song(double seconds) {
        std::mt19937 random(7);
        fakegl::install();
        scope.renderer.colourProgram = 1;
        scope.renderer.imageProgram = 2;
        scope.songs = {"/m/a.wav"};
        auto track = std::make_shared<Track>();
        track->title = "Benchmark Song";
        track->sampleRate = kRate;
        track->samples.assign(size_t(seconds * kRate) * 2, 0.0f);
        track->analysis = songAnalysis(seconds, random);
        scope.track = track;
        scope.scene = buildScene(track->analysis);
        viewer::overviewCurves(track->analysis, scope.loudnessCurve, scope.onsetCurve, scope.intensityCurve);
        for (int k = 0; k < 4; ++k) {
            SamplePick pick;
            pick.kind = SampleKind(k);
            pick.start = seconds * 0.2 * (k + 1);
            pick.end = pick.start + 2;
            scope.picks.push_back(pick);
        }
        for (int i = 0; i < 6; ++i) scope.notes.push_back({seconds * i / 6, "note"});
        scope.shotTime = seconds * 0.4;
    }
};

void BM_DrawFrame(benchmark::State& state) {
    Song song(double(state.range(0)));
    size_t vertices = 0;
    for (auto _ : state) {
        fakegl::state().draws.clear();
        song.scope.drawFrame(1680, 960);
        benchmark::ClobberMemory();
    }
    for (const auto& d : fakegl::state().draws) vertices += d.floats.size() / 6;
    state.counters["vertices_per_frame"] = double(vertices);
}
BENCHMARK(BM_DrawFrame)->Arg(240)->Arg(600)->Unit(benchmark::kMicrosecond);

void BM_HandoverProducts(benchmark::State& state) {
    std::mt19937 random(3);
    const Analysis analysis = songAnalysis(double(state.range(0)), random);
    std::vector<float> loudness, onset, intensity;
    for (auto _ : state) {
        const viewer::SpectrogramImage image = viewer::spectrogramImage(analysis);
        viewer::overviewCurves(analysis, loudness, onset, intensity);
        benchmark::DoNotOptimize(image.texels.data());
        benchmark::DoNotOptimize(loudness.data());
    }
    state.counters["frames"] = double(analysis.frames.size());
}
BENCHMARK(BM_HandoverProducts)->Arg(240)->Arg(600)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
