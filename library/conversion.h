// The load's rate conversion: miniaudio's converter, fed as its decoder feeds it, on one thread
// from the start of the song, or split in time over several threads. A split gives exactly the
// frames of the one converter: each group's converter is checked, at the group's first frame,
// against the converter that made the frames before it, and a group that differs in the least
// bit is converted again by continuing that converter. Internal to library/.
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

// Frames per read of the decoder, and per chunk from one stage of the load to the next.
constexpr size_t kChunkFrames = 4096;

// One miniaudio converter. It stays where it was made: miniaudio's record points into itself.
struct Converter {
    ma_data_converter converter{};
    bool open = false;
    size_t read = 0;  // input frames taken from the song so far

    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        if (open) ma_data_converter_uninit(&converter, nullptr);
    }
};

// Up to `frames` input frames into `out`; fewer only where the input ends.
using ReadFrames = std::function<size_t(float* out, size_t frames)>;

// Up to `frames` stereo frames into `out`, from input frames of `channels` channels that `read`
// gives; fewer only at the end of the input. Fed as the decoder feeds its converter.
size_t convertFrames(Converter& c, ma_uint32 channels, const ReadFrames& read, float* out, size_t frames,
                     std::vector<float>& piece);

// The conversion split into groups of output frames, converted by worker threads while the
// thread that calls run() reads the input, checks each group and hands the frames on in order.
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
    std::vector<std::vector<float>> spareInputs;
    std::vector<std::thread> workers;
    bool stopping = false;
    size_t checked = 0, redone = 0;

    std::unique_ptr<Converter> fresh() const;
    bool readGroup(const ReadFrames& read, size_t& next, std::vector<float>& carry);
    void workerLoop();
    ReadFrames groupInput(const Converter& c, const Group& group) const;
    void convertGroup(Group& group, std::vector<float>& staging, std::vector<float>& piece);
    void convertOwn(Converter& c, Group& group, std::vector<float>& staging, std::vector<float>& piece);
};
