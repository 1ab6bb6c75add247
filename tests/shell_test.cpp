// Directories from the environment, shell quoting through a real /bin/sh, and PATH look-ups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "library/shell.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

void setOrUnset(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

}  // namespace

TEST(Directories, EnvironmentCases) {
    struct Case {
        const char *home, *cache, *data;
        std::string cacheHome, dataHome;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "./.cache", "./.local/share"},
        {"", nullptr, nullptr, ".cache", ".local/share"},
        {"/", nullptr, nullptr, "/.cache", "/.local/share"},
        {"/home/u", "", "", "/home/u/.cache", "/home/u/.local/share"},
        {"/home/u/", nullptr, nullptr, "/home/u/.cache", "/home/u/.local/share"},
        {"/home/u", "cache", "rel/data", "cache", "rel/data"},
        {"/home/u", "/c/../x", "/d/./", "/c/../x", "/d/./"},
    };
    for (const Case& c : cases) {
        setOrUnset("HOME", c.home);
        setOrUnset("XDG_CACHE_HOME", c.cache);
        setOrUnset("XDG_DATA_HOME", c.data);
        EXPECT_EQ(cacheHome().string(), c.cacheHome) << (c.home ? c.home : "(unset)");
        EXPECT_EQ(dataHome().string(), c.dataHome) << (c.home ? c.home : "(unset)");
    }
    unsetenv("HOME");
    EXPECT_EQ(homeDir().string(), ".");
    EXPECT_FALSE(exeDir().empty());
}

TEST(ShellQuote, ExamplesAndRoundTripThroughTheShell) {
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote(""), "''");
    const std::string hostile[] = {
        "plain", "it's", "''", "$(touch /tmp/plovrane-pwned)", "`id`", "a\nb", "\\'", "\"$HOME\"",
        "semi;colon && echo no", "\xC3\xA9\xFF\x80", "-n", " lead and trail ", "*", "~", "'; exit 3; '",
    };
    for (const std::string& text : hostile) {
        const auto r = fixtures::run("printf '%s' " + shellQuote(text));
        EXPECT_EQ(r.status, 0) << text;
        EXPECT_EQ(r.out, text);
    }
    EXPECT_FALSE(fs::exists("/tmp/plovrane-pwned"));
}

TEST(ShellCommands, QuietRunAndPipes) {
    EXPECT_EQ(runQuiet("true"), 0);
    EXPECT_NE(runQuiet("exit 3"), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(runQuiet("no-such-command-for-plovrane"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    FILE* pipe = openPipeRead("echo out; echo err >&2");
    ASSERT_NE(pipe, nullptr);
    char buf[64] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, pipe);
    EXPECT_EQ(std::string(buf, n), "out\n");
    EXPECT_EQ(closePipe(pipe), 0);
}

TEST(FindInPath, PathCases) {
    const fs::path dir = fixtures::tempDir("path");
    fs::create_directories(dir / "first" / "prog");  // a folder of that name is passed over
    fs::create_directories(dir / "second");
    std::ofstream(dir / "second" / "prog") << "#!/bin/sh\n";  // no execute bit: still found
    fs::create_directories(dir / "third");
    fs::create_symlink(dir / "nowhere", dir / "third" / "prog");
    const std::string first = (dir / "first").string(), second = (dir / "second").string();
    const std::string third = (dir / "third").string();

    struct Case {
        const char* path;  // nullptr: unset
        std::string expected;
    };
    const std::string both = first + ":" + second;
    const std::string trailing = ":" + third + "::" + second + "/:";
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {":::", ""},
        {both.c_str(), second + "/prog"},
        {trailing.c_str(), second + "/prog"},
        {third.c_str(), ""},
    };
    for (const Case& c : cases) {
        setOrUnset("PATH", c.path);
        EXPECT_EQ(findInPath("prog"), c.expected) << (c.path ? c.path : "(unset)");
    }
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("PATH", ".:second", 1);
    EXPECT_EQ(findInPath("prog"), "second/prog");
    fs::create_directories(dir / "here");
    ASSERT_EQ(chdir((dir / "here").c_str()), 0);
    std::ofstream("prog") << "x";
    EXPECT_EQ(findInPath("prog"), "./prog");
    fs::remove_all(dir);
}
