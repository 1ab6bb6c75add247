// The SAMPLES panel, checked on the vertices it appends to the renderer's batch (no GL needed)
// and on the click boxes it leaves: texts compared with what the renderer makes of the expected
// string at the expected place, the columns' geometry in pick order, the playing tint and
// progress bar, and a click into column i auditioning pick i through the mouse handling.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/scope_fixtures.h"
#include "viewer/scope.h"

using namespace viewer;
using namespace scopefx;

namespace {

constexpr float kTop = 560;

// Right-aligned text is left-aligned text moved left by its width.
std::vector<float> rightPiece(const std::string& s, float x, float y, float scale, Rgba c) {
    return textPiece(s, x - textWidth(s, scale), y, scale, c);
}

long find(const std::vector<float>& batch, const std::vector<float>& piece) { return findPiece(batch, piece); }
bool contains(const std::vector<float>& batch, const std::vector<float>& piece) { return containsPiece(batch, piece); }

SamplePick pick(SampleKind kind, double start, double end, int beats, const char* description) {
    SamplePick p;
    p.kind = kind;
    p.start = start;
    p.end = end;
    p.lengthBeats = beats;
    p.description = description;
    p.clip = std::make_shared<std::vector<float>>(64, 0.0f);
    return p;
}

struct Fixture {
    Scope scope;

    Fixture() { scope.track = silentTrack(100, 1000); }

    void setPicks(std::vector<SamplePick> picks) {
        scope.picks = std::move(picks);
        scope.sampleStartedAt.assign(scope.picks.size(), -1e9);
    }

    const std::vector<float>& draw(float right = 1650) {
        scope.renderer.batch.clear();
        scope.drawSamples(right, kTop);
        return scope.renderer.batch;
    }
};

}  // namespace

TEST(SamplesPanel, WithoutPicksOnlyTheMessageAndNoBoxes) {
    Fixture f;
    f.scope.sampleBoxes = {{150, 560, 500, 606}};  // boxes of an earlier song are dropped
    const auto& batch = f.draw();
    std::vector<float> expected = rightPiece("SAMPLES", 136, kTop + 18, 1.3f, paletteDim);
    const auto message = textPiece("NO SAMPLES (SONG TOO SHORT OR NO BEAT GRID)", 150, kTop + 16, 1.3f, paletteGrid);
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(batch, expected);
    EXPECT_TRUE(f.scope.sampleBoxes.empty());
}

TEST(SamplesPanel, ColumnsInPickOrderWithTheirTexts) {
    Fixture f;
    // TONE is missing: three columns, numbered by list place, the fourth place empty.
    f.setPicks({pick(HIT, 12.25, 12.75, 1, "ATTACK 0.91  AFTER 0.10  CHORUS"),
                pick(LOW, -0.3, 0.7, 2, "BASS 0.60  HIGHS 0.20  INTRO"),
                pick(HOOK, 65.9, 67.9, 4, "DROP G1 (X3)  INTENSITY 0.80")});
    const auto& batch = f.draw();
    EXPECT_TRUE(contains(batch, rightPiece("SAMPLES", 136, kTop + 18, 1.3f, paletteDim)));

    const float xs[3] = {150, 528, 906};
    const char* titles[3] = {"1  HIT", "2  LOW", "3  HOOK"};
    const char* details[3] = {"1 LINE  0:12  1 BEAT  0.50 S", "2 LINES  0:00  2 BEATS  1.00 S",
                              "4 LINES  1:05  4 BEATS  2.00 S"};
    ASSERT_EQ(f.scope.sampleBoxes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const float x0 = xs[i], x1 = x0 + 366;
        const ClickBox& box = f.scope.sampleBoxes[i];
        EXPECT_EQ(box.x0, x0);
        EXPECT_EQ(box.y0, kTop);
        EXPECT_EQ(box.x1, x1);
        EXPECT_EQ(box.y1, kTop + 46);
        const Rgba c = indexColor(f.scope.picks[i].kind);
        const long fill = find(batch, rectPiece(x0, kTop, 366, 46, palettePanel));
        const long stripe = find(batch, rectPiece(x0, kTop, 6, 46, c));
        const long title = find(batch, textPiece(titles[i], x0 + 16, kTop + 7, 1.8f, paletteText));
        const long detail = find(batch, rightPiece(details[i], x1 - 10, kTop + 9, 1.15f, paletteDim));
        const long description = find(batch, textPiece(f.scope.picks[i].description, x0 + 16, kTop + 29, 1.15f,
                                                       {paletteText.r, paletteText.g, paletteText.b, 0.7f}));
        EXPECT_GE(fill, 0) << i;
        EXPECT_GT(stripe, fill) << i;
        EXPECT_GT(title, stripe) << i;
        EXPECT_GT(detail, title) << i;
        EXPECT_GT(description, detail) << i;
    }
    EXPECT_FALSE(contains(batch, rectPiece(1284, kTop, 366, 46, palettePanel)));
}

TEST(SamplesPanel, TintAndProgressWhilePlaying) {
    const double now = glfwGetTime();  // 0 without an initialised window library
    const struct {
        double startedAgo;
        bool playing;
    } cases[] = {{1e9 + now, false}, {0.2, true}, {0.0, true}, {0.5, false}, {-0.1, false}};
    for (const auto& c : cases) {
        Fixture f;
        f.setPicks({pick(HIT, 10, 10.25, 1, ""), pick(TONE, 20, 20.5, 2, "")});
        f.scope.sampleStartedAt[1] = now - c.startedAgo;
        const auto& batch = f.draw();
        const Rgba colour = indexColor(TONE);
        const Rgba tint{colour.r, colour.g, colour.b, 0.22f};
        EXPECT_EQ(contains(batch, rectPiece(528, kTop, 366, 46, tint)), c.playing) << c.startedAgo;
        EXPECT_EQ(contains(batch, rectPiece(528, kTop, 366, 46, palettePanel)), !c.playing) << c.startedAgo;
        EXPECT_TRUE(contains(batch, rectPiece(150, kTop, 366, 46, palettePanel)));  // never started
        // The progress bar runs along the column's foot, right of the stripe.
        long bar = -1;
        for (size_t k = 0; k + 36 <= batch.size(); k += 6)
            if (batch[k] == 534 && batch[k + 1] == kTop + 43 && batch[k + 13] == kTop + 46) bar = long(k);
        EXPECT_EQ(bar >= 0, c.playing && c.startedAgo > 0) << c.startedAgo;
        if (bar >= 0 && c.startedAgo == 0.2) {
            EXPECT_NEAR(batch[size_t(bar) + 6] - 534, 360 * 0.4f, 0.05f);
        }
    }
}

TEST(SamplesPanel, ClickInColumnPlaysThatPick) {
    Fixture f;
    f.setPicks({pick(HIT, 10, 10.5, 1, ""), pick(LOW, 20, 21, 2, ""), pick(TONE, 30, 31, 2, ""),
                pick(HOOK, 40, 42, 4, "")});
    f.draw();
    ASSERT_EQ(f.scope.sampleBoxes.size(), 4u);
    const struct {
        double x, y;
        int plays;  // -1: none
    } clicks[] = {
        {150, 560, 0},    // top-left corner counts
        {700, 583, 1},    // inside the second column
        {1272, 606, 2},   // bottom-right corner of the third
        {1278, 583, -1},  // in the gap after it
        {1400, 610, -1},  // below the panel
        {1600, 600, 3},
    };
    for (const auto& c : clicks) {
        f.scope.sampleStartedAt.assign(4, -1e9);
        f.scope.handleMouse(c.x, c.y, true);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(f.scope.sampleStartedAt[size_t(i)] > -1, i == c.plays) << c.x << "," << c.y << " pick " << i;
        // Only a new press starts a sample.
        f.scope.sampleStartedAt.assign(4, -1e9);
        f.scope.handleMouse(c.x, c.y, false);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(f.scope.sampleStartedAt[size_t(i)], -1e9);
    }
}

TEST(SamplesPanel, TextsStayInsideTheirColumns) {
    const std::string description = "CHORUS G12 (X4)  INTENSITY 0.81 AND SOME MORE WORDS";
    for (const float right : {1650.0f, 1250.0f, 900.0f, 400.0f, 170.0f}) {
        Fixture f;
        f.setPicks({pick(HIT, 21, 21.5, 1, "ATTACK 0.82  AFTER 0.31  DROP"), pick(HOOK, 40, 42, 4, description.c_str())});
        std::vector<TextBox> boxes;
        f.scope.renderer.textBoxes = &boxes;
        const auto& batch = f.draw(right);
        const std::string where = "right margin " + std::to_string(int(right));
        // The stripe and the click box stay, however narrow the column.
        ASSERT_EQ(f.scope.sampleBoxes.size(), 2u) << where;
        EXPECT_TRUE(contains(batch, rectPiece(f.scope.sampleBoxes[1].x0, kTop, 6, 46, indexColor(HOOK)))) << where;
        for (const TextBox& b : boxes) {
            if (b.text == "SAMPLES") continue;
            const ClickBox& column = f.scope.sampleBoxes[b.x0 < f.scope.sampleBoxes[1].x0 ? 0 : 1];
            EXPECT_GE(b.x0, column.x0 + 16) << where << ": " << b.text;
            EXPECT_LE(b.x1, column.x1 - 10) << where << ": " << b.text;
        }
        // Over the title's line, the details end a gap after the title, cut where they have no room.
        for (size_t i = 0; i + 1 < boxes.size(); ++i)
            for (size_t j = i + 1; j < boxes.size(); ++j)
                EXPECT_FALSE(boxes[i].x0 < boxes[j].x1 + 12 && boxes[j].x0 < boxes[i].x1 + 12 &&
                             boxes[i].y0 < boxes[j].y1 && boxes[j].y0 < boxes[i].y1)
                    << where << ": " << boxes[i].text << " / " << boxes[j].text;
        if (right == 1650) {
            EXPECT_TRUE(contains(batch, rightPiece("4 LINES  0:40  4 BEATS  2.00 S", f.scope.sampleBoxes[1].x1 - 10,
                                                   kTop + 9, 1.15f, paletteDim)));
            EXPECT_EQ(boxes.back().text.substr(0, 32), description.substr(0, 32));
            EXPECT_EQ(boxes.back().text.substr(boxes.back().text.size() - 3), "...");
        }
        if (right == 170) {
            EXPECT_EQ(boxes.size(), 1u) << "only the label: the columns have no room for text";
        } else if (right >= 900) {
            EXPECT_TRUE(contains(batch, textPiece("1  HIT", 166, kTop + 7, 1.8f, paletteText))) << where;
        }
        for (size_t k = 0; right == 170 && k + 6 <= batch.size(); k += 6)
            EXPECT_FALSE(batch[k + 2] == palettePanel.r && batch[k + 3] == palettePanel.g) << "no fill";
    }
}
