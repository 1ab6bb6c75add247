// Boundary refinement for songs of 16 beats or more: each selected boundary moves onto the
// beat where the music stops resembling what came well before it and starts resembling what
// comes well after; the downbeat phase is re-voted from where they land; boundaries too near
// the ends or each other are dropped; boundaries at a marked intensity drop or rise move to
// the beat where the level really falls away or arrives.
#include <algorithm>
#include <cmath>

#include "analysis/structure.h"

// The last beat at or before x, 0 before the first beat or for an empty list. Beats 1, 2, 3 and x
// = 2.5: upper_bound is at index 2, so 1.
int beatIndex(const std::vector<double>& beats, double x) {
    const long long n = (long long)beats.size();
    const long long i = (long long)(std::upper_bound(beats.begin(), beats.end(), x) - beats.begin()) - 1;
    return int(std::clamp<long long>(i, 0, std::max<long long>(0, n - 1)));
}

// Each beat's row is the mean of every structure feature over its frames, taken from prefix sums
// as (P[e] - P[a]) / (e - a); every beat spans at least one frame. On mismatched prefix sizes the
// rows stay all zero but still number one per beat.
std::vector<FeatureRow> beatFeatureRows(const Analysis& analysis, const StructureData& structure) {
    const int nb = int(analysis.beats.size());
    const int N = int(analysis.frames.size());
    std::vector<FeatureRow> rows(size_t(nb), FeatureRow{});
    if (nb < 2 || N == 0 || int(structure.featurePrefix.size()) != kStructureFeatures) return rows;
    for (const std::vector<double>& P : structure.featurePrefix)
        if (int(P.size()) != N + 1) return rows;

    for (int i = 0; i + 1 < nb; ++i) {
        const int a = frameOf(analysis.beats[i], analysis.hopSeconds, 0, N - 1);
        const int e = std::min(N, std::max(a + 1, frameOf(analysis.beats[i + 1], analysis.hopSeconds, 0, N)));
        for (int f = 0; f < kStructureFeatures; ++f) {
            const std::vector<double>& P = structure.featurePrefix[f];
            rows[i][f] = (P[e] - P[a]) / std::max(1, e - a);
        }
    }
    // The last beat has no following beat to bound its frames, so it repeats the one before; nb >=
    // 2 here.
    rows[nb - 1] = rows[nb - 2];
    return rows;
}

// Mean and deviation of each feature over rows [from, to). Fewer than 4 rows, including a `to`
// below `from`, leaves the model invalid.
FeatureModel buildModel(const std::vector<FeatureRow>& rows, int from, int to) {
    FeatureModel model;
    const int nb = int(rows.size());
    from = std::clamp(from, 0, nb);
    to = std::min(to, nb);
    const int count = to - from;
    if (count < 4) return model;
    for (int f = 0; f < kStructureFeatures; ++f) {
        double sum = 0;
        for (int i = from; i < to; ++i) sum += rows[i][f];
        const double mean = sum / count;
        double squares = 0;
        for (int i = from; i < to; ++i) squares += (rows[i][f] - mean) * (rows[i][f] - mean);
        model.mean[f] = mean;
        // A floor on the spread keeps a flat stretch from making every small wobble look new.
        model.deviation[f] = std::max(0.06, std::sqrt(squares / count));
    }
    model.valid = true;
    return model;
}

double modelDistance(const FeatureRow& row, const FeatureModel& model) {
    double sum = 0;
    for (int f = 0; f < kStructureFeatures; ++f) {
        const double z = (row[f] - model.mean[f]) / model.deviation[f];
        sum += z * z;
    }
    return std::sqrt(sum / kStructureFeatures);
}

// The first beat at least twice the threshold from the old model where at least three quarters of
// the next up-to-8 beats are new: with m = 8 it needs c >= 6. -1 when no beat qualifies.
int runRule(const std::vector<double>& distanceBefore, const std::vector<char>& isNew, double thr) {
    const int count = int(std::min(distanceBefore.size(), isNew.size()));
    for (int j = 0; j < count; ++j) {
        if (!(distanceBefore[j] >= 2 * thr)) continue;
        const int m = std::min(j + 8, count) - j;
        int c = 0;
        for (int i = j; i < j + m; ++i) c += isNew[i] ? 1 : 0;
        if (4 * c < 3 * m) continue;
        // The change may have begun a little earlier, where the music already left the old model.
        while (j > 0 && distanceBefore[j - 1] > thr) --j;
        return j;
    }
    return -1;
}

// Old beats after the split and new beats before it are errors. Moving the split past a new beat
// adds one error, past an old one removes one, and only a strict improvement moves it, so ties
// keep the earliest split. isNew = 0, 0, 1, 1: errors go 2, 1, 0, so it returns 2.
int splitRule(const std::vector<char>& isNew) {
    const int count = int(isNew.size());
    int errors = 0;
    for (char n : isNew) errors += n ? 0 : 1;  // split at 0: every old beat is an error
    int best = errors, bestAt = 0;
    for (int s = 1; s <= count; ++s) {
        errors += isNew[s - 1] ? 1 : -1;
        if (errors < best) {
            best = errors;
            bestAt = s;
        }
    }
    return bestAt;
}

// Searches up to 16 beats before and 12 after the boundary, kept 4 beats clear of its neighbours.
// The old model comes from up to 16 beats before the search and the new one from up to 16 beats
// after it, each with a nearer fallback. Without both models or a range of 4 beats the boundary
// stays on its own beat.
int refineBoundary(const std::vector<double>& beats, const std::vector<FeatureRow>& rows, double prev, double at,
                   double next, std::vector<double>& sharpChangeTimes) {
    const int nb = int(beats.size());
    const int p = beatIndex(beats, prev), b = beatIndex(beats, at), q = beatIndex(beats, next);
    if (nb == 0 || rows.size() != beats.size()) return b;
    const int S = std::max(b - 16, p + 4);
    const int E = std::min(b + 12, q - 4);

    const int M0 = std::max(S - 16, p + 2);
    FeatureModel before = buildModel(rows, M0, S);
    if (!before.valid) before = buildModel(rows, p + 2, std::max(b - 8, p + 6));
    FeatureModel after = buildModel(rows, std::max(0, E), std::min(E + 16, q - 1));
    if (!after.valid) after = buildModel(rows, b + 4, std::min(b + 20, q - 1));
    if (!before.valid || !after.valid || E - S < 4) return b;
    // From here S < E <= nb - 5, so every beat of the search range is a row.

    double thr = 1.8;
    // A varied old stretch raises the bar: at least 1.8, or 1.2 times the 90th percentile of its
    // own beats' distances from the old model.
    if (S - M0 >= 4) {
        std::vector<float> spread;
        for (int j = M0; j < S; ++j) spread.push_back(float(modelDistance(rows[j], before)));
        thr = std::max(1.8, 1.2 * double(percentile(spread, 0.9f)));
    }

    std::vector<double> dB;
    std::vector<char> isNew;
    for (int j = S; j < E; ++j) {
        const double d = modelDistance(rows[j], before);
        const double a = modelDistance(rows[j], after);
        dB.push_back(d);
        // New means far from the old model, or clearly nearer the new one (under 0.7 of the old
        // distance).
        isNew.push_back(d > thr || a < 0.7 * d);
    }

    const int run = runRule(dB, isNew, thr);
    if (run >= 0) {
        // Only a change found by the run rule is recorded as sharp.
        sharpChangeTimes.push_back(beats[S + run]);
        return S + run;
    }
    // The split can equal isNew.size(), which puts S + split at E.
    return std::min(S + splitRule(isNew), nb - 1);
}

// Each refined beat index votes for its position modulo 4; a phase replaces the old one only with
// a strict majority. With 5 boundaries, 3 votes for phase 1 give 1; 2 of 4 keep the old phase.
int revoteDownbeatPhase(const std::vector<int>& refined, int phase) {
    if (refined.size() < 3) return phase;
    int votes[4] = {};
    for (int r : refined) ++votes[((r % 4) + 4) % 4];
    int best = 0;
    for (int r = 1; r < 4; ++r)
        if (votes[r] > votes[best]) best = r;
    return 2 * size_t(votes[best]) > refined.size() ? best : phase;
}

// At 120 bpm eight beats are 4 s, so 6 s; at 60 bpm, 8 s.
double boundarySpacing(float bpm) {
    // Eight beats, but never under 6 s; a tempo below 40 (or none) counts as 40.
    return std::max(6.0, 60 / double(std::max(40.0f, bpm)) * 8);
}

// Expects ascending times. Keeps boundaries more than 4 s from each end and at least the spacing
// after the last kept one, so the earlier of two close boundaries wins; NaN fails both tests.
std::vector<double> filterBoundaries(const std::vector<double>& sorted, double duration, double spacing) {
    std::vector<double> out;
    for (double t : sorted) {
        if (!(4 < t && t < duration - 4)) continue;
        if (!out.empty() && !(t - out.back() >= spacing)) continue;
        out.push_back(t);
    }
    return out;
}

// Mean low band and loudness of each beat's frames; the last beat has no following beat and stays
// 0.
void beatLevels(const Analysis& analysis, std::vector<float>& beatLow, std::vector<float>& beatLoudness) {
    const int nb = int(analysis.beats.size());
    const int N = int(analysis.frames.size());
    beatLow.assign(size_t(nb), 0.0f);
    beatLoudness.assign(size_t(nb), 0.0f);
    if (N == 0) return;
    for (int i = 0; i + 1 < nb; ++i) {
        const int a = frameOf(analysis.beats[i], analysis.hopSeconds, 0, N - 1);
        const int e = std::min(N, std::max(a + 1, frameOf(analysis.beats[i + 1], analysis.hopSeconds, 0, N)));
        float low = 0, loud = 0;
        for (int f = a; f < e; ++f) {
            low += analysis.frames[f].low;
            loud += analysis.frames[f].loudness;
        }
        beatLow[i] = low / float(e - a);
        beatLoudness[i] = loud / float(e - a);
    }
}

namespace {

// The median of values [from, to).
float median(const std::vector<float>& values, int from, int to) {
    return percentile(std::vector<float>(values.begin() + from, values.begin() + to), 0.5f);
}

}  // namespace

// Compares the mean intensity of the beats after a boundary with the beats before it, within its
// neighbours. A fall of 0.15 or more moves it to the first beat where two beats in a row are quiet
// against the medians of up to 32 beats before. A rise of 0.05 or more moves it to the first beat
// where this beat reaches 85%, and the next 70%, of the medians 16 to 48 beats after.
void alignBoundaries(const Analysis& analysis, const std::vector<float>& beatLow,
                     const std::vector<float>& beatLoudness, std::vector<double>& boundaries,
                     std::vector<double>& sharpChangeTimes) {
    const std::vector<double>& beats = analysis.beats;
    const int nb = int(beats.size());
    if (nb == 0 || int(beatLow.size()) != nb || int(beatLoudness.size()) != nb) return;
    // The last frame index both frames and intensity have; -1 makes every intensity 0.
    const int last = int(std::min(analysis.frames.size(), analysis.intensity.size())) - 1;
    auto beatIntensity = [&](int j) {
        return last < 0 ? 0.0 : double(analysis.intensity[frameOf(beats[j], analysis.hopSeconds, 0, last)]);
    };

    const int count = int(boundaries.size());
    for (int k = 0; k < count; ++k) {
        const int b = beatIndex(beats, boundaries[k]);
        // The previous boundary as already aligned; the next one as the filter left it.
        const int p = k > 0 ? beatIndex(beats, boundaries[k - 1]) : 0;
        const int q = k + 1 < count ? beatIndex(beats, boundaries[k + 1]) : nb - 1;

        double after = 0, before = 0;
        if (q > b) {
            for (int j = b; j < q; ++j) after += beatIntensity(j);
            after /= q - b;
        }
        if (p < b) {
            for (int j = p; j < b; ++j) before += beatIntensity(j);
            before /= b - p;
        }
        const double dI = after - before;

        // The scan stops 8 beats before the next boundary, so j + 1 is always a beat before it.
        const int scanEnd = std::min(b + 16, q - 8);
        int moveTo = -1;
        if (dI <= -0.15) {
            const int lo = std::max(p, b - 32);
            if (b - lo >= 8) {
                const float thrLoud = 0.75f * median(beatLoudness, lo, b);
                const float thrLow = 0.6f * median(beatLow, lo, b);
                auto quiet = [&](int j) { return beatLoudness[j] < thrLoud || beatLow[j] < thrLow; };
                for (int j = b; j <= scanEnd && moveTo < 0; ++j)
                    if (quiet(j) && quiet(j + 1)) moveTo = j;
            }
        } else if (dI >= 0.05) {
            // Measured from 16 beats in, where the new part has surely arrived.
            const int lo = std::min(b + 16, q), hi = std::min(b + 48, q);
            if (hi - lo >= 8) {
                const float medLow = median(beatLow, lo, hi);
                const float medLoud = median(beatLoudness, lo, hi);
                for (int j = b; j <= scanEnd && moveTo < 0; ++j)
                    if (beatLow[j] >= 0.85f * medLow && beatLoudness[j] >= 0.85f * medLoud &&
                        beatLow[j + 1] >= 0.7f * medLow && beatLoudness[j + 1] >= 0.7f * medLoud)
                        moveTo = j;
            }
        }
        if (moveTo < 0) continue;

        // A sharp change within 50 ms of the old time is this boundary and moves with it.
        for (double& x : sharpChangeTimes)
            if (std::fabs(x - boundaries[k]) < 0.05) x = beats[moveTo];
        boundaries[k] = beats[moveTo];
    }
}

// Clears the sharp changes first, so a song under 16 beats keeps its boundaries with none
// recorded. The downbeat vote uses every refined boundary, including those the filter drops
// afterwards.
void refineBoundaries(Analysis& analysis, StructureData& structure) {
    const std::vector<double>& beats = analysis.beats;
    structure.sharpChangeTimes.clear();
    if (beats.size() < 16) return;

    const std::vector<FeatureRow> rows = beatFeatureRows(analysis, structure);
    const std::vector<double>& accepted = structure.boundaries;
    const double duration = double(analysis.duration);

    // Each boundary is refined against its neighbours as selected, not as refined.
    std::vector<int> refined;
    for (size_t k = 0; k < accepted.size(); ++k) {
        const double prev = k > 0 ? accepted[k - 1] : 0.0;
        const double next = k + 1 < accepted.size() ? accepted[k + 1] : duration;
        refined.push_back(refineBoundary(beats, rows, prev, accepted[k], next, structure.sharpChangeTimes));
    }
    analysis.downbeatPhase = revoteDownbeatPhase(refined, analysis.downbeatPhase);

    std::vector<double> times;
    for (int i : refined) times.push_back(beats[i]);
    std::sort(times.begin(), times.end());  // two boundaries may have landed on one beat
    std::vector<double> kept = filterBoundaries(times, duration, boundarySpacing(analysis.bpm));

    std::vector<float> beatLow, beatLoudness;
    beatLevels(analysis, beatLow, beatLoudness);
    alignBoundaries(analysis, beatLow, beatLoudness, kept, structure.sharpChangeTimes);
    structure.boundaries = std::move(kept);
}
