// Line-clear sample picks: every beat-grid span of the right length is scored from the frame
// features under it, the best span of each kind is moved onto a nearby transient and cut out
// of the track with short fades. Nothing is allocated but the returned picks and their clips,
// and every read of the track's samples stays inside it whatever the start or the rate.
#include "analysis/picks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

// trunc(x) as an integer, held inside [lo, hi]; NaN gives lo. Converting an out-of-range
// double is undefined, so the bounds are applied before the conversion.
int64_t truncInside(double x, int64_t lo, int64_t hi) {
    if (!(x > double(lo))) return lo;
    if (!(x < double(hi))) return hi;
    return int64_t(std::trunc(x));
}

int groupSize(const std::vector<Segment>& segments, int32_t group) {
    if (group < 0) return 0;
    int count = 0;
    for (const Segment& seg : segments)
        if (seg.group == group) ++count;
    return count;
}

float hookWeight(int32_t kind) {
    switch (kind) {
        case VERSE: return 0.55f;
        case BUILD: return 0.6f;
        case CHORUS:
        case DROP: return 1.0f;
        default: return 0.35f;
    }
}

struct Candidate {
    double start = 0;
    double end = 0;
    int segment = 0;
    float score = -1.0f;
    char description[160] = {};
};

// Moves a start onto the sharpest rise of a 1 ms energy envelope from 10 ms before to 70 ms
// after it. The envelope is kept as a rolling window of three hops, so no buffer is needed.
double alignToTransient(const std::vector<float>& samples, uint32_t rate, double s) {
    const int64_t frames = int64_t(samples.size() / 2);
    const int64_t hop = rate < 2000 ? 1 : int64_t(rate / 1000);
    const int64_t first = truncInside((s - 0.01) * double(rate), 0, frames);
    const int64_t last = truncInside((s + 0.07) * double(rate), 0, frames);
    const int64_t count = (last - first) / hop;
    if (count <= 7) return s;

    float previous[3] = {};  // E[k-1], E[k-2], E[k-3]
    float bestRise = 1.0f;
    int64_t bestHop = -1;
    for (int64_t k = 0; k < count; ++k) {
        double sum = 0;
        const int64_t from = first + k * hop;
        for (int64_t f = from; f < from + hop; ++f) {
            const float x = (samples[size_t(2 * f)] + samples[size_t(2 * f + 1)]) * 0.5f;
            sum += double(x * x);
        }
        const float level = logf(float(sum / double(hop)) + 1e-7f);
        if (k >= 3) {
            const float high = std::max(previous[0], std::max(previous[1], previous[2]));
            const float low = std::min(previous[0], std::min(previous[1], previous[2]));
            const float rise = level - 0.5f * (high + low);
            if (rise > bestRise) {
                bestRise = rise;
                bestHop = k;
            }
        }
        previous[2] = previous[1];
        previous[1] = previous[0];
        previous[0] = level;
    }
    if (bestHop < 0) return s;
    return double(first + hop * (bestHop - 2)) / double(rate);
}

// Copies [s, s + length) of the track, clipped to the track, with a linear 2 ms fade-in and a
// half-cosine fade-out, so that both ends of the clip are silent and it never clicks.
ClipBuffer cutClip(const std::vector<float>& samples, uint32_t rate, double s, double length) {
    auto clip = std::make_shared<std::vector<float>>();
    const int64_t frames = int64_t(samples.size() / 2);
    const double r = double(rate);
    const uint64_t o = uint64_t(truncInside(std::max(0.0, s * r), 0, frames));
    const uint64_t e = uint64_t(truncInside((s + length) * r, 0, frames));
    if (o >= e) return clip;
    const uint64_t c = e - o;
    clip->assign(samples.begin() + ptrdiff_t(2 * o), samples.begin() + ptrdiff_t(2 * e));

    const uint64_t fadeIn = rate < 1000 ? 1 : uint64_t(rate / 500);
    uint64_t fadeOut = uint64_t(truncInside(std::min(0.35, 0.3 * length) * r, 0, INT64_MAX));
    if (fadeOut == 0) fadeOut = 1;
    for (uint64_t k = 0; k < c; ++k) {
        const uint64_t q = c - 1 - k;
        const float in = k < fadeIn ? float(k) / float(fadeIn) : 1.0f;
        const float out = q < fadeOut ? 0.5f - 0.5f * cosf(3.1415927f * float(q) / float(fadeOut)) : 1.0f;
        const float gain = in * out;
        (*clip)[size_t(2 * k)] *= gain;
        (*clip)[size_t(2 * k + 1)] *= gain;
    }
    return clip;
}

}  // namespace

const char* sampleKindName(int kind) {
    static const char* const names[] = {"HIT", "LOW", "TONE", "HOOK"};
    return unsigned(kind) < 4 ? names[kind] : "";
}

std::vector<SamplePick> pickSamples(const Track& track) {
    std::vector<SamplePick> picks;
    const Analysis& analysis = track.analysis;
    const auto& beats = analysis.beats;
    const auto& frames = analysis.frames;
    const auto& segments = analysis.segments;
    if (beats.size() < 16 || frames.empty() || segments.empty()) return picks;
    picks.reserve(4);

    const double trackSeconds = double(track.samples.size() / 2) / double(track.sampleRate);
    const double h = analysis.hopSeconds;
    const int frameCount = int(std::min<size_t>(frames.size(), INT32_MAX));
    const auto& intensityCurve = analysis.intensity;
    // A hand-made record may carry fewer intensity values than frames; the missing ones count as 0.
    auto intensityOf = [&](int j) { return size_t(j) < intensityCurve.size() ? intensityCurve[size_t(j)] : 0.0f; };

    // The section of each earlier pick: a later kind taken from the same section scores less.
    std::array<int, 4> used{};
    size_t usedCount = 0;

    static const SampleKind order[] = {HOOK, HIT, LOW, TONE};
    static const int lengths[] = {4, 1, 2, 2};
    for (int o = 0; o < 4; ++o) {
        const SampleKind kind = order[o];
        const int beatsLong = lengths[o];
        Candidate best;

        for (size_t i = 0; i + size_t(beatsLong) < beats.size(); ++i) {
            const int position = int(((int64_t(i) - analysis.downbeatPhase) % 4 + 4) % 4);
            if (kind == HOOK && position != 0) continue;
            if ((kind == LOW || kind == TONE) && position % 2 != 0) continue;
            const double start = beats[i];
            const double end = beats[i + size_t(beatsLong)];
            if (start < 1.0) continue;
            if (end > trackSeconds - 1.0) continue;
            // Twice the candidate's own beat length on both sides of every earlier pick.
            const double margin = 2.0 * (end - start) / beatsLong;
            bool near = false;
            for (const SamplePick& pick : picks)
                if (start < pick.end + margin && end > pick.start - margin) near = true;
            if (near) continue;

            const int m = segmentAt(analysis, (start + end) * 0.5);
            const Segment& section = segments[size_t(m)];

            const int a = int(truncInside(start / h, 0, frameCount - 1));
            const int b = std::min(int(std::max<int64_t>(truncInside(end / h, 0, frameCount), a + 1)), frameCount);
            const int n = b - a;
            const int attackEnd = std::min(a + 4, b);
            const int tailStart = a + int(int64_t(3) * n / 4);

            float loudSum = 0, onsetSum = 0, lowSum = 0, midSum = 0, highSum = 0, intensitySum = 0;
            float attack = 0, peak = 0, afterSum = 0, tailSum = 0, change = 0;
            for (int j = a; j < b; ++j) {
                const FrameFeatures& f = frames[size_t(j)];
                loudSum += f.loudness;
                onsetSum += f.onset;
                lowSum += f.low;
                midSum += f.mid;
                highSum += f.high;
                intensitySum += intensityOf(j);
                if (j < attackEnd) {
                    attack = std::max(attack, f.onset);
                    peak = std::max(peak, f.loudness);
                } else {
                    afterSum += f.onset;
                }
                if (j >= tailStart) tailSum += f.loudness;
                if (j > a) {
                    const FrameFeatures& g = frames[size_t(j - 1)];
                    for (int k = 0; k < 16; ++k) change += std::fabs(f.bands[k] - g.bands[k]);
                }
            }
            const float count = float(n);
            const float loud = loudSum / count;
            const float onset = onsetSum / count;
            const float low = lowSum / count;
            const float mid = midSum / count;
            const float high = highSum / count;
            const float intensity = intensitySum / count;
            const float after = afterSum / float(std::max(1, b - attackEnd));
            const float tail = tailSum / float(std::max(1, b - tailStart));
            const float steady =
                std::clamp(1.0f - change / float(std::max(1, n - 1)) * 0.0625f * 6.0f, 0.0f, 1.0f);

            if (loud < 0.25f) continue;

            float score = 0;
            switch (kind) {
                case HIT:
                    score = std::clamp(peak - tail + 0.6f, 0.2f, 1.2f) *
                            ((1.0f - 0.8f * after) * attack * sqrtf(loud)) * (0.4f * intensity + 0.6f);
                    break;
                case LOW:
                    score = sqrtf(loud) *
                            (std::clamp(1.0f - 0.7f * high, 0.1f, 1.0f) * low * (0.5f + 0.5f * attack));
                    break;
                case TONE: score = sqrtf(loud) * ((1.0f - onset) * steady * (1.0f - onset) * mid); break;
                case HOOK: {
                    const int size = groupSize(segments, section.group);
                    // Spans that open their section, and sections that come back, make better hooks.
                    const float early = (end - start) * 2.5 > start - section.start ? 1.1f : 1.0f;
                    const float repeats = 0.7f + 0.3f * std::min(1.0f, float(size - 1) * 0.5f);
                    score = (0.5f * loud + 0.5f * intensity) * (hookWeight(section.kind) * repeats * early) *
                            (0.4f * attack + 0.6f);
                    break;
                }
            }
            const auto usedEnd = used.begin() + ptrdiff_t(usedCount);
            if (std::find(used.begin(), usedEnd, m) != usedEnd) score *= 0.8f;

            if (!(score > best.score)) continue;
            best.start = start;
            best.end = end;
            best.segment = m;
            best.score = score;
            char* text = best.description;
            const size_t room = sizeof best.description;
            const char* name = sectionName(section.kind);
            switch (kind) {
                case HIT: snprintf(text, room, "ATTACK %.2f  AFTER %.2f  %s", attack, after, name); break;
                case LOW: snprintf(text, room, "BASS %.2f  HIGHS %.2f  %s", low, high, name); break;
                case TONE: snprintf(text, room, "STEADY %.2f  ONSETS %.2f  %s", steady, onset, name); break;
                case HOOK:
                    snprintf(text, room, "%s G%d (X%d)  INTENSITY %.2f", name, int(section.group),
                             groupSize(segments, section.group), intensity);
                    break;
            }
        }

        if (best.score < 0.0f) continue;
        used[usedCount++] = best.segment;
        const double length = best.end - best.start;
        SamplePick pick;
        pick.kind = kind;
        pick.start = alignToTransient(track.samples, track.sampleRate, best.start);
        pick.end = pick.start + length;
        pick.lengthBeats = beatsLong;
        pick.score = best.score;
        pick.description = best.description;
        pick.clip = cutClip(track.samples, track.sampleRate, pick.start, length);
        picks.push_back(std::move(pick));
    }

    std::sort(picks.begin(), picks.end(), [](const SamplePick& x, const SamplePick& y) { return x.kind < y.kind; });
    return picks;
}
