// Sample picks on hand-made tracks: a beat grid every 0.5 s, frame features laid out by hand
// (64 frames a second, so every beat falls on a frame), and synthesised audio where the
// transient alignment or the clip fades are under test.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "analysis/picks.h"
#include "library/track.h"

namespace {

constexpr double kFramesPerSecond = 64;

struct Sec {
    double start;
    double end;
    int32_t kind;
    int32_t group;
};

// A silent track of `seconds` with beats every 0.5 s from 0, loudness 0.5 in every frame
// and all other features 0, and one VERSE section unless `sections` are given.
Track makeTrack(double seconds, uint32_t rate = 8000, int downbeatPhase = 0, std::vector<Sec> sections = {}) {
    Track track;
    track.sampleRate = rate;
    track.samples.assign(size_t(seconds * rate) * 2, 0.0f);
    Analysis& a = track.analysis;
    a.hopSeconds = 1.0 / kFramesPerSecond;
    FrameFeatures base;
    base.loudness = 0.5f;
    a.frames.assign(size_t(seconds * kFramesPerSecond), base);
    a.intensity.assign(a.frames.size(), 0.0f);
    for (int k = 0; k * 0.5 < seconds; ++k) a.beats.push_back(k * 0.5);
    a.downbeatPhase = downbeatPhase;
    if (sections.empty()) sections.push_back({0, seconds, VERSE, 0});
    for (const Sec& s : sections) {
        Segment seg;
        seg.start = s.start;
        seg.end = s.end;
        seg.kind = s.kind;
        seg.group = s.group;
        a.segments.push_back(seg);
    }
    a.duration = float(seconds);
    return track;
}

void setFrames(Track& track, double from, double to, const std::function<void(FrameFeatures&)>& set) {
    auto& frames = track.analysis.frames;
    for (size_t j = size_t(from * kFramesPerSecond); j < size_t(to * kFramesPerSecond) && j < frames.size(); ++j)
        set(frames[j]);
}

// An onset in the first four frames of a beat: the attack a HIT is scored on.
void spike(Track& track, double t, float strength) {
    setFrames(track, t, t + 4 / kFramesPerSecond, [&](FrameFeatures& f) { f.onset = strength; });
}

const SamplePick* pickOf(const std::vector<SamplePick>& picks, SampleKind kind) {
    for (const SamplePick& p : picks)
        if (p.kind == kind) return &p;
    return nullptr;
}

// HIT score on the fixture's flat features: loudness 0.5, intensity 0, nothing after the attack.
float flatHitScore(float attack) { return 0.6f * ((1.0f - 0.8f * 0.0f) * attack * sqrtf(0.5f)) * (0.4f * 0.0f + 0.6f); }

TEST(SampleKindName, Names) {
    EXPECT_STREQ(sampleKindName(0), "HIT");
    EXPECT_STREQ(sampleKindName(1), "LOW");
    EXPECT_STREQ(sampleKindName(2), "TONE");
    EXPECT_STREQ(sampleKindName(3), "HOOK");
    EXPECT_STREQ(sampleKindName(4), "");
    EXPECT_STREQ(sampleKindName(-1), "");
    EXPECT_STREQ(sampleKindName(std::numeric_limits<int>::min()), "");
}

TEST(PickSamples, NeedsSixteenBeatsFramesAndSections) {
    Track full = makeTrack(8.0);  // exactly 16 beats
    ASSERT_EQ(full.analysis.beats.size(), 16u);
    EXPECT_FALSE(pickSamples(full).empty());

    Track fewBeats = full;
    fewBeats.analysis.beats.pop_back();
    EXPECT_TRUE(pickSamples(fewBeats).empty());
    Track noFrames = full;
    noFrames.analysis.frames.clear();
    EXPECT_TRUE(pickSamples(noFrames).empty());
    Track noSections = full;
    noSections.analysis.segments.clear();
    EXPECT_TRUE(pickSamples(noSections).empty());
}

// Each kind's own feature is laid where only the bar-position rule tells the right beat
// from the one before it; with downbeatPhase 1 the bars start at beats 1, 5, 9, ...
TEST(PickSamples, StartsFollowTheBarPositionOfEachKind) {
    Track track = makeTrack(40.0, 8000, 1, {{0, 10, VERSE, 0}, {10, 20, CHORUS, 1}, {20, 40, VERSE, 0}});
    spike(track, 0.5, 1.0f);  // beat 1: before the first second
    spike(track, 1.0, 0.5f);  // beat 2: third beat of a bar, fine for a HIT
    setFrames(track, 20.0, 22.0, [](FrameFeatures& f) { f.low = 0.5f; });  // from beat 40 (4th of its bar)
    setFrames(track, 30.0, 32.0, [](FrameFeatures& f) { f.mid = 0.5f; });  // from beat 60 (4th of its bar)

    const std::vector<SamplePick> picks = pickSamples(track);
    ASSERT_EQ(picks.size(), 4u);
    const struct {
        SampleKind kind;
        double start;
        int beats;
        const char* description;
    } expected[] = {
        {HIT, 1.0, 1, "ATTACK 0.50  AFTER 0.00  VERSE"},
        {LOW, 20.5, 2, "BASS 0.50  HIGHS 0.00  VERSE"},
        {TONE, 30.5, 2, "STEADY 1.00  ONSETS 0.00  VERSE"},
        {HOOK, 10.5, 4, "CHORUS G1 (X1)  INTENSITY 0.00"},  // the first downbeat in the chorus
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(sampleKindName(expected[i].kind));
        EXPECT_EQ(picks[i].kind, expected[i].kind);
        EXPECT_DOUBLE_EQ(picks[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(picks[i].end, expected[i].start + 0.5 * expected[i].beats);
        EXPECT_EQ(picks[i].lengthBeats, expected[i].beats);
        EXPECT_EQ(picks[i].description, expected[i].description);
        ASSERT_TRUE(picks[i].clip);
        EXPECT_EQ(picks[i].clip->size(), size_t(0.5 * expected[i].beats * 8000) * 2);
    }
    EXPECT_FLOAT_EQ(picks[0].score, flatHitScore(0.5f));
}

TEST(PickSamples, KeepsOneSecondClearOfBothEnds) {
    Track track = makeTrack(10.0);
    spike(track, 0.5, 1.0f);
    spike(track, 9.0, 1.0f);  // ends at 9.5 s, inside the last second
    spike(track, 8.5, 0.5f);  // ends at 9.0 s, exactly one second before the end
    std::vector<SamplePick> picks = pickSamples(track);
    const SamplePick* hit = pickOf(picks, HIT);
    ASSERT_TRUE(hit);
    EXPECT_DOUBLE_EQ(hit->start, 8.5);

    // The track's own length counts, not the analysed duration.
    track.analysis.duration = 60;
    track.samples.resize(size_t(9.4 * 8000) * 2);
    picks = pickSamples(track);
    hit = pickOf(picks, HIT);
    ASSERT_TRUE(hit);
    EXPECT_LE(hit->end, 8.4);
}

// The HOOK is taken over [10, 12] (the first chorus downbeat); a HIT keeps two of its beat
// lengths (1 s) away from it, equal scores keep the earlier span, and a HIT in the HOOK's
// section scores 0.8 of its raw score.
TEST(PickSamples, LaterKindsKeepClearOfEarlierPicksAndPreferFreshSections) {
    const struct {
        std::vector<std::pair<double, float>> spikes;
        double start;
        float score;
    } cases[] = {
        {{{12.5, 1.0f}, {13.0, 0.5f}}, 13.0, flatHitScore(0.5f) * 0.8f},  // [12.5, 13.0] comes within 1 s
        {{{9.0, 1.0f}, {8.5, 0.5f}}, 8.5, flatHitScore(0.5f)},            // [9.0, 9.5] comes within 1 s
        {{{11.0, 1.0f}, {15.0, 0.5f}}, 15.0, flatHitScore(0.5f) * 0.8f},
        {{{13.0, 0.5f}, {15.0, 0.5f}}, 13.0, flatHitScore(0.5f) * 0.8f},
        {{{13.0, 0.5f}, {25.0, 0.45f}}, 25.0, flatHitScore(0.45f)},
        {{{13.0, 0.5f}, {25.0, 0.35f}}, 13.0, flatHitScore(0.5f) * 0.8f},
    };
    for (const auto& c : cases) {
        Track track = makeTrack(30.0, 8000, 0, {{0, 10, VERSE, 0}, {10, 20, CHORUS, 1}, {20, 30, VERSE, 0}});
        for (const auto& [t, strength] : c.spikes) spike(track, t, strength);
        const std::vector<SamplePick> picks = pickSamples(track);
        const SamplePick* hook = pickOf(picks, HOOK);
        const SamplePick* hit = pickOf(picks, HIT);
        ASSERT_TRUE(hook && hit);
        EXPECT_DOUBLE_EQ(hook->start, 10.0);
        EXPECT_DOUBLE_EQ(hook->end, 12.0);
        EXPECT_DOUBLE_EQ(hit->start, c.start) << "first spike at " << c.spikes[0].first;
        EXPECT_FLOAT_EQ(hit->score, c.score) << "first spike at " << c.spikes[0].first;
    }
}

// HOOK score: level, section weight, repetition of the section's group, and a bonus when it
// starts early in its section (within 2.5 of its own lengths).
TEST(PickSamples, HookScoresRepeatedSectionsAndEarlyStarts) {
    Track late = makeTrack(20.0);
    setFrames(late, 0, 6, [](FrameFeatures& f) { f.loudness = 0; });
    late.analysis.intensity.assign(late.analysis.intensity.size(), 0.5f);
    std::vector<SamplePick> picks = pickSamples(late);
    const SamplePick* hook = pickOf(picks, HOOK);
    ASSERT_TRUE(hook);
    EXPECT_DOUBLE_EQ(hook->start, 6.0);  // 6 s into its section: no bonus
    EXPECT_FLOAT_EQ(hook->score, (0.5f * 0.5f + 0.5f * 0.5f) * (0.55f * 0.7f * 1.0f) * 0.6f);
    EXPECT_EQ(hook->description, "VERSE G0 (X1)  INTENSITY 0.50");

    Track repeated =
        makeTrack(40.0, 8000, 0, {{0, 10, INTRO, 0}, {10, 20, CHORUS, 1}, {20, 30, VERSE, 2}, {30, 40, CHORUS, 1}});
    picks = pickSamples(repeated);
    hook = pickOf(picks, HOOK);
    ASSERT_TRUE(hook);
    EXPECT_DOUBLE_EQ(hook->start, 10.0);
    EXPECT_FLOAT_EQ(hook->score, (0.5f * 0.5f + 0.5f * 0.0f) * (1.0f * 0.85f * 1.1f) * 0.6f);
    EXPECT_EQ(hook->description, "CHORUS G1 (X2)  INTENSITY 0.00");
}

// One section, so every kind after the HOOK scores 0.8 of its raw score. The HIT at 18 s
// rings on a little and decays to a quiet tail, the highs damp the LOW, and bands that flip
// every frame make every span 0.8125 steady.
TEST(PickSamples, ScoresFollowTheFeaturesOfEachKind) {
    Track track = makeTrack(20.0);
    bool flip = false;
    setFrames(track, 0, 20, [&](FrameFeatures& f) {
        f.high = 0.5f;
        f.low = 0.5f;
        f.mid = 0.5f;
        f.bands[3] = (flip = !flip) ? 0.5f : 0.0f;
    });
    spike(track, 18.0, 1.0f);
    setFrames(track, 18.0 + 4 / kFramesPerSecond, 18.5, [](FrameFeatures& f) { f.onset = 0.25f; });
    setFrames(track, 18.0, 18.375, [](FrameFeatures& f) { f.loudness = 1.0f; });
    setFrames(track, 18.375, 18.5, [](FrameFeatures& f) { f.loudness = 0.25f; });

    const std::vector<SamplePick> picks = pickSamples(track);
    ASSERT_EQ(picks.size(), 4u);
    EXPECT_DOUBLE_EQ(picks[HIT].start, 18.0);
    EXPECT_FLOAT_EQ(picks[HIT].score, 1.2f * ((1.0f - 0.8f * 0.25f) * 1.0f * sqrtf(0.8125f)) * 0.6f * 0.8f);
    EXPECT_EQ(picks[HIT].description, "ATTACK 1.00  AFTER 0.25  VERSE");
    EXPECT_FLOAT_EQ(picks[LOW].score, sqrtf(0.5f) * (0.65f * 0.5f * 0.5f) * 0.8f);
    EXPECT_EQ(picks[LOW].description, "BASS 0.50  HIGHS 0.50  VERSE");
    EXPECT_FLOAT_EQ(picks[TONE].score, sqrtf(0.5f) * (1.0f * 0.8125f * 1.0f * 0.5f) * 0.8f);
    EXPECT_EQ(picks[TONE].description, "STEADY 0.81  ONSETS 0.00  VERSE");
}

TEST(PickSamples, QuietSpansAreNeverPicked) {
    Track quiet = makeTrack(20.0);
    setFrames(quiet, 0, 20, [](FrameFeatures& f) { f.loudness = 0.2499f; });
    EXPECT_TRUE(pickSamples(quiet).empty());

    Track edge = makeTrack(20.0);
    setFrames(edge, 0, 20, [](FrameFeatures& f) { f.loudness = 0.25f; });
    const std::vector<SamplePick> all = pickSamples(edge);
    ASSERT_EQ(all.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(all[size_t(k)].kind, k);

    // Loud only where the HOOK goes and one beat where a HIT fits: LOW and TONE are absent,
    // and the HIT still comes first.
    Track sparse = makeTrack(40.0);
    setFrames(sparse, 0, 40, [](FrameFeatures& f) { f.loudness = 0; });
    setFrames(sparse, 10, 12, [](FrameFeatures& f) { f.loudness = 1; });
    setFrames(sparse, 20, 20.5, [](FrameFeatures& f) { f.loudness = 0.45f; });
    const std::vector<SamplePick> two = pickSamples(sparse);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].kind, HIT);
    EXPECT_DOUBLE_EQ(two[0].start, 20.0);
    EXPECT_EQ(two[1].kind, HOOK);
    EXPECT_DOUBLE_EQ(two[1].start, 10.0);
}

// The HOOK sits on beat 4, just after 2 s; its alignment window runs from 95520 (10 ms
// before) in 48-frame hops, so hop 10 starts at frame 96000.
TEST(PickSamples, StartMovesTwoHopsBeforeASharpRise) {
    const double beat = 2.0 + 0.25 / 48000;
    const double moved = 95904.0 / 48000;  // two hops before hop 10
    const struct {
        const char* name;
        std::function<float(size_t frame)> signal;
        double start;
    } cases[] = {
        {"silence", [](size_t) { return 0.0f; }, beat},
        {"click", [](size_t f) { return f >= 96024 && f < 96048 ? 0.5f : 0.0f; }, moved},
        {"step by 2.56 in energy", [](size_t f) { return f >= 96000 ? 0.16f : 0.1f; }, beat},
        {"step by 2.89 in energy", [](size_t f) { return f >= 96000 ? 0.17f : 0.1f; }, moved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track track = makeTrack(10.0, 48000);
        track.analysis.beats[4] = beat;
        for (size_t f = 0; f < track.samples.size() / 2; ++f)
            track.samples[2 * f] = track.samples[2 * f + 1] = c.signal(f);
        const std::vector<SamplePick> picks = pickSamples(track);
        const SamplePick* hook = pickOf(picks, HOOK);
        ASSERT_TRUE(hook);
        EXPECT_DOUBLE_EQ(hook->start, c.start);
        EXPECT_DOUBLE_EQ(hook->end, c.start + (4.0 - beat));
    }
}

TEST(PickSamples, ClipsFadeInOverTwoMillisecondsAndOutOverAtMostAThirdOfASecond) {
    Track track = makeTrack(10.0, 48000);
    std::fill(track.samples.begin(), track.samples.end(), 1.0f);  // the clip then holds its gains
    const std::vector<SamplePick> picks = pickSamples(track);
    const struct {
        SampleKind kind;
        size_t frames;
        size_t fadeOut;
    } cases[] = {{HIT, 24000, 7200}, {LOW, 48000, 14400}, {HOOK, 96000, 16800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sampleKindName(c.kind));
        const SamplePick* pick = pickOf(picks, c.kind);
        ASSERT_TRUE(pick && pick->clip);
        const std::vector<float>& clip = *pick->clip;
        ASSERT_EQ(clip.size(), 2 * c.frames);
        auto gain = [&](size_t frame) {
            EXPECT_EQ(clip[2 * frame], clip[2 * frame + 1]);
            return clip[2 * frame];
        };
        EXPECT_EQ(gain(0), 0.0f);
        EXPECT_FLOAT_EQ(gain(48), 0.5f);
        EXPECT_FLOAT_EQ(gain(95), 95.0f / 96.0f);
        EXPECT_EQ(gain(96), 1.0f);
        EXPECT_EQ(gain(c.frames - 1 - c.fadeOut), 1.0f);
        EXPECT_NEAR(gain(c.frames - 1 - c.fadeOut * 9 / 10), 0.5 - 0.5 * std::cos(M_PI * 0.9), 1e-5);
        EXPECT_NEAR(gain(c.frames - 1 - c.fadeOut / 2), 0.5f, 1e-6f);
        EXPECT_EQ(gain(c.frames - 1), 0.0f);
    }
}

// Low and odd rates take the one-frame hop and fade branches; every clip stays inside the
// track (the sanitizer build checks the reads) and starts and ends silent.
TEST(PickSamples, ClipsStayInsideTheTrackAtAnyRate) {
    for (uint32_t rate : {800u, 1500u, 1999u, 2000u, 44100u}) {
        SCOPED_TRACE(rate);
        Track track = makeTrack(20.0, rate);
        uint32_t noise = 12345;
        for (size_t f = 0; f < track.samples.size() / 2; ++f) {
            noise = noise * 1664525u + 1013904223u;
            // Bursts every quarter second give the alignment something to move to.
            const float level = f % (rate / 4) < rate / 100 ? 0.8f : 0.01f;
            track.samples[2 * f] = track.samples[2 * f + 1] = level * (float(noise >> 8) / 8388608.0f - 1.0f);
        }
        const std::vector<SamplePick> picks = pickSamples(track);
        ASSERT_EQ(picks.size(), 4u);
        for (const SamplePick& p : picks) {
            ASSERT_TRUE(p.clip);
            EXPECT_GE(p.start, 0.0);
            EXPECT_LE(p.end, 20.0);
            const size_t frames = p.clip->size() / 2;
            ASSERT_GT(frames, 1u);
            EXPECT_NEAR(double(frames), (p.end - p.start) * rate, 1.0);
            EXPECT_EQ((*p.clip)[0], 0.0f);
            EXPECT_EQ((*p.clip)[2 * frames - 1], 0.0f);
        }
    }

    // No rate at all: nothing can be cut, but every pick still carries its (empty) clip.
    Track silent = makeTrack(20.0, 8000);
    silent.sampleRate = 0;
    for (const SamplePick& p : pickSamples(silent)) {
        ASSERT_TRUE(p.clip);
        EXPECT_TRUE(p.clip->empty());
    }
}

}  // namespace
