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
// The least room between two texts on one line that still reads as two texts.
constexpr float kTextGap = 12;
// Room kept free above the lines at the bottom and between the panels stacked over them.
constexpr float kPanelGap = 6;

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

void Scope::drawFrame(int w, int h) {
    Renderer& r = renderer;
    r.width = w;
    r.height = h;
    r.batch.clear();
    r.rect(0, 0, float(w), float(h), paletteBackground);

    if (!track) {
        // The song that loads (or waits for its download) is named as in the header; with no
        // load running, every song tried has failed.
        std::string message = "NO SONGS FOUND";
        if (!songs.empty() && loadFuture.valid())
            message = cutToWidth("LOADING  ", oneLine(foldToAscii(loadingName)), " ...", 3, float(w) - 2 * kTitleLeft);
        else if (!songs.empty())
            message = "NO SONG COULD BE LOADED";
        r.textAligned(message, 1, float(w) * 0.5f, float(h) * 0.5f - 10, 3, paletteText);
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
    // A window too narrow for even "..." leaves the title out rather than draw it over its neighbour.
    r.text(fitToWidth(title, 2.6f, titleRoom), kTitleLeft, 20, 2.6f, paletteText);

    // The summary line is cut to end a gap before the SPEED label. The flash stands on the same
    // line; while it shows, the summary gives it the line where the two would meet.
    const float speedLeft = R - 192 - 16;
    const float speedLabelLeft = speedLeft - 12 - textWidth("SPEED", 1.3f);
    const bool flashOn = glfwGetTime() < flashUntil;
    const float flashRight = R - 340;
    const std::string flash = flashOn ? fitToWidth(flashText, 1.4f, flashRight - kTitleLeft) : std::string();
    {
        char summary[256];
        const size_t changes = scene.phases.empty() ? 0 : scene.phases.size() - 1;
        std::snprintf(summary, sizeof summary,
                      "%.1f BPM   %s   BRIGHTNESS %.2f   BASS %.2f   AIR %.2f   DYNAMICS %.2f   DENSITY %.2f   %zu "
                      "SEGMENTS   %zu SCENE CHANGES",
                      double(analysis.bpm), keyName(analysis.key, analysis.minor).c_str(), double(analysis.brightness),
                      double(analysis.bass), double(analysis.air), double(analysis.dynamics),
                      double(analysis.density), analysis.segments.size(), changes);
        const std::string shown = fitToWidth(summary, 1.4f, speedLabelLeft - kHeaderGap - kTitleLeft);
        const bool meetsFlash =
            !flash.empty() && kTitleLeft + textWidth(shown, 1.4f) + kTextGap > flashRight - textWidth(flash, 1.4f);
        if (!meetsFlash) r.text(shown, kTitleLeft, 52, 1.4f, paletteDim);
    }
    if (counterLeft >= 0) r.textAligned(counter, 2, R, 22, 1.4f, paletteDim);
    if (loadFuture.valid() && counterLeft - kHeaderGap - textWidth(loadingText, 1.3f) >= 0)
        r.textAligned(loadingText, 2, counterLeft - kHeaderGap, 22, 1.3f, {1.0f, 0.7f, 0.35f, 1});

    // Speed buttons.
    speedButtons.clear();
    {
        float x = speedLeft;
        if (speedLabelLeft >= kTitleLeft) r.textAligned("SPEED", 2, x - 12, 54, 1.3f, paletteDim);
        static const float speeds[3] = {1.0f, 0.9f, 0.5f};
        static const char* const labels[3] = {"X1", "X0.9", "X0.5"};
        const float target = player.targetSpeed.load();
        for (int i = 0; i < 3; ++i) {
            const bool active = target == speeds[i];
            const Rgba fill = !active ? palettePanel : i == 0 ? Rgba{0.5f, 0.85f, 0.6f, 1} : Rgba{1.0f, 0.7f, 0.35f, 1};
            r.rect(x, 46, 64, 26, fill);
            // Only a button wholly inside the window gets its label.
            if (x >= 0 && x + 64 <= float(w))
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
            // A label that would pass the timeline's right end is left out; its tick stays.
            const std::string label = formatTime(t);
            if (xAt(t) + 3 + textWidth(label, 1.1f) <= R) r.text(label, xAt(t) + 3, 90, 1.1f, paletteDim);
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
    {
        // Picks close together would put their numbers over each other: a number that meets
        // one already drawn is left out (its span still shows).
        std::vector<std::pair<float, float>> numbers;
        for (size_t i = 0; i < picks.size(); ++i) {
            const SamplePick& pick = picks[i];
            const float x0 = xAt(pick.start);
            const float x1 = std::max(xAt(pick.end), x0 + 4);
            const Rgba c = indexColor(pick.kind);
            r.rect(x0, 438, x1 - x0, 14, c);
            const std::string number = std::to_string(i + 1);
            const float n0 = x1 + 3, n1 = n0 + textWidth(number, 1.1f);
            const bool meets = std::any_of(numbers.begin(), numbers.end(),
                                           [&](const auto& n) { return n0 < n.second && n.first < n1; });
            if (meets || n1 > float(w)) continue;
            r.text(number, n0, 440, 1.1f, c);
            numbers.emplace_back(n0, n1);
        }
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

    // The lines at the bottom are left out where they would lie over the overview rows; each
    // panel under the rows is drawn only where it ends above them (and above the window's bottom).
    const float legendTop = float(h) - 50, keyLineTop = float(h) - 26;
    const float rowsEnd = overviewY1 + 10;  // the playhead line's lower end
    const bool keyLineShown = keyLineTop >= rowsEnd + kPanelGap;
    const bool legendShown = legendTop >= rowsEnd + kPanelGap;
    const float panelsEnd = (legendShown ? legendTop : keyLineShown ? keyLineTop : float(h)) - kPanelGap;
    const float statusTop = overviewY1 + 22, samplesTop = statusTop + 86, detailTop = samplesTop + 68;
    if (statusTop + 70 <= panelsEnd) drawStatus(R, statusTop);
    if (samplesTop + 46 <= panelsEnd)
        drawSamples(R, samplesTop);
    else
        sampleBoxes.clear();
    // The DETAIL panel's lines reach 6 pixels below its beat ruler.
    if (detailStrips(detailTop, float(h) - 70).by + 22 + 6 <= panelsEnd) {
        drawDetail(R, detailTop, float(h) - 70);
    } else {
        detailY0 = 0;  // no DETAIL seek area
        detailY1 = -1;
    }

    // Legend: the section kinds, then the three scene levels, as many as have room.
    if (legendShown) {
        const float y = legendTop;
        float x = kTimelineLeft;
        for (int entry = 0; entry < 10; ++entry) {
            const bool kind = entry < 7;
            const char* name = kind ? sectionName(entry) : phaseLevelText(entry - 7);
            if (x + 18 + textWidth(name, 1.2f) > R) break;
            r.rect(x, y, 12, 12, kind ? sectionKindColor(entry) : phaseLevelColour(entry - 7));
            r.text(name, x + 18, float(h) - 49, 1.2f, paletteDim);
            x = x + textWidth(name, 1.2f) + (kind ? 18 + 22 : 40);
            if (entry == 6) x = x + 20;
        }
    }

    // The help line keeps its place at the right margin; the colour key left of it is cut to end a
    // gap before it.
    if (keyLineShown) {
        const std::string help = fitToWidth(
            "SPACE PLAY/PAUSE  LEFT/RIGHT SEEK  UP/DOWN ZOOM  N/P SONG  CLICK SEEK  1-4 SAMPLES  A NOTE  ESC QUIT", 1.2f,
            R - kTimelineLeft);
        const float helpLeft = R - textWidth(help, 1.2f);
        r.text(fitToWidth("WHITE LINES: SCENE CHANGES   YELLOW: INTENSITY   GREY: LOUDNESS   BLUE: ONSETS   TABS: GROUPS",
                          1.2f, helpLeft - kTextGap - kTimelineLeft),
               kTimelineLeft, keyLineTop, 1.2f, paletteGrid);
        r.textAligned(help, 2, R, keyLineTop, 1.2f, paletteGrid);
    }

    if (flashOn) r.textAligned(flash, 2, flashRight, 52, 1.4f, paletteAccent);
    if (noteMode) drawNoteEditor(w, h);

    r.flush();
}

}  // namespace viewer
