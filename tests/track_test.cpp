// Track loading: decoding at the player's rate, the silence trim and its log line, the mono
// mix, the per-song summary, and files that are damaged, odd or not audio at all. Every audio
// file is made here at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <fstream>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/picks.h"
#include "analysis/scene.h"
#include "library/track.h"
#include "support/fixtures.h"
#include "support/music.h"

namespace fs = std::filesystem;

namespace {

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Stereo noise at a steady level: nothing of it is silent.
std::vector<float> noise(size_t frames, unsigned seed = 3, int channels = 2) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(frames * size_t(channels));
    for (float& v : x) v = dist(rng);
    return x;
}

struct Loaded {
    std::shared_ptr<Track> track;
    std::string out;
    std::string err;
};

Loaded load(const std::string& entry, unsigned int rate = 48000) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Loaded l;
    l.track = loadTrack(entry, rate);
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
    return l;
}

std::string trimLine(const std::string& out) {
    const size_t at = out.find("[library] trimmed");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) + 1 - at);
}

using TrackTest = fixtures::FolderTest;

TEST_F(TrackTest, SilenceTrim) {
    const unsigned int rate = 48000;
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        size_t frames;
        size_t loudFrom, loudTo;  // loud frames (noise), the rest digital silence
        std::vector<std::pair<size_t, float>> pokes;  // single left samples set on a silent song
        size_t keptFrom, keptTo;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"loud from 1.0 to 9.0 s", 480000, 48000, 432000, {}, 45600, 434400,
         "[library] trimmed 0.95 s of silence at the start, 0.95 s at the end\n"},
        {"all silent", 480000, 0, 0, {}, 477600, 480000,
         "[library] trimmed 9.95 s of silence at the start, 0.00 s at the end\n"},
        {"all silent, no longer than the margin", 2400, 0, 0, {}, 0, 2400, ""},
        {"loud only at the start", 96000, 0, 4800, {}, 0, 7200,
         "[library] trimmed 0.00 s of silence at the start, 1.85 s at the end\n"},
        {"loud within the margins", 96000, 2400, 96000 - 2400, {}, 0, 96000, ""},
        {"loud one frame past the margin", 96000, 2401, 96000 - 2400, {}, 1, 96000,
         "[library] trimmed 0.00 s of silence at the start, 0.00 s at the end\n"},
        {"a sample at the threshold is loud", 96000, 0, 0, {{48000, 0.002f}}, 45600, 50401,
         "[library] trimmed 0.95 s of silence at the start, 0.95 s at the end\n"},
        {"a sample just below it is not", 96000, 0, 0, {{48000, std::nextafter(0.002f, 0.0f)}}, 93600, 96000,
         "[library] trimmed 1.95 s of silence at the start, 0.00 s at the end\n"},
        {"a NaN sample counts as silence", 96000, 0, 0, {{48000, nan}}, 93600, 96000,
         "[library] trimmed 1.95 s of silence at the start, 0.00 s at the end\n"},
    };
    for (const Case& c : cases) {
        std::vector<float> x(c.frames * 2, 0.0f);
        const std::vector<float> loud = noise(c.loudTo - c.loudFrom);
        std::copy(loud.begin(), loud.end(), x.begin() + std::ptrdiff_t(2 * c.loudFrom));
        for (const auto& [frame, value] : c.pokes) x[2 * frame] = value;
        const fs::path path = dir / "song.wav";
        fixtures::writeFloatWav(path, x, 2, rate);

        const Loaded l = load(path.string());
        ASSERT_TRUE(l.track) << c.what;
        const std::vector<float> expected(x.begin() + std::ptrdiff_t(2 * c.keptFrom),
                                          x.begin() + std::ptrdiff_t(2 * c.keptTo));
        ASSERT_EQ(l.track->samples.size(), expected.size()) << c.what;
        EXPECT_EQ(std::memcmp(l.track->samples.data(), expected.data(), expected.size() * 4), 0) << c.what;
        EXPECT_EQ(trimLine(l.out), c.line) << c.what;
    }
}

TEST_F(TrackTest, SummaryLinesAndRecordFields) {
    // 0.05 s of audio: too short to analyse, so the summary shows the record's defaults.
    const fs::path path = dir / "Short Song.wav";
    fixtures::writeWav(path, noise(2400), 2, 48000);
    const Loaded l = load(path.string());
    ASSERT_TRUE(l.track);
    EXPECT_EQ(l.track->path, path.string());
    EXPECT_EQ(l.track->title, "Short Song");
    EXPECT_EQ(l.track->sampleRate, 48000u);
    EXPECT_EQ(l.track->samples.size(), 4800u);
    EXPECT_TRUE(l.track->analysis.frames.empty());
    EXPECT_FLOAT_EQ(l.track->analysis.duration, 0.05f);
    // The two times vary from run to run: read them, then compare the rest byte for byte.
    double decodeMs = -1, totalMs = -1;
    const size_t open = l.out.find("(decode ");
    ASSERT_NE(open, std::string::npos) << l.out;
    ASSERT_EQ(std::sscanf(l.out.c_str() + open, "(decode %lf ms, total %lf ms)", &decodeMs, &totalMs), 2) << l.out;
    EXPECT_LE(decodeMs, totalMs);
    const std::string times = "(decode " + std::to_string(long(decodeMs)) + " ms, total " + std::to_string(long(totalMs)) + " ms)";
    EXPECT_EQ(l.out, "[library] Short Song  " + times +
                         "\n  bpm 120.0  key C MAJOR  bright 0.50  bass 0.50  air 0.50  dyn 0.50  dens 0.50  sections 0  "
                         "hash 0000000000000000\n");
    EXPECT_EQ(l.err, "");
}

TEST_F(TrackTest, OppositeChannelsMixToSilence) {
    std::vector<float> x(48000 * 2);
    for (size_t i = 0; i < 48000; ++i) {
        x[2 * i] = 0.5f * float(std::sin(double(i) * 0.05)) + 0.1f;
        x[2 * i + 1] = -x[2 * i];
    }
    const fs::path path = dir / "opposite.wav";
    fixtures::writeFloatWav(path, x, 2, 48000);
    const Loaded l = load(path.string());
    ASSERT_TRUE(l.track);
    ASSERT_FALSE(l.track->analysis.frames.empty());
    for (const FrameFeatures& f : l.track->analysis.frames) ASSERT_EQ(f.loudness, 0.0f);
}

TEST_F(TrackTest, FormatsAndRatesAreConvertedToTheWantedRate) {
    const fs::path wav = dir / "source44.wav";
    ASSERT_TRUE(fixtures::writeWav(wav, noise(44100 * 2), 2, 44100));
    const fs::path mp3 = dir / "song.mp3";
    const fs::path flac = dir / "song.flac";
    ASSERT_TRUE(fixtures::ffmpegConvert(wav, mp3, "-b:a 128k"));
    ASSERT_TRUE(fixtures::ffmpegConvert(wav, flac));
    for (const fs::path& path : {wav, mp3, flac}) {
        const Loaded l = load(path.string());
        ASSERT_TRUE(l.track) << path << ": " << l.err;
        EXPECT_EQ(l.track->sampleRate, 48000u);
        const double frames = double(l.track->samples.size() / 2);
        // 88200 frames at 44100 Hz come back as about 88200 * 48000 / 44100 (MP3 adds its
        // encoder delay and padding).
        const double tolerance = path == mp3 ? 0.05 : 0.005;
        EXPECT_NEAR(frames, 96000.0, 96000.0 * tolerance) << path;
        EXPECT_NE(l.out.find("[library] " + path.stem().string() + "  (decode "), std::string::npos) << l.out;
    }
    const Loaded wav44 = load(wav.string(), 44100);
    ASSERT_TRUE(wav44.track);
    EXPECT_EQ(wav44.track->samples.size(), size_t(44100 * 2 * 2));
}

TEST_F(TrackTest, BadInputNeverCrashes) {
    const std::vector<float> tone = noise(48000, 11);
    const fs::path good = dir / "good.wav";
    ASSERT_TRUE(fixtures::writeWav(good, tone, 2, 48000));

    std::mt19937 rng(5);
    std::string random(64 * 1024, '\0');
    for (char& c : random) c = char(rng());
    for (const char* name : {"random.mp3", "random.wav", "random.flac"}) writeBytes(dir / name, random);
    writeBytes(dir / "empty.mp3", "");
    writeBytes(dir / "text.mp3", "This is not a song, only a few lines of text.\nSecond line.\n");

    const fs::path mp3 = dir / "full.mp3";
    ASSERT_TRUE(fixtures::ffmpegConvert(good, mp3));
    const std::string mp3Bytes = fixtures::readFile(mp3);
    writeBytes(dir / "truncated.mp3", mp3Bytes.substr(0, mp3Bytes.size() / 3));

    // The header claims almost 4 GiB of data; the file holds one second.
    std::string lying = fixtures::readFile(good);
    const uint32_t claimed = 0xFFFFFFF0u;
    std::memcpy(&lying[40], &claimed, 4);
    writeBytes(dir / "lying.wav", lying);

    ASSERT_TRUE(fixtures::writeWav(dir / "six.wav", noise(48000, 12, 6), 6, 48000));
    ASSERT_TRUE(fixtures::ffmpegConvert(dir / "six.wav", dir / "six.flac"));
    ASSERT_TRUE(fixtures::writeWav(dir / "mono8k.wav", noise(8000, 13, 1), 1, 8000));
    ASSERT_TRUE(fixtures::writeWav(dir / "hi.wav", noise(96000, 14), 2, 96000));
    ASSERT_TRUE(fixtures::ffmpegConvert(dir / "hi.wav", dir / "hi96.flac", "-sample_fmt s32 -bits_per_raw_sample 24"));
    ASSERT_TRUE(fixtures::writeWav(dir / "tiny.wav", noise(2400, 15), 2, 48000));
    ASSERT_TRUE(fixtures::writeWav(dir / "no-frames.wav", {}, 2, 48000));
    // A format tag that no decoder knows, on a well-formed file of one second.
    std::string unknownTag = fixtures::readFile(good);
    unknownTag[20] = 0x34;
    unknownTag[21] = 0x12;
    writeBytes(dir / "unknown-tag.wav", unknownTag);

    enum Expect { Fails, Loads, Either };
    struct Case {
        const char* name;
        Expect expect;
        size_t minFrames;  // for Loads
    };
    const std::vector<Case> cases = {
        {"missing.wav", Fails, 0},     {"empty.mp3", Fails, 0},     {"text.mp3", Fails, 0},
        {"random.wav", Fails, 0},      {"random.flac", Fails, 0},   {"random.mp3", Either, 0},
        {"truncated.mp3", Loads, 1000}, {"lying.wav", Loads, 48000}, {"six.flac", Loads, 48000},
        {"mono8k.wav", Loads, 47000},  {"hi96.flac", Loads, 47000}, {"tiny.wav", Loads, 2400},
        {"no-frames.wav", Fails, 0},   {"unknown-tag.wav", Fails, 0},
    };
    for (const Case& c : cases) {
        const std::string path = (dir / c.name).string();
        const Loaded l = load(path);
        const std::string cannot = "[library] cannot decode " + path + "\n";
        if (c.expect == Fails) {
            EXPECT_FALSE(l.track) << c.name;
            EXPECT_EQ(l.err, cannot) << c.name;
        } else if (c.expect == Loads) {
            ASSERT_TRUE(l.track) << c.name << ": " << l.err;
            EXPECT_GE(l.track->samples.size() / 2, c.minFrames) << c.name;
            EXPECT_EQ(l.track->samples.size() % 2, 0u) << c.name;
        } else if (!l.track) {
            EXPECT_TRUE(l.err.empty() || l.err == cannot) << c.name << ": " << l.err;
        }
        if (l.track) {
            EXPECT_EQ(l.track->sampleRate, 48000u) << c.name;
        }
    }
}

// Every level, descriptor and time of the record, and of the scene and the picks made from it,
// is a number, whatever the file held.
void expectFinite(const Track& track, const std::string& what) {
    const Analysis& a = track.analysis;
    auto finite = [](double v) { return std::isfinite(v); };
    for (float x : track.samples) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) <= kSampleLimit * 8) << what;
    for (const FrameFeatures& f : a.frames) {
        for (float b : f.bands) ASSERT_TRUE(finite(b)) << what;
        ASSERT_TRUE(finite(f.low) && finite(f.mid) && finite(f.high) && finite(f.loudness) && finite(f.onset)) << what;
    }
    for (float v : a.intensity) ASSERT_TRUE(finite(v)) << what;
    for (double v : a.beats) ASSERT_TRUE(finite(v)) << what;
    for (double v : a.sectionStarts) ASSERT_TRUE(finite(v)) << what;
    for (const Segment& g : a.segments)
        ASSERT_TRUE(finite(g.start) && finite(g.end) && finite(g.energy) && finite(g.rise) && finite(g.highs)) << what;
    for (double v : {double(a.bpm), a.anchorBeat, double(a.brightness), double(a.bass), double(a.air),
                     double(a.dynamics), double(a.density), double(a.duration), a.hopSeconds})
        EXPECT_TRUE(finite(v)) << what;
    const Scene scene = buildScene(a);
    for (const ScenePhase& p : scene.phases) EXPECT_TRUE(finite(p.start) && finite(p.end) && finite(p.energy)) << what;
    for (const PulseZone& z : scene.zones) EXPECT_TRUE(finite(z.start) && finite(z.end)) << what;
    for (const SamplePick& p : pickSamples(track)) {
        EXPECT_TRUE(finite(p.start) && finite(p.end) && finite(p.score)) << what;
        if (p.clip) {
            for (float x : *p.clip) ASSERT_TRUE(finite(x)) << what;
        }
    }
}

TEST_F(TrackTest, SamplesThatAreNotNumbersOrHugeStillGiveNumbers) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        unsigned int rate;
        std::function<float(size_t i, float x)> spoil;
    };
    const std::vector<Case> cases = {
        {"NaN every 97th sample", 48000, [&](size_t i, float x) { return i % 97 == 0 ? nan : x; }},
        {"NaN every 97th sample, resampled", 44100, [&](size_t i, float x) { return i % 97 == 0 ? nan : x; }},
        {"infinities", 48000, [&](size_t i, float x) { return i % 1000 == 3 ? (i % 2 ? inf : -inf) : x; }},
        {"finite but huge", 44100, [](size_t, float x) { return x * 1e30f; }},
        {"nothing but NaN", 48000, [&](size_t, float) { return nan; }},
    };
    for (const Case& c : cases) {
        std::vector<float> x = fixtures::musicLike({c.rate, 12.0, 2, 5, 8});
        for (size_t i = 0; i < x.size(); ++i) x[i] = c.spoil(i, x[i]);
        const fs::path path = dir / "spoilt.wav";
        fixtures::writeFloatWav(path, x, 2, c.rate);
        const Loaded l = load(path.string());
        ASSERT_TRUE(l.track) << c.what << ": " << l.err;
        expectFinite(*l.track, c.what);
        EXPECT_EQ(l.out.find("nan"), std::string::npos) << c.what << "\n" << l.out;
        EXPECT_EQ(l.out.find("inf"), std::string::npos) << c.what << "\n" << l.out;
        // The analysis is that of the kept samples' mono mix, also where the converter's filter
        // carried samples at the limit a little past it.
        const std::vector<float>& s = l.track->samples;
        std::vector<float> mono(s.size() / 2);
        for (size_t i = 0; i < mono.size(); ++i) mono[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f;
        const Analysis again = analyzeAudio(mono, 48000, 2);
        EXPECT_EQ(l.track->analysis.intensity, again.intensity) << c.what;
        EXPECT_EQ(l.track->analysis.fingerprint, again.fingerprint) << c.what;
    }
}

TEST(AnalysisInput, SamplesOutOfBoundsAreReadAsTheirSaneValues) {
    std::vector<float> mono = fixtures::musicLike({48000, 10.0, 1, 5, 8});
    std::vector<float> spoilt = mono;
    for (size_t i = 0; i < spoilt.size(); i += 89) spoilt[i] = i % 2 ? std::nanf("") : 1e30f;
    std::vector<float> sane = spoilt;
    for (float& v : sane) v = saneSample(v);
    const Analysis a = analyzeAudio(spoilt, 48000), b = analyzeAudio(sane, 48000);
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    EXPECT_EQ(a.bpm, b.bpm);
    EXPECT_EQ(a.frames.size(), b.frames.size());
    EXPECT_EQ(std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(FrameFeatures)), 0);
    struct Value {
        float in, out;
    };
    for (const Value& v : std::vector<Value>{{0.5f, 0.5f}, {-2.0f, -2.0f}, {std::nanf(""), 0.0f},
                                             {std::numeric_limits<float>::infinity(), 0.0f},
                                             {1e30f, kSampleLimit}, {-1e30f, -kSampleLimit}})
        EXPECT_EQ(saneSample(v.in), v.out) << v.in;
}

// Files whose header alone would crash the decoder, or blow a few kilobytes up into hours.
TEST_F(TrackTest, HeadersThatWouldCrashOrExplodeAreRefused) {
    struct Case {
        const char* name;
        int channels;
        unsigned int rate;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"255ch.wav", 255, 48000, false}, {"256ch.wav", 256, 48000, false}, {"1hz.wav", 2, 1, false},
        {"7999hz.wav", 2, 7999, false},   {"8000hz.wav", 2, 8000, true},    {"254ch.wav", 254, 48000, true},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        // 64 KB of audio whatever the layout.
        fixtures::writeFloatWav(path, noise(16384 / size_t(c.channels), 21, c.channels), c.channels, c.rate);
        const Loaded l = load(path.string());
        EXPECT_EQ(bool(l.track), c.loads) << c.name << ": " << l.err;
        if (!c.loads) {
            EXPECT_EQ(l.err, "[library] cannot decode " + path.string() + "\n") << c.name;
        }
    }
    // The same refusal when the name does not say WAV: the decoder tries every format.
    fs::copy_file(dir / "255ch.wav", dir / "255ch.mp3");
    const Loaded disguised = load((dir / "255ch.mp3").string());
    EXPECT_FALSE(disguised.track);
}

// Resident memory of this process in KiB: "VmRSS" now, "VmHWM" at its peak.
long residentKilobytes(const char* field) {
    const std::string status = fixtures::readFile("/proc/self/status");
    const size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + std::strlen(field) + 1));
}

// A header may claim hours where the file holds seconds: the claim may size the room reserved
// for the samples, but what the load makes resident follows the frames that come. The peak is
// measured in a child, whose peak is reset before the load.
TEST_F(TrackTest, AHeaderClaimingHoursCostsOnlyWhatTheFileHolds) {
    const fs::path song = dir / "ten.wav";
    ASSERT_TRUE(fixtures::writeWav(song, noise(480000), 2, 48000));
    std::string lying = fixtures::readFile(song);
    // 2.5 hours of 16-bit stereo: as much as a file of this size may plausibly hold.
    const uint32_t claimed = uint32_t(2.5 * 3600 * 48000 * 4);
    std::memcpy(&lying[40], &claimed, 4);
    writeBytes(dir / "lying.wav", lying);

    const std::string path = (dir / "lying.wav").string();
    const int status = fixtures::runInChild([&] {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = residentKilobytes("VmRSS:");
        const Loaded l = load(path);
        const long peak = residentKilobytes("VmHWM:");
        EXPECT_TRUE(l.track);
        if (l.track) {
            EXPECT_EQ(l.track->samples.size(), 480000u * 2);
        }
        // Ten seconds of stereo are 3.7 MiB; the per-frame lists for 2.5 hours would be 165.
        // AddressSanitizer itself keeps shadow memory for all the room reserved, so its build
        // cannot show the figure.
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(peak - before, 100 * 1024) << "peak " << peak << " KiB, " << before << " KiB before the load";
#else
        (void)peak;
        (void)before;
#endif
        return fixtures::childFailed();
    });
    EXPECT_EQ(status, 0);
}

// A 64-bit size from a header, made larger still by the rate conversion, is weighed as a
// number before it becomes a frame count: an implausible claim, and the song loads as it is.
TEST_F(TrackTest, A64BitSizeClaimIsWeighedBeforeItIsConverted) {
    const std::vector<float> x = noise(16000, 22);
    std::string bytes;
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes += char((v >> (8 * i)) & 0xFF);
    };
    bytes += "RF64";
    put(0xFFFFFFFFu, 4);
    bytes += "WAVEds64";
    put(28, 4);
    put(0xFFFFFFFFFFFFFF00ull, 8);  // RIFF size
    put(0xFFFFFFFFFFFFFF00ull, 8);  // data size: about 2^62 frames, times 6 for 8 kHz to 48 kHz
    put(0, 8);
    put(0, 4);
    bytes += "fmt ";
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(8000, 4);
    put(8000 * 4, 4);
    put(4, 2);
    put(16, 2);
    bytes += "data";
    put(0xFFFFFFFFu, 4);
    for (float v : x) put(uint16_t(int16_t(std::lround(v * 32767.0f))), 2);
    writeBytes(dir / "huge.wav", bytes);

    const Loaded l = load((dir / "huge.wav").string());
    ASSERT_TRUE(l.track) << l.err;
    EXPECT_NEAR(double(l.track->samples.size() / 2), 96000.0, 96.0);  // 2 s at 8 kHz
}

TEST_F(TrackTest, SongsPastTheLengthLimitAreNotLoaded) {
    const fs::path song = dir / "ten.wav";
    ASSERT_TRUE(fixtures::writeWav(song, noise(480000), 2, 48000));
    // The same song with a header claiming almost 4 GiB: its length is known only at its end.
    std::string lying = fixtures::readFile(song);
    const uint32_t claimed = 0xFFFFFFF0u;
    std::memcpy(&lying[40], &claimed, 4);
    writeBytes(dir / "lying.wav", lying);

    setSongLengthLimitForTests(5.0);
    for (const char* name : {"ten.wav", "lying.wav"}) {
        const Loaded l = load((dir / name).string());
        EXPECT_FALSE(l.track) << name;
        EXPECT_EQ(l.err, "[library] " + (dir / name).string() + " is longer than 0.00138889 hours: not loaded\n")
            << name;
    }
    setSongLengthLimitForTests(20.0);
    EXPECT_TRUE(load((dir / "lying.wav").string()).track);
    setSongLengthLimitForTests(4 * 3600.0);
}

}  // namespace
