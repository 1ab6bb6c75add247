// Tempo and beat grid: the beat period from a weighted autocorrelation of the onset curve, then
// a dynamic-programming tracker that chains onsets about one period apart. Writes `bpm`, `beats`
// and `anchorBeat`. Lags and periods are in frames; every analysed song gets at least one beat.
// Costs O(N * lagMax) for the autocorrelation and O(N * P) for the tracker.
#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis/stages.h"

namespace {

// lroundf of a frame count. The period is a float whose refinement offset is not bounded, so a
// wild value is held inside a range where the window arithmetic cannot overflow; no real window
// comes near the limit, and beyond it every window is empty or the whole song either way.
long roundFrames(float x) {
    constexpr float limit = 1073741824.0f;  // 2^30
    return lroundf(std::clamp(x, -limit, limit));
}

long truncFrames(float x) {
    constexpr float limit = 1073741824.0f;
    return long(std::clamp(x, -limit, limit));
}

}  // namespace

void trackBeats(Analysis& analysis, const FrameStageData& data) {
    const std::vector<float>& o = data.onsetStrength;
    const long n = long(o.size());
    if (n == 0) return;
    const double hop = analysis.hopSeconds;

    const int lagMin = int(60.0 / (190.0 * hop));
    const int lagMax = int(60.0 / (60.0 * hop)) + 1;
    const int acLast = 2 * lagMax + 1;

    // Products in single precision like the onsets themselves; the sums in double.
    std::vector<double> ac(size_t(acLast) + 1, 0.0);
    const long lagTop = std::min<long>(n - 1, acLast);
    for (long lag = lagMin / 2; lag <= lagTop; ++lag) {
        double sum = 0;
        for (long j = lag; j < n; ++j) sum += double(o[size_t(j)] * o[size_t(j - lag)]);
        ac[size_t(lag)] = sum / double(n - lag);
    }

    float period = float(60.0 / (hop * 120.0));
    double best = -1;
    for (int lag = lagMin; lag <= lagMax; ++lag) {
        const double bpmOfLag = 60.0 / (hop * lag);
        const double octaves = std::log2(bpmOfLag / 115.0);
        const double weight = std::exp(-0.5 * (octaves * octaves) / 0.81);
        const double score =
            (0.5 * ac[size_t(std::min(2 * lag, acLast))] + ac[size_t(lag)] + 0.25 * ac[size_t(lag / 2)]) * weight;
        if (score > best) {
            best = score;
            period = float(lag);
            if (lag > lagMin && lag < lagMax) {
                const double left = ac[size_t(lag - 1)], mid = ac[size_t(lag)], right = ac[size_t(lag + 1)];
                const double den = left - 2 * mid + right;
                if (std::fabs(den) > 1e-12) period = float(lag + 0.5 * (left - right) / den);
            }
        }
    }
    analysis.bpm = float(60.0 / (double(period) * hop));

    // The cost of a gap depends on the gap alone, so it is tabulated once per gap length.
    const long gapMin = roundFrames(0.5f * period);
    const long gapMax = roundFrames(period + period);
    std::vector<double> gapCost;
    if (gapMax >= 1 && gapMax >= gapMin) {
        const long first = std::max(1L, gapMin);
        gapCost.assign(size_t(gapMax - first + 1), 0.0);
        for (long gap = first; gap <= gapMax; ++gap) {
            const double g = logf(float(gap) / period);
            gapCost[size_t(gap - first)] = 10 * g * g;
        }
    }
    const long costFirst = std::max(1L, gapMin);

    std::vector<double> score(size_t(n), 0.0);
    std::vector<int> link(size_t(n), -1);
    for (long t = 0; t < n; ++t) {
        const long lo = std::max(0L, t - gapMax);
        const long hi = std::min(t - gapMin, t - 1);
        bool found = false;
        double bestC = 0;
        long bestP = -1;
        for (long p = lo; p <= hi; ++p) {
            const double c = score[size_t(p)] - gapCost[size_t(t - p - costFirst)];
            if (!found || c > bestC) {
                found = true;
                bestC = c;
                bestP = p;
            }
        }
        if (found && bestC > 0) {
            score[size_t(t)] = bestC + o[size_t(t)];
            link[size_t(t)] = int(bestP);
        } else {
            score[size_t(t)] = o[size_t(t)];
        }
    }

    // The chain ends at the earliest maximum over the last period, unless the last frame holds it.
    long end = n - 1;
    double endScore = score[size_t(end)];
    for (long t = std::max(0L, n - 1 - truncFrames(period)); t <= n - 1; ++t) {
        if (score[size_t(t)] > endScore) {
            endScore = score[size_t(t)];
            end = t;
        }
    }

    std::vector<int> beatFrames;
    for (long f = end; f >= 0; f = link[size_t(f)]) beatFrames.push_back(int(f));
    std::reverse(beatFrames.begin(), beatFrames.end());

    analysis.anchorBeat = beatFrames[beatFrames.size() / 2] * hop;
    analysis.beats.clear();
    analysis.beats.reserve(beatFrames.size());
    for (int f : beatFrames) analysis.beats.push_back(f * hop);
}
