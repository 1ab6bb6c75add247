// Key, descriptors and intensity: the tone stage run on hand-made frame-stage data (pitch-class
// totals, centroids, levels, band power, frames), and synthesised chords taken through the whole
// analysis for the key.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stages.h"

namespace {

constexpr unsigned int kRate = 48000;

// A record and working data of n silent frames at 48 kHz, everything else zero.
struct Song {
    Analysis analysis;
    FrameStageData data;
};

Song silentSong(size_t n) {
    Song s;
    s.analysis.hopSeconds = 512.0 / kRate;
    s.analysis.duration = float(2048 + (n - 1) * 512) / float(kRate);
    s.analysis.frames.resize(n);
    s.data.energyDb.assign(n, -90.0f);
    s.data.centroidHz.assign(n, 0.0f);
    s.data.onsetStrength.assign(n, 0.0f);
    return s;
}

Song withChroma(const std::array<double, 12>& chroma) {
    Song s = silentSong(64);
    s.data.chroma = chroma;
    analyzeTone(s.analysis, s.data);
    return s;
}

std::string keyOf(const Analysis& a) { return keyName(a.key, a.minor); }

// Pitch-class weights of a scale with its tonic triad stressed, rotated to `tonic`.
std::array<double, 12> scaleChroma(int tonic, bool minor) {
    const int majorSteps[7] = {0, 2, 4, 5, 7, 9, 11};
    const int minorSteps[7] = {0, 2, 3, 5, 7, 8, 10};
    const double weights[7] = {3.0, 1.0, 2.0, 1.0, 2.5, 1.0, 1.0};
    std::array<double, 12> c{};
    for (int i = 0; i < 7; ++i) c[size_t((tonic + (minor ? minorSteps : majorSteps)[i]) % 12)] = weights[i];
    return c;
}

}  // namespace

TEST(Key, ScalesWithTheirTonicTriadStressed) {
    struct Case {
        int tonic;
        bool minor;
        const char* name;
    } cases[] = {{0, false, "C MAJOR"},  {9, true, "A MINOR"},  {6, false, "F# MAJOR"},
                 {3, true, "D# MINOR"},  {7, false, "G MAJOR"}, {11, true, "B MINOR"}};
    for (const Case& c : cases) {
        const Song s = withChroma(scaleChroma(c.tonic, c.minor));
        EXPECT_EQ(keyOf(s.analysis), c.name);
    }
}

// Equal scores go to the lower tonic, and for one tonic major wins over minor: a chroma that
// repeats every `period` pitch classes scores the same at tonics `period` apart.
TEST(Key, TiesGoToTheLowerTonicAndToMajor) {
    struct Case {
        std::array<double, 12> chroma;
        const char* name;
    } cases[] = {
        {{}, "C MAJOR"},                                           // nothing heard: every score 0
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "C MAJOR"},         // flat: every score 0
        {{5, 0, 1, 0, 0, 0, 5, 0, 1, 0, 0, 0}, "C MAJOR"},         // tritone-periodic, C and F# alike
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0}, "A# MAJOR"},        // one class: the major key on it
        {{0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0}, "C# MAJOR"},        // augmented triad, period 4
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, "B MAJOR"},
    };
    for (const Case& c : cases) {
        const Song s = withChroma(c.chroma);
        EXPECT_EQ(keyOf(s.analysis), c.name);
    }
}

TEST(Brightness, MedianCentroidOnALogScale) {
    struct Case {
        std::vector<float> centroids;
        float expected;
        float tolerance;
    } cases[] = {
        {{700}, 0.0f, 0.0f},           {{1565.25f}, 0.5f, 1e-4f},    {{3500}, 1.0f, 0.0f},
        {{0}, 0.0f, 0.0f},             {{20000}, 1.0f, 0.0f},        {{350}, 0.0f, 0.0f},
        {{9000, 700, 1565.25f}, 0.5f, 1e-4f},  // the median, not the mean
        {{3500, 700}, 0.0f, 0.0f},     // an even count takes the lower middle value
    };
    for (const Case& c : cases) {
        Song s = silentSong(c.centroids.size());
        s.data.centroidHz = c.centroids;
        analyzeTone(s.analysis, s.data);
        EXPECT_NEAR(s.analysis.brightness, c.expected, c.tolerance) << c.centroids[0];
    }
}

// Weighted band shares: power placed so that 1.9^k times it gives the wanted share.
TEST(BassAndAir, WeightedBandShares) {
    struct Part {
        int band;
        double share;
    };
    struct Case {
        std::vector<Part> parts;
        float bass;
        float air;
    } cases[] = {
        {{}, 0.0f, 0.0f},                          // digital silence: no share, not 0 / 0
        {{{0, 1.0}}, 1.0f, 0.0f},
        {{{15, 1.0}}, 0.0f, 1.0f},
        {{{10, 1.0}}, 0.0f, 0.0f},                 // bands 4 to 10 count only in the total
        {{{4, 1.0}}, 0.0f, 0.0f},
        {{{3, 0.2}, {7, 0.8}}, (std::log10(0.2f) + 1.3f) / 1.05f, 0.0f},
        {{{11, 0.15}, {5, 0.85}}, 0.0f, (std::log10(0.15f) + 1.3f) / 0.6999999f},
        {{{2, 0.56}, {12, 0.26}, {8, 0.18}}, 1.0f, 1.0f},
        {{{1, 0.05}, {13, 0.05}, {6, 0.9}}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        Song s = silentSong(32);
        for (const Part& p : c.parts) s.data.bandPowerSum[size_t(p.band)] = 1e6 * p.share / std::pow(1.9, p.band);
        analyzeTone(s.analysis, s.data);
        EXPECT_NEAR(s.analysis.bass, c.bass, 2e-3f);
        EXPECT_NEAR(s.analysis.air, c.air, 2e-3f);
        EXPECT_FALSE(std::isnan(s.analysis.bass));
        EXPECT_FALSE(std::isnan(s.analysis.air));
    }
}

// Two long plateaus of frame level: the smoothed 10th and 90th percentiles sit on them.
TEST(Dynamics, SpreadOfTheSmoothedLevel) {
    struct Case {
        float quiet, loud;
        float expected;
    } cases[] = {{-40, -40, 0.0f}, {-40, -37, 0.0f}, {-40, -30.5f, 0.5f}, {-40, -24, 1.0f}, {-60, -10, 1.0f}};
    for (const Case& c : cases) {
        Song s = silentSong(2000);
        for (size_t i = 0; i < 2000; ++i) s.data.energyDb[i] = i < 1000 ? c.quiet : c.loud;
        analyzeTone(s.analysis, s.data);
        EXPECT_FLOAT_EQ(s.analysis.dynamics, c.expected) << c.quiet << " / " << c.loud;
    }
}

// With a duration of half a second, density = (2 * peaks - 1) / 5: 0 peaks give 0, 1 gives 0.2,
// 2 give 0.6.
TEST(Density, OnsetPeaksPerSecond) {
    struct Case {
        std::vector<float> onsets;
        float expected;
    } cases[] = {
        {{0, 0, 0.2f, 0.5f, 0.5f, 0.4f, 0, 0}, 0.2f},   // a plateau counts once
        {{0, 0, 0.3f, 0, 0}, 0.0f},                    // the threshold is strict
        {{0, 0, 0.31f, 0, 0}, 0.2f},
        {{1, 0, 0, 0, 0, 0, 1}, 0.0f},                 // the first and last frames never count
        {{0, 0.9f, 0, 0.8f, 0.1f, 0.1f}, 0.6f},
        {{0, 0, 0, 0.4f, 0.5f, 0.5f}, 0.0f},           // rising to the last frame
        {{0, 0.6f, 0.6f, 0.6f, 0.6f, 0}, 0.2f},
        {{0, 0, 0, 0, 0}, 0.0f},
    };
    for (const Case& c : cases) {
        Song s = silentSong(c.onsets.size());
        for (size_t i = 0; i < c.onsets.size(); ++i) s.analysis.frames[i].onset = c.onsets[i];
        s.analysis.duration = 0.5f;
        analyzeTone(s.analysis, s.data);
        EXPECT_FLOAT_EQ(s.analysis.density, c.expected) << testing::PrintToString(c.onsets);
    }
}

TEST(Intensity, ConstantInputGivesZeros) {
    Song s = silentSong(3000);
    for (FrameFeatures& f : s.analysis.frames) {
        f.loudness = 0.6f;
        f.onset = 0.25f;
    }
    analyzeTone(s.analysis, s.data);
    ASSERT_EQ(s.analysis.intensity.size(), 3000u);
    for (float v : s.analysis.intensity) ASSERT_EQ(v, 0.0f);
}

TEST(Intensity, QuietThenLoudRisesFromZeroToOne) {
    const size_t n = 6000;
    Song s = silentSong(n);
    for (size_t i = n / 2; i < n; ++i) s.analysis.frames[i].loudness = 1.0f;
    analyzeTone(s.analysis, s.data);
    const std::vector<float>& v = s.analysis.intensity;
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v.front(), 0.0f);
    EXPECT_EQ(v.back(), 1.0f);
    for (size_t i = 100; i < n; ++i) ASSERT_GE(v[i], v[i - 1]) << i;
    // Both smoothing passes together reach 374 frames either side of the step.
    EXPECT_EQ(v[n / 2 - 400], 0.0f);
    EXPECT_EQ(v[n / 2 + 400], 1.0f);
    EXPECT_GT(v[n / 2], 0.2f);
    EXPECT_LT(v[n / 2], 0.8f);
}

namespace {

// Sine triads, one second each, with the pitches as MIDI notes.
std::vector<float> chords(const std::vector<std::vector<int>>& progression, unsigned int rate) {
    std::vector<float> mono;
    for (const std::vector<int>& chord : progression) {
        for (size_t i = 0; i < rate; ++i) {
            double v = 0;
            for (int note : chord) {
                const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
                v += std::sin(2 * M_PI * f * double(i) / rate);
            }
            mono.push_back(float(0.2 * v));
        }
    }
    return mono;
}

}  // namespace

TEST(Key, SynthesisedChordsThroughTheWholeAnalysis) {
    struct Case {
        std::vector<std::vector<int>> progression;
        const char* name;
    } cases[] = {
        // I IV V I in C
        {{{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}, {60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}},
         "C MAJOR"},
        // i iv V i in A minor
        {{{57, 60, 64}, {62, 65, 69}, {64, 68, 71}, {57, 60, 64}, {57, 60, 64}, {62, 65, 69}, {64, 68, 71}, {57, 60, 64}},
         "A MINOR"},
        // I IV V I in F#
        {{{66, 70, 73}, {71, 75, 78}, {73, 77, 80}, {66, 70, 73}, {66, 70, 73}, {71, 75, 78}, {73, 77, 80}, {66, 70, 73}},
         "F# MAJOR"},
        // i iv V i in Eb minor
        {{{63, 66, 70}, {68, 71, 75}, {70, 74, 77}, {63, 66, 70}, {63, 66, 70}, {68, 71, 75}, {70, 74, 77}, {63, 66, 70}},
         "D# MINOR"},
    };
    for (unsigned int rate : {48000u, 44100u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << rate << " Hz");
            const Analysis a = analyzeAudio(chords(c.progression, rate), rate);
            if (a.frames.empty()) GTEST_SKIP() << "the frame stage is not built yet";
            EXPECT_EQ(keyOf(a), c.name);
        }
    }
}

// A silent song that went through the whole analysis still has numbers everywhere.
TEST(Tone, DigitalSilenceThroughTheWholeAnalysis) {
    const Analysis a = analyzeAudio(std::vector<float>(48000 * 3, 0.0f), 48000);
    if (a.frames.empty()) GTEST_SKIP() << "the frame stage is not built yet";
    EXPECT_EQ(keyOf(a), "C MAJOR");
    EXPECT_EQ(a.brightness, 0.0f);
    EXPECT_EQ(a.bass, 0.0f);
    EXPECT_EQ(a.air, 0.0f);
    EXPECT_EQ(a.dynamics, 0.0f);
    EXPECT_EQ(a.density, 0.0f);
    ASSERT_EQ(a.intensity.size(), a.frames.size());
    for (float v : a.intensity) ASSERT_EQ(v, 0.0f);
}
