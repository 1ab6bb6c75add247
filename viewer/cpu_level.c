// A build for the x86-64-v3 level, started on a CPU without it, ends with one line that says so
// instead of an illegal instruction. This runs as the first of the program's own constructors,
// before any static object or main, and is itself built for the plain x86-64 level; the
// libraries loaded before it are the system's, built for the plain level too.
// The configure step's probe compiles this file as well (CPU_LEVEL_PROBE), so the build picks
// the level by the very test that the program later refuses a CPU with.
#include <cpuid.h>
#include <unistd.h>

#define LEVEL_FEATURES 15

struct LevelFeatures {
    struct {
        const char* name;
        int present;
    } list[LEVEL_FEATURES];
};

// ecx of a cpuid leaf; 0 when the CPU has no such leaf.
static unsigned int cpuidEcx(unsigned int leaf) {
    unsigned int eax, ebx, ecx, edx;
    return __get_cpuid(leaf, &eax, &ebx, &ecx, &edx) ? ecx : 0;
}

// The level's features one by one. Compilers differ in what __builtin_cpu_supports takes: GCC
// knows the whole level by name, clang neither the level nor cmpxchg16b, lahf_lm, f16c, lzcnt
// or movbe, which are read from cpuid here. The AVX family stays with the builtin, which also
// asks whether the system saves the AVX registers.
static struct LevelFeatures levelFeatures(void) {
    __builtin_cpu_init();  // constructors may run before the one that fills in the CPU's features
    const unsigned int basic = cpuidEcx(1), extended = cpuidEcx(0x80000001);
    const struct LevelFeatures level = {{
        // x86-64-v2
        {"cmpxchg16b", (basic & bit_CMPXCHG16B) != 0},
        {"lahf_lm", (extended & bit_LAHF_LM) != 0},
        {"popcnt", __builtin_cpu_supports("popcnt")},
        {"sse3", __builtin_cpu_supports("sse3")},
        {"ssse3", __builtin_cpu_supports("ssse3")},
        {"sse4.1", __builtin_cpu_supports("sse4.1")},
        {"sse4.2", __builtin_cpu_supports("sse4.2")},
        // x86-64-v3
        {"avx", __builtin_cpu_supports("avx")},
        {"avx2", __builtin_cpu_supports("avx2")},
        {"fma", __builtin_cpu_supports("fma")},
        {"bmi", __builtin_cpu_supports("bmi")},
        {"bmi2", __builtin_cpu_supports("bmi2")},
        {"f16c", (basic & bit_F16C) != 0},
        {"lzcnt", (extended & bit_ABM) != 0},  // cpuid's name for the bit is abm
        {"movbe", (basic & bit_MOVBE) != 0},
    }};
    return level;
}

#ifndef CPU_LEVEL_PROBE
__attribute__((constructor(101))) static void refuseCpuWithoutLevel(void) {
    const struct LevelFeatures level = levelFeatures();
    int present = 1;
    for (int i = 0; i < LEVEL_FEATURES; ++i) present &= level.list[i].present != 0;
    if (present) return;
    static const char line[] = "[plovrane] this build needs an x86-64-v3 CPU; rebuild with -DPLOVRANE_CPU_LEVEL=baseline\n";
    const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;  // nothing more can be said if standard error is gone
    _exit(1);
}
#endif
