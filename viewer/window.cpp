// Placeholder until the window and frame loop are built: start-up ends here.
#include "viewer/scope.h"

namespace viewer {

int Scope::runWindow(Options&, int) { return 0; }

}  // namespace viewer
