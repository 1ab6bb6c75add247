// The whole frame at the common window sizes, checked on the text boxes the renderer reports:
// no text drawn over another, none past the window's edge, and what has no room cut with "..."
// or left out, for a song with long texts and a sounding clip. Shorter windows take height from
// the tall rows and let things give way in their order, so that every panel stays down to 640
// pixels. At 1680 x 960 a song whose texts all have room draws the very batch it always has;
// small windows down to 1 x 1 draw without failing.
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

// What a frame shows of the panels and the lines at the bottom, and the heights of the two
// spectrogram images (the overview's row and DETAIL's strip), read off the texts and the draws.
struct Shown {
    bool status = false, samples = false, detail = false, help = false, colourKey = false;
    bool legendOwnLine = false, legendBesideHelp = false;
    float overviewSpectrum = 0, detailSpectrum = 0;
};

Shown shown(const std::vector<TextBox>& boxes, const Drawn& frame, int h) {
    Shown s;
    s.status = find(boxes, "PLAYING") && find(boxes, "1:36 / 3:20");
    s.samples = find(boxes, "SAMPLES") && find(boxes, "1  HIT");
    s.detail = find(boxes, "DETAIL") && find(boxes, "BEATS");
    s.help = find(boxes, "SPACE PLAY/PAUSE");
    s.colourKey = find(boxes, "WHITE LINES:");
    for (const TextBox& b : boxes) {
        if (b.text != "INTRO") continue;
        s.legendOwnLine = s.legendOwnLine || std::fabs(b.y0 - float(h - 49)) < 0.5f;
        s.legendBesideHelp = s.legendBesideHelp || std::fabs(b.y0 - float(h - 26)) < 0.5f;
    }
    const auto images = frame.images();
    const auto height = [](const fakegl::Draw* d) { return d->floats[13] - d->floats[1]; };
    if (!images.empty()) s.overviewSpectrum = height(images[0]);
    if (images.size() > 1) s.detailSpectrum = height(images[1]);
    return s;
}

int countText(const std::vector<TextBox>& boxes, const std::string& text) {
    return int(std::count_if(boxes.begin(), boxes.end(), [&](const TextBox& b) { return b.text == text; }));
}

}  // namespace

TEST(Layout, TextsFitTheCommonWindowSizes) {
    const int sizes[][2] = {{1280, 640}, {1280, 700}, {1366, 700}, {1280, 720},
                            {1280, 760}, {1366, 768}, {1440, 900}, {1680, 960}};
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

            // What always has room is there; the long texts are cut, not left out. Every row of
            // the overview and of DETAIL keeps its label.
            for (const char* text : {"SONG 5/12", "SPEED", "X1", "X0.9", "X0.5", "TIME", "STRUCTURE", "PHASES",
                                     "PULSES", "BARS", "0:00", "PLAYING", "SAMPLES", "1  HIT", "2  LOW", "3  TONE",
                                     "4  HOOK", "DETAIL", "BEATS"})
                EXPECT_TRUE(find(song.boxes, text)) << what << ": no " << text;
            EXPECT_EQ(countText(song.boxes, "SPECTRUM"), 2) << what;
            EXPECT_EQ(countText(song.boxes, "ENERGY"), 2) << what;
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

            // Every panel at every size: the status strip, SAMPLES and DETAIL with its four
            // strips and its seek area; from 700 pixels tall the help line too, and from 720 the
            // legend and the colour key on their lines. At 700 the legend stands beside the help line.
            const Shown s = shown(song.boxes, frame, h);
            EXPECT_TRUE(s.status && s.samples && s.detail) << what;
            EXPECT_LE(song.scope.detailY0 + 20 + 6 + 6 + 6 + 22, song.scope.detailY1) << what;
            EXPECT_GT(s.detailSpectrum, 0) << what;
            EXPECT_EQ(s.help, h >= 700) << what;
            EXPECT_EQ(s.colourKey, h >= 720) << what;
            EXPECT_EQ(s.legendOwnLine, h >= 720) << what;
            EXPECT_EQ(s.legendBesideHelp, h == 700) << what;
            // The tall rows at full height from 960 pixels, and at 40 % or more of it wherever
            // the help line has room.
            EXPECT_EQ(s.overviewSpectrum == 110, h >= 960) << what;
            EXPECT_GE(s.overviewSpectrum, 44) << what;
            if (s.help) {
                EXPECT_GE(s.detailSpectrum, 42) << what;
            }

            // Cut where they have no room, whole where they have (from about 1480 and 1670 pixels).
            const auto cut = [](const TextBox* b) { return b && b->text.substr(b->text.size() - 3) == "..."; };
            if (!flash) {
                EXPECT_EQ(cut(summary), w < 1680) << what;
            }
            if (s.colourKey) {
                EXPECT_EQ(cut(find(song.boxes, "WHITE LINES:")), w < 1680) << what;
            }
            // The status strip's blocks where they end inside it.
            EXPECT_EQ(find(song.boxes, "BAR BEAT") != nullptr, w > 1340) << what;
            EXPECT_EQ(find(song.boxes, "BANDS") != nullptr, w > 1476) << what;
        }
    }
}

// From 400 to 1000 pixels tall: the tall rows only grow as the window shrinks where a line at
// the bottom gave way, and nothing comes back; things give way in their order (the colour key,
// the legend, the help line, DETAIL's strips below 40 %, DETAIL, SAMPLES), and the texts keep
// the rule all the way.
TEST(Layout, HeightsFollowTheWindowAndThingsGiveWayInOrder) {
    Song song;
    for (const int w : {1366, 1680}) {
        Shown taller;
        bool first = true;
        for (int h = 1000; h >= 400; h -= 10) {
            const Drawn frame = song.draw(w, h);
            const std::string what = where(w, h);
            expectTextsFit(song.boxes, w, h, what);
            for (const char* row : {"TIME", "STRUCTURE", "PHASES", "PULSES", "SPECTRUM", "ENERGY", "BARS"})
                EXPECT_TRUE(find(song.boxes, row)) << what << ": no " << row;
            const Shown s = shown(song.boxes, frame, h);
            EXPECT_GE(s.overviewSpectrum, 44) << what;
            EXPECT_EQ(s.overviewSpectrum == 110, h >= 946) << what;
            // The order of giving way.
            EXPECT_TRUE(!s.colourKey || s.legendOwnLine) << what;
            EXPECT_TRUE(!(s.legendOwnLine || s.legendBesideHelp) || s.help) << what;
            EXPECT_TRUE(!s.help || !s.detail || s.detailSpectrum >= 42) << what;
            EXPECT_TRUE(!s.detail || s.samples) << what;
            EXPECT_TRUE(!s.samples || s.status) << what;
            EXPECT_EQ(s.detail, song.scope.detailY0 <= song.scope.detailY1) << what;
            EXPECT_EQ(s.samples, !song.scope.sampleBoxes.empty()) << what;
            // The lines at the bottom stand a gap below what is over them: the overview's lines
            // across the rows, SAMPLES and DETAIL's lines.
            float end = song.scope.overviewY1 + 10;
            if (s.samples) end = song.scope.sampleBoxes[0].y1;
            if (s.detail) end = song.scope.detailY1 + 6;
            if (s.help) {
                EXPECT_LE(end + 6, float(h - 26)) << what;
            }
            if (s.legendOwnLine) {
                EXPECT_LE(end + 6, float(h - 50)) << what;
            }
            // The panels are there down to 640 pixels; the help line with them down to 700.
            EXPECT_EQ(s.detail && s.samples && s.status, h >= 620) << what;
            if (h >= 700) {
                EXPECT_TRUE(s.help) << what;
            }
            // A line that gives way leaves its room to the rows; else they only lose height.
            const bool sameLines = s.help == taller.help && s.legendOwnLine == taller.legendOwnLine;
            if (!first && sameLines) {
                EXPECT_LE(s.overviewSpectrum, taller.overviewSpectrum) << what;
                EXPECT_TRUE(s.detailSpectrum <= taller.detailSpectrum || !taller.detail) << what;
            }
            if (!first) {
                EXPECT_TRUE(!s.detail || taller.detail) << what;
                EXPECT_TRUE(!s.samples || taller.samples) << what;
                EXPECT_TRUE(!s.status || taller.status) << what;
            }
            taller = s;
            first = false;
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
