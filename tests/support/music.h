// A music-like synthetic signal for the benchmarks: a kick on every beat at 124 BPM, a noise
// hat on the off-beat and a two-tone pad, so that the analysis meets beats, onsets and tones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fixtures {

struct MusicLike {
    unsigned int rate = 48000;
    double seconds = 240;
    int channels = 1;       // 1, or 2 with the hat at half level on the right
    uint32_t seed = 1;      // of the hat's noise
    size_t chordBeats = 0;  // the pad moves between two chords every this many beats; 0: it stays
};

// Interleaved samples, `channels` per frame.
std::vector<float> musicLike(const MusicLike& shape);

}  // namespace fixtures
