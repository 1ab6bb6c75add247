// Scene cues on hand-made section lists: phase levels and merging, pulse zones and their
// fallback, the pulse fades around a zone, the section multipliers and the tempo ramps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analysis/scene.h"

namespace {

// One hand-written section: its start and end in seconds, a kind code and an energy. songOf turns
// each one into a Segment.
struct Sec {
    double start;
    double end;
    int32_t kind;
    float energy;
};

// Builds an Analysis that has only tempo, segments and duration filled in, with one segment per
// Sec in list order. The duration is the last section's end, or 30 s when the list is empty, so a
// song without sections still has a length. The tempo defaults to 120 BPM, where one pulse length
// is 4 s.
Analysis songOf(const std::vector<Sec>& sections, float bpm = 120) {
    Analysis a;
    a.bpm = bpm;
    for (const Sec& s : sections) {
        Segment seg;
        seg.start = s.start;
        seg.end = s.end;
        seg.kind = s.kind;
        seg.energy = s.energy;
        a.segments.push_back(seg);
    }
    a.duration = sections.empty() ? 30.0f : float(sections.back().end);
    return a;
}

// The ASSERT on the count returns from the helper before the loop can index past the shorter list.
// Starts and ends are compared as doubles, so a zone edge must come out exactly.
void expectZones(const Scene& scene, const std::vector<PulseZone>& zones) {
    ASSERT_EQ(scene.zones.size(), zones.size());
    for (size_t i = 0; i < zones.size(); ++i) {
        EXPECT_DOUBLE_EQ(scene.zones[i].start, zones[i].start) << "zone " << i;
        EXPECT_DOUBLE_EQ(scene.zones[i].end, zones[i].end) << "zone " << i;
    }
}

// Without segments the scene falls back to one MID phase over the whole duration, pointing at
// segment 0 with energy 0.5 and no pulse zones.
TEST(BuildScene, NoSectionsGivesOneMidPhaseOverTheSong) {
    Analysis a;
    a.duration = 42.5f;
    const Scene scene = buildScene(a);
    ASSERT_EQ(scene.phases.size(), 1u);
    EXPECT_EQ(scene.phases[0].start, 0.0);
    EXPECT_EQ(scene.phases[0].end, 42.5);
    EXPECT_EQ(scene.phases[0].level, MID);
    EXPECT_EQ(scene.phases[0].segment, 0);
    EXPECT_EQ(scene.phases[0].energy, 0.5f);
    EXPECT_TRUE(scene.zones.empty());
}

// Each kind has its own energy line, and each pair of cases puts a value on the line next to one
// just under it. CHORUS turns PEAK at 0.7, VERSE and INTRO at 0.85, DROP and BUILD fall to CALM
// under 0.45, and BREAK stays CALM at 0.6. The unknown codes 9 and -1 show the fallback for kinds
// outside the list.
TEST(BuildScene, LevelOfOneSection) {
    struct Case {
        int32_t kind;
        float energy;
        PhaseLevel level;
    };
    const Case cases[] = {
        {CHORUS, 0.7f, PEAK},  {CHORUS, 0.69f, MID}, {DROP, 0.45f, MID},   {DROP, 0.44f, CALM},
        {VERSE, 0.85f, PEAK},  {VERSE, 0.84f, MID},  {BUILD, 0.45f, MID},  {BUILD, 0.44f, CALM},
        {INTRO, 0.84f, CALM},  {INTRO, 0.85f, PEAK}, {BREAK, 0.6f, CALM},  {OUTRO, 0.9f, PEAK},
        {9, 0.5f, MID},        {-1, 0.3f, CALM},
    };
    // Each case is a single 20 s section, so exactly one phase is expected, and its end must be
    // the section's end.
    for (const Case& c : cases) {
        const Scene scene = buildScene(songOf({{0, 20, c.kind, c.energy}}));
        ASSERT_EQ(scene.phases.size(), 1u);
        EXPECT_EQ(scene.phases[0].level, c.level) << "kind " << c.kind << " energy " << c.energy;
        EXPECT_EQ(scene.phases[0].end, 20.0);
    }
}

TEST(BuildScene, ZoneOfASingleSection) {
    struct Case {
        Sec section;
        std::vector<PulseZone> zones;
    };
    // At 120 BPM the pulse length is 4 s.
    const Case cases[] = {
        {{0, 20, DROP, 0.8f}, {{0, 20}}},     // strong, PEAK, long: the whole section
        {{0, 20, DROP, 0.5f}, {{0, 4}}},      // strong but MID: one pulse length
        {{0, 6, DROP, 0.9f}, {{0, 4}}},       // strong PEAK, but shorter than 8 s
        {{0, 20, VERSE, 0.9f}, {{0, 20}}},    // not strong, PEAK and long
        {{0, 6, VERSE, 0.9f}, {}},            // not strong, PEAK but short
        {{0, 20, CHORUS, 0.6f}, {}},          // a first chorus compares with itself
        {{0, 20, VERSE, 0.6f}, {}},           // the loudest-section fallback needs two sections
    };
    // SCOPED_TRACE labels every failure inside expectZones with the case's kind and energy.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.section.kind << " energy " << c.section.energy);
        expectZones(buildScene(songOf({c.section})), c.zones);
    }
}

// The expected lengths fit eight beats clamped to 3..6 s. 96 BPM gives 8 × 60 / 96 = 5 s, 60 BPM
// gives 8 s cut to 6, and 200 BPM gives 2.4 s raised to 3. A NaN tempo takes the 6 s end.
TEST(BuildScene, PulseLengthFollowsTempoWithinThreeToSixSeconds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float bpm;
        double length;
    } cases[] = {{120, 4}, {60, 6}, {200, 3}, {96, 5}, {20, 6}, {nan, 6}};
    for (const auto& c : cases) {
        // A 0.5 DROP is strong but MID, so its zone is one pulse length from 0, and the zone's end
        // equals that length.
        const Scene scene = buildScene(songOf({{0, 20, DROP, 0.5f}}, c.bpm));
        ASSERT_EQ(scene.zones.size(), 1u);
        EXPECT_DOUBLE_EQ(scene.zones[0].end, c.length) << "bpm " << c.bpm;
    }
}

// The 6 s chorus at 0.8 is PEAK, yet it opens no phase of its own: phase 0 runs on to 26. Phase 1
// starts at segment 2, the quiet verse. The chorus still gets a 4 s zone at its own start.
TEST(BuildScene, ShortPeakChorusExtendsThePhaseBeforeItButStillPulses) {
    const Scene scene = buildScene(songOf({{0, 20, VERSE, 0.5f}, {20, 26, CHORUS, 0.8f}, {26, 46, VERSE, 0.3f}}));
    ASSERT_EQ(scene.phases.size(), 2u);
    EXPECT_EQ(scene.phases[0].start, 0.0);
    EXPECT_EQ(scene.phases[0].end, 26.0);
    EXPECT_EQ(scene.phases[0].level, MID);
    EXPECT_EQ(scene.phases[0].segment, 0);
    EXPECT_EQ(scene.phases[1].start, 26.0);
    EXPECT_EQ(scene.phases[1].end, 46.0);
    EXPECT_EQ(scene.phases[1].level, CALM);
    EXPECT_EQ(scene.phases[1].segment, 2);
    EXPECT_EQ(scene.phases[1].energy, 0.3f);
    expectZones(scene, {{20, 24}});

    // A rise of 0.15 or less is not strong, and the fallback takes the loudest later section.
    expectZones(buildScene(songOf({{0, 20, VERSE, 0.6f}, {20, 26, CHORUS, 0.75f}, {26, 46, VERSE, 0.8f}})),
                {{26, 30}});
    // Here the chorus rises only 0.1 over the verse, so the zone again goes to the loudest later
    // section, the 0.72 verse at 26.
    const Scene flat = buildScene(songOf({{0, 20, VERSE, 0.6f}, {20, 26, CHORUS, 0.7f}, {26, 46, VERSE, 0.72f}}));
    expectZones(flat, {{26, 30}});
}

// The verse (0.5) and the build (0.6) are both MID, so they form one phase from 10 to 50. That
// phase keeps the energy of the section that opened it, 0.5, not a length-weighted 0.55.
TEST(BuildScene, SameLevelSectionsMergeIntoOnePhase) {
    const Scene scene = buildScene(
        songOf({{0, 10, INTRO, 0.3f}, {10, 30, VERSE, 0.5f}, {30, 50, BUILD, 0.6f}, {50, 70, CHORUS, 0.9f}}));
    ASSERT_EQ(scene.phases.size(), 3u);
    EXPECT_EQ(scene.phases[1].start, 10.0);
    EXPECT_EQ(scene.phases[1].end, 50.0);
    EXPECT_EQ(scene.phases[1].energy, 0.5f);
    EXPECT_EQ(scene.phases[2].level, PEAK);
    EXPECT_EQ(scene.phases[2].segment, 3);
}

// Every DROP here is 6 s at 0.9. The second one comes too soon after the first zone. The third
// starts exactly 30 s after that zone's end at 14, and it still gets none, so the gap must exceed
// 30 s. The fourth, 46 s after, pulses.
TEST(BuildScene, StrongShortSectionsPulseAgainOnlyAfterThirtySeconds) {
    const Scene scene = buildScene(songOf({{0, 10, BREAK, 0.3f},
                                           {10, 16, DROP, 0.9f},
                                           {16, 30, BREAK, 0.3f},
                                           {30, 36, DROP, 0.9f},  // 20 s after the first: none
                                           {36, 44, BREAK, 0.3f},
                                           {44, 50, DROP, 0.9f},  // exactly 30 s after the zone's end: none
                                           {50, 60, BREAK, 0.3f},
                                           {60, 66, DROP, 0.9f},
                                           {66, 80, OUTRO, 0.3f}}));
    expectZones(scene, {{10, 14}, {60, 64}});
    // The short drops fold into the calm phases around them, as the short chorus did above, so the
    // whole song stays one CALM phase.
    EXPECT_EQ(scene.phases.size(), 1u);
}

// At 60 BPM the pulse length is 6 s. No section is strong. The 0.8 intro is the loudest overall
// but is not taken, and the two 0.7 sections tie, so the earlier one at 40 gives the zone 40..46.
TEST(BuildScene, LoudestLaterSectionIsTheFallbackAndTheEarliestWinsTies) {
    const Scene scene = buildScene(songOf(
        {{0, 20, INTRO, 0.8f}, {20, 40, VERSE, 0.6f}, {40, 60, VERSE, 0.7f}, {60, 80, BREAK, 0.7f},
         {80, 90, OUTRO, 0.5f}},
        60));
    expectZones(scene, {{40, 46}});
}

// Times before the first phase, a NaN time and an empty scene all give index 0, so callers can
// always index phases[0] when it exists.
TEST(PhaseIndexAt, LastPhaseStartedAtOrBeforeTheTime) {
    const Scene scene = buildScene(songOf({{0, 20, VERSE, 0.5f}, {20, 40, VERSE, 0.3f}, {40, 60, CHORUS, 0.9f}}));
    ASSERT_EQ(scene.phases.size(), 3u);
    const struct {
        double t;
        int index;
    } cases[] = {{-1, 0}, {0, 0}, {19.99, 0}, {20, 1}, {39.9, 1}, {40, 2}, {500, 2},
                 {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases) EXPECT_EQ(phaseIndexAt(scene, c.t), c.index) << "t " << c.t;
    EXPECT_EQ(phaseIndexAt(Scene{}, 5), 0);

    // The phases are built directly, with fields start, end, level, segment and energy, so the
    // first phase starts at 10 rather than 0. A time of 5 still maps to phase 0.
    Scene late;
    late.phases.push_back({10, 20, MID, 0, 0.5f});
    late.phases.push_back({20, 30, PEAK, 1, 0.9f});
    EXPECT_EQ(phaseIndexAt(late, 5), 0);
    EXPECT_EQ(phaseIndexAt(late, 20), 1);
}

// The values fit a rise over 9..10.5 and a fall over 19.5..21.5, each half way at its midpoint:
// 9.75 and 20.5 give 0.5. The check at 9.3 only bounds the rise between 0 and 0.5.
TEST(PulseIntensityAt, FadesAroundAZone) {
    Scene scene;
    scene.zones.push_back({10, 20});
    const struct {
        double t;
        float value;
    } cases[] = {{8, 0}, {9, 0}, {9.75, 0.5f}, {10.5, 1}, {15, 1}, {19.5, 1}, {20.5, 0.5f}, {21.5, 0}, {23, 0}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(pulseIntensityAt(scene, c.t), c.value) << "t " << c.t;
    EXPECT_GT(pulseIntensityAt(scene, 9.3), 0.0f);
    EXPECT_LT(pulseIntensityAt(scene, 9.3), 0.5f);
    // A scene without zones never pulses.
    EXPECT_EQ(pulseIntensityAt(Scene{}, 10), 0.0f);

    // Where zones overlap the stronger one wins.
    scene.zones.push_back({19, 30});
    // At 20.5 the first zone is fading at 0.5 while the second is full, and the result is 1, not
    // 1.5. The values combine by taking the larger one, not by adding.
    EXPECT_FLOAT_EQ(pulseIntensityAt(scene, 20.5), 1.0f);
    EXPECT_FLOAT_EQ(pulseIntensityAt(scene, 18.25), 1.0f);
}

TEST(TempoRamps, PulseAndHits) {
    const struct {
        float bpm;
        float value;
    } pulse[] = {{40, 0.35f}, {79, 0.35f}, {80, 0.35f}, {104, 0.675f}, {128, 1}, {180, 1}},
      hits[] = {{60, 0}, {100, 0}, {112.5f, 0.5f}, {125, 1}, {170, 1}};
    for (const auto& c : pulse) EXPECT_FLOAT_EQ(pulseTempoRamp(c.bpm), c.value) << "bpm " << c.bpm;
    for (const auto& c : hits) EXPECT_FLOAT_EQ(hitsTempoRamp(c.bpm), c.value) << "bpm " << c.bpm;
    // Smooth at both ends: just inside the ramp the rise is still small.
    EXPECT_LT(pulseTempoRamp(81) - 0.35f, 0.01f);
    // A straight line would give only 0.96 at 124 BPM.
    EXPECT_GT(hitsTempoRamp(124), 0.99f);
}

TEST(SegmentMultipliers, RowsAndRamps) {
    const struct {
        std::vector<Sec> sections;
        double t;
        SegmentMultipliers expected;
    } cases[] = {
        {{}, 3, {0.8f, 0.85f, 0.9f, 0.95f}},
        {{{0, 10, VERSE, 0.5f}, {10, 20, OUTRO, 0.5f}}, 10, {0.6f, 0.6f, 0.85f, 0.85f}},
        {{{0, 10, VERSE, 0.5f}, {10, 20, OUTRO, 0.5f}}, 20, {0.2f, 0.3f, 0.55f, 0.75f}},
        {{{0, 10, VERSE, 0.5f}, {10, 20, OUTRO, 0.5f}}, 99, {0.2f, 0.3f, 0.55f, 0.75f}},
        {{{0, 10, INTRO, 0.5f}}, 5, {0.45f, 0.55f, 0.65f, 0.8f}},
        {{{0, 10, INTRO, 0.5f}}, -4, {0.3f, 0.45f, 0.65f, 0.8f}},
        // Shorter than a second: progress is still taken over one second.
        {{{0, 0.5, INTRO, 0.5f}, {0.5, 20, VERSE, 0.5f}}, 0.25, {0.375f, 0.5f, 0.65f, 0.8f}},
        {{{0, 10, VERSE, 0.5f}, {10, 10.5, OUTRO, 0.5f}}, 10.5, {0.4f, 0.45f, 0.7f, 0.8f}},
        {{{0, 10, BUILD, 0.5f}}, 2.5,  // progress 0.25, ramped as 0.25^1.5
         {0.6f + 0.45f * 0.125f, 0.7f + 0.8f * 0.125f, 0.85f + 0.5f * 0.125f, 0.9f + 0.2f * 0.125f}},
        {{{0, 10, BUILD, 0.5f}}, 10, {1.05f, 1.5f, 1.35f, 1.1f}},
        {{{0, 10, VERSE, 0.5f}}, 5, {0.7f, 0.8f, 0.9f, 0.95f}},
        {{{0, 10, CHORUS, 0.5f}}, 5, {1.0f, 1.2f, 1.25f, 1.1f}},
        {{{0, 10, DROP, 0.5f}}, 5, {1.1f, 1.45f, 1.45f, 1.15f}},
        {{{0, 10, BREAK, 0.5f}}, 5, {0.3f, 0.4f, 0.7f, 0.75f}},
        {{{0, 10, 7, 0.5f}}, 5, {0.8f, 0.85f, 0.9f, 0.95f}},
    };
    // The rows read density, speed, glow and saturation. No sections or an unknown kind give 0.8,
    // 0.85, 0.9, 0.95. INTRO ramps up from 0.3, 0.45 and OUTRO ramps down to 0.2, 0.3. As a worked
    // case, the 0.5 s intro sampled at 0.25 is taken as progress 0.25 over one second: density 0.3
    // + 0.3 × 0.25 = 0.375. Times past the end hold the final row.
    for (const auto& c : cases) {
        const SegmentMultipliers m = segmentMultipliers(songOf(c.sections), c.t);
        SCOPED_TRACE(testing::Message() << "sections " << c.sections.size() << " t " << c.t);
        EXPECT_FLOAT_EQ(m.density, c.expected.density);
        EXPECT_FLOAT_EQ(m.speed, c.expected.speed);
        EXPECT_FLOAT_EQ(m.glow, c.expected.glow);
        EXPECT_FLOAT_EQ(m.saturation, c.expected.saturation);
    }
}

// Kind codes 0 to 6 are looked up at t = 15, inside the second section. Code 8 and an empty song
// both give 0.8.
TEST(SegmentWeightAt, ByKind) {
    const float weights[] = {0.5f, 0.8f, 1.0f, 1.2f, 1.3f, 0.4f, 0.5f};
    for (int kind = 0; kind < 7; ++kind)
        EXPECT_EQ(segmentWeightAt(songOf({{0, 10, VERSE, 0.5f}, {10, 20, kind, 0.5f}}), 15), weights[kind]);
    EXPECT_EQ(segmentWeightAt(songOf({{0, 10, 8, 0.5f}}), 5), 0.8f);
    EXPECT_EQ(segmentWeightAt(songOf({}), 5), 0.8f);
}

}  // namespace
