// Fast-math flags never reach a build: the configure step refuses them in its flag variables
// in one line, and the project's own C and C++ sources stop on them when they reach the
// compiler some other way, with the build's own compilers. Flags that change no value
// (-fno-math-errno, which the frame stage is built with) pass.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "library/shell.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = fs::path(TEST_SOURCE_DIR).parent_path();
const std::string kStop = "fast-math flags (-ffast-math, -Ofast, -ffinite-math-only, -funsafe-math-optimizations...) change the values: build without them";

class FastMath : public fixtures::FolderTest {};

TEST_F(FastMath, ConfigureRefusesTheFlagsInOneLine) {
    const struct {
        const char* variable;
        const char* flags;
        const char* refused;
    } cases[] = {{"CMAKE_CXX_FLAGS", "-ffast-math", "-ffast-math"},
                 {"CMAKE_C_FLAGS", "-O2 -Ofast", "-Ofast"},
                 {"CMAKE_CXX_FLAGS_RELEASE", "-O3 -fno-signed-zeros", "-fno-signed-zeros"},
                 {"CMAKE_EXE_LINKER_FLAGS", "-ffast-math", "-ffast-math"}};  // at link time it flushes tiny values to zero
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        const auto r = fixtures::run(shellQuote(PLOVRANE_CMAKE) + " -S " + shellQuote(kRoot.string()) + " -B " +
                                     shellQuote((dir / c.variable).string()) + " -G " + shellQuote(PLOVRANE_GENERATOR) +
                                     " -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=" + shellQuote(PLOVRANE_C_COMPILER) +
                                     " -DCMAKE_CXX_COMPILER=" + shellQuote(PLOVRANE_CXX_COMPILER) + " -D" + c.variable +
                                     "=" + shellQuote(c.flags));
        EXPECT_NE(r.status, 0);
        // cmake wraps its messages; the line is whole again without the wrapping.
        std::string err;
        for (char ch : r.err) {
            if (!std::isspace(static_cast<unsigned char>(ch)))
                err += ch;
            else if (!err.empty() && err.back() != ' ')
                err += ' ';
        }
        EXPECT_NE(err.find(std::string(c.variable) + " holds " + c.refused +
                           ", which changes the values: build without fast-math flags"),
                  std::string::npos)
            << r.err;
    }
}

// The compiler lines of the build's own sources, up to the flags under test.
std::string cxxLine() {
    return shellQuote(PLOVRANE_CXX_COMPILER) + " -std=c++20 -ffp-contract=off -fsyntax-only -I" + shellQuote(kRoot.string());
}
std::string cLine() {
    return shellQuote(PLOVRANE_C_COMPILER) + " -ffp-contract=off -fsyntax-only -I" + shellQuote(kRoot.string()) +
           " -isystem " + shellQuote(MINIAUDIO_INCLUDE_DIR);
}

// A stage of the analysis, the record that everyone includes, and the unit that compiles
// miniaudio's decoders, in C.
TEST_F(FastMath, SourcesInCAndCppStopOnTheFlags) {
    const std::string sources[][2] = {{cxxLine(), "analysis/log1p.cpp"},
                                      {cxxLine(), "analysis/queries.cpp"},
                                      {cLine(), "library/platform/miniaudio_impl.c"}};
    for (const auto& [compiler, source] : sources) {
        for (const char* flags : {"", "-ffast-math"}) {
            SCOPED_TRACE(source + " " + flags);
            const bool stops = *flags != 0;
            const auto r = fixtures::run(compiler + " " + flags + " " + shellQuote((kRoot / source).string()));
            EXPECT_EQ(r.status != 0, stops) << r.err;
            EXPECT_EQ(r.err.find(kStop) != std::string::npos, stops) << r.err;
        }
    }
}

TEST_F(FastMath, SourcesStopOnEachFlagTheCompilerNames) {
    const bool clang = std::string(PLOVRANE_COMPILER_ID) == "Clang";
    const struct {
        const char* flags;
        bool stops;
        bool stopsWithClang;  // clang names fewer of the flags; the configure step refuses the others
    } cases[] = {{"-fno-math-errno", false, false},
                 {"-fno-trapping-math", false, false},
                 {"-Ofast", true, true},
                 {"-ffinite-math-only", true, true},
                 {"-funsafe-math-optimizations", true, false},
                 {"-fassociative-math -fno-signed-zeros -fno-trapping-math", true, false},
                 {"-freciprocal-math", true, false},
                 {"-fno-signed-zeros", true, false},
                 {"-fsingle-precision-constant", true, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.flags);
        const bool stops = clang ? k.stopsWithClang : k.stops;
        const auto r = fixtures::run(cxxLine() + " " + k.flags + " " + shellQuote((kRoot / "analysis/log1p.cpp").string()));
        EXPECT_EQ(r.status != 0, stops) << r.err;
        EXPECT_EQ(r.err.find(kStop) != std::string::npos, stops) << r.err;
    }
}

}  // namespace
