// analyzeAudio: the stage order of one song's analysis. Only the frame stage is parallel;
// every later stage runs here on the calling thread, reading what the earlier ones left.
#include <algorithm>

#include "analysis/analysis.h"
#include "analysis/stages.h"

void analyzeFromFrames(Analysis& analysis, FrameStageData& data) {
    trackBeats(analysis, data);
    analyzeTone(analysis, data);

    StructureData structure;
    findBoundaries(analysis, structure);
    if (analysis.beats.size() >= 16) refineBoundaries(analysis, structure);
    buildSections(analysis, structure);
}

Analysis analyzeAudio(const std::vector<float>& mono, unsigned int sampleRate, int workers) {
    Analysis analysis;
    if (sampleRate == 0) return analysis;
    analysis.hopSeconds = 512.0 / sampleRate;
    analysis.duration = float(mono.size()) / float(sampleRate);
    if (mono.size() <= size_t(kFrameSize)) return analysis;
    if (frameCountOf(mono.size()) < 16) return analysis;

    // A signal holding samples that are not finite or out of bounds is analysed as a copy
    // made sane; any other signal is read as it is.
    if (!std::all_of(mono.begin(), mono.end(), [](float x) { return saneSample(x) == x; })) {
        std::vector<float> sane(mono.size());
        std::transform(mono.begin(), mono.end(), sane.begin(), saneSample);
        return analyzeAudio(sane, sampleRate, workers);
    }

    FrameStageData data;
    analyzeFrames(analysis, mono, sampleRate, data, workers);
    analyzeFromFrames(analysis, data);
    return analysis;
}
