// The music-like benchmark signal: kick, off-beat hat and pad, made the same way for every
// benchmark that decodes or analyses a whole song.
#include "support/music.h"

#include <cmath>
#include <random>

namespace fixtures {

// Each frame is the sum of a decaying kick, an off-beat noise hat and a two-sine pad; in stereo
// both samples of a frame are written side by side.
std::vector<float> musicLike(const MusicLike& shape) {
    const unsigned int rate = shape.rate;
    std::mt19937 rng(shape.seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // The frame count is truncated: 240 s at 48000 Hz gives 11,520,000 frames.
    const size_t frames = size_t(shape.seconds * rate);
    // Any channel count other than 2 gives mono.
    const size_t channels = shape.channels == 2 ? 2 : 1;
    std::vector<float> v(frames * channels);
    // Beat length in frames at 124 BPM, by integer division: 48000 * 60 / 124 = 23225.
    const size_t beat = rate * 60 / 124;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const size_t inBeat = i % beat;
        // The kick fills the first rate / 20 frames of each beat (2400 at 48 kHz): a 55 Hz sine
        // whose level falls linearly from 1 towards 0.
        const float kick = inBeat < rate / 20 ? float(std::sin(2 * M_PI * 55 * t)) * (1.0f - float(inBeat) / (rate / 20.0f)) : 0.0f;
        // The half-beat shift puts the rate / 100 frames of hat in the middle of each beat. The
        // noise is drawn only inside that window, so the seed fixes every hat.
        const float hat = (i + beat / 2) % beat < rate / 100 ? 0.3f * noise(rng) : 0.0f;
        // With chordBeats 0 the root stays at 220 Hz. With 4, beats 0 to 3 use 220 Hz, beats 4 to
        // 7 use 261.6 Hz, and so on.
        const double root = shape.chordBeats && (i / (beat * shape.chordBeats)) % 2 ? 261.6 : 220.0;
        const double fifth = root * 1.5;
        const float pad = 0.15f * float(std::sin(2 * M_PI * root * t) + std::sin(2 * M_PI * fifth * t));
        if (channels == 1) {
            v[i] = 0.6f * kick + hat + pad;
        } else {
            v[2 * i] = 0.6f * kick + hat + pad;
            // The right channel carries the hat at half level.
            v[2 * i + 1] = 0.6f * kick + 0.5f * hat + pad;
        }
    }
    return v;
}

}  // namespace fixtures
