// log1pfMany follows the C library's log1pf operation for operation: the reduction of 1 + x to
// 2^k * (1 + f) with a correction term c for the rounding of 1 + x, s = f / (2 + f), a
// seven-term polynomial in s * s and ln 2 in a high and a low part. Each IEEE float operation
// is the library's, in its order and without fused multiply-adds, so every result has the
// library's bits; this was checked over all 2^32 inputs at both CPU levels. The library's
// branches become selects over blocks of 8 lanes. Lanes at or below -1, infinities and NaNs
// are rare and call log1pf itself, which also keeps its errno.
#include "analysis/log1p.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Eight lanes: two SSE registers at the baseline level, one AVX register at x86-64-v3.
// Comparisons give 0 or -1 per lane, and a ? b : c selects per lane after computing both sides.
using Floats = float __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(32)));
using Words = uint32_t __attribute__((vector_size(32)));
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

// Eight values from x to out, through locals so that x and out may be the same memory. Every
// path of the library's function is computed and its choice of path selects one per lane.
void block(const float* x, float* out) {
    Floats v;
    std::memcpy(&v, x, sizeof v);
    const Ints hx = __builtin_bit_cast(Ints, v);
    const Ints ax = hx & 0x7fffffff;
    // At or below -1 (with -inf and negative NaNs), or +inf and positive NaNs: the library.
    const Ints fallback = (__builtin_bit_cast(Words, hx) >= 0xbf800000u) | (hx >= 0x7f800000);

    // Below 0.41422 and above -0.2929, f is x itself and k is 0.
    const Ints direct = (hx < 0x3ed413d7) & ((hx > 0) | (hx <= int32_t(0xbe95f61f)));

    // 1 + x and the part of x its rounding lost, relative to 1 + x. From 2^53 on, the
    // reduction starts from x itself and nothing is lost.
    const Ints huge = hx >= 0x5a000000;
    const Floats sum = 1.0f + v;
    const Ints hsum = __builtin_bit_cast(Ints, sum);
    const Floats lost = ((hsum >> 23) - 127) > 0 ? 1.0f - (sum - v) : v - (sum - 1.0f);
    const Floats c = huge ? Floats{} : lost / sum;
    Ints hu = huge ? hx : hsum;
    Ints k = (hu >> 23) - 127;
    hu &= 0x007fffff;
    // The mantissa goes to [sqrt(2)/2, sqrt(2)).
    const Ints halve = hu >= 0x3504f7;
    const Floats u = __builtin_bit_cast(Floats, hu | (halve ? 0x3f000000 : 0x3f800000));
    k -= halve;
    hu = halve ? (0x00800000 - hu) >> 2 : hu;

    const Floats f = direct ? v : u - 1.0f;
    k = direct ? 0 : k;
    hu = direct ? 1 : hu;

    const Floats hfsq = 0.5f * f * f;
    const Floats fk = __builtin_convertvector(k, Floats);
    const Floats kLo = fk * kLn2Lo + c;
    const Floats kHi = fk * kLn2Hi;
    const Ints k0 = k == 0;

    const Floats s = f / (2.0f + f);
    const Floats z = s * s;
    const Floats r = z * (kLp1 + z * (kLp2 + z * (kLp3 + z * (kLp4 + z * (kLp5 + z * (kLp6 + z * kLp7))))));
    const Floats sr = s * (hfsq + r);
    const Floats general = k0 ? f - (hfsq - sr) : kHi - ((hfsq - (sr + kLo)) - f);

    // |f| < 2^-20: a shorter series, and k ln 2 alone where f is 0.
    const Floats rs = hfsq * (1.0f - 0.66666666666666666f * f);
    const Floats shortSeries = k0 ? f - rs : kHi - ((rs - kLo) - f);
    const Floats exact = k0 ? Floats{} : kLo + kHi;
    const Floats nearOne = f == 0.0f ? exact : shortSeries;

    // |x| < 2^-29: x - x*x/2, which is x itself below 2^-54.
    const Floats tiny = ax < 0x24800000 ? v : v - v * v * 0.5f;

    Floats res = ax < 0x31000000 ? tiny : hu == 0 ? nearOne : general;
    float lanes[kLanes];
    std::memcpy(lanes, &res, sizeof lanes);
    for (size_t l = 0; l < kLanes; ++l)
        if (fallback[l]) lanes[l] = log1pf(x[l]);
    std::memcpy(out, lanes, sizeof lanes);
}

}  // namespace

void log1pfMany(const float* x, float* out, size_t n) {
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) block(x + i, out + i);
    if (i < n) {
        float in[kLanes] = {};
        float res[kLanes];
        std::memcpy(in, x + i, (n - i) * sizeof(float));
        block(in, res);
        std::memcpy(out + i, res, (n - i) * sizeof(float));
    }
}
