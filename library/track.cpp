// loadTrack: one song entry into a Track. Fetches video-service audio when needed, decodes the
// file to 32-bit float stereo at the caller's rate, trims leading and trailing silence,
// analyses the mono mix and prints the per-song summary. Failures give an empty pointer.
// Loading is a pipeline: one thread reads the file's frames at its own rate and channel count;
// the calling thread converts them with miniaudio's converter, set up and fed as its decoder
// would do it, trims as the frames come and hands each kept chunk's mono mix to the analysis,
// whose frame workers run beside both. The kept frames are stored once, nothing else is.
#include <miniaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "library/track.h"
#include "library/youtube.h"

// Next to the one compiled copy of miniaudio, where its WAV reader is visible.
extern "C" unsigned int wavChannelCount(const char* path);

namespace {

constexpr ma_uint64 kChunkFrames = 4096;
// The decoder passes file frames to its converter through a stack buffer of this many bytes;
// feeding the converter in the same pieces gives the same frames.
constexpr size_t kConverterInputBytes = 4096;
// Lower rates are not music, and a 1 Hz header would turn a few kilobytes into hours.
constexpr unsigned int kMinSourceRate = 8000;
double songSecondsLimit = 4 * 3600.0;

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0;
}

// The decoder's length is only a size hint, taken from the file's header. A header may claim
// far more than the file holds (gigabytes for a few kilobytes); such a hint is not used.
bool plausibleLength(const std::string& path, ma_uint64 frames) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    return !ec && frames / 256 <= bytes;
}

// Frames at the file's own rate and channel count, from the decoding thread to the converter,
// at most kAhead chunks ahead. Without a decoding thread, `pump` decodes on the reader's.
class DecodedFrames {
public:
    explicit DecodedFrames(size_t channels) : channels(channels) {}
    std::function<void()> pump;

    bool push(std::vector<float>&& chunk) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!pump) room.wait(lock, [&] { return stopped || chunks.size() < kAhead; });
        if (stopped) return false;
        chunks.push_back(std::move(chunk));
        filled.notify_one();
        return true;
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        filled.notify_one();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        room.notify_all();
        filled.notify_all();
    }
    // Up to `frames` frames into `out`; fewer only at the end of the song.
    size_t read(float* out, size_t frames) {
        size_t got = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (got < frames) {
            if (chunks.empty()) {
                if (ended || stopped) break;
                if (pump) {
                    lock.unlock();
                    pump();
                    lock.lock();
                } else {
                    filled.wait(lock);
                }
                continue;
            }
            const std::vector<float>& front = chunks.front();
            const size_t take = std::min((front.size() - offset) / channels, frames - got);
            std::memcpy(out + got * channels, front.data() + offset, take * channels * sizeof(float));
            offset += take * channels;
            got += take;
            if (offset == front.size()) {
                chunks.pop_front();
                offset = 0;
                room.notify_one();
            }
        }
        return got;
    }

private:
    static constexpr size_t kAhead = 64;
    const size_t channels;
    std::mutex mutex;
    std::condition_variable room, filled;
    std::deque<std::vector<float>> chunks;
    size_t offset = 0;  // floats of the front chunk already read
    bool ended = false, stopped = false;
};

// The open file, its converter and the decoding thread; closing joins the thread first.
struct Source {
    ma_decoder decoder{};
    bool decoderOpen = false;
    ma_data_converter converter{};
    bool converterOpen = false;
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    std::optional<DecodedFrames> frames;
    std::thread thread;
    std::exception_ptr failure;

    ~Source() {
        if (frames) frames->stop();
        if (thread.joinable()) thread.join();
        if (converterOpen) ma_data_converter_uninit(&converter, nullptr);
        if (decoderOpen) ma_decoder_uninit(&decoder);
    }

    // One chunk from the file, made sane; false at the end of the file or when reading stops.
    bool decodeChunk() {
        std::vector<float> chunk(kChunkFrames * channels);
        ma_uint64 read = 0;
        ma_data_source_read_pcm_frames(decoder.pBackend, chunk.data(), kChunkFrames, &read);
        if (read == 0) {
            frames->end();
            return false;
        }
        chunk.resize(size_t(read) * channels);
        for (float& x : chunk) x = saneSample(x);
        return frames->push(std::move(chunk));
    }

    void startDecoding() {
        frames.emplace(channels);
        try {
            thread = std::thread([this] {
                try {
                    while (decodeChunk()) {
                    }
                } catch (...) {
                    failure = std::current_exception();
                    frames->end();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the converter decodes as it reads.
            frames->pump = [this] { decodeChunk(); };
        }
    }

    // Up to kChunkFrames converted frames into `out`, 0 at the end. The converter is fed the
    // way the decoder feeds it: at most what it says it needs for the frames still wanted, in
    // pieces of at most one stack buffer, and whatever it does not take of a piece is dropped.
    size_t convertChunk(float* out) {
        if (converter.isPassthrough) return frames->read(out, kChunkFrames);
        std::vector<float>& in = inputBuffer;
        const ma_uint64 inputCap = kConverterInputBytes / (sizeof(float) * channels);
        in.resize(size_t(inputCap) * channels);
        ma_uint64 total = 0;
        while (total < kChunkFrames) {
            const ma_uint64 wanted = kChunkFrames - total;
            ma_uint64 required = 0;
            ma_data_converter_get_required_input_frame_count(&converter, wanted, &required);
            const ma_uint64 toRead = std::min({wanted, inputCap, required});
            ma_uint64 inFrames = required > 0 ? frames->read(in.data(), size_t(toRead)) : 0;
            ma_uint64 outFrames = wanted;
            if (ma_data_converter_process_pcm_frames(&converter, in.data(), &inFrames, out + total * 2, &outFrames) !=
                MA_SUCCESS)
                break;
            total += outFrames;
            if (inFrames == 0 && outFrames == 0) break;
        }
        return size_t(total);
    }

private:
    std::vector<float> inputBuffer;
};

// Opens the file at its own format and sets the converter up as the decoder would for
// f32 stereo at `sampleRate`. False when the file is not audio this program can take.
bool openSource(const std::string& path, unsigned int sampleRate, Source& source) {
    if (wavChannelCount(path.c_str()) > MA_MAX_CHANNELS) return false;
    ma_decoder_config own = ma_decoder_config_init(ma_format_f32, 0, 0);
    if (ma_decoder_init_file(path.c_str(), &own, &source.decoder) != MA_SUCCESS) return false;
    source.decoderOpen = true;

    ma_channel channelMap[MA_MAX_CHANNELS];
    if (ma_data_source_get_data_format(source.decoder.pBackend, &source.format, &source.channels, &source.rate,
                                       channelMap, MA_MAX_CHANNELS) != MA_SUCCESS)
        return false;
    // Every decoder here gives f32 when asked; the queue and the sample check rely on it.
    if (source.format != ma_format_f32 || source.channels == 0 || source.channels > MA_MAX_CHANNELS ||
        source.rate < kMinSourceRate)
        return false;

    const ma_decoder_config wanted = ma_decoder_config_init(ma_format_f32, 2, sampleRate);
    ma_data_converter_config config = ma_data_converter_config_init(source.format, wanted.format, source.channels,
                                                                    wanted.channels, source.rate, wanted.sampleRate);
    config.pChannelMapIn = channelMap;
    config.pChannelMapOut = wanted.pChannelMap;
    config.channelMixMode = wanted.channelMixMode;
    config.ditherMode = wanted.ditherMode;
    config.allowDynamicSampleRate = MA_FALSE;
    config.resampling = wanted.resampling;
    if (ma_data_converter_init(&config, nullptr, &source.converter) != MA_SUCCESS) return false;
    source.converterOpen = true;
    ma_uint64 required = 0;
    return ma_data_converter_get_required_input_frame_count(&source.converter, 1, &required) == MA_SUCCESS;
}

// The silence trim, made while the frames arrive: a frame is loud when either sample reaches
// 0.002. Before the first loud frame only the last `pad` frames are held; after it, the frames
// up to the last loud frame + pad are stored for good, and the silent frames past that wait
// aside until a loud frame takes them in or the song ends. Every stored chunk's mono mix goes
// to the analysis at once.
class Trim {
public:
    Trim(Track& track, ma_uint64 expectedFrames, int workers)
        : track(track), pad(track.sampleRate / 20), expected(expectedFrames), workers(workers) {}

    size_t seen = 0;  // frames that came in
    size_t start = 0, keptEnd = 0;
    std::optional<AnalysisStream> stream;

    void add(const float* frames, size_t count) {
        size_t from = 0;
        if (!loudSeen) {
            while (from < count && !loud(frames + 2 * from)) ++from;
            if (from == count) {
                lead.insert(lead.end(), frames, frames + 2 * count);
                seen += count;
                if (pad > 0 && lead.size() > 4 * pad) lead.erase(lead.begin(), lead.end() - std::ptrdiff_t(2 * pad));
                return;
            }
            loudSeen = true;
            const size_t first = seen + from;
            start = first > pad ? first - pad : 0;
            keptEnd = start;
            if (start < seen) store(lead.data() + lead.size() - 2 * (seen - start), seen - start);
            lead = {};
            from = keptEnd - seen;
        }
        size_t loudEnd = count;
        while (loudEnd > from && !loud(frames + 2 * (loudEnd - 1))) --loudEnd;
        if (loudEnd > from) last = seen + loudEnd;
        const size_t target = std::min(last + pad, seen + count);
        if (target > keptEnd) {
            if (!aside.empty()) store(aside.data(), aside.size() / 2);
            aside.clear();
            // A long silence's room is given back; a short one's is kept for the next.
            if (aside.capacity() > 8 * kChunkFrames) releaseAside();
            store(frames + 2 * (keptEnd - seen), target - keptEnd);
        }
        const size_t asideFrom = std::max(keptEnd, seen) - seen;
        aside.insert(aside.end(), frames + 2 * asideFrom, frames + 2 * count);
        seen += count;
    }

    // The end of the song: the frames waiting aside are dropped; a song without a loud frame
    // keeps its last `pad` frames, or all of them when it is no longer than that.
    void finish() {
        if (!loudSeen) {
            const size_t keep = pad == 0 || pad >= seen ? seen : pad;
            start = seen - keep;
            keptEnd = start;
            store(lead.data() + lead.size() - 2 * keep, keep);
            lead = {};
        }
        releaseAside();
    }

private:
    Track& track;
    const size_t pad;
    const ma_uint64 expected;
    const int workers;
    bool loudSeen = false;
    size_t last = 0;  // one past the last loud frame
    std::vector<float> lead, aside, mono;

    static bool loud(const float* frame) {
        const float threshold = 0.002f;
        return !(std::fabs(frame[0]) < threshold && std::fabs(frame[1]) < threshold);
    }

    void releaseAside() { std::vector<float>().swap(aside); }

    void store(const float* frames, size_t count) {
        if (count == 0) return;
        if (!stream) {
            // One read's worth of slack: the converter may give a frame or so more than the
            // length it was asked about.
            size_t room = expected > start ? size_t(expected - start) + kChunkFrames : 0;
            try {
                track.samples.reserve(room * 2);
                preferHugePages(track.samples.data(), room * 2 * sizeof(float));
                stream.emplace(track.sampleRate, room, workers);
            } catch (const std::bad_alloc&) {
                // The hint asked for more than there is: grow with what really comes.
                room = 0;
            }
            if (!stream) stream.emplace(track.sampleRate, room, workers);
        }
        track.samples.insert(track.samples.end(), frames, frames + 2 * count);
        mono.resize(count);
        for (size_t i = 0; i < count; ++i) mono[i] = (frames[2 * i] + frames[2 * i + 1]) * 0.5f;
        stream->append(mono.data(), count);
        keptEnd += count;
    }
};

void refuseTooLong(const std::string& path) {
    std::fprintf(stderr, "[library] %s is longer than %g hours: not loaded\n", path.c_str(), songSecondsLimit / 3600.0);
}

}  // namespace

void setSongLengthLimitForTests(double seconds) { songSecondsLimit = seconds; }

std::shared_ptr<Track> loadTrack(const std::string& entry, unsigned int sampleRate, int workers, GiveWay* giveWay) {
    const auto startTime = std::chrono::steady_clock::now();

    const bool youtube = isYoutubeEntry(entry);
    const std::string path = youtube ? ensureYoutubeAudio(entry, giveWay) : entry;
    if (path.empty()) return nullptr;

    Source source;
    if (sampleRate == 0 || !openSource(path, sampleRate, source)) {
        std::fprintf(stderr, "[library] cannot decode %s\n", path.c_str());
        return nullptr;
    }

    auto track = std::make_shared<Track>();
    track->path = path;
    track->title = youtube ? youtubeTitleOf(entry) : displayNameOf(path);
    track->sampleRate = sampleRate;

    const double limitFrames = songSecondsLimit * sampleRate;
    ma_uint64 length = 0;
    if (ma_decoder_get_length_in_pcm_frames(&source.decoder, &length) != MA_SUCCESS) length = 0;
    const ma_uint64 expected = ma_uint64(double(length) * sampleRate / source.rate);
    if (expected == 0 || !plausibleLength(path, expected)) {
        length = 0;
    } else if (double(expected) > limitFrames) {
        refuseTooLong(path);
        return nullptr;
    }

    Trim trim(*track, length == 0 ? 0 : expected, workers);
    source.startDecoding();
    std::vector<float> chunk(kChunkFrames * 2);
    for (;;) {
        const size_t got = source.convertChunk(chunk.data());
        if (got == 0) break;
        trim.add(chunk.data(), got);
        if (double(trim.seen) > limitFrames) {
            refuseTooLong(path);
            return nullptr;
        }
    }
    source.frames->stop();
    if (source.thread.joinable()) source.thread.join();
    if (source.failure) std::rethrow_exception(source.failure);
    if (trim.seen == 0) return nullptr;

    trim.finish();
    if (trim.start != 0 || trim.keptEnd != trim.seen)
        std::printf("[library] trimmed %.2f s of silence at the start, %.2f s at the end\n",
                    double(trim.start) / sampleRate, double(trim.seen - trim.keptEnd) / sampleRate);
    const double decodeMs = millisecondsSince(startTime);

    track->analysis = trim.stream->finish();
    const double totalMs = millisecondsSince(startTime);

    const Analysis& a = track->analysis;
    std::printf(
        "[library] %s  (decode %.0f ms, total %.0f ms)\n  bpm %.1f  key %s  bright %.2f  bass %.2f  air %.2f  dyn "
        "%.2f  dens %.2f  sections %zu  hash %016llx\n",
        track->title.c_str(), decodeMs, totalMs, double(a.bpm), keyName(a.key, a.minor).c_str(), double(a.brightness),
        double(a.bass), double(a.air), double(a.dynamics), double(a.density), a.sectionStarts.size(),
        (unsigned long long)a.fingerprint);
    std::fflush(stdout);
    return track;
}
