// Test fixtures made at test time: synthesised WAV files, temporary folders, running the
// real program with its output captured, and test code run in a child process of its own.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fixtures {

// A fresh empty folder under the system's temporary directory, named after `tag`.
std::filesystem::path tempDir(const std::string& tag);

// A test with such a folder of its own in `dir`, removed with what it holds afterwards.
class FolderTest : public ::testing::Test {
protected:
    std::filesystem::path dir = tempDir("test");
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Writes 16-bit PCM WAV from interleaved float samples in -1..1.
bool writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
              unsigned int sampleRate);

// Writes 32-bit float WAV, so that exact values (the smallest floats, NaN) reach the decoder.
bool writeFloatWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                   unsigned int sampleRate);

// Converts a file with ffmpeg (e.g. WAV to MP3 or FLAC); extra options go before the output.
bool ffmpegConvert(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::string& options = "");

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a shell command line with stdout and stderr captured (stdin from /dev/null).
RunResult run(const std::string& commandLine);

// Status 1 with the line that says the window or GL context could not be set up. The display
// server can refuse a client for a moment on a busy machine, so the tests start such a run
// again, `kWindowTries` times in all.
constexpr int kWindowTries = 3;
inline bool windowNotSetUp(int status, const std::string& err) {
    return status == 1 && err.find("[plovrane] could not open the window: ") != std::string::npos;
}

// Runs the plovrane binary with the given arguments, each shell-quoted; a run whose window
// could not be set up is tried again. runBuild does the same with another build's binary.
RunResult runPlovrane(const std::vector<std::string>& args, const std::string& envPrefix = "");
RunResult runBuild(const std::string& binary, const std::vector<std::string>& args, const std::string& envPrefix = "");

std::string readFile(const std::filesystem::path& path);

// The whole file decoded through one miniaudio decoder to float stereo at `sampleRate`, read
// in 4096-frame calls into a vector reserved from the decoder's length: the plain way to
// decode a song, to compare the program's own load against. Empty when it does not open.
std::vector<float> decodeWhole(const std::string& path, unsigned int sampleRate);

// Runs `body` in a forked child, for what must not touch the test process (resource limits,
// mounts) or must run side by side. The child ends with the body's result without running
// destructors; GoogleTest failures inside it are printed as usual, and `childFailed` turns
// them into its result. startChild gives the child's id (-1 when fork failed), waitChild its
// exit status (-1 when it did not exit normally), runInChild both.
pid_t startChild(const std::function<int()>& body);
int waitChild(pid_t pid);
int runInChild(const std::function<int()>& body);
int childFailed();

// Whether the process runs now (a zombie that its parent has not reaped counts as ended, one
// whose main thread alone has ended as running).
bool processRuns(int pid);
// Waits up to `seconds` for the process to end; true when it did.
bool processEnds(int pid, int seconds = 5);

}  // namespace fixtures
