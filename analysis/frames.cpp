// The frame stage: per-frame band levels, frame level, spectral flux and centroid computed by
// T worker threads over disjoint frame ranges, the pitch-class profile on one more thread,
// then the normalisation into each frame's FrameFeatures and the onset strength for tempo.
// Workers write only their own ranges, so joining is the only synchronisation, and each range
// re-derives the frame before it so that the results do not depend on how frames are split.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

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

// The transform of window.size() samples from `x` times the window, into `buf`. The products
// are written where the transform's reordering would take them.
void windowedTransform(const float* x, const std::vector<float>& window, FftBuffer& buf) {
    const size_t n = window.size();
    const uint32_t* to = fftReversal(n);
    buf.re.resize(n);
    buf.im.assign(n, 0.0f);
    for (size_t s = 0; s < n; ++s) buf.re[to[s]] = x[s] * window[s];
    fftSplitReversed(buf.re.data(), buf.im.data(), n);
}

// One value of each of the kFftLanes frames side by side, and half of them in double. The
// operations on them are the same IEEE operations lane by lane as on single values; they only
// make sure the compiler puts the lanes in registers.
typedef float Lanes __attribute__((vector_size(kFftLanes * sizeof(float))));
typedef double HalfLanes __attribute__((vector_size(kFftLanes / 2 * sizeof(double))));
static_assert(kFftLanes == 8, "the transpose below is written for eight lanes");

inline Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeLanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
inline HalfLanes lowHalf(Lanes v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), HalfLanes); }
inline HalfLanes highHalf(Lanes v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), HalfLanes); }

// Rows r[0..8) become columns: afterwards r[i] holds value i of every row.
inline void transpose(Lanes r[8]) {
    Lanes t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4)
        for (int h = 0; h < 2; ++h) {
            u[k + 2 * h] = __builtin_shufflevector(t[k + h], t[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[k + 2 * h + 1] = __builtin_shufflevector(t[k + h], t[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int k = 0; k < 4; ++k) {
        r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// Room for kFftLanes frames side by side: their transforms, magnitudes and log magnitudes,
// bin j of lane l at [j * kFftLanes + l].
struct FrameLanes {
    std::vector<float> re, im, mag, logMag;
    std::vector<float> prevLogMag;  // the frame before the first lane
    FrameLanes()
        : re(size_t(kFrameSize) * kFftLanes),
          im(size_t(kFrameSize) * kFftLanes),
          mag(1024 * kFftLanes),
          logMag(size_t(kFluxBins) * kFftLanes),
          prevLogMag(kFluxBins, 0.0f) {}
};

// The windowed transforms of the frames at x[0..kFftLanes), their magnitudes of bins 1..1023
// and log magnitudes of the flux bins, and the sums of their squared samples into `energy`,
// every value with the bits one frame at a time gives.
void transformLanes(const FrameSetup& setup, const float* const* x, FrameLanes& lanes, HalfLanes energy[2]) {
    constexpr size_t L = kFftLanes;
    const uint32_t* to = fftReversal(kFrameSize);
    float* re = lanes.re.data();
    energy[0] = energy[1] = HalfLanes{};
    for (size_t s = 0; s < size_t(kFrameSize); s += L) {
        Lanes v[L];
        for (size_t l = 0; l < L; ++l) v[l] = loadLanes(x[l] + s);
        transpose(v);
        for (size_t i = 0; i < L; ++i) {
            // The level sums each frame's squares in sample order, in double.
            const Lanes square = v[i] * v[i];
            energy[0] += lowHalf(square);
            energy[1] += highHalf(square);
            storeLanes(re + to[s + i] * L, v[i] * setup.window[s + i]);
        }
    }
    std::fill(lanes.im.begin(), lanes.im.end(), 0.0f);
    fftLanes(re, lanes.im.data(), kFrameSize);
    const float* im = lanes.im.data();
    float* mag = lanes.mag.data();
    for (size_t k = L; k < 1024 * L; ++k) mag[k] = magnitude(re[k], im[k]) / 1024.0f;
    float* logMag = lanes.logMag.data();
    for (size_t k = L; k < size_t(kFluxBins) * L; ++k) logMag[k] = log1pf(1000.0f * mag[k]);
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
                   FrameStageData& data) {
    if (from >= to) return;
    constexpr size_t L = kFftLanes;
    thread_local FrameLanes lanes;

    // The frame before the range goes first, for the flux of the range's first frame; lanes
    // past the end repeat its last frame and are dropped.
    int first = from > 0 ? from - 1 : 0;
    std::fill(lanes.prevLogMag.begin(), lanes.prevLogMag.end(), 0.0f);
    for (; first < to; first += int(L)) {
        const float* x[L];
        for (size_t l = 0; l < L; ++l)
            x[l] = mono + (size_t(std::min(first + int(l), to - 1)) * kHopSize - firstSample);
        HalfLanes energy[2];
        transformLanes(setup, x, lanes, energy);
        const float* mag = lanes.mag.data();
        const float* logMag = lanes.logMag.data();

        // Flux and centroid: three sums a lane, each in bin order.
        HalfLanes flux[2] = {}, weighted[2] = {}, total[2] = {};
        const Lanes zero = {};
        for (size_t j = 1; j < 1024; ++j) {
            const Lanes m = loadLanes(mag + j * L);
            const Lanes hz = setup.binHz[j] * m;
            weighted[0] += lowHalf(hz);
            weighted[1] += highHalf(hz);
            total[0] += lowHalf(m);
            total[1] += highHalf(m);
            if (j < size_t(kFluxBins)) {
                // Each lane's frame against the one before it, in the lane before or in the
                // frame before the batch.
                Lanes before = loadLanes(logMag + j * L - 1);
                before[0] = lanes.prevLogMag[j];
                const Lanes d = loadLanes(logMag + j * L) - before;
                const Lanes rise = d > zero ? d : zero;
                flux[0] += lowHalf(rise);
                flux[1] += highHalf(rise);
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
            const size_t h = l / 4, e = l % 4;
            data.energyDb[size_t(i)] = 10.0f * log10f(float(energy[h][e] / kFrameSize) + 1e-9f);
            data.flux[size_t(i)] = float(flux[h][e]);
            data.centroidHz[size_t(i)] = total[h][e] > 1e-9 ? float(weighted[h][e] / total[h][e]) : 0.0f;
            for (size_t k = 0; k < 16; ++k) {
                const double power = bandSum[k][l] / double(setup.bandEdges[k + 1] - setup.bandEdges[k]);
                data.bandDb[size_t(i) * 16 + k] = 10.0f * log10f(1e-10f + float(power));
                data.bandPower[size_t(i) * 16 + k] = power;
            }
        }
        for (size_t j = 1; j < size_t(kFluxBins); ++j) lanes.prevLogMag[j] = logMag[j * L + L - 1];
    }
}

bool chromaFrame(const FrameSetup& setup, const float* x, FftBuffer& buf, std::array<double, 12>& values) {
    windowedTransform(x, setup.chromaWindow, buf);
    const float* re = buf.re.data();
    const float* im = buf.im.data();
    double frameChroma[12] = {};
    for (size_t b = 0; b < setup.chromaBins.size(); ++b) {
        const size_t bin = size_t(setup.chromaBins[b]);
        frameChroma[setup.chromaClass[b]] += double(magnitude(re[bin], im[bin])) * setup.chromaWeight[b];
    }
    double sum = 0.0;
    for (double v : frameChroma) sum += v;
    if (!(sum > 1e-9)) return false;
    for (size_t c = 0; c < 12; ++c) values[c] = frameChroma[c] / sum;
    return true;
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
    preferHugePages(analysis.frames.data(), size_t(n) * sizeof(FrameFeatures));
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

int frameWorkerCount() {
    const unsigned int hw = std::thread::hardware_concurrency();
    if (hw <= 1) return 1;
    return int(std::min(6u, hw / 2));
}

void analyzeFrames(Analysis& analysis, const std::vector<float>& mono, unsigned int sampleRate,
                   FrameStageData& data, int workers) {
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
        FftBuffer buf;
        std::array<double, 12> values{};
        if (setup.chromaStep == 0) return;
        for (size_t start = 0; start + kChromaSize < mono.size(); start += setup.chromaStep)
            if (chromaFrame(setup, mono.data() + start, buf, values))
                for (size_t c = 0; c < 12; ++c) data.chroma[c] += values[c];
    });
    for (int k = 0; k < T; ++k) {
        const int from = int((int64_t(k) * n) / T);
        const int to = int((int64_t(k + 1) * n) / T);
        jobs.emplace_back([&setup, &mono, &data, from, to] { computeFrames(setup, mono.data(), 0, from, to, data); });
    }
    {
        std::vector<std::thread> threads;
        threads.reserve(jobs.size());
        JoinAll joiner{threads};
        for (size_t j = 0; j < jobs.size(); ++j) {
            try {
                if (data.threadStartLimit >= 0 && threads.size() >= size_t(data.threadStartLimit))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                threads.emplace_back(jobs[j]);
            } catch (const std::system_error&) {
                // No thread to be had: do this share here. Each share writes only its own
                // data, so the result is the same as on a thread of its own.
                jobs[j]();
            }
        }
    }
    finishFrames(analysis, data, n, sampleRate, T);
}
