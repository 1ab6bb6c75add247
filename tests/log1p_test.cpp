// log1pfMany against the C library's log1pf, bit for bit: a dense sweep over every sign and
// exponent, the values where the library changes path, and arrays of every short length at
// unaligned addresses and in place, which go through the partial last block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "analysis/log1p.h"

namespace {

uint32_t bits(float v) {
    uint32_t w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}

float fromBits(uint32_t w) {
    float v;
    std::memcpy(&v, &w, sizeof v);
    return v;
}

std::string hex(uint32_t w) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", w);
    return text;
}

// Compares out with log1pf of in; reports the first few differences.
int mismatches(const std::vector<float>& in, const std::vector<float>& out) {
    int bad = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const float expected = log1pf(in[i]);
        if (bits(out[i]) != bits(expected)) {
            if (++bad <= 5) {
                ADD_FAILURE() << "x " << hex(bits(in[i])) << " (" << in[i] << "): " << hex(bits(out[i]))
                              << " instead of " << hex(bits(expected));
            }
        }
    }
    return bad;
}

TEST(Log1pfMany, MatchesTheLibraryOverEveryExponentAndSign) {
    // Every 47th bit pattern: an odd stride, so the low mantissa bits take every value too.
    constexpr uint64_t kStride = 47;
    constexpr size_t kChunk = 1 << 16;
    std::vector<float> in, out(kChunk);
    in.reserve(kChunk);
    int bad = 0;
    for (uint64_t w = 0; w < (uint64_t(1) << 32); w += kStride) {
        in.push_back(fromBits(uint32_t(w)));
        if (in.size() == kChunk || w + kStride >= (uint64_t(1) << 32)) {
            out.resize(in.size());
            log1pfMany(in.data(), out.data(), in.size());
            bad += mismatches(in, out);
            in.clear();
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(Log1pfMany, MatchesTheLibraryWhereItChangesPath) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> in = {
        0.0f, -0.0f, 1.0f, -1.0f, -2.0f, inf, -inf,
        std::nextafter(-1.0f, 0.0f), std::nextafter(-1.0f, -2.0f),
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        fromBits(0x007fffff), fromBits(0x807fffff),
        // Quiet and signalling NaNs of both signs, with payloads.
        fromBits(0x7fc00000), fromBits(0xffc00000), fromBits(0x7fa12345), fromBits(0xff812345),
        fromBits(0x7f800001), fromBits(0xffbfffff),
        // 1 + x a power of two, and 1 + x just below one: k ln 2 alone, and the short series.
        3.0f, 7.0f, 1023.0f, 0x1p60f, 0x1p100f, -0.5f, -0.75f, std::nextafter(0.5f, 0.0f),
        // 1 + x rounded up to a power of two, and on either side of that.
        std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), 0x1p24f - 1.0f, std::nextafter(0x1p25f, 0.0f),
    };
    // Either side of each threshold the library compares the bit pattern with: 2^-54, 2^-29,
    // 0.41422, -0.2929, 2^53, and the mantissa of 1 + x at sqrt(2) and near 2.
    for (uint32_t edge : {0x24800000u, 0x31000000u, 0x3ed413d7u, 0xbe95f620u, 0x5a000000u}) {
        for (uint32_t w = edge - 3; w != edge + 3; ++w) {
            in.push_back(fromBits(w));
            in.push_back(fromBits(w ^ 0x80000000u));
        }
    }
    for (uint32_t mantissa : {0x3504f5u, 0x3504f6u, 0x3504f7u, 0x3504f8u, 0x7ffffcu, 0x7ffffdu, 0x7fffffu}) {
        for (uint32_t exponent : {0x3f000000u, 0x3f800000u, 0x40000000u, 0x40b00000u, 0x4b000000u}) {
            const float u = fromBits(exponent | mantissa);
            in.push_back(u - 1.0f);
            in.push_back(std::nextafter(u - 1.0f, 0.0f));
        }
    }
    std::vector<float> out(in.size());
    log1pfMany(in.data(), out.data(), in.size());
    EXPECT_EQ(mismatches(in, out), 0);
}

TEST(Log1pfMany, EveryShortLengthAtEveryOffsetAndInPlace) {
    // The range the spectra see: 1000 times a magnitude, with a few values a fast path skips.
    std::vector<float> values;
    for (int i = 0; i < 40; ++i) values.push_back(float(i * i) * 0.37f);
    values[5] = -1.0f;
    values[13] = std::numeric_limits<float>::quiet_NaN();
    values[21] = 1e-30f;
    constexpr float kSentinel = 12345.0f;
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n = 0; n <= 25; ++n) {
            const std::vector<float> in(values.begin() + long(offset), values.begin() + long(offset + n));
            std::vector<float> buffer(offset + n + 4, kSentinel);
            log1pfMany(values.data() + offset, buffer.data() + offset, n);
            const std::vector<float> out(buffer.begin() + long(offset), buffer.begin() + long(offset + n));
            EXPECT_EQ(mismatches(in, out), 0) << "n " << n << ", offset " << offset;
            for (size_t i = 0; i < buffer.size(); ++i) {
                if (i < offset || i >= offset + n) {
                    EXPECT_EQ(buffer[i], kSentinel) << "written outside, at " << i;
                }
            }

            std::vector<float> same(values.begin(), values.end());
            log1pfMany(same.data() + offset, same.data() + offset, n);
            const std::vector<float> inPlace(same.begin() + long(offset), same.begin() + long(offset + n));
            EXPECT_EQ(mismatches(in, inPlace), 0) << "in place, n " << n << ", offset " << offset;
        }
    }
}

}  // namespace
