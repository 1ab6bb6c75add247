// The audio player: owns the playback device and, on the device's thread, mixes the current
// track (fading in, at a variable speed), the previous one (fading out) and up to four sample
// clips, then applies mute and a soft clip. The main thread switches tracks, seeks and starts
// clips under the mutex, and sets pause, mute and speed through the atomics without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "analysis/picks.h"
#include "library/track.h"

// miniaudio stays out of this header; only player.cpp sees the device's layout.
struct ma_device;

class AudioPlayer {
public:
    // One sounding clip; `position` counts floats, not frames.
    struct Voice {
        ClipBuffer clip;
        uint64_t position = 0;
        float gain = 1.0f;
    };

    AudioPlayer() = default;
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    bool open();
    void close();
    void setTrack(std::shared_ptr<Track> track);
    void seek(double seconds);
    void bend(float depth, float seconds);
    double positionSeconds() const;
    bool finished() const;
    void playClip(ClipBuffer clip, float gain);

    // Fills `out` with 2 x frameCount interleaved stereo floats; runs on the device thread.
    void mix(float* out, uint32_t frameCount);

private:
    ma_device* device = nullptr;

public:
    uint32_t sampleRate = 48000;

private:
    std::mutex mutex;
    std::shared_ptr<Track> current;
    std::shared_ptr<Track> previous;
    uint64_t playFrame = 0;
    uint64_t previousFrame = 0;
    std::atomic<uint64_t> publishedFrame{0};
    float fadeIn = 1.0f;
    float fadeOut = 0.0f;
    std::vector<Voice> voices;

public:
    std::atomic<bool> paused{false};
    std::atomic<bool> muted{false};
    std::atomic<float> targetSpeed{1.0f};
    std::atomic<float> rampSeconds{0.0f};
    std::atomic<float> speed{1.0f};  // written only by mix

private:
    double frameFraction = 0;
    float bendDepth = 0;
    uint64_t bendFrames = 0;
    uint64_t bendProgress = 0;
};

// The device's data callback: mixes into the output buffer for the player in the user data.
void deviceDataCallback(ma_device* device, void* output, const void* input, uint32_t frameCount);
