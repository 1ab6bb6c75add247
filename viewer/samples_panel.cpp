// The SAMPLES panel: one column per line-clear sample pick, showing what keys 1 to 4 play,
// with the pick's start, length and description, tinted with a progress bar while its clip
// sounds. The columns are also the click areas the frame loop tests presses against: they
// are rebuilt with every frame drawn, box i for pick i.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdio>

#include "viewer/notes.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

// Seconds since pick i was started; a pick without a start time has never been started.
double sampleElapsed(const Scope& scope, size_t i, double now) {
    return i < scope.sampleStartedAt.size() ? now - scope.sampleStartedAt[i] : -1.0;
}

}  // namespace

bool Scope::samplePlaying(size_t i, double now) const {
    if (i >= picks.size()) return false;
    const double elapsed = sampleElapsed(*this, i, now);
    return 0 <= elapsed && elapsed < picks[i].end - picks[i].start;
}

bool Scope::anySamplePlaying(double now) const {
    for (size_t i = 0; i < picks.size(); ++i)
        if (samplePlaying(i, now)) return true;
    return false;
}

void Scope::drawSamples(float R, float top) {
    Renderer& r = renderer;
    rowLabel(150, "SAMPLES", top, kSamplesHeight);
    sampleBoxes.clear();
    if (picks.empty()) {
        r.text(fitToWidth("NO SAMPLES (SONG TOO SHORT OR NO BEAT GRID)", 1.3f, R - 150), 150, top + 16, 1.3f,
               paletteGrid);
        return;
    }

    // Always four columns wide, so a pick keeps its place however many there are.
    const float cw = (R - 150 - 36) * 0.25f;
    const double now = glfwGetTime();
    static const char* const lineTexts[4] = {"1 LINE", "2 LINES", "3 LINES", "4 LINES"};
    for (size_t i = 0; i < picks.size(); ++i) {
        const SamplePick& pick = picks[i];
        const int k = pick.kind;
        const Rgba c = indexColor(k);
        const float x0 = 150 + float(i) * (cw + 12), x1 = x0 + cw;
        sampleBoxes.push_back({x0, top, x1, top + kSamplesHeight});

        const double elapsed = sampleElapsed(*this, i, now);
        const double len = pick.end - pick.start;
        const bool playing = samplePlaying(i, now);

        if (cw > 0) r.rect(x0, top, cw, kSamplesHeight, playing ? Rgba{c.r, c.g, c.b, 0.22f} : palettePanel);
        r.rect(x0, top, 6, kSamplesHeight, c);
        if (playing) r.rect(x0 + 6, top + kSamplesHeight - 3, (cw - 6) * float(elapsed / len), 3, c);

        // The texts stay inside the column, 16 pixels in from its left and 10 from its right;
        // the details right of the title are cut to end a gap before it.
        char text[96];
        std::snprintf(text, sizeof text, "%zu  %s", i + 1, sampleKindName(k));
        const std::string title = fitToWidth(text, 1.8f, cw - 26);
        r.text(title, x0 + 16, top + 7, 1.8f, paletteText);
        const char* lines = unsigned(k) < 4 ? lineTexts[k] : "";
        std::snprintf(text, sizeof text, "%s  %s  %d BEAT%s  %.2f S", lines, formatTime(pick.start).c_str(),
                      int(pick.lengthBeats), pick.lengthBeats >= 2 ? "S" : "", len);
        const float titleEnd = x0 + 16 + textWidth(title, 1.8f) + 12;
        r.textAligned(fitToWidth(text, 1.15f, x1 - 10 - titleEnd), 2, x1 - 10, top + 9, 1.15f, paletteDim);
        r.text(fitToWidth(pick.description, 1.15f, cw - 26), x0 + 16, top + 29, 1.15f,
               {paletteText.r, paletteText.g, paletteText.b, 0.7f});
    }
}

}  // namespace viewer
