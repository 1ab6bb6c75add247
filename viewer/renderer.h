// The viewer's one 2-D renderer: filled rectangles and text appended to a single vertex
// batch drawn in one call per flush, and a colour-mapped texture quad for the spectrogram.
// Coordinates are framebuffer pixels, origin top-left, y down. Main thread only.
#pragma once

#include <cstdint>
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
Rgba indexColor(int index);
// The spectrogram colour map, on the CPU, from the same stops as the image shader.
Rgba cmap(float t);

class Renderer {
public:
    uint32_t colourProgram = 0;
    uint32_t imageProgram = 0;
    uint32_t vao = 0;
    uint32_t vbo = 0;
    int32_t width = 1;
    int32_t height = 1;
    std::vector<float> batch;  // x, y, r, g, b, a per vertex

    // Creates the two programs and the vertex array and buffer; needs a current GL context.
    void setup();

    void rect(float x, float y, float w, float h, Rgba colour);
    void text(std::string_view text, float x, float y, float scale, Rgba colour);
    void textAligned(std::string_view text, int align, float x, float y, float scale, Rgba colour);
    void image(uint32_t texture, float x, float y, float w, float h, float u0, float u1);
    void flush();
};

// Width of a text in pixels at the given scale (font spacing 0.4).
float textWidth(std::string_view text, float scale);

uint32_t compileShader(uint32_t type, const char* source);
uint32_t linkProgram(const char* vertexSource, const char* fragmentSource);
