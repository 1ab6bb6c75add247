// Boundary selection: the local-maximum rule, novelty and intensity-change candidates on
// hand-made frames, the downbeat phase vote, snapping to bar starts and the acceptance rules,
// and findBoundaries on songs too short to probe.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/structure.h"

namespace {

constexpr double kHop48k = 512.0 / 48000;

// N frames at 48000 Hz, every band and level at `level`, intensity 0.5 throughout.
Analysis flatSong(int frames, float level = 0.3f) {
    Analysis a;
    a.hopSeconds = kHop48k;
    a.frames.resize(size_t(frames));
    for (FrameFeatures& f : a.frames) {
        for (float& b : f.bands) b = level;
        f.low = f.mid = f.high = f.loudness = level;
    }
    a.intensity.assign(size_t(frames), 0.5f);
    a.duration = float((frames - 1) * 512 + 2048) / 48000.0f;
    return a;
}

}  // namespace

TEST(LocalMaxima, EqualPeaksBothQualifyAndGreaterOnesBlock) {
    struct Case {
        std::vector<float> values;
        float threshold;
        int radius;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {{0, 1, 0, 1, 0}, 0.5f, 2, {1, 3}},     // equal peaks within the radius
        {{0, 1, 0, 2, 0}, 0.5f, 2, {3}},        // a greater peak within the radius blocks
        {{0, 1, 0, 2, 0}, 0.5f, 1, {1, 3}},     // ... but not from farther away
        {{1, 1, 1}, 0.5f, 1, {0, 1, 2}},        // a plateau qualifies everywhere
        {{0.5f, 0.4f}, 0.5f, 1, {0}},           // the threshold itself qualifies
        {{0.3f, 0.39f}, 0.4f, 5, {}},           // nothing reaches the threshold
        {{2, 1, 1, 1, 3}, 0.5f, 3, {0, 4}},     // windows cut at both ends
        {{}, 0.0f, 3, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(localMaxima(c.values, c.threshold, c.radius), c.expected);
}

TEST(Candidates, NoveltyPeaksAtTheProbeNearestABandChange) {
    // W = 562 frames; probes at 562 + 8k, so 2994 and 3002 straddle a change at frame 3000.
    Analysis a = flatSong(6000, 0.2f);
    for (int i = 3000; i < 6000; ++i)
        for (float& b : a.frames[i].bands) b = 0.8f;
    StructureData s;
    findBoundaries(a, s);

    ASSERT_EQ(s.featurePrefix.size(), 17u);
    for (const auto& P : s.featurePrefix) ASSERT_EQ(P.size(), 6001u);
    EXPECT_NEAR(s.featurePrefix[16][6000], 6000 * double(2 * 0.2f), 1e-6);  // 2 x loudness

    const std::vector<BoundaryCandidate> novelty = noveltyCandidates(a, s);
    ASSERT_EQ(novelty.size(), 1u);
    EXPECT_DOUBLE_EQ(novelty[0].time, 3002 * kHop48k);
    EXPECT_GT(novelty[0].score, 0.4f);
    EXPECT_TRUE(intensityCandidates(a, s).empty());  // flat intensity
    EXPECT_EQ(s.boundaries, std::vector<double>{3002 * kHop48k});
}

TEST(Candidates, IntensityStepGivesSixTimesItsChange) {
    Analysis a = flatSong(6000);
    for (int i = 0; i < 6000; ++i) a.intensity[i] = i < 3000 ? 0.0f : 1.0f;
    StructureData s;
    findBoundaries(a, s);
    ASSERT_EQ(s.intensityPrefix.size(), 6001u);

    // r = 375 frames: at probe 3002 the window before holds 2 loud frames.
    const std::vector<BoundaryCandidate> changes = intensityCandidates(a, s);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_DOUBLE_EQ(changes[0].time, 3002 * kHop48k);
    EXPECT_FLOAT_EQ(changes[0].score, 6.0f * float(1.0 - 2.0 / 375));
    // Constant frames: every novelty is equal, so every z is 0 and none qualifies.
    EXPECT_TRUE(noveltyCandidates(a, s).empty());
}

TEST(FindBoundaries, ShortSongsHaveFewOrNoProbePoints) {
    // 1100 frames <= 2W: no probe point, whatever changes inside.
    Analysis none = flatSong(1100);
    for (int i = 550; i < 1100; ++i) {
        none.intensity[i] = 1;
        for (float& b : none.frames[i].bands) b = 1;
    }
    StructureData s;
    findBoundaries(none, s);
    EXPECT_TRUE(s.boundaries.empty());
    EXPECT_EQ(s.intensityPrefix.size(), 1101u);

    // 1125 frames: one probe point at 562. Its z is 0, so a band change alone gives nothing...
    Analysis one = flatSong(1125);
    one.duration = 13;
    one.beats = {6.4};
    for (int i = 562; i < 1125; ++i)
        for (float& b : one.frames[i].bands) b = 1;
    findBoundaries(one, s);
    EXPECT_TRUE(s.boundaries.empty());
    // ... while an intensity step there does, snapped onto the bar start at 6.4 s.
    for (int i = 562; i < 1125; ++i) one.intensity[i] = 1;
    findBoundaries(one, s);
    EXPECT_EQ(s.boundaries, std::vector<double>{6.4});
    EXPECT_TRUE(s.sharpChangeTimes.empty());
}

TEST(DownbeatPhase, StrongestPhaseWinsAndTiesGoToTheLowest) {
    struct Case {
        int beats;
        int accented;  // phase whose beats get extra low + onset, -1 for none
        int expected;
    };
    const Case cases[] = {
        {8, -1, 0},  // equal sums
        {8, 2, 2},
        {12, 3, 3},
        {7, 2, 0},   // too few beats to vote: the default stays
        {5, 1, 0},
    };
    for (const Case& c : cases) {
        Analysis a = flatSong(600);
        for (int i = 0; i < c.beats; ++i) {
            const int frame = 20 + 40 * i;
            a.beats.push_back(frame * kHop48k);
            if (i % 4 == c.accented) a.frames[frame].onset = 1;
        }
        StructureData s;
        findBoundaries(a, s);
        EXPECT_EQ(a.downbeatPhase, c.expected) << c.beats << " beats, accent " << c.accented;
    }

    // Beats past the last frame read the last frame.
    Analysis late = flatSong(100);
    for (int i = 0; i < 8; ++i) late.beats.push_back(1000.0 + i);
    late.frames.back().onset = 1;
    EXPECT_EQ(voteDownbeatPhase(late), 0);
}

TEST(Selection, SnapsToBarStartsAndKeepsSpacedTimesInsideTheSong) {
    std::vector<double> halfBeats;  // 120 BPM from 0 s: bar starts every 2 s (phase 0)
    for (int i = 0; i < 240; ++i) halfBeats.push_back(0.5 * i);
    const std::vector<double> sparse = {10, 11, 12, 13, 20, 21, 22, 23};  // bar starts 10 and 20
    struct Case {
        const char* what;
        std::vector<BoundaryCandidate> candidates;
        std::vector<double> beats;
        int phase;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"6 s is outside", {{6.0, 1}}, {}, 0, {}},
        {"just inside", {{6.01, 1}}, {}, 0, {6.01}},
        {"duration - 6 is outside", {{94.0, 1}}, {}, 0, {}},
        {"snapped onto 6 s is outside", {{6.6, 1}}, halfBeats, 0, {}},
        {"8 s apart both stay", {{20, 2}, {28, 1}}, {}, 0, {20, 28}},
        {"7.9 s apart the weaker goes", {{20, 2}, {27.9, 1}}, {}, 0, {20}},
        {"higher score first across kinds", {{20, 1}, {23, 2}}, {}, 0, {23}},
        {"equal scores keep list order", {{20, 1}, {23, 1}}, {}, 0, {20}},
        {"equal scores keep list order (2)", {{23, 1}, {20, 1}}, {}, 0, {23}},
        {"sorted ascending", {{50, 1}, {20, 2}, {80, 3}}, {}, 0, {20, 50, 80}},
        {"snap tie goes to the earlier bar", {{21, 1}}, halfBeats, 0, {20}},
        {"phase 1 bars", {{21, 1}}, halfBeats, 1, {20.5}},
        {"2.5 s away is not snapped", {{12.5, 1}}, sparse, 0, {12.5}},
        {"just under 2.5 s is snapped", {{12.4, 1}}, sparse, 0, {10}},
        {"two candidates onto one bar", {{31.9, 2}, {32.4, 1}}, halfBeats, 0, {32}},
        {"5 beats: bar starts 0 and 4 only", {{12.9, 1}}, {10, 11, 12, 13, 14}, 0, {14}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selectBoundaries(c.candidates, c.beats, c.phase, 100.0), c.expected) << c.what;

    // Many equal scores: the list order decides, whatever the sort would do with them.
    std::vector<BoundaryCandidate> equal;
    for (int t = 90; t >= 10; --t) equal.push_back({double(t), 1.0f});
    std::vector<double> expected;
    for (int t = 10; t <= 90; t += 8) expected.push_back(t);
    EXPECT_EQ(selectBoundaries(equal, {}, 0, 100.0), expected);
}
