// The status strip under the overview rows: what the analysis says about the moment at the
// playhead. Position and length, play state and speed, the section with its group, energy and
// rise, the scene level and pulse, the four section-kind multipliers as bars, the position in
// the bar as four beat squares and, on wide windows, the 16 band levels. Everything is derived
// afresh each frame from the playhead time; nothing is kept between frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "viewer/notes.h"
#include "viewer/scope.h"

namespace viewer {

void Scope::drawStatus(float R, float top) {
    Renderer& r = renderer;
    const Analysis& analysis = track->analysis;
    const double t = shotTime >= 0 ? shotTime : player.positionSeconds();

    int kind = VERSE, group = 0;
    float energy = 0.5f, rise = 0;
    if (!analysis.segments.empty()) {
        const Segment& segment = analysis.segments[size_t(segmentAt(analysis, t))];
        kind = segment.kind, group = segment.group, energy = segment.energy, rise = segment.rise;
    }
    // A scene always has a phase once a song is handed over; an empty one reads as the MID
    // phase that a song without sections gets, rather than indexing nothing.
    const int level = scene.phases.empty() ? int(MID) : int(scene.phases[size_t(phaseIndexAt(scene, t))].level);
    const SegmentMultipliers multipliers = segmentMultipliers(analysis, t);
    const FrameFeatures frame = frameAt(analysis, t);

    // The beat number is taken apart in 64 bits so that the bar position stays defined far
    // outside the song; a time with no finite beat position sits on a downbeat.
    const double b = beatPositionAt(analysis, t);
    int64_t beat = 0;
    float frac = 0;
    if (std::isfinite(b) && std::fabs(b) < 1e15) {
        beat = int64_t(std::floor(b));
        frac = float(b - double(beat));
    }
    // The AND on the two's-complement value keeps the modulo 4 right for negative beats.
    const int barBeat = int((beat - int64_t(analysis.downbeatPhase)) & 3) + 1;
    const double length = double(track->samples.size() / 2) / double(track->sampleRate);

    // Each block stands at its fixed place; a block that would not end inside the strip (2 pixels
    // before its right end) is left out, with everything right of it.
    const auto fits = [&](float right) { return right + 2 < R; };
    const auto widest = [](const std::string& a, float scaleA, const std::string& b, float scaleB) {
        return std::max(textWidth(a, scaleA), textWidth(b, scaleB));
    };
    r.rect(150, top, R - 150, kStatusHeight, palettePanel);

    const std::string time = formatTime(t) + " / " + formatTime(length);
    std::string state = "PAUSED";
    Rgba stateColour = paletteDim;
    if (!paused) {
        const float target = player.targetSpeed.load();
        if (target == 1.0f) {
            state = "PLAYING";
            stateColour = {0.5f, 0.85f, 0.6f, 1};
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "PLAYING X%g", double(target));
            state = text;
            stateColour = {1.0f, 0.7f, 0.35f, 1};
        }
    }
    if (!fits(164 + widest(time, 2, state, 1.3f))) return;
    r.text(time, 164, top + 10, 2, paletteText);
    r.text(state, 164, top + 40, 1.3f, stateColour);

    char line[160];
    std::snprintf(line, sizeof line, "GROUP %d   ENERGY %.2f   RISE %+.2f", group, double(energy), double(rise));
    if (!fits(378 + widest(sectionName(kind), 2, line, 1.3f))) return;
    r.rect(354, top + 10, 14, 50, sectionKindColor(kind));
    r.text(sectionName(kind), 378, top + 10, 2, paletteText);
    r.text(line, 378, top + 40, 1.3f, paletteDim);

    const std::string sceneName = std::string("SCENE ") + phaseLevelText(level);
    std::snprintf(line, sizeof line, "PULSE ZONE %.2f   HITS %s", double(pulseIntensityAt(scene, t)),
                  hitsTempoRamp(analysis.bpm) > 0.01f ? "ON" : "OFF");
    if (!fits(708 + widest(sceneName, 2, line, 1.3f))) return;
    r.rect(684, top + 10, 14, 50, phaseLevelColour(level));
    r.text(sceneName, 708, top + 10, 2, paletteText);
    r.text(line, 708, top + 40, 1.3f, paletteDim);

    if (!fits(1054 + 110)) return;
    static const char* const labels[4] = {"DENSITY", "SPEED", "GLOW", "SATUR."};
    const float values[4] = {multipliers.density, multipliers.speed, multipliers.glow, multipliers.saturation};
    for (int i = 0; i < 4; ++i) {
        const float y = top + 8 + 15 * float(i);
        r.text(labels[i], 984, y, 1.1f, paletteDim);
        r.rect(1054, y + 1, 110, 8, paletteBackground);
        // 1.5 fills the track; a negative multiplier leaves it empty.
        const float v = std::clamp(values[i] / 1.5f, 0.0f, 1.0f);
        r.rect(1054, y + 1, v * 110, 8, {0.98f, 0.8f, 0.35f, 1});
    }

    std::snprintf(line, sizeof line, "BAR BEAT %d", barBeat);
    // The downbeat square is up to 28 pixels wide around the last centre.
    if (!fits(std::max(1198.0f + 32 * 3 + 14, 1184 + textWidth(line, 1.2f)))) return;
    const float cy = top + 28;
    for (int j = 1; j <= 4; ++j) {
        const float cx = 1198 + 32 * float(j - 1);
        if (j == barBeat) {
            // Jumps to 28 pixels on the beat and settles towards 18 until the next one.
            const float s = 10 * std::exp(-5 * frac) + 18;
            r.rect(cx - s / 2, cy - s / 2, s, s, barBeat == 1 ? Rgba{1.0f, 0.62f, 0.3f, 1} : paletteText);
        } else {
            Rgba grid = paletteGrid;
            grid.a = 0.6f;
            r.rect(cx - 7, cy - 7, 14, 14, grid);
        }
    }
    r.text(line, 1184, top + 50, 1.2f, paletteDim);

    if (fits(1334 + 7 * 15 + 5)) {
        for (int j = 0; j < 16; ++j) {
            const float v = frame.bands[j];
            const float hj = 50 * v;
            if (!(hj > 0)) continue;
            // Both corners are placed directly, so every bar stands exactly on the base line.
            const float x0 = 1334 + 7 * float(j), x1 = x0 + 5;
            const float y0 = top + 60 - hj, y1 = top + 60;
            const Rgba c{0.5f * v + 0.5f, 0.3f * v + 0.35f, 0.7f - 0.3f * v, 1};
            pushVertex(r.batch, x0, y0, c);
            pushVertex(r.batch, x1, y0, c);
            pushVertex(r.batch, x1, y1, c);
            pushVertex(r.batch, x0, y0, c);
            pushVertex(r.batch, x1, y1, c);
            pushVertex(r.batch, x0, y1, c);
        }
        r.text("BANDS", 1334, top + 62, 1, paletteDim);
    }
}

}  // namespace viewer
