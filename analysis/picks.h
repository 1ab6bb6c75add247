// Line-clear sample picks: up to four beat-aligned clips of a song (HIT, LOW, TONE, HOOK),
// scored on the beat grid, started on a transient and cut with fades.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis.h"

enum SampleKind : int32_t { HIT = 0, LOW = 1, TONE = 2, HOOK = 3 };

// Interleaved stereo at the track's rate, fades applied; shared with the mixer's voices.
using ClipBuffer = std::shared_ptr<std::vector<float>>;

struct SamplePick {
    SampleKind kind = HIT;
    double start = 0;
    double end = 0;
    int32_t lengthBeats = 1;
    float score = -1.0f;
    std::string description;
    ClipBuffer clip;
};

const char* sampleKindName(int kind);
std::vector<SamplePick> pickSamples(const Track& track);
