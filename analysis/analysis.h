// The analysis of one song: the record that analyzeAudio fills from the mono mix, its element
// records, and the time queries the viewer asks while the song plays. The record is written
// once on the loading thread and read-only afterwards, so every query here is lock-free and
// has a defined answer for an empty (unanalysable) record.
#pragma once

#include <cmath>
#include <complex>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/exact_float.h"

// Frames of 2048 mono samples taken every 512 samples.
constexpr int kFrameSize = 2048;
constexpr int kHopSize = 512;

struct FrameFeatures {
    float bands[16] = {};
    float low = 0;
    float mid = 0;
    float high = 0;
    float loudness = 0;
    float onset = 0;
};

enum SectionKind : int32_t { INTRO = 0, VERSE = 1, BUILD = 2, CHORUS = 3, DROP = 4, BREAK = 5, OUTRO = 6 };

struct Segment {
    double start = 0;
    double end = 0;
    int32_t kind = INTRO;
    int32_t group = 0;
    float energy = 0;
    float rise = 0;
    float highs = 0;
    bool movedStart = false;
};

struct Analysis {
    double hopSeconds = 0.02;
    std::vector<FrameFeatures> frames;
    std::vector<float> intensity;
    std::vector<double> beats;
    int32_t downbeatPhase = 0;
    std::vector<Segment> segments;
    float bpm = 120;
    double anchorBeat = 0;
    int32_t key = 0;
    bool minor = false;
    float brightness = 0.5f;
    float bass = 0.5f;
    float air = 0.5f;
    float dynamics = 0.5f;
    float density = 0.5f;
    float duration = 0;
    uint64_t fingerprint = 0;
    std::vector<double> sectionStarts;
};

// One loaded song: its trimmed stereo samples and their analysis. The song loader
// (library/track.h, loadTrack) builds it once; everyone after it shares it read-only through
// std::shared_ptr. It lives here so that what reads a song (the sample picks) needs no loader.
struct Track {
    std::string path;
    std::string title;
    std::vector<float> samples;  // interleaved stereo, silence trimmed
    uint32_t sampleRate = 48000;
    Analysis analysis;
};

const char* sectionName(int kind);
std::string keyName(int key, bool minor);

FrameFeatures frameAt(const Analysis& analysis, double t);
int segmentAt(const Analysis& analysis, double t);
double beatPositionAt(const Analysis& analysis, double t);
float intensityAt(const Analysis& analysis, double t);
int sectionIndexAt(const Analysis& analysis, double t);
float sectionProgressAt(const Analysis& analysis, double t);

// Samples that are not finite count as silence, and every sample is held within
// +-kSampleLimit (60 dB above full scale, far past any recording), so that no square or sum
// over a song can overflow. The analysis reads its input this way; so does the song loader.
constexpr float kSampleLimit = 1000.0f;
inline float saneSample(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return x > kSampleLimit ? kSampleLimit : x < -kSampleLimit ? -kSampleLimit : x;
}

// The whole analysis of a song's mono signal at sampleRate. `workers` <= 0 uses the hardware
// rule for the frame stage; the result depends on it only in the last bits of sums.
Analysis analyzeAudio(const std::vector<float>& mono, unsigned int sampleRate, int workers = 0);

// The same analysis for a song that is still arriving, read from the song's own samples: its
// stereo frames are appended to `stereo`, the caller's buffer, which nothing else touches
// until finish(); meanwhile the frame stage works on every frame whose window is complete,
// mixing each frame's mono value, (left + right) * 0.5f, where a transform reads it. finish()
// runs what needs the whole song. The record equals analyzeAudio of the mono mix of all the
// frames with the same `workers`; the frames are taken as they are, so the caller gives
// finite ones. Room already reserved in `stereo` is used first (a length hint), more arrives
// fine. Destroying an unfinished stream stops and joins its workers.
class AnalysisStream {
public:
    AnalysisStream(std::vector<float>& stereo, unsigned int sampleRate, int workers = 0);
    ~AnalysisStream();
    AnalysisStream(const AnalysisStream&) = delete;
    AnalysisStream& operator=(const AnalysisStream&) = delete;

    void append(const float* frames, size_t count);  // stereo frames
    // Frames that belong to the song only if more come after them: stored where append()
    // would put them, but analysed only once append() brings frames after them. finish()
    // drops those still held, and the buffer ends where the appended frames end.
    void hold(const float* frames, size_t count);
    size_t size() const;  // frames appended, those held since the last append() not counted
    Analysis finish();

    struct State;

private:
    std::unique_ptr<State> state;
};

// Asks for a large buffer to be backed by small pages, even where the system would give it
// huge ones: they cost less to make resident.
void keepSmallPages(void* data, size_t bytes);

// Signal primitives shared by every stage.
float percentile(std::vector<float> values, float q);
void fft(std::complex<float>* first, std::complex<float>* last);
// The same transform on split parts: n real parts at `re`, n imaginary parts at `im`.
void fftSplit(float* re, float* im, size_t n);
std::vector<float> movingAverage(const std::vector<float>& values, int radius);
