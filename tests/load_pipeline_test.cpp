// The streaming load against the straight one kept here: decode the whole file through one
// miniaudio decoder, trim by copy, mix, analyzeAudio. Both must give the same samples and the
// same analysis to the bit, for every format, rate, silence and worker count; and the streamed
// analysis must not depend on how its input is cut into chunks or on the room reserved for it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/stages.h"
#include "library/conversion.h"
#include "library/shell.h"
#include "library/track.h"
#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/music.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned int kRate = 48000;

struct Straight {
    bool ok = false;
    std::vector<float> samples;
    std::vector<float> mono;
    size_t frames = 0, start = 0, end = 0;  // decoded, and the kept ones' bounds
};

// Everything decoded first, then trimmed by copy and mixed.
Straight straightDecode(const std::string& path) {
    Straight s;
    std::vector<float> all = fixtures::decodeWhole(path, kRate);
    if (all.empty()) return s;
    for (float& x : all) x = saneSample(x);

    const size_t frames = all.size() / 2, pad = kRate / 20;
    auto loud = [&](size_t i) { return !(std::fabs(all[2 * i]) < 0.002f && std::fabs(all[2 * i + 1]) < 0.002f); };
    size_t first = 0;
    while (first < frames && !loud(first)) ++first;
    size_t start = 0, end = frames;
    if (first < frames) {
        size_t last = frames;
        while (!loud(last - 1)) --last;
        start = first > pad ? first - pad : 0;
        end = std::min(last + pad, frames);
    } else if (pad < frames) {
        start = frames - pad;
    }
    s.frames = frames;
    s.start = start;
    s.end = end;
    s.samples.assign(all.begin() + std::ptrdiff_t(2 * start), all.begin() + std::ptrdiff_t(2 * end));
    s.mono.resize(s.samples.size() / 2);
    for (size_t i = 0; i < s.mono.size(); ++i) s.mono[i] = (s.samples[2 * i] + s.samples[2 * i + 1]) * 0.5f;
    s.ok = true;
    return s;
}

template <typename T>
bool sameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Every field of the record, to the bit.
void expectSameAnalysis(const Analysis& a, const Analysis& b, const std::string& what) {
    EXPECT_TRUE(sameBits(a.hopSeconds, b.hopSeconds)) << what;
    EXPECT_TRUE(sameBits(a.frames, b.frames)) << what << ": frames " << a.frames.size() << " / " << b.frames.size();
    EXPECT_TRUE(sameBits(a.intensity, b.intensity)) << what;
    EXPECT_TRUE(sameBits(a.beats, b.beats)) << what;
    EXPECT_EQ(a.downbeatPhase, b.downbeatPhase) << what;
    ASSERT_EQ(a.segments.size(), b.segments.size()) << what;
    for (size_t i = 0; i < a.segments.size(); ++i) {
        const Segment &x = a.segments[i], &y = b.segments[i];
        EXPECT_TRUE(sameBits(x.start, y.start) && sameBits(x.end, y.end) && x.kind == y.kind && x.group == y.group &&
                    sameBits(x.energy, y.energy) && sameBits(x.rise, y.rise) && sameBits(x.highs, y.highs) &&
                    x.movedStart == y.movedStart)
            << what << ": segment " << i;
    }
    EXPECT_TRUE(sameBits(a.bpm, b.bpm)) << what;
    EXPECT_TRUE(sameBits(a.anchorBeat, b.anchorBeat)) << what;
    EXPECT_EQ(a.key, b.key) << what;
    EXPECT_EQ(a.minor, b.minor) << what;
    for (auto field : {&Analysis::brightness, &Analysis::bass, &Analysis::air, &Analysis::dynamics, &Analysis::density,
                       &Analysis::duration})
        EXPECT_TRUE(sameBits(a.*field, b.*field)) << what;
    EXPECT_EQ(a.fingerprint, b.fingerprint) << what;
    EXPECT_TRUE(sameBits(a.sectionStarts, b.sectionStarts)) << what;
}

// The second line of the summary, the part that does not change from run to run.
std::string summaryValues(const Analysis& a) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "  bpm %.1f  key %s  bright %.2f  bass %.2f  air %.2f  dyn %.2f  dens %.2f  sections %zu  hash %016llx\n",
                  double(a.bpm), keyName(a.key, a.minor).c_str(), double(a.brightness), double(a.bass), double(a.air),
                  double(a.dynamics), double(a.density), a.sectionStarts.size(), (unsigned long long)a.fingerprint);
    return line;
}

struct Song {
    std::string name;
    unsigned int rate;
    int channels;
    double lead, music, trail;  // seconds of digital silence, music, digital silence
    const char* format;         // "wav", "mp3" or "flac"
    double gap = 0;             // seconds of digital silence in the middle of the music
};

fs::path makeSong(const fs::path& dir, const Song& song) {
    std::vector<float> x;
    const auto silence = [&](double seconds) { x.insert(x.end(), size_t(seconds * song.rate) * size_t(song.channels), 0.0f); };
    silence(song.lead);
    if (song.music > 0) {
        const std::vector<float> m = fixtures::musicLike({song.rate, song.music, song.channels, 7, 8});
        const auto middle = m.begin() + std::ptrdiff_t(m.size() / 2 / size_t(song.channels) * size_t(song.channels));
        x.insert(x.end(), m.begin(), middle);
        silence(song.gap);
        x.insert(x.end(), middle, m.end());
    }
    silence(song.trail);
    const fs::path wav = dir / (song.name + ".wav");
    EXPECT_TRUE(fixtures::writeWav(wav, x, song.channels, song.rate));
    if (std::string(song.format) == "wav") return wav;
    const fs::path out = dir / (song.name + "." + song.format);
    EXPECT_TRUE(fixtures::ffmpegConvert(wav, out, std::string(song.format) == "mp3" ? "-b:a 192k" : ""));
    return out;
}

// Loads the file and compares the track, its trim line and its summary with the straight load.
void expectSameLoad(const fs::path& path, const Straight& straight, int workers, const std::string& what) {
    testing::internal::CaptureStdout();
    const std::shared_ptr<Track> track = loadTrack(path.string(), kRate, workers);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(track) << what;
    EXPECT_TRUE(sameBits(track->samples, straight.samples))
        << what << ": " << track->samples.size() << " / " << straight.samples.size() << " samples";
    const Analysis reference = analyzeAudio(straight.mono, kRate, workers);
    expectSameAnalysis(track->analysis, reference, what);
    EXPECT_NE(out.find(summaryValues(reference)), std::string::npos) << what << "\n" << out;
    char trimmed[128] = "";
    if (straight.start != 0 || straight.end != straight.frames)
        std::snprintf(trimmed, sizeof trimmed, "[library] trimmed %.2f s of silence at the start, %.2f s at the end\n",
                      double(straight.start) / kRate, double(straight.frames - straight.end) / kRate);
    const size_t at = out.find("[library] trimmed");
    EXPECT_EQ(at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) + 1 - at), trimmed) << what;
}

// Loads every song both ways with each worker count and compares the results.
void expectSameLoads(const fs::path& dir, const std::vector<Song>& songs, const std::vector<int>& workerCounts) {
    for (const Song& song : songs) {
        const fs::path path = makeSong(dir, song);
        const Straight straight = straightDecode(path.string());
        ASSERT_TRUE(straight.ok) << song.name;
        for (int workers : workerCounts)
            expectSameLoad(path, straight, workers, song.name + ", " + std::to_string(workers) + " workers");
    }
}

// A test's limit on thread starts, lifted however the test ends.
struct ThreadLimit {
    void (*set)(int);
    ThreadLimit(void (*set)(int), int starts) : set(set) { set(starts); }
    ~ThreadLimit() { set(-1); }
};

// A test's split of the conversion, undone however the test ends.
struct SplitGuard {
    explicit SplitGuard(const ConversionSplit& split) { splitConversionForTests(split); }
    ~SplitGuard() { splitConversionForTests({}); }
};

using Pipeline = fixtures::FolderTest;
using PipelineConcurrency = Pipeline;

TEST_F(Pipeline, SameAsTheStraightLoad) {
    std::vector<Song> songs;
    for (unsigned int rate : {44100u, 48000u})
        for (const char* format : {"wav", "mp3", "flac"})
            for (double silence : {0.0, 0.04, 3.0})
                songs.push_back({std::string(format) + "-" + std::to_string(rate) + "-" + std::to_string(int(silence * 1000)),
                                 rate, 2, silence, 9.0, silence, format});
    songs.push_back({"silent", 48000, 2, 10.0, 0, 0, "wav"});
    songs.push_back({"silent-mp3", 44100, 2, 4.0, 0, 0, "mp3"});
    songs.push_back({"under-a-frame", 48000, 2, 0, 0.03, 0, "wav"});
    songs.push_back({"one-second", 44100, 2, 0, 1.0, 0, "flac"});
    songs.push_back({"mono-mp3", 44100, 1, 0.5, 9.0, 0.5, "mp3"});
    songs.push_back({"mono-wav", 48000, 1, 0, 9.0, 2.0, "wav"});
    expectSameLoads(dir, songs, {0, 1, 2, 5});
    // Silence inside the song waits aside until the music comes back: shorter than a read,
    // across a few, and longer than the room kept for it. The trim does not meet the workers.
    expectSameLoads(dir,
                    {{"gap-4ms", 48000, 2, 0.5, 9.0, 0.5, "wav", 0.004},
                     {"gap-300ms", 44100, 2, 0, 9.0, 0.5, "flac", 0.3},
                     {"gap-2s", 48000, 2, 0.5, 9.0, 0, "wav", 2.0},
                     {"gap-1s-mp3", 44100, 2, 0, 9.0, 0, "mp3", 1.0}},
                    {0});
}

// Pages of the buffer's room past its last sample that are resident.
size_t residentPagesPastEnd(const std::vector<float>& samples) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (uintptr_t(samples.data() + samples.size()) + page - 1) & ~(page - 1);
    const uintptr_t to = uintptr_t(samples.data() + samples.capacity()) & ~(page - 1);
    if (to <= from) return 0;
    std::vector<unsigned char> pages((to - from) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char p : pages) resident += p & 1;
    return resident;
}

// A header that claims four times the frames the file holds sizes the room for the samples:
// the load gives the true header's samples and analysis to the bit, and once it is done none
// of the room past the song's end stays resident, though the room ahead of the writer was
// made resident while the frames came.
TEST_F(Pipeline, AnOverstatedLengthLeavesNothingResidentPastTheEnd) {
    for (unsigned int rate : {48000u, 44100u}) {
        const std::string name = "claims-4x-" + std::to_string(rate);
        const fs::path truthful = makeSong(dir, {name, rate, 2, 0.0, 15.0, 0.0, "wav"});
        std::string bytes = fixtures::readFile(truthful);
        ASSERT_GT(bytes.size(), 44u);
        uint32_t data = 0;
        std::memcpy(&data, &bytes[40], 4);
        const uint32_t claimed = 4 * data;
        std::memcpy(&bytes[40], &claimed, 4);
        const fs::path lying = dir / (name + "-lying.wav");
        {
            std::ofstream out(lying, std::ios::binary);
            out << bytes;
        }
        testing::internal::CaptureStdout();
        const std::shared_ptr<Track> expected = loadTrack(truthful.string(), kRate, 2);
        const std::shared_ptr<Track> track = loadTrack(lying.string(), kRate, 2);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(expected && track) << name;
        EXPECT_TRUE(sameBits(track->samples, expected->samples)) << name;
        expectSameAnalysis(track->analysis, expected->analysis, name);
        const std::string summary = summaryValues(expected->analysis);
        const size_t first = out.find(summary);
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_NE(out.find(summary, first + 1), std::string::npos) << out;
        // The room reserved from the claim is there, and far larger than the song.
        EXPECT_GT(track->samples.capacity(), 3 * track->samples.size()) << name;
        EXPECT_EQ(residentPagesPastEnd(track->samples), 0u) << name;
        EXPECT_EQ(residentPagesPastEnd(expected->samples), 0u) << name;
    }
}

// Memory that runs out at any of the maps a load's lane rooms make fails the load with its
// line, and the viewer goes on to its own end: never a room half made that a later job writes
// through. Which workers take jobs, and so how many rooms are made, varies from run to run, so
// the count of maps allowed goes on well past the first load that had all it asked for.
TEST_F(Pipeline, RoomsThatCannotBeHadFailTheLoad) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "under AddressSanitizer the rooms come from the allocator";
#endif
    if (!desktop::haveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    const fs::path song = makeSong(dir, {"twenty-seconds", kRate, 2, 0.0, 20.0, 0.0, "wav"});
    const std::vector<std::string> args = {"--notes", (dir / "notes.jsonl").string(), "--shot", "/dev/null",
                                           "--at", "5", song.string()};
    int firstWhole = -1;
    for (int allowed = 0; firstWhole < 0 || allowed <= firstWhole + 8; ++allowed) {
        ASSERT_LT(allowed, 400) << "every load met a refused map";
        SCOPED_TRACE(std::to_string(allowed) + " maps allowed");
        const auto r = fixtures::runPlovrane(
            args, "LD_PRELOAD=" + shellQuote(REFUSE_MAPS_LIBRARY) + " REFUSE_MAPS_AFTER=" + std::to_string(allowed));
        const bool refused = r.err.find("refused a map\n") != std::string::npos;
        if (allowed == 0) {
            ASSERT_TRUE(refused) << "the viewer made no map through the preloaded library\n" << r.err;
        }
        if (refused) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("[plovrane] loading failed: std::bad_alloc\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("[plovrane] wrote /dev/null\n"), std::string::npos) << r.out;
            if (firstWhole < 0) firstWhole = allowed;
        }
        if (HasFailure()) break;
    }
}

// The same with fewer and shorter songs, for the thread checker: the decoding thread, the
// converter and the workers meet at every worker count.
TEST_F(PipelineConcurrency, SameAsTheStraightLoadWithOneToFiveWorkers) {
    expectSameLoads(dir,
                    {{"mp3", 44100, 2, 1.0, 4.0, 1.0, "mp3"},
                     {"wav", 48000, 2, 0.0, 4.0, 0.04, "wav"},
                     {"mono-flac", 44100, 1, 0.04, 4.0, 0.0, "flac"}},
                    {1, 2, 5});
}

// Stages whose threads cannot be had run on the loading thread: nothing changes.
TEST_F(PipelineConcurrency, StagesWithoutThreadsGiveTheSameLoad) {
    for (int started : {0, 1}) {
        const ThreadLimit limit(limitLoadThreadsForTests, started);
        expectSameLoads(dir, {{"mp3-" + std::to_string(started), 44100, 2, 0.5, 3.0, 0.5, "mp3"},
                              {"wav-" + std::to_string(started), 48000, 2, 0.5, 3.0, 0.0, "wav"}},
                        {2});
    }
}

// A song made of stretches, each of one kind, as 32-bit float stereo.
enum class Stretch { music, zeros, negativeZeros, smallest, quiet, loud };
std::vector<float> stretches(unsigned int rate, const std::vector<std::pair<Stretch, double>>& parts) {
    std::vector<float> x;
    uint32_t noise = 5;
    const auto random = [&noise](float level) {
        noise = noise * 1664525u + 1013904223u;
        return level * (float(noise >> 8) / float(1u << 23) - 1.0f);
    };
    for (const auto& [kind, seconds] : parts) {
        const size_t frames = size_t(seconds * rate);
        if (kind == Stretch::music) {
            const std::vector<float> m = fixtures::musicLike({rate, seconds, 2, 5, 8});
            x.insert(x.end(), m.begin(), m.end());
            continue;
        }
        for (size_t i = 0; i < frames; ++i) {
            float left = 0.0f, right = 0.0f;
            if (kind == Stretch::negativeZeros) {
                left = -0.0f;
                right = i % 3 ? 0.0f : -0.0f;
            } else if (kind == Stretch::smallest) {
                left = i % 2 ? FLT_MIN : -FLT_MIN;
                right = -left;
            } else if (kind == Stretch::quiet) {  // below the threshold of 0.002
                left = random(0.001f);
                right = random(0.001f);
            } else if (kind == Stretch::loud) {
                left = random(0.5f);
                right = random(0.5f);
            }
            x.push_back(left);
            x.push_back(right);
        }
    }
    return x;
}

// Frames past the last loud one wait in the track's own buffer, held out of the song until a
// loud frame takes them in, and are dropped at the end. A long digital tail, a tail of the
// smallest floats, silence inside the song, a quiet stretch before a short loud end, and
// single loud frames at and around the edges of the 4096-frame reads give the straight load's
// samples, trim line and analysis, with the conversion straight or split (with and without a
// warm-up) and with the stages on the loading thread.
TEST_F(PipelineConcurrency, SilencePastTheLastLoudFrameGivesTheStraightLoad) {
    using enum Stretch;
    struct Case {
        std::string name;
        unsigned int rate;
        std::vector<std::pair<Stretch, double>> parts;
        std::vector<size_t> clicks;  // frames made loud, on the left only
    };
    const size_t pad = kRate / 20, read = kChunkFrames;
    std::vector<Case> cases;
    for (unsigned int rate : {48000u, 44100u}) {
        const std::string hz = std::to_string(rate);
        cases.push_back({"digital-tail-" + hz, rate, {{music, 3.0}, {zeros, 20.0}}, {}});
        cases.push_back({"smallest-floats-tail-" + hz, rate, {{music, 3.0}, {smallest, 8.0}}, {}});
        cases.push_back({"silence-inside-" + hz, rate, {{music, 2.0}, {zeros, 3.0}, {smallest, 1.0}, {music, 2.0}, {zeros, 1.0}}, {}});
        cases.push_back({"negative-zeros-inside-" + hz, rate,
                         {{music, 2.0}, {zeros, 0.5}, {negativeZeros, 1.0}, {zeros, 1.0}, {music, 1.0}, {negativeZeros, 1.0}, {zeros, 2.0}},
                         {}});
        cases.push_back({"quiet-gap-loud-end-" + hz, rate, {{music, 3.0}, {quiet, 4.0}, {loud, 0.25}}, {}});
        cases.push_back({"quiet-gap-loud-then-silent-" + hz, rate, {{music, 3.0}, {quiet, 4.0}, {loud, 0.25}, {quiet, 0.5}}, {}});
    }
    // At 48 kHz the reads reach the trim unconverted: a loud frame that ends a read, one that
    // starts one, and ones whose margin ends one frame past, or right at, a read's end.
    cases.push_back({"clicks-at-read-edges", kRate, {{music, 2.0}, {zeros, 6.0}},
                     {40 * read - 1, 50 * read, 60 * read - pad, 66 * read - pad - 1}});
    struct Path {
        const char* what;
        ConversionSplit split;
        int threadStarts;
    };
    const Path paths[] = {{"one converter", {1, -1}, -1},
                          {"split conversion", {4, -1}, -1},
                          {"split conversion without warm-up", {4, 0}, -1},
                          {"no load threads", {}, 0}};
    for (const Case& c : cases) {
        std::vector<float> x = stretches(c.rate, c.parts);
        for (size_t frame : c.clicks) x[2 * frame] = 0.5f;
        const fs::path path = dir / (c.name + ".wav");
        ASSERT_TRUE(fixtures::writeFloatWav(path, x, 2, c.rate));
        const Straight straight = straightDecode(path.string());
        ASSERT_TRUE(straight.ok) << c.name;
        EXPECT_EQ(straight.end < straight.frames, c.parts.back().first != loud) << c.name << ": trimmed at the end";
        const bool zerosAfterMusic =
            std::any_of(c.parts.begin() + 1, c.parts.end(), [](const auto& part) { return part.first == zeros; });
        for (const Path& p : paths) {
            if (c.rate == kRate && p.split.threads > 1) continue;  // nothing to convert
            const SplitGuard split(p.split);
            const ThreadLimit limit(limitLoadThreadsForTests, p.threadStarts);
            expectSameLoad(path, straight, 2, c.name + ", " + p.what);
            if (p.split.threads < 2) continue;
            // In digital silence after music every group's resampler agrees with the one
            // before it and its filter does not: it is only filtered again. Without a warm-up
            // the groups in music are converted again.
            const ConversionGroups groups = lastConversionGroupsForTests();
            const std::string what = c.name + ", " + p.what;
            if (zerosAfterMusic) {
                EXPECT_GT(groups.refiltered, 0u) << what;
            }
            if (p.split.warmupFrames < 0) {
                EXPECT_EQ(groups.redone, 0u) << what;
            } else {
                EXPECT_GT(groups.redone, 0u) << what;
            }
        }
    }
}

// The rate conversion split in time over several converters gives the one converter's frames:
// at odd rates, mono and stereo, a song shorter than a group and one that ends on a group's
// edge, with any number of converters. Without a warm-up no group's converter can agree with
// the one before it, so every group after the first is converted again; with workers that
// cannot be started, the checking thread converts the groups itself.
TEST_F(PipelineConcurrency, SplitConversionGivesTheOneConvertersFrames) {
    const std::vector<Song> songs = {{"split-44k", 44100, 2, 0.3, 5.0, 0.3, "wav"},
                                     {"split-22k-mono", 22050, 1, 0.0, 4.0, 0.0, "wav"},
                                     {"split-88k", 88200, 2, 0.0, 3.0, 0.0, "flac"},
                                     {"split-32k-mono-mp3", 32000, 1, 0.0, 4.0, 0.0, "mp3"},
                                     {"split-group-edge", 44100, 2, 0.0, 2.56, 0.0, "wav"},
                                     {"split-short", 44100, 2, 0.0, 0.5, 0.0, "wav"}};
    struct Case {
        ConversionSplit split;
        int threadStarts;  // -1: all
        bool redone;       // groups after the first are converted again
    };
    for (const Case& c : {Case{{1, -1}, -1, false}, Case{{2, -1}, -1, false}, Case{{4, -1}, -1, false},
                          Case{{3, 0}, -1, true}, Case{{4, -1}, 2, false}}) {
        const SplitGuard guard(c.split);
        const ThreadLimit limit(limitLoadThreadsForTests, c.threadStarts);
        const std::string what = std::to_string(c.split.threads) + " converters, warm-up " +
                                 std::to_string(c.split.warmupFrames) + ", thread starts " +
                                 std::to_string(c.threadStarts);
        SCOPED_TRACE(what);
        expectSameLoads(dir, {songs[0]}, {2});
        const ConversionGroups groups = lastConversionGroupsForTests();
        if (c.split.threads < 2) {
            EXPECT_EQ(groups.checked, 0u);
        } else {
            EXPECT_GT(groups.checked, 3u);
            EXPECT_EQ(groups.redone, c.redone ? groups.checked - 1 : 0u);
        }
        if (c.split.threads == 4 && c.threadStarts < 0)
            for (const Song& song : songs) {
                expectSameLoads(dir, {song}, {2});
                const ConversionGroups each = lastConversionGroupsForTests();
                EXPECT_GE(each.checked, song.name == "split-short" ? 1u : 3u) << song.name;
                EXPECT_EQ(each.redone, 0u) << song.name;
            }
    }
}

// The low-pass filter's stretches started at their first frame from empty registers: none can
// agree with the frames before it, each is filtered again, and the load, straight or split,
// still gives the one converter's frames; from 22.05 and 44.1 kHz, mono and stereo, and in a
// song shorter than a group.
TEST_F(PipelineConcurrency, LowPassStretchesThatDisagreeGiveTheSameLoad) {
    struct Guard {
        explicit Guard(int threads) {
            splitConversionForTests({threads, -1});
            lowPassWarmupForTests(0);
        }
        ~Guard() {
            splitConversionForTests({});
            lowPassWarmupForTests(-1);
        }
    };
    const std::vector<Song> songs = {{"stretches-44k", 44100, 2, 0.0, 4.0, 0.0, "wav"},
                                     {"stretches-22k-mono", 22050, 1, 0.0, 4.0, 0.0, "wav"},
                                     {"stretches-44k-mono-mp3", 44100, 1, 0.0, 3.0, 0.0, "mp3"},
                                     {"stretches-short", 44100, 2, 0.0, 0.5, 0.0, "wav"}};
    for (int threads : {1, 4}) {
        const Guard guard(threads);
        for (const Song& song : songs) {
            SCOPED_TRACE(song.name + ", " + std::to_string(threads) + " converters");
            const LowPassStretches before = lowPassStretchesForTests();
            expectSameLoads(dir, {song}, {2});
            const LowPassStretches after = lowPassStretchesForTests();
            EXPECT_GT(after.checked, before.checked);
            EXPECT_EQ(after.redone - before.redone, after.checked - before.checked);
            if (threads > 1) {
                EXPECT_GE(lastConversionGroupsForTests().checked, 1u);
            }
        }
    }
    // A group's converter warmed up on a few frames: the resampler's state agrees with the one
    // before it, the filter's registers do not yet, and the group is only filtered again.
    splitConversionForTests({4, 160});
    expectSameLoads(dir, {songs[0]}, {2});
    splitConversionForTests({});
    const ConversionGroups groups = lastConversionGroupsForTests();
    EXPECT_GT(groups.checked, 3u);
    EXPECT_EQ(groups.redone, 0u);
    EXPECT_GT(groups.refiltered, 0u);
}

// The split conversion keeps its own copy of the converter's config and channel map: once it is
// made, the caller's may be changed or gone, and the frames are still the one converter's.
TEST_F(Pipeline, SplitConversionKeepsItsOwnConfig) {
    const std::vector<float> mono = fixtures::musicLike({44100, 4.0, 1, 3, 8});
    const auto configWith = [](ma_channel* map) {
        ma_data_converter_config config = ma_data_converter_config_init(ma_format_f32, ma_format_f32, 1, 2, 44100, kRate);
        config.pChannelMapIn = map;
        config.allowDynamicSampleRate = MA_FALSE;
        return config;
    };
    const auto reader = [&mono](size_t& at) {
        return [&mono, &at](float* out, size_t frames) {
            const size_t take = std::min(frames, mono.size() - at);
            std::copy_n(mono.begin() + std::ptrdiff_t(at), take, out);
            at += take;
            return take;
        };
    };
    ma_channel monoMap[1] = {MA_CHANNEL_MONO};

    // The one converter from the start.
    std::vector<float> expected, staging(kChunkFrames * 2), piece;
    {
        const ma_data_converter_config config = configWith(monoMap);
        Converter one;
        ASSERT_EQ(ma_data_converter_init(&config, nullptr, &one.converter), MA_SUCCESS);
        one.open = true;
        size_t at = 0;
        const ReadFrames read = reader(at);
        for (size_t n; (n = convertFrames(one, 1, read, staging.data(), kChunkFrames, piece)) > 0;)
            expected.insert(expected.end(), staging.begin(), staging.begin() + std::ptrdiff_t(2 * n));
    }
    ASSERT_GT(expected.size(), size_t(3 * kRate * 2));

    auto map = std::make_unique<ma_channel[]>(MA_MAX_CHANNELS);
    map[0] = MA_CHANNEL_MONO;
    auto config = std::make_unique<ma_data_converter_config>(configWith(map.get()));
    std::unique_ptr<SplitConversion> split =
        SplitConversion::make(*config, 1, 2, -1, [] { return std::vector<float>(); });
    ASSERT_TRUE(split);
    std::memset(map.get(), 0xFF, MA_MAX_CHANNELS * sizeof(ma_channel));
    std::memset(static_cast<void*>(config.get()), 0xFF, sizeof(ma_data_converter_config));
    map.reset();
    config.reset();
    split->start([](std::thread& thread, const std::function<void()>& body) { thread = std::thread(body); });
    std::vector<float> got;
    size_t at = 0;
    split->run(reader(at), [&got](std::vector<float>&& chunk) {
        got.insert(got.end(), chunk.begin(), chunk.end());
        return true;
    });
    split->stop();
    EXPECT_GT(split->groupsChecked(), 3u);
    EXPECT_EQ(split->groupsRedone(), 0u);
    EXPECT_TRUE(sameBits(got, expected)) << got.size() << " / " << expected.size() << " floats";
}

// The stream on its own: any chunking, no room or too much room reserved, any worker count.
// It stores the frames as they came and analyses their mono mix.
TEST_F(PipelineConcurrency, StreamedAnalysisIgnoresChunksAndRoom) {
    const std::vector<float> stereo = fixtures::musicLike({kRate, 8.0, 2, 3, 8});
    const size_t frames = stereo.size() / 2;
    std::vector<float> mono(frames);
    for (size_t i = 0; i < frames; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    struct Feed {
        size_t chunk;
        size_t room;  // frames reserved beforehand
    };
    const std::vector<Feed> feeds = {{1, 0}, {333, 0}, {4096, frames}, {65536, 10 * frames}, {frames, 100}};
    for (int workers : {1, 2, 5}) {
        const Analysis reference = analyzeAudio(mono, kRate, workers);
        for (const Feed& feed : feeds) {
            const std::string what = "chunk " + std::to_string(feed.chunk) + ", room " + std::to_string(feed.room) +
                                     ", " + std::to_string(workers) + " workers";
            std::vector<float> kept;
            kept.reserve(2 * feed.room);
            AnalysisStream stream(kept, kRate, workers);
            // One-frame chunks for the first half second only: enough to cross frame and job bounds.
            for (size_t at = 0; at < frames;) {
                const size_t chunk = feed.chunk == 1 && at >= kRate / 2 ? 4096 : feed.chunk;
                const size_t n = std::min(chunk, frames - at);
                stream.append(stereo.data() + 2 * at, n);
                at += n;
            }
            EXPECT_EQ(stream.size(), frames);
            expectSameAnalysis(stream.finish(), reference, what);
            EXPECT_TRUE(sameBits(kept, stereo)) << what;
        }
    }
}

// Held frames join the song when frames are appended after them; those still held at the end
// are dropped: the stream keeps and analyses only what ends with the last appended frame,
// whether the buffer had room for the held frames or grew while holding them. Held runs that
// end in digital zeros, are nothing but them, or hold a -0.0 among them come back as they
// went in.
TEST_F(PipelineConcurrency, StreamDropsTheFramesStillHeldAtItsEnd) {
    std::vector<float> stereo = fixtures::musicLike({kRate, 6.0, 2, 3, 8});
    const size_t frames = stereo.size() / 2, chunk = 4096;
    for (size_t at = 0, i = 0; at < frames; at += chunk, ++i) {
        const auto from = stereo.begin() + std::ptrdiff_t(2 * at);
        const size_t n = std::min(chunk, frames - at);
        if (i % 8 == 1 || i % 8 == 4) std::fill(from, from + std::ptrdiff_t(2 * n), 0.0f);
        if (i % 8 == 2) std::fill(from + std::ptrdiff_t(n), from + std::ptrdiff_t(2 * n), 0.0f);
        if (i % 8 == 7) {
            std::fill(from + std::ptrdiff_t(n / 2), from + std::ptrdiff_t(2 * n), 0.0f);
            stereo[2 * (at + 3 * n / 4) + 1] = -0.0f;
        }
    }
    const size_t heldTail = frames - kRate * 3 / 2;  // the last 1.5 s are held
    for (size_t room : {size_t(0), frames}) {
        const std::string what = "room " + std::to_string(room);
        std::vector<float> kept;
        kept.reserve(2 * room);
        AnalysisStream stream(kept, kRate, 2);
        size_t appended = 0;
        for (size_t at = 0, i = 0; at < frames; at += chunk, ++i) {
            const size_t n = std::min(chunk, frames - at);
            if (at >= heldTail || i % 8 != 3) {
                stream.hold(stereo.data() + 2 * at, n);
            } else {
                stream.append(stereo.data() + 2 * at, n);
                appended = at + n;
            }
            EXPECT_EQ(stream.size(), appended) << what;
        }
        std::vector<float> mono(appended);
        for (size_t i = 0; i < appended; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
        expectSameAnalysis(stream.finish(), analyzeAudio(mono, kRate, 2), what);
        EXPECT_TRUE(sameBits(kept, std::vector<float>(stereo.begin(), stereo.begin() + std::ptrdiff_t(2 * appended))))
            << what;
    }
}

// Threads that cannot be had, for want of memory or of threads, leave their share to the others
// and to finish(): the same record, however many started.
TEST_F(PipelineConcurrency, StreamWithoutAllItsThreadsGivesTheSameAnalysis) {
    const std::vector<float> stereo = fixtures::musicLike({kRate, 4.0, 2, 3, 8});
    std::vector<float> mono(stereo.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    const Analysis reference = analyzeAudio(mono, kRate, 3);
    for (int started : {0, 1, 3}) {
        const ThreadLimit limit(limitStreamThreadsForTests, started);
        std::vector<float> kept;
        AnalysisStream stream(kept, kRate, 3);
        for (size_t at = 0; at < mono.size(); at += 4096)
            stream.append(stereo.data() + 2 * at, std::min<size_t>(4096, mono.size() - at));
        expectSameAnalysis(stream.finish(), reference, std::to_string(started) + " threads started");
    }
}

// A stream given up before its end stops and joins its workers, with jobs still queued.
TEST_F(PipelineConcurrency, UnfinishedStreamStopsCleanly) {
    const std::vector<float> stereo = fixtures::musicLike({kRate, 6.0, 2, 3, 0});
    for (int workers : {1, 2, 5}) {
        std::vector<float> kept;
        AnalysisStream stream(kept, kRate, workers);
        stream.append(stereo.data(), stereo.size() / 2);
    }
    std::vector<float> none;
    AnalysisStream nothing(none, kRate, 2);
}

}  // namespace
