// The working data that analyzeAudio hands from stage to stage, and the stage entry points.
// Internal to analysis/: each stage reads only what the earlier stages left here or in the record.
#pragma once

#include <array>
#include <cstdint>
#include <complex>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/lanes.h"

struct FrameStageData {
    std::array<int, 17> bandEdges{};
    std::vector<float> bandDb;      // N x 16, frame-major
    std::vector<float> energyDb;    // N
    std::vector<float> flux;        // N
    std::vector<float> centroidHz;  // N
    std::vector<double> bandPower;  // N x 16: each frame's mean bin power per band
    std::array<double, 16> bandPowerSum{};
    std::array<double, 12> chroma{};
    std::vector<float> onsetStrength;  // N
    // Tests only: when >= 0, starting more worker threads than this fails as if the system
    // had none left, to show the frame stage still completes and joins what it started.
    int threadStartLimit = -1;
};

struct StructureData {
    // 17 prefix-sum lists of N + 1 doubles: the 16 band levels, then 2 x loudness.
    std::vector<std::vector<double>> featurePrefix;
    std::vector<double> intensityPrefix;  // N + 1
    std::vector<double> boundaries;       // seconds, ascending, strictly inside the song
    std::vector<double> sharpChangeTimes;
};

// What every frame and pitch-class transform reads; depends on the sample rate only.
struct FrameSetup {
    unsigned int sampleRate = 0;
    std::array<int, 17> bandEdges{};
    std::vector<float> window;       // 2048-point Hann
    std::vector<float> binHz;        // frequency of bins 0..1023, single precision
    std::vector<float> chromaWindow;  // 16384-point Hann
    std::vector<int> chromaBins, chromaClass;  // bins from 90 Hz to 3 kHz and their pitch classes
    std::vector<double> chromaWeight;
    size_t chromaStep = 0;  // samples between pitch-class frames
};
constexpr int kChromaSize = 16384;
FrameSetup makeFrameSetup(unsigned int sampleRate);
size_t frameCountOf(size_t samples);

// Memory mapped from the system for itself and unmapped when freed. Scratch of this kind,
// freed to the allocator, would stay resident in the pool of the thread that used it for as
// long as the program runs. Under AddressSanitizer it comes from the allocator, whose bounds
// the sanitizer checks. Throws std::bad_alloc when the memory cannot be had.
void* mapRoom(size_t bytes);
void unmapRoom(void* data, size_t bytes);
// Where a room's memory comes from: mapRoom, or in tests one that runs out. What it gives must
// come from mapRoom, as unmapRoom frees it.
using RoomMap = void* (*)(size_t bytes);
template <class T>
struct MappedAllocator {
    using value_type = T;
    // Any of them frees what any other gave.
    using is_always_equal = std::true_type;
    RoomMap map = mapRoom;
    MappedAllocator() = default;
    explicit MappedAllocator(RoomMap map) : map(map) {}
    template <class U>
    MappedAllocator(const MappedAllocator<U>& other) : map(other.map) {}
    T* allocate(size_t n) { return static_cast<T*>(map(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { unmapRoom(p, n * sizeof(T)); }
    bool operator==(const MappedAllocator&) const { return true; }
};
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// The scratch of one thread that runs frame or pitch-class jobs, about 1.2 MiB once both have
// run: kFftLanes transforms side by side (bin j of lane l at [j * kFftLanes + l]), the frames'
// magnitudes and log magnitudes, and the mono values a job mixes. The frame part and the
// pitch-class part are each made whole at their first use, or, when memory runs out, not at
// all. A room lives as long as the load or the analysis that made it, so no thread keeps one
// after its work.
struct LaneRoom {
    explicit LaneRoom(RoomMap map = mapRoom)
        : re(MappedAllocator<float>(map)), im(re.get_allocator()), mag(re.get_allocator()),
          logMag(re.get_allocator()), prevLogMag(re.get_allocator()), chromaRe(re.get_allocator()),
          chromaIm(re.get_allocator()), mono(re.get_allocator()) {}
    MappedVector<float> re, im, mag, logMag;
    MappedVector<float> prevLogMag;  // the frame before the first lane
    MappedVector<float> chromaRe, chromaIm;
    MappedVector<float> mono;
};

// The first exception of jobs that run side by side, kept until all of them have ended and
// then thrown on the thread that waited for them. A throw on a thread of its own would end the
// program; here it ends only its job.
class FirstFailure {
public:
    template <class Job>
    void run(Job&& job) noexcept {
        try {
            job();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
        }
    }
    bool failed() {
        std::lock_guard<std::mutex> lock(mutex);
        return bool(failure);
    }
    // Throws the kept exception, if there is one.
    void rethrow() {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::mutex mutex;
    std::exception_ptr failure;
};

// Frames [from, to) of the song's mono signal into the per-frame lists of `data`, which already
// hold room for them; `mono` holds the signal from sample `firstSample` on, at least up to the
// end of frame to - 1 and from the start of frame from - 1. A range that starts after frame 0
// re-derives the frame before it, so the values do not depend on how the frames are split.
void computeFrames(const FrameSetup& setup, const float* mono, size_t firstSample, int from, int to,
                   FrameStageData& data, LaneRoom& room);
// The mono value of each stereo frame, as the analysis reads a song: (left + right) * 0.5f,
// made sane as analyzeAudio makes its input. The loader clamps before its converter, whose
// filter can carry a sample at the limit a little past it.
inline void mixToMono(const float* stereo, size_t frames, float* mono) {
    for (size_t i = 0; i < frames; ++i) mono[i] = saneSample((stereo[2 * i] + stereo[2 * i + 1]) * 0.5f);
}
// Where fftSplit moves each of n values before its butterflies.
const uint32_t* fftReversal(size_t n);
// kFftLanes transforms of n values side by side, value s of transform l at [s * kFftLanes + l],
// already placed as fftReversal says; each comes out with the bits fftSplit gives it.
void fftLanes(float* re, float* im, size_t n);
// Up to kFftLanes pitch-class frames of kChromaSize samples, x[0..count): into values[l] each
// one's 12 values divided by their sum, and into counts[l] whether it holds enough to count
// (values[l] is left alone where it does not).
void chromaFrames(const FrameSetup& setup, const float* const* x, size_t count, std::array<double, 12>* values,
                  bool* counts, LaneRoom& room);
// Runs a list of tasks that share nothing they write, and returns when all are done.
using TaskRunner = std::function<void(const std::vector<std::function<void()>>&)>;
// After every frame is computed: bandPowerSum in the order `workers` frame workers would add
// it, band levels, loudness, onset and band groups of the n frames. The levels of each band,
// the loudness and the onsets are tasks of their own, which `runTasks` may run side by side;
// without it they run in order here.
void finishFrames(Analysis& analysis, FrameStageData& data, int n, unsigned int sampleRate, int workers,
                  const TaskRunner& runTasks = nullptr);
// Every stage after the frame stage, in order.
void analyzeFromFrames(Analysis& analysis, FrameStageData& data);

// Frame stage: window, band edges, workers, band levels, loudness, onset. `workers` <= 0 uses
// the hardware rule; tests pass a fixed count to show the result does not depend on the split.
// A worker's failure (memory for its room) is thrown here once every worker has ended; the
// workers' rooms come from `map`.
void analyzeFrames(Analysis& analysis, const std::vector<float>& mono, unsigned int sampleRate,
                   FrameStageData& data, int workers = 0, RoomMap map = mapRoom);
int frameWorkerCount();
// Tests only: when >= 0, an AnalysisStream's thread starts from this one on fail for want of
// memory, to show that the stream still completes with the threads it has.
void limitStreamThreadsForTests(int starts);

void trackBeats(Analysis& analysis, const FrameStageData& data);                 // tempo, beats, anchorBeat
void analyzeTone(Analysis& analysis, const FrameStageData& data);                // key, descriptors, intensity
void findBoundaries(Analysis& analysis, StructureData& structure);               // candidates, phase, selection
void refineBoundaries(Analysis& analysis, StructureData& structure);             // songs of 16 beats or more
void buildSections(Analysis& analysis, const StructureData& structure);          // segments, starts, fingerprint
