// Placeholder until this stage is built.
#include "analysis/stages.h"

void buildSections(Analysis&, const StructureData&) {}
