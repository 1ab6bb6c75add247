// Placeholder until this panel is built.
#include "viewer/scope.h"

namespace viewer {

void Scope::drawDetail(float, float, float) {}

}  // namespace viewer
