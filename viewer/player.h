// Placeholder for the audio player until it is built: the fields the viewer reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "analysis/picks.h"
#include "library/track.h"

class AudioPlayer {
public:
    uint32_t sampleRate = 48000;
    std::atomic<bool> paused{false};
    std::atomic<bool> muted{false};
    std::atomic<float> targetSpeed{1.0f};
    std::atomic<float> rampSeconds{0.0f};
    std::atomic<float> speed{1.0f};

    bool open() { return false; }
    void close() {}
    void setTrack(std::shared_ptr<Track> track) { current = std::move(track); }
    void seek(double) {}
    double positionSeconds() const { return 0; }
    bool finished() const { return false; }
    void playClip(ClipBuffer, float) {}

private:
    std::shared_ptr<Track> current;
};
