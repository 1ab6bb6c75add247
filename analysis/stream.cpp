// AnalysisStream: the frame stage run while a song is still arriving. The appended mono signal
// grows in one buffer; every complete block of frames and every complete pitch-class frame
// becomes a job for a pool of worker threads, and finish() runs the rest once the last sample
// is in. The buffer and the per-frame lists grow only while no job runs, so a worker reads and
// writes them without a lock between taking a job and reporting it done.
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "analysis/stages.h"

namespace {

// Frames per job: small enough that the last job after the final sample is short, large
// enough that re-deriving the frame before each job costs under 1%.
constexpr int kFramesPerJob = 128;

struct Job {
    int from = 0, to = 0;  // frames
    long chroma = -1;      // or this pitch-class frame
};

}  // namespace

void preferHugePages(void* data, size_t bytes) {
    // Filling a song-sized buffer page by page costs more than decoding it on some machines;
    // with 2 MiB pages it is a few hundred faults instead of tens of thousands.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t from = (uintptr_t(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (uintptr_t(data) + bytes) & ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

struct AnalysisStream::State {
    unsigned int sampleRate = 0;
    int workers = 1;
    FrameSetup setup;
    FrameStageData data;
    std::unique_ptr<float[]> mono;
    size_t capacity = 0;  // samples of room in `mono`
    size_t count = 0;     // samples appended
    std::vector<std::array<double, 12>> chromaValues;
    std::vector<char> chromaCounts;  // whether each pitch-class frame counts

    std::mutex mutex;
    std::condition_variable work, idle;
    std::deque<Job> jobs;
    int active = 0;
    bool growing = false;
    bool stopping = false;
    int queuedFrames = 0;  // frames handed to jobs so far
    long queuedChroma = 0;
    std::exception_ptr failure;
    std::vector<std::thread> threads;

    size_t chromaCapacity(size_t samples) const {
        if (setup.chromaStep == 0 || samples <= size_t(kChromaSize)) return 0;
        return (samples - kChromaSize - 1) / setup.chromaStep + 1;
    }

    // Room for `samples` samples and for every frame they can hold; called with no job running.
    void reserve(size_t samples) {
        std::unique_ptr<float[]> bigger(new float[samples]);
        preferHugePages(bigger.get(), samples * sizeof(float));
        if (count > 0) std::memcpy(bigger.get(), mono.get(), count * sizeof(float));
        mono = std::move(bigger);
        capacity = samples;
        const size_t frames = frameCountOf(samples);
        data.bandDb.resize(frames * 16);
        data.bandPower.resize(frames * 16);
        data.energyDb.resize(frames);
        data.flux.resize(frames);
        data.centroidHz.resize(frames);
        chromaValues.resize(chromaCapacity(samples));
        chromaCounts.resize(chromaCapacity(samples));
    }

    void run(const Job& job, std::vector<std::complex<float>>& buf) {
        if (job.chroma >= 0) {
            const size_t c = size_t(job.chroma);
            chromaCounts[c] = chromaFrame(setup, mono.get() + c * setup.chromaStep, buf, chromaValues[c]);
        } else {
            computeFrames(setup, mono.get(), job.from, job.to, data);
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

    void runSafely(const Job& job, std::vector<std::complex<float>>& buf) {
        try {
            run(job, buf);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
        }
    }

    void workerLoop() {
        std::vector<std::complex<float>> buf;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || (!growing && !jobs.empty()); });
            if (stopping) return;
            Job job;
            if (!take(lock, job)) continue;
            runSafely(job, buf);
            done(lock);
        }
    }

    // Queues every frame block and pitch-class frame that the samples so far complete; at the
    // end also the last, shorter block.
    void queueReady(bool last) {
        const int frames = int(frameCountOf(count));
        while (queuedFrames + kFramesPerJob <= frames || (last && queuedFrames < frames)) {
            const int to = std::min(frames, queuedFrames + kFramesPerJob);
            jobs.push_back({queuedFrames, to, -1});
            queuedFrames = to;
        }
        const long chromaFrames = long(chromaCapacity(count));
        while (queuedChroma < chromaFrames) jobs.push_back({0, 0, queuedChroma++});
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
    }
};

AnalysisStream::AnalysisStream(unsigned int sampleRate, size_t expectedSamples, int workers)
    : state(std::make_unique<State>()) {
    State& s = *state;
    s.sampleRate = sampleRate;
    if (sampleRate == 0) return;
    s.workers = workers > 0 ? workers : frameWorkerCount();
    s.setup = makeFrameSetup(sampleRate);
    s.reserve(std::max<size_t>(expectedSamples, size_t(kChromaSize) * 2));
    // As many threads as the whole-song frame stage uses: the frame workers and one more for
    // the pitch classes. Without any, finish() does every job on the calling thread.
    for (int k = 0; k <= s.workers; ++k) {
        try {
            s.threads.emplace_back([&s] { s.workerLoop(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

AnalysisStream::~AnalysisStream() { state->stop(); }

size_t AnalysisStream::size() const { return state->count; }

void AnalysisStream::append(const float* mono, size_t count) {
    State& s = *state;
    if (s.sampleRate == 0) {
        s.count += count;
        return;
    }
    if (s.count + count > s.capacity) {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.growing = true;
        s.idle.wait(lock, [&] { return s.active == 0; });
        try {
            s.reserve(std::max(s.count + count, s.capacity * 2));
        } catch (...) {
            s.growing = false;
            s.work.notify_all();
            throw;
        }
        s.growing = false;
        s.work.notify_all();
    }
    // Past `count` no job reads, so the new samples are written without the lock; taking it
    // to queue their jobs publishes them.
    float* out = s.mono.get() + s.count;
    for (size_t i = 0; i < count; ++i) out[i] = saneSample(mono[i]);
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.count += count;
        const size_t before = s.jobs.size();
        s.queueReady(false);
        queued = s.jobs.size() - before;
    }
    // Waking a worker per new job, and none for a chunk that completes no job.
    for (size_t i = 0; i < queued && i < s.threads.size(); ++i) s.work.notify_one();
}

Analysis AnalysisStream::finish() {
    State& s = *state;
    Analysis analysis;
    if (s.sampleRate == 0) return analysis;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.queueReady(true);
        s.work.notify_all();
        // The calling thread helps with what is left, then waits for the jobs still running.
        std::vector<std::complex<float>> buf;
        Job job;
        while (s.take(lock, job)) {
            s.runSafely(job, buf);
            s.done(lock);
        }
        s.idle.wait(lock, [&] { return s.active == 0; });
    }
    s.stop();
    if (s.failure) std::rethrow_exception(s.failure);

    analysis.hopSeconds = 512.0 / s.sampleRate;
    analysis.duration = float(s.count) / float(s.sampleRate);
    const size_t frames = frameCountOf(s.count);
    s.mono.reset();
    if (s.count <= size_t(kFrameSize) || frames < 16) return analysis;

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

    finishFrames(analysis, data, int(frames), s.sampleRate, s.workers);
    analyzeFromFrames(analysis, data);
    return analysis;
}
