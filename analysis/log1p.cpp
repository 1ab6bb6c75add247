// log1pfMany follows the C library's log1pf operation for operation: the reduction of 1 + x to
// 2^k * (1 + f) with a correction term c for the rounding of 1 + x, s = f / (2 + f), a
// seven-term polynomial in s * s and ln 2 in a high and a low part. Each IEEE float operation
// is the library's, in its order and without fused multiply-adds, so every result has the
// library's bits. That was checked once over all 2^32 inputs at both CPU levels; the tests
// sweep a dense spread and the library's thresholds. The library's branches become selects
// over blocks of 8 lanes. Lanes the spectra rarely or never give (at or below -1, from 2^53
// up, infinite, not a number, or with 1 + x within a few units of a power of two) call log1pf
// itself, which also keeps its errno.
#include "analysis/log1p.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kLanes = 8;

constexpr float kLn2Hi = 6.9313812256e-01f;  // 0x3f317180
constexpr float kLn2Lo = 9.0580006145e-06f;  // 0x3717f7d1
constexpr float kLp1 = 6.6666668653e-01f;    // 0x3f2aaaab
constexpr float kLp2 = 4.0000000596e-01f;    // 0x3ecccccd
constexpr float kLp3 = 2.8571429849e-01f;    // 0x3e924925
constexpr float kLp4 = 2.2222198546e-01f;    // 0x3e638e29
constexpr float kLp5 = 1.8183572590e-01f;    // 0x3e3a3325
constexpr float kLp6 = 1.5313838422e-01f;    // 0x3e1cd04f
constexpr float kLp7 = 1.4798198640e-01f;    // 0x3e178897

constexpr int32_t toBits(float v) { return std::bit_cast<int32_t>(v); }
constexpr float fromBits(int32_t w) { return std::bit_cast<float>(w); }

// Selects by mask rather than ?: so that no branch is left for the optimiser to move a float
// operation into: a float operation under a branch stops the loop from being vectorised.
int32_t pick(bool use, int32_t a, int32_t b) {
    const int32_t mask = -int32_t(use);
    return (a & mask) | (b & ~mask);
}
float pick(bool use, float a, float b) { return fromBits(pick(use, toBits(a), toBits(b))); }

// One lane: every path of the library's function that the spectra take is computed, and the
// library's choice of path picks one. Sets fallback where the library itself must give the lane.
inline float lane(float x, int32_t& fallback) {
    // The library chooses by the bit pattern of x; on the values a pick here decides, the same
    // choices are float comparisons, which vectorise without integer constants.
    const float ax = std::fabs(x);

    // Below 0.41422 and above -0.2929, f is x itself and k is 0.
    constexpr float kDirectFrom = fromBits(int32_t(0xbe95f61f));
    constexpr float kDirectTo = fromBits(0x3ed413d7);
    const bool direct = (x >= kDirectFrom) & (x < kDirectTo);

    // 1 + x and the part of x its rounding lost, relative to 1 + x.
    const float sum = 1.0f + x;
    const float lost = pick(sum >= 2.0f, 1.0f - (sum - x), x - (sum - 1.0f));
    const float c = lost / sum;
    int32_t hu = toBits(sum);
    int32_t k = (hu >> 23) - 127;
    hu &= 0x007fffff;
    // The mantissa goes to [sqrt(2)/2, sqrt(2)).
    const bool halve = hu >= 0x3504f7;
    const float u = fromBits((hu | 0x3f800000) - pick(halve, 0x00800000, 0));
    k += int32_t(halve);
    hu = pick(halve, (0x00800000 - hu) >> 2, hu);

    const float f = pick(direct, x, u - 1.0f);
    k = pick(direct, 0, k);
    // Left to the library: at or below -1, infinite or not a number; from 2^53 on, where it
    // reduces x itself; and 1 + x within a few units of a power of two outside the direct
    // range (|f| < 2^-20), where it takes a shorter series.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    fallback = int32_t(!((x > -1.0f) & (x < kInf))) | int32_t(x >= 0x1p53f) | int32_t((hu == 0) & !direct);

    const float hfsq = 0.5f * f * f;
    const float fk = float(k);
    const float kLo = fk * kLn2Lo + c;
    const float kHi = fk * kLn2Hi;
    const bool k0 = k == 0;

    const float s = f / (2.0f + f);
    const float z = s * s;
    const float r = z * (kLp1 + z * (kLp2 + z * (kLp3 + z * (kLp4 + z * (kLp5 + z * (kLp6 + z * kLp7))))));
    const float sr = s * (hfsq + r);
    const float general = pick(k0, f - (hfsq - sr), kHi - ((hfsq - (sr + kLo)) - f));

    // |x| < 2^-29: x - x*x/2, which is x itself below 2^-54.
    const float tiny = pick(ax < 0x1p-54f, x, x - x * x * 0.5f);

    return pick(ax < 0x1p-29f, tiny, general);
}

}  // namespace

void log1pfMany(const float* x, float* out, size_t n) {
    for (size_t i = 0; i < n; i += kLanes) {
        // A short last block works on a padded copy: one loop body, so that its constants
        // stay in registers across blocks.
        const float* from = x + i;
        float* to = out + i;
        float in[kLanes];
        float part[kLanes];
        const size_t count = n - i < kLanes ? n - i : kLanes;
        if (count < kLanes) {
            std::memset(in, 0, sizeof in);
            std::memcpy(in, from, count * sizeof(float));
            from = in;
            to = part;
        }
        // The results go through a local array, so that x and out may be the same memory
        // without the compiler having to check for overlap.
        float res[kLanes];
        int32_t fallback[kLanes];
        int32_t any = 0;
        for (size_t l = 0; l < kLanes; ++l) {
            res[l] = lane(from[l], fallback[l]);
            any |= fallback[l];
        }
        if (any) {
            for (size_t l = 0; l < kLanes; ++l)
                if (fallback[l]) res[l] = log1pf(from[l]);
        }
        std::memcpy(to, res, sizeof res);
        if (count < kLanes) std::memcpy(out + i, part, count * sizeof(float));
    }
}
