// Song hand-over: when a load is taken, everything the viewer keeps per song is derived here
// in one go on the main thread (scene, spectrogram texture, overview curves, sample picks,
// notes read back) and the track goes to the player. The texels and curves are pure
// functions so that they can be checked without a GL context; only the upload needs one.
#include <glad/gl.h>

#include <algorithm>
#include <cstdio>

#include "viewer/notes.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

constexpr int kCurveColumns = 2048;
constexpr int kMaxTextureColumns = 8192;

// Frames [a, b) of column i out of `columns` over d frames; a column always takes at least
// one frame when there is one, so short songs repeat frames across neighbouring columns.
void columnRange(int i, int columns, int d, int& a, int& b) {
    a = int((int64_t(i) * d) / columns);
    b = std::min(std::max(a + 1, int((int64_t(i + 1) * d) / columns)), d);
}

void uploadSpectrogram(uint32_t& texture, const SpectrogramImage& image) {
    // Tests and tools hand songs over without a window: then there is nothing to upload to.
    if (!glad_glGenTextures || !glad_glTexImage2D) return;
    if (texture == 0) {
        GLuint name = 0;
        glGenTextures(1, &name);
        texture = name;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, image.columns, 16, 0, GL_RED, GL_UNSIGNED_BYTE, image.texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

SpectrogramImage spectrogramImage(const Analysis& analysis) {
    const int d = int(analysis.frames.size());
    SpectrogramImage image;
    image.columns = d > kMaxTextureColumns ? kMaxTextureColumns : (d > 1 ? d : 1);
    const int columns = image.columns;
    image.texels.assign(size_t(columns) * 16, 0);
    for (int i = 0; i < columns; ++i) {
        int a, b;
        columnRange(i, columns, d, a, b);
        if (a >= b) continue;
        // Each frame is read once, all its bands together.
        float m[16] = {};
        for (int j = a; j < b; ++j) {
            const FrameFeatures& f = analysis.frames[size_t(j)];
            for (int k = 0; k < 16; ++k) m[k] = std::max(m[k], f.bands[k]);
        }
        for (int k = 0; k < 16; ++k)
            image.texels[size_t(k) * size_t(columns) + size_t(i)] = uint8_t(int(std::min(m[k], 1.0f) * 255.0f));
    }
    return image;
}

void overviewCurves(const Analysis& analysis, std::vector<float>& loudness, std::vector<float>& onset,
                    std::vector<float>& intensity) {
    const int d = int(analysis.frames.size());
    loudness.assign(kCurveColumns, 0.0f);
    onset.assign(kCurveColumns, 0.0f);
    intensity.assign(kCurveColumns, 0.0f);
    for (int i = 0; i < kCurveColumns; ++i) {
        int a, b;
        columnRange(i, kCurveColumns, d, a, b);
        for (int j = a; j < b; ++j) {
            const FrameFeatures& f = analysis.frames[size_t(j)];
            loudness[size_t(i)] = std::max(loudness[size_t(i)], f.loudness);
            onset[size_t(i)] = std::max(onset[size_t(i)], f.onset);
            // The intensity curve has one value per frame; a shorter one reads as 0 past its end.
            if (size_t(j) < analysis.intensity.size())
                intensity[size_t(i)] = std::max(intensity[size_t(i)], analysis.intensity[size_t(j)]);
        }
    }
}

void Scope::onLoaded(std::shared_ptr<Track> loaded) {
    if (!loaded) return;  // the loader has said why; the song on screen stays
    track = loaded;
    const Analysis& analysis = track->analysis;
    scene = buildScene(analysis);

    {
        const SpectrogramImage image = spectrogramImage(analysis);
        spectrogramColumns = image.columns;
        uploadSpectrogram(spectrogramTexture, image);
    }
    overviewCurves(analysis, loudnessCurve, onsetCurve, intensityCurve);

    picks = pickSamples(*track);
    sampleStartedAt.assign(picks.size(), -1000000000.0);
    for (const SamplePick& pick : picks)
        std::printf("[plovrane] sample %-4s %s-%s  %d beat(s)  score %.2f  %s\n", sampleKindName(pick.kind),
                    formatTime(pick.start).c_str(), formatTime(pick.end).c_str(), int(pick.lengthBeats),
                    double(pick.score), pick.description.c_str());

    const bool known = current >= 0 && size_t(current) < songs.size();
    trackKey = known ? songKeyOf(songs[size_t(current)]) : std::string();
    bool tooLarge = false;
    notes = readNotes(notesPath, trackKey, &tooLarge);
    if (tooLarge && !notesTooLargeSaid) {
        std::fprintf(stderr, "[plovrane] notes file %s is larger than %d MiB: no notes are read from it\n",
                     notesPath.c_str(), int(kNotesReadLimit >> 20));
        notesTooLargeSaid = true;  // once, not at every song
    }

    player.setTrack(track);
    player.paused.exchange(paused);
    std::printf("[plovrane] %s: %zu segments, %zu scene phases, %zu pulse zones\n", track->title.c_str(),
                analysis.segments.size(), scene.phases.size(), scene.zones.size());
}

}  // namespace viewer
