// loadTrack: one song entry into a Track. Fetches video-service audio when needed, decodes the
// file to 32-bit float stereo at the caller's rate, trims leading and trailing silence,
// analyses the mono mix and prints the per-song summary. Failures give an empty pointer.
// Loading is a pipeline: a decoding thread reads the file's frames, a converting thread (with
// helpers, on a machine with cores to spare) brings them to the wanted rate, and the calling
// thread only trims and stores the kept frames, once, in the track, where the analysis's
// workers read them.
#include <malloc.h>
#include <miniaudio.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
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

#include "library/conversion.h"
#include "library/track.h"
#include "library/youtube.h"
#include "library/platform/miniaudio_impl.h"

namespace {

// Lower rates are not music, and a 1 Hz header would turn a few kilobytes into hours.
constexpr unsigned int kMinSourceRate = 8000;
double songSecondsLimit = 4 * 3600.0;
int loadThreadLimit = -1;  // tests only: the load's thread starts from this one on fail
ConversionSplit conversionSplit;  // tests only
std::atomic<size_t> lastGroupsChecked{0}, lastGroupsRedone{0}, lastGroupsRefiltered{0};

// Threads converting at once: where the frame stage's workers, the decoder and the loading
// thread leave cores idle. On a small machine the one converting thread is all there is.
// Counted from the cores this process may run on, which a machine's count overstates under
// an affinity mask.
int conversionThreads() {
    if (conversionSplit.threads >= 0) return conversionSplit.threads;
    cpu_set_t set;
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                  : int(std::thread::hardware_concurrency());
    return cores >= 8 ? 4 : cores >= 4 ? 2 : 1;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0;
}

// The decoder's length is only a size hint, taken from the file's header. A header may claim
// far more than the file holds (gigabytes for a few kilobytes); such a hint is not used.
bool plausibleLength(const std::string& path, double frames) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    return !ec && frames <= 256.0 * double(bytes);
}

// Chunks of frames from one stage of the load to the next, at most kAhead chunks ahead. A
// reader that finds the queue empty waits for kBatch chunks, and a writer that finds it full
// for room for as many, so that the threads wake each other once per batch, not per chunk.
// When the stage that fills a queue has no thread of its own, `pump` runs it on the reader's
// thread whenever the queue is empty.
class ChunkQueue {
public:
    explicit ChunkQueue(size_t channels) : channels(channels) {}
    std::function<void()> pump;

    bool push(std::vector<float>&& chunk) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!pump && chunks.size() >= kAhead) room.wait(lock, [&] { return stopped || chunks.size() <= kAhead - kBatch; });
        if (stopped) return false;
        chunks.push_back(std::move(chunk));
        if (chunks.size() == kBatch) filled.notify_one();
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
        while (got < frames && front(lock)) {
            const std::vector<float>& chunk = chunks.front();
            const size_t take = std::min((chunk.size() - offset) / channels, frames - got);
            std::memcpy(out + got * channels, chunk.data() + offset, take * channels * sizeof(float));
            offset += take * channels;
            got += take;
            if (offset == chunk.size()) popFront();
        }
        return got;
    }
    // The next whole chunk; false at the end of the song. What `chunk` held is kept for reuse.
    bool pop(std::vector<float>& chunk) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!front(lock)) return false;
        std::swap(chunk, chunks.front());
        popFront();
        return true;
    }
    // A chunk's room that a reader has done with, or a new one: reusing it spares clearing and
    // faulting in fresh memory for every chunk.
    std::vector<float> spare() {
        std::lock_guard<std::mutex> lock(mutex);
        if (spares.empty()) return {};
        std::vector<float> chunk = std::move(spares.back());
        spares.pop_back();
        return chunk;
    }

private:
    static constexpr size_t kAhead = 64, kBatch = 8;
    const size_t channels;
    std::mutex mutex;
    std::condition_variable room, filled;
    std::deque<std::vector<float>> chunks;
    std::vector<std::vector<float>> spares;
    size_t offset = 0;  // floats of the front chunk already read
    bool ended = false, stopped = false;

    // True once a chunk waits at the front, false at the end or when stopped.
    bool front(std::unique_lock<std::mutex>& lock) {
        while (chunks.empty()) {
            if (ended || stopped) return false;
            if (pump) {
                lock.unlock();
                pump();
                lock.lock();
            } else {
                filled.wait(lock, [&] { return ended || stopped || chunks.size() >= kBatch; });
            }
        }
        return true;
    }
    void popFront() {
        if (spares.size() < kBatch) spares.push_back(std::move(chunks.front()));
        chunks.pop_front();
        offset = 0;
        if (chunks.size() == kAhead - kBatch) room.notify_one();
    }
};

// The open file and the stages that turn it into stereo frames at the wanted rate. A decoding
// thread reads the file's frames at its own rate and channel count and makes each sample sane,
// the one place where that is done. Unless the file already is stereo at the wanted rate, a
// converting thread converts them with miniaudio's converter, set up and fed as its decoder
// would do it, alone or with a split conversion's workers. Closing stops the queues and joins
// the threads before anything is freed.
struct Source {
    ma_decoder decoder{};
    bool decoderOpen = false;
    ma_channel channelMap[MA_MAX_CHANNELS]{};
    ma_data_converter_config converterConfig{};  // reads channelMap
    Converter converter;
    bool converting = false;  // false: the decoded frames are the stereo frames
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    std::optional<ChunkQueue> decoded, converted;
    std::unique_ptr<SplitConversion> split;
    std::thread decodeThread, convertThread;
    std::mutex failureMutex;
    std::exception_ptr failure;

    ~Source() {
        stopAndJoin();
        split.reset();
        if (decoderOpen) ma_decoder_uninit(&decoder);
    }

    // One chunk from the file; false at its end or when reading stops.
    bool decodeChunk() {
        std::vector<float> chunk = decoded->spare();
        chunk.resize(kChunkFrames * channels);
        ma_uint64 read = 0;
        ma_data_source_read_pcm_frames(decoder.pBackend, chunk.data(), kChunkFrames, &read);
        if (read == 0) {
            decoded->end();
            return false;
        }
        chunk.resize(size_t(read) * channels);
        for (float& x : chunk) x = saneSample(x);
        return decoded->push(std::move(chunk));
    }

    // Up to kChunkFrames converted frames, or kLowPassSpan where the low-pass filter is ours and
    // wants them together; false at the end. The converter writes into a buffer of this
    // thread's, copied out in one go: written frame by frame into a chunk that another core
    // held last, its stores would wait on that core.
    bool convertChunk() {
        const size_t frames = converter.lowPass.on ? kLowPassSpan : kChunkFrames;
        staging.resize(frames * 2);
        const size_t total = convertFrames(converter, channels, readDecoded(), staging.data(), frames, piece);
        if (total == 0) {
            converted->end();
            return false;
        }
        for (size_t at = 0; at < total; at += kChunkFrames) {
            std::vector<float> chunk = converted->spare();
            chunk.assign(staging.begin() + std::ptrdiff_t(at * 2),
                         staging.begin() + std::ptrdiff_t(std::min(at + kChunkFrames, total) * 2));
            if (!converted->push(std::move(chunk))) return false;
        }
        return true;
    }

    // The whole conversion, split over the workers; false once it is over.
    bool convertSplit() {
        split->run(readDecoded(), [this](std::vector<float>&& chunk) { return converted->push(std::move(chunk)); });
        converted->end();
        return false;
    }

    // Starts the stages' threads. The converting thread starts only beside a decoding thread,
    // so that the decoder never runs on two threads; a stage without a thread runs on demand
    // on the thread that reads from it.
    // A split conversion's workers start only beside the converting thread, which reads their
    // input and checks their output.
    void start() {
        decoded.emplace(channels);
        if (converting) converted.emplace(2);
        int started = 0;
        auto startThread = [&started](std::thread& thread, const std::function<void()>& body) {
            if (loadThreadLimit >= 0 && started >= loadThreadLimit)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            thread = std::thread(body);
            ++started;
        };
        try {
            startThread(decodeThread, [this] { runStage([this] { return decodeChunk(); }, *decoded); });
        } catch (const std::exception&) {
            decoded->pump = [this] { decodeChunk(); };
            if (converting) converted->pump = [this] { convertChunk(); };
            return;
        }
        if (!converting) return;
        split = SplitConversion::make(converterConfig, channels, conversionThreads(), conversionSplit.warmupFrames,
                                      [this] { return converted->spare(); });
        try {
            if (split)
                startThread(convertThread, [this] { runStage([this] { return convertSplit(); }, *converted); });
            else
                startThread(convertThread, [this] { runStage([this] { return convertChunk(); }, *converted); });
        } catch (const std::exception&) {
            split.reset();
            converted->pump = [this] { convertChunk(); };
            return;
        }
        if (split) split->start(startThread);
    }

    // The next chunk of stereo frames at the wanted rate into `stereo`; 0 at the end.
    size_t next(std::vector<float>& stereo) {
        return (converting ? *converted : *decoded).pop(stereo) ? stereo.size() / 2 : 0;
    }

    // Stops the stages, joins their threads and frees their queues; rethrows what failed in
    // them.
    void close() {
        stopAndJoin();
        lastGroupsChecked = split ? split->groupsChecked() : 0;
        lastGroupsRedone = split ? split->groupsRedone() : 0;
        lastGroupsRefiltered = split ? split->groupsRefiltered() : 0;
        split.reset();
        decoded.reset();
        converted.reset();
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::vector<float> piece, staging;

    ReadFrames readDecoded() {
        return [this](float* out, size_t frames) { return decoded->read(out, frames); };
    }

    // A stage's thread: one chunk after another until the end; a failure ends its output.
    void runStage(const std::function<bool()>& chunk, ChunkQueue& out) {
        try {
            while (chunk()) {
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
            out.end();
        }
    }

    void stopAndJoin() {
        if (decoded) decoded->stop();
        if (converted) converted->stop();
        if (split) split->stop();
        if (decodeThread.joinable()) decodeThread.join();
        if (convertThread.joinable()) convertThread.join();
    }
};

// Opens the file at its own format and sets the converter up as the decoder would for f32
// stereo at `sampleRate`. False when the file is not audio this program can take.
bool openSource(const std::string& path, unsigned int sampleRate, Source& source) {
    if (wavChannelCount(path.c_str()) > MA_MAX_CHANNELS) return false;
    ma_decoder_config own = ma_decoder_config_init(ma_format_f32, 0, 0);
    if (ma_decoder_init_file(path.c_str(), &own, &source.decoder) != MA_SUCCESS) return false;
    source.decoderOpen = true;

    ma_channel channelMap[MA_MAX_CHANNELS];
    if (ma_data_source_get_data_format(source.decoder.pBackend, &source.format, &source.channels, &source.rate,
                                       channelMap, MA_MAX_CHANNELS) != MA_SUCCESS)
        return false;
    // Every decoder here gives f32 when asked; the queues and the sample check rely on it.
    if (source.format != ma_format_f32 || source.channels == 0 || source.channels > MA_MAX_CHANNELS ||
        source.rate < kMinSourceRate)
        return false;

    const ma_decoder_config wanted = ma_decoder_config_init(ma_format_f32, 2, sampleRate);
    ma_data_converter_config& config = source.converterConfig;
    config = ma_data_converter_config_init(source.format, wanted.format, source.channels, wanted.channels, source.rate,
                                           wanted.sampleRate);
    std::copy(channelMap, channelMap + MA_MAX_CHANNELS, source.channelMap);
    config.pChannelMapIn = source.channelMap;
    config.pChannelMapOut = wanted.pChannelMap;
    config.channelMixMode = wanted.channelMixMode;
    config.ditherMode = wanted.ditherMode;
    config.allowDynamicSampleRate = MA_FALSE;
    config.resampling = wanted.resampling;
    Converter& converter = source.converter;
    if (!openConverter(config, converter)) return false;
    ma_uint64 required = 0;
    if (ma_data_converter_get_required_input_frame_count(&converter.converter, 1, &required) != MA_SUCCESS)
        return false;
    source.converting = !converter.converter.isPassthrough;
    return true;
}

// The silence trim, made while the frames arrive: a frame is loud when either sample reaches
// 0.002. Before the first loud frame only the last `pad` frames are held; after it, the frames
// up to the last loud frame + pad are stored for good, and the silent frames past that are
// stored after them but held out of the song until a loud frame takes them in; at the end the
// song stops where the held ones start. So a silent tail costs one copy, as kept frames do,
// and no analysis. The analysis reads every stored chunk where it lies.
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
        // The held frames run from keptEnd to `seen`: a loud frame here takes them all in.
        const size_t target = std::min(last + pad, seen + count);
        if (target > keptEnd) {
            const size_t at = std::max(keptEnd, seen) - seen;
            keptEnd += held;
            held = 0;
            store(frames + 2 * at, target - keptEnd);
        }
        const size_t heldFrom = std::max(keptEnd, seen) - seen;
        if (heldFrom < count) {
            open().hold(frames + 2 * heldFrom, count - heldFrom);
            held += count - heldFrom;
        }
        seen += count;
    }

    // The end of the song: the frames held are dropped; a song without a loud frame keeps its
    // last `pad` frames, or all of them when it is no longer than that.
    void finish() {
        if (!loudSeen) {
            const size_t keep = pad == 0 || pad >= seen ? seen : pad;
            start = seen - keep;
            keptEnd = start;
            store(lead.data() + lead.size() - 2 * keep, keep);
            lead = {};
        }
    }

private:
    Track& track;
    const size_t pad;
    const ma_uint64 expected;
    const int workers;
    bool loudSeen = false;
    size_t last = 0;  // one past the last loud frame
    size_t held = 0;  // frames stored past keptEnd, not the song's yet
    std::vector<float> lead;

    static bool loud(const float* frame) {
        const float threshold = 0.002f;
        return !(std::fabs(frame[0]) < threshold && std::fabs(frame[1]) < threshold);
    }

    // The stream, made at the first frame it stores, with room for the frames the length
    // hint promises from `start` on.
    AnalysisStream& open() {
        if (!stream) {
            // One read's worth of slack: the converter may give a frame or so more than the
            // length it was asked about.
            const size_t room = expected > start ? size_t(expected - start) + kChunkFrames : 0;
            try {
                track.samples.reserve(room * 2);
            } catch (const std::bad_alloc&) {
                // The hint asked for more than there is: grow with what really comes.
            }
            stream.emplace(track.samples, track.sampleRate, workers);
        }
        return *stream;
    }

    void store(const float* frames, size_t count) {
        if (count == 0) return;
        open().append(frames, count);
        keptEnd += count;
    }
};

void refuseTooLong(const std::string& path) {
    std::fprintf(stderr, "[library] %s is longer than %g hours: not loaded\n", path.c_str(), songSecondsLimit / 3600.0);
}

}  // namespace

void setSongLengthLimitForTests(double seconds) { songSecondsLimit = seconds; }
void limitLoadThreadsForTests(int starts) { loadThreadLimit = starts; }
void splitConversionForTests(const ConversionSplit& split) { conversionSplit = split; }
ConversionGroups lastConversionGroupsForTests() { return {lastGroupsChecked, lastGroupsRedone, lastGroupsRefiltered}; }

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

    // The decoder's length is a size hint only: the reads decide the real length. It is
    // weighed in double, since a 64-bit size from a header need not fit an integer after the
    // rate conversion.
    const double limitFrames = songSecondsLimit * sampleRate;
    ma_uint64 length = 0;
    if (ma_decoder_get_length_in_pcm_frames(&source.decoder, &length) != MA_SUCCESS) length = 0;
    const double hint = double(length) * sampleRate / source.rate;
    ma_uint64 expected = 0;
    if (hint >= 1.0 && plausibleLength(path, hint)) {
        if (hint > limitFrames) {
            refuseTooLong(path);
            return nullptr;
        }
        expected = ma_uint64(hint);
    }

    Trim trim(*track, expected, workers);
    source.start();
    std::vector<float> chunk;
    for (;;) {
        const size_t got = source.next(chunk);
        if (got == 0) break;
        trim.add(chunk.data(), got);
        if (double(trim.seen) > limitFrames) {
            refuseTooLong(path);
            return nullptr;
        }
    }
    source.close();
    if (trim.seen == 0) {
        std::fprintf(stderr, "[library] cannot decode %s\n", path.c_str());
        return nullptr;
    }

    trim.finish();
    if (trim.start != 0 || trim.keptEnd != trim.seen)
        std::printf("[library] trimmed %.2f s of silence at the start, %.2f s at the end\n",
                    double(trim.start) / sampleRate, double(trim.seen - trim.keptEnd) / sampleRate);
    const double decodeMs = millisecondsSince(startTime);

    track->analysis = trim.stream->finish();
    // Every thread the load started has ended. What they freed stays in the allocator's pool
    // of each, unused by the threads that go on, unless it is given back now.
    malloc_trim(0);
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
