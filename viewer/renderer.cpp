// The 2-D renderer: the vertex batch (rectangles, text through stb_easy_font), its one draw
// call per flush, the spectrogram quad, the two shader programs, and the viewer's colours.
// The colour map exists twice, as GLSL for the image shader and as a CPU function; both are
// built from one stop table so that they cannot drift apart.
#include "viewer/renderer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <glad/gl.h>
#include <stb_easy_font.h>

#include "viewer/scope.h"

// Constant-initialised, so they hold their values before any code runs.
Rgba paletteBackground{0.065f, 0.068f, 0.085f, 1};
// The six palette colours are plain globals that any panel can read, and they can be reassigned
// before drawing.
Rgba palettePanel{0.1f, 0.105f, 0.13f, 1};
Rgba paletteDim{0.55f, 0.57f, 0.65f, 1};
Rgba paletteText{0.9f, 0.9f, 0.94f, 1};
Rgba paletteGrid{0.4f, 0.42f, 0.5f, 1};
Rgba paletteAccent{0.4f, 0.95f, 0.9f, 1};

namespace {

// One colour-map stop: its position t in [0, 1] and the colour there.
struct CmapStop {
    float t, r, g, b;
};

// The stops ascend in t from exactly 0 to exactly 1, and segment i runs from stop i to stop i + 1,
// giving four segments. Both cmap and imageFragmentSource walk them in this order, so any new stop
// must keep t ascending.
constexpr CmapStop cmapStops[5] = {
    {0.0f, 0.04f, 0.03f, 0.09f},
    {0.25f, 0.32f, 0.07f, 0.45f},
    {0.5f, 0.85f, 0.25f, 0.4f},
    {0.75f, 0.99f, 0.62f, 0.2f},
    {1.0f, 1.0f, 0.95f, 0.7f},
};

// GLSL's mix: x * (1 - a) + y * a.
float mixf(float x, float y, float a) { return x * (1.0f - a) + y * a; }

// A float literal that GLSL reads back as the same float.
std::string glslFloat(float v) {
    char buf[32];
    // %.9g gives enough significant digits for the float to read back unchanged. For example,
    // 0.25f prints as "0.25".
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    std::string s = buf;
    // Whole values such as 1.0f print as "1", which GLSL would read as an integer literal.
    // Appending ".0" gives "1.0", while "1e-05" already reads as a float and is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string glslStop(const CmapStop& s) {
    return "vec3(" + glslFloat(s.r) + ", " + glslFloat(s.g) + ", " + glslFloat(s.b) + ")";
}

// Maps framebuffer pixels to clip space with y flipped. With uRes 800x600, pixel (0, 0) lands at
// (-1, 1) and pixel (400, 300) at (0, 0).
const char* colourVertexSource =
    "#version 330 core\n"
    "layout(location = 0) in vec2 aPos;\n"
    "layout(location = 1) in vec4 aCol;\n"
    "uniform vec2 uRes;\n"
    "out vec4 vCol;\n"
    "void main() {\n"
    "    vCol = aCol;\n"
    "    gl_Position = vec4(aPos.x / uRes.x * 2.0 - 1.0, 1.0 - aPos.y / uRes.y * 2.0, 0.0, 1.0);\n"
    "}\n";

const char* colourFragmentSource =
    "#version 330 core\n"
    "in vec4 vCol;\n"
    "out vec4 fragColor;\n"
    "void main() {\n"
    "    fragColor = vCol;\n"
    "}\n";

// Shares the colour program's vertex layout: the texture coordinates ride in the first two colour
// slots.
const char* imageVertexSource =
    "#version 330 core\n"
    "layout(location = 0) in vec2 aPos;\n"
    "layout(location = 1) in vec4 aCol;\n"
    "uniform vec2 uRes;\n"
    "out vec2 vUV;\n"
    "void main() {\n"
    "    vUV = aCol.xy;\n"
    "    gl_Position = vec4(aPos.x / uRes.x * 2.0 - 1.0, 1.0 - aPos.y / uRes.y * 2.0, 0.0, 1.0);\n"
    "}\n";

// stb_easy_font's output for one call: 16 bytes per vertex, 4 vertices per quad.
constexpr int fontBufferBytes = 120000;
// One shared scratch buffer, overwritten by every appendText call before its quads are copied out.
char fontBuffer[fontBufferBytes];

// The font indexes its glyph table by byte - 32 and reads one entry past it, so anything
// outside ' '..'~' (other than the line break) would read outside the table: such bytes
// are drawn as '?'. The copy ends at the first NUL, which gives the text its terminator.
std::string fontText(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        if (c == '\0') break;
        unsigned char u = static_cast<unsigned char>(c);
        // Tabs and any byte of 127 or above become '?' as well.
        s += (c == '\n' || (u >= 32 && u <= 126)) ? c : '?';
    }
    return s;
}

int fontWidth(std::string& prepared) {
    // The font's spacing is global state, so it is set here to the same value appendText prints
    // with; otherwise measured and drawn widths would differ.
    stb_easy_font_spacing(0.4f);
    return stb_easy_font_width(prepared.data());
}

void appendVertex(std::vector<float>& batch, float x, float y, Rgba c) {
    batch.insert(batch.end(), {x, y, c.r, c.g, c.b, c.a});
}

// Prints the prepared text at the origin and appends its quads at (x, y), scaled, on whole pixels.
void appendText(std::vector<float>& batch, std::string& prepared, float x, float y, float scale,
                Rgba colour) {
    if (prepared.empty()) return;
    stb_easy_font_spacing(0.4f);
    unsigned char white[4] = {255, 255, 255, 255};
    // The text is printed at the origin so that scaling happens about the origin before the offset
    // is added; the return value is the number of quads written.
    int quads = stb_easy_font_print(0, 0, prepared.data(), white, fontBuffer, fontBufferBytes);
    float px[4], py[4];
    for (int q = 0; q < quads; ++q) {
        for (int k = 0; k < 4; ++k) {
            float v[2];
            // Each vertex begins with its x and y floats; memcpy reads them without relying on the
            // buffer's alignment.
            std::memcpy(v, fontBuffer + (q * 4 + k) * 16, sizeof v);
            // For example, with scale 1.3, glyph x 3 and x 10.2, the position is 3.9 + 10.2 =
            // 14.1, which rounds to 14.
            px[k] = std::round(scale * v[0] + x);
            py[k] = std::round(scale * v[1] + y);
        }
        // Each quad 0-1-2-3 is split into the triangles 0-1-2 and 0-2-3, since flush draws
        // GL_TRIANGLES.
        appendVertex(batch, px[0], py[0], colour);
        appendVertex(batch, px[1], py[1], colour);
        appendVertex(batch, px[2], py[2], colour);
        appendVertex(batch, px[0], py[0], colour);
        appendVertex(batch, px[2], py[2], colour);
        appendVertex(batch, px[3], py[3], colour);
    }
}

void noteTextBox(std::vector<TextBox>* boxes, const std::vector<float>& batch, size_t from, std::string_view text) {
    // Nothing appended since `from` (empty text) means no box is recorded.
    if (!boxes || from >= batch.size()) return;
    // The box starts at the first vertex and grows over every vertex after it, stepping six floats
    // at a time; it stores the caller's text, not the prepared copy.
    TextBox box{batch[from], batch[from + 1], batch[from], batch[from + 1], std::string(text)};
    for (size_t i = from; i < batch.size(); i += 6) {
        box.x0 = std::fmin(box.x0, batch[i]), box.x1 = std::fmax(box.x1, batch[i]);
        box.y0 = std::fmin(box.y0, batch[i + 1]), box.y1 = std::fmax(box.y1, batch[i + 1]);
    }
    boxes->push_back(std::move(box));
}

}  // namespace

std::string imageFragmentSource() {
    std::string s =
        "#version 330 core\n"
        "in vec2 vUV;\n"
        "uniform sampler2D uTex;\n"
        "out vec4 fragColor;\n"
        "vec3 cmap(float t) {\n"
        "    t = clamp(t, 0.0, 1.0);\n";
    // The first three segments are guarded by "t < next stop", and the fourth is unconditional, so
    // t = 1 falls into the last one. Segment 0, for instance, emits "if (t < 0.25) return mix(...,
    // (t - 0.0) / 0.25);".
    for (int i = 0; i < 4; ++i) {
        const CmapStop& a = cmapStops[i];
        const CmapStop& b = cmapStops[i + 1];
        std::string mix = "mix(" + glslStop(a) + ", " + glslStop(b) + ", (t - " + glslFloat(a.t) +
                          ") / " + glslFloat(b.t - a.t) + ")";
        if (i < 3)
            s += "    if (t < " + glslFloat(b.t) + ") return " + mix + ";\n";
        else
            s += "    return " + mix + ";\n";
    }
    s += "}\n"
         "void main() {\n"
         "    fragColor = vec4(cmap(texture(uTex, vUV).r), 1.0);\n"
         "}\n";
    return s;
}

Rgba cmap(float t) {
    // std::fmax returns its other argument for NaN, so a NaN t becomes 0 here.
    t = std::fmin(std::fmax(t, 0.0f), 1.0f);
    int i = 0;
    while (i < 3 && !(t < cmapStops[i + 1].t)) ++i;
    const CmapStop& a = cmapStops[i];
    const CmapStop& b = cmapStops[i + 1];
    float f = (t - a.t) / (b.t - a.t);
    return {mixf(a.r, b.r, f), mixf(a.g, b.g, f), mixf(a.b, b.b, f), 1};
}

Rgba sectionKindColor(int kind) {
    // The cast to unsigned sends negative kinds to the default colour.
    switch (static_cast<unsigned>(kind)) {
        case 0: return {0.36f, 0.47f, 0.72f, 1};
        case 1: return {0.25f, 0.6f, 0.55f, 1};
        case 2: return {0.9f, 0.62f, 0.22f, 1};
        case 3: return {0.82f, 0.36f, 0.62f, 1};
        case 4: return {0.95f, 0.3f, 0.3f, 1};
        case 5: return {0.42f, 0.42f, 0.52f, 1};
        default: return {0.3f, 0.34f, 0.5f, 1};
    }
}

Rgba oklabHueColor(float hue, float lightness, float chroma) {
    float sh = std::sin(hue);
    float ch = std::cos(hue);
    float L = lightness;
    float C = chroma;
    float rgb[3];
    bool found = false;
    // The loop converts OKLab (L, C·cos, C·sin) to linear sRGB and accepts the result once every
    // channel lies within 0.0001 of [0, 1]. Otherwise it shrinks the chroma by 12 % and tries
    // again, at most 24 times, which is about 0.047 of the starting chroma.
    for (int attempt = 0; attempt < 24; ++attempt) {
        float a = C * ch;
        float b = C * sh;
        float l_ = L + 0.3963377774f * a + 0.2158037573f * b;
        float m_ = L - 0.1055613458f * a - 0.0638541728f * b;
        float s_ = L - 0.0894841775f * a - 1.2914855480f * b;
        float l = l_ * l_ * l_;
        float m = m_ * m_ * m_;
        float s = s_ * s_ * s_;
        rgb[0] = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
        rgb[1] = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
        rgb[2] = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
        bool inside = true;
        for (float v : rgb) inside = inside && v >= -0.0001f && v <= 1.0001f;
        // Below a chroma of 0.001 the result is accepted as it is and clamped.
        if (inside || C < 0.001f) {
            for (float& v : rgb) v = std::fmin(std::fmax(v, 0.0f), 1.0f);
            found = true;
            break;
        }
        C *= 0.88f;
    }
    // With zero chroma, l, m and s all equal L³ and each matrix row sums to 1, so this grey is
    // what zero chroma would give.
    if (!found) rgb[0] = rgb[1] = rgb[2] = L * L * L;
    return {std::pow(rgb[0], 0.45454544f), std::pow(rgb[1], 0.45454544f), std::pow(rgb[2], 0.45454544f),
            1};
}

// Hue starts at 0.5 radians and adds 1.5708 per index; for example, index 2 gets hue 3.6416.
Rgba indexColor(int index) { return oklabHueColor(static_cast<float>(index) * 1.5708f + 0.5f, 0.72f, 0.14f); }

// The same rule with a hue step of 2.39996: group 1 gets hue 2.99996.
Rgba groupColor(int group) { return oklabHueColor(static_cast<float>(group) * 2.39996f + 0.6f, 0.75f, 0.13f); }

float textWidth(std::string_view text, float scale) {
    // The text is prepared as drawing prepares it, so the measured width matches what is drawn.
    std::string prepared = fontText(text);
    return static_cast<float>(fontWidth(prepared)) * scale;
}

std::string cutToWidth(const std::string& before, const std::string& text, const std::string& after, float scale,
                       float width) {
    std::string whole = before + text + after;
    if (textWidth(whole, scale) <= width) return whole;
    const auto cut = [&](size_t n) {
        while (n > 0 && text[n - 1] == ' ') --n;
        return before + text.substr(0, n) + "..." + after;
    };
    // The cut grows with n, so the longest start that fits is found by halving; the whole text
    // is already known not to fit.
    size_t fits = 0, tooLong = text.size();
    // Invariant: cut(tooLong) is too wide, and cut(fits) fits unless fits is 0, which is never
    // tested. With 10 characters, the first probe is n = 5.
    while (tooLong - fits > 1) {
        const size_t n = fits + (tooLong - fits) / 2;
        if (textWidth(cut(n), scale) <= width)
            fits = n;
        else
            tooLong = n;
    }
    return cut(fits);
}

std::string fitToWidth(const std::string& text, float scale, float width) {
    std::string cut = cutToWidth("", text, "", scale, width);
    // When even the bare "..." is too wide, an empty string is returned and nothing is drawn.
    return textWidth(cut, scale) <= width ? cut : std::string();
}

void Renderer::rect(float x, float y, float w, float h, Rgba colour) {
    // Zero or negative sizes add nothing; otherwise the rectangle is two triangles sharing the
    // diagonal from (x, y) to (x1, y1).
    if (w <= 0 || h <= 0) return;
    float x1 = x + w;
    float y1 = y + h;
    appendVertex(batch, x, y, colour);
    appendVertex(batch, x1, y, colour);
    appendVertex(batch, x1, y1, colour);
    appendVertex(batch, x, y, colour);
    appendVertex(batch, x1, y1, colour);
    appendVertex(batch, x, y1, colour);
}

void Renderer::text(std::string_view text, float x, float y, float scale, Rgba colour) {
    std::string prepared = fontText(text);
    // `from` is taken before appending, so the box covers only this text's vertices.
    const size_t from = batch.size();
    appendText(batch, prepared, x, y, scale, colour);
    noteTextBox(textBoxes, batch, from, text);
}

void Renderer::textAligned(std::string_view text, int align, float x, float y, float scale, Rgba colour) {
    std::string prepared = fontText(text);
    if (prepared.empty()) return;
    float w = static_cast<float>(fontWidth(prepared)) * scale;
    // For example, a width of 40 moves x by 20 when centred and by 40 when right-aligned.
    if (align == 1)
        x -= w * 0.5f;
    else if (align == 2)
        x -= w;
    const size_t from = batch.size();
    appendText(batch, prepared, x, y, scale, colour);
    noteTextBox(textBoxes, batch, from, text);
}

void Renderer::setup() {
    colourProgram = linkProgram(colourVertexSource, colourFragmentSource);
    std::string imageFragment = imageFragmentSource();
    imageProgram = linkProgram(imageVertexSource, imageFragment.c_str());
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vbo);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glEnableVertexAttribArray(0);
    // Stride 24 bytes is six floats per vertex: position at byte 0 and colour at byte 8. The image
    // quad uses the same layout.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<void*>(0));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<void*>(8));
}

void Renderer::flush() {
    if (batch.empty()) return;
    glUseProgram(colourProgram);
    // uRes is set on every flush, so a changed width or height takes effect on the next draw.
    glUniform2f(glGetUniformLocation(colourProgram, "uRes"), static_cast<float>(width),
                static_cast<float>(height));
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(batch.size() * sizeof(float)), batch.data(),
                 GL_STREAM_DRAW);
    // Six floats per vertex; clear() keeps the capacity for the next frame.
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(batch.size() / 6));
    batch.clear();
}

void Renderer::image(uint32_t texture, float x, float y, float w, float h, float u0, float u1) {
    // Flushing first keeps the drawing order: rectangles and text batched earlier lie under the
    // image.
    flush();
    float x1 = x + w;
    float y1 = y + h;
    // v is 1 at the top edge: texture row 0 lies at the bottom.
    const float quad[36] = {
        x, y, u0, 1, 0, 0,  x1, y, u1, 1, 0, 0,  x1, y1, u1, 0, 0, 0,
        x, y, u0, 1, 0, 0,  x1, y1, u1, 0, 0, 0, x, y1, u0, 0, 0, 0,
    };
    // The last two floats of each quad vertex are zero and unread by the image shader. The colour
    // program is not restored here because the next flush binds it again.
    glUseProgram(imageProgram);
    glUniform2f(glGetUniformLocation(imageProgram, "uRes"), static_cast<float>(width),
                static_cast<float>(height));
    glUniform1i(glGetUniformLocation(imageProgram, "uTex"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
}

uint32_t compileShader(uint32_t type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        // A compile error is only reported on stderr; the handle is returned either way.
        std::fprintf(stderr, "[gl] shader error: %s\n", log);
    }
    return shader;
}

uint32_t linkProgram(const char* vertexSource, const char* fragmentSource) {
    GLuint program = glCreateProgram();
    GLuint vs = compileShader(GL_VERTEX_SHADER, vertexSource);
    GLuint fs = compileShader(GL_FRAGMENT_SHADER, fragmentSource);
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // Attached shaders live on with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    return program;
}

namespace viewer {

void Scope::rowLabel(float x0, const char* name, float top, float height) {
    // Right-aligned 14 pixels left of x0, at scale 1.3, with the baseline 5 pixels above the row's
    // middle.
    renderer.textAligned(name, 2, x0 - 14, top + height * 0.5f - 5, 1.3f, paletteDim);
}

}  // namespace viewer

Rgba phaseLevelColour(int level) {
    if (level <= 0) return {0.28f, 0.4f, 0.62f, 1};
    if (level == 1) return {0.5f, 0.5f, 0.62f, 1};
    return {0.98f, 0.58f, 0.28f, 1};
}

Rgba withAlpha(Rgba colour, float alpha) {
    // The colour arrives by value, so only the returned copy has the new alpha.
    colour.a = alpha;
    return colour;
}

void pushVertex(std::vector<float>& batch, float x, float y, Rgba c) {
    batch.insert(batch.end(), {x, y, c.r, c.g, c.b, c.a});
}

void drawLine(Renderer& renderer, float x0, float y0, float x1, float y1, float d, Rgba c) {
    const float dx = x1 - x0, dy = y1 - y0;
    const float length = std::sqrt(dx * dx + dy * dy);
    if (length < 0.0001f) return;
    // The offset is the unit normal times half the thickness. For (0, 0)–(10, 0) with d = 2, ox =
    // 0 and oy = 1, so the quad spans y from -1 to 1.
    const float ox = -dy / length * d * 0.5f;
    const float oy = dx / length * d * 0.5f;
    // The vertices go straight into the renderer's batch and are drawn at its next flush.
    auto& batch = renderer.batch;
    pushVertex(batch, x0 + ox, y0 + oy, c);
    pushVertex(batch, x1 + ox, y1 + oy, c);
    pushVertex(batch, x1 - ox, y1 - oy, c);
    pushVertex(batch, x0 + ox, y0 + oy, c);
    pushVertex(batch, x1 - ox, y1 - oy, c);
    pushVertex(batch, x0 - ox, y0 - oy, c);
}
