// Names and time queries on a finished Analysis. None of them fails: empty lists and times
// outside the song get fixed answers, so an unanalysable song can be drawn like any other.
#include <algorithm>
#include <cmath>

#include "analysis/analysis.h"

// Kinds 0 to 6 index the table; any other kind, negative included, gives the empty string.
const char* sectionName(int kind) {
    static const char* const names[] = {"INTRO", "VERSE", "BUILD", "CHORUS", "DROP", "BREAK", "OUTRO"};
    return kind >= 0 && kind < 7 ? names[kind] : "";
}

// The key is brought into 0..11 even when negative: -1 gives ((-1 % 12) + 12) % 12 = 11, "B", and
// 14 gives "D"; the result reads like "B MINOR".
std::string keyName(int key, bool minor) {
    static const char* const notes[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return std::string(notes[((key % 12) + 12) % 12]) + (minor ? " MINOR" : " MAJOR");
}

// Blends the two frames around t / hopSeconds linearly, except onset, which takes the larger of
// the two so a transient is not halved between frames. With x = 2.25, each field is frame 2 plus a
// quarter of the way to frame 3.
FrameFeatures frameAt(const Analysis& analysis, double t) {
    const auto& frames = analysis.frames;
    if (frames.empty()) return FrameFeatures{};
    const double x = t / analysis.hopSeconds;
    if (x <= 0) return frames.front();
    if (!(x < double(frames.size()))) return frames.back();  // also NaN, before any conversion
    const size_t i = size_t(x);
    // Past the last frame's start there is no next frame to blend with.
    if (i + 1 >= frames.size()) return frames.back();
    const float f = float(x - double(i));
    const FrameFeatures& a = frames[i];
    const FrameFeatures& b = frames[i + 1];
    FrameFeatures out;
    for (int k = 0; k < 16; ++k) out.bands[k] = a.bands[k] + (b.bands[k] - a.bands[k]) * f;
    out.low = a.low + (b.low - a.low) * f;
    out.mid = a.mid + (b.mid - a.mid) * f;
    out.high = a.high + (b.high - a.high) * f;
    out.loudness = a.loudness + (b.loudness - a.loudness) * f;
    out.onset = std::max(a.onset, b.onset);
    return out;
}

// The last segment in list order whose start is at or before t; 0 when none qualifies, and also
// when there are no segments, so a caller must not index an empty list with it.
int segmentAt(const Analysis& analysis, double t) {
    int index = 0;
    for (size_t i = 0; i < analysis.segments.size(); ++i)
        if (analysis.segments[i].start <= t) index = int(i);
    return index;
}

// Inside the grid, the beat index plus the fraction of that beat's interval; outside, extrapolated
// at the tempo's period. Beats at 10.0 and 10.5 with t = 10.25 give 0.5; at 120 bpm (period 0.5 s)
// a t of 9.0 before a first beat at 10.0 gives -2.
double beatPositionAt(const Analysis& analysis, double t) {
    // Taken in float: a tempo below 30 or NaN counts as 30.
    const double period = 60.0 / double(std::max(30.0f, analysis.bpm));
    const auto& beats = analysis.beats;
    if (beats.size() < 2) return (t - analysis.anchorBeat) / period;
    // NaN takes this branch too: the search below would find no beat for it.
    if (!(t > beats.front())) return (t - beats.front()) / period;
    if (t >= beats.back()) return double(beats.size() - 1) + (t - beats.back()) / period;
    const size_t next = size_t(std::upper_bound(beats.begin(), beats.end(), t) - beats.begin());
    const size_t i = next - 1;
    // The 1 ms floor keeps two beats at one time from dividing by zero.
    return double(i) + (t - beats[i]) / std::max(beats[i + 1] - beats[i], 0.001);
}

// No blending: the value of frame floor(x), the first frame at or before 0, the last one from the
// final frame on; 0.3 with no curve.
float intensityAt(const Analysis& analysis, double t) {
    const auto& curve = analysis.intensity;
    if (curve.empty()) return 0.3f;
    const double x = t / analysis.hopSeconds;
    if (!(x > 0)) return curve.front();
    if (x >= double(curve.size() - 1)) return curve.back();
    return curve[size_t(x)];
}

int sectionIndexAt(const Analysis& analysis, double t) {
    int index = 0;
    for (size_t i = 0; i < analysis.sectionStarts.size(); ++i)
        if (analysis.sectionStarts[i] <= t) index = int(i);
    return index;
}

// With starts 0 and 30 and a duration of 90, t = 60 gives (60 - 30) / 60 = 0.5. Without starts the
// whole song from 0 to duration is one section; the 1 ms floor covers a section of zero length.
float sectionProgressAt(const Analysis& analysis, double t) {
    const auto& starts = analysis.sectionStarts;
    double s = 0;
    double e = analysis.duration;
    if (!starts.empty()) {
        size_t i = 0;
        for (size_t k = 0; k < starts.size(); ++k)
            if (starts[k] <= t) i = k;
        s = starts[i];
        e = i + 1 < starts.size() ? starts[i + 1] : double(analysis.duration);
    }
    return float(std::clamp((t - s) / std::max(e - s, 0.001), 0.0, 1.0));
}
