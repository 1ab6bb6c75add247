// A stand-in for the GL entry points the renderer and the song hand-over call, so that their
// output can be checked without a window: every draw is recorded with the program in use and
// the vertices uploaded for it, every texture upload with its parameters. Install it once per
// test; the loader's function pointers are process-wide.
#pragma once

#include <glad/gl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fakegl {

struct Draw {
    GLuint program = 0;
    GLuint texture = 0;         // bound 2-D texture at the time of the draw
    std::vector<float> floats;  // the vertex data uploaded for it, 6 floats per vertex
};

struct TexUpload {
    GLuint texture = 0;
    GLint internalFormat = 0;
    GLsizei width = 0, height = 0;
    GLenum format = 0, type = 0;
    GLint unpackAlignment = 0;
    std::vector<uint8_t> texels;
};

struct State {
    GLuint program = 0;
    GLuint boundTexture = 0;
    GLint unpackAlignment = 4;
    GLuint nextTexture = 1;
    std::vector<float> buffer;
    std::vector<Draw> draws;
    std::vector<TexUpload> uploads;
    std::vector<std::string> calls;  // names of the texture calls, in order
};

inline State& state() {
    static State s;
    return s;
}

inline void GLAD_API_PTR useProgram(GLuint p) { state().program = p; }
inline GLint GLAD_API_PTR getUniformLocation(GLuint, const GLchar*) { return 0; }
inline void GLAD_API_PTR uniform2f(GLint, GLfloat, GLfloat) {}
inline void GLAD_API_PTR uniform1i(GLint, GLint) {}
inline void GLAD_API_PTR bindVertexArray(GLuint) {}
inline void GLAD_API_PTR bindBuffer(GLenum, GLuint) {}
inline void GLAD_API_PTR bufferData(GLenum, GLsizeiptr size, const void* data, GLenum) {
    auto& b = state().buffer;
    b.resize(size_t(size) / sizeof(float));
    if (data && size > 0) std::memcpy(b.data(), data, size_t(size));
}
inline void GLAD_API_PTR drawArrays(GLenum, GLint first, GLsizei count) {
    Draw d{state().program, state().boundTexture, {}};
    const auto& b = state().buffer;
    const size_t from = size_t(first) * 6, to = std::min(b.size(), size_t(first + count) * 6);
    if (from < to) d.floats.assign(b.begin() + long(from), b.begin() + long(to));
    state().draws.push_back(std::move(d));
}
inline void GLAD_API_PTR activeTexture(GLenum) {}
inline void GLAD_API_PTR bindTexture(GLenum, GLuint t) {
    state().boundTexture = t;
    state().calls.push_back("bind");
}
inline void GLAD_API_PTR genTextures(GLsizei n, GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) names[i] = state().nextTexture++;
    state().calls.push_back("gen");
}
inline void GLAD_API_PTR pixelStorei(GLenum pname, GLint value) {
    if (pname == GL_UNPACK_ALIGNMENT) state().unpackAlignment = value;
    state().calls.push_back("pixelStore");
}
inline void GLAD_API_PTR texImage2D(GLenum, GLint, GLint internalFormat, GLsizei w, GLsizei h, GLint, GLenum format,
                                    GLenum type, const void* pixels) {
    TexUpload u{state().boundTexture, internalFormat, w, h, format, type, state().unpackAlignment, {}};
    if (pixels) {
        const auto* p = static_cast<const uint8_t*>(pixels);
        u.texels.assign(p, p + size_t(w) * size_t(h));
    }
    state().uploads.push_back(std::move(u));
    state().calls.push_back("texImage");
}
inline void GLAD_API_PTR texParameteri(GLenum, GLenum pname, GLint value) {
    state().calls.push_back("param " + std::to_string(pname) + "=" + std::to_string(value));
}
inline void GLAD_API_PTR noop1(GLenum) {}
inline void GLAD_API_PTR blendFunc(GLenum, GLenum) {}
inline void GLAD_API_PTR viewport(GLint, GLint, GLsizei, GLsizei) {}

// Points the loader's entry points at the recorders and clears what was recorded.
inline void install() {
    state() = State{};
    glad_glUseProgram = useProgram;
    glad_glGetUniformLocation = getUniformLocation;
    glad_glUniform2f = uniform2f;
    glad_glUniform1i = uniform1i;
    glad_glBindVertexArray = bindVertexArray;
    glad_glBindBuffer = bindBuffer;
    glad_glBufferData = bufferData;
    glad_glDrawArrays = drawArrays;
    glad_glActiveTexture = activeTexture;
    glad_glBindTexture = bindTexture;
    glad_glGenTextures = genTextures;
    glad_glPixelStorei = pixelStorei;
    glad_glTexImage2D = texImage2D;
    glad_glTexParameteri = texParameteri;
    glad_glEnable = noop1;
    glad_glDisable = noop1;
    glad_glBlendFunc = blendFunc;
    glad_glViewport = viewport;
}

// Leaves the texture entry points unloaded, as in a process without a window.
inline void uninstallTextures() {
    glad_glGenTextures = nullptr;
    glad_glBindTexture = nullptr;
    glad_glPixelStorei = nullptr;
    glad_glTexImage2D = nullptr;
    glad_glTexParameteri = nullptr;
}

}  // namespace fakegl
