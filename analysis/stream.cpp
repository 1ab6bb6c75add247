// AnalysisStream: the frame stage run while a song is still arriving. The stereo frames are
// appended to the song's own buffer; every complete block of frames and every complete
// pitch-class frame becomes a job for a pool of worker threads, which mix the mono values a
// job needs into a short window of their own, and finish() runs the rest once the last frame
// is in. The buffer and the per-frame lists grow only while no job runs, so a worker reads and
// writes them without a lock between taking a job and reporting it done. One more thread makes
// the buffer's pages resident ahead of the writer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "analysis/stages.h"

namespace {

// Frames per job: small enough that the last job after the final sample is short, large
// enough that re-deriving the frame before each job costs under 1%. With that frame a job
// fills whole batches of kFftLanes transforms.
constexpr int kFramesPerJob = 16 * int(kFftLanes) - 1;
// The per-frame lists grow by this many frames (about 45 s at 48 kHz) at a time, inside the
// room the length hint reserved for them, and by doubling past it.
constexpr size_t kListStep = 4096;

int threadStartLimit = -1;

struct Job {
    int from = 0, to = 0;                         // frames
    long chroma = -1;                             // or pitch-class frames from this one on
    int chromaFrames = 0;                         // how many, at most kFftLanes
    const std::function<void()>* task = nullptr;  // or this
};

// Makes the pages of a buffer resident ahead of its writer, on a thread of its own. The kernel
// clears every fresh page when it is first touched; for a song-sized buffer that costs about
// as much as decoding, and done here it no longer holds up the thread that fills the buffer.
// It keeps at most kAhead bytes in front of the writer, so a length hint that claims far more
// than comes makes no more than that resident, and only until the last frame is in.
class Resident {
public:
    ~Resident() { stop(); }

    void start() {
        try {
            thread = std::thread([this] { loop(); });
        } catch (const std::exception&) {
            // Without it the writer touches its pages itself.
        }
    }

    // A new buffer to keep ahead in; the writer has not written any of it past `written`.
    void follow(void* data, size_t bytes, size_t written) {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [&] { return !busy; });
        base = static_cast<char*>(data);
        room = bytes;
        done = std::min(written, bytes);
        writer = written;
        more.notify_one();
    }

    void wrote(size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        writer = bytes;
        if (waiting && done < room && done + kStep <= writer + kAhead) more.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            more.notify_one();
        }
        if (thread.joinable()) thread.join();
    }

private:
    static constexpr size_t kStep = size_t(2) << 20;
    static constexpr size_t kAhead = size_t(32) << 20;

    std::mutex mutex;
    std::condition_variable more, idle;
    std::thread thread;
    char* base = nullptr;
    size_t room = 0, done = 0, writer = 0;
    bool busy = false, waiting = false, stopping = false;

    void loop() {
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            waiting = true;
            more.wait(lock, [&] { return stopping || (done < room && done < writer + kAhead); });
            waiting = false;
            if (stopping) return;
            const size_t from = done, to = std::min(room, from + kStep);
            // Whole pages inside the buffer; the writer fills the partial ones at its ends itself.
            const uintptr_t first = (uintptr_t(base + from) + page - 1) & ~(page - 1);
            const uintptr_t last = uintptr_t(base + to) & ~(page - 1);
            busy = true;
            lock.unlock();
            const bool ok = last <= first || madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
            lock.lock();
            busy = false;
            idle.notify_all();
            // A kernel that does not know the call: the writer touches the pages itself.
            done = ok ? to : room;
        }
    }
};

}  // namespace

void keepSmallPages(void* data, size_t bytes) {
    // The kernel clears every fresh page of a song-sized buffer as the page helper makes it
    // resident. In 2 MiB pages that cost a virtual machine 0.3 to 1 s of system time a load,
    // varying with what its host had to back; in 4 KiB pages about 0.2 s, every time.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(data) + page - 1) & ~(page - 1);
    const uintptr_t to = (uintptr_t(data) + bytes) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
}

void limitStreamThreadsForTests(int starts) { threadStartLimit = starts; }

namespace {

// Gives back the pages of the buffer's room past its last frame. Where a length hint claimed
// more than came, the helper made up to kAhead bytes of that room resident for frames that
// never came, and the track would hold them for as long as it lives. Nothing reads them, and
// nothing writes there any more.
void releaseRoomPastEnd(std::vector<float>& stereo) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(stereo.data() + stereo.size()) + page - 1) & ~(page - 1);
    const uintptr_t to = uintptr_t(stereo.data() + stereo.capacity()) & ~(page - 1);
    if (to <= from) return;
    // Not made a huge page again later, which would fill the given-back pages in once more.
    madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

struct AnalysisStream::State {
    explicit State(std::vector<float>& stereo) : stereo(stereo) {}

    std::vector<float>& stereo;
    const float* frames = nullptr;  // stereo.data(), as the workers read it
    unsigned int sampleRate = 0;
    int workers = 1;
    FrameSetup setup;
    FrameStageData data;
    size_t count = 0;  // frames appended
    size_t held = 0;   // frames stored after them that are not the song's yet
    size_t unwritten = 0;  // of them, digital zeros at the end, counted but not yet written
    std::vector<std::array<double, 12>> chromaValues;
    std::vector<char> chromaCounts;  // whether each pitch-class frame counts
    Resident resident;

    std::mutex mutex;
    std::condition_variable work, idle;
    std::deque<Job> jobs;
    int active = 0;
    bool growing = false;
    bool stopping = false;
    int queuedFrames = 0;  // frames handed to jobs so far
    long queuedChroma = 0;
    FirstFailure failures;  // of the jobs, thrown by finish()
    std::vector<std::thread> threads;

    size_t chromaCount(size_t samples) const {
        if (setup.chromaStep == 0 || samples <= size_t(kChromaSize)) return 0;
        return (samples - kChromaSize - 1) / setup.chromaStep + 1;
    }

    // The stereo buffer's room as the resident pages' helper sees it.
    void followBuffer() {
        frames = stereo.data();
        const size_t bytes = stereo.capacity() * sizeof(float);
        keepSmallPages(stereo.data(), bytes);
        resident.follow(stereo.data(), bytes, stereo.size() * sizeof(float));
    }

    // Address room in the per-frame lists for the frames of `total` samples: nothing of it is
    // made resident until frames come. Without it the lists grow by copying.
    void reserveLists(size_t total) {
        const size_t n = frameCountOf(total);
        try {
            data.bandDb.reserve(n * 16);
            data.bandPower.reserve(n * 16);
            data.energyDb.reserve(n);
            data.flux.reserve(n);
            data.centroidHz.reserve(n);
        } catch (const std::bad_alloc&) {
        }
        keepSmallPages(data.bandDb.data(), data.bandDb.capacity() * sizeof(float));
        keepSmallPages(data.bandPower.data(), data.bandPower.capacity() * sizeof(double));
    }

    // Room for `stored` frames in the buffer and for the first `total` of them in the lists;
    // called with no job running.
    void grow(size_t stored, size_t total) {
        if (stored * 2 > stereo.capacity()) {
            resident.follow(nullptr, 0, 0);  // off the buffer before it is freed
            stereo.reserve(std::max(stored * 2, stereo.capacity() * 2));
            followBuffer();
        }
        const size_t frameNeed = frameCountOf(total);
        if (frameNeed > data.energyDb.size()) {
            const size_t size = data.energyDb.size(), room = data.energyDb.capacity();
            size_t n = std::max(frameNeed, size + kListStep);
            if (n > room) n = frameNeed <= room ? room : std::max(frameNeed, 2 * size);
            data.bandDb.resize(n * 16);
            data.bandPower.resize(n * 16);
            data.energyDb.resize(n);
            data.flux.resize(n);
            data.centroidHz.resize(n);
        }
        const size_t chromaNeed = chromaCount(total);
        if (chromaNeed > chromaValues.size()) {
            const size_t n = std::max(chromaNeed, chromaValues.size() * 2);
            chromaValues.resize(n);
            chromaCounts.resize(n);
        }
    }

    bool roomFor(size_t stored, size_t total) const {
        return stored * 2 <= stereo.capacity() && frameCountOf(total) <= data.energyDb.size() &&
               chromaCount(total) <= chromaValues.size();
    }

    void run(const Job& job, LaneRoom& room) {
        MappedVector<float>& mono = room.mono;
        if (job.task) {
            (*job.task)();
        } else if (job.chroma >= 0) {
            const size_t c = size_t(job.chroma), count = size_t(job.chromaFrames);
            mono.resize(count * kChromaSize);
            const float* x[kFftLanes];
            for (size_t l = 0; l < count; ++l) {
                x[l] = mono.data() + l * kChromaSize;
                mixToMono(frames + 2 * (c + l) * setup.chromaStep, kChromaSize, mono.data() + l * kChromaSize);
            }
            bool counts[kFftLanes];
            chromaFrames(setup, x, count, chromaValues.data() + c, counts, room);
            for (size_t l = 0; l < count; ++l) chromaCounts[c + l] = counts[l];
        } else {
            // The job's frames and the one before them, which its first flux value needs.
            const size_t first = size_t(std::max(job.from - 1, 0)) * kHopSize;
            const size_t end = size_t(job.to - 1) * kHopSize + kFrameSize;
            mono.resize(end - first);
            mixToMono(frames + 2 * first, end - first, mono.data());
            computeFrames(setup, mono.data(), first, job.from, job.to, data, room);
        }
    }

    // Takes the next job, or returns false once there is none left to take.
    bool take(std::unique_lock<std::mutex>& lock, Job& job) {
        if (jobs.empty() || growing || stopping) return false;
        job = jobs.front();
        jobs.pop_front();
        ++active;
        lock.unlock();
        return true;
    }

    void done(std::unique_lock<std::mutex>& lock) {
        lock.lock();
        if (--active == 0) idle.notify_all();
    }

    void runSafely(const Job& job, LaneRoom& room) {
        failures.run([&] { run(job, room); });
    }

    void workerLoop() {
        LaneRoom room;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || (!growing && !jobs.empty()); });
            if (stopping) return;
            Job job;
            if (!take(lock, job)) continue;
            runSafely(job, room);
            done(lock);
        }
    }

    // Queues every frame block and pitch-class frame that the frames so far complete; at the
    // end also the last, shorter block.
    void queueReady(bool last) {
        const int complete = int(frameCountOf(count));
        while (queuedFrames + kFramesPerJob <= complete || (last && queuedFrames < complete)) {
            const int to = std::min(complete, queuedFrames + kFramesPerJob);
            jobs.push_back({queuedFrames, to, -1});
            queuedFrames = to;
        }
        const long chromaFrames = long(chromaCount(count)), lanes = long(kFftLanes);
        while (queuedChroma + lanes <= chromaFrames || (last && queuedChroma < chromaFrames)) {
            const long n = std::min(lanes, chromaFrames - queuedChroma);
            jobs.push_back({.chroma = queuedChroma, .chromaFrames = int(n)});
            queuedChroma += n;
        }
    }

    // The calling thread helps with the jobs queued, then waits for those still running.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex);
        work.notify_all();
        LaneRoom room;  // the calling thread's, given back when it has helped
        Job job;
        while (take(lock, job)) {
            runSafely(job, room);
            done(lock);
        }
        idle.wait(lock, [&] { return active == 0; });
    }

    void runTasks(const std::vector<std::function<void()>>& tasks) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& task : tasks) jobs.push_back({.task = &task});
        }
        drain();
        failures.rethrow();
    }

    static bool zeroFrame(const float* frame) {
        uint64_t bits;
        std::memcpy(&bits, frame, sizeof bits);
        return bits == 0;  // +0.0 in both channels; -0.0 is kept as it came
    }

    // Frames into the buffer after those held; appended ones make the held ones the song's.
    // Digital zeros at the end of what is held are only counted until frames come after
    // them: a song's silent end is often minutes of them, and writing them would make pages
    // resident only to be dropped. Written, they cost what a copy does.
    void store(const float* in, size_t n, bool hold) {
        const size_t stored = count + held + n, total = hold ? count : stored;
        if (sampleRate == 0) {
            stereo.insert(stereo.end(), in, in + 2 * n);
            held = stored - total;
            count = total;
            return;
        }
        size_t write = n;
        if (hold)
            while (write > 0 && zeroFrame(in + 2 * (write - 1))) --write;
        if (!roomFor(stored, total)) {
            std::unique_lock<std::mutex> lock(mutex);
            growing = true;
            idle.wait(lock, [&] { return active == 0; });
            try {
                grow(stored, total);
            } catch (...) {
                growing = false;
                work.notify_all();
                throw;
            }
            growing = false;
            work.notify_all();
        }
        // Past `count` no job reads, and the room is there, so the frames go in without the
        // lock and without moving what the workers read; taking it to queue their jobs
        // publishes them.
        if (write > 0 || !hold) {
            stereo.resize(stereo.size() + 2 * unwritten);
            unwritten = 0;
        }
        stereo.insert(stereo.end(), in, in + 2 * write);
        unwritten += n - write;
        resident.wrote(stereo.size() * sizeof(float));
        held = stored - total;
        if (hold) return;
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            count = total;
            const size_t before = jobs.size();
            queueReady(false);
            queued = jobs.size() - before;
        }
        // Waking a worker per new job, and none for a chunk that completes no job.
        for (size_t i = 0; i < queued && i < threads.size(); ++i) work.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work.notify_all();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
        resident.stop();
    }
};

AnalysisStream::AnalysisStream(std::vector<float>& stereo, unsigned int sampleRate, int workers)
    : state(std::make_unique<State>(stereo)) {
    State& s = *state;
    s.sampleRate = sampleRate;
    s.count = stereo.size() / 2;
    if (sampleRate == 0) return;
    s.workers = workers > 0 ? workers : frameWorkerCount();
    s.setup = makeFrameSetup(sampleRate);
    s.resident.start();
    s.followBuffer();
    s.reserveLists(stereo.capacity() / 2);
    s.grow(s.count, s.count);
    // As many threads as the whole-song frame stage uses: the frame workers and one more for
    // the pitch classes. The list is reserved first: once a thread runs, nothing may fail
    // before it is held. A thread that cannot be had, for want of memory or of threads, leaves
    // its share to the others; without any, finish() does every job on the calling thread.
    s.threads.reserve(size_t(s.workers) + 1);
    for (int k = 0; k <= s.workers; ++k) {
        try {
            if (threadStartLimit >= 0 && k >= threadStartLimit) throw std::bad_alloc();
            s.threads.emplace_back([&s] { s.workerLoop(); });
        } catch (const std::exception&) {
            break;
        }
    }
}

AnalysisStream::~AnalysisStream() { state->stop(); }

size_t AnalysisStream::size() const { return state->count; }

void AnalysisStream::append(const float* frames, size_t count) { state->store(frames, count, false); }

void AnalysisStream::hold(const float* frames, size_t count) { state->store(frames, count, true); }

Analysis AnalysisStream::finish() {
    State& s = *state;
    Analysis analysis;
    // No job reads past the appended frames, so the held ones go without waiting.
    s.stereo.resize(s.count * 2);
    s.held = s.unwritten = 0;
    if (s.sampleRate == 0) return analysis;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queueReady(true);
    }
    s.drain();
    if (s.failures.failed()) {
        s.stop();
        s.failures.rethrow();
    }
    // Every frame is in: the helper stops making room resident, and what it made past the
    // song's end goes back.
    s.resident.stop();
    releaseRoomPastEnd(s.stereo);

    analysis.hopSeconds = 512.0 / s.sampleRate;
    analysis.duration = float(s.count) / float(s.sampleRate);
    const size_t frames = frameCountOf(s.count);
    if (s.count <= size_t(kFrameSize) || frames < 16) {
        s.stop();
        return analysis;
    }

    FrameStageData& data = s.data;
    data.bandEdges = s.setup.bandEdges;
    data.bandDb.resize(frames * 16);
    data.bandPower.resize(frames * 16);
    data.energyDb.resize(frames);
    data.flux.resize(frames);
    data.centroidHz.resize(frames);
    data.chroma.fill(0.0);
    // In frame order, as one pitch-class worker walking the song would add them.
    for (size_t c = 0; c < size_t(s.queuedChroma); ++c)
        if (s.chromaCounts[c])
            for (size_t k = 0; k < 12; ++k) data.chroma[k] += s.chromaValues[c][k];

    // The pool, idle now, also takes the normalisation's tasks; the stages after it run here.
    finishFrames(analysis, data, int(frames), s.sampleRate, s.workers,
                 [&s](const std::vector<std::function<void()>>& tasks) { s.runTasks(tasks); });
    s.stop();
    analyzeFromFrames(analysis, data);
    return analysis;
}
