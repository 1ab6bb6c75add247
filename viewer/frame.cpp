// The whole window, drawn once per frame: the header, the speed buttons and the seven
// overview rows that show the entire song on one timeline, with the scene changes, the
// playhead and the note markers across them, then the legend and the help line. It also
// publishes the geometry the mouse handling tests presses against (timeline, overview,
// speed buttons). Left-side positions are fixed pixels, right-side ones hang off w - 30.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "viewer/notes.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

constexpr float kTimelineLeft = 150;
// Room between neighbouring TIME labels beyond the font's own trailing space, which alone puts
// two labels as close as the digits inside one, so that they read as one number.
constexpr float kTimeLabelGap = 4;
// Room between header texts side by side: the title, the LOADING text and the song counter.
constexpr float kHeaderGap = 30;
constexpr float kTitleLeft = 30;

// Seconds between labelled TIME ticks: 30 where those labels stand clear of each other, else the
// shortest longer step whose labels do, and an hour when none does (a tiny window). A step is
// tried only up to its first clash, and a step that gets past its first pair has labels at
// least a label's width apart, so the work is bounded by the labels the row can hold.
template <class XAt>
double timeLabelStep(double dur, const XAt& xAt) {
    static const double steps[] = {30, 60, 120, 300, 600, 1200, 1800};
    for (const double step : steps) {
        bool clear = true;
        for (int k = 0; clear; ++k) {
            const double t = step * k, next = step * (k + 1);
            if (!(next <= dur)) break;
            clear = xAt(next) + 3 > xAt(t) + 3 + textWidth(formatTime(t), 1.1f) + kTimeLabelGap;
        }
        if (clear) return step;
    }
    return 3600;
}

}  // namespace

// Header texts and note labels are one line each: a control byte shows as a space, since the
// font would start a new line at a newline and end the text at a NUL.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// before + text + after when that is at most `width` wide at `scale`; else the longest start of
// `text` that fits with its trailing spaces dropped and "..." put after it, or the bare "..."
// between before and after when no start fits (then wider than `width`).
std::string cutToWidth(const std::string& before, const std::string& text, const std::string& after, float scale,
                       float width) {
    std::string whole = before + text + after;
    if (textWidth(whole, scale) <= width) return whole;
    const auto cut = [&](size_t n) {
        while (n > 0 && text[n - 1] == ' ') --n;
        return before + text.substr(0, n) + "..." + after;
    };
    // The cut grows with n, so the longest start that fits is found by halving; the whole text
    // is already known not to fit.
    size_t fits = 0, tooLong = text.size();
    while (tooLong - fits > 1) {
        const size_t n = fits + (tooLong - fits) / 2;
        if (textWidth(cut(n), scale) <= width)
            fits = n;
        else
            tooLong = n;
    }
    return cut(fits);
}

void Scope::drawFrame(int w, int h) {
    Renderer& r = renderer;
    r.width = w;
    r.height = h;
    r.batch.clear();
    r.rect(0, 0, float(w), float(h), paletteBackground);

    if (!track) {
        r.textAligned(songs.empty() ? "NO SONGS FOUND" : "ANALYZING...", 1, float(w) * 0.5f, float(h) * 0.5f - 10, 3,
                      paletteText);
        r.flush();
        return;
    }
    const Analysis& analysis = track->analysis;

    const float R = float(w) - 30;
    const float W = R - kTimelineLeft;
    const double frameCount = double(track->samples.size() / 2);
    const double dur = std::max(1.0, frameCount / double(track->sampleRate));
    // The fraction is taken in double and only then narrowed, so long songs keep their
    // sub-pixel positions.
    const auto xAt = [&](double t) { return kTimelineLeft + float(t / dur) * W; };
    const double tp = shotTime >= 0 ? shotTime : player.positionSeconds();
    const float xp = xAt(tp);

    // Header: the title on the left, the song counter at the right margin and, while a load is in
    // flight, the LOADING text left of the counter. The title is cut to end a gap before its right
    // neighbour. A LOADING text that would leave the title less than half of the room the two share
    // (or less than the whole title, when that is shorter) has its name cut instead.
    char counter[64];
    std::snprintf(counter, sizeof counter, "SONG %d/%zu", int(current + 1), songs.size());
    const float counterLeft = R - textWidth(counter, 1.4f);
    const std::string title = oneLine(foldToAscii(track->title));
    std::string loadingText;
    float titleRoom = counterLeft - kHeaderGap - kTitleLeft;
    if (loadFuture.valid()) {
        const float room = counterLeft - kHeaderGap - kHeaderGap - kTitleLeft;
        const float titleShare = std::min(textWidth(title, 2.6f), room * 0.5f);
        loadingText = cutToWidth("LOADING  ", oneLine(foldToAscii(loadingName)), " ...", 1.3f, room - titleShare);
        const float loadingWidth = textWidth(loadingText, 1.3f);
        titleRoom = room - loadingWidth;
        // In floats that difference can come out an ulp under the share the LOADING text kept to.
        if (loadingWidth <= room - titleShare) titleRoom = std::max(titleRoom, titleShare);
    }
    const std::string shownTitle = cutToWidth("", title, "", 2.6f, titleRoom);
    // A window too narrow for even "..." leaves the title out rather than draw it over its neighbour.
    if (textWidth(shownTitle, 2.6f) <= titleRoom) r.text(shownTitle, kTitleLeft, 20, 2.6f, paletteText);
    {
        char summary[256];
        const size_t changes = scene.phases.empty() ? 0 : scene.phases.size() - 1;
        std::snprintf(summary, sizeof summary,
                      "%.1f BPM   %s   BRIGHTNESS %.2f   BASS %.2f   AIR %.2f   DYNAMICS %.2f   DENSITY %.2f   %zu "
                      "SEGMENTS   %zu SCENE CHANGES",
                      double(analysis.bpm), keyName(analysis.key, analysis.minor).c_str(), double(analysis.brightness),
                      double(analysis.bass), double(analysis.air), double(analysis.dynamics),
                      double(analysis.density), analysis.segments.size(), changes);
        r.text(summary, 30, 52, 1.4f, paletteDim);
    }
    r.textAligned(counter, 2, R, 22, 1.4f, paletteDim);
    if (loadFuture.valid())
        r.textAligned(loadingText, 2, counterLeft - kHeaderGap, 22, 1.3f, {1.0f, 0.7f, 0.35f, 1});

    // Speed buttons.
    speedButtons.clear();
    {
        float x = R - 192 - 16;
        r.textAligned("SPEED", 2, x - 12, 54, 1.3f, paletteDim);
        static const float speeds[3] = {1.0f, 0.9f, 0.5f};
        static const char* const labels[3] = {"X1", "X0.9", "X0.5"};
        const float target = player.targetSpeed.load();
        for (int i = 0; i < 3; ++i) {
            const bool active = target == speeds[i];
            const Rgba fill = !active ? palettePanel : i == 0 ? Rgba{0.5f, 0.85f, 0.6f, 1} : Rgba{1.0f, 0.7f, 0.35f, 1};
            r.rect(x, 46, 64, 26, fill);
            r.textAligned(labels[i], 1, x + 32, 54, 1.3f, active ? paletteBackground : paletteText);
            speedButtons.push_back({x, 46, x + 64, 72, speeds[i]});
            x += 72;
        }
    }

    timelineX0 = kTimelineLeft;
    timelineX1 = R;
    overviewY0 = 90;

    // TIME: long labelled ticks at the label step, short ones at each third of it.
    rowLabel(kTimelineLeft, "TIME", 90, 18);
    const double tick = timeLabelStep(dur, xAt) / 3;
    for (int k = 0;; ++k) {
        const double t = tick * k;
        if (!(t <= dur)) break;
        if (k % 3 == 0) {
            r.rect(xAt(t), 100, 1, 8, withAlpha(paletteDim, 0.9f));
            r.text(formatTime(t), xAt(t) + 3, 90, 1.1f, paletteDim);
        } else {
            r.rect(xAt(t), 103, 1, 5, withAlpha(paletteDim, 0.5f));
        }
    }

    // STRUCTURE: sections in their kind colours, with group tabs along their bottom.
    rowLabel(kTimelineLeft, "STRUCTURE", 112, 50);
    for (const Segment& segment : analysis.segments) {
        const float x0 = xAt(segment.start);
        const float span = xAt(segment.end) - x0;
        r.rect(x0, 112, span - 1, 50, withAlpha(sectionKindColor(segment.kind), 0.85f));
        r.rect(x0, 156, span - 1, 6, groupColor(segment.group));
        const char* name = sectionName(segment.kind);
        if (span > textWidth(name, 1.4f) + 8) r.text(name, x0 + 5, 118, 1.4f, paletteText);
        char groupText[32];
        std::snprintf(groupText, sizeof groupText, "G%d  %.2f", int(segment.group), double(segment.energy));
        if (span > textWidth(groupText, 1.15f) + 8) r.text(groupText, x0 + 5, 136, 1.15f, withAlpha(paletteText, 0.75f));
    }

    // PHASES: the played part of each phase is filled in.
    rowLabel(kTimelineLeft, "PHASES", 170, 30);
    for (const ScenePhase& phase : scene.phases) {
        const float x0 = xAt(phase.start), x1 = xAt(phase.end);
        const Rgba colour = phaseLevelColour(phase.level);
        r.rect(x0, 170, x1 - x0 - 2, 30, withAlpha(colour, 0.35f));
        const float p = std::min(xp, x1 - 2) - x0;
        if (p > 0) r.rect(x0, 170, p, 30, colour);
        const char* level = phaseLevelText(phase.level);
        const std::string label = formatTime(phase.start) + "  " + level;
        const float labelWidth = textWidth(label, 1.3f);
        const Rgba labelColour = p > labelWidth + 8 ? paletteBackground : withAlpha(paletteText, 0.9f);
        if (x1 - x0 > labelWidth + 10)
            r.text(label, x0 + 6, 179, 1.3f, labelColour);
        else if (x1 - x0 > textWidth(level, 1.3f) + 10)
            r.text(level, x0 + 6, 179, 1.3f, labelColour);
    }
    r.rect(xp - 7, 166, 14, 38, paletteText);
    r.rect(xp - 4, 169, 8, 32, paletteBackground);
    r.rect(xp - 2, 171, 4, 28, paletteText);

    // PULSES: one 2-pixel column per step along the timeline.
    rowLabel(kTimelineLeft, "PULSES", 208, 16);
    r.rect(kTimelineLeft, 208, W, 16, palettePanel);
    if (R > kTimelineLeft) {
        const float ramp = pulseTempoRamp(analysis.bpm);
        const Rgba colour{1.0f, 0.62f, 0.3f, 0.35f + 0.6f * ramp};
        for (float x = kTimelineLeft; x < R; x += 2) {
            const double t = double((x - kTimelineLeft) / W) * dur;
            const float v = pulseIntensityAt(scene, t);
            r.rect(x, 208 + (1 - v) * 16, 2, v * 16, colour);
        }
    }

    // SPECTRUM: flushes what came before, so it lies above the rows drawn so far.
    rowLabel(kTimelineLeft, "SPECTRUM", 232, 110);
    r.image(spectrogramTexture, kTimelineLeft, 232, W, 110, 0, 1);

    // ENERGY: onset bars from the bottom, then loudness and intensity lines.
    rowLabel(kTimelineLeft, "ENERGY", 350, 80);
    r.rect(kTimelineLeft, 350, W, 80, palettePanel);
    {
        const size_t n = std::min({loudnessCurve.size(), onsetCurve.size(), intensityCurve.size()});
        const float fn = float(n);
        const auto column = [&](size_t i) { return kTimelineLeft + float(i) * W / fn; };
        const Rgba onsetColour{0.5f, 0.75f, 1.0f, 0.45f};
        for (size_t i = 0; i < n; ++i) {
            const float onset = onsetCurve[i];
            if (!(onset > 0.25f)) continue;
            const float b = onset * 80 * 0.35f;
            r.rect(column(i), 430 - b, std::max(W / fn, 1.0f), b, onsetColour);
        }
        const Rgba loudnessColour{0.6f, 0.6f, 0.7f, 0.6f};
        const Rgba intensityColour{0.98f, 0.8f, 0.35f, 1};
        for (size_t i = 0; n > 1 && i + 1 < n; ++i) {
            const float c0 = column(i), c1 = column(i + 1);
            drawLine(r, c0, 350 + (1 - loudnessCurve[i]) * 80, c1, 350 + (1 - loudnessCurve[i + 1]) * 80, 1,
                 loudnessColour);
            drawLine(r, c0, 350 + (1 - intensityCurve[i]) * 80, c1, 350 + (1 - intensityCurve[i + 1]) * 80, 2.2f,
                 intensityColour);
        }
    }

    // BARS: a line on every downbeat, then the sample spans with their numbers.
    rowLabel(kTimelineLeft, "BARS", 438, 14);
    for (int64_t b = analysis.downbeatPhase; b < int64_t(analysis.beats.size()); b += 4) {
        if (b < 0) continue;
        r.rect(xAt(analysis.beats[size_t(b)]), 438, 1, 14, withAlpha(paletteGrid, 0.8f));
    }
    for (size_t i = 0; i < picks.size(); ++i) {
        const SamplePick& pick = picks[i];
        const float x0 = xAt(pick.start);
        const float x1 = std::max(xAt(pick.end), x0 + 4);
        const Rgba c = indexColor(pick.kind);
        r.rect(x0, 438, x1 - x0, 14, c);
        r.text(std::to_string(i + 1), x1 + 3, 440, 1.1f, c);
    }

    // Lines across all rows.
    overviewY1 = 452;
    const float Y0 = overviewY0, Y1 = overviewY1;
    for (size_t i = 1; i < scene.phases.size(); ++i)
        r.rect(xAt(scene.phases[i].start) - 1, Y0 - 6, 2, Y1 - Y0 + 12, {1, 1, 1, 0.45f});
    r.rect(xp - 1, Y0 - 10, 2, Y1 - Y0 + 20, {1, 1, 1, 0.95f});
    for (const NoteRecord& note : notes) {
        const float xn = xAt(note.at);
        r.rect(xn - 1, Y0 - 10, 2, Y1 - Y0 + 20, withAlpha(paletteAccent, 0.7f));
        pushVertex(r.batch, xn - 6, Y0 - 18, paletteAccent);
        pushVertex(r.batch, xn + 6, Y0 - 18, paletteAccent);
        pushVertex(r.batch, xn, Y0 - 8, paletteAccent);
    }

    // The panels under the overview, each below the previous one.
    drawStatus(R, overviewY1 + 22);
    drawSamples(R, overviewY1 + 22 + 86);
    drawDetail(R, overviewY1 + 22 + 86 + 68, float(h) - 70);

    // Legend: the section kinds, then the three scene levels.
    {
        const float y = float(h) - 50;
        float x = kTimelineLeft;
        for (int kind = 0; kind < 7; ++kind) {
            const char* name = sectionName(kind);
            r.rect(x, y, 12, 12, sectionKindColor(kind));
            r.text(name, x + 18, float(h) - 49, 1.2f, paletteDim);
            x = x + textWidth(name, 1.2f) + 18 + 22;
        }
        x = x + 20;
        for (int level = 0; level < 3; ++level) {
            const char* name = phaseLevelText(level);
            r.rect(x, y, 12, 12, phaseLevelColour(level));
            r.text(name, x + 18, float(h) - 49, 1.2f, paletteDim);
            x = x + textWidth(name, 1.2f) + 40;
        }
    }

    r.text("WHITE LINES: SCENE CHANGES   YELLOW: INTENSITY   GREY: LOUDNESS   BLUE: ONSETS   TABS: GROUPS",
           kTimelineLeft, float(h) - 26, 1.2f, paletteGrid);
    r.textAligned("SPACE PLAY/PAUSE  LEFT/RIGHT SEEK  UP/DOWN ZOOM  N/P SONG  CLICK SEEK  1-4 SAMPLES  A NOTE  ESC QUIT",
                  2, R, float(h) - 26, 1.2f, paletteGrid);

    if (glfwGetTime() < flashUntil) r.textAligned(flashText, 2, R - 340, 52, 1.4f, paletteAccent);
    if (noteMode) drawNoteEditor(w, h);

    r.flush();
}

}  // namespace viewer
