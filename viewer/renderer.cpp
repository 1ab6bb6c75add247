// Placeholder until the renderer is built.
#include "viewer/renderer.h"

Rgba paletteBackground{0.065f, 0.068f, 0.085f, 1};
Rgba palettePanel{0.1f, 0.105f, 0.13f, 1};
Rgba paletteDim{0.55f, 0.57f, 0.65f, 1};
Rgba paletteText{0.9f, 0.9f, 0.94f, 1};
Rgba paletteGrid{0.4f, 0.42f, 0.5f, 1};
Rgba paletteAccent{0.4f, 0.95f, 0.9f, 1};

Rgba sectionKindColor(int) { return {}; }
Rgba indexColor(int) { return {}; }
Rgba cmap(float) { return {}; }
void Renderer::setup() {}
void Renderer::rect(float, float, float, float, Rgba) {}
void Renderer::text(std::string_view, float, float, float, Rgba) {}
void Renderer::textAligned(std::string_view, int, float, float, float, Rgba) {}
void Renderer::image(uint32_t, float, float, float, float, float, float) {}
void Renderer::flush() {}
float textWidth(std::string_view, float) { return 0; }
uint32_t compileShader(uint32_t, const char*) { return 0; }
uint32_t linkProgram(const char*, const char*) { return 0; }
