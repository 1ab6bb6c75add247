// Placeholder until this panel is built.
#include "viewer/scope.h"

namespace viewer {

void Scope::drawNoteEditor(int, int) {}
void Scope::saveNote() {}
void onChar(GLFWwindow*, unsigned int) {}
void onKey(GLFWwindow*, int, int, int, int) {}

}  // namespace viewer
