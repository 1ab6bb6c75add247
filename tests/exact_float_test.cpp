// Fast-math flags and x87 arithmetic never reach a build: the configure step refuses them in
// one line, in its flag variables and in the compiler's own words, and the project's own C and
// C++ sources stop on them when the compiler names them, with the build's own compilers. Flags
// that change no value (-fno-math-errno, which the frame stage is built with) pass.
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
const std::string kX87Stop = "excess-precision float arithmetic (x87: -mfpmath=387, -m32...) changes the values: build for SSE arithmetic";
const bool kClang = std::string(PLOVRANE_COMPILER_ID) == "Clang";
const std::string kWithoutFastMath = ", which changes the values: build without fast-math flags";

class FastMath : public fixtures::FolderTest {
protected:
    // Configures the project in a folder of its own with the build's own compilers, given through
    // CC and CXX as a user would. `given` is an environment variable (CC and CXX take the words
    // after the compiler) or, after -D, a cmake one.
    fixtures::RunResult configure(const std::string& given, const std::string& words) {
        std::string cc = PLOVRANE_C_COMPILER, cxx = PLOVRANE_CXX_COMPILER, env, options;
        if (given == "CC")
            cc += " " + words;
        else if (given == "CXX")
            cxx += " " + words;
        else if (given.starts_with("-D"))
            options = " " + given + "=" + shellQuote(words);
        else
            env = given + "=" + shellQuote(words) + " ";
        return fixtures::run(env + "CC=" + shellQuote(cc) + " CXX=" + shellQuote(cxx) + " " + shellQuote(PLOVRANE_CMAKE) +
                             " -S " + shellQuote(kRoot.string()) + " -B " +
                             shellQuote((dir / ("build" + std::to_string(++builds))).string()) + " -G " +
                             shellQuote(PLOVRANE_GENERATOR) + " -DCMAKE_BUILD_TYPE=Release" + options);
    }
    int builds = 0;
};

// cmake wraps its messages; the line is whole again without the wrapping.
std::string unwrapped(const std::string& text) {
    std::string line;
    for (char ch : text) {
        if (!std::isspace(static_cast<unsigned char>(ch)))
            line += ch;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

// Each place cmake keeps words for the compiler or the linker, and the environment variables it
// fills them from; the line names the word and where it came from.
TEST_F(FastMath, ConfigureRefusesTheFlagsInOneLine) {
    const struct {
        const char* given;
        const char* words;
        std::string told;
        bool clangTakesIt = true;  // clang has no x87 unit on x86-64: it refuses that itself
    } cases[] = {
        {"-DCMAKE_CXX_FLAGS", "-ffast-math", "CMAKE_CXX_FLAGS holds -ffast-math" + kWithoutFastMath},
        {"-DCMAKE_C_FLAGS", "-O2 -Ofast", "CMAKE_C_FLAGS holds -Ofast" + kWithoutFastMath},
        {"-DCMAKE_CXX_FLAGS_RELEASE", "-O3 -fno-signed-zeros", "CMAKE_CXX_FLAGS_RELEASE holds -fno-signed-zeros" + kWithoutFastMath},
        // At link time it flushes tiny values to zero.
        {"-DCMAKE_EXE_LINKER_FLAGS", "-ffast-math", "CMAKE_EXE_LINKER_FLAGS holds -ffast-math" + kWithoutFastMath},
        {"CXXFLAGS", "-O2 -ffast-math", "CXXFLAGS (kept in CMAKE_CXX_FLAGS) holds -ffast-math" + kWithoutFastMath},
        {"LDFLAGS", "-Ofast", "LDFLAGS (kept in CMAKE_EXE_LINKER_FLAGS) holds -Ofast" + kWithoutFastMath},
        {"CXX", "-funsafe-math-optimizations",
         "CXX (kept in CMAKE_CXX_COMPILER_ARG1) holds -funsafe-math-optimizations" + kWithoutFastMath},
        {"CC", "-O2 -fno-signed-zeros -freciprocal-math",
         "CC (kept in CMAKE_C_COMPILER_ARG1) holds -fno-signed-zeros" + kWithoutFastMath},
        {"-DCMAKE_CXX_FLAGS", "-mfpmath=sse,387",
         "CMAKE_CXX_FLAGS holds -mfpmath=sse,387, which changes the values: build for SSE arithmetic", false},
        {"CXX", "-mfpmath=387",
         "CXX (kept in CMAKE_CXX_COMPILER_ARG1) holds -mfpmath=387, which changes the values: build for SSE arithmetic", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + " " + c.words);
        const auto r = configure(c.given, c.words);
        EXPECT_NE(r.status, 0);
        if (kClang && !c.clangTakesIt)
            continue;
        EXPECT_NE(unwrapped(r.err).find(c.told), std::string::npos) << r.err;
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

// Where each flag is refused, by the compiler: the sources stop on what the compiler names, and
// the configure step refuses, in the compiler's own words, what it does not name.
TEST_F(FastMath, EachFlagIsRefusedWhereverTheCompilerGetsIt) {
    enum Refusal {
        kNone,        // the sources build, and so does a configure with the flags in CXX
        kSources,     // the sources stop, on fast math
        kSourcesX87,  // the sources stop, on excess precision
        kConfigure,   // the configure step refuses the first word given in CXX
        kCompiler,    // the compiler itself refuses the flag
    };
    const struct {
        const char* flags;
        Refusal gcc;
        Refusal clang;  // clang names fewer of the flags
    } cases[] = {{"-fno-math-errno", kNone, kNone},
                 {"-fno-trapping-math", kNone, kNone},
                 {"-Ofast", kSources, kSources},
                 {"-ffinite-math-only", kSources, kSources},
                 {"-funsafe-math-optimizations", kSources, kConfigure},
                 {"-fassociative-math -fno-signed-zeros -fno-trapping-math", kSources, kConfigure},
                 {"-freciprocal-math", kSources, kConfigure},
                 {"-fno-signed-zeros", kSources, kConfigure},
                 {"-fsingle-precision-constant", kSources, kConfigure},
                 {"-mfpmath=387", kSourcesX87, kCompiler},
                 {"-mfpmath=sse,387", kSourcesX87, kCompiler}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.flags);
        const Refusal refusal = kClang ? k.clang : k.gcc;
        if (refusal == kConfigure) {
            const std::string flags = k.flags;
            const auto r = configure("CXX", flags);
            EXPECT_NE(r.status, 0);
            EXPECT_NE(unwrapped(r.err).find("CXX (kept in CMAKE_CXX_COMPILER_ARG1) holds " +
                                            flags.substr(0, flags.find(' ')) + kWithoutFastMath),
                      std::string::npos)
                << r.err;
            continue;
        }
        const auto r = fixtures::run(cxxLine() + " " + k.flags + " " + shellQuote((kRoot / "analysis/log1p.cpp").string()));
        EXPECT_EQ(r.status != 0, refusal != kNone) << r.err;
        EXPECT_EQ(r.err.find(kStop) != std::string::npos, refusal == kSources) << r.err;
        EXPECT_EQ(r.err.find(kX87Stop) != std::string::npos, refusal == kSourcesX87) << r.err;
        if (refusal == kNone) {
            const auto c = configure("CXX", k.flags);
            EXPECT_EQ(c.status, 0) << c.err;
        }
    }
}

}  // namespace
