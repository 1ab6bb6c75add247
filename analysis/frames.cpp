// Placeholder until this stage is built.
#include "analysis/stages.h"

void analyzeFrames(Analysis&, const std::vector<float>&, unsigned int, FrameStageData&, int) {}
int frameWorkerCount() { return 1; }
