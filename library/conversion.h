// The load's rate conversion: miniaudio's converter, fed as its decoder feeds it, on one thread
// from the start of the song, or split in time over several threads. A split gives exactly the
// frames of the one converter: each group's converter is checked, at the group's first frame,
// against the converter that made the frames before it, and a group that differs in the least
// bit is converted again by continuing that converter, or only filtered again where nothing but
// the low-pass filter's registers differ. Internal to library/.
#pragma once

#include <miniaudio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/exact_float.h"

// Frames per read of the decoder, and per chunk from one stage of the load to the next.
constexpr size_t kChunkFrames = 4096;
// Frames a stretch of the low-pass filter runs from empty registers before its first frame:
// from 44.1 kHz the registers agree after some hundreds of frames, rarely a thousand.
constexpr size_t kLowPassWarmup = 1024;
// Frames converted at once where the low-pass filter is ours: long enough that four
// stretches make up for their warm-ups many times over.
constexpr size_t kLowPassSpan = 16 * kChunkFrames;

// The linear resampler's low-pass filter where it upsamples, run here in place of miniaudio's:
// its two biquads with its coefficients and its arithmetic (direct form 2 transposed, in
// float), on both output channels. Its registers carry one frame to the next, so a span is cut
// into four stretches filtered at once, eight lanes wide; each stretch after the first starts
// from empty registers a warm-up before its first frame, and one whose registers there differ
// in the least bit from those the stretch before it left is filtered again from those.
struct LowPass {
    bool on = false;
    size_t warmup = kLowPassWarmup;
    float coefficients[2][5]{};  // b0, b1, b2, a1, a2 of each biquad
    float registers[8]{};        // r1 and r2 of the first biquad, then of the second; left, right each
};

// `frames` stereo frames of `in` filtered into `out` (not the same frames), from and onto the
// registers of `filter`.
void lowPass(LowPass& filter, const float* in, float* out, size_t frames);

// Tests only: the warm-up of every low-pass filter made from now on (-1: kLowPassWarmup), and
// the stretches checked and filtered again so far.
void lowPassWarmupForTests(long frames);
struct LowPassStretches {
    size_t checked = 0, redone = 0;
};
LowPassStretches lowPassStretchesForTests();

// One miniaudio converter. It stays where it was made: miniaudio's record points into itself.
// Where its resampler upsamples, its own filter is off and `lowPass` filters its frames.
struct Converter {
    ma_data_converter converter{};
    bool open = false;
    size_t read = 0;  // input frames taken from the song so far
    LowPass lowPass;

    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        if (open) ma_data_converter_uninit(&converter, nullptr);
    }
};

// Sets `c` up for `config`, with the resampler's filter in `c.lowPass` where it upsamples f32
// frames into stereo ones that nothing changes after it. False when miniaudio refuses the config.
bool openConverter(const ma_data_converter_config& config, Converter& c);

// Up to `frames` input frames into `out`; fewer only where the input ends.
using ReadFrames = std::function<size_t(float* out, size_t frames)>;

// Up to `frames` stereo frames into `out`, from input frames of `channels` channels that `read`
// gives; fewer only at the end of the input. Fed as the decoder feeds its converter, a read of
// kChunkFrames after another; the frames are filtered together where the filter is ours.
// `piece` is the caller's room for the input and the unfiltered frames, kept between calls.
size_t convertFrames(Converter& c, ma_uint32 channels, const ReadFrames& read, float* out, size_t frames,
                     std::vector<float>& piece);

// The conversion split into groups of output frames, converted by worker threads while the
// thread that calls run() reads the input, checks each group and hands the frames on in order.
// Where the low-pass filter is ours, a group keeps its frames as they were before the filter:
// one whose resampler agrees with the converter before it and whose filter registers do not
// is only filtered again, from those registers, not converted again.
class SplitConversion {
public:
    using StartThread = std::function<void(std::thread&, const std::function<void()>&)>;

    // Null when the conversion cannot be split: no linear resampler, fewer than 2 threads, or
    // rates whose groups would be too long. The split keeps a copy of `config` and its maps.
    using Spare = std::function<std::vector<float>()>;
    static std::unique_ptr<SplitConversion> make(const ma_data_converter_config& config, ma_uint32 channels,
                                                 int threads, long warmupFrames, Spare spare);
    ~SplitConversion();

    // Reads the whole input through `read` and pushes the converted frames in chunks of
    // kChunkFrames, whose room comes from `spare`, to `push`. Returns at the end of the input,
    // when push refuses or when stop() was called.
    void run(const ReadFrames& read, const std::function<bool(std::vector<float>&&)>& push);
    // The workers, beside run(); one whose thread cannot be started (startThread throws)
    // leaves its groups to run(). Called at most once.
    void start(const StartThread& startThread);
    // Makes run() and the workers return soon; joins the workers.
    void stop();

    size_t groupsChecked() const { return checked; }
    size_t groupsRedone() const { return redone; }
    size_t groupsRefiltered() const { return refiltered; }

private:
    struct Group;
    SplitConversion(const ma_data_converter_config& config, ma_uint32 channels, int threads, Spare spare,
                    size_t groupIn, size_t groupOut, size_t carryIn, size_t warmupIn, size_t warmupOut);

    ma_data_converter_config config;
    ma_channel channelMapIn[MA_MAX_CHANNELS]{}, channelMapOut[MA_MAX_CHANNELS]{};
    const ma_uint32 channels;
    const int threads;
    const Spare spare;
    // In input and output frames: a group, the input kept before it, and the warm-up.
    const size_t groupIn, groupOut, carryIn, warmupIn, warmupOut;

    std::mutex mutex;
    std::condition_variable work, done;
    std::deque<std::unique_ptr<Group>> groups;  // in song order
    std::vector<std::vector<float>> spareInputs, spareUnfiltered;
    std::vector<std::thread> workers;
    bool stopping = false;
    size_t checked = 0, redone = 0, refiltered = 0;

    std::unique_ptr<Converter> fresh() const;
    bool readGroup(const ReadFrames& read, size_t& next, std::vector<float>& carry);
    void workerLoop();
    ReadFrames groupInput(const Converter& c, const Group& group) const;
    void convertGroup(Group& group, std::vector<float>& staging, std::vector<float>& piece);
    void convertOwn(Converter& c, Group& group, std::vector<float>& staging, std::vector<float>& piece);
    void handOut(Group& group, const std::vector<float>& staging, size_t made) const;
};
