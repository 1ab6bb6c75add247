// The user's directories from the environment, shell command lines and pipes, and PATH
// look-ups. Nothing here prints, throws or keeps state: failures are plain values.
#pragma once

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
// the whole group is killed. Nothing else ends it: when this program exits first the group
// runs on (its output pipe then breaks, so a command that must finish writes elsewhere).
struct WatchedCommand {
    std::string command;
    std::chrono::milliseconds stallLimit{0};
    std::function<void(const char*, size_t)> output;  // each piece of standard output; null: dropped
    std::function<std::uintmax_t()> progress;        // sampled each tenth of the limit, at least once a second; null: none
    int keepFd = -1;  // one descriptor the command holds as its fd 3 (a lock); all others are closed
};
// The wait status (a stalled command shows as killed by SIGKILL); -1 when no shell started.
int runWatched(const WatchedCommand& run);
