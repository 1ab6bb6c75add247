// The load's rate conversion, on one thread or split in time over several. The linear
// resampler's time advances in exact integer steps: every `pout` output frames it has moved
// exactly `pin` input frames on, so a fresh converter started at such a point, a warm-up ahead
// of a group, reaches the state of the one that ran from the start within a few dozen frames.
// That is never assumed: the state is compared to the bit before a group's frames are used.
#include "library/conversion.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <stdexcept>

// The resampler's fields read below are miniaudio's inner state, not its interface: they were
// checked against this version, and another one must be checked again before it is built.
static_assert(MA_VERSION_MAJOR == 0 && MA_VERSION_MINOR == 11 && MA_VERSION_REVISION == 22,
              "the split conversion reads miniaudio 0.11.22's resampler state: check it against this version");

namespace {

// The decoder passes file frames to its converter through a stack buffer of this many bytes;
// feeding the converter in the same pieces gives the same calls.
constexpr size_t kConverterInputBytes = 4096;
// Output frames a group's converter runs before the group; far more than it needs to agree.
constexpr size_t kWarmupFrames = 1024;

// Everything of the linear resampler that its next frames depend on, as bits: the input time,
// the last two input frames and the low-pass filter's registers. The rest of the converter
// (format, channel mixing) keeps nothing from one frame to the next.
std::vector<uint32_t> resamplerState(const ma_data_converter& c) {
    const ma_linear_resampler& r = c.resampler.state.linear;
    const size_t channels = r.config.channels;
    std::vector<uint32_t> state = {r.inTimeInt, r.inTimeFrac};
    const auto add = [&](const void* values) {
        const size_t at = state.size();
        state.resize(at + channels);
        std::memcpy(state.data() + at, values, channels * sizeof(uint32_t));
    };
    static_assert(sizeof(float) == sizeof(uint32_t) && sizeof(ma_biquad_coefficient) == sizeof(uint32_t));
    add(r.x0.f32);
    add(r.x1.f32);
    for (ma_uint32 i = 0; i < r.lpf.lpf1Count; ++i) add(r.lpf.pLPF1[i].pR1);
    for (ma_uint32 i = 0; i < r.lpf.lpf2Count; ++i) {
        add(r.lpf.pLPF2[i].bq.pR1);
        add(r.lpf.pLPF2[i].bq.pR2);
    }
    return state;
}

}  // namespace

size_t convertFrames(Converter& c, ma_uint32 channels, const ReadFrames& read, float* out, size_t frames,
                     std::vector<float>& piece) {
    // At most what the converter says it needs for the frames still wanted, in pieces of at
    // most one stack buffer; whatever it does not take of a piece is dropped, as the decoder
    // drops it.
    const ma_uint64 inputCap = kConverterInputBytes / (sizeof(float) * channels);
    piece.resize(size_t(inputCap) * channels);
    size_t total = 0;
    while (total < frames) {
        const ma_uint64 wanted = frames - total;
        ma_uint64 required = 0;
        ma_data_converter_get_required_input_frame_count(&c.converter, wanted, &required);
        const ma_uint64 toRead = std::min({wanted, inputCap, required});
        ma_uint64 inFrames = required > 0 ? read(piece.data(), size_t(toRead)) : 0;
        c.read += size_t(inFrames);
        ma_uint64 outFrames = wanted;
        if (ma_data_converter_process_pcm_frames(&c.converter, piece.data(), &inFrames, out + total * 2, &outFrames) !=
            MA_SUCCESS)
            break;
        total += size_t(outFrames);
        if (inFrames == 0 && outFrames == 0) break;
    }
    return total;
}

struct SplitConversion::Group {
    std::vector<float> input;  // song frames from `first` on
    size_t first = 0;
    bool last = false;         // the input ends inside this group
    size_t warmupAt = 0;       // the input frame where its own converter starts
    size_t warmupOut = 0;      // output frames that converter makes before the group
    enum class Stage { queued, running, done } stage = Stage::queued;
    std::unique_ptr<Converter> converter;
    bool converted = false;    // by its own converter, which then stood at startState
    std::vector<uint32_t> startState;
    size_t startRead = 0;
    std::vector<std::vector<float>> output;  // the group's frames, in chunks
};

std::unique_ptr<SplitConversion> SplitConversion::make(const ma_data_converter_config& config, ma_uint32 channels,
                                                       int threads, long warmupFrames, Spare spare) {
    if (threads < 2) return nullptr;
    Converter probe;
    if (ma_data_converter_init(&config, nullptr, &probe.converter) != MA_SUCCESS) return nullptr;
    probe.open = true;
    const ma_resampler& resampler = probe.converter.resampler;
    if (!probe.converter.hasResampler || resampler.pBackend != &resampler.state.linear ||
        resampler.state.linear.config.format != ma_format_f32)
        return nullptr;
    // The resampler keeps its rates divided by their greatest common divisor.
    const size_t pin = resampler.state.linear.config.sampleRateIn, pout = resampler.state.linear.config.sampleRateOut;
    // A group starts where the input time is whole and where the one converter would start a
    // chunk, so that its converter is called exactly as that one would be; about a second long.
    const size_t period = std::lcm(kChunkFrames, pout);
    const size_t second = config.sampleRateOut;
    if (period > 2 * second) return nullptr;
    const size_t groupOut = period * std::max<size_t>(1, (second + period / 2) / period);
    const size_t carryOut = (kWarmupFrames + pout - 1) / pout * pout;
    if (4 * carryOut > groupOut) return nullptr;
    const size_t warmupOut =
        warmupFrames < 0 ? carryOut : std::min(carryOut, (size_t(warmupFrames) + pout - 1) / pout * pout);
    return std::unique_ptr<SplitConversion>(new SplitConversion(config, channels, threads, std::move(spare),
                                                                groupOut / pout * pin, groupOut, carryOut / pout * pin,
                                                                warmupOut / pout * pin, warmupOut));
}

SplitConversion::SplitConversion(const ma_data_converter_config& config, ma_uint32 channels, int threads, Spare spare,
                                 size_t groupIn, size_t groupOut, size_t carryIn, size_t warmupIn, size_t warmupOut)
    : config(config),
      channels(channels),
      threads(threads),
      spare(std::move(spare)),
      groupIn(groupIn),
      groupOut(groupOut),
      carryIn(carryIn),
      warmupIn(warmupIn),
      warmupOut(warmupOut) {
    // The channel maps the config points to are copied too: nothing of the caller's is read later.
    const auto own = [](const ma_channel* from, ma_uint32 count, ma_channel* to) {
        if (!from) return static_cast<ma_channel*>(nullptr);
        std::copy(from, from + std::min<ma_uint32>(count, MA_MAX_CHANNELS), to);
        return to;
    };
    this->config.pChannelMapIn = own(config.pChannelMapIn, config.channelsIn, channelMapIn);
    this->config.pChannelMapOut = own(config.pChannelMapOut, config.channelsOut, channelMapOut);
}

SplitConversion::~SplitConversion() { stop(); }

std::unique_ptr<Converter> SplitConversion::fresh() const {
    auto c = std::make_unique<Converter>();
    if (ma_data_converter_init(&config, nullptr, &c->converter) != MA_SUCCESS) return nullptr;
    c->open = true;
    return c;
}

void SplitConversion::start(const StartThread& startThread) {
    workers.reserve(size_t(threads));
    for (int k = 0; k < threads; ++k) {
        try {
            workers.emplace_back();
            startThread(workers.back(), [this] { workerLoop(); });
        } catch (const std::exception&) {
            workers.pop_back();
            break;
        }
    }
}

void SplitConversion::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    work.notify_all();
    done.notify_all();
    for (std::thread& t : workers)
        if (t.joinable()) t.join();
    workers.clear();
}

// The next group's input: the frames kept from before it and up to a group's worth more.
// False when the input has ended.
bool SplitConversion::readGroup(const ReadFrames& read, size_t& next, std::vector<float>& carry) {
    auto group = std::make_unique<Group>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!spareInputs.empty()) {
            group->input = std::move(spareInputs.back());
            spareInputs.pop_back();
        }
    }
    const size_t kept = carry.size() / channels;
    group->input.resize((kept + groupIn) * channels);
    std::copy(carry.begin(), carry.end(), group->input.begin());
    const size_t got = read(group->input.data() + kept * channels, groupIn);
    if (got == 0) return false;
    group->input.resize((kept + got) * channels);
    group->first = next - kept;
    group->last = got < groupIn;
    // The song's first group is converted from the start, as the one converter would.
    group->warmupAt = next == 0 ? 0 : next - warmupIn;
    group->warmupOut = next == 0 ? 0 : warmupOut;
    next += got;
    const size_t keep = std::min(carryIn, kept + got);
    carry.assign(group->input.end() - std::ptrdiff_t(keep * channels), group->input.end());
    {
        std::lock_guard<std::mutex> lock(mutex);
        groups.push_back(std::move(group));
    }
    work.notify_one();
    return true;
}

// The group's input, from where converter `c` stands.
ReadFrames SplitConversion::groupInput(const Converter& c, const Group& group) const {
    return [this, &c, &group](float* out, size_t frames) {
        if (c.read < group.first) throw std::logic_error("rate conversion: input before its group");
        const size_t at = c.read - group.first, have = group.input.size() / channels - at;
        // Inside the song a group's converter never needs the next group's input.
        if (frames > have && !group.last) throw std::logic_error("rate conversion: input past its group");
        const size_t take = std::min(frames, have);
        std::memcpy(out, group.input.data() + at * channels, take * channels * sizeof(float));
        return take;
    };
}

void SplitConversion::convertOwn(Converter& c, Group& group, std::vector<float>& staging, std::vector<float>& piece) {
    const ReadFrames read = groupInput(c, group);
    group.output.clear();
    staging.resize(kChunkFrames * 2);
    for (size_t made = 0; made < groupOut;) {
        const size_t n = convertFrames(c, channels, read, staging.data(), kChunkFrames, piece);
        if (n == 0) break;
        std::vector<float> chunk = spare();
        chunk.assign(staging.begin(), staging.begin() + std::ptrdiff_t(n * 2));
        group.output.push_back(std::move(chunk));
        made += n;
    }
}

// A group by a fresh converter, warmed up on the input before it; its state at the group's
// first frame is kept for the check. Anything that goes wrong leaves the group to be
// converted again.
void SplitConversion::convertGroup(Group& group, std::vector<float>& staging, std::vector<float>& piece) {
    try {
        group.converter = fresh();
        if (!group.converter) return;
        Converter& c = *group.converter;
        c.read = group.warmupAt;
        const ReadFrames read = groupInput(c, group);
        staging.resize(kChunkFrames * 2);
        for (size_t made = 0; made < group.warmupOut;) {
            const size_t n = convertFrames(c, channels, read, staging.data(),
                                           std::min(kChunkFrames, group.warmupOut - made), piece);
            if (n == 0) return;
            made += n;
        }
        group.startState = resamplerState(c.converter);
        group.startRead = c.read;
        convertOwn(c, group, staging, piece);
        group.converted = true;
    } catch (const std::exception&) {
        group.output.clear();
    }
}

void SplitConversion::workerLoop() {
    std::vector<float> staging, piece;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        Group* group = nullptr;
        work.wait(lock, [&] {
            if (stopping) return true;
            for (auto& g : groups)
                if (g->stage == Group::Stage::queued) {
                    group = g.get();
                    return true;
                }
            return false;
        });
        if (stopping) return;
        group->stage = Group::Stage::running;
        lock.unlock();
        convertGroup(*group, staging, piece);
        lock.lock();
        group->stage = Group::Stage::done;
        done.notify_all();
    }
}

void SplitConversion::run(const ReadFrames& read, const std::function<bool(std::vector<float>&&)>& push) {
    // The converter that made every frame handed on so far: at the start a fresh one.
    std::unique_ptr<Converter> previous = fresh();
    if (!previous) throw std::runtime_error("rate conversion: no converter");
    std::vector<float> staging, piece, carry;
    size_t next = 0;  // input frames read
    bool ended = false;
    const size_t ahead = size_t(threads) + 2;
    for (;;) {
        std::unique_ptr<Group> group;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (stopping) return;
            if (!groups.empty() && groups.front()->stage == Group::Stage::done) {
                group = std::move(groups.front());
                groups.pop_front();
            } else if (ended || groups.size() >= ahead) {
                if (groups.empty()) return;
                if (groups.front()->stage == Group::Stage::running) {
                    done.wait(lock, [&] { return stopping || groups.front()->stage == Group::Stage::done; });
                    continue;
                }
                // No worker has taken it: this thread converts it.
                Group& front = *groups.front();
                front.stage = Group::Stage::running;
                lock.unlock();
                convertGroup(front, staging, piece);
                lock.lock();
                front.stage = Group::Stage::done;
                continue;
            }
        }
        if (!group) {
            if (!readGroup(read, next, carry)) ended = true;
            continue;
        }
        ++checked;
        if (!group->converted || group->startRead != previous->read ||
            group->startState != resamplerState(previous->converter)) {
            // Not the state the frames before it left: the converter that made them goes on.
            ++redone;
            convertOwn(*previous, *group, staging, piece);
        } else {
            previous = std::move(group->converter);
        }
        for (std::vector<float>& chunk : group->output)
            if (!push(std::move(chunk))) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (spareInputs.size() < ahead) spareInputs.push_back(std::move(group->input));
    }
}
