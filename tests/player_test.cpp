// Tests of the audio player: the mixer driven directly on hand-made tracks and clips (fades,
// crossfades, voices, pause and mute, seeks, speed and ramp, the end of a track, the soft clip),
// the main thread's calls racing a mixing thread, and runs on the real playback device
// (miniaudio's null device on a machine without sound, which the player names).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <miniaudio.h>

#include "viewer/player.h"

#if defined(__SANITIZE_ADDRESS__)
// Probing the sound back ends (a PulseAudio context that cannot connect, the JACK library's own
// start-up) leaves allocations behind inside miniaudio and those libraries. Full stacks at
// allocation let the leak check recognise them and still report any leak of the player's own.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:ma_context_init\n"; }
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

std::shared_ptr<Track> makeTrack(uint64_t frames, const std::function<float(uint64_t)>& left,
                                 const std::function<float(uint64_t)>& right) {
    auto track = std::make_shared<Track>();
    track->samples.resize(2 * frames);
    for (uint64_t k = 0; k < frames; ++k) {
        track->samples[2 * k] = left(k);
        track->samples[2 * k + 1] = right(k);
    }
    return track;
}

std::shared_ptr<Track> constantTrack(uint64_t frames, float left, float right) {
    return makeTrack(frames, [=](uint64_t) { return left; }, [=](uint64_t) { return right; });
}

ClipBuffer constantClip(size_t floats, float value) { return std::make_shared<std::vector<float>>(floats, value); }

std::vector<float> mixFrames(AudioPlayer& player, uint32_t frames) {
    std::vector<float> out(2 * size_t(frames), -7.0f);  // mix must overwrite every float
    player.mix(out.data(), frames);
    return out;
}

// Mixes in device-sized buffers and keeps only the last buffer's output.
std::vector<float> mixMany(AudioPlayer& player, uint64_t frames) {
    std::vector<float> out;
    while (frames > 0) {
        uint32_t n = uint32_t(std::min<uint64_t>(frames, 480));
        out = mixFrames(player, n);
        frames -= n;
    }
    return out;
}

uint64_t positionFrames(const AudioPlayer& player) { return uint64_t(std::llround(player.positionSeconds() * 48000)); }

}  // namespace

TEST(PlayerMix, FadeInStartsAtOneStepAndReachesFullLevelAfterOnePointTwoSeconds) {
    AudioPlayer player;
    player.setTrack(constantTrack(80000, 0.5f, -0.25f));

    std::vector<float> first = mixFrames(player, 1);
    const double stepGain = std::sin(kPi / 2 / 57600);  // the level after one frame is one step, not 0
    EXPECT_NEAR(first[0], 0.5 * stepGain, 1e-9);
    EXPECT_NEAR(first[1], -0.25 * stepGain, 1e-9);
    EXPECT_GT(first[0], 0.0f);

    // Half way through the fade the equal-power curve is at sin(pi/4).
    std::vector<float> half = mixMany(player, 28799);
    EXPECT_NEAR(half.back() / -0.25f, std::sqrt(0.5), 5e-4);

    std::vector<float> full = mixMany(player, 28800);  // 57600 frames in all
    EXPECT_NEAR(full[full.size() - 2], 0.5f, 1e-6);
    std::vector<float> later = mixMany(player, 100);
    EXPECT_EQ(later[later.size() - 2], 0.5f);
    EXPECT_EQ(later.back(), -0.25f);
    EXPECT_EQ(positionFrames(player), 57700u);
}

TEST(PlayerMix, SwitchDuringFadeInFadesOutFromTheLevelReached) {
    // Each track sounds on its own channel (or not at all), so the output shows who plays.
    AudioPlayer player;
    auto first = constantTrack(200000, 0.5f, 0.0f);
    auto second = constantTrack(200000, 0.0f, 0.5f);
    player.setTrack(first);
    mixMany(player, 23040);  // fade-in level 0.4
    player.setTrack(second);
    EXPECT_EQ(player.positionSeconds(), 0.0);

    std::vector<float> out = mixFrames(player, 1);
    EXPECT_NEAR(out[0], 0.5 * std::sin(0.4 * kPi / 2), 1e-4);  // not from full level
    EXPECT_NEAR(out[1], 0.5 * std::sin(kPi / 2 / 57600), 1e-9);

    // 0.4 of a full fade lasts 0.48 s: still sounding shortly before, gone shortly after.
    out = mixMany(player, 22900);
    EXPECT_GT(out[out.size() - 2], 0.0f);
    out = mixMany(player, 200);
    EXPECT_EQ(out[out.size() - 2], 0.0f);
    EXPECT_EQ(first.use_count(), 1);  // the mixer let go of the faded track

    // A third switch while the second still fades in cuts the first fade-out off at once.
    auto third = constantTrack(200000, 0.0f, 0.0f);
    player.setTrack(first);
    mixMany(player, 4800);
    player.setTrack(second);  // `first` now fades out
    mixMany(player, 480);
    player.setTrack(third);
    out = mixFrames(player, 16);
    for (size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(out[2 * k], 0.0f) << k;  // first is gone
        EXPECT_GT(out[2 * k + 1], 0.0f) << k;  // second fades out
    }
    EXPECT_EQ(first.use_count(), 1);
}

TEST(PlayerMix, FirstTrackHasNoPreviousToFadeOut) {
    // Nothing plays before the first track; its fade-in starts at 0 like any other.
    AudioPlayer player;
    player.setTrack(constantTrack(1000, 0.5f, 0.5f));
    std::vector<float> out = mixFrames(player, 2);
    EXPECT_NEAR(out[0], 0.5 * std::sin(kPi / 2 / 57600), 1e-9);
    EXPECT_LT(out[2], 0.001f);
}

TEST(PlayerMix, FifthClipReplacesTheOldestVoice) {
    AudioPlayer player;
    // Powers of two tell from the sum which clips sound.
    const float values[] = {0.01f, 0.02f, 0.04f, 0.08f, 0.16f};
    std::vector<ClipBuffer> clips;
    for (float v : values) clips.push_back(constantClip(4000, v));

    for (int i = 0; i < 4; ++i) player.playClip(clips[i], 1.0f);
    EXPECT_NEAR(mixFrames(player, 1)[0], 0.15f, 1e-6);

    player.playClip(clips[4], 1.0f);
    EXPECT_EQ(clips[0].use_count(), 1);  // the oldest voice was dropped
    std::vector<float> out = mixFrames(player, 1);
    // The new clip starts at its first float, the others go on where they were.
    EXPECT_NEAR(out[0], 0.30f, 1e-6);
    EXPECT_NEAR(out[1], 0.30f, 1e-6);

    player.playClip(nullptr, 1.0f);
    player.playClip(std::make_shared<std::vector<float>>(), 1.0f);
    EXPECT_NEAR(mixFrames(player, 1)[0], 0.30f, 1e-6);

    player.playClip(constantClip(4000, 0.5f), 0.5f);  // gain scales the clip
    EXPECT_NEAR(mixFrames(player, 1)[0], 0.25f + 0.28f, 1e-6);
}

TEST(PlayerMix, PlayedOutClipsLeaveAndFreeTheirBuffers) {
    AudioPlayer player;
    ClipBuffer clip = std::make_shared<std::vector<float>>(std::vector<float>{0.1f, 0.2f, 0.3f});
    player.playClip(clip, 1.0f);
    EXPECT_EQ(clip.use_count(), 2);
    // Floats go out one after another from the start of the buffer, whatever their count.
    std::vector<float> out = mixFrames(player, 3);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0, 0, 0}));
    EXPECT_EQ(clip.use_count(), 1);
    EXPECT_EQ(mixFrames(player, 2), std::vector<float>(4, 0.0f));
}

TEST(PlayerMix, PauseHoldsTheTrackWhileClipsSoundUnclipped) {
    AudioPlayer player;
    player.setTrack(constantTrack(48000, 0.5f, 0.5f));
    mixMany(player, 960);
    player.paused.store(true);
    player.targetSpeed.store(0.5f);
    player.playClip(constantClip(8, 0.7f), 1.0f);
    player.playClip(constantClip(8, 0.5f), 1.0f);

    std::vector<float> out = mixFrames(player, 8);
    for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], 1.2f) << i;  // clips only, no soft clip
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0.0f) << i;  // the track is silent
    EXPECT_EQ(positionFrames(player), 960u);
    EXPECT_EQ(player.speed.load(), 1.0f);  // the speed in force holds too

    player.seek(0.5);  // a seek while paused still moves and publishes the position
    EXPECT_EQ(positionFrames(player), 24000u);

    player.muted.store(true);
    player.playClip(constantClip(8, 0.7f), 1.0f);
    EXPECT_EQ(mixFrames(player, 4), std::vector<float>(8, 0.0f));

    // Unpaused, the track goes on from where it was held, at full level already reached.
    player.muted.store(false);
    player.paused.store(false);
    player.targetSpeed.store(1.0f);
    mixFrames(player, 4);
    EXPECT_EQ(positionFrames(player), 24004u);
}

TEST(PlayerMix, MuteSilencesEverything) {
    AudioPlayer player;
    player.setTrack(constantTrack(4800, 0.5f, 0.5f));
    player.playClip(constantClip(100, 0.5f), 1.0f);
    player.muted.store(true);
    EXPECT_EQ(mixFrames(player, 16), std::vector<float>(32, 0.0f));
    EXPECT_EQ(positionFrames(player), 16u);  // muted, the track still moves on
}

TEST(PlayerMix, SeekClampsToTheTrack) {
    AudioPlayer player;
    player.seek(2.0);  // no track: nothing to move
    EXPECT_EQ(player.positionSeconds(), 0.0);
    EXPECT_FALSE(player.finished());

    auto track = constantTrack(96000, 0.5f, 0.5f);
    player.setTrack(track);
    EXPECT_EQ(player.positionSeconds(), 0.0);  // without a device only seeks move it
    EXPECT_FALSE(player.finished());

    struct Case {
        double seconds;
        uint64_t frame;
    };
    const Case cases[] = {{-3.0, 0}, {0.5, 24000}, {1.99999, 95999}, {2.0, 96000}, {7.0, 96000},
                          {std::nan(""), 0}, {INFINITY, 96000}, {-INFINITY, 0}};
    for (const Case& c : cases) {
        player.seek(c.seconds);
        EXPECT_EQ(positionFrames(player), c.frame) << c.seconds;
        EXPECT_EQ(player.finished(), c.frame == 96000) << c.seconds;
    }

    // Past the end the track is silent and stays finished.
    player.seek(9.0);
    mixMany(player, 60000);
    std::vector<float> out = mixFrames(player, 4);
    EXPECT_EQ(out, std::vector<float>(8, 0.0f));
    EXPECT_TRUE(player.finished());

    player.setTrack(constantTrack(0, 0, 0));
    EXPECT_TRUE(player.finished());  // a track without frames is over at once
}

TEST(PlayerMix, HalfSpeedInterpolatesHalfwayFrames) {
    AudioPlayer player;
    // Dyadic values keep the halfway means exact.
    auto track = makeTrack(70000, [](uint64_t k) { return float(k % 64) / 128.0f; },
                           [](uint64_t k) { return -float(k % 32) / 64.0f; });
    player.setTrack(track);
    mixMany(player, 60000);  // fade-in done
    player.targetSpeed.store(0.5f);

    std::vector<float> out = mixFrames(player, 16);
    const float* s = track->samples.data();
    for (uint64_t j = 0; j < 16; ++j) {
        uint64_t a = 60000 + j / 2;
        float l = j % 2 ? (s[2 * a] + s[2 * a + 2]) / 2 : s[2 * a];
        float r = j % 2 ? (s[2 * a + 1] + s[2 * a + 3]) / 2 : s[2 * a + 1];
        EXPECT_EQ(out[2 * j], l) << j;
        EXPECT_EQ(out[2 * j + 1], r) << j;
    }
    EXPECT_EQ(positionFrames(player), 60008u);
    EXPECT_EQ(player.speed.load(), 0.5f);
}

TEST(PlayerMix, RampMovesTheSpeedByHalfOverRampFrames) {
    AudioPlayer player;
    player.setTrack(constantTrack(200000, 0.1f, 0.1f));
    player.rampSeconds.store(2.0f);
    player.targetSpeed.store(0.5f);

    mixFrames(player, 1);
    EXPECT_FLOAT_EQ(player.speed.load(), 1.0f - 0.5f / 96000);
    // Single-precision steps drift a little over the 96000 frames of the ramp.
    mixMany(player, 48000 - 1);
    EXPECT_NEAR(player.speed.load(), 0.75, 2e-3);
    // The track moved by the mean speed, 0.875, over the first second.
    EXPECT_NEAR(double(positionFrames(player)), 42000, 60);
    mixMany(player, 52000);
    EXPECT_EQ(player.speed.load(), 0.5f);

    // Back up: a speed set with no ramp jumps at once.
    player.rampSeconds.store(0.0f);
    player.targetSpeed.store(1.5f);
    mixFrames(player, 1);
    EXPECT_EQ(player.speed.load(), 1.5f);
}

TEST(PlayerMix, TrackEndUsesTheLastFrameTwiceAndSettlesTheSpeed) {
    AudioPlayer player;
    auto track = makeTrack(60004, [](uint64_t k) { return float(k % 8) / 16.0f; },
                           [](uint64_t k) { return float(k % 4) / 8.0f; });
    player.setTrack(track);
    mixMany(player, 60000);
    player.targetSpeed.store(0.5f);

    std::vector<float> out = mixFrames(player, 12);
    const float* s = track->samples.data();
    const float expectedLeft[] = {s[120000], (s[120000] + s[120002]) / 2, s[120002], (s[120002] + s[120004]) / 2,
                                  s[120004], (s[120004] + s[120006]) / 2, s[120006], s[120006]};
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[2 * j], expectedLeft[j]) << j;
    for (size_t j = 8; j < 12; ++j) EXPECT_EQ(out[2 * j], 0.0f) << j;
    EXPECT_TRUE(player.finished());
    EXPECT_EQ(positionFrames(player), 60004u);

    // A ramp still under way when the track runs out leaves the target in force.
    player.targetSpeed.store(1.0f);
    player.setTrack(track);
    mixMany(player, 60000);
    player.rampSeconds.store(2.0f);
    player.targetSpeed.store(0.25f);
    mixFrames(player, 8);
    EXPECT_EQ(player.speed.load(), 0.25f);
    EXPECT_TRUE(player.finished());
}

TEST(PlayerMix, BendSpeedsPlaybackUpForItsLength) {
    AudioPlayer player;
    player.setTrack(constantTrack(10000, 0.1f, 0.1f));
    player.bend(1.0f, 0.01f);  // 480 frames, step 1 + sin(pi x) over them
    mixFrames(player, 480);
    EXPECT_NEAR(double(positionFrames(player)), 480 + 480 * 2 / kPi, 2);
    mixFrames(player, 480);  // back on the straight path
    EXPECT_NEAR(double(positionFrames(player)), 960 + 480 * 2 / kPi, 2);

    // A length of NaN or far past any song is one frame or a long bend, never a bad conversion.
    for (float seconds : {std::nanf(""), 1e30f, -1.0f}) {
        player.seek(0);
        player.bend(1.0f, seconds);
        mixFrames(player, 4);
        EXPECT_GT(positionFrames(player), 3u) << seconds;
    }
}

TEST(PlayerMix, SoftClipBendsOnlyLoudSamples) {
    struct Case {
        float in, out;
    };
    const Case cases[] = {{1.0f, 0.9761594f}, {1.2f, 0.9995055f}, {-2.0f, -1.0f}, {0.9f, 0.9f},
                          {-0.9f, -0.9f},     {0.5f, 0.5f},        {-1.0f, -0.9761594f}, {5.0f, 1.0f}};
    for (const Case& c : cases) {
        AudioPlayer player;
        player.playClip(constantClip(2, c.in), 1.0f);
        std::vector<float> out = mixFrames(player, 1);
        EXPECT_FLOAT_EQ(out[0], c.out) << c.in;
        EXPECT_LE(std::fabs(out[0]), 1.0f);
    }
}

TEST(PlayerConcurrency, MainThreadCallsRaceTheMixingThread) {
    // Stands in for the device thread so that the interleavings are many; under
    // ThreadSanitizer this shows any state touched outside the mutex or the atomics.
    AudioPlayer player;
    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        std::vector<float> out(2 * 64);
        while (!stop.load()) player.mix(out.data(), 64);
    });
    auto a = constantTrack(4800, 0.3f, 0.3f);
    auto b = constantTrack(2400, -0.3f, 0.3f);
    for (int i = 0; i < 3000; ++i) {
        switch (i % 6) {
            case 0: player.setTrack(i % 12 ? a : b); break;
            case 1: player.seek(0.01 * (i % 7)); break;
            case 2: player.playClip(constantClip(64, 0.2f), 1.0f); break;
            case 3: player.targetSpeed.exchange(i % 4 ? 0.75f : 1.0f); break;
            case 4: player.paused.exchange(i % 5 == 0); break;
            case 5: player.rampSeconds.exchange(i % 3 ? 0.0f : 0.5f); break;
        }
        EXPECT_GE(player.positionSeconds(), 0.0);
        (void)player.finished();
    }
    stop.store(true);
    mixer.join();
}

TEST(PlayerDevice, PlaysShortTrackToItsEndOnTheRealDevice) {
    AudioPlayer player;
    ASSERT_TRUE(player.open());
    EXPECT_GT(player.sampleRate, 0u);
    player.muted.store(true);
    // A fifth of a second at the device's own rate.
    player.setTrack(constantTrack(player.sampleRate / 5, 0.1f, 0.1f));
    player.playClip(constantClip(512, 0.1f), 1.0f);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!player.finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(player.finished());
    EXPECT_NEAR(player.positionSeconds(), 0.2, 0.01);
    player.close();
    player.close();  // a second close has nothing left to stop
}

// Where miniaudio finds no sound device it plays into its null device: the player still runs
// and says once, in its own line, that there is no sound. Whether this machine has a device is
// asked of miniaudio itself, through a device of its own that the library chooses for it.
TEST(PlayerDevice, SaysOnceWhenThereIsNoSoundDevice) {
    const std::string line = "[audio] no sound device: playing without sound\n";
    testing::internal::CaptureStderr();
    ma_device probe;
    const ma_device_config config = ma_device_config_init(ma_device_type_playback);
    ASSERT_EQ(ma_device_init(nullptr, &config, &probe), MA_SUCCESS);
    const bool soundless = probe.pContext->backend == ma_backend_null;
    ma_device_uninit(&probe);
    (void)testing::internal::GetCapturedStderr();  // the sound libraries' own notes on what they miss

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        AudioPlayer player;
        testing::internal::CaptureStderr();
        const bool opened = player.open();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened) << err;
        size_t count = 0;
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + line.size())) {
            EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;
            ++count;
        }
        EXPECT_EQ(count, soundless ? 1u : 0u) << err;
        EXPECT_EQ(err.find("[audio] could not"), std::string::npos) << err;
        // Silent or not, the device plays the track through.
        player.muted.store(true);
        player.setTrack(constantTrack(player.sampleRate / 10, 0.1f, 0.1f));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!player.finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(player.finished());
        player.close();
    }
}
