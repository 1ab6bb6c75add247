// The working data that analyzeAudio hands from stage to stage, and the stage entry points.
// Internal to analysis/: each stage reads only what the earlier stages left here or in the record.
#pragma once

#include <array>
#include <vector>

#include "analysis/analysis.h"

struct FrameStageData {
    std::array<int, 17> bandEdges{};
    std::vector<float> bandDb;      // N x 16, frame-major
    std::vector<float> energyDb;    // N
    std::vector<float> flux;        // N
    std::vector<float> centroidHz;  // N
    std::array<double, 16> bandPowerSum{};
    std::array<double, 12> chroma{};
    std::vector<float> onsetStrength;  // N
    // Tests only: when >= 0, starting more worker threads than this fails as if the system
    // had none left, to show the frame stage still completes and joins what it started.
    int threadStartLimit = -1;
};

struct StructureData {
    // 17 prefix-sum lists of N + 1 doubles: the 16 band levels, then 2 x loudness.
    std::vector<std::vector<double>> featurePrefix;
    std::vector<double> intensityPrefix;  // N + 1
    std::vector<double> boundaries;       // seconds, ascending, strictly inside the song
    std::vector<double> sharpChangeTimes;
};

// Frame stage: window, band edges, workers, band levels, loudness, onset. `workers` <= 0 uses
// the hardware rule; tests pass a fixed count to show the result does not depend on the split.
void analyzeFrames(Analysis& analysis, const std::vector<float>& mono, unsigned int sampleRate,
                   FrameStageData& data, int workers = 0);
int frameWorkerCount();

void trackBeats(Analysis& analysis, const FrameStageData& data);                 // tempo, beats, anchorBeat
void analyzeTone(Analysis& analysis, const FrameStageData& data);                // key, descriptors, intensity
void findBoundaries(Analysis& analysis, StructureData& structure);               // candidates, phase, selection
void refineBoundaries(Analysis& analysis, StructureData& structure);             // songs of 16 beats or more
void buildSections(Analysis& analysis, const StructureData& structure);          // segments, starts, fingerprint
