// The frame stage: per-frame band levels, frame level, spectral flux and centroid computed by
// T worker threads over disjoint frame ranges, the pitch-class profile on one more thread,
// then the normalisation into each frame's FrameFeatures and the onset strength for tempo.
// Workers write only their own ranges, so joining is the only synchronisation, and each range
// re-derives the frame before it so that the results do not depend on how frames are split.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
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

// The transform of window.size() samples from `x` times the window, into `buf`.
void windowedTransform(const float* x, const std::vector<float>& window, FftBuffer& buf) {
    const size_t n = window.size();
    buf.re.resize(n);
    buf.im.resize(n);
    for (size_t s = 0; s < n; ++s) {
        buf.re[s] = x[s] * window[s];
        buf.im[s] = 0.0f;
    }
    fftSplit(buf.re.data(), buf.im.data(), n);
}

// Windowed transform of the frame at `x`, the magnitudes of bins 1..1023 into `mag` and the
// log magnitudes of the flux bins into `logMag`.
void transformFrame(const FrameSetup& setup, const float* x, FftBuffer& buf, std::vector<float>& mag,
                    std::vector<float>& logMag) {
    windowedTransform(x, setup.window, buf);
    const float* re = buf.re.data();
    const float* im = buf.im.data();
    for (int j = 1; j < 1024; ++j) mag[size_t(j)] = magnitude(re[j], im[j]) / 1024.0f;
    for (int j = 1; j < kFluxBins; ++j) logMag[size_t(j)] = log1pf(1000.0f * mag[size_t(j)]);
}

// Each frame's level sums its 2048 squares in order, in double: a chain of additions that each
// wait for the last. Four frames' chains side by side keep them flowing; no sum changes.
void frameLevels(const float* mono, size_t firstSample, int from, int to, FrameStageData& data) {
    auto store = [&](int i, double energy) {
        const float mean = float(energy / kFrameSize);
        data.energyDb[size_t(i)] = 10.0f * log10f(mean + 1e-9f);
    };
    int i = from;
    for (; i + 4 <= to; i += 4) {
        const float* x0 = mono + (size_t(i) * kHopSize - firstSample);
        const float* x1 = x0 + kHopSize;
        const float* x2 = x1 + kHopSize;
        const float* x3 = x2 + kHopSize;
        double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
        for (int s = 0; s < kFrameSize; ++s) {
            e0 += x0[s] * x0[s];
            e1 += x1[s] * x1[s];
            e2 += x2[s] * x2[s];
            e3 += x3[s] * x3[s];
        }
        store(i, e0);
        store(i + 1, e1);
        store(i + 2, e2);
        store(i + 3, e3);
    }
    for (; i < to; ++i) {
        const float* x = mono + (size_t(i) * kHopSize - firstSample);
        double energy = 0.0;
        for (int s = 0; s < kFrameSize; ++s) energy += x[s] * x[s];
        store(i, energy);
    }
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
    FftBuffer buf;
    std::vector<float> mag(1024, 0.0f);
    std::vector<float> logMag(1024, 0.0f);
    std::vector<float> prevLogMag(1024, 0.0f);
    if (from > 0) transformFrame(setup, mono + (size_t(from - 1) * kHopSize - firstSample), buf, mag, prevLogMag);
    frameLevels(mono, firstSample, from, to, data);

    for (int i = from; i < to; ++i) {
        transformFrame(setup, mono + (size_t(i) * kHopSize - firstSample), buf, mag, logMag);

        // Flux and centroid in one pass: three sums, each in bin order.
        double flux = 0.0, weighted = 0.0, total = 0.0;
        for (int j = 1; j < 1024; ++j) {
            const float m = mag[size_t(j)];
            weighted += setup.binHz[size_t(j)] * m;
            total += m;
            if (j < kFluxBins) {
                const float d = logMag[size_t(j)] - prevLogMag[size_t(j)];
                if (d > 0.0f) flux += d;
            }
        }
        data.flux[size_t(i)] = float(flux);
        data.centroidHz[size_t(i)] = total > 1e-9 ? float(weighted / total) : 0.0f;

        const float* re = buf.re.data();
        const float* im = buf.im.data();
        for (size_t k = 0; k < 16; ++k) {
            const int lo = setup.bandEdges[k], hi = setup.bandEdges[k + 1];
            double sum = 0.0;
            for (int b = lo; b < hi; ++b) sum += re[b] * re[b] + im[b] * im[b];
            const double power = sum / double(hi - lo);
            data.bandDb[size_t(i) * 16 + k] = 10.0f * log10f(1e-10f + float(power));
            data.bandPower[size_t(i) * 16 + k] = power;
        }
        std::swap(logMag, prevLogMag);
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
