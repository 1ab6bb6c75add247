// The renderer's batch building and colours, checked on the CPU without a GL context:
// rectangle and text vertices, alignment widths, pixel rounding, the palette-side colour
// rules and the spectrogram colour map that the image shader is generated from.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "viewer/renderer.h"
#include "viewer/scope.h"

namespace {

// Each vertex is x and y followed by r, g, b and a, as the expected batch in the rectangle test
// lays out.
constexpr int floatsPerVertex = 6;

// Alpha is checked exactly at 1, because the colour rules under test return opaque colours.
void expectColour(Rgba c, float r, float g, float b, float tolerance, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_NEAR(c.r, r, tolerance);
    EXPECT_NEAR(c.g, g, tolerance);
    EXPECT_NEAR(c.b, b, tolerance);
    EXPECT_EQ(c.a, 1.0f);
}

// The x of every vertex is the first of its six floats; an empty batch returns the 1e30 start
// value.
float minX(const std::vector<float>& batch) {
    float m = 1e30f;
    for (size_t i = 0; i < batch.size(); i += floatsPerVertex) m = std::fmin(m, batch[i]);
    return m;
}

}  // namespace

// The two triangles are (x, y), (x+w, y), (x+w, y+h) and (x, y), (x+w, y+h), (x, y+h). For 10, 20,
// 1, 5 that gives corners at 11 and 25.
TEST(RendererBatch, RectAppendsTwoTrianglesOrNothing) {
    Renderer r;
    Rgba c{0.1f, 0.2f, 0.3f, 0.4f};
    r.rect(10, 20, 1, 5, c);
    const std::vector<float> expected = {
        10, 20, 0.1f, 0.2f, 0.3f, 0.4f, 11, 20, 0.1f, 0.2f, 0.3f, 0.4f, 11, 25, 0.1f, 0.2f, 0.3f, 0.4f,
        10, 20, 0.1f, 0.2f, 0.3f, 0.4f, 11, 25, 0.1f, 0.2f, 0.3f, 0.4f, 10, 25, 0.1f, 0.2f, 0.3f, 0.4f,
    };
    EXPECT_EQ(r.batch, expected);

    // A zero or negative width or height must add nothing, so the batch stays at the 36 floats of
    // the first rectangle.
    const float sizes[][2] = {{0, 5}, {5, 0}, {-1, 5}, {5, -0.5f}, {0, 0}};
    for (auto& s : sizes) {
        r.rect(0, 0, s[0], s[1], c);
        EXPECT_EQ(r.batch.size(), expected.size()) << s[0] << " x " << s[1];
    }
}

TEST(RendererBatch, FlushOfEmptyBatchTouchesNoGl) {
    // No context exists here: a GL call would crash through a null entry point.
    Renderer r;
    r.flush();
    EXPECT_TRUE(r.batch.empty());
}

TEST(RendererBatch, TextVerticesAreWholePixelsInTheCallersColour) {
    Renderer r;
    Rgba c{1, 0.5f, 0.25f, 0.75f};
    // Both the empty string and a string that begins with NUL, even with letters after it, are
    // expected to draw nothing.
    r.text("", 3, 4, 2, c);
    EXPECT_TRUE(r.batch.empty());
    std::string withNul("\0AB", 3);
    r.text(withNul, 3, 4, 2, c);
    EXPECT_TRUE(r.batch.empty());

    r.text("Ag7", 10.5f, 3.25f, 1.3f, c);
    ASSERT_FALSE(r.batch.empty());
    // Whole quads only: each one is two triangles of six floats per vertex.
    ASSERT_EQ(r.batch.size() % (6 * floatsPerVertex), 0u);
    for (size_t i = 0; i < r.batch.size(); i += floatsPerVertex) {
        EXPECT_EQ(r.batch[i], std::round(r.batch[i]));
        EXPECT_EQ(r.batch[i + 1], std::round(r.batch[i + 1]));
        EXPECT_EQ(r.batch[i + 2], 1.0f);
        EXPECT_EQ(r.batch[i + 3], 0.5f);
        EXPECT_EQ(r.batch[i + 4], 0.25f);
        EXPECT_EQ(r.batch[i + 5], 0.75f);
    }
    // The 'A' starts at font x 0: 10.5 rounds away from zero to 11.
    EXPECT_EQ(minX(r.batch), 11.0f);

    Renderer neg;
    // Rounding goes away from zero on both sides, so -10.5 moves to -11, mirroring 10.5 moving to
    // 11.
    neg.text("A", -10.5f, 0, 1, c);
    EXPECT_EQ(minX(neg.batch), -11.0f);
}

TEST(RendererBatch, TextTrianglesFollowTheFontQuads) {
    // '-' is one horizontal segment in the font: one quad, two triangles q0 q1 q2 and q0 q2 q3.
    Renderer r;
    r.text("-", 0, 0, 1, paletteText);
    ASSERT_EQ(r.batch.size(), 6u * floatsPerVertex);
    auto at = [&](int v, int k) { return r.batch[v * floatsPerVertex + k]; };
    EXPECT_EQ(at(0, 0), at(3, 0));
    EXPECT_EQ(at(0, 1), at(3, 1));
    EXPECT_EQ(at(2, 0), at(4, 0));
    EXPECT_EQ(at(2, 1), at(4, 1));
    EXPECT_GT(at(2, 0), at(0, 0));  // the segment has a length
}

TEST(RendererBatch, TextAlignedMovesByTheMeasuredWidth) {
    // Five M (7 units each), two A (6 each), 0.4 spacing after each: 49.8, rounded up to 50.
    const std::string fifty = "MMMMMAA";
    ASSERT_EQ(textWidth(fifty, 1), 50.0f);
    EXPECT_FLOAT_EQ(textWidth(fifty, 1.2f), 60.0f);

    Renderer left, centre, right, other;
    left.textAligned(fifty, 0, 200, 10, 1.2f, paletteText);
    // Alignment 1 shifts left by half the width (30 at scale 1.2) and alignment 2 by the whole
    // width (60). Any other value, such as 7, draws as left, and left matches plain text.
    centre.textAligned(fifty, 1, 200, 10, 1.2f, paletteText);
    right.textAligned(fifty, 2, 200, 10, 1.2f, paletteText);
    other.textAligned(fifty, 7, 200, 10, 1.2f, paletteText);
    ASSERT_FALSE(left.batch.empty());
    float x0 = minX(left.batch);
    EXPECT_EQ(minX(centre.batch), x0 - 30);
    EXPECT_EQ(minX(right.batch), x0 - 60);
    EXPECT_EQ(other.batch, left.batch);

    Renderer plain;
    plain.text(fifty, 200, 10, 1.2f, paletteText);
    EXPECT_EQ(plain.batch, left.batch);
}

TEST(RendererBatch, TextWidthIsTheWidestLine) {
    EXPECT_EQ(textWidth("", 2), 0);
    // A newline starts a new line, and the width is the widest line's. Width also scales linearly
    // with the size.
    EXPECT_EQ(textWidth("AB\nA", 1), textWidth("AB", 1));
    EXPECT_EQ(textWidth("AB", 2), 2 * textWidth("AB", 1));
}

TEST(RendererBatch, BytesOutsideTheFontDrawAsQuestionMarks) {
    Renderer a, b;
    // Bytes above 0x7e, control bytes such as tab and 0x01, and DEL each take the same quads and
    // width as a '?'.
    a.text("x\xe9\ty\x7f", 0, 0, 1, paletteText);
    b.text("x??y?", 0, 0, 1, paletteText);
    EXPECT_EQ(a.batch, b.batch);
    EXPECT_EQ(textWidth("\xff\x01", 1), textWidth("??", 1));
}

TEST(RendererBatch, OverlongTextIsCutAtTheFontBuffer) {
    Renderer r;
    r.text(std::string(5000, '#'), 0, 0, 1, paletteText);
    // However long the string, the batch stops at 1875 quads of six vertices.
    EXPECT_EQ(r.batch.size(), 1875u * 6 * floatsPerVertex);
}

TEST(RendererBatch, RowLabelRightAlignsLeftOfTheTimeline) {
    viewer::Scope scope;
    // The label must equal right-aligned text (alignment 2) at 136, 315, size 1.3, in the dim
    // palette colour.
    scope.rowLabel(150, "ENERGY", 300, 40);
    Renderer expected;
    expected.textAligned("ENERGY", 2, 136, 315, 1.3f, paletteDim);
    EXPECT_EQ(scope.renderer.batch, expected.batch);
}

// Kinds 6, 7 and -1 are expected to share one colour, so every kind outside 0 to 5 falls back to
// the kind-6 colour.
TEST(Colours, SectionKinds) {
    const struct {
        int kind;
        float r, g, b;
    } cases[] = {
        {0, 0.36f, 0.47f, 0.72f}, {1, 0.25f, 0.6f, 0.55f}, {2, 0.9f, 0.62f, 0.22f}, {3, 0.82f, 0.36f, 0.62f},
        {4, 0.95f, 0.3f, 0.3f},   {5, 0.42f, 0.42f, 0.52f}, {6, 0.3f, 0.34f, 0.5f},  {7, 0.3f, 0.34f, 0.5f},
        {-1, 0.3f, 0.34f, 0.5f},
    };
    for (auto& c : cases) expectColour(sectionKindColor(c.kind), c.r, c.g, c.b, 0, "kind " + std::to_string(c.kind));
}

// Hue steps by 1.5708 rad, a quarter turn, from 0.5 at lightness 0.72 and chroma 0.14. Four steps
// come back close to the start, so index 4 matches index 0 within 0.01.
TEST(Colours, IndexColoursStepAQuarterTurn) {
    const struct {
        int index;
        float r, g, b;
    } cases[] = {
        {0, 0.94f, 0.50f, 0.44f}, {1, 0.61f, 0.69f, 0.25f}, {2, 0.06f, 0.72f, 0.80f}, {3, 0.69f, 0.56f, 0.94f},
    };
    for (auto& c : cases) expectColour(indexColor(c.index), c.r, c.g, c.b, 0.01f, "index " + std::to_string(c.index));
    Rgba zero = indexColor(0), four = indexColor(4);
    expectColour(four, zero.r, zero.g, zero.b, 0.01f, "index 4 is nearly index 0");
    // Index 2 needs one chroma reduction: the plain rule at 0.1232 gives the same colour.
    Rgba reduced = oklabHueColor(2 * 1.5708f + 0.5f, 0.72f, 0.14f * 0.88f);
    Rgba two = indexColor(2);
    EXPECT_EQ(two.r, reduced.r);
    EXPECT_EQ(two.g, reduced.g);
    EXPECT_EQ(two.b, reduced.b);
}

TEST(Colours, GroupColoursAndTheGreyFallback) {
    for (int g = 0; g < 8; ++g) {
        Rgba c = groupColor(g);
        // Each group colour is expected to be exactly the hue rule at this angle, lightness 0.75
        // and chroma 0.13, and every component must lie in 0..1.
        Rgba same = oklabHueColor(static_cast<float>(g) * 2.39996f + 0.6f, 0.75f, 0.13f);
        EXPECT_EQ(c.r, same.r);
        EXPECT_EQ(c.g, same.g);
        EXPECT_EQ(c.b, same.b);
        for (float v : {c.r, c.g, c.b}) {
            EXPECT_GE(v, 0.0f);
            EXPECT_LE(v, 1.0f);
        }
    }
    EXPECT_NE(groupColor(0).r, groupColor(1).r);
    // Zero chroma is grey at once: lightness cubed, then the 1/2.2 gamma.
    float grey = std::pow(0.75f * 0.75f * 0.75f, 0.45454544f);
    expectColour(oklabHueColor(1.0f, 0.75f, 0.0f), grey, grey, grey, 1e-4f, "zero chroma");
    // A chroma far outside sRGB at a lightness beyond white never fits: the fallback grey.
    float fallback = std::pow(1.5f * 1.5f * 1.5f, 0.45454544f);
    expectColour(oklabHueColor(1.0f, 1.5f, 5.0f), fallback, fallback, fallback, 1e-5f, "fallback");
}

TEST(Colours, CmapStopsAndTheShaderShareOneTable) {
    // Values below 0 and above 1 clamp to the end stops. The cases at 0.125, 0.5 and 0.875 show
    // stops every 0.25, blended linearly between them.
    expectColour(cmap(0), 0.04f, 0.03f, 0.09f, 0, "t 0");
    expectColour(cmap(-3), 0.04f, 0.03f, 0.09f, 0, "clamped below");
    expectColour(cmap(0.5f), 0.85f, 0.25f, 0.4f, 0, "stop c exactly");
    expectColour(cmap(1), 1.0f, 0.95f, 0.7f, 0, "t 1");
    expectColour(cmap(7), 1.0f, 0.95f, 0.7f, 0, "clamped above");
    expectColour(cmap(255 / 255.0f), 1.0f, 0.95f, 0.7f, 0, "texel 255");
    expectColour(cmap(0.125f), 0.18f, 0.05f, 0.27f, 1e-6f, "halfway a-b");
    expectColour(cmap(0.875f), 0.995f, 0.785f, 0.45f, 1e-6f, "halfway d-e");

    std::string source = imageFragmentSource();
    EXPECT_EQ(source.rfind("#version 330 core\n", 0), 0u);
    // The shader prints the float stop values at full precision, so 0.04f appears as 0.0399999991.
    // Finding them in the source ties the shader to the same table that cmap reads.
    for (const char* stop : {"vec3(0.0399999991, 0.0299999993, 0.0900000036)", "vec3(0.850000024, 0.25, 0.400000006)",
                             "vec3(1.0, 0.949999988, 0.699999988)", "if (t < 0.75)"})
        EXPECT_NE(source.find(stop), std::string::npos) << stop;
}
