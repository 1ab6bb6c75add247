// Cost of the mixer per second of output at 48000 Hz, as a fraction of real time on one core
// ("realtime_fraction", CPU seconds of mixing per second of sound; the aim is under 0.005, shown
// as 5m, on every path): the straight path at speed 1, the resampling path with four clip
// voices, and a crossfade between two tracks.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "viewer/player.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBuffer = 480;  // a 10 ms device period

std::vector<float> noise(size_t floats, float level, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> pick(-level, level);
    std::vector<float> out(floats);
    for (float& x : out) x = pick(random);
    return out;
}

std::shared_ptr<Track> noiseTrack(double seconds, uint32_t seed) {
    auto track = std::make_shared<Track>();
    track->samples = noise(2 * size_t(seconds * kRate), 0.4f, seed);
    return track;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Mixes one second of output in device-sized buffers and returns the CPU seconds it took.
double mixOneSecond(AudioPlayer& player, std::vector<float>& out) {
    const double start = threadSeconds();
    for (uint32_t done = 0; done < kRate; done += kBuffer) player.mix(out.data(), kBuffer);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    return threadSeconds() - start;
}

void report(benchmark::State& state, double mixSeconds) {
    state.counters["realtime_fraction"] = benchmark::Counter(mixSeconds, benchmark::Counter::kAvgIterations);
}

void BM_MixStraight(benchmark::State& state) {
    AudioPlayer player;
    auto track = noiseTrack(30, 1);
    player.setTrack(track);
    std::vector<float> out(2 * kBuffer);
    double mixSeconds = 0;
    for (auto _ : state) {
        if (player.positionSeconds() > 25) player.seek(0);
        mixSeconds += mixOneSecond(player, out);
    }
    report(state, mixSeconds);
}

void BM_MixResamplingFourVoices(benchmark::State& state) {
    AudioPlayer player;
    auto track = noiseTrack(30, 2);
    player.setTrack(track);
    player.targetSpeed.store(0.75f);
    std::vector<ClipBuffer> clips;
    for (uint32_t i = 0; i < 4; ++i)
        clips.push_back(std::make_shared<std::vector<float>>(noise(2 * 2 * kRate, 0.3f, 10 + i)));
    std::vector<float> out(2 * kBuffer);
    double mixSeconds = 0;
    for (auto _ : state) {
        if (player.positionSeconds() > 25) player.seek(0);
        for (const ClipBuffer& clip : clips) player.playClip(clip, 1.0f);  // two-second clips: always four sound
        mixSeconds += mixOneSecond(player, out);
    }
    report(state, mixSeconds);
}

void BM_MixCrossfade(benchmark::State& state) {
    AudioPlayer player;
    auto a = noiseTrack(5, 3);
    auto b = noiseTrack(5, 4);
    std::vector<float> out(2 * kBuffer);
    double mixSeconds = 0;
    bool flip = false;
    for (auto _ : state) {
        // A switch every second keeps one track fading in and the other fading out.
        player.setTrack(flip ? a : b);
        flip = !flip;
        mixSeconds += mixOneSecond(player, out);
    }
    report(state, mixSeconds);
}

}  // namespace

BENCHMARK(BM_MixStraight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixResamplingFourVoices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixCrossfade)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
