// The status strip, checked on the vertices it appends to the renderer's batch (no GL needed):
// each text is compared with what the renderer makes of the expected string at the expected
// place, scale and colour, so a wrong byte, format or position shows; the section, scene,
// multiplier, beat and band elements are checked at the positions and sizes they are drawn at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/scope_fixtures.h"
#include "viewer/scope.h"

using namespace viewer;
using namespace scopefx;

namespace {

constexpr float kTop = 474;

bool contains(const std::vector<float>& batch, const std::vector<float>& piece) { return containsPiece(batch, piece); }

// How many vertices of this colour the batch holds.
int verticesOf(const std::vector<float>& batch, Rgba c) {
    int n = 0;
    for (size_t i = 0; i + 6 <= batch.size(); i += 6)
        n += batch[i + 2] == c.r && batch[i + 3] == c.g && batch[i + 4] == c.b && batch[i + 5] == c.a;
    return n;
}

struct Fixture {
    Scope scope;

    // A silent song of the given length at a low rate, to keep the buffer small.
    explicit Fixture(double seconds = 185) {
        scope.track = silentTrack(seconds, 1000);
        scope.shotTime = 0;
    }

    Analysis& analysis() { return scope.track->analysis; }

    const std::vector<float>& draw(float right = 1650) {
        scope.renderer.batch.clear();
        scope.drawStatus(right, kTop);
        return scope.renderer.batch;
    }
};

}  // namespace

TEST(StatusStrip, TimeSectionAndSceneTexts) {
    Fixture f;
    f.analysis().bpm = 128;
    f.analysis().segments = {{0, 60, VERSE, 0, 0.5f, 0.04f}, {60, 185, DROP, 2, 0.734f, -0.12f}};
    f.scope.scene = buildScene(f.analysis());
    ASSERT_EQ(f.scope.scene.phases.back().level, PEAK);

    const struct {
        double t;
        const char* time;
    } times[] = {{0, "0:00 / 3:05"}, {65.4, "1:05 / 3:05"}, {184.99, "3:04 / 3:05"}};
    for (const auto& c : times) {
        f.scope.shotTime = c.t;
        EXPECT_TRUE(contains(f.draw(), textPiece(c.time, 164, kTop + 10, 2, paletteText))) << c.t;
    }

    f.scope.shotTime = 65.4;
    const auto& batch = f.draw();
    EXPECT_TRUE(contains(batch, rectPiece(150, kTop, 1500, 70, palettePanel)));
    EXPECT_TRUE(contains(batch, rectPiece(354, kTop + 10, 14, 50, sectionKindColor(DROP))));
    EXPECT_TRUE(contains(batch, textPiece("DROP", 378, kTop + 10, 2, paletteText)));
    EXPECT_TRUE(contains(batch, textPiece("GROUP 2   ENERGY 0.73   RISE -0.12", 378, kTop + 40, 1.3f, paletteDim)));
    EXPECT_TRUE(contains(batch, rectPiece(684, kTop + 10, 14, 50, {0.98f, 0.58f, 0.28f, 1})));
    EXPECT_TRUE(contains(batch, textPiece("SCENE PEAK", 708, kTop + 10, 2, paletteText)));
    EXPECT_TRUE(contains(batch, textPiece("PULSE ZONE 1.00   HITS ON", 708, kTop + 40, 1.3f, paletteDim)));

    // In the verse: a positive rise keeps its sign, the MID scene, no pulse.
    f.scope.shotTime = 20;
    const auto& verse = f.draw();
    EXPECT_TRUE(contains(verse, textPiece("GROUP 0   ENERGY 0.50   RISE +0.04", 378, kTop + 40, 1.3f, paletteDim)));
    EXPECT_TRUE(contains(verse, textPiece("SCENE MID", 708, kTop + 10, 2, paletteText)));
    EXPECT_TRUE(contains(verse, rectPiece(684, kTop + 10, 14, 50, {0.5f, 0.5f, 0.62f, 1})));
    EXPECT_TRUE(contains(verse, textPiece("PULSE ZONE 0.00   HITS ON", 708, kTop + 40, 1.3f, paletteDim)));
}

TEST(StatusStrip, SongWithoutSectionsReadsAsVerse) {
    Fixture f;
    f.analysis().bpm = 100;  // the hits ramp starts above 100 BPM
    f.scope.scene = buildScene(f.analysis());
    const auto& batch = f.draw();
    EXPECT_TRUE(contains(batch, rectPiece(354, kTop + 10, 14, 50, sectionKindColor(VERSE))));
    EXPECT_TRUE(contains(batch, textPiece("VERSE", 378, kTop + 10, 2, paletteText)));
    EXPECT_TRUE(contains(batch, textPiece("GROUP 0   ENERGY 0.50   RISE +0.00", 378, kTop + 40, 1.3f, paletteDim)));
    EXPECT_TRUE(contains(batch, textPiece("SCENE MID", 708, kTop + 10, 2, paletteText)));
    EXPECT_TRUE(contains(batch, textPiece("PULSE ZONE 0.00   HITS OFF", 708, kTop + 40, 1.3f, paletteDim)));

    // A scene that was never built is drawn like that one instead of being indexed.
    f.scope.scene = Scene{};
    EXPECT_TRUE(contains(f.draw(), textPiece("SCENE MID", 708, kTop + 10, 2, paletteText)));
}

TEST(StatusStrip, PlayStateAndSpeed) {
    const Rgba green{0.5f, 0.85f, 0.6f, 1}, orange{1.0f, 0.7f, 0.35f, 1};
    const struct {
        bool paused;
        float speed;
        const char* text;
        Rgba colour;
    } cases[] = {
        {true, 0.5f, "PAUSED", paletteDim},
        {true, 1.0f, "PAUSED", paletteDim},
        {false, 0.5f, "PLAYING X0.5", orange},
        {false, 0.9f, "PLAYING X0.9", orange},
        {false, 0.75f, "PLAYING X0.75", orange},
        {false, 1.0f, "PLAYING", green},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.scope.paused = c.paused;
        f.scope.player.targetSpeed = c.speed;
        const auto& batch = f.draw();
        EXPECT_TRUE(contains(batch, textPiece(c.text, 164, kTop + 40, 1.3f, c.colour))) << c.text << " " << c.speed;
        // Only one state is shown: no vertex in the colour of another.
        const bool isGreen = c.colour.r == green.r && c.colour.g == green.g;
        EXPECT_EQ(verticesOf(batch, isGreen ? orange : green), 0) << c.text;
        if (c.paused) {
            EXPECT_EQ(verticesOf(batch, orange), 0) << c.text;
        }
    }
}

TEST(StatusStrip, MultiplierBars) {
    Fixture f;
    const Rgba bar{0.98f, 0.8f, 0.35f, 1};
    const char* labels[4] = {"DENSITY", "SPEED", "GLOW", "SATUR."};
    // At the end of a build the speed multiplier reaches 1.5 and fills its track.
    f.analysis().segments = {{0, 60, DROP, 0, 0.9f, 0}, {60, 185, BUILD, 1, 0.6f, 0}};
    const struct {
        double t;
        float values[4];
    } cases[] = {{30, {1.1f, 1.45f, 1.45f, 1.15f}}, {185, {1.05f, 1.5f, 1.35f, 1.1f}}};
    for (const auto& c : cases) {
        f.scope.shotTime = c.t;
        const auto& batch = f.draw();
        for (int i = 0; i < 4; ++i) {
            const float y = kTop + 8 + 15 * float(i);
            EXPECT_TRUE(contains(batch, textPiece(labels[i], 984, y, 1.1f, paletteDim))) << labels[i];
            EXPECT_TRUE(contains(batch, rectPiece(1054, y + 1, 110, 8, paletteBackground))) << labels[i];
            const float v = std::min(c.values[i] / 1.5f, 1.0f);
            // The multipliers are computed in float; compare the bar to a pixel fraction.
            bool found = false;
            for (size_t k = 0; k + 36 <= batch.size() && !found; k += 6)
                found = batch[k] == 1054 && batch[k + 1] == y + 1 && batch[k + 2] == bar.r &&
                        std::fabs(batch[k + 6] - 1054 - v * 110) < 0.01f && batch[k + 13] == y + 9;
            EXPECT_TRUE(found) << labels[i] << " at " << c.t;
        }
        EXPECT_EQ(verticesOf(batch, bar), 4 * 6);
    }
}

TEST(StatusStrip, BeatSquaresFollowTheBar) {
    const Rgba downbeat{1.0f, 0.62f, 0.3f, 1};
    const Rgba idle = alpha(paletteGrid, 0.6f);
    const struct {
        double t;
        int phase;
        int barBeat;
        float frac;
    } cases[] = {
        {3.001, 0, 1, 0.002f},  // just past beat 4, a downbeat
        {3.25, 0, 1, 0.5f},
        {3.5, 0, 2, 0},
        {4.4, 0, 3, 0.8f},
        {4.75, 0, 4, 0.5f},
        {3.001, 1, 4, 0.002f},  // the bar starts one beat later
        {0.75, 0, 4, 0.5f},     // half a beat before the first beat: beat -1
        {0.75, 3, 1, 0.5f},
    };
    for (const auto& c : cases) {
        Fixture f(20);
        f.analysis().bpm = 120;
        for (int i = 0; i < 30; ++i) f.analysis().beats.push_back(1.0 + 0.5 * i);
        f.analysis().downbeatPhase = c.phase;
        f.scope.shotTime = c.t;
        const auto& batch = f.draw();
        for (int j = 1; j <= 4; ++j) {
            const float cx = 1198 + 32 * float(j - 1), cy = kTop + 28;
            if (j == c.barBeat) {
                const Rgba colour = j == 1 ? downbeat : paletteText;
                // Find the active square by its colour and check its centre and side.
                bool found = false;
                for (size_t k = 0; k + 36 <= batch.size() && !found; k += 6) {
                    if (batch[k + 2] != colour.r || batch[k + 3] != colour.g || batch[k + 4] != colour.b) continue;
                    const float side = batch[k + 6] - batch[k];
                    const float mx = (batch[k] + batch[k + 6]) * 0.5f, my = (batch[k + 1] + batch[k + 13]) * 0.5f;
                    if (std::fabs(mx - cx) < 0.01f && std::fabs(my - cy) < 0.01f) {
                        found = true;
                        EXPECT_NEAR(side, 10 * std::exp(-5 * c.frac) + 18, 0.01f) << c.t << " " << j;
                        EXPECT_NEAR(batch[k + 13] - batch[k + 1], side, 0.01f);
                    }
                }
                EXPECT_TRUE(found) << "active square " << j << " at " << c.t << " phase " << c.phase;
            } else {
                EXPECT_TRUE(contains(batch, rectPiece(cx - 7, cy - 7, 14, 14, idle))) << c.t << " " << j;
            }
        }
        EXPECT_EQ(verticesOf(batch, idle), 3 * 6) << c.t;
        EXPECT_TRUE(contains(batch, textPiece("BAR BEAT " + std::to_string(c.barBeat), 1184, kTop + 50, 1.2f, paletteDim)))
            << c.t << " phase " << c.phase;
    }
}

TEST(StatusStrip, BandLevelsOnlyOnWideWindows) {
    Fixture f;
    FrameFeatures frame;
    for (int j = 0; j < 16; ++j) frame.bands[j] = float(j) / 15;  // band 0 silent
    f.analysis().frames = {frame};
    const auto bandColour = [](float v) { return Rgba{0.5f * v + 0.5f, 0.3f * v + 0.35f, 0.7f - 0.3f * v, 1}; };

    const auto& batch = f.draw(1650);
    EXPECT_TRUE(contains(batch, textPiece("BANDS", 1334, kTop + 62, 1, paletteDim)));
    int bars = 0;
    for (int j = 0; j < 16; ++j) {
        const float v = frame.bands[j];
        bars += verticesOf(batch, bandColour(v)) / 6;
        if (j == 0) continue;
        // Corners placed directly: the bar's foot is exactly on the base line.
        const float x0 = 1334 + 7 * float(j), x1 = x0 + 5, y0 = kTop + 60 - 50 * v, y1 = kTop + 60;
        const Rgba c = bandColour(v);
        const std::vector<float> quad = {x0, y0, c.r, c.g, c.b, 1, x1, y0, c.r, c.g, c.b, 1, x1, y1, c.r, c.g, c.b, 1,
                                         x0, y0, c.r, c.g, c.b, 1, x1, y1, c.r, c.g, c.b, 1, x0, y1, c.r, c.g, c.b, 1};
        EXPECT_TRUE(contains(batch, quad)) << j;
    }
    EXPECT_EQ(bars, 15);  // the silent band draws nothing

    // R = 1446 is a 1476-pixel window: no bands.
    const auto& narrow = f.draw(1446);
    EXPECT_FALSE(contains(narrow, textPiece("BANDS", 1334, kTop + 62, 1, paletteDim)));
    for (int j = 1; j < 16; ++j) EXPECT_EQ(verticesOf(narrow, bandColour(frame.bands[j])), 0) << j;
    EXPECT_TRUE(contains(narrow, rectPiece(150, kTop, 1296, 70, palettePanel)));
}
