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

// A note's marker is the rectangle x - 1 .. x + 2. Its label's text starts kLabelOffset right of
// x (flipped: ends kLabelOffset left of it) on a background kLabelPad wider on each side, and
// kLabelGap lies between that background and the next marker's rectangle (flipped: the previous
// marker's rectangle or label). So no label crosses another marker, and where markers stand
// closer than a label needs, only the last of them is labelled: of notes at one time or 0.02 s
// apart one label shows, besides the nearest note's, which lies whole over the rest.
constexpr float kLabelScale = 1.3f;
constexpr float kMarkerWidth = 3, kLabelOffset = 8, kLabelPad = 4, kLabelGap = 4;

struct NoteMarker {
    double at = 0;
    float x = 0;
    std::string text;  // one line of ASCII
};

struct NoteLabel {
    std::string text;   // empty: no label
    float x = 0;        // where the text starts
    bool left = false;  // left of its marker
};

// The longest start of the text that fits in `width`, or nothing when not one character of it
// does: a bare "..." would read as a part of a neighbour's label.
std::string labelText(const std::string& text, float width) {
    std::string cut = fitToWidth(text, kLabelScale, width);
    return cut == text || cut.size() > 3 ? cut : std::string();
}

// The label beside the marker at x: its text right of the marker up to `rightEnd`, or on the
// left from `leftEnd`.
NoteLabel besideMarker(const std::string& text, float x, bool onLeft, float leftEnd, float rightEnd) {
    if (!onLeft) return {labelText(text, rightEnd - (x + kLabelOffset)), x + kLabelOffset, false};
    std::string cut = labelText(text, x - kLabelOffset - leftEnd);
    const float start = x - kLabelOffset - textWidth(cut, kLabelScale);
    return {std::move(cut), start, true};
}

// Every note's label from the markers alone, markers in time order: each stands right of its
// marker, cut before the next one. Only the last, which nothing but the panel's right edge cuts,
// flips to the left when it does not fit whole and the panel is wider on that side; it is cut
// after the marker before it and that marker's label (markers overlapping its own stand with it).
std::vector<NoteLabel> placeNoteLabels(const std::vector<NoteMarker>& markers, float left, float right) {
    std::vector<NoteLabel> labels(markers.size());
    if (markers.empty()) return labels;
    const size_t last = markers.size() - 1;
    const float x = markers[last].x;
    float leftEnd = left;
    for (size_t i = 0; i < last; ++i) {
        const NoteLabel& l = labels[i] = besideMarker(markers[i].text, markers[i].x, false, left,
                                                      markers[i + 1].x - 1 - kLabelGap - kLabelPad);
        const float end = l.text.empty() ? markers[i].x - 1 + kMarkerWidth
                                         : l.x + textWidth(l.text, kLabelScale) + kLabelPad;
        if (markers[i].x < x - kMarkerWidth) leftEnd = std::max(leftEnd, end + kLabelGap + kLabelPad);
    }
    const float roomRight = right - (x + kLabelOffset);
    const bool flip = textWidth(markers[last].text, kLabelScale) > roomRight && x - kLabelOffset - left > roomRight;
    labels[last] = besideMarker(markers[last].text, x, flip, leftEnd, right);
    return labels;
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

    // Notes come last, so a note at the playhead lies over it, and every marker goes down before
    // any label. The labels stand along the top of the spectrogram strip.
    std::vector<NoteMarker> markers;
    for (const NoteRecord& note : notes) {
        const float x = xd(note.at);
        if (!inside(x)) continue;
        r.rect(x - 1, linesTop, kMarkerWidth, linesHeight, paletteAccent);
        // A note read from the file may hold any byte: each label is one line.
        markers.push_back({note.at, x, oneLine(foldToAscii(note.text))});
    }
    std::stable_sort(markers.begin(), markers.end(), [](const auto& p, const auto& q) { return p.at < q.at; });
    size_t nearest = 0;
    for (size_t i = 0; i < markers.size(); ++i)
        if (std::fabs(markers[i].at - tp) <= std::fabs(markers[nearest].at - tp)) nearest = i;
    const auto drawLabel = [&](const NoteLabel& label) {
        if (label.text.empty()) return;
        const float lw = textWidth(label.text, kLabelScale);
        r.rect(label.x - kLabelPad, sy, lw + 2 * kLabelPad, kDetailNoteLabelHeight,
               withAlpha(paletteBackground, 0.85f));
        r.text(label.text, label.x, sy + kDetailNoteLabelTextDown, kLabelScale, paletteAccent);
    };
    const std::vector<NoteLabel> labels = placeNoteLabels(markers, kLeft, R);
    for (size_t i = 0; i < labels.size(); ++i)
        if (i != nearest) drawLabel(labels[i]);
    // The note nearest the playhead (the one just written, or the one being listened to; on
    // equal distances the later) has its label whole over the others, on the side its own takes.
    if (!markers.empty()) {
        const NoteMarker& m = markers[nearest];
        drawLabel(besideMarker(m.text, m.x, labels[nearest].left, kLeft, R));
    }
}

}  // namespace viewer
