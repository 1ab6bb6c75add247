// Placeholder for the 2-D renderer until it is built: the fields the viewer holds.
#pragma once

#include <cstdint>
#include <vector>

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};

class Renderer {
public:
    uint32_t colourProgram = 0;
    uint32_t imageProgram = 0;
    uint32_t vao = 0;
    uint32_t vbo = 0;
    int32_t width = 1;
    int32_t height = 1;
    std::vector<float> batch;
};
