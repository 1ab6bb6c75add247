// Tempo and beat grid: the tracker run on hand-made onset curves (silence, impulse trains at
// known periods, random curves), and synthesised click tracks taken through the whole analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stages.h"

namespace {

struct Tracked {
    Analysis analysis;
    std::vector<long> beatFrames;
};

Tracked track(const std::vector<float>& onsets, unsigned int rate) {
    Tracked out;
    out.analysis.hopSeconds = 512.0 / rate;
    FrameStageData data;
    data.onsetStrength = onsets;
    trackBeats(out.analysis, data);
    for (double b : out.analysis.beats) out.beatFrames.push_back(std::lround(b / out.analysis.hopSeconds));
    return out;
}

std::vector<float> impulses(size_t n, long first, long period) {
    std::vector<float> o(n, 0.0f);
    for (long i = first; i < long(n); i += period) o[size_t(i)] = 1.0f;
    return o;
}

float bpmOfLag(double lag, unsigned int rate) { return float(60.0 / (lag * (512.0 / rate))); }

// The beat period in frames as the tracker held it, recovered from bpm.
double periodOf(const Analysis& a) { return 60.0 / (double(a.bpm) * a.hopSeconds); }

// Every beat a whole frame, strictly ascending, consecutive beats between half and twice the period.
void expectWellFormedGrid(const Tracked& t) {
    const Analysis& a = t.analysis;
    ASSERT_FALSE(a.beats.empty());
    const float period = float(periodOf(a));
    for (size_t i = 0; i < a.beats.size(); ++i) {
        EXPECT_EQ(a.beats[i], double(t.beatFrames[i]) * a.hopSeconds) << "beat " << i;
        if (i == 0) continue;
        const long gap = t.beatFrames[i] - t.beatFrames[i - 1];
        EXPECT_GE(gap, lroundf(0.5f * period)) << "beat " << i;
        EXPECT_LE(gap, lroundf(period + period)) << "beat " << i;
    }
    EXPECT_EQ(a.anchorBeat, a.beats[a.beats.size() / 2]);
}

}  // namespace

TEST(TrackBeats, SilenceTakesTheShortestLagAndOneBeatAtTheEnd) {
    struct Case {
        unsigned int rate;
        int lagMin;
    } cases[] = {{48000, 29}, {44100, 27}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const size_t n = 600;
        const Tracked t = track(std::vector<float>(n, 0.0f), c.rate);
        EXPECT_EQ(t.analysis.bpm, bpmOfLag(c.lagMin, c.rate));
        ASSERT_EQ(t.analysis.beats.size(), 1u);
        EXPECT_EQ(t.analysis.beats[0], double(n - 1) * (512.0 / c.rate));
        EXPECT_EQ(t.analysis.anchorBeat, t.analysis.beats[0]);
    }
    EXPECT_NEAR(track(std::vector<float>(100, 0.0f), 48000).analysis.bpm, 194.0f, 0.1f);
}

// The slowest lag of the range (60 BPM and one frame) is reachable and taken exactly: no parabola
// at the range's end. A train one frame slower lies beyond every lag of the range: at 48 kHz none
// of its lag, double or half reaches it, so it counts as silence; at 44.1 kHz its half does.
TEST(TrackBeats, LongestLagEndsTheRange) {
    struct Case {
        unsigned int rate;
        int lagMax;
        int beyondLag;
    } cases[] = {{48000, 94, 29}, {44100, 87, 44}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const Tracked at = track(impulses(4000, 5, c.lagMax), c.rate);
        EXPECT_EQ(at.analysis.bpm, bpmOfLag(c.lagMax, c.rate));
        const Tracked beyond = track(impulses(4000, 5, c.lagMax + 1), c.rate);
        EXPECT_EQ(beyond.analysis.bpm, bpmOfLag(c.beyondLag, c.rate));
    }
}

// An impulse train votes at every multiple of its period. Where twice the period is a lag of the
// range and the preference for 115 BPM favours it enough, the double wins (30 frames at 48 kHz
// give 60); otherwise the period itself does, and every beat falls on an impulse.
TEST(TrackBeats, ImpulseTrainGivesItsPeriodAndItsBeats) {
    struct Case {
        unsigned int rate;
        long period;
        long first;
        long lag;
    } cases[] = {{48000, 40, 0, 40},  {48000, 44, 3, 44},  {48000, 47, 20, 47}, {48000, 56, 11, 56},
                 {48000, 70, 1, 70},  {48000, 84, 60, 84}, {48000, 30, 2, 60},  {48000, 36, 3, 72},
                 {44100, 40, 9, 40},  {44100, 60, 17, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, period " << c.period);
        const size_t n = 2500;
        const Tracked t = track(impulses(n, c.first, c.period), c.rate);
        // Neighbouring lags hold nothing, so the parabola leaves the lag where it is.
        EXPECT_EQ(t.analysis.bpm, bpmOfLag(double(c.lag), c.rate));
        std::vector<long> expected;
        for (long i = c.first; i < long(n); i += c.lag) expected.push_back(i);
        EXPECT_EQ(t.beatFrames, expected);
        expectWellFormedGrid(t);
    }
}

// A train at 50.5 frames puts equal weight on lags 50 and 51; the parabola finds the middle.
TEST(TrackBeats, FractionalPeriodIsRefined) {
    std::vector<float> o(3000, 0.0f);
    for (int k = 0; k * 50.5 < 2990; ++k) o[size_t(std::lround(k * 50.5 + 4))] = 1.0f;
    const Tracked t = track(o, 48000);
    EXPECT_NEAR(periodOf(t.analysis), 50.5, 0.05);
    for (size_t i = 1; i < t.beatFrames.size(); ++i) {
        const long gap = t.beatFrames[i] - t.beatFrames[i - 1];
        EXPECT_TRUE(gap == 50 || gap == 51) << "gap " << gap << " at beat " << i;
    }
    expectWellFormedGrid(t);
}

// Zero-onset frames carry a chain on (its score stays above 0), and the chain ends at the
// earliest maximum over the last period: here every whole period after the one impulse.
TEST(TrackBeats, OneImpulseIsContinuedAtTheShortestLag) {
    std::vector<float> o(400, 0.0f);
    o[100] = 1.0f;
    const Tracked t = track(o, 48000);  // no autocorrelation: the shortest lag, 29 frames
    std::vector<long> expected;
    for (long f = 100; f <= 399; f += 29) expected.push_back(f);
    EXPECT_EQ(t.beatFrames, expected);
}

TEST(TrackBeats, RandomCurvesKeepTheGridWellFormed) {
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / 16777216.0f;
    };
    for (int song = 0; song < 8; ++song) {
        SCOPED_TRACE(song);
        const size_t n = 500 + size_t(song) * 400;
        const long period = 30 + song * 8;
        std::vector<float> o(n);
        for (size_t i = 0; i < n; ++i) {
            const float noise = next();
            o[i] = noise * noise * 0.6f + (long(i) % period == 0 ? 1.5f * next() : 0.0f);
        }
        expectWellFormedGrid(track(o, song % 2 ? 44100 : 48000));
    }
}

namespace {

// Clicks of 4 ms decaying noise on silence, `bpm` apart, the first at 0.25 s.
std::vector<float> clickTrack(double bpm, unsigned int rate, double seconds) {
    std::vector<float> mono(size_t(seconds * rate), 0.0f);
    uint32_t state = 99;
    const size_t length = size_t(0.004 * rate);
    for (double at = 0.25; at < seconds - 0.01; at += 60.0 / bpm) {
        const size_t start = size_t(std::lround(at * rate));
        for (size_t i = 0; i < length && start + i < mono.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            const float noise = float(int32_t(state)) / 2147483648.0f;
            mono[start + i] = 0.8f * noise * std::exp(-float(i) / float(length) * 4.0f);
        }
    }
    return mono;
}

}  // namespace

// Up to 140 BPM a click track keeps its tempo. Faster, the vote of the doubled lag and the
// preference for tempi near 115 BPM win over the clicks' own lag, and the grid takes every
// other click: 174 BPM reads as 87. Either way each beat's frame holds a click.
TEST(TrackBeats, ClickTracksThroughTheWholeAnalysis) {
    struct Case {
        double bpm;
        int clicksPerBeat;
    } cases[] = {{70, 1}, {100, 1}, {120, 1}, {128, 1}, {140, 1}, {174, 2}};
    const double seconds = 30.0;
    for (unsigned int rate : {48000u, 44100u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.bpm << " BPM at " << rate << " Hz");
            const Analysis a = analyzeAudio(clickTrack(c.bpm, rate, seconds), rate);
            if (a.frames.empty()) GTEST_SKIP() << "the frame stage is not built yet";
            const double clickGap = 60.0 / c.bpm;
            const double lag = c.clicksPerBeat * clickGap / a.hopSeconds;
            const double period = periodOf(a);
            // The lag grid resolves a period to within a frame.
            EXPECT_NEAR(period, lag, 1.0);
            std::vector<long> frames;
            for (double b : a.beats) frames.push_back(std::lround(b / a.hopSeconds));
            EXPECT_GE(frames.size(), size_t(seconds / (c.clicksPerBeat * clickGap)) - 2);
            for (size_t i = 1; i < frames.size(); ++i) {
                const long gap = frames[i] - frames[i - 1];
                EXPECT_GE(gap, lroundf(0.5f * float(period)));
                EXPECT_LE(gap, lroundf(float(period + period)));
                EXPECT_NEAR(double(gap), lag, 1.0) << "beat " << i;
            }
            for (double b : a.beats) {
                const double click = 0.25 + std::ceil((b - 0.25) / clickGap - 1e-9) * clickGap;
                EXPECT_GE(click - b, 0.0) << "beat at " << b;
                EXPECT_LE(click - b, 2048.0 / rate) << "beat at " << b;
            }
            EXPECT_EQ(a.anchorBeat, a.beats[a.beats.size() / 2]);
        }
    }
}
