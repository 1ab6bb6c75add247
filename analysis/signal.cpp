// Signal primitives that every analysis stage shares: a downward-rank percentile by
// selection, the in-place radix-2 FFT and a centred moving average over prefix sums.
// Later stages and the fingerprint depend on the exact bits these produce, so the FFT keeps
// its own twiddle recurrence in single precision rather than a table or a library transform.
#include <algorithm>
#include <cmath>
#include <utility>

#include "analysis/analysis.h"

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

void fft(std::complex<float>* first, std::complex<float>* last) {
    const size_t n = size_t(last - first);
    if (n < 2) return;
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(first[i], first[j]);
    }
    // Every block of a stage walks the same twiddle recurrence, and every transform of a size
    // the same stages, so each thread works a size's twiddles out once and reuses them: the
    // same bits, without a serial chain inside every block. The stage of half-length h keeps
    // its h values from offset h - 1.
    struct Twiddles {
        size_t n = 0;
        std::vector<float> re, im;
    };
    thread_local Twiddles cache[2];  // the two sizes in use: frames and pitch classes
    thread_local size_t nextSlot = 0;
    Twiddles* tw = cache[0].n == n ? &cache[0] : cache[1].n == n ? &cache[1] : nullptr;
    if (!tw) {
        tw = &cache[nextSlot];
        nextSlot ^= 1;
        tw->n = n;
        tw->re.assign(n, 0.0f);
        tw->im.assign(n, 0.0f);
        for (size_t len = 2; len <= n; len <<= 1) {
            float s, c;
            sincosf(-6.2831855f / float(len), &s, &c);
            const size_t half = len / 2;
            float wr = 1.0f, wi = 0.0f;
            for (size_t j = 0; j < half; ++j) {
                tw->re[half - 1 + j] = wr;
                tw->im[half - 1 + j] = wi;
                const float nr = wr * c - wi * s;
                wi = wr * s + wi * c;
                wr = nr;
            }
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const float* wRe = tw->re.data() + half - 1;
        const float* wIm = tw->im.data() + half - 1;
        float* data = reinterpret_cast<float*>(first);
        for (size_t block = 0; block < n; block += len) {
            float* a = data + 2 * block;
            float* b = a + 2 * half;
            for (size_t j = 0; j < half; ++j) {
                const float vr = b[2 * j], vi = b[2 * j + 1];
                const float tr = wRe[j] * vr - wIm[j] * vi;
                const float ti = wRe[j] * vi + wIm[j] * vr;
                const float ur = a[2 * j], ui = a[2 * j + 1];
                a[2 * j] = ur + tr;
                a[2 * j + 1] = ui + ti;
                b[2 * j] = ur - tr;
                b[2 * j + 1] = ui - ti;
            }
        }
    }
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
