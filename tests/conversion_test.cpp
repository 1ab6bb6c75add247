// The rate conversion's own low-pass filter against miniaudio's: the converter the load sets up
// gives the frames of the one whose resampler filters them itself, to the bit, however many
// frames are asked for at once, whatever the warm-up of the filter's stretches, and for inputs
// where the filter stays miniaudio's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library/conversion.h"
#include "support/music.h"

namespace {

constexpr unsigned int kRate = 48000;

// The converter's config as the load makes it for a file of `channels` at `rate`.
ma_data_converter_config loadConfig(ma_uint32 channels, unsigned int rate) {
    const ma_decoder_config wanted = ma_decoder_config_init(ma_format_f32, 2, kRate);
    ma_data_converter_config config =
        ma_data_converter_config_init(ma_format_f32, ma_format_f32, channels, 2, rate, kRate);
    config.pChannelMapOut = wanted.pChannelMap;
    config.channelMixMode = wanted.channelMixMode;
    config.ditherMode = wanted.ditherMode;
    config.allowDynamicSampleRate = MA_FALSE;
    config.resampling = wanted.resampling;
    return config;
}

// The frames of `in` from frame `at` on, moving `at` past those read.
ReadFrames reader(const std::vector<float>& in, ma_uint32 channels, size_t& at) {
    return [&in, channels, &at](float* out, size_t frames) {
        const size_t take = std::min(frames, in.size() / channels - at);
        std::memcpy(out, in.data() + at * channels, take * channels * sizeof(float));
        at += take;
        return take;
    };
}

// All of `in` through `c`, asking for `span` frames at a time.
std::vector<float> convertAll(Converter& c, ma_uint32 channels, const std::vector<float>& in, size_t span) {
    size_t at = 0;
    const ReadFrames read = reader(in, channels, at);
    std::vector<float> all, staging(span * 2), piece;
    for (size_t n; (n = convertFrames(c, channels, read, staging.data(), span, piece)) > 0;)
        all.insert(all.end(), staging.begin(), staging.begin() + std::ptrdiff_t(2 * n));
    return all;
}

// A music-like signal of `channels`; past two channels each one is a scaled copy of the left
// or right one, so that the mix to stereo has something to weigh.
std::vector<float> signal(unsigned int rate, double seconds, ma_uint32 channels) {
    const ma_uint32 made = std::min<ma_uint32>(channels, 2);
    const std::vector<float> m = fixtures::musicLike({rate, seconds, int(made), 5, 8});
    if (channels == made) return m;
    std::vector<float> x(m.size() / made * channels);
    for (size_t f = 0; f < m.size() / made; ++f)
        for (ma_uint32 c = 0; c < channels; ++c) x[f * channels + c] = m[f * made + c % made] * (1.0f - 0.1f * float(c));
    return x;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct WarmupGuard {
    explicit WarmupGuard(long frames) { lowPassWarmupForTests(frames); }
    ~WarmupGuard() { lowPassWarmupForTests(-1); }
};

TEST(Conversion, OwnLowPassGivesMiniaudiosFrames) {
    struct Case {
        unsigned int rate;
        ma_uint32 channels;
        bool ours;  // the filter is ours: upsampling stereo, or mono copied to both channels
    };
    const std::vector<Case> cases = {{44100, 2, true},  {44100, 1, true}, {22050, 2, true}, {22050, 1, true},
                                     {32000, 1, true},  {44100, 6, true}, {96000, 2, false}, {88200, 1, false},
                                     {48000, 1, false}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels";
        const std::vector<float> in = signal(c.rate, 7.0, c.channels);
        const ma_data_converter_config config = loadConfig(c.channels, c.rate);
        Converter reference;
        ASSERT_EQ(ma_data_converter_init(&config, nullptr, &reference.converter), MA_SUCCESS) << what;
        reference.open = true;
        const std::vector<float> expected = convertAll(reference, c.channels, in, kChunkFrames);
        ASSERT_GT(expected.size(), size_t(6 * kRate * 2)) << what;

        // One read at a time (the filter runs serially), many at once (in stretches) and an
        // odd count that leaves frames past the stretches; with the usual warm-up, none, and one.
        for (long warmup : {-1L, 0L, 1L})
            for (size_t span : {kChunkFrames, kLowPassSpan, size_t(3 * kChunkFrames - 7)}) {
                const WarmupGuard guard(warmup);
                Converter own;
                ASSERT_TRUE(openConverter(config, own)) << what;
                EXPECT_EQ(own.lowPass.on, c.ours) << what;
                const LowPassStretches before = lowPassStretchesForTests();
                const std::vector<float> got = convertAll(own, c.channels, in, span);
                const LowPassStretches after = lowPassStretchesForTests();
                const size_t checked = after.checked - before.checked, redone = after.redone - before.redone;
                const std::string how = what + ", warm-up " + std::to_string(warmup) + ", " + std::to_string(span) +
                                        " frames at once";
                EXPECT_TRUE(sameBits(got, expected))
                    << how << ": " << got.size() << " / " << expected.size() << " floats";
                // A span is cut in stretches from eight warm-ups on.
                const size_t stretchWarmup = warmup < 0 ? kLowPassWarmup : size_t(warmup);
                if (!c.ours || span < 8 * stretchWarmup + 64) {
                    EXPECT_EQ(checked, 0u) << how;
                    continue;
                }
                EXPECT_GT(checked, 2u) << how;
                // Started from empty registers at or next to their first frame, no stretch can
                // agree with the music before it; after a thousand frames nearly all do.
                if (warmup < 0)
                    EXPECT_LE(redone * 4, checked) << how;
                else
                    EXPECT_EQ(redone, checked) << how;
            }
    }
}

// Frames [0, frames) of `in` filtered one at a time, the way the filter runs below a span it cuts.
std::vector<float> frameByFrame(LowPass& filter, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (size_t f = 0; f < in.size() / 2; ++f) lowPass(filter, in.data() + 2 * f, out.data() + 2 * f, 1);
    return out;
}

// After music, digital silence: the registers fade into the smallest floats, which the
// stretches that start there from empty registers never reach in their warm-up. They are
// filtered again, and around the edges of the span cut in stretches nothing is lost.
TEST(Conversion, LowPassStretchesInFadingSilenceAreFilteredAgain) {
    Converter c;
    ASSERT_TRUE(openConverter(loadConfig(2, 44100), c));
    ASSERT_TRUE(c.lowPass.on);
    const std::vector<float> music = fixtures::musicLike({kRate, 0.02, 2, 9, 8});
    const size_t cut = 8 * c.lowPass.warmup + 64;  // the shortest span cut in stretches
    for (size_t frames : {size_t(0), size_t(1), cut - 1, cut, cut + 3, size_t(kLowPassSpan)}) {
        std::vector<float> in(frames * 2, 0.0f);
        std::copy_n(music.begin(), std::min(music.size(), in.size()), in.begin());
        LowPass serial = c.lowPass, filter = c.lowPass;
        const std::vector<float> expected = frameByFrame(serial, in);
        std::vector<float> got(in.size());
        const LowPassStretches before = lowPassStretchesForTests();
        lowPass(filter, in.data(), got.data(), frames);
        const LowPassStretches after = lowPassStretchesForTests();
        EXPECT_TRUE(sameBits(got, expected)) << frames << " frames";
        if (frames >= cut) {
            EXPECT_EQ(after.checked - before.checked, 3u) << frames << " frames";
            EXPECT_GT(after.redone - before.redone, 0u) << frames << " frames";
        }
        // The registers it ends with are those of the frames one at a time.
        EXPECT_EQ(std::memcmp(filter.registers, serial.registers, sizeof serial.registers), 0) << frames << " frames";
    }
}

// In digital silence after music the registers end in a cycle of a few frames, whose frames
// the filter copies rather than computes. Endings of music whose silence cycles in 2, 3 and 6
// frames, a click that breaks the silence at each place in a cycle, and spans that end at
// several give the frames and the registers of the filter run one frame at a time.
TEST(Conversion, LowPassInCyclingSilenceGivesTheFramesOneAtATime) {
    const std::vector<float> music = fixtures::musicLike({kRate, 4.0, 2, 4, 8});
    struct Case {
        unsigned int rate;
        size_t ending;  // frames of music before the silence
        size_t cycle;   // frames in which the silence's registers come round again
    };
    for (const Case& k : {Case{44100, 1000, 2}, Case{32000, 500, 3}, Case{32000, 104980, 6}}) {
        Converter c;
        ASSERT_TRUE(openConverter(loadConfig(2, k.rate), c));
        ASSERT_TRUE(c.lowPass.on);
        for (long click : {-1L, 1500L, 1501L, 1502L, 1503L, 1504L, 1505L})
            for (size_t less : {0, 1, 3}) {
                const size_t frames = k.ending + 6000 - less;
                std::vector<float> in(frames * 2, 0.0f);
                std::copy_n(music.begin(), 2 * k.ending, in.begin());
                if (click >= 0) in[2 * (k.ending + size_t(click)) + 1] = 0.25f;
                LowPass serial = c.lowPass, filter = c.lowPass;
                const std::vector<float> expected = frameByFrame(serial, in);
                std::vector<float> got(in.size());
                lowPass(filter, in.data(), got.data(), frames);
                const std::string what = std::to_string(k.rate) + " Hz, music " + std::to_string(k.ending) +
                                         " frames, click at " + std::to_string(click) + ", " + std::to_string(frames) +
                                         " frames";
                EXPECT_TRUE(sameBits(got, expected)) << what;
                EXPECT_EQ(std::memcmp(filter.registers, serial.registers, sizeof serial.registers), 0) << what;
                if (click >= 0 || less > 0) continue;
                // The fixture's own cycle: the registers come round in `cycle` frames, not fewer.
                const std::vector<float> zeros(2, 0.0f);
                LowPass on = serial;
                for (size_t f = 1; f <= k.cycle; ++f) {
                    frameByFrame(on, zeros);
                    EXPECT_EQ(std::memcmp(on.registers, serial.registers, sizeof serial.registers) == 0, f == k.cycle)
                        << what << ": after " << f << " frames";
                }
            }
    }
}

// Music, then digital silence, split over several converters: in the silence every group's
// resampler agrees with the converter's before it at once, while its filter, started from
// empty registers, never meets the fading ones of that converter. Such groups are only
// filtered again, and every frame, the silent ones too, is the one converter's to the bit.
TEST(Conversion, SplitGroupsInFadingSilenceAreOnlyFilteredAgain) {
    for (ma_uint32 channels : {2u, 1u}) {
        std::vector<float> in = signal(44100, 3.0, channels);
        in.resize(in.size() + size_t(10 * 44100) * channels, 0.0f);
        const ma_data_converter_config config = loadConfig(channels, 44100);
        Converter one;
        ASSERT_TRUE(openConverter(config, one));
        ASSERT_TRUE(one.lowPass.on);
        const std::vector<float> expected = convertAll(one, channels, in, kLowPassSpan);
        for (int threads : {2, 4}) {
            const std::string what = std::to_string(channels) + " channels, " + std::to_string(threads) + " converters";
            const std::unique_ptr<SplitConversion> split =
                SplitConversion::make(config, channels, threads, -1, [] { return std::vector<float>(); });
            ASSERT_TRUE(split) << what;
            split->start([](std::thread& thread, const std::function<void()>& body) { thread = std::thread(body); });
            std::vector<float> got;
            size_t at = 0;
            split->run(reader(in, channels, at), [&got](std::vector<float>&& chunk) {
                got.insert(got.end(), chunk.begin(), chunk.end());
                return true;
            });
            split->stop();
            EXPECT_TRUE(sameBits(got, expected)) << what << ": " << got.size() << " / " << expected.size() << " floats";
            EXPECT_EQ(split->groupsRedone(), 0u) << what;
            // Nearly all of the ten silent seconds' groups.
            EXPECT_GE(split->groupsRefiltered(), 8u) << what << ", of " << split->groupsChecked();
        }
    }
}

}  // namespace
