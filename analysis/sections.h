// The pieces of the section stage, exposed so that tests can drive each rule on hand-made
// records: measuring a span, the distance between two sections, grouping, kinds, merging
// and the fingerprint. buildSections (stages.h) runs them in order. Internal to analysis/.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "analysis/analysis.h"

using BandProfile = std::array<float, 16>;

// Measures the span [start, end): energy, rise, highs, movedStart, and the mean of each band
// into `profile`. Kind VERSE and group 0 until the later steps decide. Needs at least one frame.
Segment measureSection(const Analysis& analysis, double start, double end,
                       const std::vector<double>& sharpChangeTimes, BandProfile& profile);

// Mean intensity of the last quarter of [start, end) minus that of its first quarter.
float sectionRise(const Analysis& analysis, double start, double end);

// Distance of two measured sections by band profile and energy, in double.
double sectionDistance(const Segment& a, const BandProfile& pa, const Segment& b, const BandProfile& pb);

// 0.6 x the median of all pairwise distances (stored as floats); 0 with fewer than two sections.
float groupThreshold(const std::vector<Segment>& sections, const std::vector<BandProfile>& profiles);

// Writes `group` of every section: groups numbered in order of first appearance.
void groupSections(std::vector<Segment>& sections, const std::vector<BandProfile>& profiles, float thr);

// Writes `kind` of every section from its energy, rise and group (groups already given).
void giveKinds(std::vector<Segment>& sections);

// Merges neighbouring VERSE or BREAK sections of the same kind; the merged rise is measured
// again over the whole span.
std::vector<Segment> mergeNeighbours(const Analysis& analysis, const std::vector<Segment>& sections);

// FNV-1a over the rounded tempo, key, duration and 48 sampled frames.
uint64_t analysisFingerprint(const Analysis& analysis);
