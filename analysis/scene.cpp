// Scene cues: phases and pulse zones built once per song from its sections, and the small
// functions of time or tempo the viewer asks every frame. All of it reads the finished
// Analysis or Scene only, so the main thread calls it without locks.
#include "analysis/scene.h"

#include <algorithm>
#include <cmath>

namespace {

// In float, as (3 - 2x) * (x * x): the ramps shown on screen are compared bit for bit.
float smoothstep(float x) { return (3.0f - 2.0f * x) * (x * x); }

PhaseLevel levelOf(int32_t kind, float energy) {
    if (kind == CHORUS || kind == DROP) {
        if (energy >= 0.7f) return PEAK;
        return energy >= 0.45f ? MID : CALM;
    }
    if (energy >= 0.85f) return PEAK;
    if (kind == INTRO || kind == BREAK || kind == OUTRO) return CALM;
    return energy >= 0.45f ? MID : CALM;
}

}  // namespace

Scene buildScene(const Analysis& analysis) {
    Scene scene;
    // Eight beats; the maximum in float so that a NaN tempo counts as 40.
    double pulseLength = 60.0 / double(std::max(40.0f, analysis.bpm)) * 8.0;
    pulseLength = std::min(6.0, std::max(3.0, pulseLength));

    const auto& segments = analysis.segments;
    if (segments.empty()) {
        scene.phases.push_back({0.0, double(analysis.duration), MID, 0, 0.5f});
        return scene;
    }

    int loudest = -1;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& seg = segments[i];
        const double length = seg.end - seg.start;
        const PhaseLevel level = levelOf(seg.kind, seg.energy);

        // Short sections never open a phase of their own: they would flicker.
        if (!scene.phases.empty() && (length < 8.0 || level == scene.phases.back().level))
            scene.phases.back().end = seg.end;
        else
            scene.phases.push_back({seg.start, seg.end, level, int(i), seg.energy});

        const float before = segments[i == 0 ? 0 : i - 1].energy;
        const bool strong = seg.kind == DROP || (seg.kind == CHORUS && seg.energy - before > 0.15f);
        const bool longPeak = level == PEAK && length >= 8.0;
        if (longPeak) {
            scene.zones.push_back({seg.start, seg.end});
        } else if (strong) {
            // A short burst, and not again within 30 s of the last zone.
            if (scene.zones.empty() || seg.start - scene.zones.back().end > 30.0)
                scene.zones.push_back({seg.start, seg.start + pulseLength});
        }

        if (i >= 1 && (loudest < 0 || seg.energy > segments[size_t(loudest)].energy)) loudest = int(i);
    }

    if (scene.zones.empty() && loudest >= 0) {
        const double start = segments[size_t(loudest)].start;
        scene.zones.push_back({start, start + pulseLength});
    }
    return scene;
}

int phaseIndexAt(const Scene& scene, double t) {
    int index = 0;
    for (size_t i = 0; i < scene.phases.size(); ++i)
        if (scene.phases[i].start <= t) index = int(i);
    return index;
}

float pulseIntensityAt(const Scene& scene, double t) {
    float strongest = 0.0f;
    for (const PulseZone& zone : scene.zones) {
        if (t < zone.start - 1.0 || t > zone.end + 1.5) continue;
        const float x = float(t);
        const float s = float(zone.start);
        const float e = float(zone.end);
        const float u = (x - (s - 1.0f)) / ((s + 0.5f) - (s - 1.0f));
        float factor = u < 0.0f ? 0.0f : smoothstep(std::min(u, 1.0f));
        const float v = (x - (e - 0.5f)) / ((e + 1.5f) - (e - 0.5f));
        if (v >= 0.0f) factor *= 1.0f - smoothstep(std::min(v, 1.0f));
        strongest = std::max(strongest, factor);
    }
    return strongest;
}

SegmentMultipliers segmentMultipliers(const Analysis& analysis, double t) {
    const auto& segments = analysis.segments;
    if (segments.empty()) return {0.8f, 0.85f, 0.9f, 0.95f};
    const Segment& seg = segments[size_t(segmentAt(analysis, t))];
    // Sections shorter than a second still ramp over a whole second.
    const float d = float(std::clamp((t - seg.start) / std::max(seg.end - seg.start, 1.0), 0.0, 1.0));
    switch (seg.kind) {
        case INTRO: return {d * 0.3f + 0.3f, d * 0.2f + 0.45f, 0.65f, 0.8f};
        case VERSE: return {0.7f, 0.8f, 0.9f, 0.95f};
        case BUILD: {
            const float p = powf(d, 1.5f);
            return {p * 0.45f + 0.6f, p * 0.8f + 0.7f, p * 0.5f + 0.85f, p * 0.2f + 0.9f};
        }
        case CHORUS: return {1.0f, 1.2f, 1.25f, 1.1f};
        case DROP: return {1.1f, 1.45f, 1.45f, 1.15f};
        case BREAK: return {0.3f, 0.4f, 0.7f, 0.75f};
        case OUTRO: return {0.6f - d * 0.4f, 0.6f - d * 0.3f, 0.85f - d * 0.3f, 0.85f - d * 0.1f};
        default: return {0.8f, 0.85f, 0.9f, 0.95f};
    }
}

float segmentWeightAt(const Analysis& analysis, double t) {
    if (analysis.segments.empty()) return 0.8f;
    static const float weights[] = {0.5f, 0.8f, 1.0f, 1.2f, 1.3f, 0.4f, 0.5f};
    const int32_t kind = analysis.segments[size_t(segmentAt(analysis, t))].kind;
    return kind >= 0 && kind < 7 ? weights[kind] : 0.8f;
}

float pulseTempoRamp(float bpm) {
    const float a = (bpm - 80.0f) / 48.0f;
    if (a < 0.0f) return 0.35f;
    return smoothstep(std::min(a, 1.0f)) * 0.65f + 0.35f;
}

float hitsTempoRamp(float bpm) {
    const float a = (bpm - 100.0f) / 25.0f;
    if (a < 0.0f) return 0.0f;
    return smoothstep(std::min(a, 1.0f));
}
