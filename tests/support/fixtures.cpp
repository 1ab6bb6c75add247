// Test fixtures: temporary folders, WAV writing, ffmpeg conversion, process runs and forked
// test code.
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <miniaudio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "library/shell.h"
#include "support/sanitizers.h"

namespace fs = std::filesystem;

namespace fixtures {

// The folder name carries the process id, so test processes running side by side each get their
// own; whatever an earlier run of the same process left there is removed first, with errors
// ignored.
fs::path tempDir(const std::string& tag) {
    fs::path dir = fs::temp_directory_path() / ("plovrane-test-" + tag + "-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

// Little-endian, low byte first: 0x1234 is written as 0x34 then 0x12.
static void put16(std::ofstream& out, uint16_t v) {
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(b, 2);
}

static void put32(std::ofstream& out, uint32_t v) {
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.write(b, 4);
}

// A canonical 44-byte header: format 1 is integer PCM, 3 is IEEE float.
static void putWavHeader(std::ofstream& out, uint16_t format, int channels, unsigned int sampleRate,
                         int bytesPerSample, uint32_t dataBytes) {
    // The RIFF size counts everything after its own 8 bytes: 44 header bytes less 8 gives 36, plus
    // the data. The byte rate is rate × channels × bytes per sample, e.g. 22050 × 2 × 2 = 88200,
    // and the block align is the bytes in one frame.
    out.write("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, format);
    put16(out, uint16_t(channels));
    put32(out, sampleRate);
    put32(out, sampleRate * uint32_t(channels * bytesPerSample));
    put16(out, uint16_t(channels * bytesPerSample));
    put16(out, uint16_t(8 * bytesPerSample));
    out.write("data", 4);
    put32(out, dataBytes);
}

bool writeWav(const fs::path& path, const std::vector<float>& interleaved, int channels, unsigned int sampleRate) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    const uint32_t dataBytes = uint32_t(interleaved.size() * 2);
    putWavHeader(out, 1, channels, sampleRate, 2, dataBytes);
    std::vector<char> bytes(interleaved.size() * 2);
    for (size_t i = 0; i < interleaved.size(); ++i) {
        // Clamping before the scale keeps 1.5 at 32767 instead of overflowing int16; lround rounds
        // halves away from zero, so 0.5 gives 16384.
        const float v = std::clamp(interleaved[i], -1.0f, 1.0f);
        const int16_t s = int16_t(std::lround(v * 32767.0f));
        // Going through uint16_t gives the two's-complement bytes of a negative sample: -1 is
        // written as 0xFF 0xFF.
        bytes[2 * i] = char(s & 0xFF);
        bytes[2 * i + 1] = char((uint16_t(s) >> 8) & 0xFF);
    }
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

bool writeFloatWav(const fs::path& path, const std::vector<float>& interleaved, int channels, unsigned int sampleRate) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    const uint32_t dataBytes = uint32_t(interleaved.size() * 4);
    putWavHeader(out, 3, channels, sampleRate, 4, dataBytes);
    // The floats go out byte for byte as held in memory, so NaN and the smallest values keep their
    // exact bits.
    out.write(reinterpret_cast<const char*>(interleaved.data()), std::streamsize(dataBytes));
    return bool(out);
}

bool ffmpegConvert(const fs::path& from, const fs::path& to, const std::string& options) {
    // Both paths are quoted but `options` is not, so it can hold several words; -y overwrites the
    // output, and -nostdin keeps ffmpeg from reading the terminal.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + shellQuote(from.string()) + " " + options + " " +
                            shellQuote(to.string());
    return runQuiet(cmd) == 0;
}

RunResult run(const std::string& commandLine) {
    RunResult result;
    const fs::path dir = tempDir("run");
    const fs::path outPath = dir / "out";
    const fs::path errPath = dir / "err";
    // The parentheses make the redirections cover the whole command line, pipes and semicolons
    // included.
    const std::string cmd = "(" + commandLine + ") </dev/null >" + shellQuote(outPath.string()) + " 2>" +
                            shellQuote(errPath.string());
    const int status = std::system(cmd.c_str());
    // system gives -1 when no shell could be started; a command killed by a signal is also
    // reported as -1.
    result.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

RunResult runPlovrane(const std::vector<std::string>& args, const std::string& envPrefix) {
    return runBuild(PLOVRANE_BINARY, args, envPrefix);
}

RunResult runBuild(const std::string& binary, const std::vector<std::string>& args, const std::string& envPrefix) {
    std::string cmd;
    for (const std::string& e : sanitizerEnvironment()) {
        const size_t eq = e.find('=');
        // Only the value after '=' is quoted, so the shell still sees an assignment. An entry with
        // no '=' finds npos, npos + 1 wraps to 0, and the whole entry is quoted.
        cmd += e.substr(0, eq + 1) + shellQuote(e.substr(eq + 1)) + ' ';
    }
    cmd += envPrefix;
    std::string line = shellQuote(binary);
    for (const std::string& a : args) (line += ' ') += shellQuote(a);
    cmd += ' ' + line;
    RunResult result = run(cmd);
    // At most kWindowTries runs in all; only the last run's result is kept and checked.
    for (int tries = 1; tries < kWindowTries && windowNotSetUp(result.status, result.err); ++tries) result = run(cmd);
    expectNoSanitizerReport(result.err, line);
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened copies nothing and yields an empty string.
    s << in.rdbuf();
    return s.str();
}

pid_t startChild(const std::function<int()>& body) {
    // Output still buffered here would otherwise come out twice, once from each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    // The parent gets the child's id, or -1 when fork failed; only the child, which gets 0, goes
    // on to run body.
    if (pid != 0) return pid;
    const int result = body();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors, so the child leaves the test framework
    // state it shares with the parent alone; it does not flush stdio, hence the flushes before it.
    _exit(result);
}

int waitChild(pid_t pid) {
    int status = 0;
    // pid -1 from a failed fork and 0 both end here without waiting.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runInChild(const std::function<int()>& body) { return waitChild(startChild(body)); }

int childFailed() { return ::testing::Test::HasFailure() ? 1 : 0; }

bool processRuns(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is searched
    // for; the state letter comes two characters after it. A missing /proc entry reads empty and
    // counts as not running.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    if (stat[close + 2] != 'Z') return true;
    // Its main thread has ended: the process runs on while it has another thread (the thread
    // count is the 18th field from the state).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // The count starts at the state field, so the 18th field read is the thread count; `fields`
    // stays true only when all 18 were read.
    for (int n = 0; n < 18 && fields >> field;) ++n;
    return fields && std::atol(field.c_str()) > 1;
}

bool processEnds(int pid, int seconds) {
    // Polls every 10 ms, so the default 5 s allows up to 500 checks.
    for (int i = 0; i < seconds * 100 && processRuns(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !processRuns(pid);
}

std::vector<float> decodeWhole(const std::string& path, unsigned int sampleRate) {
    // The decoder converts whatever the file holds to float stereo at `sampleRate`.
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, sampleRate);
    ma_decoder decoder;
    if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) return {};
    std::vector<float> samples;
    ma_uint64 length = 0;
    if (ma_decoder_get_length_in_pcm_frames(&decoder, &length) == MA_SUCCESS && length != 0)
        samples.reserve((size_t(length) + 4096) * 2);
    std::vector<float> buffer(4096 * 2);
    for (;;) {
        ma_uint64 read = 0;
        ma_decoder_read_pcm_frames(&decoder, buffer.data(), 4096, &read);
        if (read == 0) break;
        // `read` counts frames, each of two interleaved floats.
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(read * 2));
    }
    ma_decoder_uninit(&decoder);
    return samples;
}

}  // namespace fixtures
