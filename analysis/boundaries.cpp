// Section boundaries: where timbre and level (novelty of the band levels and loudness) or the
// intensity curve change most, snapped to bar starts and kept well apart. Also votes the
// downbeat phase. Songs of 16 beats or more are refined afterwards (refine.cpp); for shorter
// ones the selection made here is final.
#include <algorithm>
#include <cmath>

#include "analysis/structure.h"

// Keeps index i when values[i] is at least threshold and nothing within radius on either side is
// strictly greater, so every index of a flat top is kept. For example, {0.5, 0.5} with threshold
// 0.4 and radius 1 gives both 0 and 1. A NaN value fails the threshold test and is skipped.
std::vector<int> localMaxima(const std::vector<float>& values, float threshold, int radius) {
    std::vector<int> out;
    const int count = int(values.size());
    for (int i = 0; i < count; ++i) {
        if (!(values[i] >= threshold)) continue;
        const int lo = std::max(0, i - radius), hi = std::min(count, i + radius + 1);
        bool peak = true;
        for (int j = lo; j < hi && peak; ++j) peak = !(values[j] > values[i]);
        if (peak) out.push_back(i);
    }
    return out;
}

// Orders higher scores first; selectBoundaries uses it to decide which candidate claims a spot
// first.
bool candidateBefore(const BoundaryCandidate& a, const BoundaryCandidate& b) { return a.score > b.score; }

namespace {

// Frames in six seconds. At 48 kHz, hopSeconds is 512/48000, so 6/0.0106667 = 562.5, which
// truncates to 562.
int windowFrames(const Analysis& analysis) { return int(6 / analysis.hopSeconds); }

// Probe points W, W + 8, ... while the window after them still fits.
std::vector<int> probePoints(int frameCount, int window) {
    std::vector<int> out;
    if (window < 0) return out;
    // Each probe has W whole frames on both sides, so P[t - W] and P[t + W] stay within the N + 1
    // prefix entries. For example, N = 1200 and W = 562 give probes 562, 570, ..., 634. Counting
    // in long long keeps t + window from overflowing.
    for (long long t = window; t + window < frameCount; t += 8) out.push_back(int(t));
    return out;
}

// Six seconds counted in probes rather than frames, because probes are 8 frames apart. At 48 kHz,
// 6/(8·0.0106667) gives 70.
int peakRadius(const Analysis& analysis) { return int(6 / (8 * analysis.hopSeconds)); }

}  // namespace

std::vector<BoundaryCandidate> noveltyCandidates(const Analysis& analysis, const StructureData& structure) {
    const int N = int(analysis.frames.size());
    const int W = windowFrames(analysis);
    const std::vector<int> probes = probePoints(N, W);
    std::vector<BoundaryCandidate> out;
    // Both the probes and the prefix rows that findBoundaries builds are needed; without either,
    // no novelty candidates are made.
    if (probes.empty() || int(structure.featurePrefix.size()) != kStructureFeatures) return out;

    const double width = std::max(1, W);
    std::vector<float> novelty;
    novelty.reserve(probes.size());
    for (int t : probes) {
        double sum = 0;
        for (const std::vector<double>& P : structure.featurePrefix) {
            // Prefix differences give each feature's mean over the W frames before t and over the
            // W frames after it.
            const double before = (P[t] - P[t - W]) / width;
            const double after = (P[t + W] - P[t]) / width;
            sum += (before - after) * (before - after);
        }
        // The novelty is the Euclidean distance between those two mean feature vectors.
        novelty.push_back(float(std::sqrt(sum)));
    }

    // Standardised in single precision, population deviation.
    const float count = float(novelty.size());
    float total = 0;
    for (float v : novelty) total += v;
    const float m = total / count;
    float squares = 0;
    for (float v : novelty) squares += (v - m) * (v - m);
    const float s = std::sqrt(squares / count);
    // The epsilon keeps a flat curve finite. There s is 0, every value becomes 0, and none reaches
    // the 0.4 threshold.
    for (float& v : novelty) v = (v - m) / (s + 0.000001f);

    // Peaks are found in standard deviations above the mean novelty. The candidate time is the
    // probe's frame times hopSeconds.
    for (int i : localMaxima(novelty, 0.4f, peakRadius(analysis)))
        out.push_back({probes[i] * analysis.hopSeconds, novelty[i]});
    return out;
}

std::vector<BoundaryCandidate> intensityCandidates(const Analysis& analysis, const StructureData& structure) {
    const int N = int(analysis.frames.size());
    const std::vector<int> probes = probePoints(N, windowFrames(analysis));
    std::vector<BoundaryCandidate> out;
    if (probes.empty() || int(structure.intensityPrefix.size()) != N + 1) return out;

    // About four seconds of frames. The mean intensity up to r frames after t is compared with the
    // mean up to r frames before.
    const int r = int(4 / analysis.hopSeconds);
    const std::vector<double>& I = structure.intensityPrefix;
    std::vector<float> change;
    change.reserve(probes.size());
    for (int t : probes) {
        // Unlike the novelty windows these are cut at the ends of the song.
        const int hi = int(std::min<long long>(N, (long long)t + r));
        const int lo = int(std::max<long long>(0, (long long)t - r));
        const double after = (I[hi] - I[t]) / std::max(1, hi - t);
        const double before = (I[t] - I[lo]) / std::max(1, t - lo);
        change.push_back(float(std::fabs(after - before)));
    }
    for (int i : localMaxima(change, 0.22f, peakRadius(analysis)))
        out.push_back({probes[i] * analysis.hopSeconds, 6.0f * change[i]});
    return out;
}

int voteDownbeatPhase(const Analysis& analysis) {
    const int N = int(analysis.frames.size());
    if (N == 0) return 0;
    // Frame low and onset values are clamped to 0..1, so every phase sum is at least 0 and beats
    // -1. Phase 0 is always taken first.
    float best = -1;
    int phase = 0;
    for (int ph = 0; ph < 4; ++ph) {
        float sum = 0;
        for (size_t i = ph; i < analysis.beats.size(); i += 4) {
            const FrameFeatures& f = analysis.frames[frameOf(analysis.beats[i], analysis.hopSeconds, 0, N - 1)];
            sum += f.low + f.onset;
        }
        // Strictly greater, so the lowest phase wins ties.
        if (sum > best) {
            best = sum;
            phase = ph;
        }
    }
    return phase;
}

double snapToBar(double t, const std::vector<double>& beats, int phase) {
    double nearest = 1e9;
    double at = t;
    // Beats phase, phase + 4, ... are taken as bar starts; a negative phase is read as 0.
    for (size_t i = std::max(0, phase); i < beats.size(); i += 4) {
        const double d = std::fabs(beats[i] - t);
        if (d < nearest) {  // the earlier bar start wins a tie
            nearest = d;
            at = beats[i];
        }
    }
    // Snaps only within 2.5 s. For example, t = 30.2 with bar starts at 28 and 30 gives 30; when
    // every bar start is 2.5 s or more away, t is kept.
    return nearest < 2.5 ? at : t;
}

std::vector<double> selectBoundaries(std::vector<BoundaryCandidate> candidates, const std::vector<double>& beats,
                                     int phase, double duration) {
    // Stable, so that candidates of equal score keep their probe order (novelty first).
    std::stable_sort(candidates.begin(), candidates.end(), candidateBefore);
    std::vector<double> accepted;
    for (const BoundaryCandidate& c : candidates) {
        const double t = snapToBar(c.time, beats, phase);
        // Drops boundaries within 6 s of either end of the song, and NaN times.
        if (!(6 < t && t < duration - 6)) continue;
        bool apart = true;
        // Each accepted boundary must be 8 s or more from every one before it. Candidates scored
        // 2.0 at 40 s and 1.5 at 45 s keep only 40.
        for (double a : accepted) apart = apart && std::fabs(a - t) >= 8;
        if (apart) accepted.push_back(t);
    }
    std::sort(accepted.begin(), accepted.end());
    return accepted;
}

void findBoundaries(Analysis& analysis, StructureData& structure) {
    const int N = int(analysis.frames.size());

    // Row f holds running sums with P[0] = 0. Rows 0–15 are the bands, and any later row is twice
    // the loudness, so loudness weighs double in the novelty distance.
    structure.featurePrefix.assign(kStructureFeatures, std::vector<double>(size_t(N) + 1, 0.0));
    for (int f = 0; f < kStructureFeatures; ++f) {
        std::vector<double>& P = structure.featurePrefix[f];
        for (int i = 0; i < N; ++i) {
            const FrameFeatures& fr = analysis.frames[i];
            const float value = f < 16 ? fr.bands[f] : 2 * fr.loudness;
            P[i + 1] = P[i] + double(value);
        }
    }
    std::vector<BoundaryCandidate> candidates = noveltyCandidates(analysis, structure);

    structure.intensityPrefix.assign(size_t(N) + 1, 0.0);
    for (int i = 0; i < N; ++i) {
        // Frames past the end of the intensity curve count as 0.
        const double v = size_t(i) < analysis.intensity.size() ? double(analysis.intensity[i]) : 0.0;
        structure.intensityPrefix[i + 1] = structure.intensityPrefix[i] + v;
    }
    const std::vector<BoundaryCandidate> changes = intensityCandidates(analysis, structure);
    candidates.insert(candidates.end(), changes.begin(), changes.end());

    // With fewer than 8 beats the phase is not voted and keeps the value already in the record.
    if (analysis.beats.size() >= 8) analysis.downbeatPhase = voteDownbeatPhase(analysis);

    structure.boundaries =
        selectBoundaries(std::move(candidates), analysis.beats, analysis.downbeatPhase, double(analysis.duration));
    structure.sharpChangeTimes.clear();
}
