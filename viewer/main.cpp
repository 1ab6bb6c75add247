// Program entry: line-buffered stdout, the one viewer object, and an immediate exit with
// its status, so that no unfinished load, download or listing thread is waited for.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "library/shell.h"
#include "viewer/scope.h"

int main(int argc, char** argv) {
    lineBufferStdout();
    // A write past the file-size limit then fails with EFBIG, which the writers report (a note
    // is "not saved"), instead of ending the viewer and losing what it holds.
    std::signal(SIGXFSZ, SIG_IGN);
    viewer::Scope scope;
    int status = scope.run(argc, argv);
    std::fflush(stdout);
    std::_Exit(status);
}
