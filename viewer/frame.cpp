// The whole window, drawn once per frame: the header, the speed buttons and the seven
// overview rows that show the entire song on one timeline, with the scene changes, the
// playhead and the note markers across them, then the legend and the help line. It also
// publishes the geometry the mouse handling tests presses against (timeline, overview,
// speed buttons). Left-side positions are fixed pixels, right-side ones hang off the right margin; the
// tall rows and the panels under them follow the window's height (frameLayout).
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "viewer/notes.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

// Room between neighbouring TIME labels beyond the font's own trailing space, which alone puts
// two labels as close as the digits inside one, so that they read as one number.
constexpr float kTimeLabelGap = 4;
// Room between header texts side by side: the title, the LOADING text and the song counter.
constexpr float kHeaderGap = 30;
constexpr float kTitleLeft = 30;
// The least room between two texts on one line that still reads as two texts.
constexpr float kTextGap = 12;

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

// The least share of its full height a tall row keeps before the lines at the bottom give way,
// and the least DETAIL's strips keep after that.
constexpr float kLeastShare = 0.4f;
constexpr float kDetailLeastShare = 0.15f;

// The overview rows from SPECTRUM down and the panels' tops for rows of heights s and e.
void stackRows(FrameLayout& l, float s, float e) {
    l.spectrumTop = kSpectrumTop;
    l.spectrumHeight = s;
    l.energyTop = l.spectrumTop + s + kRowGap;
    l.energyHeight = e;
    l.barsTop = l.energyTop + e + kRowGap;
    l.overviewY1 = l.barsTop + kBarsHeight;
    l.statusTop = l.overviewY1 + kStatusGap;
    l.samplesTop = l.statusTop + (kStatusHeight + kSamplesGap);
}

float detailTop(const FrameLayout& l) { return l.samplesTop + (kSamplesHeight + kDetailGap); }

}  // namespace

FrameLayout frameLayout(int height) {
    const float h = float(height);
    FrameLayout l;
    if (h >= kFullHeight) {
        stackRows(l, kSpectrumHeight, kEnergyHeight);
        l.status = l.samples = l.detail = true;
        l.strips = detailStrips(detailTop(l), h - kDetailBottom);
        l.bottomLines = 2;
        return l;
    }
    // The tall rows at full height, and the room they share there.
    FrameLayout fullRows;
    stackRows(fullRows, kSpectrumHeight, kEnergyHeight);
    const DetailStrips full = detailStrips(detailTop(fullRows), kFullHeight - kDetailBottom);
    const float fullRoom = kSpectrumHeight + kEnergyHeight + full.sh + full.eh;
    const auto place = [&](float overviewShare, float detailShare) {
        const auto part = [](float height, float share) { return share >= 1 ? height : std::floor(height * share); };
        stackRows(l, part(kSpectrumHeight, overviewShare), part(kEnergyHeight, overviewShare));
        l.strips = stackDetailStrips(detailTop(l), part(full.sh, detailShare), part(full.eh, detailShare));
        l.status = l.samples = l.detail = true;
    };
    // The panels end a gap above the first line at the bottom; the tall rows share what is left.
    const auto panelsEnd = [&](int lines) {
        return (lines == 2 ? h - kLegendFromBottom : lines == 1 ? h - kKeyLineFromBottom : h) - kPanelGap;
    };
    const auto room = [&](int lines) {
        return panelsEnd(lines) - kSpectrumTop - kDetailTopBelowTallRows - kDetailFixed;
    };
    for (const int lines : {2, 1, 0}) {
        const float share = std::min(1.0f, room(lines) / fullRoom);
        if (share >= kLeastShare) {
            place(share, share);
            l.bottomLines = lines;
            return l;
        }
    }
    const float detailRoom =
        room(0) - std::floor(kSpectrumHeight * kLeastShare) - std::floor(kEnergyHeight * kLeastShare);
    const float detailShare = detailRoom / (full.sh + full.eh);
    place(kLeastShare, detailShare);
    if (detailShare >= kDetailLeastShare) return l;
    // No DETAIL: SAMPLES and the status strip where they end above the bottom, and the lines
    // at the bottom where they then have room.
    l.detail = false;
    l.strips = {};
    const float samplesEnd = l.samplesTop + kSamplesHeight, statusEnd = l.statusTop + kStatusHeight;
    l.samples = samplesEnd <= panelsEnd(0);
    l.status = statusEnd <= panelsEnd(0);
    const float end = l.samples ? samplesEnd : l.status ? statusEnd : l.overviewY1 + kOverviewLinesReach;
    l.bottomLines = end <= panelsEnd(2) ? 2 : end <= panelsEnd(1) ? 1 : 0;
    return l;
}

std::array<SpeedButton, 3> speedButtonsAt(float right) {
    static const float speeds[3] = {1.0f, 0.9f, 0.5f};
    std::array<SpeedButton, 3> buttons;
    float x = right - (3 * kSpeedWidth + 2 * kSpeedGap);
    for (size_t i = 0; i < buttons.size(); ++i) {
        buttons[i] = {x, kSpeedTop, x + kSpeedWidth, kSpeedTop + kSpeedHeight, speeds[i]};
        x += kSpeedWidth + kSpeedGap;
    }
    return buttons;
}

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

    const float R = float(w) - kRightMargin;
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
    const std::array<SpeedButton, 3> speedBoxes = speedButtonsAt(R);
    const float speedLeft = speedBoxes[0].x0;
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
    speedButtons.assign(speedBoxes.begin(), speedBoxes.end());
    {
        if (speedLabelLeft >= kTitleLeft) r.textAligned("SPEED", 2, speedLeft - 12, kSpeedTop + 8, 1.3f, paletteDim);
        static const char* const labels[3] = {"X1", "X0.9", "X0.5"};
        const float target = player.targetSpeed.load();
        for (size_t i = 0; i < speedBoxes.size(); ++i) {
            const SpeedButton& b = speedBoxes[i];
            const bool active = target == b.speed;
            const Rgba fill = !active ? palettePanel : i == 0 ? Rgba{0.5f, 0.85f, 0.6f, 1} : Rgba{1.0f, 0.7f, 0.35f, 1};
            r.rect(b.x0, b.y0, kSpeedWidth, kSpeedHeight, fill);
            // Only a button wholly inside the window gets its label.
            if (b.x0 >= 0 && b.x1 <= float(w))
                r.textAligned(labels[i], 1, b.x0 + kSpeedWidth / 2, kSpeedTop + 8, 1.3f,
                              active ? paletteBackground : paletteText);
        }
    }

    const FrameLayout layout = frameLayout(h);
    timelineX0 = kTimelineLeft;
    timelineX1 = R;
    overviewY0 = kTimeTop;

    // TIME: long labelled ticks at the label step, short ones at each third of it.
    rowLabel(kTimelineLeft, "TIME", kTimeTop, kTimeHeight);
    const double tick = timeLabelStep(dur, xAt) / 3;
    for (int k = 0;; ++k) {
        const double t = tick * k;
        if (!(t <= dur)) break;
        if (k % 3 == 0) {
            r.rect(xAt(t), kTimeTop + 10, 1, kTimeHeight - 10, withAlpha(paletteDim, 0.9f));
            // A label that would pass the timeline's right end is left out; its tick stays.
            const std::string label = formatTime(t);
            if (xAt(t) + 3 + textWidth(label, 1.1f) <= R) r.text(label, xAt(t) + 3, kTimeTop, 1.1f, paletteDim);
        } else {
            r.rect(xAt(t), kTimeTop + 13, 1, kTimeHeight - 13, withAlpha(paletteDim, 0.5f));
        }
    }

    // STRUCTURE: sections in their kind colours, with group tabs along their bottom.
    rowLabel(kTimelineLeft, "STRUCTURE", kStructureTop, kStructureHeight);
    for (const Segment& segment : analysis.segments) {
        const float x0 = xAt(segment.start);
        const float span = xAt(segment.end) - x0;
        r.rect(x0, kStructureTop, span - 1, kStructureHeight, withAlpha(sectionKindColor(segment.kind), 0.85f));
        r.rect(x0, kStructureTop + kStructureHeight - 6, span - 1, 6, groupColor(segment.group));
        const char* name = sectionName(segment.kind);
        if (span > textWidth(name, 1.4f) + 8) r.text(name, x0 + 5, kStructureTop + 6, 1.4f, paletteText);
        char groupText[32];
        std::snprintf(groupText, sizeof groupText, "G%d  %.2f", int(segment.group), double(segment.energy));
        if (span > textWidth(groupText, 1.15f) + 8)
            r.text(groupText, x0 + 5, kStructureTop + 24, 1.15f, withAlpha(paletteText, 0.75f));
    }

    // PHASES: the played part of each phase is filled in.
    rowLabel(kTimelineLeft, "PHASES", kPhasesTop, kPhasesHeight);
    for (const ScenePhase& phase : scene.phases) {
        const float x0 = xAt(phase.start), x1 = xAt(phase.end);
        const Rgba colour = phaseLevelColour(phase.level);
        r.rect(x0, kPhasesTop, x1 - x0 - 2, kPhasesHeight, withAlpha(colour, 0.35f));
        const float p = std::min(xp, x1 - 2) - x0;
        if (p > 0) r.rect(x0, kPhasesTop, p, kPhasesHeight, colour);
        const char* level = phaseLevelText(phase.level);
        const std::string label = formatTime(phase.start) + "  " + level;
        const float labelWidth = textWidth(label, 1.3f);
        const Rgba labelColour = p > labelWidth + 8 ? paletteBackground : withAlpha(paletteText, 0.9f);
        if (x1 - x0 > labelWidth + 10)
            r.text(label, x0 + 6, kPhasesTop + 9, 1.3f, labelColour);
        else if (x1 - x0 > textWidth(level, 1.3f) + 10)
            r.text(level, x0 + 6, kPhasesTop + 9, 1.3f, labelColour);
    }
    // The playhead's marker on the row: a bar with a dark core, reaching past the row's edges.
    r.rect(xp - 7, kPhasesTop - 4, 14, kPhasesHeight + 8, paletteText);
    r.rect(xp - 4, kPhasesTop - 1, 8, kPhasesHeight + 2, paletteBackground);
    r.rect(xp - 2, kPhasesTop + 1, 4, kPhasesHeight - 2, paletteText);

    // PULSES: one 2-pixel column per step along the timeline.
    rowLabel(kTimelineLeft, "PULSES", kPulsesTop, kPulsesHeight);
    r.rect(kTimelineLeft, kPulsesTop, W, kPulsesHeight, palettePanel);
    if (R > kTimelineLeft) {
        const float ramp = pulseTempoRamp(analysis.bpm);
        const Rgba colour{1.0f, 0.62f, 0.3f, 0.35f + 0.6f * ramp};
        for (float x = kTimelineLeft; x < R; x += 2) {
            const double t = double((x - kTimelineLeft) / W) * dur;
            const float v = pulseIntensityAt(scene, t);
            r.rect(x, kPulsesTop + (1 - v) * kPulsesHeight, 2, v * kPulsesHeight, colour);
        }
    }

    // SPECTRUM: flushes what came before, so it lies above the rows drawn so far.
    rowLabel(kTimelineLeft, "SPECTRUM", layout.spectrumTop, layout.spectrumHeight);
    r.image(spectrogramTexture, kTimelineLeft, layout.spectrumTop, W, layout.spectrumHeight, 0, 1);

    // ENERGY: onset bars from the bottom, then loudness and intensity lines.
    const float ey = layout.energyTop, eh = layout.energyHeight;
    rowLabel(kTimelineLeft, "ENERGY", ey, eh);
    r.rect(kTimelineLeft, ey, W, eh, palettePanel);
    {
        const size_t n = std::min({loudnessCurve.size(), onsetCurve.size(), intensityCurve.size()});
        const float fn = float(n);
        const auto column = [&](size_t i) { return kTimelineLeft + float(i) * W / fn; };
        const Rgba onsetColour{0.5f, 0.75f, 1.0f, 0.45f};
        for (size_t i = 0; i < n; ++i) {
            const float onset = onsetCurve[i];
            if (!(onset > 0.25f)) continue;
            const float b = onset * eh * 0.35f;
            r.rect(column(i), (ey + eh) - b, std::max(W / fn, 1.0f), b, onsetColour);
        }
        const Rgba loudnessColour{0.6f, 0.6f, 0.7f, 0.6f};
        const Rgba intensityColour{0.98f, 0.8f, 0.35f, 1};
        for (size_t i = 0; n > 1 && i + 1 < n; ++i) {
            const float c0 = column(i), c1 = column(i + 1);
            drawLine(r, c0, ey + (1 - loudnessCurve[i]) * eh, c1, ey + (1 - loudnessCurve[i + 1]) * eh, 1,
                 loudnessColour);
            drawLine(r, c0, ey + (1 - intensityCurve[i]) * eh, c1, ey + (1 - intensityCurve[i + 1]) * eh, 2.2f,
                 intensityColour);
        }
    }

    // BARS: a line on every downbeat, then the sample spans with their numbers.
    const float barsTop = layout.barsTop;
    rowLabel(kTimelineLeft, "BARS", barsTop, kBarsHeight);
    for (int64_t b = analysis.downbeatPhase; b < int64_t(analysis.beats.size()); b += 4) {
        if (b < 0) continue;
        r.rect(xAt(analysis.beats[size_t(b)]), barsTop, 1, kBarsHeight, withAlpha(paletteGrid, 0.8f));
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
            r.rect(x0, barsTop, x1 - x0, kBarsHeight, c);
            const std::string number = std::to_string(i + 1);
            const float n0 = x1 + 3, n1 = n0 + textWidth(number, 1.1f);
            const bool meets = std::any_of(numbers.begin(), numbers.end(),
                                           [&](const auto& n) { return n0 < n.second && n.first < n1; });
            if (meets || n1 > float(w)) continue;
            r.text(number, n0, barsTop + 2, 1.1f, c);
            numbers.emplace_back(n0, n1);
        }
    }

    // Lines across all rows.
    overviewY1 = layout.overviewY1;
    const float Y0 = overviewY0, Y1 = overviewY1;
    for (size_t i = 1; i < scene.phases.size(); ++i)
        r.rect(xAt(scene.phases[i].start) - 1, Y0 - 6, 2, Y1 - Y0 + 12, {1, 1, 1, 0.45f});
    const float linesTop = Y0 - kOverviewLinesReach, linesHeight = Y1 - Y0 + 2 * kOverviewLinesReach;
    r.rect(xp - 1, linesTop, 2, linesHeight, {1, 1, 1, 0.95f});
    for (const NoteRecord& note : notes) {
        const float xn = xAt(note.at);
        r.rect(xn - 1, linesTop, 2, linesHeight, withAlpha(paletteAccent, 0.7f));
        pushVertex(r.batch, xn - 6, Y0 - 18, paletteAccent);
        pushVertex(r.batch, xn + 6, Y0 - 18, paletteAccent);
        pushVertex(r.batch, xn, Y0 - 8, paletteAccent);
    }

    // The panels and the lines at the bottom as the layout has room for them.
    if (layout.status) drawStatus(R, layout.statusTop);
    if (layout.samples)
        drawSamples(R, layout.samplesTop);
    else
        sampleBoxes.clear();
    if (layout.detail) {
        drawDetail(R, layout.strips);
    } else {
        detailY0 = 0;  // no DETAIL seek area
        detailY1 = -1;
    }

    // The help line keeps its place at the right margin; left of it the colour key, cut to end a
    // gap before it, or the legend when the legend has no line of its own.
    const float legendTop = float(h) - kLegendFromBottom, keyLineTop = float(h) - kKeyLineFromBottom;
    const std::string help = fitToWidth(
        "SPACE PLAY/PAUSE  LEFT/RIGHT SEEK  UP/DOWN ZOOM  N/P SONG  CLICK SEEK  1-4 SAMPLES  A NOTE  ESC QUIT", 1.2f,
        R - kTimelineLeft);
    const float helpLeft = R - textWidth(help, 1.2f);

    // Legend: the section kinds, then the three scene levels, as many as have room.
    if (layout.bottomLines >= 1) {
        const bool ownLine = layout.bottomLines == 2;
        const float y = ownLine ? legendTop : keyLineTop - 1;
        const float right = ownLine ? R : helpLeft - kTextGap;
        float x = kTimelineLeft;
        for (int entry = 0; entry < 10; ++entry) {
            const bool kind = entry < 7;
            const char* name = kind ? sectionName(entry) : phaseLevelText(entry - 7);
            if (x + 18 + textWidth(name, 1.2f) > right) break;
            r.rect(x, y, 12, 12, kind ? sectionKindColor(entry) : phaseLevelColour(entry - 7));
            r.text(name, x + 18, y + 1, 1.2f, paletteDim);
            x = x + textWidth(name, 1.2f) + (kind ? 18 + 22 : 40);
            if (entry == 6) x = x + 20;
        }
    }
    if (layout.bottomLines == 2)
        r.text(fitToWidth("WHITE LINES: SCENE CHANGES   YELLOW: INTENSITY   GREY: LOUDNESS   BLUE: ONSETS   TABS: GROUPS",
                          1.2f, helpLeft - kTextGap - kTimelineLeft),
               kTimelineLeft, keyLineTop, 1.2f, paletteGrid);
    if (layout.bottomLines >= 1) r.textAligned(help, 2, R, keyLineTop, 1.2f, paletteGrid);

    if (flashOn) r.textAligned(flash, 2, flashRight, 52, 1.4f, paletteAccent);
    if (noteMode) drawNoteEditor(w, h);

    r.flush();
}

}  // namespace viewer
