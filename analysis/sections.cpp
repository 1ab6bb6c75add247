// The last analysis stage: cuts the song at its boundaries into sections, measures them,
// groups the ones that sound alike, names their kinds, merges plain neighbours of one kind,
// and hashes the record into its fingerprint. Every section holds at least one frame, so
// no step here can fail or divide by zero.
#include <algorithm>
#include <cmath>

#include "analysis/sections.h"
#include "analysis/stages.h"

namespace {

int64_t frameOf(double t, double hop) { return int64_t(t / hop); }

// Mean intensity over [from, to), summed in double.
float meanIntensity(const Analysis& analysis, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += double(analysis.intensity[size_t(i)]);
    return float(sum / double(to - from));
}

// [from, to) frames starting at `from` and ending at `until`, at least one frame long.
int64_t spanEnd(int64_t from, int64_t until, int64_t n) { return until < from + 1 ? from + 1 : std::min(until, n); }

}  // namespace

float sectionRise(const Analysis& analysis, double start, double end) {
    const double hop = analysis.hopSeconds;
    const int64_t n = int64_t(analysis.frames.size());
    const double len = end - start;
    // Clamped into [0, n-1], so a start at or past the last frame still reads the last frame;
    // spanEnd then keeps every span at least one frame long. Example with hop 0.5, start 10 and
    // end 30: a = 20, e0 = 60, q3 = 50, e1 = 30, so the late mean covers frames [50, 60) and the
    // early mean covers [20, 30).
    const int64_t a = std::min(n - 1, std::max<int64_t>(0, frameOf(start, hop)));
    const int64_t e0 = frameOf(end, hop);
    const int64_t q3 = std::min(n - 1, std::max<int64_t>(0, frameOf(start + 0.75 * len, hop)));
    const int64_t e1 = frameOf(start + 0.25 * len, hop);
    const float late = meanIntensity(analysis, q3, spanEnd(q3, e0, n));
    const float early = meanIntensity(analysis, a, spanEnd(a, e1, n));
    return late - early;
}

// The frame count is at least one, because spanEnd never returns a value at or below a, so every
// mean below divides safely. All 16 entries of the caller's profile are overwritten.
Segment measureSection(const Analysis& analysis, double start, double end,
                       const std::vector<double>& sharpChangeTimes, BandProfile& profile) {
    const double hop = analysis.hopSeconds;
    const int64_t n = int64_t(analysis.frames.size());
    const int64_t a = std::min(n - 1, std::max<int64_t>(0, frameOf(start, hop)));
    const int64_t last = spanEnd(a, frameOf(end, hop), n);
    const float count = float(last - a);

    Segment segment;
    segment.start = start;
    segment.end = end;
    segment.energy = meanIntensity(analysis, a, last);
    segment.rise = sectionRise(analysis, start, end);
    // Band and highs means stay in single precision like the frame values they average.
    float highs = 0;
    // Value-initialised to zero so that the band sums start clean.
    BandProfile sums{};
    for (int64_t i = a; i < last; ++i) {
        const FrameFeatures& frame = analysis.frames[size_t(i)];
        highs += frame.high;
        for (int k = 0; k < 16; ++k) sums[k] += frame.bands[k];
    }
    segment.highs = highs / count;
    for (int k = 0; k < 16; ++k) profile[k] = sums[k] / count;
    // A section counts as moved when any sharp change lies within 0.05 s of its start.
    segment.movedStart = std::any_of(sharpChangeTimes.begin(), sharpChangeTimes.end(),
                                     [&](double x) { return std::abs(x - start) < 0.05; });
    // Placeholders: giveKinds and groupSections overwrite both of these.
    segment.kind = VERSE;
    segment.group = 0;
    return segment;
}

// Euclidean distance over the 16 band means plus the energy gap counted twice. Band differences
// are squared in float and then widened. Example: equal profiles with energies 0.7 and 0.5 give de
// = 0.4, so the distance is 0.4.
double sectionDistance(const Segment& a, const BandProfile& pa, const Segment& b, const BandProfile& pb) {
    double sum = 0;
    for (int k = 0; k < 16; ++k) {
        const float d = pa[k] - pb[k];
        sum += double(d * d);
    }
    const double de = 2.0 * double(a.energy - b.energy);
    return std::sqrt(sum + de * de);
}

// Uses all s(s-1)/2 pairs. Example with 4 sections: there are 6 distances, the percentile position
// is 0.5 x 5 = 2.5, which truncates to index 2, the third smallest, and the threshold is 0.6 times
// that.
float groupThreshold(const std::vector<Segment>& sections, const std::vector<BandProfile>& profiles) {
    std::vector<float> distances;
    for (size_t i = 0; i < sections.size(); ++i)
        for (size_t j = i + 1; j < sections.size(); ++j)
            distances.push_back(float(sectionDistance(sections[i], profiles[i], sections[j], profiles[j])));
    if (distances.empty()) return 0;
    return 0.6f * percentile(std::move(distances), 0.5f);
}

// Greedy and order dependent: each section is compared with the first member of every group so
// far, not with a group average, and it joins the first group that is both nearer than thr and
// within 0.2 in energy. When no group matches, the section opens a new group and becomes its
// representative.
void groupSections(std::vector<Segment>& sections, const std::vector<BandProfile>& profiles, float thr) {
    std::vector<size_t> representatives;
    for (size_t i = 0; i < sections.size(); ++i) {
        Segment& section = sections[i];
        bool joined = false;
        for (size_t g = 0; g < representatives.size() && !joined; ++g) {
            const size_t r = representatives[g];
            if (sectionDistance(section, profiles[i], sections[r], profiles[r]) < double(thr) &&
                std::abs(section.energy - sections[r].energy) < 0.2f) {
                section.group = int32_t(g);
                joined = true;
            }
        }
        if (!joined) {
            section.group = int32_t(representatives.size());
            representatives.push_back(i);
        }
    }
}

void giveKinds(std::vector<Segment>& sections) {
    if (sections.empty()) return;
    int32_t groupCount = 0;
    for (const Segment& s : sections) groupCount = std::max(groupCount, s.group + 1);
    // Groups are numbered densely from 0 by groupSections, so the largest group plus one sizes
    // these tables.
    std::vector<double> weighted(size_t(groupCount), 0.0), lengths(size_t(groupCount), 0.0);
    for (const Segment& s : sections) {
        weighted[size_t(s.group)] += (s.end - s.start) * double(s.energy);
        lengths[size_t(s.group)] += s.end - s.start;
    }
    std::vector<double> groupEnergy(weighted.size());
    double largestGroup = 0;  // the tops are floored at 0
    for (size_t g = 0; g < groupEnergy.size(); ++g) {
        // Length-weighted mean energy of the group; the floor keeps a group of zero-length
        // sections from dividing by zero.
        groupEnergy[g] = weighted[g] / std::max(lengths[g], 0.000001);
        largestGroup = std::max(largestGroup, groupEnergy[g]);
    }
    // A group counts as chorus-like only within 0.1 of the loudest group.
    const double gtop = largestGroup - 0.1;
    float etop = 0;
    for (const Segment& s : sections) etop = std::max(etop, s.energy);
    // Drops must reach the loudest section minus 0.15, but never less than 0.8. Example: a top of
    // 0.98 gives 0.83, and a top of 0.9 gives 0.8.
    const float peak = etop - 0.15f > 0.8f ? etop - 0.15f : 0.8f;

    auto buildLike = [](const Segment& s) { return s.rise > 0.22f && s.energy < 0.8f; };
    auto chorusLike = [&](const Segment& s) {
        const double g = groupEnergy[size_t(s.group)];
        return g >= gtop && g >= 0.65 && s.energy >= 0.65f;
    };

    // A lone section can be neither INTRO nor OUTRO.
    if (sections.size() == 1) {
        Segment& s = sections[0];
        s.kind = buildLike(s) ? BUILD : chorusLike(s) ? CHORUS : s.energy < 0.4f ? BREAK : VERSE;
        return;
    }
    Segment& first = sections[0];
    first.kind = first.energy < 0.55f ? INTRO : buildLike(first) ? BUILD : chorusLike(first) ? CHORUS : VERSE;
    for (size_t i = 1; i < sections.size(); ++i) {
        Segment& s = sections[i];
        const Segment& before = sections[i - 1];
        // The order of the tests sets priority: a quiet last section is OUTRO even if it rises.
        // Because the loop runs forward, before.kind is already final. Example: with peak 0.8, a
        // section at 0.85 after one at 0.7 jumps by 0.15 and becomes DROP.
        if (i + 1 == sections.size() && s.energy < 0.5f)
            s.kind = OUTRO;
        else if (buildLike(s))
            s.kind = BUILD;
        else if (s.energy >= peak && (s.energy - before.energy >= 0.08f || before.kind == BUILD))
            s.kind = DROP;
        else if (chorusLike(s))
            s.kind = CHORUS;
        else if (s.energy < 0.4f)
            s.kind = BREAK;
        else
            s.kind = VERSE;
    }
}

// Each section is compared with the last merged entry, so a run of any length folds into one. The
// first section of the run keeps its group and movedStart. Example: VERSE sections of 0.6 over 10
// s and 0.4 over 30 s merge into one with energy (6 + 12) / 40 = 0.45.
std::vector<Segment> mergeNeighbours(const Analysis& analysis, const std::vector<Segment>& sections) {
    std::vector<Segment> merged;
    for (const Segment& s : sections) {
        if (!merged.empty() && merged.back().kind == s.kind && (s.kind == VERSE || s.kind == BREAK)) {
            Segment& last = merged.back();
            const double dl = last.end - last.start;
            const double ds = s.end - s.start;
            last.energy = float((double(last.energy) * dl + double(s.energy) * ds) / (dl + ds));
            last.highs = float((double(last.highs) * dl + double(s.highs) * ds) / (dl + ds));
            last.end = s.end;
            // The quarters move with the new span, so the rise is measured again rather than
            // averaged.
            last.rise = sectionRise(analysis, last.start, last.end);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

// 64-bit FNV-1a, feeding each value's eight bytes from lowest to highest.
uint64_t analysisFingerprint(const Analysis& analysis) {
    uint64_t hash = 14695981039346656037ull;
    auto feed = [&](int64_t value) {
        const uint64_t bits = uint64_t(value);
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= 1099511628211ull;
        }
    };
    auto rounded = [](float x) { return int64_t(std::llround(x)); };  // halves away from zero
    feed(rounded(analysis.bpm));
    // Key and mode share one value.
    feed(int64_t(int32_t(2 * analysis.key + (analysis.minor ? 1 : 0))));
    feed(rounded(analysis.duration));
    const size_t n = analysis.frames.size();
    // Samples frames at k * n / 48, so n = 96 reads frames 0, 2, ..., 94. With fewer than 48
    // frames, frames repeat. This needs at least one frame and one intensity value per frame,
    // which the guard in buildSections ensures.
    for (size_t k = 0; k < 48; ++k) {
        const size_t f = (k * n) / 48;
        const FrameFeatures& frame = analysis.frames[f];
        feed(rounded(7.0f * analysis.intensity[f]));
        // Low and high are each rounded to thirds and packed into one value.
        feed(16 * rounded(3.0f * frame.low) + rounded(3.0f * frame.high));
    }
    return hash;
}

void buildSections(Analysis& analysis, const StructureData& structure) {
    // The earlier stages leave at least 16 frames and one intensity value per frame.
    if (analysis.frames.empty() || analysis.intensity.size() != analysis.frames.size()) return;

    // The interior boundaries sit between 0 and the duration, so k boundaries yield k + 1
    // sections.
    std::vector<double> edges{0.0};
    edges.insert(edges.end(), structure.boundaries.begin(), structure.boundaries.end());
    edges.push_back(double(analysis.duration));

    std::vector<Segment> sections;
    // Sized up front so that each measureSection call fills profiles[i] beside sections[i].
    std::vector<BandProfile> profiles(edges.size() - 1);
    for (size_t i = 0; i + 1 < edges.size(); ++i)
        sections.push_back(measureSection(analysis, edges[i], edges[i + 1], structure.sharpChangeTimes, profiles[i]));

    // Order matters: the threshold needs every section measured, kinds read the groups, and
    // merging reads the kinds.
    groupSections(sections, profiles, groupThreshold(sections, profiles));
    giveKinds(sections);
    analysis.segments = mergeNeighbours(analysis, sections);
    // Rebuilt from the merged segments so that the starts match them one to one.
    analysis.sectionStarts.clear();
    for (const Segment& s : analysis.segments) analysis.sectionStarts.push_back(s.start);
    analysis.fingerprint = analysisFingerprint(analysis);
}
