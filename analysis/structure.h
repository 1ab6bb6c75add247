// The rules behind the section boundaries, split out of the two boundary stages so that each
// can be checked on its own with hand-made beats, rows and flags. Internal to analysis/.
// Every function keeps its indices inside the lists it is given, whatever their length.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/stages.h"

// 16 band levels and 2 x loudness per frame.
constexpr int kStructureFeatures = 17;

struct BoundaryCandidate {
    double time = 0;
    float score = 0;
};

using FeatureRow = std::array<double, kStructureFeatures>;

struct FeatureModel {
    FeatureRow mean{};
    FeatureRow deviation{};
    bool valid = false;
};

// x / hop truncated toward zero, limited to [lo, hi]; the limit is applied before the
// conversion so that no time, however far outside the song, overflows the int.
inline int frameOf(double x, double hop, int lo, int hi) {
    const double f = std::trunc(x / hop);
    if (!(f >= lo)) return lo;
    if (f > hi) return hi;
    return int(f);
}

// --- selection (findBoundaries) ---

// Indices i with values[i] >= threshold and nothing strictly greater within `radius` places.
std::vector<int> localMaxima(const std::vector<float>& values, float threshold, int radius);
bool candidateBefore(const BoundaryCandidate& a, const BoundaryCandidate& b);
std::vector<BoundaryCandidate> noveltyCandidates(const Analysis& analysis, const StructureData& structure);
std::vector<BoundaryCandidate> intensityCandidates(const Analysis& analysis, const StructureData& structure);
// The phase 0..3 whose beats carry the most low + onset; needs at least 8 beats to be asked.
int voteDownbeatPhase(const Analysis& analysis);
// t moved onto the nearest bar start when one lies within 2.5 s.
double snapToBar(double t, const std::vector<double>& beats, int phase);
// Highest score first, snapped, kept 6 s inside the song and 8 s apart; ascending.
std::vector<double> selectBoundaries(std::vector<BoundaryCandidate> candidates, const std::vector<double>& beats,
                                     int phase, double duration);

// --- refinement (refineBoundaries) ---

int beatIndex(const std::vector<double>& beats, double x);
// Per beat, the means of the structure features over its frames; the last row repeats the one before.
std::vector<FeatureRow> beatFeatureRows(const Analysis& analysis, const StructureData& structure);
FeatureModel buildModel(const std::vector<FeatureRow>& rows, int from, int to);
double modelDistance(const FeatureRow& row, const FeatureModel& model);
// Offset into the search range where a sharp, sustained change starts, or -1.
int runRule(const std::vector<double>& distanceBefore, const std::vector<char>& isNew, double thr);
// Offset 0..count that splits the flags into old then new with the fewest errors.
int splitRule(const std::vector<char>& isNew);
// The refined beat index of boundary `at`, given its neighbours as selected (prev 0, next
// the song's end when there are none). Appends to sharpChangeTimes when the run rule places it.
int refineBoundary(const std::vector<double>& beats, const std::vector<FeatureRow>& rows, double prev, double at,
                   double next, std::vector<double>& sharpChangeTimes);
int revoteDownbeatPhase(const std::vector<int>& refined, int phase);
double boundarySpacing(float bpm);
std::vector<double> filterBoundaries(const std::vector<double>& sorted, double duration, double spacing);
// Per beat, mean low and loudness over its frames (single precision); the last entry is 0.
void beatLevels(const Analysis& analysis, std::vector<float>& beatLow, std::vector<float>& beatLoudness);
// Moves boundaries that sit at a marked intensity drop or rise onto the beat where it happens.
void alignBoundaries(const Analysis& analysis, const std::vector<float>& beatLow,
                     const std::vector<float>& beatLoudness, std::vector<double>& boundaries,
                     std::vector<double>& sharpChangeTimes);
