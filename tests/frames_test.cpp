// The frame stage: band edges, the short-input guard, silence, pitch classes, and results that
// do not depend on how many worker threads share the frames or whether threads can be had.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stages.h"

namespace {

// Noise bursts on a beat over a low tone: every band and the onsets have something to show.
std::vector<float> musicLike(size_t n, unsigned int rate, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(n);
    const size_t beat = rate / 2;
    for (size_t i = 0; i < n; ++i) {
        const size_t inBeat = i % beat;
        const float burst = inBeat < rate / 40 ? 0.5f * noise(rng) : 0.0f;
        x[i] = burst + 0.2f * float(std::sin(2.0 * M_PI * 110.0 * double(i) / rate)) +
               0.05f * float(std::sin(2.0 * M_PI * 2500.0 * double(i) / rate));
    }
    return x;
}

struct FrameRun {
    Analysis analysis;
    FrameStageData data;
};

FrameRun runFrames(const std::vector<float>& mono, unsigned int rate, int workers, int threadLimit = -1) {
    FrameRun run;
    run.analysis.hopSeconds = 512.0 / rate;
    run.data.threadStartLimit = threadLimit;
    analyzeFrames(run.analysis, mono, rate, run.data, workers);
    return run;
}

// Room for n frames' values, as the frame stage expects it filled in.
FrameStageData emptyFrameData(int n) {
    FrameStageData data;
    data.bandDb.assign(size_t(n) * 16, 0.0f);
    data.bandPower.assign(size_t(n) * 16, 0.0);
    data.energyDb.assign(size_t(n), 0.0f);
    data.flux.assign(size_t(n), 0.0f);
    data.centroidHz.assign(size_t(n), 0.0f);
    return data;
}

template <class V>
bool sameBits(const V& a, const V& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

TEST(BandEdges, FollowTheSampleRate) {
    struct Case {
        unsigned int rate;
        std::array<int, 17> edges;
    };
    const std::vector<Case> cases = {
        {48000, {1, 2, 3, 4, 6, 9, 13, 20, 30, 44, 65, 96, 142, 210, 311, 461, 683}},
        {44100, {1, 2, 3, 5, 7, 10, 15, 22, 32, 48, 71, 104, 155, 229, 339, 502, 743}},
    };
    for (const Case& c : cases) {
        const FrameRun run = runFrames(std::vector<float>(4096), c.rate, 1);
        EXPECT_EQ(run.data.bandEdges, c.edges) << c.rate << " Hz";
    }
    // At low rates the upper edges are pushed past bin 1024 so that every band keeps a bin.
    const FrameRun low = runFrames(std::vector<float>(4096), 8000, 1);
    EXPECT_EQ(low.data.bandEdges[13], 1024);
    EXPECT_EQ(low.data.bandEdges[14], 1025);
    EXPECT_EQ(low.data.bandEdges[15], 1026);
    EXPECT_EQ(low.data.bandEdges[16], 1027);
    for (size_t k = 1; k < 17; ++k) EXPECT_GT(low.data.bandEdges[k], low.data.bandEdges[k - 1]);
}

TEST(AnalyzeAudio, ShortInputKeepsTheDefaults) {
    struct Case {
        size_t samples;
        size_t frames;  // 0: left at the defaults
    };
    const std::vector<Case> cases = {
        {0, 0}, {100, 0}, {2048, 0}, {2049, 0}, {2048 + 14 * 512 + 511, 0}, {9727, 0},
        {2048 + 15 * 512, 16}, {48000, (48000 - 2048) / 512 + 1},
    };
    for (const Case& c : cases) {
        const Analysis a = analyzeAudio(musicLike(c.samples, 48000), 48000);
        EXPECT_EQ(a.frames.size(), c.frames) << c.samples << " samples";
        EXPECT_DOUBLE_EQ(a.hopSeconds, 512.0 / 48000);
        EXPECT_EQ(a.duration, float(c.samples) / 48000.0f);
        if (c.frames == 0) {
            EXPECT_TRUE(a.beats.empty());
            EXPECT_TRUE(a.intensity.empty());
            EXPECT_EQ(a.bpm, 120.0f);
            EXPECT_EQ(a.brightness, 0.5f);
            EXPECT_EQ(a.key, 0);
            EXPECT_FALSE(a.minor);
            EXPECT_EQ(a.fingerprint, 0u);
        }
    }
    EXPECT_NEAR(analyzeAudio(std::vector<float>(9727), 48000).duration, 0.2026, 1e-4);
}

TEST(FrameStage, DigitalSilenceIsMinus90DbWithEveryLevelZero) {
    const FrameRun run = runFrames(std::vector<float>(48000 * 2), 48000, 2);
    ASSERT_EQ(run.analysis.frames.size(), size_t((96000 - 2048) / 512 + 1));
    for (size_t i = 0; i < run.analysis.frames.size(); ++i) {
        ASSERT_NEAR(run.data.energyDb[i], -90.0f, 1e-4f);
        ASSERT_EQ(run.data.flux[i], 0.0f);
        ASSERT_EQ(run.data.centroidHz[i], 0.0f);
        ASSERT_EQ(run.data.onsetStrength[i], 0.0f);
        const FrameFeatures& f = run.analysis.frames[i];
        for (float b : f.bands) ASSERT_EQ(b, 0.0f);
        ASSERT_EQ(f.low + f.mid + f.high + f.loudness + f.onset, 0.0f);
    }
    for (double c : run.data.chroma) EXPECT_EQ(c, 0.0);
    for (double p : run.data.bandPowerSum) EXPECT_EQ(p, 0.0);
}

TEST(FrameStage, ToneShowsInLevelCentroidAndPitchClass) {
    const unsigned int rate = 48000;
    std::vector<float> x(rate * 3);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / rate));
    const FrameRun run = runFrames(x, rate, 3);
    const size_t mid = run.data.energyDb.size() / 2;
    EXPECT_NEAR(run.data.energyDb[mid], 10.0 * std::log10(0.125), 0.05);  // mean square of a 0.5 sine
    EXPECT_NEAR(run.data.centroidHz[mid], 440.0, 40.0);
    size_t best = 0;
    for (size_t c = 1; c < 12; ++c)
        if (run.data.chroma[c] > run.data.chroma[best]) best = c;
    EXPECT_EQ(best, 9u);  // A
    // A steady tone: every band is constant, so its range floors at 1 dB and its level is 0.
    for (const FrameFeatures& f : run.analysis.frames) ASSERT_LT(f.bands[7], 0.05f);

    // No pitch-class frame fits into 16384 samples.
    const FrameRun shortRun = runFrames(std::vector<float>(x.begin(), x.begin() + 16384), rate, 1);
    for (double c : shortRun.data.chroma) EXPECT_EQ(c, 0.0);
}

TEST(FrameStage, LevelsAreNormalisedAndOnsetsFollowTheBursts) {
    const unsigned int rate = 48000;
    const FrameRun run = runFrames(musicLike(rate * 4, rate), rate, 2);
    float maxOnset = 0;
    for (size_t i = 0; i < run.analysis.frames.size(); ++i) {
        const FrameFeatures& f = run.analysis.frames[i];
        for (float b : f.bands) ASSERT_TRUE(b >= 0.0f && b <= 1.0f);
        ASSERT_TRUE(f.loudness >= 0.0f && f.loudness <= 1.0f);
        ASSERT_TRUE(f.onset >= 0.0f && f.onset <= 1.0f);
        ASSERT_EQ(f.onset, std::min(1.0f, run.data.onsetStrength[i]));
        float low = 0;
        for (int k = 0; k < 4; ++k) low += f.bands[k];
        ASSERT_EQ(f.low, low * 0.25f);
        maxOnset = std::max(maxOnset, f.onset);
    }
    EXPECT_EQ(maxOnset, 1.0f);
    // Each burst starts every 0.5 s: the frame that first holds it has a strong onset.
    const size_t burstFrame = size_t(std::ceil(rate / 2.0 * 3 / 512.0)) - 3;  // frame reaching 1.5 s
    float near = 0;
    for (size_t i = burstFrame; i < burstFrame + 6; ++i) near = std::max(near, run.analysis.frames[i].onset);
    EXPECT_GT(near, 0.5f);
}

TEST(FrameStage, ResultsDoNotDependOnTheWorkerCount) {
    const unsigned int rate = 48000;
    const std::vector<float> x = musicLike(rate * 3 + 777, rate, 5);
    const FrameRun one = runFrames(x, rate, 1);
    for (int workers : {2, 5, 6}) {
        const FrameRun many = runFrames(x, rate, workers);
        EXPECT_TRUE(sameBits(one.data.bandDb, many.data.bandDb)) << workers << " workers";
        EXPECT_TRUE(sameBits(one.data.energyDb, many.data.energyDb)) << workers << " workers";
        EXPECT_TRUE(sameBits(one.data.flux, many.data.flux)) << workers << " workers";
        EXPECT_TRUE(sameBits(one.data.centroidHz, many.data.centroidHz)) << workers << " workers";
        EXPECT_TRUE(sameBits(one.data.onsetStrength, many.data.onsetStrength)) << workers << " workers";
        EXPECT_TRUE(sameBits(one.data.chroma, many.data.chroma)) << workers << " workers";
        for (size_t k = 0; k < 16; ++k)
            EXPECT_NEAR(one.data.bandPowerSum[k], many.data.bandPowerSum[k], 1e-9 * one.data.bandPowerSum[k]);
    }
}

TEST(FrameStage, ThreadsThatCannotStartLeaveTheSameResult) {
    const unsigned int rate = 48000;
    const std::vector<float> x = musicLike(rate * 2, rate, 9);
    const FrameRun normal = runFrames(x, rate, 4);
    // 0: no thread at all; 1: only the pitch-class thread; 3: the last two frame shares fail.
    for (int limit : {0, 1, 3}) {
        const FrameRun limited = runFrames(x, rate, 4, limit);
        EXPECT_TRUE(sameBits(normal.data.bandDb, limited.data.bandDb)) << "limit " << limit;
        EXPECT_TRUE(sameBits(normal.data.flux, limited.data.flux)) << "limit " << limit;
        EXPECT_TRUE(sameBits(normal.data.chroma, limited.data.chroma)) << "limit " << limit;
        EXPECT_EQ(normal.data.bandPowerSum, limited.data.bandPowerSum) << "limit " << limit;
    }
}

// Maps as the system does while `mapsLeft` lasts, then fails as a map does for want of memory.
std::atomic<int> mapsLeft{0};
void* scarceMap(size_t bytes) {
    if (mapsLeft.fetch_sub(1) <= 0) throw std::bad_alloc();
    return mapRoom(bytes);
}

// A room whose part cannot be had whole fails its job and keeps nothing of the part: the next
// job, with memory back, makes the part again and gives the bits a fresh room gives.
TEST(FrameStage, RoomPartThatCannotBeHadIsMadeAgainWhole) {
    const std::vector<float> mono = musicLike(kChromaSize + 8 * 24000, 48000, 12);
    const FrameSetup setup = makeFrameSetup(48000);
    const int n = int(frameCountOf(mono.size()));
    struct Result {
        FrameStageData data;
        std::array<double, 12> values[kFftLanes] = {};
        bool counts[kFftLanes] = {};
    };
    const float* x[kFftLanes];
    for (size_t l = 0; l < kFftLanes; ++l) x[l] = mono.data() + l * setup.chromaStep;
    const struct {
        const char* part;
        int maps;
        std::function<void(LaneRoom&, Result&)> job;
        std::vector<const MappedVector<float>*> (*parts)(const LaneRoom&);
        std::function<bool(const Result&, const Result&)> same;
    } cases[] = {
        {"frame part", 5, [&](LaneRoom& room, Result& r) { computeFrames(setup, mono.data(), 0, 1, n, r.data, room); },
         [](const LaneRoom& room) { return std::vector{&room.re, &room.im, &room.mag, &room.logMag, &room.prevLogMag}; },
         [](const Result& a, const Result& b) {
             return sameBits(a.data.bandDb, b.data.bandDb) && sameBits(a.data.bandPower, b.data.bandPower) &&
                    sameBits(a.data.energyDb, b.data.energyDb) && sameBits(a.data.flux, b.data.flux) &&
                    sameBits(a.data.centroidHz, b.data.centroidHz);
         }},
        {"pitch-class part", 2, [&](LaneRoom& room, Result& r) { chromaFrames(setup, x, kFftLanes, r.values, r.counts, room); },
         [](const LaneRoom& room) { return std::vector{&room.chromaRe, &room.chromaIm}; },
         [](const Result& a, const Result& b) {
             return std::memcmp(a.values, b.values, sizeof a.values) == 0 && std::memcmp(a.counts, b.counts, sizeof a.counts) == 0;
         }},
    };
    for (const auto& c : cases) {
        Result want{emptyFrameData(n)};
        {
            LaneRoom fresh;
            c.job(fresh, want);
        }
        for (int allowed = 0; allowed < c.maps; ++allowed) {
            SCOPED_TRACE(std::string(c.part) + ", " + std::to_string(allowed) + " maps allowed");
            LaneRoom room(scarceMap);
            Result got{emptyFrameData(n)};
            mapsLeft = allowed;
            EXPECT_THROW(c.job(room, got), std::bad_alloc);
            for (const MappedVector<float>* part : c.parts(room)) EXPECT_EQ(part->capacity(), 0u);
            mapsLeft = c.maps;
            c.job(room, got);
            EXPECT_TRUE(c.same(got, want));
        }
    }
}

// A frame share whose room cannot be had, on a thread of its own or on the calling thread,
// fails the stage on the calling thread once every share has ended, instead of ending the
// program; with the last map it needs the stage gives what it gives with memory to spare.
TEST(FrameStage, ShareThatFailsFailsTheStageOnTheCallingThread) {
    const unsigned int rate = 48000;
    const std::vector<float> x = musicLike(rate * 2, rate, 13);
    const int workers = 3, maps = 2 + 5 * workers;  // the pitch-class room, then each frame room
    const FrameRun normal = runFrames(x, rate, workers);
    // -1: every share on a thread; 0: all on the calling thread; 2: the last two frame shares.
    for (int limit : {-1, 0, 2}) {
        for (int allowed = 0; allowed <= maps; ++allowed) {
            SCOPED_TRACE("thread limit " + std::to_string(limit) + ", " + std::to_string(allowed) + " maps allowed");
            FrameRun run;
            run.analysis.hopSeconds = 512.0 / rate;
            run.data.threadStartLimit = limit;
            mapsLeft = allowed;
            if (allowed < maps) {
                EXPECT_THROW(analyzeFrames(run.analysis, x, rate, run.data, workers, scarceMap), std::bad_alloc);
                continue;
            }
            analyzeFrames(run.analysis, x, rate, run.data, workers, scarceMap);
            EXPECT_TRUE(sameBits(normal.data.bandDb, run.data.bandDb));
            EXPECT_TRUE(sameBits(normal.data.onsetStrength, run.data.onsetStrength));
            EXPECT_TRUE(sameBits(normal.data.chroma, run.data.chroma));
            EXPECT_EQ(normal.data.bandPowerSum, run.data.bandPowerSum);
        }
    }
}

// What each frame's values are, worked out one frame at a time with the plain transform: the
// frame stage, which transforms eight frames side by side, must give exactly these bits.
struct OneFrame {
    float energyDb, flux, centroidHz;
    std::array<float, 16> bandDb;
    std::array<double, 16> bandPower;
};

std::vector<OneFrame> frameByFrame(const std::vector<float>& mono, unsigned int rate) {
    const FrameSetup setup = makeFrameSetup(rate);
    const size_t n = frameCountOf(mono.size());
    std::vector<OneFrame> out(n);
    std::vector<float> re(2048), im(2048), mag(1024), logMag(768), prev(768, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const float* x = mono.data() + i * 512;
        double energy = 0.0;
        for (size_t s = 0; s < 2048; ++s) {
            energy += x[s] * x[s];
            re[s] = x[s] * setup.window[s];
            im[s] = 0.0f;
        }
        fftSplit(re.data(), im.data(), 2048);
        double flux = 0.0, weighted = 0.0, total = 0.0;
        for (size_t j = 1; j < 1024; ++j) {
            mag[j] = float(std::sqrt(double(re[j]) * re[j] + double(im[j]) * im[j])) / 1024.0f;
            weighted += setup.binHz[j] * mag[j];
            total += mag[j];
            if (j < 768) {
                logMag[j] = log1pf(1000.0f * mag[j]);
                if (logMag[j] - prev[j] > 0.0f) flux += logMag[j] - prev[j];
            }
        }
        std::swap(logMag, prev);
        OneFrame& f = out[i];
        f.energyDb = 10.0f * log10f(float(energy / 2048) + 1e-9f);
        f.flux = float(flux);
        f.centroidHz = total > 1e-9 ? float(weighted / total) : 0.0f;
        for (size_t k = 0; k < 16; ++k) {
            double sum = 0.0;
            for (int b = setup.bandEdges[k]; b < setup.bandEdges[k + 1]; ++b) sum += re[b] * re[b] + im[b] * im[b];
            f.bandPower[k] = sum / double(setup.bandEdges[k + 1] - setup.bandEdges[k]);
            f.bandDb[k] = 10.0f * log10f(1e-10f + float(f.bandPower[k]));
        }
    }
    return out;
}

TEST(FrameStage, EveryFrameHasTheBitsOfItsOwnTransform) {
    struct Case {
        const char* name;
        unsigned int rate;
        std::vector<float> mono;
    };
    std::vector<Case> cases;
    cases.push_back({"music, 48 kHz", 48000, musicLike(48000 * 2 + 300, 48000, 3)});
    cases.push_back({"music, 44.1 kHz", 44100, musicLike(44100 * 2, 44100, 4)});
    cases.push_back({"music, 22.05 kHz", 22050, musicLike(22050 * 3 + 1, 22050, 6)});
    // Silence with single clicks: most bins zero, the log magnitudes' steps all at once.
    std::vector<float> clicks(48000, 0.0f);
    for (size_t i = 1000; i < clicks.size(); i += 7919) clicks[i] = 1.0f;
    cases.push_back({"clicks in silence", 48000, clicks});
    // Full-scale square wave and noise at the edge of the smallest normal floats.
    std::vector<float> loud(30000), faint(30000);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < loud.size(); ++i) {
        loud[i] = (i / 37) % 2 ? 1.0f : -1.0f;
        faint[i] = u(rng) * 1e-36f;
    }
    cases.push_back({"full-scale square", 48000, loud});
    cases.push_back({"faint noise", 48000, faint});

    LaneRoom room;  // one room for every range, as a worker keeps it from job to job
    for (const Case& c : cases) {
        const std::vector<OneFrame> want = frameByFrame(c.mono, c.rate);
        const int n = int(want.size());
        ASSERT_GT(n, 40) << c.name;
        const FrameSetup setup = makeFrameSetup(c.rate);
        // Ranges of every length around the batch size, starting at frame 0 and inside.
        for (const auto& range : std::vector<std::pair<int, int>>{
                 {0, n}, {0, 1}, {1, 2}, {3, 10}, {5, 14}, {7, 24}, {9, 26}, {n - 17, n}, {n - 1, n}}) {
            FrameStageData data = emptyFrameData(n);
            computeFrames(setup, c.mono.data(), 0, range.first, range.second, data, room);
            for (int i = range.first; i < range.second; ++i) {
                const OneFrame& f = want[size_t(i)];
                const size_t at = size_t(i);
                const bool same = std::memcmp(&f.energyDb, &data.energyDb[at], 4) == 0 &&
                                  std::memcmp(&f.flux, &data.flux[at], 4) == 0 &&
                                  std::memcmp(&f.centroidHz, &data.centroidHz[at], 4) == 0 &&
                                  std::memcmp(f.bandDb.data(), &data.bandDb[at * 16], 16 * 4) == 0 &&
                                  std::memcmp(f.bandPower.data(), &data.bandPower[at * 16], 16 * 8) == 0;
                ASSERT_TRUE(same) << c.name << ", frames " << range.first << " to " << range.second << ": frame "
                                  << i << " flux " << data.flux[at] << " against " << f.flux;
            }
        }
    }
}

// The pitch-class profile worked out one frame at a time with the plain transform, summed in
// frame order: the frame stage, which transforms eight of these frames side by side, must
// give exactly these bits.
std::array<double, 12> chromaFrameByFrame(const std::vector<float>& mono, unsigned int rate) {
    const FrameSetup setup = makeFrameSetup(rate);
    std::array<double, 12> total{};
    std::vector<float> re(kChromaSize), im(kChromaSize);
    for (size_t start = 0; start + kChromaSize < mono.size(); start += setup.chromaStep) {
        for (size_t s = 0; s < size_t(kChromaSize); ++s) {
            re[s] = mono[start + s] * setup.chromaWindow[s];
            im[s] = 0.0f;
        }
        fftSplit(re.data(), im.data(), kChromaSize);
        double frame[12] = {};
        for (size_t b = 0; b < setup.chromaBins.size(); ++b) {
            const size_t bin = size_t(setup.chromaBins[b]);
            const float m = float(std::sqrt(double(re[bin]) * re[bin] + double(im[bin]) * im[bin]));
            frame[setup.chromaClass[b]] += double(m) * setup.chromaWeight[b];
        }
        double sum = 0.0;
        for (double v : frame) sum += v;
        if (!(sum > 1e-9)) continue;
        for (size_t c = 0; c < 12; ++c) total[c] += frame[c] / sum;
    }
    return total;
}

TEST(FrameStage, PitchClassesHaveTheBitsOfOneFrameAtATime) {
    // Frame counts around the batch of eight, a frame with nothing in it among the others, and
    // the rates whose step is not a whole number of hops.
    std::vector<float> gap = musicLike(48000 * 6, 48000, 8);
    std::fill(gap.begin() + 48000 * 2, gap.begin() + 48000 * 4, 0.0f);
    const struct {
        const char* name;
        unsigned int rate;
        std::vector<float> mono;
    } cases[] = {
        {"1 frame", 48000, musicLike(kChromaSize + 1, 48000, 2)},
        {"8 frames", 48000, musicLike(kChromaSize + 7 * 24000 + 1, 48000, 3)},
        {"9 frames", 48000, musicLike(kChromaSize + 8 * 24000 + 1, 48000, 4)},
        {"44.1 kHz", 44100, musicLike(44100 * 7 + 5, 44100, 5)},
        {"22.05 kHz", 22050, musicLike(22050 * 9, 22050, 6)},
        {"2 s of silence inside", 48000, gap},
    };
    for (const auto& c : cases) {
        const std::array<double, 12> want = chromaFrameByFrame(c.mono, c.rate);
        EXPECT_GT(want[0] + want[5] + want[9], 0.0) << c.name;
        const FrameRun run = runFrames(c.mono, c.rate, 2);
        EXPECT_EQ(std::memcmp(want.data(), run.data.chroma.data(), sizeof want), 0) << c.name;
    }
}

// A lane room's memory is the system's again once the room goes, so that nothing of it stays
// resident in the allocator's pool of the thread that ran the jobs.
TEST(FrameStage, LaneRoomGoesBackToTheSystemWithTheRoom) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "under AddressSanitizer the room comes from the allocator";
#endif
    const std::vector<float> mono = musicLike(kChromaSize + 8 * 24000, 48000, 7);
    const FrameSetup setup = makeFrameSetup(48000);
    const int n = int(frameCountOf(mono.size()));
    FrameStageData data = emptyFrameData(n);
    std::vector<std::pair<uintptr_t, size_t>> parts;
    {
        LaneRoom room;
        computeFrames(setup, mono.data(), 0, 0, n, data, room);
        const float* x[kFftLanes];
        for (size_t l = 0; l < kFftLanes; ++l) x[l] = mono.data() + l * setup.chromaStep;
        std::array<double, 12> values[kFftLanes];
        bool counts[kFftLanes];
        chromaFrames(setup, x, kFftLanes, values, counts, room);
        for (const MappedVector<float>* part : {&room.re, &room.im, &room.mag, &room.logMag, &room.chromaRe, &room.chromaIm}) {
            ASSERT_FALSE(part->empty());
            parts.push_back({uintptr_t(part->data()), part->capacity() * sizeof(float)});
        }
    }
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (const auto& [at, bytes] : parts) {
        EXPECT_EQ(at % page, 0u);
        std::vector<unsigned char> resident((bytes + page - 1) / page);
        // Pages that are mapped give 0; those that no longer are, ENOMEM.
        errno = 0;
        EXPECT_EQ(mincore(reinterpret_cast<void*>(at), bytes, resident.data()), -1) << bytes << " bytes";
        EXPECT_EQ(errno, ENOMEM);
    }
}

TEST(FrameStage, HardwareRuleForTheWorkerCount) {
    const int t = frameWorkerCount();
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 6);
}

}  // namespace
