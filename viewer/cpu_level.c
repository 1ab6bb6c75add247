// A build for the x86-64-v3 level, started on a CPU without it, ends with one line that says so
// instead of an illegal instruction. This runs as the first of the program's own constructors,
// before any static object or main, and is itself built for the plain x86-64 level; the
// libraries loaded before it are the system's, built for the plain level too.
#include <unistd.h>

__attribute__((constructor(101))) static void refuseCpuWithoutLevel(void) {
    __builtin_cpu_init();  // constructors may run before the one that fills in the CPU's features
    if (__builtin_cpu_supports("x86-64-v3")) return;
    static const char line[] = "[plovrane] this build needs an x86-64-v3 CPU; rebuild with -DPLOVRANE_CPU_LEVEL=baseline\n";
    const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;  // nothing more can be said if standard error is gone
    _exit(1);
}
