// The frame stage: per-frame band levels, frame level, spectral flux and centroid computed by
// T worker threads over disjoint frame ranges, the pitch-class profile on one more thread,
// then the normalisation into each frame's FrameFeatures and the onset strength for tempo.
// Workers write only their own ranges, so joining is the only synchronisation, and each range
// re-derives the frame before it so that the results do not depend on how frames are split.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "analysis/log1p.h"
#include "analysis/stages.h"

namespace {

std::array<int, 17> computeBandEdges(unsigned int sampleRate) {
    std::array<int, 17> edges{};
    for (int k = 0; k <= 16; ++k) {
        const float bin = powf(533.3333f, float(k) * 0.0625f) * 30.0f * 2048.0f / float(sampleRate);
        edges[size_t(k)] = int(std::clamp(lroundf(bin), 1L, 1024L));
    }
    for (size_t k = 1; k <= 16; ++k) edges[k] = std::max(edges[k], edges[k - 1] + 1);
    return edges;
}

std::vector<float> hannWindow(int size) {
    std::vector<float> w(size_t(size), 0.0f);
    const float denom = float(size - 1);
    for (int i = 1; i < size; ++i) w[size_t(i)] = 0.5f - cosf(float(i) * 6.2831855f / denom) * 0.5f;
    return w;
}

// Bins 1..767 make the flux; the bins above them count only in the centroid and band powers.
constexpr int kFluxBins = 768;

// |X| as the C library's hypotf gives it for finite parts: the square root of the sum of
// squares in double, rounded once to float. Written out here, it vectorises.
inline float magnitude(float re, float im) { return float(std::sqrt(double(re) * re + double(im) * im)); }

// Sizes empty parts of a room together: when one cannot be had, those already made are given
// back before the failure goes on, and the next job makes them all again. Left half made, the
// room would pass for made, and the next job would write through its empty parts.
void makeWhole(std::initializer_list<std::pair<MappedVector<float>*, size_t>> parts) {
    try {
        for (const auto& [part, size] : parts) part->resize(size);
    } catch (...) {
        for (const auto& [part, size] : parts) MappedVector<float>(part->get_allocator()).swap(*part);
        throw;
    }
}

// The room's frame part, made at its first use.
void makeFrameRoom(LaneRoom& room) {
    if (!room.re.empty()) return;
    makeWhole({{&room.re, size_t(kFrameSize) * kFftLanes},
               {&room.im, size_t(kFrameSize) * kFftLanes},
               {&room.mag, 1024 * kFftLanes},
               {&room.logMag, size_t(kFluxBins) * kFftLanes},
               {&room.prevLogMag, kFluxBins}});
}

// The windowed transforms of the frames at x[0..kFftLanes), their magnitudes of bins 1..1023
// and log magnitudes of the flux bins, and the sums of their squared samples into `energy`,
// every value with the bits one frame at a time gives.
void transformLanes(const FrameSetup& setup, const float* const* x, LaneRoom& lanes,
                    DoubleVector energy[kRowDoubleVectors]) {
    constexpr size_t L = kFftLanes, V = kVectorFloats;
    const uint32_t* to = fftReversal(kFrameSize);
    float* re = lanes.re.data();
    for (size_t k = 0; k < kRowDoubleVectors; ++k) energy[k] = DoubleVector{};
    for (size_t s = 0; s < size_t(kFrameSize); s += V) {
        // V samples of each frame, turned into V rows of one sample of every frame.
        FloatVector rows[kRowVectors][V];
        for (size_t g = 0; g < kRowVectors; ++g) {
            for (size_t l = 0; l < V; ++l) rows[g][l] = loadVector(x[g * V + l] + s);
            transposeVectors(rows[g]);
        }
        for (size_t i = 0; i < V; ++i)
            for (size_t g = 0; g < kRowVectors; ++g) {
                const FloatVector v = rows[g][i];
                // The level sums each frame's squares in sample order, in double.
                addLanes(energy + 2 * g, v * v);
                storeVector(re + to[s + i] * L + g * V, v * setup.window[s + i]);
            }
    }
    std::fill(lanes.im.begin(), lanes.im.end(), 0.0f);
    fftLanes(re, lanes.im.data(), kFrameSize);
    const float* im = lanes.im.data();
    float* mag = lanes.mag.data();
    for (size_t k = L; k < 1024 * L; ++k) mag[k] = magnitude(re[k], im[k]) / 1024.0f;
    float* logMag = lanes.logMag.data();
    for (size_t k = L; k < size_t(kFluxBins) * L; ++k) logMag[k] = 1000.0f * mag[k];
    log1pfMany(logMag + L, logMag + L, (size_t(kFluxBins) - 1) * L);
}

// Joins every thread it holds, whatever way the scope is left.
struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

float normalise(float value, float lo, float hi) { return std::clamp((value - lo) / (hi - lo), 0.0f, 1.0f); }

}  // namespace

FrameSetup makeFrameSetup(unsigned int sampleRate) {
    FrameSetup setup;
    setup.sampleRate = sampleRate;
    setup.bandEdges = computeBandEdges(sampleRate);
    setup.window = hannWindow(kFrameSize);
    // f_j in single precision, as every frame forms f_j * m from it.
    setup.binHz.assign(1024, 0.0f);
    for (int j = 1; j < 1024; ++j) setup.binHz[size_t(j)] = float(sampleRate) * float(j) / 2048.0f;

    setup.chromaWindow = hannWindow(kChromaSize);
    // Bin weights and pitch classes depend only on the rate: work them out once.
    for (int i = 1; i < kChromaSize / 2; ++i) {
        const double f = double(i) * double(sampleRate) / double(kChromaSize);
        if (f < 90.0 || f > 3000.0) continue;
        const double p = 69.0 + 12.0 * std::log2(f / 440.0);
        const double r = std::round(p);
        setup.chromaBins.push_back(i);
        setup.chromaClass.push_back(((int(r) % 12) + 12) % 12);
        setup.chromaWeight.push_back(std::exp(-(p - r) * (p - r) / 0.08000000000000002));
    }
    setup.chromaStep = size_t(double(sampleRate) * 0.5);
    return setup;
}

size_t frameCountOf(size_t samples) { return samples < size_t(kFrameSize) ? 0 : (samples - kFrameSize) / kHopSize + 1; }

void computeFrames(const FrameSetup& setup, const float* mono, size_t firstSample, int from, int to,
                   FrameStageData& data, LaneRoom& lanes) {
    if (from >= to) return;
    constexpr size_t L = kFftLanes;
    makeFrameRoom(lanes);

    // The frame before the range goes first, for the flux of the range's first frame; lanes
    // past the end repeat its last frame and are dropped.
    int first = from > 0 ? from - 1 : 0;
    std::fill(lanes.prevLogMag.begin(), lanes.prevLogMag.end(), 0.0f);
    for (; first < to; first += int(L)) {
        const float* x[L];
        for (size_t l = 0; l < L; ++l)
            x[l] = mono + (size_t(std::min(first + int(l), to - 1)) * kHopSize - firstSample);
        DoubleVector energy[kRowDoubleVectors];
        transformLanes(setup, x, lanes, energy);
        const float* mag = lanes.mag.data();
        const float* logMag = lanes.logMag.data();

        // Flux and centroid: three sums a lane, each in bin order.
        DoubleVector flux[kRowDoubleVectors] = {}, weighted[kRowDoubleVectors] = {}, total[kRowDoubleVectors] = {};
        const FloatVector zero = {};
        for (size_t j = 1; j < 1024; ++j)
            for (size_t g = 0; g < kRowVectors; ++g) {
                const FloatVector m = loadVector(mag + j * L + g * kVectorFloats);
                addLanes(weighted + 2 * g, setup.binHz[j] * m);
                addLanes(total + 2 * g, m);
                if (j < size_t(kFluxBins)) {
                    // Each lane's frame against the one before it: in the lane before, or for
                    // the first lane the frame before the batch.
                    FloatVector before = loadVector(logMag + j * L + g * kVectorFloats - 1);
                    if (g == 0) before[0] = lanes.prevLogMag[j];
                    const FloatVector d = loadVector(logMag + j * L + g * kVectorFloats) - before;
                    addLanes(flux + 2 * g, d > zero ? d : zero);
                }
            }

        double bandSum[16][L] = {};
        const float* re = lanes.re.data();
        const float* im = lanes.im.data();
        for (size_t k = 0; k < 16; ++k)
            for (size_t b = size_t(setup.bandEdges[k]); b < size_t(setup.bandEdges[k + 1]); ++b)
                for (size_t l = 0; l < L; ++l) {
                    const size_t at = b * L + l;
                    bandSum[k][l] += re[at] * re[at] + im[at] * im[at];
                }

        for (size_t l = 0; l < L; ++l) {
            const int i = first + int(l);
            if (i < from || i >= to) continue;
            data.energyDb[size_t(i)] = 10.0f * log10f(float(laneSum(energy, l) / kFrameSize) + 1e-9f);
            data.flux[size_t(i)] = float(laneSum(flux, l));
            const double sum = laneSum(total, l);
            data.centroidHz[size_t(i)] = sum > 1e-9 ? float(laneSum(weighted, l) / sum) : 0.0f;
            for (size_t k = 0; k < 16; ++k) {
                const double power = bandSum[k][l] / double(setup.bandEdges[k + 1] - setup.bandEdges[k]);
                data.bandDb[size_t(i) * 16 + k] = 10.0f * log10f(1e-10f + float(power));
                data.bandPower[size_t(i) * 16 + k] = power;
            }
        }
        for (size_t j = 1; j < size_t(kFluxBins); ++j) lanes.prevLogMag[j] = logMag[j * L + L - 1];
    }
}

void chromaFrames(const FrameSetup& setup, const float* const* x, size_t count, std::array<double, 12>* values,
                  bool* counts, LaneRoom& lanes) {
    if (count == 0) return;
    constexpr size_t L = kFftLanes, V = kVectorFloats;
    if (lanes.chromaRe.empty())
        makeWhole({{&lanes.chromaRe, size_t(kChromaSize) * L}, {&lanes.chromaIm, size_t(kChromaSize) * L}});
    const float* in[L];
    for (size_t l = 0; l < L; ++l) in[l] = x[std::min(l, count - 1)];
    const uint32_t* to = fftReversal(kChromaSize);
    float* re = lanes.chromaRe.data();
    for (size_t s = 0; s < size_t(kChromaSize); s += V)
        for (size_t q = 0; q < L; q += V) {
            FloatVector v[V];
            for (size_t l = 0; l < V; ++l) v[l] = loadVector(in[q + l] + s);
            transposeVectors(v);
            for (size_t i = 0; i < V; ++i) storeVector(re + to[s + i] * L + q, v[i] * setup.chromaWindow[s + i]);
        }
    std::fill(lanes.chromaIm.begin(), lanes.chromaIm.end(), 0.0f);
    fftLanes(re, lanes.chromaIm.data(), kChromaSize);
    const float* im = lanes.chromaIm.data();

    DoubleVector classes[12][kRowDoubleVectors] = {};
    for (size_t b = 0; b < setup.chromaBins.size(); ++b) {
        const size_t at = size_t(setup.chromaBins[b]) * L;
        float m[L];
        for (size_t l = 0; l < L; ++l) m[l] = magnitude(re[at + l], im[at + l]);
        const double weight = setup.chromaWeight[b];
        for (size_t g = 0; g < kRowVectors; ++g)
            addLanes(classes[setup.chromaClass[b]] + 2 * g, loadVector(m + g * V),
                     [weight](DoubleVector v) { return v * weight; });
    }
    for (size_t l = 0; l < count; ++l) {
        double sum = 0.0;
        for (size_t c = 0; c < 12; ++c) sum += laneSum(classes[c], l);
        counts[l] = sum > 1e-9;
        if (counts[l])
            for (size_t c = 0; c < 12; ++c) values[l][c] = laneSum(classes[c], l) / sum;
    }
}

void finishFrames(Analysis& analysis, FrameStageData& data, int n, unsigned int sampleRate, int workers,
                  const TaskRunner& runTasks) {
    // Each worker sums its own frames from 0, and the workers' sums are added in order.
    data.bandPowerSum.fill(0.0);
    for (int k = 0; k < workers; ++k) {
        const int from = int((int64_t(k) * n) / workers);
        const int to = int((int64_t(k + 1) * n) / workers);
        std::array<double, 16> sums{};
        for (int i = from; i < to; ++i)
            for (size_t b = 0; b < 16; ++b) sums[b] += data.bandPower[size_t(i) * 16 + b];
        for (size_t b = 0; b < 16; ++b) data.bandPowerSum[b] += sums[b];
    }

    // Each band's levels, the loudness and the onsets read and write fields of their own.
    analysis.frames.reserve(size_t(n));
    keepSmallPages(analysis.frames.data(), size_t(n) * sizeof(FrameFeatures));
    analysis.frames.assign(size_t(n), FrameFeatures{});
    const size_t count = size_t(n);
    std::vector<std::function<void()>> tasks;
    for (size_t k = 0; k < 16; ++k)
        tasks.emplace_back([&analysis, &data, count, k] {
            std::vector<float> column(count);
            for (size_t i = 0; i < count; ++i) column[i] = data.bandDb[i * 16 + k];
            const float lo = percentile(column, 0.05f);
            float hi = percentile(column, 0.985f);
            if (hi - lo < 1.0f) hi = lo + 1.0f;
            for (size_t i = 0; i < count; ++i) analysis.frames[i].bands[k] = normalise(column[i], lo, hi);
        });
    tasks.emplace_back([&analysis, &data, count] {
        const float lo = percentile(data.energyDb, 0.05f);
        float hi = percentile(data.energyDb, 0.99f);
        if (hi - lo < 1.0f) hi = lo + 1.0f;
        for (size_t i = 0; i < count; ++i) analysis.frames[i].loudness = normalise(data.energyDb[i], lo, hi);
    });
    tasks.emplace_back([&analysis, &data, count, sampleRate] {
        const double hopSeconds = double(kHopSize) / sampleRate;
        const std::vector<float> avg = movingAverage(data.flux, int(0.25 / hopSeconds));
        std::vector<float> pos(count);
        for (size_t i = 0; i < count; ++i) pos[i] = std::max(0.0f, data.flux[i] - avg[i]);
        const float norm = percentile(pos, 0.985f) + 0.000001f;
        data.onsetStrength.assign(count, 0.0f);
        for (size_t i = 0; i < count; ++i) {
            data.onsetStrength[i] = pos[i] / norm;
            analysis.frames[i].onset = std::min(1.0f, pos[i] / norm);
        }
    });
    if (runTasks) {
        runTasks(tasks);
    } else {
        for (const auto& task : tasks) task();
    }

    for (FrameFeatures& f : analysis.frames) {
        float low = 0.0f, mid = 0.0f, high = 0.0f;
        for (int k = 0; k < 4; ++k) low += f.bands[k];
        for (int k = 4; k < 10; ++k) mid += f.bands[k];
        for (int k = 10; k < 16; ++k) high += f.bands[k];
        f.low = low * 0.25f;
        f.mid = mid / 6.0f;
        f.high = high / 6.0f;
    }
}

void* mapRoom(size_t bytes) {
    if (bytes == 0) return nullptr;
#if defined(__SANITIZE_ADDRESS__)
    return ::operator new(bytes);
#else
    // Filled in at once: the room is written whole as soon as it is made.
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    return data;
#endif
}

void unmapRoom(void* data, size_t bytes) {
    if (!data) return;
#if defined(__SANITIZE_ADDRESS__)
    (void)bytes;
    ::operator delete(data);
#else
    munmap(data, bytes);
#endif
}

int frameWorkerCount() {
    const unsigned int hw = std::thread::hardware_concurrency();
    if (hw <= 1) return 1;
    return int(std::min(6u, hw / 2));
}

void analyzeFrames(Analysis& analysis, const std::vector<float>& mono, unsigned int sampleRate,
                   FrameStageData& data, int workers, RoomMap map) {
    if (mono.size() <= size_t(kFrameSize) || sampleRate == 0) return;
    const int n = int(frameCountOf(mono.size()));
    const int T = workers > 0 ? workers : frameWorkerCount();

    const FrameSetup setup = makeFrameSetup(sampleRate);
    data.bandEdges = setup.bandEdges;
    data.bandDb.assign(size_t(n) * 16, 0.0f);
    data.energyDb.assign(size_t(n), 0.0f);
    data.flux.assign(size_t(n), 0.0f);
    data.centroidHz.assign(size_t(n), 0.0f);
    data.bandPower.assign(size_t(n) * 16, 0.0);
    data.chroma.fill(0.0);

    std::vector<std::function<void()>> jobs;
    jobs.reserve(size_t(T) + 1);
    jobs.emplace_back([&] {
        if (setup.chromaStep == 0) return;
        // In frame order, kFftLanes frames at a time.
        LaneRoom room(map);
        std::array<double, 12> values[kFftLanes];
        bool counts[kFftLanes];
        const float* x[kFftLanes];
        size_t start = 0;
        while (start + kChromaSize < mono.size()) {
            size_t count = 0;
            for (; count < kFftLanes && start + kChromaSize < mono.size(); ++count, start += setup.chromaStep)
                x[count] = mono.data() + start;
            chromaFrames(setup, x, count, values, counts, room);
            for (size_t l = 0; l < count; ++l)
                if (counts[l])
                    for (size_t c = 0; c < 12; ++c) data.chroma[c] += values[l][c];
        }
    });
    for (int k = 0; k < T; ++k) {
        const int from = int((int64_t(k) * n) / T);
        const int to = int((int64_t(k + 1) * n) / T);
        jobs.emplace_back([&setup, &mono, &data, from, to, map] {
            LaneRoom room(map);
            computeFrames(setup, mono.data(), 0, from, to, data, room);
        });
    }
    FirstFailure failures;
    {
        std::vector<std::thread> threads;
        threads.reserve(jobs.size());
        JoinAll joiner{threads};
        for (size_t j = 0; j < jobs.size(); ++j) {
            const std::function<void()>& job = jobs[j];
            try {
                if (data.threadStartLimit >= 0 && threads.size() >= size_t(data.threadStartLimit))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                threads.emplace_back([&failures, &job] { failures.run(job); });
            } catch (const std::system_error&) {
                // No thread to be had: do this share here. Each share writes only its own
                // data, so the result is the same as on a thread of its own.
                failures.run(job);
            }
        }
    }
    failures.rethrow();
    finishFrames(analysis, data, n, sampleRate, T);
}
