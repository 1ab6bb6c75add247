// Placeholder until the frame layout is built: nothing is drawn.
#include "viewer/scope.h"

namespace viewer {

void Scope::drawFrame(int width, int height) {
    renderer.width = width;
    renderer.height = height;
}

}  // namespace viewer
