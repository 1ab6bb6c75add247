// The shared signal primitives: percentile ranks, moving-average ends and the FFT, checked
// against a direct DFT and against inputs whose transform is known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/analysis.h"

namespace {

// Builds the values 1 to n in order, so that a value found by rank is one more than its zero-based
// index.
std::vector<float> iota(int n) {
    std::vector<float> v;
    for (int i = 1; i <= n; ++i) v.push_back(float(i));
    return v;
}

// The expected values fit a rank position of q times (size minus one), with q held to 0..1 and the
// position rounded down, and 0 for no values. For example, iota(100) at q 0.985 gives 97.515,
// which becomes index 97 and the value 98.
TEST(Percentile, RanksAreTakenDownward) {
    struct Case {
        std::vector<float> values;
        float q;
        float expected;
    };
    const std::vector<Case> cases = {
        {{}, 0.5f, 0.0f},
        {{7.0f}, 0.0f, 7.0f},
        {{7.0f}, 0.985f, 7.0f},
        {{7.0f}, 1.0f, 7.0f},
        {{4.0f, 1.0f, 3.0f, 2.0f}, 0.5f, 2.0f},  // pos 1.5: the second smallest, not interpolated
        {{4.0f, 1.0f, 3.0f, 2.0f}, -0.5f, 1.0f},
        {{4.0f, 1.0f, 3.0f, 2.0f}, 2.0f, 4.0f},
        {{4.0f, 1.0f, 3.0f, 2.0f}, 1.0f, 4.0f},
        {{4.0f, 1.0f, 3.0f, 2.0f}, 0.0f, 1.0f},
        {iota(100), 0.985f, 98.0f},  // index 97
        {iota(100), 0.05f, 5.0f},    // pos 4.95 -> index 4
    };
    // Exact equality holds because a value is picked from the input and never interpolated.
    for (const Case& c : cases) {
        EXPECT_EQ(percentile(c.values, c.q), c.expected) << "q " << c.q << " over " << c.values.size() << " values";
    }
}

TEST(Percentile, ShuffledInputGivesTheSortedRankAndNaNDoesNotBreakIt) {
    std::vector<float> values = iota(1000);
    std::mt19937 rng(7);
    std::shuffle(values.begin(), values.end(), rng);
    // A fixed seed makes the shuffle the same on every run. The result depends only on the sorted
    // order: 0.5 times 999 is 499.5, which becomes index 499 and the value 500.
    EXPECT_EQ(percentile(values, 0.5f), 500.0f);  // pos 499.5 -> index 499
    // Two NaNs are put into the input. Only a non-NaN result is asserted, not which rank it comes
    // from.
    values[3] = std::nanf("");
    values[500] = std::nanf("");
    const float p = percentile(values, 0.05f);
    EXPECT_FALSE(std::isnan(p));
}

// Each output is the mean of up to two values on each side. At the ends the window is cut short,
// not padded: position 0 averages 1, 2 and 3 to 2, and position 1 averages 1 to 4 to 2.5.
TEST(MovingAverage, WindowIsCutAtTheEnds) {
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    const std::vector<float> avg = movingAverage(values, 2);
    const std::vector<float> expected = {2.0f, 2.5f, 3.0f, 4.0f, 4.5f, 5.0f};
    EXPECT_EQ(avg, expected);
    EXPECT_EQ(movingAverage(values, 0), values);
    // A radius wider than the input averages everything, giving 21 / 6 = 3.5 at every position.
    EXPECT_EQ(movingAverage(values, 100), std::vector<float>(6, 3.5f));
    EXPECT_TRUE(movingAverage({}, 3).empty());
}

// A direct DFT in double precision, used as a slow and independent reference for fft.
std::vector<std::complex<double>> directDft(const std::vector<std::complex<float>>& x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (size_t j = 0; j < n; ++j) {
            // Taking k*j modulo n keeps the angle below 2π, so cos and sin stay accurate for large
            // n.
            const double angle = -2.0 * M_PI * double((k * j) % n) / double(n);
            sum += std::complex<double>(x[j]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

TEST(Fft, MatchesADirectTransformOnRandomInput) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t n : {2u, 4u, 8u, 64u, 512u, 2048u}) {
        std::vector<std::complex<float>> x(n);
        for (auto& v : x) v = {dist(rng), dist(rng)};
        const auto expected = directDft(x);
        fft(x.data(), x.data() + n);
        double worst = 0;
        for (size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(std::complex<double>(x[k]) - expected[k]));
        // The tolerance grows with the rounding of a float FFT. At n 2048 it is about 1e-4 * 45.25
        // * 11, which is roughly 0.05.
        EXPECT_LT(worst, 1e-4 * std::sqrt(double(n)) * std::log2(double(n))) << "n " << n;
    }
}

// The transform as the analysis defines it, written plainly: the twiddle starts at 1 in each
// block and is stepped after every butterfly. Later stages depend on fft's exact bits.
void referenceFft(std::vector<std::complex<float>>& x) {
    const size_t n = x.size();
    // Walks i in order while j holds i with its bits reversed. For n 8, i of 1, 2 and 3 give j of
    // 4, 2 and 6. The swap only happens when i < j, so each pair is swapped once.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        float s, c;
        // Computes the unit step e^(-2πi/len), with 2π written as a float.
        sincosf(-6.2831855f / float(len), &s, &c);
        for (size_t block = 0; block < n; block += len) {
            float wr = 1, wi = 0;
            for (size_t j = 0; j < len / 2; ++j) {
                const std::complex<float> u = x[block + j], v = x[block + j + len / 2];
                const float tr = wr * v.real() - wi * v.imag(), ti = wr * v.imag() + wi * v.real();
                x[block + j] = {u.real() + tr, u.imag() + ti};
                x[block + j + len / 2] = {u.real() - tr, u.imag() - ti};
                // nr holds the new real part because the update of wi still needs the old wr.
                const float nr = wr * c - wi * s;
                wi = wr * s + wi * c;
                wr = nr;
            }
        }
    }
}

TEST(Fft, BitsMatchThePlainRecurrence) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t n : {2u, 16u, 2048u, 16384u}) {
        std::vector<std::complex<float>> x(n);
        // At n 2048 the input is real only, which covers a zero imaginary part.
        for (auto& v : x) v = {dist(rng), n == 2048 ? 0.0f : dist(rng)};
        std::vector<std::complex<float>> expected = x;
        referenceFft(expected);
        fft(x.data(), x.data() + n);
        // memcmp requires bit-for-bit equality, so reordering the arithmetic inside fft would fail
        // this test even when the results are close.
        EXPECT_EQ(std::memcmp(x.data(), expected.data(), n * sizeof(x[0])), 0) << "n " << n;
    }
}

TEST(Fft, ImpulseGivesAFlatSpectrumAndFewerThanTwoValuesAreLeftAlone) {
    std::vector<std::complex<float>> x(2048);
    x[0] = 1.0f;
    fft(x.data(), x.data() + x.size());
    // Exact equality is expected because every twiddle here multiplies only zeros, and the rest of
    // the work is adding 1 to 0.
    for (size_t k = 0; k < x.size(); ++k) ASSERT_EQ(x[k], std::complex<float>(1.0f, 0.0f)) << "bin " << k;

    std::complex<float> one(3.0f, -2.0f);
    fft(&one, &one + 1);
    EXPECT_EQ(one, std::complex<float>(3.0f, -2.0f));
    fft(&one, &one);  // empty range
}

TEST(Fft, PureToneLandsInItsTwoBins) {
    const size_t n = 2048, bin = 100;
    std::vector<std::complex<float>> x(n);
    // A real cosine at bin 100 splits into bins 100 and 1948, each with height n/2 = 1024. Every
    // other bin stays near zero.
    for (size_t j = 0; j < n; ++j) x[j] = float(std::cos(2.0 * M_PI * double(bin * j) / double(n)));
    fft(x.data(), x.data() + n);
    for (size_t k = 0; k < n; ++k) {
        if (k == bin || k == n - bin) {
            EXPECT_NEAR(x[k].real(), n / 2.0, 0.05) << "bin " << k;
            EXPECT_NEAR(x[k].imag(), 0.0, 0.05) << "bin " << k;
        } else {
            ASSERT_LT(std::abs(x[k]), 0.05) << "bin " << k;
        }
    }
}

}  // namespace
