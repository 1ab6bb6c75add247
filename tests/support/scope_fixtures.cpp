// Readers of the stand-in GL's recorded draws and of renderer batches, and the hand-made
// silent track, shared by the frame and panel tests.
#include "support/scope_fixtures.h"

#include <algorithm>
#include <cmath>

namespace scopefx {

// Inclusive on both sides: a difference of exactly eps still counts as near.
bool near(float a, float b, float eps) { return std::fabs(a - b) <= eps; }

bool sameColour(Rgba a, Rgba b) {
    // Each channel may differ by up to 1e-4, so a colour reached through a different float path
    // still matches.
    return near(a.r, b.r, 1e-4f) && near(a.g, b.g, 1e-4f) && near(a.b, b.b, 1e-4f) && near(a.a, b.a, 1e-4f);
}

Rgba alpha(Rgba c, float a) {
    c.a = a;
    return c;
}

// Each colour-draw vertex is six floats: x, y, r, g, b, a. Image draws are skipped, and a trailing
// partial vertex is dropped.
std::vector<Vertex> Drawn::vertices() const {
    std::vector<Vertex> out;
    for (const auto& d : draws) {
        if (d.program != kColourProgram) continue;
        for (size_t i = 0; i + 6 <= d.floats.size(); i += 6)
            out.push_back({d.floats[i], d.floats[i + 1], {d.floats[i + 2], d.floats[i + 3], d.floats[i + 4], d.floats[i + 5]}});
    }
    return out;
}

std::vector<Rect> Drawn::rects() const {
    std::vector<Rect> out;
    const auto v = vertices();
    size_t i = 0;
    // A group of six that does not match moves on by one triangle, so rectangles after a lone
    // triangle are realigned.
    while (i + 3 <= v.size()) {
        const Vertex* q = &v[i];
        // The matched layout has corners (x,y), (x+w,y), (x+w,y+h), (x,y), (x+w,y+h), (x,y+h).
        // Vertices 0 and 3 coincide, as do 2 and 4.
        if (i + 6 <= v.size() && q[0].x == q[3].x && q[0].y == q[3].y && q[1].y == q[0].y && q[1].x == q[2].x &&
            q[2].x == q[4].x && q[2].y == q[4].y && q[5].x == q[0].x && q[5].y == q[2].y) {
            // The index is the vertex offset over six. Matched rectangles are at least six
            // vertices apart, so the index strictly rises in drawing order. For example, after a
            // lone triangle, rectangles at vertices 3 and 9 get 0 and 1.
            out.push_back({q[0].x, q[0].y, q[2].x - q[0].x, q[2].y - q[0].y, q[0].c, i / 6});
            i += 6;
        } else {
            i += 3;
        }
    }
    return out;
}

std::vector<Rect> Drawn::rectsOf(Rgba c) const {
    std::vector<Rect> out;
    for (const Rect& r : rects())
        if (sameColour(r.c, c)) out.push_back(r);
    return out;
}

// Counts rectangles of colour c whose position and size each lie within 0.01 of the given values.
int Drawn::countRects(float x, float y, float w, float h, Rgba c) const {
    const auto of = rectsOf(c);
    return int(std::count_if(of.begin(), of.end(), [&](const Rect& r) {
        return near(r.x, x) && near(r.y, y) && near(r.w, w) && near(r.h, h);
    }));
}

// Counts every rectangle of that colour, wherever it is.
int Drawn::countColour(Rgba c) const { return int(rectsOf(c).size()); }

std::vector<Vertex> Drawn::verticesOf(Rgba c) const {
    std::vector<Vertex> out;
    for (const Vertex& v : vertices())
        if (sameColour(v.c, c)) out.push_back(v);
    return out;
}

// The box is inclusive on all four edges.
int Drawn::verticesIn(float x0, float y0, float x1, float y1, Rgba c) const {
    const auto of = verticesOf(c);
    return int(std::count_if(of.begin(), of.end(),
                             [&](const Vertex& v) { return v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1; }));
}

// The pointers point into draws and stay valid only while that vector is left unchanged.
std::vector<const fakegl::Draw*> Drawn::images() const {
    std::vector<const fakegl::Draw*> out;
    for (const auto& d : draws)
        if (d.program == kImageProgram) out.push_back(&d);
    return out;
}

void useFakeGl(viewer::Scope& scope) {
    fakegl::install();
    // With these ids, vertices() and images() can tell the two kinds of recorded draw apart.
    scope.renderer.colourProgram = kColourProgram;
    scope.renderer.imageProgram = kImageProgram;
}

std::shared_ptr<Track> silentTrack(double seconds, uint32_t rate) {
    auto t = std::make_shared<Track>();
    t->sampleRate = rate;
    // Two zero floats per frame, with the frame count truncated: 10 s at 100 Hz gives 2000 floats.
    t->samples.assign(size_t(seconds * rate) * 2, 0.0f);
    return t;
}

std::vector<float> textPiece(const std::string& text, float x, float y, float scale, Rgba c) {
    // A separate Renderer per piece, so the returned batch holds that piece's vertices alone.
    Renderer r;
    r.text(text, x, y, scale, c);
    return r.batch;
}

std::vector<float> rectPiece(float x, float y, float w, float h, Rgba c) {
    Renderer r;
    r.rect(x, y, w, h, c);
    return r.batch;
}

long findPiece(const std::vector<float>& batch, const std::vector<float>& piece) {
    // An empty piece, or one longer than the batch, is never found.
    if (piece.empty() || piece.size() > batch.size()) return -1;
    // Offsets advance six floats at a time, so a match is found only at a vertex boundary. A run
    // that starts at float 3 is missed.
    for (size_t at = 0; at + piece.size() <= batch.size(); at += 6)
        if (std::equal(piece.begin(), piece.end(), batch.begin() + long(at))) return long(at);
    return -1;
}

bool containsPiece(const std::vector<float>& batch, const std::vector<float>& piece) { return findPiece(batch, piece) >= 0; }

}  // namespace scopefx
