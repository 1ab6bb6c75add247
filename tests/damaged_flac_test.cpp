// Damaged FLAC files: valid files made at test time are damaged in a few hundred seeded ways
// (bit flips, overwritten byte runs, cuts) across the metadata and the audio frames, and each
// goes through loadTrack in a child process of its own, so that a crash is one failed variant
// with its report rather than the end of the test. Whatever the decoder makes of a file, the
// load ends with a track or nothing; a memory error or an undefined-behaviour report fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "library/track.h"
#include "support/fixtures.h"
#include "support/music.h"
#include "support/sanitizers.h"

namespace fs = std::filesystem;

namespace {

// The file with its padding blocks left out, so that damage meant for the metadata falls on
// blocks the decoder reads; `metadataEnd` is where the first audio frame then starts. Each
// block is a 4-byte header (last-block flag, type, 24-bit length) and its body.
std::string withoutPadding(const std::string& flac, size_t& metadataEnd) {
    std::string out = flac.substr(0, 4);
    size_t lastHeader = 0;
    size_t at = 4;
    for (bool last = false; !last && at + 4 <= flac.size();) {
        const auto byte = [&](size_t i) { return unsigned(uint8_t(flac[at + i])); };
        last = byte(0) & 0x80;
        const size_t end = at + 4 + (byte(1) << 16 | byte(2) << 8 | byte(3));
        if ((byte(0) & 0x7F) != 1) {
            lastHeader = out.size();
            out += flac.substr(at, end - at);
            out[lastHeader] = char(byte(0) & 0x7F);
        }
        at = end;
    }
    if (lastHeader) out[lastHeader] = char(uint8_t(out[lastHeader]) | 0x80);
    metadataEnd = out.size();
    return out + flac.substr(std::min(at, flac.size()));
}

// One damage of `flac`, chosen by `rng`: half of them fall on the metadata, where a changed
// bit changes what the decoder expects of every frame, and half anywhere.
std::string damage(const std::string& flac, size_t metadataEnd, std::mt19937& rng, std::string& what) {
    std::string out = flac;
    auto position = [&] {
        const size_t end = rng() % 2 ? metadataEnd : out.size();
        return size_t(rng() % end);
    };
    const size_t at = position();
    switch (rng() % 5) {
        case 0: {
            const int flips = 1 + int(rng() % 4);
            for (int i = 0; i < flips; ++i) out[position()] ^= char(1u << (rng() % 8));
            what = std::to_string(flips) + " bit flip(s)";
            break;
        }
        case 1:
        case 2: {
            const size_t n = std::min<size_t>(1 + rng() % 48, out.size() - at);
            const int fill = int(rng() % 3);  // random bytes, zeros or ones
            for (size_t i = 0; i < n; ++i) out[at + i] = fill == 0 ? char(rng()) : fill == 1 ? '\0' : '\xFF';
            what = std::to_string(n) + " bytes " + (fill == 0 ? "of noise" : fill == 1 ? "of zeros" : "of ones") +
                   " at " + std::to_string(at);
            break;
        }
        case 3:
            out.resize(at);
            what = "cut at " + std::to_string(at);
            break;
        default: {
            // A run of the file copied over another place: well-formed pieces where they do not belong.
            const size_t from = position();
            const size_t n = std::min({size_t(1 + rng() % 256), out.size() - at, out.size() - from});
            std::copy_n(flac.begin() + long(from), n, out.begin() + long(at));
            what = std::to_string(n) + " bytes from " + std::to_string(from) + " copied to " + std::to_string(at);
            break;
        }
    }
    return out;
}

// The rate in the stream info, or -1 when the first metadata block is not one.
long streamInfoRate(const std::string& flac) {
    if (flac.size() < 21 || flac.compare(0, 4, "fLaC") != 0 || (uint8_t(flac[4]) & 0x7F) != 0) return -1;
    return long(uint8_t(flac[18])) << 12 | long(uint8_t(flac[19])) << 4 | long(uint8_t(flac[20])) >> 4;
}

// Loads `song` in a child process and fails the test, naming `label`, when the child does not
// end normally or leaves a sanitizer report on its standard error; the answer is whether a
// track came back.
bool expectCleanLoad(const fs::path& song, const std::string& label) {
    const fs::path errPath = song.string() + ".err";
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(err, 2);
        const std::shared_ptr<Track> track = loadTrack(song.string(), 48000);
        // 1: a track, 2: a track of odd shape.
        const char answer = !track ? 0 : track->sampleRate == 48000 && track->samples.size() % 2 == 0 ? 1 : 2;
        (void)!write(fds[1], &answer, 1);
        _exit(0);  // no test teardown, no leak check at exit: the parent owns those
    }
    close(fds[1]);
    char answer = -1;
    if (pid < 0 || read(fds[0], &answer, 1) != 1) answer = -1;
    close(fds[0]);
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    const std::string err = fixtures::readFile(errPath);
    fixtures::expectNoSanitizerReport(err, label);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || answer < 0) {
        ADD_FAILURE() << label << ": the load did not end normally ("
                      << (WIFSIGNALED(st) ? std::string(strsignal(WTERMSIG(st))) : "status " + std::to_string(WEXITSTATUS(st)))
                      << ")\n" << err;
        return false;
    }
    EXPECT_NE(answer, 2) << label << ": a track not at 48 kHz or not stereo";
    return answer == 1;
}

// A valid FLAC file of `seconds` of music-like sound; ffmpeg `options` choose the coding.
std::string encodeFlac(const fs::path& dir, const std::string& name, int channels, unsigned int rate,
                       const std::string& options, double seconds = 1.5) {
    const fs::path wav = dir / (name + ".wav");
    const fs::path flac = dir / (name + ".flac");
    fixtures::MusicLike shape;
    shape.rate = rate;
    shape.seconds = seconds;
    shape.channels = channels;
    if (!fixtures::writeWav(wav, fixtures::musicLike(shape), channels, rate) ||
        !fixtures::ffmpegConvert(wav, flac, options))
        return "";
    return fixtures::readFile(flac);
}

}  // namespace

// A valid file to damage; each takes a different decoder path.
struct FlacBase {
    const char* name;
    int channels;
    unsigned int rate;
    const char* options;
    uint32_t seed;
};

void PrintTo(const FlacBase& base, std::ostream* out) { *out << base.name; }

// One test per base file, so that the bases run side by side and each has a time limit of its own.
class DamagedFlac : public testing::TestWithParam<FlacBase> {};

TEST_P(DamagedFlac, LoadsToATrackOrNothingWithoutAnyReport) {
    const FlacBase& base = GetParam();
    const fs::path dir = fixtures::tempDir(std::string("damaged_flac-") + base.name);
    constexpr int kVariants = 80;
    size_t metadataEnd = 0;
    const std::string good =
        withoutPadding(encodeFlac(dir, base.name, base.channels, base.rate, base.options), metadataEnd);
    ASSERT_GT(metadataEnd, 4u + 4 + 34) << base.name;  // at least the stream info
    ASSERT_LT(metadataEnd, good.size()) << base.name;
    const fs::path path = dir / "damaged.flac";
    // Undamaged, the file loads: damage is what makes a variant fail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    ASSERT_TRUE(expectCleanLoad(path, std::string(base.name) + " undamaged"));

    std::mt19937 rng(base.seed);
    for (int v = 0; v < kVariants; ++v) {
        std::string what;
        const std::string bytes = damage(good, metadataEnd, rng, what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        expectCleanLoad(path, std::string(base.name) + " #" + std::to_string(v) + ": " + what);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Stereo side coding, 24-bit samples, high-order LPC, a small block size (many frame headers).
INSTANTIATE_TEST_SUITE_P(Bases, DamagedFlac,
                         testing::Values(FlacBase{"stereo44", 2, 44100, "", 1},
                                         FlacBase{"mono24", 1, 48000, "-sample_fmt s32 -bits_per_raw_sample 24", 2},
                                         FlacBase{"stereo_lpc12", 2, 48000, "-compression_level 12", 3},
                                         FlacBase{"stereo_small_blocks", 2, 32000, "-frame_size 256", 4}),
                         [](const testing::TestParamInfo<FlacBase>& info) { return std::string(info.param.name); });

// The decoder accepts a stream info with a rate of 0; asked to convert it, it fails to set up
// its rate conversion and, cleaning up, closes its FLAC reader through a wrong pointer (a
// crash). Opened at its own rate it sets up no conversion, and the rate is then refused.
TEST(DamagedFlac, StreamInfoRateOfZeroIsUndecodable) {
    const fs::path dir = fixtures::tempDir("flac_rate_zero");
    std::string flac = encodeFlac(dir, "tone", 2, 44100, "");
    ASSERT_EQ(streamInfoRate(flac), 44100);
    flac[18] = flac[19] = '\0';
    flac[20] = char(uint8_t(flac[20]) & 0x0F);
    ASSERT_EQ(streamInfoRate(flac), 0);
    const fs::path path = dir / "rate zero.flac";
    std::ofstream(path, std::ios::binary) << flac;
    EXPECT_FALSE(expectCleanLoad(path, "stream info rate 0"));
    std::error_code ec;
    fs::remove_all(dir, ec);
}
