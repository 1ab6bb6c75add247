// Placeholder until this stage is built.
#include "analysis/stages.h"

void findBoundaries(Analysis&, StructureData&) {}
