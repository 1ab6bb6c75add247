// Names and time queries on the Analysis record: the section and key names, and the values
// the viewer reads at a play time, including before, between and past the song's data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace {

// Kinds 0 to 6 each have a name; 7, -1 and 1000 are checked to give an empty name rather than
// reading past the table.
TEST(Names, SectionAndKeyNames) {
    const std::vector<std::pair<int, std::string>> sections = {
        {0, "INTRO"}, {1, "VERSE"}, {2, "BUILD"}, {3, "CHORUS"}, {4, "DROP"},
        {5, "BREAK"}, {6, "OUTRO"}, {7, ""},      {-1, ""},      {1000, ""},
    };
    for (const auto& [kind, name] : sections) EXPECT_EQ(sectionName(kind), name) << "kind " << kind;

    struct KeyCase {
        int key;
        bool minor;
        std::string name;
    };
    // The key is taken round the twelve pitch classes in both directions: -3 names A, 13 names C#,
    // -12 names C and -13 names B. The minor flag only picks MINOR or MAJOR.
    const std::vector<KeyCase> keys = {
        {0, false, "C MAJOR"},  {9, true, "A MINOR"},  {-3, false, "A MAJOR"},  {13, true, "C# MINOR"},
        {11, false, "B MAJOR"}, {-12, true, "C MINOR"}, {-13, false, "B MAJOR"}, {6, false, "F# MAJOR"},
    };
    for (const KeyCase& c : keys) EXPECT_EQ(keyName(c.key, c.minor), c.name) << c.key << " " << c.minor;
}

// Every band, the three band groups and the loudness share one level, so a single number checks
// how a query blends frames.
FrameFeatures frameWith(float level, float onset) {
    FrameFeatures f;
    for (float& b : f.bands) b = level;
    f.low = f.mid = f.high = level;
    f.loudness = level;
    f.onset = onset;
    return f;
}

// Four frames 0.01 s apart: loudness 0.1, 0.3, 0.5, 0.9 and onsets 0.2, 0.6, 0.1, 0.4.
Analysis withFrames() {
    Analysis a;
    a.hopSeconds = 0.01;
    a.frames = {frameWith(0.1f, 0.2f), frameWith(0.3f, 0.6f), frameWith(0.5f, 0.1f), frameWith(0.9f, 0.4f)};
    return a;
}

// Only beats, tempo and anchor are set; every other field keeps its default.
Analysis withBeats(std::vector<double> beats, float bpm, double anchor) {
    Analysis a;
    a.beats = std::move(beats);
    a.bpm = bpm;
    a.anchorBeat = anchor;
    return a;
}

Analysis withStarts(std::vector<double> starts, float duration) {
    Analysis a;
    a.sectionStarts = std::move(starts);
    a.duration = duration;
    return a;
}

// Each segment lasts one second from its start, and all are VERSE; segmentAt is checked by the
// index it returns, not by the segment's contents.
Analysis withSegments(std::vector<double> starts) {
    Analysis a;
    for (double s : starts) a.segments.push_back(Segment{s, s + 1, VERSE, 0, 0, 0, 0, false});
    return a;
}

// Three values 0.5 s apart: t 0.99 is 1.98 hops, truncated to index 1, which gives 0.2.
Analysis withIntensity() {
    Analysis a;
    a.hopSeconds = 0.5;
    a.intensity = {0.1f, 0.2f, 0.7f};
    return a;
}

using Query = std::function<double(const Analysis&, double)>;
// Each query is wrapped to return a double, so that one table of cases can check queries of
// different return types.
const Query loudness = [](const Analysis& a, double t) { return frameAt(a, t).loudness; };
const Query band5 = [](const Analysis& a, double t) { return frameAt(a, t).bands[5]; };
const Query onset = [](const Analysis& a, double t) { return frameAt(a, t).onset; };
const Query segment = [](const Analysis& a, double t) { return segmentAt(a, t); };
const Query beat = [](const Analysis& a, double t) { return beatPositionAt(a, t); };
const Query intensity = [](const Analysis& a, double t) { return intensityAt(a, t); };
const Query sectionIndex = [](const Analysis& a, double t) { return sectionIndexAt(a, t); };
const Query progress = [](const Analysis& a, double t) { return sectionProgressAt(a, t); };

TEST(TimeQueries, AnswerEveryTime) {
    struct Case {
        const char* what;
        Analysis analysis;
        Query query;
        double t;
        double expected;
    };
    const Analysis frames = withFrames();
    const Analysis threeBeats = withBeats({1.0, 1.5, 2.0}, 120, 1.5);
    const Analysis slowBeats = withBeats({1.0, 1.5, 2.0}, 20, 1.5);
    const Analysis oneBeat = withBeats({3.0}, 120, 3.0);
    const Analysis starts = withStarts({0, 10}, 30);
    const float tol = 1e-6f;
    // Worked numbers: loudness at 0.005 s is halfway from 0.1 to 0.3, giving 0.2; band 5 at 0.0075
    // s is three quarters of the way, 0.1 + 0.75 * 0.2 = 0.25. At 120 BPM the period is 0.5 s, so
    // 2.5 s is one period past beat 2, position 3. A tempo of 20 or NaN is expected to behave as
    // 30 BPM, a period of 2 s: 3.0 s is 2 + 1/2 = 2.5. With starts 0 and 10 in a 30 s song, 20 s
    // is 10 s into a 20 s section, progress 0.5.
    const std::vector<Case> cases = {
        {"no frames: zeros", Analysis{}, loudness, 1.0, 0.0},
        {"t 0: first frame", frames, loudness, 0.0, 0.1f},
        {"t 0: first frame's onset", frames, onset, 0.0, 0.2f},
        {"before the song: first frame", frames, loudness, -5.0, 0.1f},
        {"on frame 1: its level", frames, loudness, 0.01, 0.3f},
        {"on frame 1: larger onset of 1 and 2", frames, onset, 0.01, 0.6f},
        {"on frame 2: larger onset of 2 and 3", frames, onset, 0.02, 0.4f},
        {"between 0 and 1: onset not interpolated", frames, onset, 0.0025, 0.6f},
        {"between 0 and 1: loudness interpolated", frames, loudness, 0.005, 0.2f},
        {"between 0 and 1: bands interpolated", frames, band5, 0.0075, 0.25f},
        {"last frame's time: last frame", frames, loudness, 0.03, 0.9f},
        {"past the end: last frame", frames, onset, 10.0, 0.4f},
        {"no segments", Analysis{}, segment, 5.0, 0},
        {"before the first segment", withSegments({0, 10, 20}), segment, -1.0, 0},
        {"on a segment start", withSegments({0, 10, 20}), segment, 10.0, 1},
        {"past the last segment", withSegments({0, 10, 20}), segment, 99.0, 2},
        {"between beats", threeBeats, beat, 1.25, 0.5},
        {"after the last beat", threeBeats, beat, 2.5, 3.0},
        {"before the first beat", threeBeats, beat, 0.5, -1.0},
        {"on the first beat", threeBeats, beat, 1.0, 0.0},
        {"slow tempo: period 2 s after", slowBeats, beat, 3.0, 2.5},
        {"slow tempo: period 2 s before", slowBeats, beat, 0.0, -0.5},
        {"inside the beats the grid decides", slowBeats, beat, 1.75, 1.5},
        {"one beat: from the anchor", oneBeat, beat, 4.0, 2.0},
        {"no beats: from 0 at the tempo", withBeats({}, 120, 0), beat, 1.0, 2.0},
        {"tempo not a number counts as 30", withBeats({}, std::nanf(""), 0), beat, 4.0, 2.0},
        {"no intensity: 0.3", Analysis{}, intensity, 1.0, 0.3f},
        {"intensity before the song", withIntensity(), intensity, -1.0, 0.1f},
        {"intensity truncated", withIntensity(), intensity, 0.99, 0.2f},
        {"intensity past the end", withIntensity(), intensity, 100.0, 0.7f},
        {"no section starts: index 0", Analysis{}, sectionIndex, 5.0, 0},
        {"section index", starts, sectionIndex, 10.0, 1},
        {"section index before the first", withStarts({2, 10}, 30), sectionIndex, 1.0, 0},
        {"progress in the first section", starts, progress, 5.0, 0.5f},
        {"progress in the last section", starts, progress, 20.0, 0.5f},
        {"progress past the end", starts, progress, 40.0, 1.0f},
        {"progress before the start", starts, progress, -1.0, 0.0f},
        {"progress without starts: whole song", withStarts({}, 30), progress, 15.0, 0.5f},
    };
    // The tolerance covers the interpolated cases, whose float arithmetic need not land exactly on
    // the double expected.
    for (const Case& c : cases) EXPECT_NEAR(c.query(c.analysis, c.t), c.expected, tol) << c.what;
}

// Times no player gives, but that must not read outside the records (ASan): NaN and times far
// past any song.
TEST(TimeQueries, NotANumberAndHugeTimesStayInside) {
    // A NaN time lands on the last frame instead of indexing with it, while the beat position
    // carries the NaN through. 1e300 s at a 0.5 s period counts more than 1e300 beats.
    const Analysis frames = withFrames();
    const Analysis threeBeats = withBeats({1.0, 1.5, 2.0}, 120, 1.5);
    const double nan = std::nan("");
    EXPECT_EQ(frameAt(frames, nan).loudness, 0.9f);
    EXPECT_EQ(frameAt(frames, 1e300).loudness, 0.9f);
    EXPECT_TRUE(std::isnan(beatPositionAt(threeBeats, nan)));
    EXPECT_GT(beatPositionAt(threeBeats, 1e300), 1e300);
    EXPECT_EQ(intensityAt(withIntensity(), 1e300), 0.7f);
}

}  // namespace
