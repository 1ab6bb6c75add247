// The whole frame at the common window sizes, checked on the text boxes the renderer reports:
// no text drawn over another, none past the window's edge, and what has no room cut with "..."
// or left out, for a song with long texts and a sounding clip. At 1680 x 960 a song whose texts
// all have room draws the very batch it always has; small windows down to 1 x 1 draw without
// failing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "support/fake_gl.h"
#include "support/scope_fixtures.h"
#include "viewer/notes.h"
#include "viewer/scope.h"

using namespace viewer;
using namespace scopefx;

namespace {

// A song with everything the frame shows: sections, phases, pulse zones, beats, frames, four
// picks and a note, at the time `at`. Without a window the clock reads 0, so a clip started
// at -0.3 has sounded for 0.3 s.
struct Song {
    Scope scope;
    std::promise<std::shared_ptr<Track>> pending;

    explicit Song(double seconds = 200, size_t segmentCount = 9) {
        useFakeGl(scope);
        for (int i = 0; i < 12; ++i) scope.songs.push_back("/m/song " + std::to_string(i) + ".wav");
        scope.current = 4;
        auto track = silentTrack(seconds, 1000);
        track->title = "Northern Lights (Extended Mix)";
        Analysis& a = track->analysis;
        a.bpm = 124;
        a.key = 9;
        a.minor = true;
        a.brightness = 0.52f, a.bass = 0.61f, a.air = 0.18f, a.dynamics = 0.44f, a.density = 0.67f;
        a.hopSeconds = 512.0 / 48000;
        const size_t frames = size_t(seconds / a.hopSeconds);
        a.frames.resize(frames);
        a.intensity.resize(frames);
        for (size_t j = 0; j < frames; ++j) {
            const float t = float(j) * float(a.hopSeconds);
            for (int b = 0; b < 16; ++b) a.frames[j].bands[b] = 0.5f + 0.4f * std::sin(0.7f * t + 0.4f * float(b));
            a.frames[j].loudness = 0.5f + 0.3f * std::sin(0.11f * t);
            a.frames[j].onset = std::fmod(t, 60.0f / 124) < 0.03f ? 0.8f : 0.05f;
            a.intensity[j] = 0.5f + 0.35f * std::sin(0.05f * t);
        }
        for (double t = 0.3; t < seconds; t += 60.0 / 124) a.beats.push_back(t);
        a.downbeatPhase = 1;
        static const int32_t kinds[] = {INTRO, VERSE, BUILD, DROP, BREAK, VERSE, BUILD, CHORUS, OUTRO};
        for (size_t i = 0; i < segmentCount; ++i) {
            const double s0 = seconds * double(i) / double(segmentCount), s1 = seconds * double(i + 1) / double(segmentCount);
            a.segments.push_back({s0, s1, kinds[i % 9], int32_t(i % 4), 0.3f + 0.07f * float(i % 9), 0.1f, 0, false});
        }
        for (size_t i = 0; i < segmentCount; ++i) {
            const Segment& s = a.segments[i];
            scope.scene.phases.push_back({s.start, s.end, PhaseLevel(i % 3), int(i), s.energy});
        }
        scope.scene.zones = {{seconds * 0.4, seconds * 0.55}, {seconds * 0.8, seconds * 0.9}};
        scope.track = track;
        scope.spectrogramTexture = 77;
        overviewCurves(a, scope.loudnessCurve, scope.onsetCurve, scope.intensityCurve);

        const double beat = 60.0 / 124;
        const struct {
            SampleKind kind;
            double start;
            int beats;
            const char* description;
        } picks[] = {
            {HIT, 21.3, 1, "ATTACK 0.82  AFTER 0.31  DROP"},
            {LOW, 64.5, 2, "BASS 0.77  HIGHS 0.22  BREAK"},
            {TONE, 98.2, 4, "STEADY 0.64  ONSETS 0.18  VERSE"},
            {HOOK, 150.0, 8, "CHORUS G2 (X3)  INTENSITY 0.81"},
        };
        for (const auto& p : picks) {
            SamplePick pick;
            pick.kind = p.kind;
            pick.start = p.start;
            pick.end = p.start + p.beats * beat;
            pick.lengthBeats = p.beats;
            pick.score = 0.7f;
            pick.description = p.description;
            scope.picks.push_back(pick);
        }
        scope.sampleStartedAt.assign(4, -1e9);
        scope.notes = {{99.0, "drop comes in"}};
        scope.shotTime = 96;
    }

    // What a frame with a long title and summary, a LOADING text and a sounding clip shows.
    void makeLong() {
        scope.track->title = "";
        while (scope.track->title.size() < 120) scope.track->title += "Live At The Summer Festival Main Stage ";
        scope.track->analysis.key = 1;  // C# MINOR
        scope.track->analysis.bpm = 174.5f;
        scope.loadFuture = pending.get_future();
        scope.loadingName = "The Longest Song Name Anyone Has Ever Put On A Playlist (Remastered)";
        scope.sampleStartedAt[2] = -0.3;
    }

    std::vector<TextBox> boxes;
    Drawn draw(int w, int h) {
        fakegl::state().draws.clear();
        boxes.clear();
        scope.renderer.textBoxes = &boxes;
        scope.drawFrame(w, h);
        scope.renderer.textBoxes = nullptr;
        return Drawn{fakegl::state().draws};
    }
};

std::string where(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

bool intersect(const TextBox& a, const TextBox& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Every box inside the window and no two drawn over each other.
void expectTextsFit(const std::vector<TextBox>& boxes, int w, int h, const std::string& what) {
    for (const TextBox& b : boxes)
        EXPECT_TRUE(b.x0 >= 0 && b.y0 >= 0 && b.x1 <= float(w) && b.y1 <= float(h))
            << what << ": \"" << b.text << "\" at " << b.x0 << ", " << b.y0 << " .. " << b.x1 << ", " << b.y1;
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            EXPECT_FALSE(intersect(boxes[i], boxes[j]))
                << what << ": \"" << boxes[i].text << "\" (" << boxes[i].x0 << ".." << boxes[i].x1 << ", "
                << boxes[i].y0 << ".." << boxes[i].y1 << ") and \"" << boxes[j].text << "\" (" << boxes[j].x0 << ".."
                << boxes[j].x1 << ", " << boxes[j].y0 << ".." << boxes[j].y1 << ")";
}

const TextBox* find(const std::vector<TextBox>& boxes, const std::string& start) {
    for (const TextBox& b : boxes)
        if (b.text.compare(0, start.size(), start) == 0) return &b;
    return nullptr;
}

// 64-bit FNV-1a over a draw's program, vertex floats and, for an image, its texture (a colour
// draw finds whatever texture the last image left bound).
uint64_t hashDraw(const fakegl::Draw& d) {
    uint64_t h = 1469598103934665603ull;
    const auto add = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    };
    add(&d.program, sizeof d.program);
    if (d.program == kImageProgram) add(&d.texture, sizeof d.texture);
    add(d.floats.data(), d.floats.size() * sizeof(float));
    return h;
}

}  // namespace

TEST(Layout, TextsFitTheCommonWindowSizes) {
    const int sizes[][2] = {{1280, 720}, {1366, 768}, {1440, 900}, {1680, 960}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        for (const bool flash : {false, true}) {
            Song song(200, 140);
            song.makeLong();
            if (flash) {
                song.scope.flashText = "NOTE NOT SAVED AT 1:36";
                song.scope.flashUntil = 1;
            }
            const Drawn frame = song.draw(w, h);
            const std::string what = where(w, h) + (flash ? " with the flash" : "");
            expectTextsFit(song.boxes, w, h, what);
            // Nor anything else past the window's edge.
            for (const fakegl::Draw& d : frame.draws)
                for (size_t i = 0; i + 6 <= d.floats.size(); i += 6)
                    EXPECT_TRUE(d.floats[i] >= 0 && d.floats[i] <= float(w) && d.floats[i + 1] >= 0 &&
                                d.floats[i + 1] <= float(h))
                        << what << ": a vertex at " << d.floats[i] << ", " << d.floats[i + 1];

            // What always has room is there; the long texts are cut, not left out.
            for (const char* text : {"SONG 5/12", "SPEED", "X1", "X0.9", "X0.5", "TIME", "STRUCTURE", "PHASES",
                                     "PULSES", "SPECTRUM", "ENERGY", "BARS", "0:00", "PLAYING", "SAMPLES", "1  HIT",
                                     "2  LOW", "3  TONE", "4  HOOK", "INTRO", "CALM", "PEAK", "SPACE PLAY/PAUSE"})
                EXPECT_TRUE(find(song.boxes, text)) << what << ": no " << text;
            const TextBox* title = find(song.boxes, "Live At The Summer");
            ASSERT_TRUE(title) << what;
            EXPECT_EQ(title->text.substr(title->text.size() - 3), "...") << what;
            EXPECT_TRUE(find(song.boxes, "LOADING  The Longest")) << what;
            const TextBox* summary = find(song.boxes, "174.5 BPM   C# MINOR");
            const TextBox* shownFlash = find(song.boxes, "NOTE NOT SAVED AT 1:36");
            if (flash) {
                EXPECT_TRUE(shownFlash) << what;
                EXPECT_FALSE(summary && summary->x1 > shownFlash->x0 - 20) << what << ": the summary beside the flash";
            } else {
                ASSERT_TRUE(summary) << what;
                EXPECT_FALSE(shownFlash) << what;
            }
            // The sounding clip's column shows its details beside its title where they have room.
            EXPECT_TRUE(find(song.boxes, "STEADY 0.64")) << what;

            // Cut where they have no room, whole where they have (from about 1480 and 1670 pixels).
            const auto cut = [](const TextBox* b) { return b && b->text.substr(b->text.size() - 3) == "..."; };
            if (!flash) {
                EXPECT_EQ(cut(summary), w < 1680) << what;
            }
            EXPECT_EQ(cut(find(song.boxes, "WHITE LINES:")), w < 1680) << what;
            // The DETAIL panel where its strips fit above the legend, and its seek area with it.
            const bool detail = h >= 900;
            EXPECT_EQ(find(song.boxes, "DETAIL") != nullptr, detail) << what;
            EXPECT_EQ(song.scope.detailY0 <= song.scope.detailY1, detail) << what;
            // The status strip's blocks where they end inside it.
            EXPECT_EQ(find(song.boxes, "BAR BEAT") != nullptr, w > 1340) << what;
            EXPECT_EQ(find(song.boxes, "BANDS") != nullptr, w > 1476) << what;
        }
    }
}

TEST(Layout, SongWithRoomForEverythingDrawsAsEver) {
    Song song;
    // A flash that leaves the summary room keeps it.
    song.scope.flashText = "NOTE SAVED AT 1:36";
    song.scope.flashUntil = 1;
    song.draw(1680, 960);
    const TextBox* summary = find(song.boxes, "124.0 BPM   A MINOR");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text.substr(summary->text.size() - 15), "8 SCENE CHANGES");
    EXPECT_TRUE(find(song.boxes, "NOTE SAVED AT 1:36"));
    expectTextsFit(song.boxes, 1680, 960, "1680x960 with the flash");

    song.scope.flashUntil = 0;
    const Drawn frame = song.draw(1680, 960);
    expectTextsFit(song.boxes, 1680, 960, "1680x960");
    // The batch as the layout drew it before texts were fitted to the window.
    const struct {
        size_t floats;
        uint64_t hash;
    } expected[] = {
        {68004, 0x7a2c20f439e9f0f5ull},
        {36, 0x13ec92b1f4ea333cull},
        {224586, 0xa7dcebe176f91d5cull},
        {36, 0x54bedc86d236726dull},
        {147096, 0x569036afb650fdf7ull},
    };
    ASSERT_EQ(frame.draws.size(), std::size(expected));
    for (size_t i = 0; i < frame.draws.size(); ++i) {
        EXPECT_EQ(frame.draws[i].floats.size(), expected[i].floats) << "draw " << i;
        EXPECT_EQ(hashDraw(frame.draws[i]), expected[i].hash) << "draw " << i;
    }
}

TEST(Layout, SmallWindowsKeepTheRuleAsFarAsTheyCan) {
    const int sizes[][2] = {{1024, 768}, {1024, 600}, {800, 600}, {640, 480}, {400, 300}, {200, 120},
                            {31, 31},    {1, 1},      {0, 0},     {1680, 1},  {1, 960}};
    Song song;
    song.makeLong();
    song.scope.flashText = "NOTE SAVED AT 1:36";
    song.scope.flashUntil = 1;
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        for (const bool note : {false, true}) {
            song.scope.noteMode = note;
            song.scope.noteAt = 96;
            song.scope.noteText = "a note typed while the window is small";
            song.draw(w, h);
            std::vector<TextBox> boxes;
            for (const TextBox& b : song.boxes)
                if (!note) boxes.push_back(b);
            // The row labels' column and the overview rows keep their places in any window.
            expectTextsFit(boxes, std::max(w, 136), std::max(h, 462), where(w, h));
        }
    }

    // The lines at the bottom give way where they would lie over the overview rows (the legend
    // over the ENERGY row at 400 pixels tall), and the panels where they would run into them.
    for (const int h : {400, 480, 500, 600, 700}) {
        song.scope.noteMode = false;
        song.draw(1680, h);
        const auto at = [&](const std::string& text, float y) {
            for (const TextBox& b : song.boxes)
                if (b.text == text && std::fabs(b.y0 - y) < 3) return true;
            return false;
        };
        EXPECT_EQ(at("OUTRO", float(h) - 49), h - 50 >= 468) << h;
        EXPECT_EQ(find(song.boxes, "SPACE PLAY/PAUSE") != nullptr, h - 26 >= 468) << h;
        for (const TextBox& b : song.boxes) {
            if (b.y0 > 462) {
                EXPECT_LE(b.y1, float(h)) << h << ": " << b.text;
            }
        }
        EXPECT_EQ(find(song.boxes, "1  HIT") != nullptr, h >= 662) << h;
        EXPECT_EQ(song.scope.sampleBoxes.empty(), h < 662) << h;
    }
}

TEST(Layout, DownbeatNumbersGiveWayToSampleNames) {
    // Zoomed out, the downbeats stand 45 pixels apart and a sample's name on the ruler meets one.
    Song song;
    song.scope.zoomSeconds = 64;
    song.scope.shotTime = 140;
    int hidden = 0;
    for (double shift = 0; shift < 2; shift += 0.1) {  // across one bar
        SamplePick& hook = song.scope.picks[3];
        const double length = hook.end - hook.start;
        hook.start = 150 + shift;
        hook.end = hook.start + length;
        const double at = shift;
        const Drawn frame = song.draw(1680, 960);
        expectTextsFit(song.boxes, 1680, 960, "at " + std::to_string(at));
        ASSERT_TRUE(find(song.boxes, "HOOK")) << at;
        int ones = 0;
        for (const TextBox& b : song.boxes) ones += b.text == "1" && b.y0 > 850;
        const int downbeats = int(frame.rectsOf(alpha(paletteText, 0.8f)).size());
        EXPECT_GE(ones, downbeats - 1) << at << ": only the one under the name gives way";
        hidden += ones < downbeats;
    }
    EXPECT_GT(hidden, 0) << "the name never met a downbeat: the case is not shown";
}
