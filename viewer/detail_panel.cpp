// The DETAIL panel: a zoomed window of zoomSeconds around the playhead, which stands at 35 %
// of its width. Four strips (sections, the spectrogram of the window, per-frame energy and a
// beat ruler with the sample spans), then scene changes, the playhead and the notes across
// them. It publishes its vertical extent and start time for the click-to-seek of the frame
// loop. Its cost follows the window, not the song: only the frames inside it are visited.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "viewer/scope.h"

namespace viewer {

namespace {

constexpr float kLeft = 150;

// Note labels: the text stands kLabelOffset from its marker, its background reaches kLabelPad
// past the text, and two backgrounds keep kLabelGap apart, so that two labels never read as one.
constexpr float kLabelScale = 1.3f;
constexpr float kLabelOffset = 8, kLabelPad = 4, kLabelGap = 4;
// A label whose text starts less than this right of a marker reads as that marker's label.
constexpr float kMarkerReach = 12;

struct NoteMarker {
    size_t note = 0;
    float x = 0;
    double distance = 0;  // from the playhead, in seconds
};

struct NoteLabel {
    std::string text;  // empty: no label
    float x = 0;       // where the text starts
};

// Another note's marker: markers that overlap read as one, so they count as the label's own.
bool another(const NoteMarker& m, float x) { return std::fabs(m.x - x) >= 3; }

// Whether a text starting at `start` would stand right beside another marker than its own at x.
bool startsBesideAnother(float start, float x, const std::vector<NoteMarker>& markers) {
    return std::any_of(markers.begin(), markers.end(), [&](const NoteMarker& m) {
        return another(m, x) && start - m.x > -kLabelPad && start - m.x < kMarkerReach;
    });
}

// The longest start of the text that fits in `width`, or nothing when not one character of it
// does: a bare "..." beside another label would read as a part of it.
std::string labelText(const std::string& text, float width) {
    std::string cut = fitToWidth(text, kLabelScale, width);
    return cut == text || cut.size() > 3 ? cut : std::string();
}

// The label right of its marker at x: cut to end at the panel's right edge and a gap before any
// label already placed to its right; none where one is in the way.
NoteLabel labelRightOf(const std::string& text, float x, float right, const std::vector<NoteMarker>& markers,
                       const std::vector<std::pair<float, float>>& placed) {
    const float start = x + kLabelOffset;
    if (startsBesideAnother(start, x, markers)) return {};
    float room = right - start;
    for (const auto& [b0, b1] : placed)
        if (b1 + kLabelGap > start - kLabelPad) room = std::min(room, b0 - kLabelGap - kLabelPad - start);
    return {labelText(text, room), start};
}

// The label left of its marker, ending at its side: cut at its start to begin inside the panel,
// a gap after any label placed to its left and clear of the markers there.
NoteLabel labelLeftOf(const std::string& text, float x, float left, const std::vector<NoteMarker>& markers,
                      const std::vector<std::pair<float, float>>& placed) {
    const float end = x - kLabelOffset;
    // Another marker between the text and its own would take the label for its own.
    for (const NoteMarker& m : markers)
        if (another(m, x) && end < m.x && m.x < x) return {};
    float from = left;  // the least start
    for (const auto& [b0, b1] : placed)
        if (b0 - kLabelGap < end + kLabelPad) from = std::max(from, b1 + kLabelGap + kLabelPad);
    // Each pass moves the least start past a marker the text would begin beside, so it ends.
    for (;;) {
        const std::string cut = labelText(text, end - from);
        if (cut.empty()) return {};
        const float start = end - textWidth(cut, kLabelScale);
        float past = from;
        for (const NoteMarker& m : markers)
            if (another(m, x) && start - m.x > -kLabelPad && start - m.x < kMarkerReach)
                past = std::max(past, m.x + kMarkerReach);
        if (!(past > from)) return {cut, start};
        from = past;
    }
}

// A note's label: right of its marker, cut where a neighbour's label takes the room, and left
// of it only when not a character fits on the right. Where the panel's right edge would cut it,
// it goes on the side where more of it shows (the roomier one on a tie).
NoteLabel placeNoteLabel(const std::string& text, float x, float left, float right,
                         const std::vector<NoteMarker>& markers, const std::vector<std::pair<float, float>>& placed) {
    const float roomRight = right - (x + kLabelOffset), roomLeft = x - kLabelOffset - left;
    NoteLabel onRight = labelRightOf(text, x, right, markers, placed);
    const bool edgeCuts = textWidth(text, kLabelScale) > roomRight;
    if (onRight.text == text || (!edgeCuts && !onRight.text.empty())) return onRight;
    NoteLabel onLeft = labelLeftOf(text, x, left, markers, placed);
    if (onRight.text.empty() || onLeft.text == text) return onLeft;
    // Both cut: a cut label is a start of the text and "...", so the longer one shows more.
    const size_t l = onLeft.text.size(), r = onRight.text.size();
    return l > r || (l == r && roomLeft > roomRight) ? onLeft : onRight;
}

}  // namespace

DetailStrips stackDetailStrips(float top, float sh, float eh) {
    DetailStrips s;
    s.top = top;
    s.sy = top + (kDetailSectionsHeight + kDetailStripGap);
    s.sh = sh;
    s.ey = s.sy + s.sh + kDetailStripGap;
    s.eh = eh;
    s.by = s.ey + s.eh + kDetailStripGap;
    return s;
}

DetailStrips detailStrips(float top, float bottom) {
    const float sy = stackDetailStrips(top, 0, 0).sy;
    const float sh = std::max(kDetailSpectrumLeast, (bottom - sy) * kDetailSpectrumShare);
    const float ey = stackDetailStrips(top, sh, 0).ey;
    // The energy strip takes the rest down to where the ruler's gap, the ruler and the lines
    // past it end at `bottom`.
    const float eh =
        std::max(kDetailEnergyLeast, bottom - ey - (kDetailStripGap + kDetailRulerHeight + kDetailLinesReach));
    return stackDetailStrips(top, sh, eh);
}

void Scope::drawDetail(float R, float top, float bottom) { drawDetail(R, detailStrips(top, bottom)); }

void Scope::drawDetail(float R, const DetailStrips& strips) {
    if (!track) return;
    Renderer& r = renderer;
    const Analysis& analysis = track->analysis;

    const float W = R - kLeft;
    const double dur = std::max(1.0, double(track->samples.size() / 2) / double(track->sampleRate));
    const double tp = shotTime >= 0 ? shotTime : player.positionSeconds();
    const double z = double(zoomSeconds);
    const double t0 = tp - z * 0.35;
    // The quotient stays in double so that a window deep into a long song keeps sub-pixel steps.
    const auto xd = [&](double t) { return kLeft + float((t - t0) / z) * W; };
    const auto inside = [&](float x) { return kLeft <= x && x <= R; };
    const double a = std::max(t0, 0.0);
    const double b = std::min(t0 + z, dur);

    const auto [top, sy, sh, ey, eh, by] = strips;

    detailY0 = top;
    detailStart = float(t0);

    // Sections.
    rowLabel(kLeft, "DETAIL", top, kDetailSectionsHeight);
    for (const Segment& segment : analysis.segments) {
        const float x0 = std::max(xd(segment.start), kLeft);
        const float x1 = std::min(xd(segment.end), R);
        if (!(x0 < x1)) continue;
        r.rect(x0, top, x1 - x0, kDetailSectionsHeight, withAlpha(sectionKindColor(segment.kind), 0.85f));
        const char* name = sectionName(segment.kind);
        if (x1 - x0 > textWidth(name, 1.2f) + 8) r.text(name, x0 + 5, top + 5, 1.2f, paletteText);
    }

    // Spectrogram of the window; before 0 s and after the end only the background shows.
    rowLabel(kLeft, "SPECTRUM", sy, sh);
    r.rect(kLeft, sy, W, sh, paletteBackground);
    if (a < b) r.image(spectrogramTexture, xd(a), sy, xd(b) - xd(a), sh, float(a / dur), float(b / dur));

    // Energy, one point per analysis frame of the window (thinned to at most about 3000).
    rowLabel(kLeft, "ENERGY", ey, eh);
    r.rect(kLeft, ey, W, eh, palettePanel);
    {
        // Frames are read only where both the features and the intensity exist.
        const int64_t n = int64_t(std::min(analysis.frames.size(), analysis.intensity.size()));
        const double hop = analysis.hopSeconds;
        // A window that lies wholly past the song's end (a screenshot time beyond it) has no frames.
        if (n > 0 && a < b && hop > 0) {
            const double last = double(n - 1);
            const int64_t g = int64_t(std::clamp(a / hop, 0.0, last));
            const int64_t f = int64_t(std::clamp(b / hop, 0.0, last));
            const int64_t step = f - g < 3000 ? 1 : (f - g) / 1500;
            const Rgba loudnessColour{0.6f, 0.6f, 0.7f, 0.7f};
            const Rgba intensityColour{0.98f, 0.8f, 0.35f, 1};
            float prevX = 0, prevLoud = 0, prevIntensity = 0;
            for (int64_t k = g; k <= f; k += step) {
                const FrameFeatures& frame = analysis.frames[size_t(k)];
                const float xk = xd(hop * double(k));
                const float o = frame.onset;
                if (o > 0.15f) {
                    const float m = o * eh * 0.6f;
                    r.rect(xk, ey + eh - m, 2, m, {0.5f, 0.75f, 1.0f, 0.35f + 0.5f * o});
                }
                const float loud = ey + (1 - frame.loudness) * eh;
                const float intensity = ey + (1 - analysis.intensity[size_t(k)]) * eh;
                if (k != g) {
                    drawLine(r, prevX, prevLoud, xk, loud, 1, loudnessColour);
                    drawLine(r, prevX, prevIntensity, xk, intensity, 2.2f, intensityColour);
                }
                prevX = xk, prevLoud = loud, prevIntensity = intensity;
            }
        }
    }

    // Beat ruler: the sample spans under the beats.
    rowLabel(kLeft, "BEATS", by, kDetailRulerHeight);
    // The spans' names and the downbeats' "1" share the ruler's height: a "1" that would meet a
    // name is left out.
    std::vector<std::pair<float, float>> names;
    for (const SamplePick& pick : picks) {
        const float x0 = std::max(xd(pick.start), kLeft);
        const float x1 = std::min(xd(pick.end), R);
        if (!(x0 < x1)) continue;
        const Rgba c = indexColor(pick.kind);
        r.rect(x0, by, x1 - x0, kDetailRulerHeight, withAlpha(c, 0.3f));
        if (!(x1 - x0 > 60)) continue;
        r.textAligned(sampleKindName(pick.kind), 2, x1 - 6, by + 6, 1.1f, c);
        names.emplace_back(x1 - 6 - textWidth(sampleKindName(pick.kind), 1.1f), x1 - 6);
    }
    const float oneWidth = textWidth("1", 1.1f);
    const auto meetsName = [&](float x) {
        return std::any_of(names.begin(), names.end(),
                           [&](const auto& n) { return x < n.second && n.first < x + oneWidth; });
    };
    {
        // Beats ascend, so only those near the window are looked at; the pixel test decides.
        const std::vector<double>& beats = analysis.beats;
        const size_t from = size_t(std::lower_bound(beats.begin(), beats.end(), t0 - z) - beats.begin());
        for (size_t i = from; i < beats.size() && beats[i] <= t0 + 2 * z; ++i) {
            const float x = xd(beats[i]);
            if (!inside(x)) continue;
            // Two's complement keeps the bar position right for beats before the first downbeat.
            if (((int64_t(i) - int64_t(analysis.downbeatPhase)) & 3) != 0) {
                r.rect(x, by + 8, 1, kDetailRulerHeight - 8, withAlpha(paletteGrid, 0.9f));
            } else {
                r.rect(x, by, 2, kDetailRulerHeight, withAlpha(paletteText, 0.8f));
                if (!meetsName(x + 4)) r.text("1", x + 4, by + 1, 1.1f, withAlpha(paletteDim, 0.9f));
            }
        }
    }

    detailY1 = by + kDetailRulerHeight;
    const float Y0 = detailY0, Y1 = detailY1;

    for (size_t i = 1; i < scene.phases.size(); ++i) {
        const float x = xd(scene.phases[i].start);
        if (inside(x)) r.rect(x - 1, Y0 - 4, 3, Y1 - Y0 + 8, {1, 1, 1, 0.5f});
    }
    const float linesTop = Y0 - kDetailLinesReach, linesHeight = Y1 - Y0 + 2 * kDetailLinesReach;
    r.rect(xd(tp) - 1, linesTop, 2, linesHeight, {1, 1, 1, 0.95f});

    // Notes come last, so a note at the playhead lies over it. Every marker goes down before
    // any label, so that a label lies whole over the markers it crosses. The labels stand along
    // the top of the spectrogram strip.
    std::vector<NoteMarker> markers;
    for (size_t i = 0; i < notes.size(); ++i) {
        const float x = xd(notes[i].at);
        if (!inside(x)) continue;
        r.rect(x - 1, linesTop, 3, linesHeight, paletteAccent);
        markers.push_back({i, x, std::fabs(notes[i].at - tp)});
    }
    // The note nearest the playhead gets its label first (the one just written, or the one
    // being listened to), then the others outwards from it.
    std::stable_sort(markers.begin(), markers.end(), [&](const NoteMarker& p, const NoteMarker& q) {
        return p.distance < q.distance || (p.distance == q.distance && notes[p.note].at < notes[q.note].at);
    });
    std::vector<std::pair<float, float>> placed;  // the label backgrounds so far
    for (const NoteMarker& marker : markers) {
        // A note read from the file may hold any byte: each label is one line.
        const std::string text = oneLine(foldToAscii(notes[marker.note].text));
        const NoteLabel label = placeNoteLabel(text, marker.x, kLeft, R, markers, placed);
        if (label.text.empty()) continue;
        const float lw = textWidth(label.text, kLabelScale);
        r.rect(label.x - kLabelPad, sy, lw + 2 * kLabelPad, 20, withAlpha(paletteBackground, 0.85f));
        r.text(label.text, label.x, sy + kLabelPad, kLabelScale, paletteAccent);
        placed.emplace_back(label.x - kLabelPad, label.x + lw + kLabelPad);
    }
}

}  // namespace viewer
