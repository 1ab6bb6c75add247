// Section stage on hand-made records: measuring spans, the kind rules, grouping by distance
// and energy, merging plain neighbours, and the fingerprint's exact input. Records use a hop
// of 0.25 s so that section edges fall exactly on frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/sections.h"
#include "analysis/stages.h"

namespace {

// Quarter seconds are exact in binary, so seconds / kHop lands exactly on frame numbers at every
// section edge used below.
constexpr double kHop = 0.25;

// The frame count is the duration divided by the hop, truncated: 20 s gives 80 frames. Intensity
// starts at zero everywhere, and the bands keep their default values.
Analysis makeRecord(double seconds) {
    Analysis a;
    a.hopSeconds = kHop;
    a.duration = float(seconds);
    const size_t n = size_t(seconds / kHop);
    a.frames.resize(n);
    a.intensity.assign(n, 0.0f);
    return a;
}

// Sets the frames in the half-open range [from, to) in seconds, clipped to the record, so a range
// past the end only fills what exists.
void setIntensity(Analysis& a, double from, double to, float value) {
    for (size_t i = size_t(from / kHop); i < size_t(to / kHop) && i < a.intensity.size(); ++i) a.intensity[i] = value;
}

// Sets every band and the high value of each frame in [from, to), so a section's band profile and
// its highs both equal value.
void setBands(Analysis& a, double from, double to, float value) {
    for (size_t i = size_t(from / kHop); i < size_t(to / kHop) && i < a.frames.size(); ++i) {
        for (float& b : a.frames[i].bands) b = value;
        a.frames[i].high = value;
    }
}

// Every band of the profile gets the same level, which makes distances easy to work out: each band
// contributes the same difference.
BandProfile flatProfile(float v) {
    BandProfile p;
    p.fill(v);
    return p;
}

// FNV-1a written out plainly, over bytes the test lays out itself.
uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
    // These are the standard 64-bit FNV offset basis and prime. Xor before multiply is what makes
    // this the 1a form.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Each value is written as 8 bytes, lowest first, through uint64_t, so negative values appear in
// two's complement. 792 bytes are 99 values: three leading values plus two for each of 48 frames.
uint64_t expectedFingerprint(const std::vector<int64_t>& values) {
    std::vector<unsigned char> bytes;
    for (int64_t v : values)
        for (int k = 0; k < 8; ++k) bytes.push_back((unsigned char)((uint64_t(v) >> (8 * k)) & 0xff));
    EXPECT_EQ(bytes.size(), 792u);
    return fnv1a(bytes);
}

}  // namespace

// Intensity is 0.2 over 0..2, 0.5 over 2..6 and 0.8 over 6..8. The mean over 32 frames is (0.2 × 8
// + 0.5 × 16 + 0.8 × 8) / 32 = 0.5. The rise is the last quarter's 0.8 less the first quarter's
// 0.2, which is 0.6. The profile gets the band means, with indices 0 to 15.
TEST(SectionMeasure, EnergyRiseHighsProfileAndMovedStart) {
    Analysis a = makeRecord(20);
    setIntensity(a, 0, 2, 0.2f);
    setIntensity(a, 2, 6, 0.5f);
    setIntensity(a, 6, 8, 0.8f);
    setBands(a, 0, 8, 0.25f);
    BandProfile profile{};
    // 0.05 s away is not "within": the test is strict.
    const Segment s = measureSection(a, 0.0, 8.0, {0.05, 8.04}, profile);
    EXPECT_FLOAT_EQ(s.energy, 0.5f);
    EXPECT_FLOAT_EQ(s.rise, 0.6f);
    EXPECT_FLOAT_EQ(s.highs, 0.25f);
    EXPECT_FLOAT_EQ(profile[0], 0.25f);
    EXPECT_FLOAT_EQ(profile[15], 0.25f);
    EXPECT_FALSE(s.movedStart);
    EXPECT_EQ(s.kind, VERSE);

    // This section starts at 8, and the change time 8.04 is 0.04 from that start, which marks its
    // start as moved. No intensity was set past 8 s, so its energy is 0.
    const Segment t = measureSection(a, 8.0, 20.0, {0.05, 8.04}, profile);
    EXPECT_TRUE(t.movedStart);
    EXPECT_FLOAT_EQ(t.energy, 0.0f);
}

// 10 s gives 40 frames, the last covering 9.75..10. A start of 9.9 maps to frame 39, and 10.1 maps
// past the end. Both read frame 39 alone, so the rise is 0: the first and last quarter are the
// same frame.
TEST(SectionMeasure, SpansPastTheLastFrameStillHoldOneFrame) {
    // Songs end a little after their last frame: such a span reads the last frame alone.
    Analysis a = makeRecord(10);
    a.intensity.back() = 0.9f;
    a.frames.back().high = 0.4f;
    a.duration = 10.3f;
    BandProfile profile{};
    for (double start : {9.9, 10.1}) {
        const Segment s = measureSection(a, start, double(a.duration), {}, profile);
        EXPECT_FLOAT_EQ(s.energy, 0.9f) << start;
        EXPECT_FLOAT_EQ(s.highs, 0.4f) << start;
        EXPECT_FLOAT_EQ(s.rise, 0.0f) << start;
    }
}

TEST(SectionKinds, RulesTable) {
    struct Sec {
        float energy;
        float rise;
        int group;
        double length;
    };
    struct Case {
        const char* name;
        std::vector<Sec> sections;
        std::vector<int> kinds;
    };
    const std::vector<Case> cases = {
        {"one loud flat section is a chorus", {{0.7f, 0.1f, 0, 60}}, {CHORUS}},
        {"one rising section is a build", {{0.5f, 0.3f, 0, 60}}, {BUILD}},
        {"one quiet section is a break", {{0.3f, 0.0f, 0, 60}}, {BREAK}},
        {"one middling section is a verse", {{0.5f, 0.0f, 0, 60}}, {VERSE}},
        {"one very loud rising section is no build", {{0.9f, 0.3f, 0, 60}}, {CHORUS}},
        {"first section below 0.55 is an intro", {{0.54f, 0.0f, 0, 10}, {0.6f, 0.0f, 1, 10}}, {INTRO, VERSE}},
        {"first section at 0.55 is not", {{0.55f, 0.0f, 0, 10}, {0.6f, 0.0f, 1, 10}}, {VERSE, VERSE}},
        {"quiet last section is an outro whatever its rise",
         {{0.6f, 0.0f, 0, 10}, {0.6f, 0.0f, 1, 10}, {0.49f, 0.5f, 2, 10}},
         {VERSE, VERSE, OUTRO}},
        {"last section at 0.5 is no outro", {{0.6f, 0.0f, 0, 10}, {0.5f, 0.0f, 1, 10}}, {VERSE, VERSE}},
        {"peak after a build is a drop even with a small step",
         {{0.6f, 0.0f, 0, 10}, {0.75f, 0.3f, 1, 10}, {0.8f, 0.0f, 2, 10}, {0.6f, 0.0f, 3, 10}},
         {VERSE, BUILD, DROP, VERSE}},
        {"the same step after a chorus is no drop",
         {{0.6f, 0.0f, 0, 10}, {0.75f, 0.0f, 1, 10}, {0.8f, 0.0f, 2, 10}, {0.6f, 0.0f, 3, 10}},
         {VERSE, CHORUS, CHORUS, VERSE}},
        {"peak is the top energy less 0.15 above 0.8",
         {{0.6f, 0.0f, 0, 10}, {0.84f, 0.0f, 1, 10}, {0.6f, 0.0f, 2, 10}, {1.0f, 0.0f, 3, 10}, {0.6f, 0.0f, 4, 10}},
         {VERSE, VERSE, VERSE, DROP, VERSE}},
        {"a quiet middle section is a break",
         {{0.6f, 0.0f, 0, 10}, {0.3f, 0.0f, 1, 10}, {0.6f, 0.0f, 2, 10}},
         {VERSE, BREAK, VERSE}},
        // Group 1's energy is (0.7 * 10 + 0.6 * 30) / 40 = 0.625, below 0.65: no chorus.
        {"a chorus needs a loud group",
         {{0.5f, 0.0f, 0, 10}, {0.7f, 0.0f, 1, 10}, {0.5f, 0.0f, 2, 10}, {0.6f, 0.0f, 1, 30}, {0.5f, 0.0f, 3, 10}},
         {INTRO, VERSE, VERSE, VERSE, VERSE}},
        // Group 1 averages 0.7 but the loudest group (0.9) sets the top at 0.8.
        {"a chorus needs a group near the top",
         {{0.5f, 0.0f, 0, 10}, {0.7f, 0.0f, 1, 10}, {0.9f, 0.0f, 2, 10}, {0.6f, 0.0f, 3, 10}},
         {INTRO, VERSE, DROP, VERSE}},
    };
    for (const Case& c : cases) {
        std::vector<Segment> sections;
        double t = 0;
        for (const Sec& s : c.sections) {
            Segment seg;
            // Sections are laid end to end from 0. The assignment sets the end and moves t on in
            // one step.
            seg.start = t;
            seg.end = t += s.length;
            seg.energy = s.energy;
            seg.rise = s.rise;
            seg.group = s.group;
            sections.push_back(seg);
        }
        giveKinds(sections);
        std::vector<int> kinds;
        for (const Segment& s : sections) kinds.push_back(s.kind);
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
}

// Every group starts at 7 so the test shows that groupSections overwrites each section's group.
// The threshold comes from groupThreshold on the same inputs, as it would in the pipeline.
TEST(SectionGroups, ThresholdsTable) {
    struct Sec {
        float level;  // every band of the profile
        float energy;
    };
    struct Case {
        const char* name;
        std::vector<Sec> sections;
        std::vector<int> groups;
    };
    const std::vector<Case> cases = {
        {"repeats share the group of their first appearance",
         {{0.1f, 0.5f}, {0.5f, 0.5f}, {0.1f, 0.5f}, {0.9f, 0.5f}, {0.5f, 0.5f}},
         {0, 1, 0, 2, 1}},
        {"of two sections the second always opens a group", {{0.1f, 0.5f}, {0.11f, 0.5f}}, {0, 1}},
        // 0.4f - 0.2f is exactly 0.2f: the energy test is strict.
        {"the same profile with an energy 0.2 apart opens a group",
         {{0.1f, 0.2f}, {0.1f, 0.4f}, {0.9f, 0.2f}, {0.9f, 0.2f}},
         {0, 1, 2, 2}},
        {"a close profile with an energy 0.15 apart joins",
         {{0.1f, 0.5f}, {0.1f, 0.65f}, {0.9f, 0.5f}, {0.9f, 0.5f}},
         {0, 0, 1, 1}},
        // Threshold 1.2; the third section is 1.12 from the first and 0.88 from the second.
        {"the first group that fits wins, not the nearest",
         {{0.0f, 0.5f}, {0.5f, 0.5f}, {0.28f, 0.5f}, {1.0f, 0.5f}, {1.0f, 0.5f}},
         {0, 1, 0, 2, 2}},
        {"one section is group 0", {{0.3f, 0.3f}}, {0}},
    };
    for (const Case& c : cases) {
        std::vector<Segment> sections(c.sections.size());
        std::vector<BandProfile> profiles;
        for (size_t i = 0; i < c.sections.size(); ++i) {
            sections[i].energy = c.sections[i].energy;
            sections[i].group = 7;
            profiles.push_back(flatProfile(c.sections[i].level));
        }
        groupSections(sections, profiles, groupThreshold(sections, profiles));
        std::vector<int> groups;
        for (const Segment& s : sections) groups.push_back(s.group);
        EXPECT_EQ(groups, c.groups) << c.name;
    }
}

TEST(SectionGroups, DistanceAndThreshold) {
    Segment a, b;
    a.energy = 0.5f;
    b.energy = 0.8f;
    // 16 bands 0.25 apart and an energy step of 0.3: sqrt(16 * 0.0625 + 0.36).
    EXPECT_NEAR(sectionDistance(a, flatProfile(0.25f), b, flatProfile(0.5f)), std::sqrt(1.36), 1e-6);
    // A single section gives a threshold of 0.
    EXPECT_EQ(groupThreshold({a}, {flatProfile(0)}), 0.0f);
}

// Adjacent VERSE runs and BREAK runs collapse into one section each. Runs of CHORUS, INTRO, DROP
// and OUTRO stay as they are. The last merged section must still end where the input did.
TEST(SectionMerge, KindRunsTable) {
    struct Case {
        std::vector<int> kinds;
        std::vector<int> merged;
    };
    const std::vector<Case> cases = {
        {{VERSE, VERSE, CHORUS, BREAK, BREAK, BREAK}, {VERSE, CHORUS, BREAK}},
        {{CHORUS, CHORUS}, {CHORUS, CHORUS}},
        {{INTRO, INTRO, DROP, DROP, OUTRO}, {INTRO, INTRO, DROP, DROP, OUTRO}},
        {{VERSE, BREAK, VERSE, VERSE}, {VERSE, BREAK, VERSE}},
    };
    // One silent 60 s record covers every case, since six 10 s sections fit inside it.
    Analysis a = makeRecord(60);
    for (const Case& c : cases) {
        std::vector<Segment> sections;
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            Segment s;
            s.start = 10.0 * double(i);
            s.end = 10.0 * double(i + 1);
            s.kind = c.kinds[i];
            sections.push_back(s);
        }
        const std::vector<Segment> merged = mergeNeighbours(a, sections);
        std::vector<int> kinds;
        for (const Segment& s : merged) kinds.push_back(s.kind);
        EXPECT_EQ(kinds, c.merged);
        EXPECT_EQ(merged.back().end, sections.back().end);
    }
}

// Energy and highs are length-weighted: (0.4 × 10 + 0.6 × 30) / 40 = 0.55 and (0.2 × 10 + 0.6 ×
// 30) / 40 = 0.5. The rise is measured again from the record over 0..40, not taken from the
// inputs. The group and the moved start come from the first section.
TEST(SectionMerge, LengthWeightedEnergyAndRiseOverTheMergedSpan) {
    Analysis a = makeRecord(40);
    setIntensity(a, 0, 10, 0.4f);
    setIntensity(a, 10, 40, 0.6f);
    Segment first, second;
    first.start = 0;
    first.end = 10;
    first.kind = VERSE;
    first.group = 3;
    first.energy = 0.4f;
    first.highs = 0.2f;
    first.rise = 0;
    first.movedStart = true;
    second.start = 10;
    second.end = 40;
    second.kind = VERSE;
    second.group = 5;
    second.energy = 0.6f;
    second.highs = 0.6f;
    const std::vector<Segment> merged = mergeNeighbours(a, {first, second});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].start, 0.0);
    EXPECT_EQ(merged[0].end, 40.0);
    EXPECT_FLOAT_EQ(merged[0].energy, 0.55f);
    EXPECT_FLOAT_EQ(merged[0].highs, 0.5f);
    EXPECT_FLOAT_EQ(merged[0].rise, 0.2f);  // first quarter 0.4, last quarter 0.6
    EXPECT_EQ(merged[0].group, 3);
    EXPECT_TRUE(merged[0].movedStart);
}

// A flat 0.7 over the whole song is one loud, flat section, which the rules table names CHORUS.
// The stored fingerprint must equal analysisFingerprint of the finished record, and it must not be
// 0.
TEST(BuildSections, NoBoundariesGiveOneSection) {
    Analysis a = makeRecord(30);
    setIntensity(a, 0, 30, 0.7f);
    StructureData structure;
    structure.sharpChangeTimes = {0.0};  // never there on this path, but shows nothing else sets it
    buildSections(a, structure);
    ASSERT_EQ(a.segments.size(), 1u);
    EXPECT_EQ(a.segments[0].start, 0.0);
    EXPECT_EQ(a.segments[0].end, 30.0);
    EXPECT_EQ(a.segments[0].kind, CHORUS);
    EXPECT_EQ(a.segments[0].group, 0);
    EXPECT_EQ(a.sectionStarts, std::vector<double>{0.0});
    EXPECT_EQ(a.fingerprint, analysisFingerprint(a));
    EXPECT_NE(a.fingerprint, 0u);
}

// The boundaries cut six 12 s parts. Parts 2 and 3 (0.25 and 0.3) both join the intro's group 0,
// become breaks and merge. The merged section has energy (0.25 + 0.3) / 2 = 0.275. Its rise is the
// 36..48 quarter's 0.3 less the 24..36 quarter's 0.25, which is 0.05. Its highs are (0.12 + 0.1) /
// 2 = 0.11. The change time 24.02 marks its start as moved, while 47.0 is too far from 48.
TEST(BuildSections, CutsMeasuresGroupsNamesAndMerges) {
    // Quiet intro, loud drop, two quiet parts like the intro, a part like the drop but less
    // loud, and a middling end: the two quiet neighbours merge into one break.
    struct Part {
        float level;
        float energy;
    };
    const Part parts[] = {{0.1f, 0.2f}, {0.8f, 1.0f}, {0.12f, 0.25f}, {0.1f, 0.3f}, {0.8f, 0.82f}, {0.45f, 0.55f}};
    Analysis a = makeRecord(72);
    for (int i = 0; i < 6; ++i) {
        setBands(a, 12.0 * i, 12.0 * (i + 1), parts[i].level);
        setIntensity(a, 12.0 * i, 12.0 * (i + 1), parts[i].energy);
    }
    StructureData structure;
    structure.boundaries = {12, 24, 36, 48, 60};
    structure.sharpChangeTimes = {24.02, 47.0};
    buildSections(a, structure);

    std::vector<int> kinds, groups;
    for (const Segment& s : a.segments) {
        kinds.push_back(s.kind);
        groups.push_back(s.group);
    }
    EXPECT_EQ(kinds, (std::vector<int>{INTRO, DROP, BREAK, CHORUS, VERSE}));
    EXPECT_EQ(groups, (std::vector<int>{0, 1, 0, 1, 2}));
    // The section starts are taken after merging, so 36 is gone.
    EXPECT_EQ(a.sectionStarts, (std::vector<double>{0, 12, 24, 48, 60}));
    ASSERT_EQ(a.segments.size(), 5u);
    EXPECT_EQ(a.segments[2].end, 48.0);
    EXPECT_FLOAT_EQ(a.segments[2].energy, 0.275f);
    EXPECT_FLOAT_EQ(a.segments[2].rise, 0.05f);
    EXPECT_NEAR(a.segments[2].highs, 0.11f, 1e-6);
    EXPECT_EQ(a.segments[4].end, 72.0);
    EXPECT_FALSE(a.segments[1].movedStart);
    EXPECT_TRUE(a.segments[2].movedStart);
    EXPECT_FALSE(a.segments[3].movedStart);
    for (size_t i = 1; i < a.segments.size(); ++i) EXPECT_EQ(a.segments[i].start, a.segments[i - 1].end);
}

TEST(Fingerprint, FeedsTheRoundedValuesLowestByteFirst) {
    Analysis a = makeRecord(12);  // 48 frames: every frame is sampled
    a.bpm = 120.5f;               // halves round away from zero
    a.key = 9;
    a.minor = true;
    a.duration = 2.5f;
    for (size_t i = 0; i < a.frames.size(); ++i) {
        a.intensity[i] = 0.5f;  // 7 x 0.5 = 3.5 -> 4
        a.frames[i].low = 0.5f;
        a.frames[i].high = i == 47 ? 0.1f : 0.5f;
    }
    std::vector<int64_t> values = {121, 19, 3};
    for (int k = 0; k < 48; ++k) {
        values.push_back(4);
        values.push_back(16 * 2 + (k == 47 ? 0 : 2));
    }
    EXPECT_EQ(analysisFingerprint(a), expectedFingerprint(values));

    // A negative key sign-extends into all eight bytes.
    a.key = -3;
    a.minor = false;
    // Key -3 in major gives -3 × 2 = -6, which expectedFingerprint writes as eight sign-extended
    // bytes.
    values[1] = -6;
    EXPECT_EQ(analysisFingerprint(a), expectedFingerprint(values));
}

// The tempo enters only after rounding: 119.6 and 120.4 both give 120, and 120.6 gives 121. Each
// change below is undone before the next one, so each check tests a single field against the same
// base.
TEST(Fingerprint, Sensitivity) {
    Analysis a = makeRecord(100);  // 400 frames; frame 8 is sampled (k = 1), frame 9 is not
    for (size_t i = 0; i < a.frames.size(); ++i) {
        a.intensity[i] = float(i % 7) / 7.0f;
        a.frames[i].low = 0.16f;
        a.frames[i].high = 0.4f;
    }
    a.bpm = 119.6f;
    const uint64_t base = analysisFingerprint(a);
    a.bpm = 120.4f;
    EXPECT_EQ(analysisFingerprint(a), base);
    a.bpm = 120.6f;
    EXPECT_NE(analysisFingerprint(a), base);
    a.bpm = 120.0f;

    // Frame 9 is not sampled, so changing it leaves the hash alone, while the same change on the
    // sampled frame 8 alters it.
    a.frames[9].low = 0.17f;
    EXPECT_EQ(analysisFingerprint(a), base);
    a.frames[8].low = 0.17f;
    EXPECT_NE(analysisFingerprint(a), base);
    a.frames[8].low = 0.16f;

    a.minor = true;
    EXPECT_NE(analysisFingerprint(a), base);
}
