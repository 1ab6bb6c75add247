// Placeholder until sample picks are built.
#include "analysis/picks.h"

const char* sampleKindName(int) { return ""; }
std::vector<SamplePick> pickSamples(const Track&) { return {}; }
