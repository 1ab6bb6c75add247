// Placeholder until this panel is built.
#include "viewer/scope.h"

namespace viewer {

void Scope::drawStatus(float, float) {}

}  // namespace viewer
