// The frame layout, checked on what the renderer hands to GL (recorded by a stand-in GL):
// the published geometry, the speed buttons, and the overview rows' rectangles, lines and
// markers at the positions and colours the layout fixes, for hand-made songs.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <utility>

#include "support/fake_gl.h"
#include "support/scope_fixtures.h"
#include "support/fixtures.h"
#include "viewer/notes.h"
#include "viewer/scope.h"

using namespace viewer;
using namespace scopefx;

namespace {

// Everything one drawFrame sent to GL, in drawing order.
using Frame = Drawn;

struct Fixture {
    Scope scope;

    Fixture() {
        useFakeGl(scope);
        scope.songs = {"/m/a.wav", "/m/b.wav"};
    }

    // A silent song of the given length; a low rate keeps the buffer small.
    void song(double seconds, uint32_t rate = 1000) {
        auto t = silentTrack(seconds, rate);
        t->title = "Test Song";
        scope.track = t;
        scope.spectrogramTexture = 77;
    }

    Analysis& analysis() { return scope.track->analysis; }

    Frame draw(int w = 1680, int h = 960) {
        fakegl::state().draws.clear();
        scope.drawFrame(w, h);
        return Frame{fakegl::state().draws};
    }
};

}  // namespace

// Without a track the window holds one centred message: what loads (named as in the header,
// also while it waits for its download), or that nothing could be loaded.
TEST(Frame, WithoutTrackOnlyTheMessageAndNoGeometry) {
    const std::string longName(200, 'x');
    const struct {
        const char* what;
        bool songs, loading;
        std::string name, message;
    } cases[] = {
        {"empty song list", false, false, "", "NO SONGS FOUND"},
        {"the first song loading", true, true, "Caf\xc3\xa9\tNoir", "LOADING  Cafe Noir ..."},
        {"a name wider than the window, cut", true, true, longName, ""},
        {"no load running: every song failed", true, false, "b", "NO SONG COULD BE LOADED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (!c.songs) f.scope.songs.clear();
        std::promise<std::shared_ptr<Track>> pending;
        if (c.loading) f.scope.loadFuture = pending.get_future();
        f.scope.loadingName = c.name;
        const Frame frame = f.draw(1000, 600);
        ASSERT_EQ(frame.draws.size(), 1u);
        EXPECT_EQ(frame.countRects(0, 0, 1000, 600, paletteBackground), 1);
        // The message is centred on the window, in the text colour.
        float lo = 1e9f, hi = -1e9f, top = 1e9f;
        int text = 0;
        for (const Vertex& v : frame.vertices()) {
            if (!sameColour(v.c, paletteText)) continue;
            lo = std::min(lo, v.x), hi = std::max(hi, v.x), top = std::min(top, v.y);
            ++text;
        }
        ASSERT_GT(text, 0);
        if (c.message.empty()) {
            // Cut within the window's margins, the start of the name kept.
            EXPECT_GE(lo, 30 - 1);
            EXPECT_LE(hi, 970 + 1);
            EXPECT_GT(hi - lo, 800);
        } else {
            const float width = textWidth(c.message, 3);
            EXPECT_NEAR(lo, 500 - width * 0.5f, 3);
            EXPECT_LE(hi, 500 + width * 0.5f + 1);
        }
        EXPECT_NEAR(top, 290, 3);
        EXPECT_EQ(f.scope.timelineX1, 1.0f);
        EXPECT_EQ(f.scope.overviewY1, 0.0f);
        EXPECT_TRUE(f.scope.speedButtons.empty());
    }
}

TEST(Frame, PublishesTimelineOverviewAndSpeedButtons) {
    for (const auto& [w, h] : {std::pair{1680, 960}, {1000, 960}, {1680, 700}, {1000, 700}}) {
        Fixture f;
        f.song(100);
        f.scope.speedButtons.push_back({1, 2, 3, 4, 5});  // last frame's buttons are replaced
        const Frame frame = f.draw(w, h);
        EXPECT_EQ(f.scope.timelineX0, 150.0f);
        EXPECT_EQ(f.scope.timelineX1, float(w - 30));
        EXPECT_EQ(f.scope.overviewY0, 90.0f);
        // The seek area ends with the BARS row, 30 pixels under the SPECTRUM and ENERGY rows
        // as drawn: at 452 at full height, higher where those rows gave up height.
        ASSERT_FALSE(frame.images().empty());
        const float spectrum = frame.images()[0]->floats[13] - 232;
        const auto energy = Frame{{frame.draws[2]}}.rectsOf(palettePanel);
        ASSERT_FALSE(energy.empty());
        EXPECT_EQ(energy[0].y, 232 + spectrum + 8);
        EXPECT_EQ(f.scope.overviewY1, 232 + spectrum + energy[0].h + 30);
        if (h == 960) {
            EXPECT_EQ(f.scope.overviewY1, 452.0f);
        } else {
            EXPECT_LT(f.scope.overviewY1, 452.0f);
        }
        ASSERT_EQ(f.scope.speedButtons.size(), 3u);
        const float speeds[3] = {1.0f, 0.9f, 0.5f};
        for (int i = 0; i < 3; ++i) {
            const SpeedButton& b = f.scope.speedButtons[size_t(i)];
            EXPECT_EQ(b.x0, float(w - 238 + 72 * i));
            EXPECT_EQ(b.x1, b.x0 + 64);
            EXPECT_EQ(b.y0, 46.0f);
            EXPECT_EQ(b.y1, 72.0f);
            EXPECT_EQ(b.speed, speeds[i]);
        }
    }
}

TEST(Frame, ActiveSpeedButtonIsColoured) {
    const Rgba green{0.5f, 0.85f, 0.6f, 1}, orange{1.0f, 0.7f, 0.35f, 1};
    const struct {
        float target;
        Rgba fills[3];
    } cases[] = {
        {1.0f, {green, palettePanel, palettePanel}},
        {0.9f, {palettePanel, orange, palettePanel}},
        {0.5f, {palettePanel, palettePanel, orange}},
        {0.75f, {palettePanel, palettePanel, palettePanel}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.song(100);
        f.scope.player.targetSpeed = c.target;
        const Frame frame = f.draw();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(frame.countRects(float(1442 + 72 * i), 46, 64, 26, c.fills[i]), 1) << c.target << " " << i;
    }
}

TEST(Frame, StructurePhasesAndPlayhead) {
    Fixture f;
    f.song(100);
    f.analysis().segments = {{0, 30, INTRO, 0, 0.4f, 0}, {30, 70, DROP, 1, 0.9f, 0}, {70, 100, OUTRO, 0, 0.3f, 0}};
    f.scope.scene.phases = {{0, 30, CALM, 0, 0.4f}, {30, 70, PEAK, 1, 0.9f}, {70, 100, MID, 2, 0.3f}};
    f.scope.shotTime = 50;
    const Frame frame = f.draw();
    const float W = 1500;
    const auto x = [&](double t) { return 150 + float(t / 100) * W; };

    for (const Segment& s : f.analysis().segments) {
        const float x0 = x(s.start), span = x(s.end) - x0;
        EXPECT_EQ(frame.countRects(x0, 112, span - 1, 50, alpha(sectionKindColor(s.kind), 0.85f)), 1) << s.kind;
        EXPECT_EQ(frame.countRects(x0, 156, span - 1, 6, groupColor(s.group)), 1) << s.kind;
        EXPECT_GT(frame.verticesIn(x0 + 4, 117, x0 + span, 140, paletteText), 0) << "kind name";
        EXPECT_GT(frame.verticesIn(x0 + 4, 135, x0 + span, 150, alpha(paletteText, 0.75f)), 0) << "group text";
    }

    const Rgba calm{0.28f, 0.4f, 0.62f, 1}, peak{0.98f, 0.58f, 0.28f, 1}, mid{0.5f, 0.5f, 0.62f, 1};
    const float xp = x(50);
    EXPECT_EQ(frame.countRects(x(0), 170, x(30) - x(0) - 2, 30, alpha(calm, 0.35f)), 1);
    EXPECT_EQ(frame.countRects(x(0), 170, x(30) - x(0) - 2, 30, calm), 1);  // played through
    EXPECT_EQ(frame.countRects(x(30), 170, x(70) - x(30) - 2, 30, alpha(peak, 0.35f)), 1);
    EXPECT_EQ(frame.countRects(x(30), 170, xp - x(30), 30, peak), 1);  // played up to the playhead
    EXPECT_EQ(frame.countRects(x(70), 170, x(100) - x(70) - 2, 30, alpha(mid, 0.35f)), 1);
    for (const Rect& r : frame.rects()) EXPECT_FALSE(r.y == 170 && sameColour(r.c, mid));  // not yet played
    // Dark label on the played phase, light ones elsewhere.
    EXPECT_GT(frame.verticesIn(x(0) + 5, 178, x(30), 195, paletteBackground), 0);
    EXPECT_GT(frame.verticesIn(x(70) + 5, 178, x(100), 195, alpha(paletteText, 0.9f)), 0);

    EXPECT_EQ(frame.countRects(xp - 7, 166, 14, 38, paletteText), 1);
    EXPECT_EQ(frame.countRects(xp - 4, 169, 8, 32, paletteBackground), 1);
    EXPECT_EQ(frame.countRects(xp - 2, 171, 4, 28, paletteText), 1);
    EXPECT_EQ(frame.countRects(xp - 1, 80, 2, 382, {1, 1, 1, 0.95f}), 1);
    // Scene changes at every phase start but the first.
    EXPECT_EQ(frame.countColour({1, 1, 1, 0.45f}), 2);
    EXPECT_EQ(frame.countRects(x(30) - 1, 84, 2, 374, {1, 1, 1, 0.45f}), 1);
    EXPECT_EQ(frame.countRects(x(70) - 1, 84, 2, 374, {1, 1, 1, 0.45f}), 1);

    // One phase: no scene-change line.
    f.scope.scene.phases.resize(1);
    EXPECT_EQ(f.draw().countColour({1, 1, 1, 0.45f}), 0);
}

TEST(Frame, NarrowSectionsAndPhasesDropTheirTexts) {
    Fixture f;
    f.song(1000);
    // 2 s of 1000 s is 3 pixels: too narrow for any text.
    f.analysis().segments = {{0, 2, CHORUS, 3, 0.5f, 0}, {2, 1000, VERSE, 1, 0.5f, 0}};
    f.scope.scene.phases = {{0, 2, PEAK, 0, 0.5f}, {2, 1000, CALM, 1, 0.5f}};
    f.scope.shotTime = 0;
    const Frame frame = f.draw();
    EXPECT_EQ(frame.verticesIn(150, 117, 154, 150, paletteText), 0);
    EXPECT_EQ(frame.verticesIn(150, 117, 154, 150, alpha(paletteText, 0.75f)), 0);
    EXPECT_EQ(frame.verticesIn(150, 178, 154, 195, alpha(paletteText, 0.9f)), 0);
    EXPECT_EQ(frame.countRects(150, 112, 150 + float(2.0 / 1000) * 1500 - 150 - 1, 50, alpha(sectionKindColor(CHORUS), 0.85f)), 1);
}

TEST(Frame, TimeRulerTicksAndShortSongs) {
    Fixture f;
    f.song(95);
    Frame frame = f.draw();
    const auto x = [](double t, double dur) { return 150 + float(t / dur) * 1500; };
    for (int k = 0; k <= 9; ++k) {
        if (k % 3 == 0) {
            EXPECT_EQ(frame.countRects(x(10 * k, 95), 100, 1, 8, alpha(paletteDim, 0.9f)), 1) << k;
            EXPECT_GT(frame.verticesIn(x(10 * k, 95) + 2, 89, x(10 * k, 95) + 40, 100, paletteDim), 0) << k;
        } else {
            EXPECT_EQ(frame.countRects(x(10 * k, 95), 103, 1, 5, alpha(paletteDim, 0.5f)), 1) << k;
        }
    }
    EXPECT_EQ(frame.countColour(alpha(paletteDim, 0.9f)), 4);
    EXPECT_EQ(frame.countColour(alpha(paletteDim, 0.5f)), 6);

    // Shorter than a second: laid out as one second long.
    f.song(0.5);
    f.analysis().segments = {{0, 0.5, BUILD, 0, 0.5f, 0}};
    frame = f.draw();
    EXPECT_EQ(frame.countRects(150, 112, 750 - 1, 50, alpha(sectionKindColor(BUILD), 0.85f)), 1);
}

namespace {

// Where the frame puts time t of a song of `dur` seconds in a window `w` wide.
float timelineX(double t, double dur, int w) { return 150 + float(t / dur) * (float(w - 30) - 150); }

// Whether the TIME label of time t ends at the timeline's right end or before it.
bool timeLabelFits(double t, double dur, int w) {
    return timelineX(t, dur, w) + 3 + textWidth(formatTime(t), 1.1f) <= float(w - 30);
}

struct InkSpan {
    float x0, x1;
};

// The TIME labels as drawn, left to right: runs of label-coloured vertices in the row's band right
// of its name. A tick is drawn before every label, so each run is one label even where two overlap.
std::vector<InkSpan> timeLabels(const Frame& frame) {
    std::vector<InkSpan> labels;
    bool inRun = false;
    for (const Vertex& v : frame.vertices()) {
        const bool label = sameColour(v.c, paletteDim) && v.y >= 89 && v.y <= 100 && v.x >= 150;
        if (label && !inRun) labels.push_back({v.x, v.x});
        if (label) {
            labels.back().x0 = std::min(labels.back().x0, v.x);
            labels.back().x1 = std::max(labels.back().x1, v.x);
        }
        inRun = label;
    }
    return labels;
}

}  // namespace

TEST(Frame, TimeLabelsOfLongSongsStandClear) {
    const struct {
        double seconds;
        int w;
        double step;
    } cases[] = {
        {1320, 1680, 60},    // 22 min: half-minute labels would stand only the font's own space apart
        {2280, 1680, 60},    // 38 min
        {2400, 1680, 60},    // 40 min
        {14400, 1680, 600},  // 4 h
        {2400, 600, 300},
        {14400, 400, 3600},
        {14400, 250, 3600},  // even the hour labels clash here: an hour all the same
    };
    for (const auto& c : cases) {
        Fixture f;
        f.song(c.seconds, 20);
        const Frame frame = f.draw(c.w, 900);
        const std::string where = std::to_string(int(c.seconds)) + " s at " + std::to_string(c.w) + " px";
        const int labels = int(c.seconds / c.step) + 1;
        const auto x = [&](double t) { return timelineX(t, c.seconds, c.w); };

        // A label that would pass the timeline's right end is left out; its tick is not.
        int fitting = 0;
        for (int k = 0; k < labels; ++k) fitting += timeLabelFits(c.step * k, c.seconds, c.w);
        const std::vector<InkSpan> drawn = timeLabels(frame);
        ASSERT_EQ(int(drawn.size()), fitting) << where;
        for (int k = 0; k < labels; ++k) {
            const double t = c.step * k;
            EXPECT_EQ(containsPiece(frame.draws[0].floats, textPiece(formatTime(t), x(t) + 3, 90, 1.1f, paletteDim)),
                      timeLabelFits(t, c.seconds, c.w))
                << where << " label " << formatTime(t);
            EXPECT_EQ(frame.countRects(x(t), 100, 1, 8, alpha(paletteDim, 0.9f)), 1) << where << " " << t;
            for (const int third : {1, 2}) {
                const double s = t + c.step / 3 * third;
                if (s > c.seconds) break;
                EXPECT_EQ(frame.countRects(x(s), 103, 1, 5, alpha(paletteDim, 0.5f)), 1) << where << " " << s;
            }
        }
        EXPECT_EQ(frame.countColour(alpha(paletteDim, 0.9f)), labels) << where;
        EXPECT_EQ(frame.countColour(alpha(paletteDim, 0.5f)), int(c.seconds / (c.step / 3)) + 1 - labels) << where;

        // Whenever some step fits, a few pixels of background stand between neighbours, more than
        // between the digits inside one label.
        if (c.w <= 250) continue;
        for (size_t k = 0; k + 1 < drawn.size(); ++k)
            EXPECT_GE(drawn[k + 1].x0 - drawn[k].x1, 4) << where << " after " << formatTime(c.step * double(k));
    }
}

TEST(Frame, TimeRowWhereHalfMinuteLabelsFitIsDrawnAsEver) {
    const struct {
        double seconds;
        int w;
    } cases[] = {{95, 1680}, {240, 1680}, {1200, 1680}, {240, 700}, {20, 1680}};
    for (const auto& c : cases) {
        Fixture f;
        f.song(c.seconds);
        const Frame frame = f.draw(c.w, 900);
        const std::string where = std::to_string(int(c.seconds)) + " s at " + std::to_string(c.w) + " px";
        // A tick every 10 s; every third one long and labelled.
        Renderer row;
        int labels = 0, drawnLabels = 0, ticks = 0;
        for (int k = 0; 10.0 * k <= c.seconds; ++k, ++ticks) {
            const float x = timelineX(10.0 * k, c.seconds, c.w);
            if (k % 3 == 0) {
                row.rect(x, 100, 1, 8, alpha(paletteDim, 0.9f));
                ++labels;
                if (!timeLabelFits(10.0 * k, c.seconds, c.w)) continue;
                row.text(formatTime(10.0 * k), x + 3, 90, 1.1f, paletteDim);
                ++drawnLabels;
            } else {
                row.rect(x, 103, 1, 5, alpha(paletteDim, 0.5f));
            }
        }
        EXPECT_TRUE(containsPiece(frame.draws[0].floats, row.batch)) << where;
        EXPECT_EQ(frame.countColour(alpha(paletteDim, 0.9f)), labels) << where;
        EXPECT_EQ(frame.countColour(alpha(paletteDim, 0.5f)), ticks - labels) << where;
        EXPECT_EQ(int(timeLabels(frame).size()), drawnLabels) << where;
        // A song that ends on a labelled tick has no label there: it would pass the timeline's end.
        if (int(c.seconds) % 30 == 0) {
            EXPECT_EQ(drawnLabels, labels - 1) << where;
        }
    }
}

TEST(Frame, SpectrumImageSplitsTheBatch) {
    Fixture f;
    f.song(100);
    const Frame frame = f.draw(1200, 960);
    // The overview's image, then the DETAIL panel's image of its window.
    ASSERT_EQ(frame.draws.size(), 5u);
    EXPECT_EQ(frame.draws[0].program, kColourProgram);
    EXPECT_EQ(frame.draws[2].program, kColourProgram);
    EXPECT_EQ(frame.draws[3].program, kImageProgram);
    const fakegl::Draw& image = frame.draws[1];
    EXPECT_EQ(image.program, kImageProgram);
    EXPECT_EQ(image.texture, 77u);
    ASSERT_EQ(image.floats.size(), 36u);
    // Top-left corner with u 0, bottom-right with u 1.
    EXPECT_EQ(image.floats[0], 150.0f);
    EXPECT_EQ(image.floats[1], 232.0f);
    EXPECT_EQ(image.floats[2], 0.0f);
    EXPECT_EQ(image.floats[12], 1170.0f);
    EXPECT_EQ(image.floats[13], 342.0f);
    EXPECT_EQ(image.floats[14], 1.0f);
    // Rows above the spectrum lie under it, the energy row on top of it.
    EXPECT_EQ(Frame{{frame.draws[0]}}.countRects(150, 208, 1020, 16, palettePanel), 1);
    EXPECT_EQ(Frame{{frame.draws[2]}}.countRects(150, 350, 1020, 80, palettePanel), 1);
}

TEST(Frame, EnergyBarsAndLines) {
    Fixture f;
    f.song(100);
    f.scope.onsetCurve = {0.25f, 0.5f, 0.0f, 1.0f};
    f.scope.loudnessCurve = {0.5f, 0.5f, 1.0f, 0.0f};
    f.scope.intensityCurve = {0.25f, 0.25f, 0.25f, 0.25f};
    Frame frame = f.draw();
    const Rgba onset{0.5f, 0.75f, 1.0f, 0.45f};
    EXPECT_EQ(frame.countColour(onset), 2);  // exactly 0.25 draws no bar
    EXPECT_EQ(frame.countRects(150 + 375, 430 - 14, 375, 14, onset), 1);
    EXPECT_EQ(frame.countRects(150 + 1125, 430 - 28, 375, 28, onset), 1);

    // Counted in the overview only: the status strip's multiplier bars share the intensity colour.
    int loud = 0, inten = 0;
    for (const Vertex& v : frame.vertices()) {
        if (v.y > 452) continue;
        loud += sameColour(v.c, {0.6f, 0.6f, 0.7f, 0.6f});
        inten += sameColour(v.c, {0.98f, 0.8f, 0.35f, 1});
    }
    EXPECT_EQ(loud, 18);
    EXPECT_EQ(inten, 18);
    // The first loudness segment is level at y 390, one pixel thick: its quad spans 389.5..390.5.
    const auto v = frame.vertices();
    for (size_t i = 0; i + 6 <= v.size(); ++i) {
        if (!sameColour(v[i].c, {0.6f, 0.6f, 0.7f, 0.6f})) continue;
        EXPECT_FLOAT_EQ(v[i].x, 150);
        EXPECT_FLOAT_EQ(v[i].y, 390.5f);
        EXPECT_FLOAT_EQ(v[i + 1].x, 525);
        EXPECT_FLOAT_EQ(v[i + 2].y, 389.5f);
        EXPECT_FLOAT_EQ(v[i + 5].x, 150);
        EXPECT_FLOAT_EQ(v[i + 5].y, 389.5f);
        break;
    }

    // A curve of one entry: its bar but no line.
    f.scope.onsetCurve = {0.9f};
    f.scope.loudnessCurve = {0.5f};
    f.scope.intensityCurve = {0.5f};
    frame = f.draw();
    EXPECT_EQ(frame.countColour(onset), 1);
    EXPECT_EQ(frame.verticesIn(0, 0, 2000, 452, {0.98f, 0.8f, 0.35f, 1}), 0);
}

TEST(Frame, BarsSamplesAndNotes) {
    Fixture f;
    f.song(100);
    for (int i = 0; i < 200; ++i) f.analysis().beats.push_back(0.5 * i);
    f.analysis().downbeatPhase = 1;
    SamplePick narrow;
    narrow.kind = TONE;
    narrow.start = 10;
    narrow.end = 10.1;  // 1.5 px: widened to 4
    SamplePick wide;
    wide.kind = HOOK;
    wide.start = 40;
    wide.end = 48;
    f.scope.picks = {narrow, wide};
    f.scope.notes = {{25, "a"}, {75.5, "b"}};
    const Frame frame = f.draw();
    const auto x = [](double t) { return 150 + float(t / 100) * 1500; };

    EXPECT_EQ(frame.countColour(alpha(paletteGrid, 0.8f)), 50);
    EXPECT_EQ(frame.countRects(x(0.5), 438, 1, 14, alpha(paletteGrid, 0.8f)), 1);
    EXPECT_EQ(frame.countRects(x(2.5), 438, 1, 14, alpha(paletteGrid, 0.8f)), 1);
    EXPECT_EQ(frame.countRects(x(0), 438, 1, 14, alpha(paletteGrid, 0.8f)), 0);

    EXPECT_EQ(frame.countRects(x(10), 438, 4, 14, indexColor(TONE)), 1);
    EXPECT_GT(frame.verticesIn(x(10) + 4 + 2, 439, x(10) + 4 + 12, 452, indexColor(TONE)), 0);  // "1"
    EXPECT_EQ(frame.countRects(x(40), 438, x(48) - x(40), 14, indexColor(HOOK)), 1);

    for (const NoteRecord& note : f.scope.notes) {
        const float xn = x(note.at);
        EXPECT_EQ(frame.countRects(xn - 1, 80, 2, 382, alpha(paletteAccent, 0.7f)), 1);
        // The marker triangle points down onto the timeline.
        const auto v = frame.vertices();
        bool found = false;
        for (size_t i = 0; i + 3 <= v.size() && !found; ++i)
            found = near(v[i].x, xn - 6) && near(v[i].y, 72) && near(v[i + 1].x, xn + 6) && near(v[i + 1].y, 72) &&
                    near(v[i + 2].x, xn) && near(v[i + 2].y, 82) && sameColour(v[i].c, paletteAccent);
        EXPECT_TRUE(found) << note.at;
    }
}

TEST(Frame, HeaderLoadingTextAndFlash) {
    Fixture f;
    f.song(100);
    std::promise<std::shared_ptr<Track>> pending;
    f.scope.loadFuture = pending.get_future();
    f.scope.loadingName = "Caf\xc3\xa9";
    f.scope.flashText = "NOTE SAVED";
    f.scope.flashUntil = 1e12;
    const Frame frame = f.draw();
    const Rgba loading{1.0f, 0.7f, 0.35f, 1};
    const float right = 1650 - textWidth("SONG 1/2", 1.4f) - 30;
    const float width = textWidth("LOADING  Cafe ...", 1.3f);
    EXPECT_GT(frame.verticesIn(right - width - 1, 21, right + 1, 40, loading), 0);
    EXPECT_EQ(frame.verticesIn(right + 1, 0, 2000, 100, loading), 0);
    const float flashWidth = textWidth("NOTE SAVED", 1.4f);
    EXPECT_GT(frame.verticesIn(1310 - flashWidth - 1, 51, 1311, 70, paletteAccent), 0);

    f.scope.flashUntil = 0;  // the flash is over once the clock reaches it
    f.scope.loadFuture = {};
    const Frame later = f.draw();
    EXPECT_EQ(later.verticesIn(1000, 51, 1311, 70, paletteAccent), 0);
    EXPECT_EQ(later.verticesIn(0, 0, 2000, 100, loading), 0);
}

namespace {

const Rgba kLoadingColour{1.0f, 0.7f, 0.35f, 1};

// before + text + after when at most `width` wide at `scale`, else the longest start of `text`
// that fits with its trailing spaces dropped and "..." after it; tried from the whole text down.
std::string longestCut(const std::string& before, const std::string& text, const std::string& after, float scale,
                       float width) {
    if (textWidth(before + text + after, scale) <= width) return before + text + after;
    for (size_t n = text.size(); n-- > 0;) {
        size_t end = n;
        while (end > 0 && text[end - 1] == ' ') --end;
        const std::string cut = before + text.substr(0, end) + "..." + after;
        if (textWidth(cut, scale) <= width || n == 0) return cut;
    }
    return before + "..." + after;
}

std::vector<float> rightAlignedPiece(const std::string& text, float right, float y, float scale, Rgba c) {
    Renderer r;
    r.textAligned(text, 2, right, y, scale, c);
    return r.batch;
}

// Left and right ends of a colour's glyphs on the header line.
InkSpan headerInk(const Frame& frame, Rgba c) {
    InkSpan span{1e9f, -1e9f};
    for (const Vertex& v : frame.vertices())
        if (sameColour(v.c, c) && v.y < 45) span.x0 = std::min(span.x0, v.x), span.x1 = std::max(span.x1, v.x);
    return span;
}

// A 120-character title of ordinary words.
std::string longTitle() {
    std::string title;
    while (title.size() < 120) title += "Live At The Summer Festival Main Stage ";
    return title.substr(0, 120);
}

}  // namespace

TEST(Frame, LongTitleEndsAGapBeforeItsRightNeighbour) {
    for (const bool loading : {false, true}) {
        for (const int w : {1680, 1000}) {
            Fixture f;
            f.song(100);
            f.scope.track->title = longTitle();
            std::promise<std::shared_ptr<Track>> pending;
            if (loading) f.scope.loadFuture = pending.get_future();
            f.scope.loadingName = "Next";
            const Frame frame = f.draw(w, 900);
            const std::string where = std::string(loading ? "loading" : "idle") + " at " + std::to_string(w);

            const float counterLeft = float(w - 30) - textWidth("SONG 1/2", 1.4f);
            const float next = loading ? counterLeft - 30 - textWidth("LOADING  Next ...", 1.3f) : counterLeft;
            const std::string shown = longestCut("", longTitle(), "", 2.6f, next - 30 - 30);
            ASSERT_EQ(shown.substr(shown.size() - 3), "...") << where;
            EXPECT_TRUE(containsPiece(frame.draws[0].floats, textPiece(shown, 30, 20, 2.6f, paletteText)))
                << where << ": " << shown;
            EXPECT_EQ(frame.verticesIn(0, 0, 2000, 45, paletteText) * 6,
                      int(textPiece(shown, 30, 20, 2.6f, paletteText).size()))
                << where;
            EXPECT_LE(headerInk(frame, paletteText).x1, next - 30) << where;
            if (loading) {
                // The LOADING text, short enough for its share, stays whole where it was.
                EXPECT_TRUE(
                    containsPiece(frame.draws[0].floats,
                                  rightAlignedPiece("LOADING  Next ...", counterLeft - 30, 22, 1.3f, kLoadingColour)))
                    << where;
                EXPECT_GE(headerInk(frame, kLoadingColour).x0 - headerInk(frame, paletteText).x1, 30) << where;
            }
        }
    }

    // A cut inside a run of spaces drops the whole run before the "...".
    Fixture f;
    f.song(100);
    f.scope.track->title = std::string(80, 'A') + std::string(40, '\t') + "TAIL";
    const Frame frame = f.draw();
    EXPECT_TRUE(
        containsPiece(frame.draws[0].floats, textPiece(std::string(80, 'A') + "...", 30, 20, 2.6f, paletteText)));
}

TEST(Frame, LongLoadingNameIsCutToLeaveTheTitleHalfTheRoom) {
    const std::string longName =
        "A Very Long Name Of The Song That Is Loading, Taken From The Playlist Of Last Summer's Tour";
    const struct {
        std::string title, name, folded;
    } cases[] = {
        {longTitle(), longName + longName, longName + longName},  // both cut: half the room each
        {"Test Song", longName + longName, longName + longName},  // the short title whole, the name gets the rest
        {longTitle(), "Caf\xc3\xa9\nBar", "Cafe Bar"},            // a short name whole, on one line
    };
    for (const int w : {1680, 1000, 700}) {
        for (const auto& c : cases) {
            Fixture f;
            f.song(100);
            f.scope.track->title = c.title;
            std::promise<std::shared_ptr<Track>> pending;
            f.scope.loadFuture = pending.get_future();
            f.scope.loadingName = c.name;
            const Frame frame = f.draw(w, 900);
            const std::string where = c.name.substr(0, 8) + " at " + std::to_string(w);

            const float loadingRight = float(w - 30) - textWidth("SONG 1/2", 1.4f) - 30;
            const float room = loadingRight - 30 - 30;
            const float titleShare = std::min(textWidth(c.title, 2.6f), room * 0.5f);
            const std::string loading = longestCut("LOADING  ", c.folded, " ...", 1.3f, room - titleShare);
            const float loadingWidth = textWidth(loading, 1.3f);
            const std::string title = longestCut("", c.title, "", 2.6f, std::max(room - loadingWidth, titleShare));
            EXPECT_TRUE(containsPiece(frame.draws[0].floats,
                                      rightAlignedPiece(loading, loadingRight, 22, 1.3f, kLoadingColour)))
                << where << ": " << loading;
            EXPECT_TRUE(containsPiece(frame.draws[0].floats, textPiece(title, 30, 20, 2.6f, paletteText)))
                << where << ": " << title;

            // Both readable: the title from its left margin, the LOADING text right of it and on screen.
            const InkSpan t = headerInk(frame, paletteText), l = headerInk(frame, kLoadingColour);
            EXPECT_GE(t.x0, 30) << where;
            EXPECT_GE(l.x0 - t.x1, 30) << where;
            EXPECT_LE(l.x1, loadingRight) << where;
            EXPECT_GE(t.x1 - t.x0, titleShare * 0.8f) << where;
            if (loading != "LOADING  " + c.folded + " ...") {
                EXPECT_EQ(loading.substr(loading.size() - 7), "... ...") << where;
            }
            if (c.title == "Test Song") {
                EXPECT_EQ(title, "Test Song") << where;
            }
        }
    }

    // Too narrow for the shortest LOADING text beside any title: it stays where it always is, and
    // the title is left out rather than drawn under it.
    Fixture f;
    f.song(100);
    f.scope.track->title = longTitle();
    std::promise<std::shared_ptr<Track>> pending;
    f.scope.loadFuture = pending.get_future();
    f.scope.loadingName = longName;
    const Frame frame = f.draw(330, 600);
    EXPECT_TRUE(containsPiece(
        frame.draws[0].floats,
        rightAlignedPiece("LOADING  ... ...", 300 - textWidth("SONG 1/2", 1.4f) - 30, 22, 1.3f, kLoadingColour)));
    EXPECT_EQ(frame.verticesIn(0, 0, 2000, 45, paletteText), 0);
}

TEST(Frame, HeaderTextsWithControlBytesStayOnOneLine) {
    Fixture f;
    f.song(100);
    f.scope.track->title = std::string("Intro\nPart\tTwo\r") + '\0' + "End\x7f";
    std::promise<std::shared_ptr<Track>> pending;
    f.scope.loadFuture = pending.get_future();
    f.scope.loadingName = std::string("Next\n\x01Song") + '\0' + "!";
    const Frame frame = f.draw();
    // Each control byte one space, none collapsed, and the text after a NUL still drawn.
    EXPECT_TRUE(containsPiece(frame.draws[0].floats, textPiece("Intro Part Two  End ", 30, 20, 2.6f, paletteText)));
    const float loadingRight = 1650 - textWidth("SONG 1/2", 1.4f) - 30;
    EXPECT_TRUE(containsPiece(frame.draws[0].floats,
                              rightAlignedPiece("LOADING  Next  Song ! ...", loadingRight, 22, 1.3f, kLoadingColour)));
    // One line each: nothing of theirs below the title's line (a second line starts 31 px lower).
    for (const Vertex& v : frame.vertices()) {
        if (v.y >= 100) continue;
        if (sameColour(v.c, kLoadingColour)) {
            EXPECT_LE(v.y, 22 + 12 * 1.3f) << v.x;
        }
        if (sameColour(v.c, paletteText) && v.x < 1400) {
            EXPECT_LE(v.y, 20 + 12 * 2.6f) << v.x;
        }
    }
}

TEST(Frame, TitleThatFitsIsDrawnAsEver) {
    for (const bool loading : {false, true}) {
        for (const std::string& title :
             {std::string("Test Song"), std::string("Caf\xc3\xa9  del   Mar"), std::string(60, 'M')}) {
            Fixture f;
            f.song(100);
            f.scope.track->title = title;
            std::promise<std::shared_ptr<Track>> pending;
            if (loading) f.scope.loadFuture = pending.get_future();
            f.scope.loadingName = "Next";
            const Frame frame = f.draw();
            // Right after the background, as the first thing drawn.
            EXPECT_EQ(findPiece(frame.draws[0].floats, textPiece(foldToAscii(title), 30, 20, 2.6f, paletteText)), 36)
                << title << (loading ? " loading" : "");
        }
    }
}

TEST(Frame, LegendAndBottomLines) {
    Fixture f;
    f.song(100);
    const Frame frame = f.draw(1680, 900);
    float x = 150;
    for (int kind = 0; kind < 7; ++kind) {
        EXPECT_EQ(frame.countRects(x, 850, 12, 12, sectionKindColor(kind)), 1) << kind;
        x += textWidth(sectionName(kind), 1.2f) + 40;
    }
    x += 20;
    const Rgba levels[3] = {{0.28f, 0.4f, 0.62f, 1}, {0.5f, 0.5f, 0.62f, 1}, {0.98f, 0.58f, 0.28f, 1}};
    const char* names[3] = {"CALM", "MID", "PEAK"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frame.countRects(x, 850, 12, 12, levels[i]), 1) << i;
        x += textWidth(names[i], 1.2f) + 40;
    }
    // The help line ends at the right margin.
    float right = 0;
    for (const Vertex& v : frame.vertices())
        if (sameColour(v.c, paletteGrid) && v.y >= 873) right = std::max(right, v.x);
    EXPECT_LE(right, 1650);
    EXPECT_GE(right, 1643);
}

TEST(Frame, PulseColumnsFollowThePulseStrength) {
    Fixture f;
    f.song(100);
    f.scope.scene.phases = {{0, 100, PEAK, 0, 1}};
    f.scope.scene.zones = {{20, 60}};
    const Rgba pulse{1.0f, 0.62f, 0.3f, 0.35f + 0.6f * pulseTempoRamp(f.analysis().bpm)};
    const Frame frame = f.draw();
    int columns = 0;
    for (const Rect& r : frame.rects()) {
        if (!sameColour(r.c, pulse)) continue;
        ++columns;
        EXPECT_EQ(r.w, 2.0f);
        const double t = double((r.x - 150) / 1500.0f) * 100;
        const float v = pulseIntensityAt(f.scope.scene, t);
        EXPECT_NEAR(r.y, 208 + (1 - v) * 16, 1e-3) << t;
        EXPECT_NEAR(r.h, v * 16, 1e-3) << t;
    }
    EXPECT_GT(columns, 0);
    EXPECT_LE(columns, 750);

    // A window at most 180 pixels wide has no room for them.
    for (const int w : {180, 100}) {
        const Frame frame = f.draw(w, 600);
        // In the PULSES row only: the status strip's downbeat square has the same colour.
        for (const Rect& r : frame.rects())
            EXPECT_FALSE(r.y < 452 && near(r.c.r, 1.0f) && near(r.c.g, 0.62f) && near(r.c.b, 0.3f));
        EXPECT_EQ(f.scope.timelineX1, float(w - 30));
    }
}

// The mouse handling of the frame loop against the geometry the frame has just published.
TEST(FrameMouse, SpeedButtonsSeeksAndOverlappingBoxes) {
    Fixture f;
    f.song(10, 48000);
    f.scope.player.setTrack(f.scope.track);
    f.scope.picks = {SamplePick{}};
    f.scope.sampleStartedAt = {-1e9};
    f.draw();
    const auto centre = [&](int i) {
        const SpeedButton& b = f.scope.speedButtons[size_t(i)];
        return std::pair<double, double>{(b.x0 + b.x1) * 0.5, (b.y0 + b.y1) * 0.5};
    };

    // X0.5 twice: 0.5, then back to 1.0; the change is immediate.
    for (const float expected : {0.5f, 1.0f}) {
        f.scope.player.rampSeconds = 3;
        const auto [x, y] = centre(2);
        f.scope.handleMouse(x, y, true);
        EXPECT_EQ(f.scope.player.targetSpeed.load(), expected);
        EXPECT_EQ(f.scope.player.rampSeconds.load(), 0.0f);
        f.draw();
    }
    // The corners belong to the button; holding the button does not click again.
    f.scope.handleMouse(f.scope.speedButtons[1].x0, f.scope.speedButtons[1].y1, true);
    EXPECT_EQ(f.scope.player.targetSpeed.load(), 0.9f);
    f.scope.handleMouse(f.scope.speedButtons[1].x0, f.scope.speedButtons[1].y1, false);
    EXPECT_EQ(f.scope.player.targetSpeed.load(), 0.9f);

    // A press at half the timeline seeks to half the song; dragging follows every frame.
    const float x0 = f.scope.timelineX0, x1 = f.scope.timelineX1;
    const double y = (f.scope.overviewY0 + f.scope.overviewY1) * 0.5;
    f.scope.handleMouse(x0 + 0.5 * (x1 - x0), y, true);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 5.0, 1e-3);
    f.scope.handleMouse(x0 + 0.25 * (x1 - x0), f.scope.overviewY1, false);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 2.5, 1e-3);
    f.scope.handleMouse(x1, f.scope.overviewY0, false);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 10.0, 1e-3);
    // Below the overview (and outside any DETAIL area) nothing seeks.
    f.scope.handleMouse(x0, f.scope.overviewY1 + 5, false);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 10.0, 1e-3);

    // A press inside a sample box and a speed button acts on both.
    const SpeedButton& b = f.scope.speedButtons[2];
    f.scope.sampleBoxes = {{b.x0 - 10, b.y0 - 10, b.x0 + 10, b.y0 + 10}};
    f.scope.handleMouse(b.x0 + 5, b.y0 + 5, true);
    EXPECT_GT(f.scope.sampleStartedAt[0], -1e9);
    EXPECT_EQ(f.scope.player.targetSpeed.load(), 0.5f);
}

// A press or a drag at the timeline's right end, and a DETAIL press past the song's end, land on
// the song's last frame: a paused song stays on screen, paused, and no song loads. RIGHT at the
// end and the player's own seek still go to the very end, where the song counts as played out.
TEST(FrameMouse, AClickNeverEndsTheSong) {
    const struct {
        const char* what;
        int w, h;
        double tp;    // the play position before the press
        int where;    // 0: the overview at its right end, 1: a drag there, 2: DETAIL past the end
    } cases[] = {
        {"a press at the right end, 1366x700", 1366, 700, 3, 0},
        {"a press at the right end, 1680x960", 1680, 960, 3, 0},
        {"a drag that reaches the right end", 1366, 700, 3, 1},
        {"a DETAIL press past the end", 1680, 960, 9, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.song(10, 48000);
        f.scope.player.sampleRate = 48000;
        f.scope.player.setTrack(f.scope.track);
        f.scope.player.seek(c.tp);
        f.scope.keyPressed(GLFW_KEY_SPACE);  // paused
        f.draw(c.w, c.h);
        const double x1 = f.scope.timelineX1, y = (f.scope.overviewY0 + f.scope.overviewY1) * 0.5;
        ASSERT_EQ(x1, c.w - 30);
        if (c.where == 0) f.scope.handleMouse(x1, y, true);
        if (c.where == 1) {
            f.scope.handleMouse(x1 - 200, y, true);
            f.scope.handleMouse(x1, y, false);
        }
        if (c.where == 2) f.scope.handleMouse(x1, (f.scope.detailY0 + f.scope.detailY1) * 0.5, true);
        // On the last of the 480000 frames, or the one before where the seconds round down.
        EXPECT_GE(f.scope.player.positionSeconds(), 479998 / 48000.0);
        EXPECT_LE(f.scope.player.positionSeconds(), 479999 / 48000.0);
        EXPECT_FALSE(f.scope.player.finished());
        f.scope.advanceAtEnd();
        EXPECT_FALSE(f.scope.loadFuture.valid()) << "the next song loads";
        EXPECT_TRUE(f.scope.player.paused.load());
    }

    Fixture f;
    f.song(10, 48000);
    f.scope.player.sampleRate = 48000;
    f.scope.player.setTrack(f.scope.track);
    f.scope.player.seek(8);
    f.scope.keyPressed(GLFW_KEY_RIGHT);
    EXPECT_TRUE(f.scope.player.finished());
    f.scope.player.seek(0);
    f.scope.player.seek(10);
    EXPECT_TRUE(f.scope.player.finished());
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Four 16-second parts over one 120 BPM kick: quiet and low, loud and bright, and again.
std::vector<float> fourParts(unsigned rate) {
    const size_t part = size_t(16 * rate);
    std::vector<float> stereo(4 * part * 2);
    uint32_t noise = 99;
    double saw = 0;
    for (size_t i = 0; i < 4 * part; ++i) {
        const double t = double(i) / rate;
        const bool loud = (i / part) % 2 == 1;
        const double sinceBeat = std::fmod(t, 0.5);
        const double kick = (loud ? 0.55 : 0.25) * (std::fmod(t, 2.0) < 0.5 ? 1.0 : 0.7);
        double v = kick * std::exp(-sinceBeat / 0.08) * std::sin(2 * kPi * 55 * sinceBeat);
        if (loud) {
            noise = noise * 1664525u + 1013904223u;
            saw = std::fmod(saw + 880.0 / rate, 1.0);
            v += 0.18 * (2 * saw - 1) + 0.25 * (double(noise >> 8) / double(1u << 23) - 1) * std::exp(-std::fmod(t, 0.25) / 0.03);
        } else {
            v += 0.05 * std::sin(2 * kPi * 110 * t) + 0.03 * std::sin(2 * kPi * 165 * t);
        }
        stereo[2 * i] = stereo[2 * i + 1] = float(v);
    }
    return stereo;
}

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

// Decodes the PNG with ffmpeg, independently of the writer inside the program.
bool decodePng(const std::filesystem::path& png, Image& image) {
    const auto probe = fixtures::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                                     png.string() + "'");
    if (probe.status != 0 || std::sscanf(probe.out.c_str(), "%d,%d", &image.w, &image.h) != 2) return false;
    const auto raw = png.parent_path() / "shot.rgb";
    if (fixtures::run("ffmpeg -v error -y -i '" + png.string() + "' -f rawvideo -pix_fmt rgb24 '" + raw.string() + "'")
            .status != 0)
        return false;
    const std::string bytes = fixtures::readFile(raw);
    if (bytes.size() != size_t(image.w) * size_t(image.h) * 3) return false;
    image.rgb.assign(bytes.begin(), bytes.end());
    return true;
}

// What a colour at an alpha over the background comes to in 8 bits.
std::array<int, 3> over(Rgba c, float a) {
    const auto mix = [&](float v, float b) { return int(std::lround((v * a + b * (1 - a)) * 255)); };
    return {mix(c.r, paletteBackground.r), mix(c.g, paletteBackground.g), mix(c.b, paletteBackground.b)};
}

void expectPixel(const Image& image, int x, int y, std::array<int, 3> rgb, int tolerance, const std::string& what) {
    const uint8_t* p = image.at(x, y);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(int(p[k]), rgb[size_t(k)], tolerance)
            << what << " at (" << x << ", " << y << ") channel " << k << ": " << int(p[0]) << " " << int(p[1]) << " "
            << int(p[2]);
}

}  // namespace

// The real program's screenshot of a song of known parts, probed where the layout puts things.
TEST(FrameShot, StructurePlayheadAndNoteInTheScreenshot) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    const auto dir = fixtures::tempDir("frame_shot");
    const auto song = dir / "four parts.wav";
    ASSERT_TRUE(fixtures::writeWav(song, fourParts(22050), 2, 22050));
    const auto notes = dir / "notes.jsonl";
    {
        std::ofstream out(notes, std::ios::binary);
        out << "{\"song\":\"" << song.string() << "\",\"at\":20.00,\"note\":\"marker\"}\n";
    }
    const auto shot = dir / "shot.png";
    const auto run = fixtures::runPlovrane({"--notes", notes.string(), "--shot", shot.string(), "--at", "44", song.string()});
    // A display without the GL context the viewer needs is the machine's; any other failure is
    // the program's, since the song is this test's own.
    if (run.err.find("could not open the window") != std::string::npos)
        GTEST_SKIP() << "no window here: " << run.err.substr(0, 400);
    Image image;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(decodePng(shot, image)) << run.out;

    // The same analysis in this process tells where the sections are; the fingerprint in the
    // program's log says it is the same one.
    const auto track = loadTrack(song.string(), 48000);
    ASSERT_TRUE(track);
    char hash[32];
    std::snprintf(hash, sizeof hash, "hash %016llx", static_cast<unsigned long long>(track->analysis.fingerprint));
    if (run.out.find(hash) == std::string::npos) GTEST_SKIP() << "the program ran at another rate: " << run.out;
    ASSERT_FALSE(track->analysis.segments.empty()) << run.out;

    const float W = float(image.w - 30) - 150;
    const double dur = std::max(1.0, double(track->samples.size() / 2) / track->sampleRate);
    const auto x = [&](double t) { return 150 + float(t / dur) * W; };
    const int xp = int(std::floor(x(44)));

    expectPixel(image, 3, 3, over(paletteBackground, 1), 1, "background");
    expectPixel(image, 20, 700, over(paletteBackground, 1), 1, "background");  // left of the DETAIL labels
    for (const Segment& s : track->analysis.segments) {
        int xm = int(x((s.start + s.end) * 0.5));
        if (std::abs(xm - xp) < 8) xm += 16;  // keep off the playhead
        expectPixel(image, xm, 150, over(sectionKindColor(s.kind), 0.85f), 2, std::string("section ") + sectionName(s.kind));
    }
    // Below the rows only the playhead and the note lines reach down to y 462.
    expectPixel(image, xp, 460, over({1, 1, 1, 1}, 0.95f), 3, "playhead");
    expectPixel(image, xp + 6, 460, over(paletteBackground, 1), 1, "beside the playhead");
    expectPixel(image, int(std::floor(x(20))), 460, over(paletteAccent, 0.7f), 3, "note line");

    // The hand-over's log: one line per pick in kind order, then the summary, after the load's lines.
    std::string expected;
    for (const SamplePick& pick : pickSamples(*track)) {
        char line[512];
        std::snprintf(line, sizeof line, "[plovrane] sample %-4s %s-%s  %d beat(s)  score %.2f  %s\n",
                      sampleKindName(pick.kind), formatTime(pick.start).c_str(), formatTime(pick.end).c_str(),
                      int(pick.lengthBeats), double(pick.score), pick.description.c_str());
        expected += line;
    }
    const Scene scene = buildScene(track->analysis);
    expected += "[plovrane] four parts: " + std::to_string(track->analysis.segments.size()) + " segments, " +
                std::to_string(scene.phases.size()) + " scene phases, " + std::to_string(scene.zones.size()) +
                " pulse zones\n";
    const size_t load = run.out.find(hash);
    const size_t handover = run.out.find(expected);
    EXPECT_NE(handover, std::string::npos) << run.out << "\nexpected:\n" << expected;
    EXPECT_LT(load, handover);
}

// In a window short enough that the tall rows gave up height, a press seeks where the picture
// shows the overview and DETAIL, and nowhere below them: both are found here by their drawn
// spectrogram images.
TEST(FrameMouse, SeeksLandOnTheRowsAsDrawnInAShortWindow) {
    Fixture f;
    f.song(40, 48000);
    f.scope.player.setTrack(f.scope.track);
    f.scope.shotTime = 20;  // DETAIL's window is [14.4, 30.4]
    const Frame frame = f.draw(1366, 700);
    const auto images = frame.images();
    ASSERT_EQ(images.size(), 2u);
    const auto top = [](const fakegl::Draw* d) { return double(d->floats[1]); };
    const auto bottom = [](const fakegl::Draw* d) { return double(d->floats[13]); };
    ASSERT_LT(bottom(images[0]), 342);  // the row gave up height
    const double detailTop = top(images[1]), detailMiddle = (top(images[1]) + bottom(images[1])) * 0.5;
    // The BARS row, 14 pixels tall, 8 under the ENERGY row.
    const auto energy = Frame{{frame.draws[2]}}.rectsOf(palettePanel);
    ASSERT_FALSE(energy.empty());
    const double barsBottom = energy[0].y + energy[0].h + 8 + 14;
    const double x0 = 150, x1 = 1336;
    const auto at = [&](double fraction) { return x0 + fraction * (x1 - x0); };

    f.scope.handleMouse(at(0.5), barsBottom - 3, true);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 20.0, 1e-3);
    f.scope.player.seek(0);
    f.scope.handleMouse(at(0.5), barsBottom + 16, true);  // over the status strip
    EXPECT_NEAR(f.scope.player.positionSeconds(), 0.0, 1e-3);
    // DETAIL: a press at 75 % of its width seeks to its window's start plus 75 % of 16 s.
    f.scope.handleMouse(at(0.75), detailMiddle, true);
    EXPECT_NEAR(f.scope.player.positionSeconds(), 14.4 + 12, 1e-3);
    f.scope.player.seek(0);
    f.scope.handleMouse(at(0.75), detailTop - 40, true);  // in SAMPLES
    EXPECT_NEAR(f.scope.player.positionSeconds(), 0.0, 1e-3);
}
