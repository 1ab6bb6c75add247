// Placeholder until this panel is built.
#include "viewer/scope.h"

namespace viewer {

void Scope::drawSamples(float, float) { sampleBoxes.clear(); }

}  // namespace viewer
