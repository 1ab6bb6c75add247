// The DETAIL panel, checked on what it hands to GL (recorded by a stand-in GL): the zoomed
// window with the playhead at 35 %, the published extent and start time and the seek a
// click there gives, the window's mapping at the song's start and end, the per-frame energy
// points of the window only, the beat ruler, and the note labels as they are placed.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "support/fake_gl.h"
#include "support/scope_fixtures.h"
#include "viewer/scope.h"

using namespace viewer;
using namespace scopefx;

namespace {

constexpr float R = 1650, kTop = 628, kBottom = 890;  // a 1680 x 960 window

const Rgba kLoudness{0.6f, 0.6f, 0.7f, 0.7f};
const Rgba kIntensity{0.98f, 0.8f, 0.35f, 1};
const Rgba kPlayhead{1, 1, 1, 0.95f};

// Everything one drawDetail sent to GL, in drawing order.
using Panel = Drawn;

struct Fixture {
    Scope scope;

    Fixture() { useFakeGl(scope); }

    // A silent song; a low rate keeps the buffer small.
    void song(double seconds, uint32_t rate = 100) {
        scope.track = silentTrack(seconds, rate);
        scope.spectrogramTexture = 77;
    }

    Analysis& analysis() { return scope.track->analysis; }

    // n frames of loudness and intensity that zig-zag, so that every segment between two
    // points has a length; onsets of 0.5 on every tenth frame, exactly 0.15 on the others.
    void frames(size_t n, double hop) {
        Analysis& a = analysis();
        a.hopSeconds = hop;
        a.frames.assign(n, FrameFeatures{});
        a.intensity.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            a.frames[i].loudness = i % 2 ? 0.8f : 0.2f;
            a.frames[i].onset = i % 10 == 0 ? 0.5f : 0.15f;
            a.intensity[i] = i % 2 ? 0.3f : 0.6f;
        }
    }

    Panel draw(float bottom = kBottom, float right = R) {
        fakegl::state().draws.clear();
        scope.renderer.batch.clear();
        scope.drawDetail(right, kTop, bottom);
        scope.renderer.flush();
        return Panel{fakegl::state().draws};
    }

    // The panel position of time t, as the panel computes it.
    float xd(double t, double tp, float right = R) const {
        const double z = double(scope.zoomSeconds);
        return 150 + float((t - (tp - z * 0.35)) / z) * (right - 150);
    }
};

}  // namespace

// The published extent for a full-size and a short window, the start time, the playhead at
// 35 % for every zoom, and the seek that a click in the panel gives.
TEST(DetailPanel, WindowLayoutAndClickSeek) {
    const struct {
        float bottom, sy, sh, ey, eh, by;
    } layouts[] = {
        {890, 654, 106.2f, 766.2f, 89.8f, 862},  // the ruler ends 6 pixels above the bound
        {700, 654, 60, 720, 50, 776},            // minimum heights push past the bound
    };
    for (const auto& l : layouts) {
        Fixture f;
        f.song(200);
        f.scope.shotTime = 100;
        const Panel panel = f.draw(l.bottom);
        EXPECT_EQ(f.scope.detailY0, kTop);
        EXPECT_NEAR(f.scope.detailY1, l.by + 22, 1e-3) << l.bottom;
        EXPECT_EQ(panel.countRects(150, l.sy, 1500, l.sh, paletteBackground), 1) << l.bottom;
        EXPECT_EQ(panel.countRects(150, l.ey, 1500, l.eh, palettePanel), 1) << l.bottom;
        // The ruler label sits in the middle of its strip.
        EXPECT_GT(panel.verticesIn(0, l.by + 4, 137, l.by + 18, paletteDim), 0) << l.bottom;
    }

    for (const float zoom : {4.0f, 16.0f, 64.0f}) {
        Fixture f;
        f.song(200);
        f.scope.zoomSeconds = zoom;
        f.scope.shotTime = 100;
        const Panel panel = f.draw();
        EXPECT_FLOAT_EQ(f.scope.detailStart, float(100 - double(zoom) * 0.35)) << zoom;
        const float Y0 = f.scope.detailY0, Y1 = f.scope.detailY1;
        EXPECT_EQ(panel.countRects(150 + 0.35f * 1500 - 1, Y0 - 6, 2, Y1 - Y0 + 12, kPlayhead), 1) << zoom;
    }

    // Following the player: 16 s around 100 s starts at 94.4, and a press at a quarter of
    // the width seeks to 98.4 s; holding the button there does not seek again.
    Fixture f;
    f.song(200, 1000);
    f.scope.player.sampleRate = 1000;
    f.scope.player.setTrack(f.scope.track);
    f.scope.player.seek(100);
    f.scope.timelineX0 = 150, f.scope.timelineX1 = R;  // as the frame publishes them
    f.draw();
    EXPECT_NEAR(f.scope.detailStart, 94.4, 1e-5);
    const double y = (f.scope.detailY0 + f.scope.detailY1) * 0.5;
    f.scope.handleMouse(150 + 0.25 * 1500, y, true);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 98.4, 1e-3);
    f.scope.handleMouse(150 + 0.75 * 1500, y, false);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 98.4, 1e-3);
    f.scope.handleMouse(150, f.scope.detailY1, true);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 94.4, 1e-3);
}

// At the start the window begins before 0 s, at the end it runs past the song: sections and
// the spectrogram image are clipped to the song, and the image's u spans only that part.
TEST(DetailPanel, WindowMappingAtTheSongsStartAndEnd) {
    const struct {
        double tp;
        double a, b;  // the part of the window inside the 100 s song
    } cases[] = {{0, 0, 10.4}, {50, 44.4, 60.4}, {99, 93.4, 100}};
    for (const auto& c : cases) {
        Fixture f;
        f.song(100);
        f.analysis().segments = {{0, 50, INTRO, 0, 0.4f, 0}, {50, 100, DROP, 1, 0.9f, 0}};
        f.scope.shotTime = c.tp;
        const Panel panel = f.draw();

        const auto images = panel.images();
        ASSERT_EQ(images.size(), 1u) << c.tp;
        const std::vector<float>& v = images[0]->floats;
        ASSERT_EQ(v.size(), 36u);
        EXPECT_EQ(images[0]->texture, 77u);
        EXPECT_FLOAT_EQ(v[0], f.xd(c.a, c.tp)) << c.tp;   // left edge
        EXPECT_FLOAT_EQ(v[6], f.xd(c.b, c.tp)) << c.tp;   // right edge
        EXPECT_FLOAT_EQ(v[1], 654);
        EXPECT_FLOAT_EQ(v[13], 654 + 106.2f);
        EXPECT_FLOAT_EQ(v[2], float(c.a / 100)) << c.tp;  // u0
        EXPECT_FLOAT_EQ(v[8], float(c.b / 100)) << c.tp;  // u1
        // The background is drawn before the image, so it lies under it.
        EXPECT_EQ(panel.draws.front().program, kColourProgram);

        // Each section from its clipped start to its clipped end, none outside the panel.
        const Rgba intro = alpha(sectionKindColor(INTRO), 0.85f), drop = alpha(sectionKindColor(DROP), 0.85f);
        const float xa = f.xd(c.a, c.tp), xm = f.xd(50, c.tp), xb = f.xd(c.b, c.tp);
        if (c.tp == 0) {
            EXPECT_FLOAT_EQ(xa, 150 + 0.35f * 1500);
            EXPECT_EQ(panel.countRects(xa, kTop, R - xa, 20, intro), 1);
            EXPECT_TRUE(panel.rectsOf(drop).empty());
        } else if (c.tp == 50) {
            EXPECT_EQ(panel.countRects(150, kTop, xm - 150, 20, intro), 1);
            EXPECT_EQ(panel.countRects(xm, kTop, R - xm, 20, drop), 1);
        } else {
            EXPECT_TRUE(panel.rectsOf(intro).empty());
            EXPECT_EQ(panel.countRects(150, kTop, xb - 150, 20, drop), 1);
        }
    }

    // A screenshot time past the song's end leaves only the backgrounds and the playhead.
    Fixture f;
    f.song(30);
    f.frames(2801, 0.01);  // the last frame has an onset
    f.analysis().segments = {{0, 30, DROP, 0, 0.9f, 0}};
    f.scope.shotTime = 60;
    const Panel panel = f.draw();
    EXPECT_TRUE(panel.images().empty());
    EXPECT_TRUE(panel.verticesOf(kLoudness).empty());
    EXPECT_TRUE(panel.rectsOf({0.5f, 0.75f, 1.0f, 0.6f}).empty());
    EXPECT_TRUE(panel.rectsOf(alpha(sectionKindColor(DROP), 0.85f)).empty());
    EXPECT_EQ(panel.rectsOf(kPlayhead).size(), 1u);
}

// One point per frame of the clipped window, thinned above 3000 frames; frames outside the
// window (and past the last one) are never drawn, however long the song.
TEST(DetailPanel, EnergyPointsOnlyForTheWindowsFrames) {
    const struct {
        size_t frames;
        int64_t step;
    } steps[] = {{0, 1}, {1, 1}, {3000, 1}, {3001, 2}, {6001, 4}};
    for (const auto& s : steps) {
        // The window [-22.4, 41.6] s holds more frames than the song, so it runs from frame 0
        // to the last one: f - g = frames - 1.
        Fixture f;
        f.song(40);
        f.scope.zoomSeconds = 64;
        f.frames(s.frames, 0.005);
        f.scope.shotTime = 0;
        const Panel panel = f.draw();
        const size_t points = s.frames == 0 ? 0 : size_t((int64_t(s.frames) - 1) / s.step + 1);
        const size_t segments = points > 0 ? points - 1 : 0;
        EXPECT_EQ(panel.verticesOf(kLoudness).size(), 6 * segments) << s.frames;
        EXPECT_EQ(panel.verticesOf(kIntensity).size(), 6 * segments) << s.frames;
        size_t bars = 0;
        for (int64_t k = 0; k < int64_t(s.frames); k += s.step) bars += k % 10 == 0;
        EXPECT_EQ(panel.rectsOf({0.5f, 0.75f, 1.0f, 0.6f}).size(), bars) << s.frames;
        if (points > 1) {
            // The loudness line starts on frame 0 at the song's start and ends on the last point.
            const auto loud = panel.verticesOf(kLoudness);
            const double last = 0.005 * double((int64_t(s.frames) - 1) / s.step * s.step);
            EXPECT_NEAR(loud.front().x, f.xd(0, 0), 0.6f);              // p0 + o of the first quad
            EXPECT_NEAR(loud[loud.size() - 5].x, f.xd(last, 0), 0.6f);  // p1 + o of the last one
        }
    }

    // A 1000 s song of 200000 frames, 16 s around 500 s: only the window's 3200 frames count.
    Fixture f;
    f.song(1000);
    f.frames(200000, 0.005);
    f.scope.shotTime = 500;
    const Panel panel = f.draw();
    const double t0 = 500 - 16.0 * 0.35;
    const int64_t g = int64_t(t0 / 0.005), last = int64_t((t0 + 16) / 0.005);
    ASSERT_GE(last - g, 3000);
    const size_t points = size_t((last - g) / ((last - g) / 1500) + 1);
    EXPECT_EQ(panel.verticesOf(kLoudness).size(), 6 * (points - 1));
    for (const Vertex& v : panel.verticesOf(kIntensity)) {
        EXPECT_GE(v.x, 148.0f);
        EXPECT_LE(v.x, R + 2);
        EXPECT_GE(v.y, 766.2f - 2);
        EXPECT_LE(v.y, 766.2f + 89.8f + 2);
    }
    // Onset bars stand on the strip's floor, 2 pixels wide.
    for (const Rect& r : panel.rectsOf({0.5f, 0.75f, 1.0f, 0.6f})) {
        EXPECT_NEAR(r.y + r.h, 766.2f + 89.8f, 1e-3);
        EXPECT_NEAR(r.h, 0.5f * 89.8f * 0.6f, 1e-3);
        EXPECT_EQ(r.w, 2.0f);
    }
}

// Downbeats carry a "1", other beats are short ticks; pick spans are clipped to the panel and
// named only when wider than 60 pixels; scene changes show only inside the window.
TEST(DetailPanel, BeatRulerPicksAndSceneChanges) {
    Fixture f;
    f.song(100);
    f.scope.shotTime = 20;  // window [14.4, 30.4]
    Analysis& a = f.analysis();
    for (int i = 0; i < 200; ++i) a.beats.push_back(0.5 * i);
    a.downbeatPhase = 1;
    SamplePick wide, narrow, clipped;
    wide.kind = HOOK, wide.start = 20, wide.end = 22;        // 187.5 pixels
    narrow.kind = LOW, narrow.start = 24, narrow.end = 24.6;  // 56.25 pixels
    clipped.kind = HIT, clipped.start = 10, clipped.end = 15;
    f.scope.picks = {wide, narrow, clipped};
    f.scope.scene.phases = {{0, 18, CALM, 0, 0}, {18, 40, PEAK, 1, 0}, {40, 100, MID, 2, 0}};
    const Panel panel = f.draw();
    const float by = 862;

    int downbeats = 0, ticks = 0;
    for (int i = 0; i < 200; ++i) {
        const float x = f.xd(0.5 * i, 20);
        const bool in = x >= 150 && x <= R;
        const bool down = (i - 1) % 4 == 0;
        const int bar = panel.countRects(x, by, 2, 22, alpha(paletteText, 0.8f));
        const int tick = panel.countRects(x, by + 8, 1, 14, alpha(paletteGrid, 0.9f));
        EXPECT_EQ(bar, in && down ? 1 : 0) << i;
        EXPECT_EQ(tick, in && !down ? 1 : 0) << i;
        if (in && down) {
            const auto one = textPiece("1", x + 4, by + 1, 1.1f, alpha(paletteDim, 0.9f));
            EXPECT_EQ(panel.verticesIn(x + 3, by, x + 12, by + 22, alpha(paletteDim, 0.9f)), int(one.size() / 6)) << i;
        }
        downbeats += bar, ticks += tick;
    }
    EXPECT_EQ(downbeats, 8);
    EXPECT_EQ(ticks, 24);

    for (const SamplePick* p : {&wide, &narrow, &clipped}) {
        const Rgba c = indexColor(p->kind);
        const float x0 = std::max(f.xd(p->start, 20), 150.0f), x1 = f.xd(p->end, 20);
        EXPECT_EQ(panel.countRects(x0, by, x1 - x0, 22, alpha(c, 0.3f)), 1) << p->kind;
        const int name = panel.verticesIn(x0, by, x1, by + 22, c);
        if (p == &wide)
            EXPECT_EQ(name, int(textPiece("HOOK", 0, 0, 1.1f, c).size() / 6));
        else
            EXPECT_EQ(name, 0) << p->kind;
    }

    const auto changes = panel.rectsOf({1, 1, 1, 0.5f});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NEAR(changes[0].x, f.xd(18, 20) - 1, 1e-3);
    EXPECT_NEAR(changes[0].y, kTop - 4, 1e-3);
    EXPECT_NEAR(changes[0].h, 884 - kTop + 8, 1e-3);
}

// Note labels are folded to ASCII, flip to the left near the right edge, and lie over the
// playhead; notes outside the window draw nothing.
TEST(DetailPanel, NotesWithFoldedLabels) {
    Fixture f;
    f.song(100);
    f.scope.shotTime = 50;  // window [44.4, 60.4]
    f.scope.notes = {{50, "d\xC3\xA9j\xC3\xA0 vu"}, {60, "near the edge"}, {30, "outside"}};
    const Panel panel = f.draw();
    const float Y0 = kTop, Y1 = 884;

    const struct {
        double at;
        std::string label;
        bool flipped;
    } expected[] = {{50, "deja vu", false}, {60, "near the edge", true}};
    for (const auto& e : expected) {
        const float x = f.xd(e.at, 50);
        const float lw = textWidth(e.label, 1.3f);
        ASSERT_EQ(x + 8 + lw > R, e.flipped);
        const float lx = e.flipped ? x - 8 - lw : x + 8;
        EXPECT_EQ(panel.countRects(x - 1, Y0 - 6, 3, Y1 - Y0 + 12, paletteAccent), 1) << e.label;
        EXPECT_EQ(panel.countRects(lx - 4, Y0 + 26, lw + 8, 20, alpha(paletteBackground, 0.85f)), 1) << e.label;
        // The label is exactly the folded text at its place.
        const auto want = textPiece(e.label, lx, Y0 + 30, 1.3f, paletteAccent);
        std::vector<float> got;
        for (const Vertex& v : panel.verticesOf(paletteAccent))
            if (v.y >= Y0 + 28 && v.y <= Y0 + 46 && v.x >= lx - 1 && v.x <= lx + lw + 1)
                got.insert(got.end(), {v.x, v.y, v.c.r, v.c.g, v.c.b, v.c.a});
        EXPECT_EQ(got, want) << e.label;
    }
    // Marker lines (the label glyphs share their colour but not their height); the third
    // note is outside the window. The note at the playhead comes after the playhead line.
    const auto playhead = panel.rectsOf(kPlayhead);
    ASSERT_EQ(playhead.size(), 1u);
    int markers = 0;
    for (const Rect& r : panel.rectsOf(paletteAccent)) {
        if (r.h < 100) continue;
        ++markers;
        EXPECT_GT(r.index, playhead[0].index);
    }
    EXPECT_EQ(markers, 2);
}

// A note read from the file may hold a newline or control bytes: its label is one line, with
// spaces for them. A label too long for either side of its marker is cut with "..." on the
// side with more room, and stays inside the panel.
TEST(DetailPanel, NoteLabelsAreOneLineAndStayInThePanel) {
    Fixture f;
    f.song(100);
    f.scope.shotTime = 50;  // window [44.4, 60.4]
    std::string longText;
    while (longText.size() < 400) longText += "abcdefghij";
    // The longest start of the long text that fits in `room` with "..." after it.
    const auto cutFor = [&](float room) {
        size_t n = 0;
        while (n < longText.size() && textWidth(longText.substr(0, n + 1) + "...", 1.3f) <= room) ++n;
        return longText.substr(0, n) + "...";
    };
    const float Y0 = kTop;
    const struct {
        const char* what;
        double at;
        std::string text;
        bool left;
    } cases[] = {
        {"control bytes", 50, "two\nlines\x01 and\ttab\x7f", false},
        {"long, near the left edge", 46, longText, false},
        {"long, near the right edge", 59, longText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.scope.notes = {{c.at, c.text}};
        const Panel panel = f.draw();
        const float x = f.xd(c.at, 50);
        const std::string label = c.text == longText ? cutFor(c.left ? x - 8 - 150 : R - (x + 8))
                                                     : std::string("two lines  and tab ");
        const float lw = textWidth(label, 1.3f);
        const float lx = c.left ? x - 8 - lw : x + 8;
        EXPECT_GE(lx, 150);
        EXPECT_LE(lx + lw, R);
        EXPECT_EQ(panel.countRects(lx - 4, Y0 + 26, lw + 8, 20, alpha(paletteBackground, 0.85f)), 1);
        // The label is exactly that text at its place, and nothing else of its colour is drawn
        // on its row.
        std::vector<float> got;
        for (const Vertex& v : panel.verticesOf(paletteAccent))
            if (v.y >= Y0 + 28 && v.y <= Y0 + 46) got.insert(got.end(), {v.x, v.y, v.c.r, v.c.g, v.c.b, v.c.a});
        EXPECT_EQ(got, textPiece(label, lx, Y0 + 30, 1.3f, paletteAccent));
    }
}

// Five notes a second apart, as written with A through a song's build-up.
const std::vector<NoteRecord> kBuildUp = {{300.05, "kick comes in"},
                                          {301.05, "snare roll starts here"},
                                          {302.05, "bass"},
                                          {303.05, "long note about the filter sweep opening up slowly"},
                                          {304.05, "end of build"}};

// Notes "note k" at t + k * apart seconds, k from `from` to `to`.
std::vector<NoteRecord> crowd(double t, double apart, int from, int to) {
    std::vector<NoteRecord> notes;
    for (int k = from; k <= to; ++k) notes.push_back({t + k * apart, "note " + std::to_string(k)});
    return notes;
}

// The seconds that are n pixels at zoom z in a panel 1500 pixels wide.
double pixels(double n, float zoom) { return n * zoom / 1500; }

// Playhead times from t0 to t1 in n equal steps.
std::vector<double> steps(double t0, double t1, int n) {
    std::vector<double> times;
    for (int i = 0; i <= n; ++i) times.push_back(t0 + (t1 - t0) * i / n);
    return times;
}

// Crowds of notes, a few pixels to a second apart, with the playhead stepping through them, and
// notes near the right edge. At every step: the note nearest the playhead has its whole text
// drawn last, beside its marker. Every other label stands beside its own marker, cut with "..."
// or whole, inside the panel; its background keeps a gap to every other marker and to the other
// labels, and all markers lie under all labels. Across the steps no label but the nearest's
// changes its text, its side or its place against its marker.
TEST(DetailPanel, NoteLabelsKeepToTheirMarkers) {
    const struct {
        const char* what;
        float zoom;
        std::vector<NoteRecord> notes;
        std::vector<double> playhead;    // the first is the one `shown` is drawn at
        std::vector<std::string> shown;  // the labels drawn then, left to right
        float right = R;
    } cases[] = {
        {"three notes 0.06 s apart", 16, {{30, "first"}, {30.06, "AT PLAYHEAD"}, {30.12, "third"}},
         steps(30.06, 29.96, 10), {"AT PLAYHEAD", "third"}},
        {"a crowd 1 px apart", 16, crowd(50, pixels(1, 16), -4, 4), steps(50, 49.9, 20), {"note 0", "note 4"}},
        {"a crowd 4 px apart", 16, crowd(50, pixels(4, 16), -4, 4), steps(50, 50.2, 20), {"note 0", "note 4"}},
        {"a crowd 10 px apart", 16, crowd(50, pixels(10, 16), -4, 4), steps(50, 49.5, 20), {"note 0", "note 4"}},
        {"a crowd 10 px apart at 4 s", 4, crowd(50, pixels(10, 4), -4, 4), steps(50, 50.1, 20), {"note 0", "note 4"}},
        {"0.3 s apart at 64 s", 64, crowd(40, 0.3, 0, 4), steps(40.6, 39.8, 16), {"note 2", "note 4"}},
        {"a second apart, 16 s", 16, kBuildUp, steps(301.04, 305, 20),
         {"kick co...", "snare roll starts here", "bass", "long not...", "end of build"}},
        {"a second apart in a laptop's window", 16, kBuildUp, steps(304.04, 299.5, 20),
         {"kick...", "snare...", "bass", "long...", "end of build"}, 1336},
        {"a label that runs on", 16, {{20, "a label that runs on"}, {20.3, "hidden"}}, steps(20.14, 20.16, 2),
         {"a label that runs on", "hidden"}},
        {"two 0.02 s apart", 16, {{40, "before"}, {40.02, "after"}}, steps(40.04, 39.98, 6), {"after"}},
        {"two 0.02 s apart at 4 s", 4, {{40, "before"}, {40.02, "after"}}, steps(40, 40.04, 4), {"before", "after"}},
        {"two at one time", 16, {{40, "one"}, {40, "two"}, {40.5, "later"}}, steps(40, 40.6, 6), {"two", "later"}},
        // 9.87 s past the playhead is 1600 px at 16 s: the last note's label flips to the left.
        {"near the right edge", 16, {{59.9 - 2.1, "early"}, {59.9, "the last note"}, {50, "here"}, {0, "long gone"}},
         steps(50, 50.1, 4), {"here", "early", "the last note"}},
        {"near the right edge after a long label", 16,
         {{50, "here"}, {59.9 - 1, "a long early label"}, {59.9, "the last note"}}, steps(50, 50.1, 4),
         {"here", "a long e..."}},
        {"flipped and cut after the label before it", 16,
         {{50, "here"}, {59.9 - 2.1, "early"}, {59.9, "the last note of the song"}}, steps(50, 50.1, 4),
         {"here", "early", "the last note o..."}},
        {"two at one time near the right edge", 16, {{50, "here"}, {59.9, "one"}, {59.9, "the last note"}},
         steps(50, 50.1, 4), {"here", "the last note"}},
        {"two 0.02 s apart near the right edge", 16, {{50, "here"}, {59.88, "one"}, {59.9, "the last note"}},
         steps(50, 50.1, 4), {"here", "the last note"}},
        {"alone near the right edge", 16, {{59.9, "the last note"}}, steps(50, 50.1, 4), {"the last note"}},
        {"nearest near the right edge, with a note after it", 16,
         {{59.5, "nothing comes near the playhead"}, {59.9, "last"}}, steps(50, 50.1, 4),
         {"nothing...", "last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What each note's label showed in the steps where it was not the nearest, and its side.
        std::vector<std::optional<std::pair<std::string, float>>> below(c.notes.size());
        std::vector<std::optional<bool>> side(c.notes.size());
        for (const double tp : c.playhead) {
            SCOPED_TRACE("at " + std::to_string(tp));
            Fixture f;
            f.song(330);
            f.scope.shotTime = tp;
            f.scope.zoomSeconds = c.zoom;
            f.scope.notes = c.notes;
            std::vector<TextBox> boxes;
            f.scope.renderer.textBoxes = &boxes;
            const Panel panel = f.draw(kBottom, c.right);
            const float Y0 = f.scope.detailY0, Y1 = f.scope.detailY1, sy = Y0 + 26;

            // Each label as drawn: its background and the text drawn in it, in drawing order.
            struct Label {
                Rect back;
                std::string text;
                float x0, x1;  // the text's ends
            };
            std::vector<Label> labels;
            std::vector<const TextBox*> texts;
            for (const TextBox& b : boxes)
                if (b.x0 >= 140 && b.y0 >= sy && b.y1 <= sy + kDetailNoteLabelHeight) texts.push_back(&b);
            const auto backs = panel.rectsOf(alpha(paletteBackground, 0.85f));
            ASSERT_EQ(backs.size(), texts.size());
            for (size_t i = 0; i < backs.size(); ++i) {
                const Rect& back = backs[i];
                const TextBox& t = *texts[i];
                EXPECT_NEAR(back.y, sy, 1e-3);
                EXPECT_NEAR(back.h, kDetailNoteLabelHeight, 1e-3);
                EXPECT_TRUE(t.x0 >= back.x && t.x1 <= back.x + back.w) << t.text;
                labels.push_back({back, t.text, back.x + 4, back.x + back.w - 4});
                EXPECT_NEAR(labels.back().x1 - labels.back().x0, textWidth(t.text, 1.3f), 1e-3) << t.text;
            }
            ASSERT_FALSE(labels.empty());
            if (tp == c.playhead.front()) {
                std::vector<Label> sorted = labels;
                std::sort(sorted.begin(), sorted.end(), [](const Label& a, const Label& b) { return a.x0 < b.x0; });
                std::vector<std::string> shown;
                for (const Label& l : sorted) shown.push_back(l.text);
                EXPECT_EQ(shown, c.shown);
            }

            // The markers inside the panel, all drawn before the first label.
            std::vector<float> xs(c.notes.size(), -1);
            const auto accent = panel.rectsOf(paletteAccent);
            for (size_t i = 0; i < c.notes.size(); ++i) {
                const float x = f.xd(c.notes[i].at, tp, c.right);
                if (x < 150 || x > c.right) continue;
                xs[i] = x;
                const auto marker = std::find_if(accent.begin(), accent.end(), [&](const Rect& r) {
                    return near(r.x, x - 1) && near(r.w, 3) && near(r.y, Y0 - 6) && near(r.h, Y1 - Y0 + 12);
                });
                ASSERT_NE(marker, accent.end()) << c.notes[i].text;
                EXPECT_LT(marker->index, labels.front().back.index);
            }

            // Whose label each is: the note whose text it is or starts, beside its marker.
            const auto ownerOf = [&](const Label& l, bool& left) {
                const bool cut = l.text.size() > 3 && l.text.ends_with("...");
                for (size_t i = 0; i < c.notes.size(); ++i) {
                    const std::string& text = c.notes[i].text;
                    if (xs[i] < 0) continue;
                    if (l.text != text && !(cut && text.starts_with(l.text.substr(0, l.text.size() - 3)))) continue;
                    left = near(l.x1, xs[i] - 8);
                    if (near(l.x0, xs[i] + 8) || left) return i;
                }
                return c.notes.size();
            };
            size_t nearest = c.notes.size();
            for (size_t i = 0; i < c.notes.size(); ++i)
                if (xs[i] >= 0 && (nearest == c.notes.size() ||
                                   std::fabs(c.notes[i].at - tp) < std::fabs(c.notes[nearest].at - tp)))
                    nearest = i;
            {
                const Label& top = labels.back();
                bool left = false;
                const size_t i = ownerOf(top, left);
                ASSERT_LT(i, c.notes.size()) << "the label on top, " << top.text << ", is beside no marker of its note";
                EXPECT_NEAR(std::fabs(c.notes[i].at - tp), std::fabs(c.notes[nearest].at - tp), 1e-9)
                    << "the label on top is not the nearest note's";
                // Whole, or cut only by the panel's edge on its side.
                const float room = left ? top.x1 - 150 : c.right - top.x0;
                EXPECT_EQ(top.text, fitToWidth(c.notes[i].text, 1.3f, room)) << "the nearest note's label is not whole";
                EXPECT_GE(top.x0, 150);
                EXPECT_LE(top.x1, c.right);
                if (side[i]) {
                    EXPECT_EQ(*side[i], left) << top.text << " changed sides";
                }
                side[i] = left;
                nearest = i;
            }
            std::vector<bool> labelled(c.notes.size());
            for (size_t k = 0; k + 1 < labels.size(); ++k) {
                const Label& l = labels[k];
                SCOPED_TRACE(l.text);
                bool left = false;
                const size_t i = ownerOf(l, left);
                ASSERT_LT(i, c.notes.size()) << "a label beside no marker of its note";
                EXPECT_NE(i, nearest) << "the nearest note is labelled twice";
                EXPECT_FALSE(labelled[i]) << "a note labelled twice";
                labelled[i] = true;
                EXPECT_GE(l.x0, 150);
                EXPECT_LE(l.x1, c.right);
                // Clear of every other marker: by a gap, or, where the markers overlap, at least
                // not across it.
                const float b0 = l.back.x, b1 = l.back.x + l.back.w;
                for (size_t j = 0; j < c.notes.size(); ++j) {
                    if (j == i || xs[j] < 0) continue;
                    const float gap = std::fabs(xs[j] - xs[i]) < 3 ? 0 : 4;
                    EXPECT_TRUE(b1 + gap <= xs[j] - 1 + 1e-3f || xs[j] + 2 + gap <= b0 + 1e-3f)
                        << "too near the marker of " << c.notes[j].text;
                }
                // Clear of the other labels below the nearest's.
                for (size_t m = 0; m < k; ++m) {
                    const float c0 = labels[m].back.x, c1 = c0 + labels[m].back.w;
                    EXPECT_TRUE(b1 + 4 <= c0 + 1e-3f || c1 + 4 <= b0 + 1e-3f) << "meets " << labels[m].text;
                }
                if (side[i]) {
                    EXPECT_EQ(*side[i], left) << "changed sides";
                }
                side[i] = left;
                const std::pair<std::string, float> seen{l.text, l.x0 - xs[i]};
                if (below[i]) {
                    EXPECT_EQ(below[i]->first, seen.first) << "changed its text";
                    EXPECT_NEAR(below[i]->second, seen.second, 0.01f) << "moved against its marker";
                }
                below[i] = seen;
            }
            // A note without a label below stays without one in every step it is not the nearest.
            for (size_t i = 0; i < c.notes.size(); ++i)
                if (xs[i] >= 0 && i != nearest && !labelled[i]) {
                    EXPECT_TRUE(!below[i] || below[i]->first.empty()) << c.notes[i].text << " lost its label";
                    below[i] = std::pair<std::string, float>{};
                }
        }
    }
}
