// Program entry: line-buffered stdout, the one viewer object, and an immediate exit with
// its status, so that no unfinished load, download or listing thread is waited for.
#include <cstdio>
#include <cstdlib>

#include "library/shell.h"
#include "viewer/scope.h"

int main(int argc, char** argv) {
    lineBufferStdout();
    viewer::Scope scope;
    int status = scope.run(argc, argv);
    std::fflush(stdout);
    std::_Exit(status);
}
