// Scene cues of one song: phases at three levels and pulse zones along the song, plus the
// section-kind multipliers and tempo ramps the status strip shows. Pure functions of the
// finished Analysis, evaluated on the main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/analysis.h"

enum PhaseLevel : int32_t { CALM = 0, MID = 1, PEAK = 2 };

struct ScenePhase {
    double start = 0;
    double end = 0;
    PhaseLevel level = CALM;
    int segment = 0;
    float energy = 0;
};

struct PulseZone {
    double start = 0;
    double end = 0;
};

struct Scene {
    std::vector<ScenePhase> phases;
    std::vector<PulseZone> zones;
};

struct SegmentMultipliers {
    float density = 1;
    float speed = 1;
    float glow = 1;
    float saturation = 1;
};

Scene buildScene(const Analysis& analysis);
int phaseIndexAt(const Scene& scene, double t);
float pulseIntensityAt(const Scene& scene, double t);
SegmentMultipliers segmentMultipliers(const Analysis& analysis, double t);
float segmentWeightAt(const Analysis& analysis, double t);
float pulseTempoRamp(float bpm);
float hitsTempoRamp(float bpm);
