// Directories from the environment, shell quoting through a real /bin/sh, PATH look-ups, and
// commands watched for a stall.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "library/shell.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The first two lines a command printed: the shell's process id and the id of a process it
// started in the background.
std::pair<int, int> twoIds(const std::string& out) {
    std::istringstream lines(out);
    std::string shell, started;
    std::getline(lines, shell);
    std::getline(lines, started);
    return {std::stoi(shell), std::stoi(started)};
}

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
    setenv("PATH", "/usr/bin:/bin", 1);  // the PATH cases leave theirs behind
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
    const fs::path cwd = fs::current_path();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("PATH", ".:second", 1);
    EXPECT_EQ(findInPath("prog"), "second/prog");
    fs::create_directories(dir / "here");
    ASSERT_EQ(chdir((dir / "here").c_str()), 0);
    std::ofstream("prog") << "x";
    EXPECT_EQ(findInPath("prog"), "./prog");
    fs::current_path(cwd);
    fs::remove_all(dir);
}

TEST(WatchedCommand, OwnGroupQuietStreamsAndOneKeptDescriptor) {
    setenv("PATH", "/usr/bin:/bin", 1);  // the PATH cases above leave theirs behind
    const fs::path dir = fixtures::tempDir("watched");
    std::ofstream(dir / "kept") << "";
    const int kept = open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC);
    const int inherited = open("/dev/null", O_RDONLY);  // without close-on-exec, still not passed on
    ASSERT_GE(kept, 0);
    ASSERT_GE(inherited, 0);
    WatchedCommand run;
    // ls lists the shell's descriptors straight onto its output, while the shell has nothing
    // else open: a pipeline or a command substitution would hold pipe ends, and a redirection
    // a saved copy of the descriptor it replaces.
    run.command = "echo out; echo err >&2; read x && echo read stdin; echo $$; cut -d' ' -f5 /proc/$$/stat; "
                  "ls -m /proc/$$/fd; readlink /proc/$$/fd/3; exit 3";
    run.stallLimit = std::chrono::seconds(30);
    std::string out;
    run.output = [&](const char* bytes, size_t size) {
        out.append(bytes, size);
        return true;
    };
    run.keepFd = kept;
    const int status = runWatched(run);
    close(kept);
    close(inherited);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    std::istringstream lines(out);
    std::string first, pid, group, fds, keptPath;
    std::getline(lines, first);
    std::getline(lines, pid);
    std::getline(lines, group);
    std::getline(lines, fds);
    std::getline(lines, keptPath);
    EXPECT_EQ(first, "out");  // standard error discarded, standard input at its end at once
    EXPECT_EQ(group, pid);    // the shell leads a process group of its own
    EXPECT_NE(pid, std::to_string(getpgrp()));
    EXPECT_EQ(fds, "0, 1, 2, 3");
    EXPECT_EQ(keptPath, (dir / "kept").string());
    fs::remove_all(dir);

    run = WatchedCommand();
    run.command = "exit 0";
    run.stallLimit = std::chrono::seconds(30);
    EXPECT_EQ(runWatched(run), 0);  // no output function: nothing is read back
}

// Only silence with no progress ends a command, and then everything it started goes too.
TEST(WatchedCommand, StallKillsTheWholeGroupWhileOutputOrProgressKeepsItAlive) {
    struct Case {
        const char* what;
        std::string command;
        bool progresses;
        bool killed;
    } cases[] = {
        {"silent", "sleep 30 & echo $!; wait", false, true},
        {"printed a line, then silent", "echo first; sleep 30 & echo $!; wait", false, true},
        {"prints steadily", "i=0; while [ $i -lt 25 ]; do echo tick; sleep 0.1; i=$((i+1)); done", false,
         false},
        {"silent with progress", "sleep 2.5", true, false},
    };
    setenv("PATH", "/usr/bin:/bin", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        unsigned calls = 0;
        WatchedCommand run;
        run.command = c.command;
        // Long beside the 0.1 s between ticks: a command that gets on is never taken for a stalled
        // one, even on a loaded machine.
        run.stallLimit = std::chrono::milliseconds(c.killed ? 300 : 2000);
        run.output = [&](const char* bytes, size_t size) {
            out.append(bytes, size);
            return true;
        };
        if (c.progresses) run.progress = [&calls] { return std::uintmax_t(++calls); };
        const int status = runWatched(run);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            const pid_t sleeper = std::stoi(out.substr(out.find_last_of("\n", out.size() - 2) + 1));
            EXPECT_TRUE(fixtures::processEnds(sleeper)) << "a process the shell started still runs";
        } else {
            EXPECT_EQ(status, 0);
        }
    }
}

// However runWatched is left (a callback that throws, or output that asks for no more), the
// whole group is ended, the shell reaped and the pipe closed.
TEST(WatchedCommand, EveryWayOutEndsTheGroupAndClosesThePipe) {
    setenv("PATH", "/usr/bin:/bin", 1);
    enum class Way { outputThrows, progressThrows, outputStops };
    for (Way way : {Way::outputThrows, Way::progressThrows, Way::outputStops}) {
        SCOPED_TRACE(int(way));
        const size_t before = openDescriptors();
        std::string out;
        WatchedCommand run;
        run.command = "echo $$; sleep 30 & echo $!; while :; do echo tick; sleep 0.05; done";
        run.stallLimit = std::chrono::seconds(5);
        run.output = [&](const char* bytes, size_t size) {
            out.append(bytes, size);
            if (std::count(out.begin(), out.end(), '\n') < 3) return true;
            if (way == Way::outputThrows) throw std::runtime_error("output");
            return way != Way::outputStops;
        };
        unsigned samples = 0;
        run.progress = [&] {
            if (way == Way::progressThrows && std::count(out.begin(), out.end(), '\n') >= 3 && ++samples > 1)
                throw std::runtime_error("progress");
            return std::uintmax_t(0);
        };
        if (way == Way::outputStops) {
            const int status = runWatched(run);
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            EXPECT_THROW(runWatched(run), std::runtime_error);
        }
        const auto [shell, sleeper] = twoIds(out);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(shell))) << "the shell was not reaped";
        EXPECT_TRUE(fixtures::processEnds(sleeper)) << "a process the shell started still runs";
        EXPECT_EQ(openDescriptors(), before);
    }
}

// The time limit goes with the command: at the limit its whole group gets TERM, and what is
// still there after the grace gets KILL, while the command is watched and once its watcher was
// killed. A shell that ends on TERM at once does not take the KILL away from what ignores TERM:
// a command in a pipeline, or one left behind. (The commands print nothing: once the watcher
// has gone, printing would end them before the limit.)
TEST(WatchedCommand, TimeLimitEndsTheGroupWatchedOrNot) {
    setenv("PATH", "/usr/bin:/bin", 1);
    const fs::path dir = fixtures::tempDir("limit");
    const std::string ids = shellQuote((dir / "ids").string());
    const std::string deaf = "sh -c 'trap \"\" TERM; echo $$ >>" + ids + "; exec sleep 100'";
    const struct Case {
        const char* what;
        std::string command;
        bool ignoresTerm;
    } cases[] = {
        {"runs on", "sleep 30 & echo $! >>" + ids + "; while :; do sleep 0.1; done", false},
        {"ignores TERM in a pipeline", "trap 'exit 124' TERM; { " + deaf + "; echo $?; } | cat", true},
        {"leaves what ignores TERM", deaf + " & while :; do sleep 0.1; done", true},
    };
    for (const Case& c : cases)
        for (const bool watched : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (watched ? ", watched" : ", watcher killed"));
            fs::remove(dir / "ids");
            WatchedCommand run;
            run.command = c.command;
            run.stallLimit = std::chrono::seconds(60);
            run.timeLimit = std::chrono::seconds(1);
            run.timeLimitGrace = std::chrono::seconds(2);
            run.output = [](const char*, size_t) { return true; };
            if (watched) {
                const int status = runWatched(run);
                if (c.ignoresTerm) {
                    ASSERT_TRUE(WIFSIGNALED(status)) << status;
                    EXPECT_EQ(WTERMSIG(status), SIGKILL);
                } else {
                    ASSERT_TRUE(WIFEXITED(status)) << status;
                    EXPECT_EQ(WEXITSTATUS(status), 124);
                }
            } else {
                const pid_t watcher = fixtures::startChild([&] { return runWatched(run); });
                ASSERT_GT(watcher, 0);
                for (int i = 0; i < 1000 && fixtures::readFile(dir / "ids").empty(); ++i) usleep(10000);
                kill(watcher, SIGKILL);
                fixtures::waitChild(watcher);
            }
            const std::string started = fixtures::readFile(dir / "ids");
            ASSERT_FALSE(started.empty());
            const int pid = std::stoi(started);
            EXPECT_TRUE(fixtures::processEnds(pid, 20)) << "the command outlived its time limit";
            if (fixtures::processRuns(pid)) kill(pid, SIGKILL);
        }
    fs::remove_all(dir);
}

// A command has ended when its shell has, however that came about: what it left behind in its
// group, holding the output pipe open or not, ends with it before runWatched returns. It gets
// TERM first, so that it may clean up, and KILL once the grace is over when it ignores TERM.
TEST(WatchedCommand, WhatTheCommandLeftInItsGroupEndsWithIt) {
    setenv("PATH", "/usr/bin:/bin", 1);
    const fs::path dir = fixtures::tempDir("leftover");
    // Each says when it is ready: until then, TERM would end it whatever it means to do.
    std::ofstream(dir / "deaf.sh") << "trap '' TERM; : >\"$1\"; sleep 60\n";
    std::ofstream(dir / "hearing.sh") << "trap 'echo term >\"$2\"; exit 0' TERM; : >\"$1\"; sleep 60 & wait\n";
    const fs::path term = dir / "term";
    const std::string ready1 = shellQuote((dir / "ready1").string()), ready2 = shellQuote((dir / "ready2").string());
    // The two print their ids, and `held` keeps the output pipe open in them.
    auto leave = [&](bool held) {
        const std::string to = held ? "" : " >/dev/null";
        return "sh " + shellQuote((dir / "deaf.sh").string()) + " " + ready1 + to + " & echo $!; sh " +
               shellQuote((dir / "hearing.sh").string()) + " " + ready2 + " " + shellQuote(term.string()) + to +
               " & echo $!; while [ ! -e " + ready1 + " ] || [ ! -e " + ready2 +
               " ]; do sleep 0.01; done; echo ready; ";
    };
    enum class End { exits, timeLimit, stall, stop };
    const struct Case {
        const char* what;
        End end;
        bool held;
        std::string rest;
        int exitCode;  // -1: killed by `signal`
        int signal;
        bool termFirst;
    } cases[] = {
        {"exits", End::exits, false, "echo last; exit 0", 0, 0, true},
        {"exits, output held", End::exits, true, "echo last; exit 0", 0, 0, true},
        // The one that ignores TERM outlives the grace, and the KILL ends all.
        {"time limit", End::timeLimit, false, "while :; do echo tick; sleep 0.1; done", -1, SIGKILL, true},
        {"stall", End::stall, true, "sleep 60", -1, SIGKILL, false},
        {"stopped", End::stop, false, "while :; do sleep 0.1; done", -1, SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"term", "ready1", "ready2"}) fs::remove(dir / name);
        std::string out;
        std::atomic<bool> stop{false};
        std::promise<void> bothReady;
        bool readySeen = false;
        WatchedCommand run;
        run.command = leave(c.held) + c.rest;
        run.stallLimit = std::chrono::seconds(c.end == End::stall ? 1 : 60);
        if (c.end == End::timeLimit) {
            run.timeLimit = std::chrono::seconds(3);
            run.timeLimitGrace = std::chrono::seconds(2);
        }
        if (c.end == End::stop) run.stop = &stop;
        run.output = [&](const char* bytes, size_t size) {
            out.append(bytes, size);
            if (!readySeen && out.find("ready\n") != std::string::npos) {
                readySeen = true;
                bothReady.set_value();
            }
            return true;
        };
        // Another thread asks for the stop, as the program does.
        std::thread stopper([&] {
            if (c.end != End::stop) return;
            bothReady.get_future().wait();
            stop = true;
        });
        const int status = runWatched(run);
        if (!readySeen) bothReady.set_value();  // the stopper waits no longer
        stopper.join();
        if (c.exitCode >= 0) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        if (c.end == End::exits) {
            EXPECT_EQ(out.substr(out.size() - 5), "last\n");  // all it wrote was read
        }
        const auto [deaf, hearing] = twoIds(out);
        EXPECT_FALSE(fixtures::processRuns(deaf)) << "a process that ignores TERM outlived the command";
        EXPECT_FALSE(fixtures::processRuns(hearing)) << "a process left behind outlived the command";
        EXPECT_EQ(fixtures::readFile(term), c.termFirst ? "term\n" : "");
        // Should the checks above fail, nothing is left running.
        for (int pid : {deaf, hearing})
            if (fixtures::processRuns(pid)) kill(pid, SIGKILL);
    }
    fs::remove_all(dir);
}

// A command that ended with everything it started is told apart from one whose leftovers had
// to be ended. A process whose main thread has ended shows as a zombie while its other thread
// runs on: it is a leftover too, and as it ignores TERM it gets KILL once the grace is over.
TEST(WatchedCommand, LeftoversAreToldAndEndedAlsoWithTheirMainThreadGone) {
    setenv("PATH", "/usr/bin:/bin", 1);
    const fs::path dir = fixtures::tempDir("ghost");
    const std::string ready = shellQuote((dir / "ready").string());
    const struct Case {
        const char* what;
        std::string command;  // prints the id of what it leaves
        bool left;
    } cases[] = {
        {"all it started has ended", "sleep 0.1 & wait", false},
        {"a process that ends on TERM", "sleep 60 & echo $!", true},
        {"a process whose main thread has ended", shellQuote(MAIN_THREAD_GONE) + " " + ready +
                                                       " & while [ ! -e " + ready + " ]; do sleep 0.01; done; echo $!",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "ready");
        std::string out;
        bool ended = !c.left;
        WatchedCommand run;
        run.command = c.command;
        run.stallLimit = std::chrono::seconds(60);
        run.output = [&](const char* bytes, size_t size) {
            out.append(bytes, size);
            return true;
        };
        run.endedLeftovers = &ended;
        EXPECT_EQ(runWatched(run), 0);
        EXPECT_EQ(ended, c.left);
        if (!c.left) continue;
        const int pid = std::stoi(out);
        EXPECT_FALSE(fixtures::processRuns(pid)) << "what the command left runs on";
        if (fixtures::processRuns(pid)) kill(pid, SIGKILL);
    }
    fs::remove_all(dir);
}
