// analyzeAudio: the stage order of one song's analysis. Only the frame stage is parallel;
// every later stage runs here on the calling thread, reading what the earlier ones left.
#include "analysis/analysis.h"
#include "analysis/stages.h"

Analysis analyzeAudio(const std::vector<float>& mono, unsigned int sampleRate) {
    Analysis analysis;
    if (sampleRate == 0) return analysis;
    analysis.hopSeconds = 512.0 / sampleRate;
    analysis.duration = float(mono.size()) / float(sampleRate);
    if (mono.size() <= size_t(kFrameSize)) return analysis;
    const size_t frameCount = (mono.size() - kFrameSize) / kHopSize + 1;
    if (frameCount < 16) return analysis;

    FrameStageData data;
    analyzeFrames(analysis, mono, sampleRate, data);
    trackBeats(analysis, data);
    analyzeTone(analysis, data);

    StructureData structure;
    findBoundaries(analysis, structure);
    if (analysis.beats.size() >= 16) refineBoundaries(analysis, structure);
    buildSections(analysis, structure);
    return analysis;
}
