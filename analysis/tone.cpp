// Key, tone descriptors and the intensity curve: the song's summary of tone and energy, from
// what the frame stage left (pitch-class totals, centroids, frame levels, band power totals,
// finished frames). Runs in the order key, brightness, bass, air, dynamics, density, intensity,
// and writes only those fields of the record.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "analysis/stages.h"

namespace {

// Krumhansl-Kessler probe-tone ratings, index 0 = tonic.
constexpr std::array<double, 12> kMajorProfile = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinorProfile = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// Their means (41.79 / 12 and 44.51 / 12, as the nearest doubles: a running sum would land
// one bit off) and their sums of squares once centred.
constexpr double kMajorMean = 3.4825;
constexpr double kMinorMean = 3.7091666666666665;
constexpr double kMajorSquares = 19.146225;
constexpr double kMinorSquares = 16.007091666666668;

std::array<double, 12> centred(const std::array<double, 12>& profile, double mean) {
    std::array<double, 12> out{};
    for (int i = 0; i < 12; ++i) out[size_t(i)] = profile[size_t(i)] - mean;
    return out;
}

void findKey(Analysis& analysis, const std::array<double, 12>& chroma) {
    static const std::array<double, 12> major = centred(kMajorProfile, kMajorMean);
    static const std::array<double, 12> minor = centred(kMinorProfile, kMinorMean);
    double best = -2;
    for (int r = 0; r < 12; ++r) {
        std::array<double, 12> x{};
        double sum = 0;
        for (int i = 0; i < 12; ++i) {
            x[size_t(i)] = chroma[size_t((r + i) % 12)];
            sum += x[size_t(i)];
        }
        const double mean = sum / 12;
        double sxx = 0, majorDot = 0, minorDot = 0;
        for (int i = 0; i < 12; ++i) {
            x[size_t(i)] -= mean;
            sxx += x[size_t(i)] * x[size_t(i)];
        }
        for (int i = 0; i < 12; ++i) majorDot += x[size_t(i)] * major[size_t(i)];
        for (int i = 0; i < 12; ++i) minorDot += x[size_t(i)] * minor[size_t(i)];
        // The small constant keeps a flat profile (sxx = 0) at a score of 0 instead of 0 / 0.
        const double majorScore = majorDot / std::sqrt(kMajorSquares * sxx + 1e-12);
        const double minorScore = minorDot / std::sqrt(kMinorSquares * sxx + 1e-12);
        if (majorScore > best) {
            analysis.key = r;
            analysis.minor = false;
            best = majorScore;
        }
        if (minorScore > best) {
            analysis.key = r;
            analysis.minor = true;
            best = minorScore;
        }
    }
}

// log10 of a weighted band share mapped onto 0..1. A song without any band power has no share
// to speak of; it counts as none rather than as 0 / 0.
float shareLevel(double part, double total, float span) {
    if (!(total > 0)) return 0;
    const float lg = float(std::log10(part / total + 1e-9));
    return std::clamp((lg + 1.3f) / span, 0.0f, 1.0f);
}

}  // namespace

void analyzeTone(Analysis& analysis, const FrameStageData& data) {
    const double hop = analysis.hopSeconds;
    const std::vector<FrameFeatures>& frames = analysis.frames;
    const size_t n = frames.size();

    findKey(analysis, data.chroma);

    const float centroid = percentile(data.centroidHz, 0.5f);
    analysis.brightness = std::clamp((log2f(std::max(1.0f, centroid)) - 9.451211f) / 2.321928f, 0.0f, 1.0f);

    // The rising weight makes the share a matter of what is heard rather than of raw power,
    // which music concentrates in the lowest bands.
    std::array<double, 16> weighted{};
    for (int k = 0; k < 16; ++k) weighted[size_t(k)] = std::pow(1.9, k) * data.bandPowerSum[size_t(k)];
    double total = 0, lowSum = 0, highSum = 0;
    for (int k = 0; k < 16; ++k) total += weighted[size_t(k)];
    for (int k = 0; k <= 3; ++k) lowSum += weighted[size_t(k)];
    for (int k = 11; k <= 15; ++k) highSum += weighted[size_t(k)];
    analysis.bass = shareLevel(lowSum, total, 1.05f);
    analysis.air = shareLevel(highSum, total, 0.6999999f);

    const std::vector<float> level = movingAverage(data.energyDb, int(1.0 / hop));
    const float p10 = percentile(level, 0.1f);
    const float p90 = percentile(level, 0.9f);
    analysis.dynamics = std::clamp((p90 - p10 - 3.0f) / 13.0f, 0.0f, 1.0f);

    // A plateau counts once, at its last frame; the first and last frames have only one neighbour.
    int peaks = 0;
    for (size_t i = 1; i + 1 < n; ++i) {
        const float onset = frames[i].onset;
        if (onset > 0.3f && onset >= frames[i - 1].onset && onset > frames[i + 1].onset) ++peaks;
    }
    analysis.density = std::clamp((float(peaks) / analysis.duration - 1.0f) / 5.0f, 0.0f, 1.0f);

    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.7f * frames[i].loudness + 0.3f * frames[i].onset;
    const std::vector<float> s1 = movingAverage(x, int(2.5 / hop));
    const std::vector<float> s2 = movingAverage(s1, int(1.5 / hop));
    const float lo = percentile(s2, 0.05f);
    float hi = percentile(s2, 0.95f);
    if (hi - lo < 0.001f) hi = lo + 0.001f;
    analysis.intensity.resize(n);
    for (size_t i = 0; i < n; ++i) analysis.intensity[i] = std::clamp((s2[i] - lo) / (hi - lo), 0.0f, 1.0f);
}
