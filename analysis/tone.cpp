// Placeholder until this stage is built.
#include "analysis/stages.h"

void analyzeTone(Analysis&, const FrameStageData&) {}
