// The viewer's one 2-D renderer: filled rectangles and text appended to a single vertex
// batch drawn in one call per flush, and a colour-mapped texture quad for the spectrogram.
// Coordinates are framebuffer pixels, origin top-left, y down. Main thread only.
// Only setup, flush (of a non-empty batch), image and the shader helpers touch GL; the
// batch building and the colours can be used without a context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};

extern Rgba paletteBackground;
extern Rgba palettePanel;
extern Rgba paletteDim;
extern Rgba paletteText;
extern Rgba paletteGrid;
extern Rgba paletteAccent;

Rgba sectionKindColor(int kind);
// The scene levels' colour: CALM (0 or less), MID (1), PEAK (any other).
Rgba phaseLevelColour(int level);
Rgba withAlpha(Rgba colour, float alpha);
Rgba indexColor(int index);
// The colour of a section group tab: the index-colour rule with its own lightness, chroma and hue step.
Rgba groupColor(int group);
// A colour of OKLab lightness `lightness` at hue `hue` (radians), chroma reduced from
// `chroma` until it fits sRGB, then given a 1/2.2 gamma. indexColor and groupColor use it.
Rgba oklabHueColor(float hue, float lightness, float chroma);
// The spectrogram colour map, on the CPU, from the same stops as the image shader.
Rgba cmap(float t);
// The image program's fragment shader, generated from the colour-map stops.
std::string imageFragmentSource();

// Where one drawn text lies: the box around its glyphs.
struct TextBox {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string text;
};

class Renderer {
public:
    uint32_t colourProgram = 0;
    uint32_t imageProgram = 0;
    uint32_t vao = 0;
    uint32_t vbo = 0;
    int32_t width = 1;
    int32_t height = 1;
    std::vector<float> batch;  // x, y, r, g, b, a per vertex
    // When set, every text drawn adds its box here: the frame's layout as the tests check it.
    std::vector<TextBox>* textBoxes = nullptr;

    // Creates the two programs and the vertex array and buffer; needs a current GL context.
    void setup();

    void rect(float x, float y, float w, float h, Rgba colour);
    void text(std::string_view text, float x, float y, float scale, Rgba colour);
    // align 0: x is the left edge, 1: the centre, 2: the right edge (anything else: left).
    void textAligned(std::string_view text, int align, float x, float y, float scale, Rgba colour);
    void image(uint32_t texture, float x, float y, float w, float h, float u0, float u1);
    void flush();
};

// Width of a text in pixels at the given scale (font spacing 0.4).
float textWidth(std::string_view text, float scale);
// before + text + after when that is at most `width` wide at `scale`; else the longest start of
// `text` that fits with its trailing spaces dropped and "..." put after it, or the bare "..."
// between before and after when no start fits (then wider than `width`).
std::string cutToWidth(const std::string& before, const std::string& text, const std::string& after, float scale,
                       float width);
// `text` cut to `width` the same way, or nothing when even "..." is wider: a text is cut where
// it has no room, and left out where it has none at all.
std::string fitToWidth(const std::string& text, float scale, float width);

uint32_t compileShader(uint32_t type, const char* source);
uint32_t linkProgram(const char* vertexSource, const char* fragmentSource);

// One vertex straight into a batch, for shapes the rectangles cannot make (markers, lines).
void pushVertex(std::vector<float>& batch, float x, float y, Rgba colour);
// A line of thickness d as a quad in the batch; a degenerate segment has no direction to be
// thick in, so it draws nothing.
void drawLine(Renderer& renderer, float x0, float y0, float x1, float y1, float d, Rgba colour);
