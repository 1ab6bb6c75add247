// Placeholder until scene cues are built.
#include "analysis/scene.h"

Scene buildScene(const Analysis&) { return {}; }
int phaseIndexAt(const Scene&, double) { return 0; }
float pulseIntensityAt(const Scene&, double) { return 0; }
SegmentMultipliers segmentMultipliers(const Analysis&, double) { return {}; }
float segmentWeightAt(const Analysis&, double) { return 0.8f; }
float pulseTempoRamp(float) { return 0.35f; }
float hitsTempoRamp(float) { return 0; }
