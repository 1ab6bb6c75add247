// Hand-made songs and readers of what the panels drew, for the tests of the frame and its
// panels: a silent track, the stand-in GL set up on a Scope, the recorded draws read back as
// coloured vertices and rectangles, and the renderer's own vertices for an expected text or
// rectangle, to look for in a batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_gl.h"
#include "viewer/scope.h"

namespace scopefx {

// The program ids the stand-in GL records the two kinds of draw under.
constexpr GLuint kColourProgram = 11;
constexpr GLuint kImageProgram = 12;

struct Vertex {
    float x, y;
    Rgba c;
};

struct Rect {
    float x, y, w, h;
    Rgba c;
    size_t index;  // drawing order
};

bool near(float a, float b, float eps = 0.01f);
bool sameColour(Rgba a, Rgba b);
Rgba alpha(Rgba c, float a);

// Everything one drawing call sent to GL, in drawing order.
struct Drawn {
    std::vector<fakegl::Draw> draws;

    // The vertices of the colour draws.
    std::vector<Vertex> vertices() const;
    // Every pair of triangles laid out the way Renderer::rect lays out a rectangle (a line quad
    // is not one; lone triangles, like the note markers, shift the pairs by three vertices).
    std::vector<Rect> rects() const;
    std::vector<Rect> rectsOf(Rgba c) const;
    int countRects(float x, float y, float w, float h, Rgba c) const;
    int countColour(Rgba c) const;
    std::vector<Vertex> verticesOf(Rgba c) const;
    // Vertices of colour c inside the box: text of one colour at one place.
    int verticesIn(float x0, float y0, float x1, float y1, Rgba c) const;
    std::vector<const fakegl::Draw*> images() const;
};

// Installs the stand-in GL and gives the scope's renderer the recorded program ids.
void useFakeGl(viewer::Scope& scope);

// A silent stereo song of the given length; a low rate keeps the buffer small.
std::shared_ptr<Track> silentTrack(double seconds, uint32_t rate);

// The vertices the renderer makes of a text or a rectangle.
std::vector<float> textPiece(const std::string& text, float x, float y, float scale, Rgba c);
std::vector<float> rectPiece(float x, float y, float w, float h, Rgba c);

// Offset in floats of the piece's first run in the batch, starting at a vertex boundary, or -1.
long findPiece(const std::vector<float>& batch, const std::vector<float>& piece);
bool containsPiece(const std::vector<float>& batch, const std::vector<float>& piece);

}  // namespace scopefx
