// Whole-analysis structure check: songs synthesised from parts of clearly different timbre and
// loudness over one steady beat go through analyzeAudio; the section starts must sit within a
// bar of the true changes and a repeated part must come back in the group of its first
// appearance. Skipped while the earlier stages leave no frames or no beats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace {

constexpr double kBeat = 0.5;  // 120 BPM
constexpr double kBar = 4 * kBeat;
constexpr double kPartSeconds = 16;
constexpr double kPi = 3.14159265358979323846;

enum Part { QUIET_LOW, LOUD_BRIGHT, MIDDLE };

// Every part keeps the kick on each beat, a little stronger on bar starts, so the beat grid
// runs through the whole song; only the sound around it changes.
std::vector<float> synthesise(const std::vector<Part>& parts, unsigned int rate) {
    const size_t partLength = size_t(kPartSeconds * rate);
    std::vector<float> out(parts.size() * partLength);
    uint32_t noise = 12345;
    double sawPhase = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        const Part part = parts[i / partLength];
        const double sinceBeat = std::fmod(t, kBeat);
        const bool barStart = std::fmod(t, kBar) < kBeat;
        const double sinceEighth = std::fmod(t, kBeat / 2);
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 24) * 2 - 1;

        const double kickLevel = (part == QUIET_LOW ? 0.25 : part == MIDDLE ? 0.4 : 0.55) * (barStart ? 1.0 : 0.7);
        double v = kickLevel * std::exp(-sinceBeat / 0.08) * std::sin(2 * kPi * 55 * sinceBeat);
        switch (part) {
            case QUIET_LOW:
                v += 0.05 * std::sin(2 * kPi * 110 * t) + 0.03 * std::sin(2 * kPi * 165 * t);
                break;
            case LOUD_BRIGHT:
                sawPhase = std::fmod(sawPhase + 880.0 / rate, 1.0);
                v += 0.18 * (2 * sawPhase - 1) + 0.25 * white * std::exp(-sinceEighth / 0.03);
                break;
            case MIDDLE:
                v += 0.08 * std::sin(2 * kPi * 440 * t) + 0.06 * std::sin(2 * kPi * 660 * t) +
                     0.04 * std::sin(2 * kPi * 990 * t);
                break;
        }
        out[i] = float(v);
    }
    return out;
}

void expectStructure(const std::vector<Part>& parts, unsigned int rate, const std::vector<int>& sameGroup) {
    const Analysis a = analyzeAudio(synthesise(parts, rate), rate);
    if (a.frames.empty() || a.beats.empty()) GTEST_SKIP() << "frame or beat stage not built yet";

    ASSERT_EQ(a.segments.size(), parts.size()) << "one section per part";
    for (size_t i = 1; i < parts.size(); ++i)
        EXPECT_NEAR(a.segments[i].start, kPartSeconds * double(i), kBar) << "change " << i;
    EXPECT_EQ(a.sectionStarts.size(), a.segments.size());
    EXPECT_EQ(a.segments.back().end, double(a.duration));

    // Parts with the same sound share a group; different sounds do not.
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t j = i + 1; j < parts.size(); ++j) {
            if (sameGroup[i] == sameGroup[j])
                EXPECT_EQ(a.segments[i].group, a.segments[j].group) << i << " and " << j;
            else
                EXPECT_NE(a.segments[i].group, a.segments[j].group) << i << " and " << j;
        }
    EXPECT_NE(a.fingerprint, 0u);
}

}  // namespace

TEST(StructureEndToEnd, QuietLoudQuietMiddleAt22050) {
    expectStructure({QUIET_LOW, LOUD_BRIGHT, QUIET_LOW, MIDDLE}, 22050, {0, 1, 0, 2});
}

TEST(StructureEndToEnd, QuietLoudMiddleLoudAt48000) {
    expectStructure({QUIET_LOW, LOUD_BRIGHT, MIDDLE, LOUD_BRIGHT}, 48000, {0, 1, 2, 1});
}
