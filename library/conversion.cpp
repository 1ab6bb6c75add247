// The load's rate conversion, on one thread or split in time over several. The linear
// resampler's time advances in exact integer steps: every `pout` output frames it has moved
// exactly `pin` input frames on, so a fresh converter started at such a point, a warm-up ahead
// of a group, reaches the state of the one that ran from the start within a few dozen frames.
// That is never assumed: the state is compared to the bit before a group's frames are used.
// Where it upsamples, the resampler's low-pass filter is ours, run over four stretches of a
// span at once; its registers, started empty a warm-up ahead of a stretch, reach those of the
// stretch before it within some hundreds of frames. That is checked to the bit in the same
// way, and a stretch that differs is filtered again from the registers it should have had.
// A group's filter is checked apart from its resampler: after music, in digital silence, the
// registers fade through the smallest floats and never meet the empty ones a group's filter
// starts from, while its resampler agrees at once; such a group is only filtered again.
#include "library/conversion.h"

#include <algorithm>
#include <atomic>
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

std::atomic<long> lowPassWarmup{-1};
std::atomic<size_t> stretchesChecked{0}, stretchesRedone{0};

// In digital silence after music the filter's registers end at zero or in a short cycle of the
// smallest floats: 2, 3 or 6 frames where seen (one channel's 2 beside the other's 3 make 6).
// The serial filter looks for the registers of kCycleFrames frames before once every
// kCycleCheck frames.
constexpr size_t kCycleFrames = 6, kCycleCheck = 256;

// Frames [from, to) through both biquads, one frame after another, as miniaudio runs them.
// The two channels' chains go side by side, so that each one's latency hides the other's.
// Where the registers are those of kCycleFrames frames before, every frame from there on whose
// input is that of kCycleFrames frames before gives that frame's output again: it is copied.
void lowPassSerial(const float (&k)[2][5], float (&reg)[8], const float* in, float* out, size_t from, size_t to) {
    float r1[2] = {reg[0], reg[1]}, r2[2] = {reg[2], reg[3]}, s1[2] = {reg[4], reg[5]}, s2[2] = {reg[6], reg[7]};
    const auto run = [&](size_t f, size_t end) {
        for (; f < end; ++f)
            for (size_t ch = 0; ch < 2; ++ch) {
                const float x = in[2 * f + ch];
                const float y = k[0][0] * x + r1[ch];
                r1[ch] = k[0][1] * x - k[0][3] * y + r2[ch];
                r2[ch] = k[0][2] * x - k[0][4] * y;
                const float z = k[1][0] * y + s1[ch];
                s1[ch] = k[1][1] * y - k[1][3] * z + s2[ch];
                s2[ch] = k[1][2] * y - k[1][4] * z;
                out[2 * f + ch] = z;
            }
    };
    const auto save = [&](float (&to)[8]) {
        const float now[8] = {r1[0], r1[1], r2[0], r2[1], s1[0], s1[1], s2[0], s2[1]};
        std::copy(now, now + 8, to);
    };
    const auto load = [&](const float (&from)[8]) {
        r1[0] = from[0], r1[1] = from[1], r2[0] = from[2], r2[1] = from[3];
        s1[0] = from[4], s1[1] = from[5], s2[0] = from[6], s2[1] = from[7];
    };
    const auto sameInput = [in](size_t f, size_t g) { return std::memcmp(in + 2 * f, in + 2 * g, 2 * sizeof(float)) == 0; };
    for (size_t f = from; f < to;) {
        const size_t end = std::min(to, f + kCycleCheck);
        if (end - f < kCycleFrames) {
            run(f, end);
            break;
        }
        run(f, end - kCycleFrames);
        float before[8], now[8];
        save(before);
        run(end - kCycleFrames, end);
        f = end;
        save(now);
        if (std::memcmp(before, now, sizeof now) != 0) continue;
        const size_t cycled = f;
        for (; f < to && sameInput(f, f - kCycleFrames); ++f) {
            out[2 * f] = out[2 * (f - kCycleFrames)];
            out[2 * f + 1] = out[2 * (f - kCycleFrames) + 1];
        }
        // The registers are those of the frame a whole number of cycles before.
        load(before);
        run(cycled - kCycleFrames, cycled - kCycleFrames + (f - cycled) % kCycleFrames);
    }
    save(reg);
}

// Eight lanes: two channels of four stretches. Element-wise float arithmetic in the same
// order as the serial filter's, so that either CPU level gives its bits.
using Lanes = float __attribute__((vector_size(32)));

struct LaneRegisters {
    Lanes r1, r2, s1, s2;
};

// One frame of every lane into `z`. Vectors go by reference: passed by value or returned,
// their ABI would differ between the levels.
inline void lowPassStep(const Lanes (&k)[10], LaneRegisters& r, const Lanes& x, Lanes& z) {
    const Lanes y = k[0] * x + r.r1;
    r.r1 = k[1] * x - k[3] * y + r.r2;
    r.r2 = k[2] * x - k[4] * y;
    z = k[5] * y + r.s1;
    r.s1 = k[6] * y - k[8] * z + r.s2;
    r.s2 = k[7] * y - k[9] * z;
}

// The registers of stretch `s` in the filter's order.
void stretchRegisters(const LaneRegisters& r, int s, float (&reg)[8]) {
    for (int ch = 0; ch < 2; ++ch) {
        const int lane = 2 * s + ch;
        reg[ch] = r.r1[lane], reg[2 + ch] = r.r2[lane], reg[4 + ch] = r.s1[lane], reg[6 + ch] = r.s2[lane];
    }
}

// Everything of the linear resampler that its next frames depend on, as bits: the input time,
// the last two input frames and the registers of miniaudio's low-pass filter where it has one.
// The rest of the converter (format, channel mixing) keeps nothing from one frame to the next;
// our own filter's registers are compared apart.
std::vector<uint32_t> resamplerState(const Converter& converter) {
    const ma_data_converter& c = converter.converter;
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

bool sameRegisters(const LowPass& a, const LowPass& b) {
    return std::memcmp(a.registers, b.registers, sizeof a.registers) == 0;
}

}  // namespace

// Stretch 0 runs from the filter's registers over frames [0, L), stretch s = 1..3 from empty
// registers over [b_s, b_s + L) and keeps its frames from b_s + warmup on, where stretch
// s - 1 ends: all four take L steps and together cover 4L - 3 warmup frames; the few left
// over are filtered after them. Stretch s is checked against the registers stretch s - 1 left,
// as that one was kept or filtered again.
void lowPass(LowPass& filter, const float* in, float* out, size_t frames) {
    const size_t warmup = filter.warmup;
    if (frames < 8 * warmup + 64) {
        lowPassSerial(filter.coefficients, filter.registers, in, out, 0, frames);
        return;
    }
    const size_t steps = (frames + 3 * warmup) / 4, kept = steps - warmup;
    size_t begin[4];
    for (int s = 0; s < 4; ++s) begin[s] = s == 0 ? 0 : steps + size_t(s - 1) * kept - warmup;
    const size_t covered = begin[3] + steps;

    Lanes k[10];
    for (int q = 0; q < 2; ++q)
        for (int i = 0; i < 5; ++i) k[5 * q + i] = Lanes{} + filter.coefficients[q][i];
    LaneRegisters r{};
    const float* const reg = filter.registers;
    r.r1[0] = reg[0], r.r1[1] = reg[1], r.r2[0] = reg[2], r.r2[1] = reg[3];
    r.s1[0] = reg[4], r.s1[1] = reg[5], r.s2[0] = reg[6], r.s2[1] = reg[7];
    Lanes x, z;
    const auto gather = [&](size_t t) {
        const float *a = in + 2 * (begin[0] + t), *b = in + 2 * (begin[1] + t), *c = in + 2 * (begin[2] + t),
                    *d = in + 2 * (begin[3] + t);
        x = Lanes{a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1]};
    };
    // The warm-up: only stretch 0's frames are kept.
    for (size_t t = 0; t < warmup; ++t) {
        gather(t);
        lowPassStep(k, r, x, z);
        out[2 * t] = z[0], out[2 * t + 1] = z[1];
    }
    float start[4][8];
    for (int s = 1; s < 4; ++s) stretchRegisters(r, s, start[s]);
    for (size_t t = warmup; t < steps; ++t) {
        gather(t);
        lowPassStep(k, r, x, z);
        for (int s = 0; s < 4; ++s) {
            float* const o = out + 2 * (begin[s] + t);
            o[0] = z[2 * s], o[1] = z[2 * s + 1];
        }
    }

    float now[8];
    stretchRegisters(r, 0, now);
    size_t redone = 0;
    for (int s = 1; s < 4; ++s) {
        const size_t first = begin[s] + warmup;
        if (std::memcmp(start[s], now, sizeof now) == 0) {
            stretchRegisters(r, s, now);
        } else {
            ++redone;
            lowPassSerial(filter.coefficients, now, in, out, first, first + kept);
        }
    }
    lowPassSerial(filter.coefficients, now, in, out, covered, frames);
    std::memcpy(filter.registers, now, sizeof now);
    stretchesChecked.fetch_add(3, std::memory_order_relaxed);
    if (redone) stretchesRedone.fetch_add(redone, std::memory_order_relaxed);
}

void lowPassWarmupForTests(long frames) { lowPassWarmup = frames; }

LowPassStretches lowPassStretchesForTests() { return {stretchesChecked.load(), stretchesRedone.load()}; }

bool openConverter(const ma_data_converter_config& config, Converter& c) {
    if (ma_data_converter_init(&config, nullptr, &c.converter) != MA_SUCCESS) return false;
    c.open = true;
    const ma_data_converter& d = c.converter;
    if (!d.hasResampler || d.resampler.pBackend != &d.resampler.state.linear) return true;
    const ma_linear_resampler& r = d.resampler.state.linear;
    // What leaves the resampler must be what leaves the converter, channel by channel: stereo
    // f32 frames, or mono ones copied to both channels.
    const bool stereoOut = r.config.channels == 2 && (d.executionPath == ma_data_converter_execution_path_resample_only ||
                                                      d.executionPath == ma_data_converter_execution_path_channels_first);
    const bool monoCopied = r.config.channels == 1 && d.executionPath == ma_data_converter_execution_path_resample_first &&
                            d.channelConverter.conversionPath == ma_channel_conversion_path_mono_in;
    if (d.formatOut != ma_format_f32 || d.channelsOut != 2 || d.hasPostFormatConversion || !(stereoOut || monoCopied) ||
        r.config.format != ma_format_f32 || r.config.sampleRateOut <= r.config.sampleRateIn || r.lpf.lpf1Count != 0 ||
        r.lpf.lpf2Count != 2)
        return true;
    LowPass filter;
    filter.on = true;
    const long warmup = lowPassWarmup;
    if (warmup >= 0) filter.warmup = size_t(warmup);
    for (int q = 0; q < 2; ++q) {
        const ma_biquad& bq = r.lpf.pLPF2[q].bq;
        const float values[5] = {bq.b0.f32, bq.b1.f32, bq.b2.f32, bq.a1.f32, bq.a2.f32};
        std::copy(values, values + 5, filter.coefficients[q]);
    }
    ma_data_converter_config unfiltered = config;
    unfiltered.resampling.linear.lpfOrder = 0;
    ma_data_converter_uninit(&c.converter, nullptr);
    c.open = false;
    if (ma_data_converter_init(&unfiltered, nullptr, &c.converter) != MA_SUCCESS) return false;
    c.open = true;
    c.lowPass = filter;
    return true;
}

namespace {

// One read's worth: up to kChunkFrames frames, as the decoder asks its converter for them.
size_t convertRead(Converter& c, ma_uint32 channels, const ReadFrames& read, float* out, size_t frames,
                   float* piece) {
    // At most what the converter says it needs for the frames still wanted, in pieces of at
    // most one stack buffer; whatever it does not take of a piece is dropped, as the decoder
    // drops it.
    const ma_uint64 inputCap = kConverterInputBytes / (sizeof(float) * channels);
    size_t total = 0;
    while (total < frames) {
        const ma_uint64 wanted = frames - total;
        ma_uint64 required = 0;
        ma_data_converter_get_required_input_frame_count(&c.converter, wanted, &required);
        const ma_uint64 toRead = std::min({wanted, inputCap, required});
        ma_uint64 inFrames = required > 0 ? read(piece, size_t(toRead)) : 0;
        c.read += size_t(inFrames);
        ma_uint64 outFrames = wanted;
        if (ma_data_converter_process_pcm_frames(&c.converter, piece, &inFrames, out + total * 2, &outFrames) !=
            MA_SUCCESS)
            break;
        total += size_t(outFrames);
        if (inFrames == 0 && outFrames == 0) break;
    }
    return total;
}

// Floats of the input piece at the start of convertFrames's `piece`; where the filter is ours,
// the frames as they came before it follow.
constexpr size_t kPieceFloats = kConverterInputBytes / sizeof(float);

}  // namespace

size_t convertFrames(Converter& c, ma_uint32 channels, const ReadFrames& read, float* out, size_t frames,
                     std::vector<float>& piece) {
    // The input piece, then the unfiltered frames where the filter is ours: room the caller
    // keeps from one call to the next, so that no call faults in fresh pages.
    piece.resize(kPieceFloats + (c.lowPass.on ? frames * 2 : 0));
    float* const made = c.lowPass.on ? piece.data() + kPieceFloats : out;
    // A read that comes short has met the end of the input: the next would give nothing.
    size_t total = 0;
    while (total < frames) {
        const size_t wanted = std::min(kChunkFrames, frames - total);
        const size_t n = convertRead(c, channels, read, made + total * 2, wanted, piece.data());
        total += n;
        if (n < wanted) break;
    }
    if (c.lowPass.on) lowPass(c.lowPass, made, out, total);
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
    LowPass startFilter;       // and its own filter at these registers
    size_t startRead = 0;
    std::vector<float> unfiltered;  // where the filter is ours: the group's frames before it
    size_t made = 0;                // frames in the group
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
    if (!openConverter(config, *c)) return nullptr;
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
        if (!spareUnfiltered.empty()) {
            group->unfiltered = std::move(spareUnfiltered.back());
            spareUnfiltered.pop_back();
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

// The group's frames by `c`, from where it stands: the whole group at once, so that the
// low-pass filter has it to cut into stretches. The frames before the filter are made in this
// thread's own room, which its cache holds, and copied into the group in one go.
void SplitConversion::convertOwn(Converter& c, Group& group, std::vector<float>& staging, std::vector<float>& piece) {
    const ReadFrames read = groupInput(c, group);
    staging.resize(groupOut * 2);
    group.made = convertFrames(c, channels, read, staging.data(), groupOut, piece);
    if (c.lowPass.on) {
        const auto unfiltered = piece.begin() + std::ptrdiff_t(kPieceFloats);
        group.unfiltered.assign(unfiltered, unfiltered + std::ptrdiff_t(group.made * 2));
    }
    handOut(group, staging, group.made);
}

// The first `made` frames of `staging` into the group's chunks, whose room is kept where a
// group is filtered again.
void SplitConversion::handOut(Group& group, const std::vector<float>& staging, size_t made) const {
    group.output.resize((made + kChunkFrames - 1) / kChunkFrames);
    for (size_t k = 0; k < group.output.size(); ++k) {
        std::vector<float>& chunk = group.output[k];
        if (chunk.capacity() == 0) chunk = spare();
        const size_t at = k * kChunkFrames, n = std::min(kChunkFrames, made - at);
        chunk.assign(staging.begin() + std::ptrdiff_t(at * 2), staging.begin() + std::ptrdiff_t((at + n) * 2));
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
        staging.resize(group.warmupOut * 2);
        if (convertFrames(c, channels, read, staging.data(), group.warmupOut, piece) < group.warmupOut) return;
        group.startState = resamplerState(c);
        group.startFilter = c.lowPass;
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
            group->startState != resamplerState(*previous)) {
            // Not the state the frames before it left: the converter that made them goes on.
            ++redone;
            convertOwn(*previous, *group, staging, piece);
        } else {
            Converter& own = *group->converter;
            if (own.lowPass.on && !sameRegisters(group->startFilter, previous->lowPass)) {
                // The same frames into the filter, from other registers: only the filter runs
                // again, one frame after another, as stretches started from empty registers
                // would not agree in such silence either.
                ++refiltered;
                std::copy(std::begin(previous->lowPass.registers), std::end(previous->lowPass.registers),
                          own.lowPass.registers);
                staging.resize(group->made * 2);
                lowPassSerial(own.lowPass.coefficients, own.lowPass.registers, group->unfiltered.data(), staging.data(),
                              0, group->made);
                handOut(*group, staging, group->made);
            }
            previous = std::move(group->converter);
        }
        for (std::vector<float>& chunk : group->output)
            if (!push(std::move(chunk))) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (spareInputs.size() < ahead) {
            spareInputs.push_back(std::move(group->input));
            spareUnfiltered.push_back(std::move(group->unfiltered));
        }
    }
}
