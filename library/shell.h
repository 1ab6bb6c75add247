// The user's directories from the environment, shell command lines and pipes, and PATH
// look-ups. Nothing here prints, throws or keeps state: failures are plain values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

std::filesystem::path homeDir();
std::filesystem::path cacheHome();
std::filesystem::path dataHome();
std::filesystem::path exeDir();

std::string shellQuote(const std::string& text);
int runQuiet(const std::string& command);
FILE* openPipeRead(const std::string& command);
FILE* openPipeWrite(const std::string& command);
int closePipe(FILE* stream);
void lineBufferStdout();
std::string findInPath(const std::string& program);

// A command that may hang: it runs through /bin/sh -c as the leader of a process group of its
// own, standard input from /dev/null, standard error discarded, standard output read through a
// pipe. When for `stallLimit` nothing has come out and `progress` has given the same value,
// or when `output` asks for no more, the whole group is killed. A `timeLimit` travels with the
// command itself (coreutils timeout, then a kill `timeLimitGrace` later), so it holds also once
// this program has gone, when nothing else ends the group (its output pipe then breaks, so a
// command that must finish writes elsewhere). With a time limit the command runs under a
// second shell that, once a TERM has ended the command, stays until nothing else of the group
// runs, so that the kill still comes to what ignores TERM; it then runs `cleanUp`.
struct WatchedCommand {
    std::string command;
    std::chrono::milliseconds stallLimit{0};
    std::chrono::milliseconds timeLimit{0};  // 0: none
    std::chrono::milliseconds timeLimitGrace{30000};
    std::string cleanUp;  // shell words, run after a TERM once the group is empty; only with a time limit
    // Each piece of standard output; false ends the command. Null: the output is dropped.
    std::function<bool(const char*, size_t)> output;
    std::function<std::uintmax_t()> progress;  // sampled each tenth of the limit, at least once a second; null: none
    int keepFd = -1;  // one descriptor the command holds as its fd 3 (a lock); all others are closed
    // Set from any thread to end the command (seen within 50 ms); null: none.
    const std::atomic<bool>* stop = nullptr;
    // Set to whether anything the command left in its group still ran when its leader ended,
    // and so had to be ended; false when it was ended before that. Null: not wanted.
    bool* endedLeftovers = nullptr;
};
// The wait status of the group's leader (a stalled command shows as killed by SIGKILL, one past
// its time limit exits with 124, or shows as killed by SIGKILL when something of it outlived
// the grace, a stopped one as TERM left it); -1 when no shell started.
// However it is left, an exception from a callback included, the group is killed unless it has
// ended, the shell reaped and the pipe closed.
// The command has ended when its leader has: whatever it left in its group is then ended too
// before this returns (`endedLeftovers` tells whether there was any), as is all of it when it
// is stopped: TERM (and CONT, for a stopped process), then KILL to what is still there after a
// grace of 2 s. A process whose main thread has ended while another runs on is still there. So
// nothing it started writes on once this has returned, unless it left the group. A command
// that this program no longer watches (it has gone) is ended only by its time limit.
int runWatched(const WatchedCommand& run);

// Shell functions for a command that waits for, or ends, the rest of its own process group:
// every process in it but the shell, its parent and the group's leader, and, while `skip`
// holds a process id, but that process and its children. `quiet [N]` waits until nothing else
// runs, at most N hundredths of a second when given, and is true when nothing does; `endrest N`
// sends what else runs TERM (and CONT), then KILL to what is left after N hundredths of a
// second, and is true when there was nothing to end. They read /proc; without it they find
// nothing. They set the variables g, mine, skip, left, l, x, f, t, e, p and n.
extern const char kGroupShell[];
