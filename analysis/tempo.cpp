// Placeholder until this stage is built.
#include "analysis/stages.h"

void trackBeats(Analysis&, const FrameStageData&) {}
