// Boundary refinement: the run and split rules, the models against hand-made beat rows, the
// downbeat re-vote, the spacing and final filter, the alignment to intensity drops and rises,
// and both boundary stages together on synthetic songs in clearly different parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "analysis/structure.h"

namespace {

constexpr double kHop48k = 512.0 / 48000;
constexpr int kFramesPerBeat = 24;  // 0.256 s per beat

// A song of nb beats, 24 frames each, whose every frame of beat i holds value(i, f) for the
// 16 bands (f = 0..15) and value(i, 16) / 2 as loudness, so the beat rows are value(i, f).
Analysis beatSong(int nb, const std::function<float(int, int)>& value) {
    Analysis a;
    a.hopSeconds = kHop48k;
    const int N = kFramesPerBeat * (nb + 1);
    a.frames.resize(size_t(N));
    for (int i = 0; i < N; ++i) {
        const int beat = std::min(nb - 1, i / kFramesPerBeat);
        FrameFeatures& fr = a.frames[i];
        for (int f = 0; f < 16; ++f) fr.bands[f] = value(beat, f);
        fr.loudness = value(beat, 16) / 2;
        fr.low = fr.bands[0];
    }
    for (int i = 0; i < nb; ++i) a.beats.push_back(kFramesPerBeat * i * kHop48k);
    a.intensity.assign(size_t(N), 0.5f);
    a.duration = float(N * kHop48k);
    a.bpm = float(60 / (kFramesPerBeat * kHop48k));
    return a;
}

// Level `base` with a small ripple over beats and features, stepping by `step` from beat `at`.
std::function<float(int, int)> stepRows(int at, float base, float step) {
    return [=](int i, int f) { return base + (i >= at ? step : 0.0f) + 0.05f * float((i + f) % 3 - 1); };
}

std::vector<FeatureRow> rowsOf(const Analysis& a) {
    StructureData s;
    Analysis copy = a;
    findBoundaries(copy, s);
    return beatFeatureRows(a, s);
}

}  // namespace

TEST(BeatIndex, CountsBeatsAtOrBeforeTheTime) {
    const std::vector<double> beats = {1.0, 1.5, 2.0, 2.5};
    const std::pair<double, int> cases[] = {{-5, 0}, {0.99, 0}, {1.0, 0}, {1.49, 0}, {1.5, 1},
                                            {2.2, 2}, {2.5, 3}, {100, 3}};
    for (auto [x, expected] : cases) EXPECT_EQ(beatIndex(beats, x), expected) << x;
}

TEST(RefineRules, RunRuleFiresOnASustainedSharpChange) {
    struct Case {
        const char* what;
        std::vector<double> dB;
        std::vector<char> isNew;
        int expected;
    };
    const double thr = 1.8;
    const Case cases[] = {
        {"every beat far and new: fires at the start", {5, 5, 5, 5, 5}, {1, 1, 1, 1, 1}, 0},
        {"steps back over beats above thr", {1, 2, 2.5, 4, 4, 4, 4, 4}, {0, 1, 1, 1, 1, 1, 1, 1}, 1},
        {"exactly 2 x thr and 3 of 4 new", {3.6, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 0, 0}, 0},
        {"5 of 8 new is not sustained", {4, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}, -1},
        {"window cut at the range's end", {0, 0, 4}, {0, 0, 1}, 2},
        {"a later beat fires", {4, 1, 1, 1, 4, 4, 4, 4}, {1, 0, 0, 0, 1, 1, 1, 1}, 4},
        {"nothing reaches 2 x thr", {3.5, 3.5, 3.5, 3.5}, {1, 1, 1, 1}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(runRule(c.dB, c.isNew, thr), c.expected) << c.what;
}

TEST(RefineRules, SplitRuleTakesTheFirstFewestErrors) {
    const std::pair<std::vector<char>, int> cases[] = {
        {{0, 0, 1, 1, 1}, 2},  // 0 errors
        {{0, 1, 0, 1}, 1},     // errors 2, 1, 2, 1, 2
        {{1, 1, 1, 1}, 0},
        {{0, 0, 0, 0}, 4},     // the split may sit at the range's end
        {{}, 0},
    };
    for (const auto& [flags, expected] : cases) EXPECT_EQ(splitRule(flags), expected);
}

TEST(RefineRules, DownbeatRevoteNeedsAMajority) {
    struct Case {
        std::vector<int> refined;
        int phase;
        int expected;
    };
    const Case cases[] = {
        {{5, 9, 13, 6}, 0, 1},      // 3 of 4 on remainder 1
        {{4, 9, 14}, 3, 3},         // one vote each: unchanged
        {{1, 5}, 3, 3},             // fewer than 3 boundaries: no vote
        {{0, 4, 1, 5}, 2, 2},       // 2 of 4 is no majority
        {{0, 4, 8, 1, 5}, 2, 0},
        {{3, 7, 11}, 0, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(revoteDownbeatPhase(c.refined, c.phase), c.expected);
}

TEST(FinalFilter, SpacingAndMargins) {
    const std::pair<float, double> spacing[] = {{120, 6.0}, {50, 9.6}, {30, 12.0}, {40, 12.0}, {60, 8.0},
                                                {NAN, 12.0}};
    for (auto [bpm, expected] : spacing) EXPECT_DOUBLE_EQ(boundarySpacing(bpm), expected) << bpm;

    struct Case {
        std::vector<double> sorted;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {{4.0, 10, 16, 21.9, 95.9, 96.0}, {10, 16, 95.9}},  // 4 and duration - 4 are outside
        {{10, 10}, {10}},                                   // two boundaries on one beat
        {{10, 14, 17}, {10, 17}},                           // spacing counts from the last kept
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(filterBoundaries(c.sorted, 100.0, 6.0), c.expected);
}

TEST(Refinement, ModelsPlaceTheBoundaryOnTheChangingBeat) {
    // Rows step from level 0.3 to 0.7 at beat 40; the selection put the boundary at beat 36.
    const Analysis sharp = beatSong(80, stepRows(40, 0.3f, 0.4f));
    const std::vector<FeatureRow> rows = rowsOf(sharp);
    ASSERT_EQ(rows.size(), 80u);
    EXPECT_NEAR(rows[10][3], 0.3f + 0.05f * float((10 + 3) % 3 - 1), 1e-6);
    EXPECT_EQ(rows[79], rows[78]);
    const std::vector<double>& beats = sharp.beats;
    const double end = sharp.duration;

    struct Case {
        const char* what;
        double prev, next;
        int expected;
        bool sharpChange;
    };
    const Case cases[] = {
        {"open song: run rule", 0.0, end, 40, true},
        {"previous 3 beats back: fallback model before", beats[33], end, 40, true},
        {"next 9 beats on: fallback model after", 0.0, beats[45], 40, true},
        {"next 8 beats on: no model after, stays", 0.0, beats[44], 36, false},
    };
    for (const Case& c : cases) {
        std::vector<double> sharpTimes;
        EXPECT_EQ(refineBoundary(beats, rows, c.prev, beats[36], c.next, sharpTimes), c.expected) << c.what;
        EXPECT_EQ(sharpTimes, c.sharpChange ? std::vector<double>{beats[c.expected]} : std::vector<double>{})
            << c.what;
    }

    // A step too small to reach twice the threshold is placed by the split rule, not marked sharp.
    const Analysis gentle = beatSong(80, stepRows(40, 0.3f, 0.2f));
    std::vector<double> sharpTimes;
    EXPECT_EQ(refineBoundary(gentle.beats, rowsOf(gentle), 0.0, gentle.beats[36], end, sharpTimes), 40);
    EXPECT_TRUE(sharpTimes.empty());
}

TEST(Refinement, ReadsNeighboursAsSelectedAndDropsBoundariesOnOneBeat) {
    Analysis a = beatSong(80, stepRows(40, 0.3f, 0.4f));
    StructureData s;
    findBoundaries(a, s);
    // Both find the change at beat 40; the second is refined against the first as selected (beat 32).
    s.boundaries = {a.beats[32], a.beats[48]};
    refineBoundaries(a, s);
    EXPECT_EQ(s.boundaries, std::vector<double>{a.beats[40]});
    EXPECT_EQ(s.sharpChangeTimes, (std::vector<double>{a.beats[40], a.beats[40]}));
}

namespace {

// 100 beats; intensity `before` up to beat 40 and `after` from it; levels per beat given.
Analysis alignSong(float before, float after) {
    Analysis a = beatSong(100, [](int, int) { return 0.5f; });
    for (size_t i = 0; i < a.frames.size(); ++i) a.intensity[i] = int(i) < 40 * kFramesPerBeat ? before : after;
    return a;
}

}  // namespace

TEST(Alignment, DropMovesToTheFirstTwoQuietBeats) {
    const Analysis a = alignSong(1.0f, 0.5f);
    std::vector<float> low(100, 0.8f), loud(100, 0.8f);
    loud[41] = 0.2f;  // one quiet beat alone is not enough
    for (int j = 43; j < 100; ++j) low[j] = 0.2f;

    struct Case {
        const char* what;
        std::vector<int> at;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"open region", {40}, {43}},
        {"region of 8 beats", {32, 40}, {32, 43}},
        {"region of 7 beats stays", {33, 40}, {33, 40}},
    };
    for (const Case& c : cases) {
        std::vector<double> b, expected;
        for (int i : c.at) b.push_back(a.beats[i]);
        for (int i : c.expected) expected.push_back(a.beats[i]);
        std::vector<double> sharpTimes = {a.beats[40] + 0.04, a.beats[40] - 0.2};
        alignBoundaries(a, low, loud, b, sharpTimes);
        EXPECT_EQ(b, expected) << c.what;
        // The mark on a moved boundary moves with it; one farther away stays.
        EXPECT_EQ(sharpTimes[0], expected.back() == a.beats[43] ? a.beats[43] : a.beats[40] + 0.04) << c.what;
        EXPECT_EQ(sharpTimes[1], a.beats[40] - 0.2);
    }
}

TEST(Alignment, RiseMovesToWhereTheLevelArrives) {
    const Analysis a = alignSong(0.2f, 0.8f);
    std::vector<float> low(100, 0.2f), loud(100, 0.2f);
    for (int j = 40; j < 43; ++j) low[j] = loud[j] = 0.3f;
    for (int j = 43; j < 100; ++j) low[j] = loud[j] = 0.9f;

    struct Case {
        const char* what;
        std::vector<int> at;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"open region", {40}, {43}},
        {"region of 8 beats, 16 on", {40, 64}, {43, 64}},
        {"region of 7 beats stays", {40, 63}, {40, 63}},
    };
    for (const Case& c : cases) {
        std::vector<double> b, expected, none;
        for (int i : c.at) b.push_back(a.beats[i]);
        for (int i : c.expected) expected.push_back(a.beats[i]);
        alignBoundaries(a, low, loud, b, none);
        EXPECT_EQ(b, expected) << c.what;
    }

    // A change of intensity between -0.15 and 0.05 moves nothing.
    const Analysis flat = alignSong(0.5f, 0.54f);
    std::vector<double> b = {flat.beats[40]};
    std::vector<double> none;
    alignBoundaries(flat, low, loud, b, none);
    EXPECT_EQ(b, std::vector<double>{flat.beats[40]});
}

TEST(Refinement, EveryIndexStaysInRangeForShortSongs) {
    // Songs of exactly 16 beats and a little more, boundaries on every beat and pair of beats,
    // including two on one beat; the sanitizer build checks the indices.
    for (int nb : {16, 17, 21, 40}) {
        Analysis song = beatSong(nb, stepRows(nb / 2, 0.2f, 0.5f));
        for (size_t i = 0; i < song.intensity.size(); ++i)
            song.intensity[i] = float(i % 97) / 97;  // drops and rises everywhere
        StructureData base;
        findBoundaries(song, base);
        for (int i = 0; i < nb; ++i)
            for (int j = i; j < nb; ++j) {
                // Only the boundaries, the marks and the phase change, so the song is reused.
                Analysis& a = song;
                StructureData& s = base;
                a.downbeatPhase = 0;
                s.boundaries = {a.beats[i], a.beats[j]};
                refineBoundaries(a, s);
                ASSERT_TRUE(std::is_sorted(s.boundaries.begin(), s.boundaries.end()));
                for (double t : s.boundaries) {
                    ASSERT_GT(t, 4.0);
                    ASSERT_LT(t, double(a.duration) - 4);
                }
                ASSERT_GE(a.downbeatPhase, 0);
                ASSERT_LT(a.downbeatPhase, 4);
            }
    }
}

namespace {

struct SongPart {
    int beats;          // length in beats, a whole number of bars
    float profile[4];   // band levels, spread over the 16 bands in four groups
    float loudness;
};

// A 120 BPM song made of parts with different timbre and loudness; bars start on beats
// 1, 5, 9, ... (their beats carry more low end and onset). Intensity follows loudness and
// onset smoothed over a few seconds, as the tone stage makes it.
Analysis partsSong(const std::vector<SongPart>& parts, std::vector<double>& changes) {
    Analysis a;
    a.hopSeconds = kHop48k;
    int total = 1;  // one lead-in beat before the first bar start
    for (const SongPart& p : parts) total += p.beats;
    const int N = int(std::lround((total + 2) * 0.5 / kHop48k));
    a.frames.resize(size_t(N));
    std::vector<int> beatFrame;
    for (int k = 0; k < total + 3; ++k) beatFrame.push_back(int(std::lround(k * 0.5 / kHop48k)));
    for (int k = 0; k < total; ++k) a.beats.push_back(beatFrame[k] * kHop48k);

    std::vector<int> partOfBeat(size_t(total + 3), int(parts.size()) - 1);
    int k = 1;
    partOfBeat[0] = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        if (p > 0) changes.push_back(a.beats[k]);
        for (int n = 0; n < parts[p].beats; ++n) partOfBeat[k++] = int(p);
    }
    std::vector<float> x(static_cast<size_t>(N), 0.0f);
    for (int beat = 0; beat < total + 2; ++beat) {
        const SongPart& part = parts[partOfBeat[beat]];
        for (int i = beatFrame[beat]; i < std::min(N, beatFrame[beat + 1]); ++i) {
            FrameFeatures& f = a.frames[i];
            const float ripple = 0.04f * std::sin(float(i) * 0.37f);
            for (int b = 0; b < 16; ++b) f.bands[b] = std::clamp(part.profile[b / 4] + ripple, 0.0f, 1.0f);
            f.loudness = std::clamp(part.loudness + ripple, 0.0f, 1.0f);
            const bool onBeat = i == beatFrame[beat];
            f.onset = onBeat ? (beat % 4 == 1 ? 1.0f : 0.6f) : 0.05f;
            f.low = (f.bands[0] + f.bands[1] + f.bands[2] + f.bands[3]) * 0.25f;
            if (onBeat && beat % 4 == 1) f.low = std::min(1.0f, f.low + 0.3f);
            x[i] = 0.7f * f.loudness + 0.3f * f.onset;
        }
    }
    // Two box smoothings of 2.5 s and 1.5 s, then scaled to 0..1.
    for (double radiusSeconds : {2.5, 1.5}) {
        const int r = int(radiusSeconds / kHop48k);
        std::vector<double> P(size_t(N) + 1, 0.0);
        for (int i = 0; i < N; ++i) P[i + 1] = P[i] + x[i];
        for (int i = 0; i < N; ++i) {
            const int hi = std::min(N, i + r + 1), lo = std::max(0, i - r);
            x[i] = float((P[hi] - P[lo]) / (hi - lo));
        }
    }
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    a.intensity.resize(size_t(N));
    for (int i = 0; i < N; ++i) a.intensity[i] = (x[i] - *lo) / std::max(0.001f, *hi - *lo);
    a.duration = float(N * kHop48k);
    a.bpm = 120;
    return a;
}

}  // namespace

TEST(BoundaryStages, SynthesisedPartsAreCutWithinABarOfTheirChanges) {
    const SongPart verse = {64, {0.6f, 0.4f, 0.3f, 0.1f}, 0.45f};
    const SongPart chorus = {64, {0.8f, 0.7f, 0.6f, 0.5f}, 0.85f};
    const SongPart quiet = {48, {0.2f, 0.5f, 0.2f, 0.05f}, 0.2f};
    std::vector<double> changes;
    Analysis a = partsSong({verse, chorus, quiet, chorus}, changes);
    ASSERT_EQ(changes.size(), 3u);

    StructureData s;
    findBoundaries(a, s);
    EXPECT_EQ(a.downbeatPhase, 1);
    refineBoundaries(a, s);
    EXPECT_EQ(a.downbeatPhase, 1);
    ASSERT_EQ(s.boundaries.size(), changes.size());
    for (size_t i = 0; i < changes.size(); ++i) EXPECT_NEAR(s.boundaries[i], changes[i], 2.0) << i;
    for (double t : s.boundaries) EXPECT_EQ(std::count(a.beats.begin(), a.beats.end(), t), 1) << t;
}
