// Signal primitives that every analysis stage shares: a downward-rank percentile by
// selection, the in-place radix-2 FFT (alone, or eight side by side for the frame stage) and a
// centred moving average over prefix sums.
// Later stages and the fingerprint depend on the exact bits these produce, so the FFT keeps
// its own twiddle recurrence in single precision rather than a library transform; it works on
// split real and imaginary parts, which vectorise without shuffles.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "analysis/analysis.h"
#include "analysis/stages.h"

float percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    const float top = float(values.size() - 1);
    float pos = q * top;
    if (!(pos >= 0.0f)) pos = 0.0f;  // negative, or a q that is not a number
    if (pos > top) pos = top;
    const size_t index = size_t(pos);
    // NaN sorts above every number, so a NaN sample cannot break the selection's ordering.
    auto less = [](float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end(), less);
    return values[index];
}

namespace {

// What every transform of one size reads: the twiddles of each stage and the bit-reversal
// swaps. Every block of a stage walks the same twiddle recurrence, so working it out once per
// size gives the same bits without a serial chain inside every block; the stage of half-length
// h keeps its h values from offset h - 1.
struct FftTables {
    size_t n = 0;
    std::vector<float> re, im;
    std::vector<uint32_t> swaps;     // pairs i < j to exchange
    std::vector<uint32_t> reversed;  // where each index goes
};

FftTables makeTables(size_t n) {
    FftTables t;
    t.n = n;
    t.re.assign(n, 0.0f);
    t.im.assign(n, 0.0f);
    for (size_t len = 2; len <= n; len <<= 1) {
        float s, c;
        sincosf(-6.2831855f / float(len), &s, &c);
        const size_t half = len / 2;
        float wr = 1.0f, wi = 0.0f;
        for (size_t j = 0; j < half; ++j) {
            t.re[half - 1 + j] = wr;
            t.im[half - 1 + j] = wi;
            const float nr = wr * c - wi * s;
            wi = wr * s + wi * c;
            wr = nr;
        }
    }
    t.reversed.assign(n, 0);
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        t.reversed[i] = uint32_t(j);
        if (i < j) {
            t.swaps.push_back(uint32_t(i));
            t.swaps.push_back(uint32_t(j));
        }
    }
    return t;
}

// The sizes the frame stage and the pitch classes use are made once and shared by every
// thread, read-only; other sizes are kept by the thread that asks.
const FftTables& fftTables(size_t n) {
    if (n == size_t(kFrameSize)) {
        static const FftTables frames = makeTables(n);
        return frames;
    }
    if (n == size_t(kChromaSize)) {
        static const FftTables chroma = makeTables(n);
        return chroma;
    }
    thread_local FftTables cache[2];
    thread_local size_t nextSlot = 0;
    for (const FftTables& t : cache)
        if (t.n == n) return t;
    FftTables& t = cache[nextSlot];
    nextSlot ^= 1;
    t = makeTables(n);
    return t;
}

// One butterfly: t = w * b; a becomes a + t, b becomes a - t.
inline void butterfly(float* re, float* im, size_t a, size_t b, float wr, float wi) {
    const float vr = re[b], vi = im[b];
    const float tr = wr * vr - wi * vi;
    const float ti = wr * vi + wi * vr;
    const float ur = re[a], ui = im[a];
    re[a] = ur + tr;
    im[a] = ui + ti;
    re[b] = ur - tr;
    im[b] = ui - ti;
}

// The butterflies of one block: its first half at a, its second at b, twiddles at w.
void fftStage(float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi,
              const float* __restrict wRe, const float* __restrict wIm, size_t half) {
    for (size_t j = 0; j < half; ++j) {
        const float vr = br[j], vi = bi[j];
        const float tr = wRe[j] * vr - wIm[j] * vi;
        const float ti = wRe[j] * vi + wIm[j] * vr;
        const float ur = ar[j], ui = ai[j];
        ar[j] = ur + tr;
        ai[j] = ui + ti;
        br[j] = ur - tr;
        bi[j] = ui - ti;
    }
}

// One butterfly on a vector of lanes: t = w * b; a becomes a + t, b becomes a - t.
inline void butterflyVector(FloatVector& ar, FloatVector& ai, FloatVector& br, FloatVector& bi, float wr, float wi) {
    const FloatVector tr = wr * br - wi * bi;
    const FloatVector ti = wr * bi + wi * br;
    const FloatVector ur = ar, ui = ai;
    ar = ur + tr;
    ai = ui + ti;
    br = ur - tr;
    bi = ui - ti;
}

}  // namespace

const uint32_t* fftReversal(size_t n) { return fftTables(n).reversed.data(); }

void fftSplit(float* re, float* im, size_t n) {
    if (n < 2) return;
    const FftTables& tw = fftTables(n);
    for (size_t k = 0; k < tw.swaps.size(); k += 2) {
        std::swap(re[tw.swaps[k]], re[tw.swaps[k + 1]]);
        std::swap(im[tw.swaps[k]], im[tw.swaps[k + 1]]);
    }
    // The first two stages are the same butterflies, four values at a time, so that the
    // short blocks do not each pay for a loop of their own.
    size_t len = 2;
    if (n >= 4) {
        const float w1r = tw.re[0], w1i = tw.im[0], w2r0 = tw.re[1], w2i0 = tw.im[1], w2r1 = tw.re[2], w2i1 = tw.im[2];
        for (size_t block = 0; block < n; block += 4) {
            butterfly(re, im, block, block + 1, w1r, w1i);
            butterfly(re, im, block + 2, block + 3, w1r, w1i);
            butterfly(re, im, block, block + 2, w2r0, w2i0);
            butterfly(re, im, block + 1, block + 3, w2r1, w2i1);
        }
        len = 8;
    }
    for (; len <= n; len <<= 1) {
        const size_t half = len / 2;
        for (size_t block = 0; block < n; block += len)
            fftStage(re + block, im + block, re + block + half, im + block + half, tw.re.data() + half - 1,
                     tw.im.data() + half - 1, half);
    }
}

void fftLanes(float* re, float* im, size_t n) {
    if (n < 2) return;
    const FftTables& tw = fftTables(n);
    constexpr size_t L = kFftLanes, V = kVectorFloats;
    size_t len = 2;
    // Two stages at a time on four rows held in registers, which halves the passes over rows
    // too many for the nearest cache: every value still meets the same butterflies in the
    // same order.
    for (; 2 * len <= n; len *= 4) {
        const size_t h = len / 2;
        const float *w1r = tw.re.data() + h - 1, *w1i = tw.im.data() + h - 1;
        const float *w2r = tw.re.data() + len - 1, *w2i = tw.im.data() + len - 1;
        for (size_t block = 0; block < n; block += 2 * len)
            for (size_t j = 0; j < h; ++j)
                for (size_t q = 0; q < L; q += V) {
                    const size_t a = (block + j) * L + q, b = a + h * L, c = a + len * L, d = c + h * L;
                    FloatVector ar = loadVector(re + a), ai = loadVector(im + a);
                    FloatVector br = loadVector(re + b), bi = loadVector(im + b);
                    FloatVector cr = loadVector(re + c), ci = loadVector(im + c);
                    FloatVector dr = loadVector(re + d), di = loadVector(im + d);
                    butterflyVector(ar, ai, br, bi, w1r[j], w1i[j]);
                    butterflyVector(cr, ci, dr, di, w1r[j], w1i[j]);
                    butterflyVector(ar, ai, cr, ci, w2r[j], w2i[j]);
                    butterflyVector(br, bi, dr, di, w2r[j + h], w2i[j + h]);
                    storeVector(re + a, ar);
                    storeVector(im + a, ai);
                    storeVector(re + b, br);
                    storeVector(im + b, bi);
                    storeVector(re + c, cr);
                    storeVector(im + c, ci);
                    storeVector(re + d, dr);
                    storeVector(im + d, di);
                }
    }
    for (; len <= n; len *= 2) {
        const size_t h = len / 2;
        for (size_t block = 0; block < n; block += len)
            for (size_t j = 0; j < h; ++j)
                for (size_t q = 0; q < L; q += V) {
                    const size_t a = (block + j) * L + q, b = a + h * L;
                    FloatVector ar = loadVector(re + a), ai = loadVector(im + a);
                    FloatVector br = loadVector(re + b), bi = loadVector(im + b);
                    butterflyVector(ar, ai, br, bi, tw.re[h - 1 + j], tw.im[h - 1 + j]);
                    storeVector(re + a, ar);
                    storeVector(im + a, ai);
                    storeVector(re + b, br);
                    storeVector(im + b, bi);
                }
    }
}

void fft(std::complex<float>* first, std::complex<float>* last) {
    const size_t n = size_t(last - first);
    if (n < 2) return;
    std::vector<float> re(n), im(n);
    for (size_t i = 0; i < n; ++i) {
        re[i] = first[i].real();
        im[i] = first[i].imag();
    }
    fftSplit(re.data(), im.data(), n);
    for (size_t i = 0; i < n; ++i) first[i] = {re[i], im[i]};
}

std::vector<float> movingAverage(const std::vector<float>& values, int radius) {
    const size_t n = values.size();
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
    std::vector<float> out(n);
    const long long r = std::max(radius, 0);
    for (size_t i = 0; i < n; ++i) {
        const size_t hi = size_t(std::min<long long>((long long)n, (long long)i + r + 1));
        const size_t lo = size_t(std::max<long long>(0, (long long)i - r));
        out[i] = float((prefix[hi] - prefix[lo]) / double(std::max<size_t>(1, hi - lo)));
    }
    return out;
}
