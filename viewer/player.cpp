// The audio player and its mixer. Tracks and clips arrive at the device's rate, so mixing
// never converts rates: at speed 1 a track frame is copied straight to an output frame, other
// speeds interpolate linearly between two frames. `mix` allocates nothing and, while it holds
// the mutex, calls nothing outside the player but sinf, tanhf and shared-pointer releases.
#include "viewer/player.h"

#include <math.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <miniaudio.h>

namespace {

constexpr float halfPi = 1.5707963f;

uint64_t frameCountOf(const Track& track) { return track.samples.size() / 2; }

}  // namespace

void deviceDataCallback(ma_device* device, void* output, const void*, uint32_t frameCount) {
    static_cast<AudioPlayer*>(device->pUserData)->mix(static_cast<float*>(output), frameCount);
}

AudioPlayer::~AudioPlayer() {
    close();
    voices.clear();
    previous.reset();
    current.reset();
}

bool AudioPlayer::open() {
    device = static_cast<ma_device*>(std::calloc(1, sizeof(ma_device)));

    ma_device_config config = ma_device_config_init(ma_device_type_playback);
    config.sampleRate = 48000;
    config.playback.format = ma_format_f32;
    config.playback.channels = 2;
    config.dataCallback = deviceDataCallback;
    config.pUserData = this;

    if (ma_device_init(nullptr, &config, device) != MA_SUCCESS) {
        std::fputs("[audio] could not open playback device\n", stderr);
        std::free(device);
        device = nullptr;
        return false;
    }
    sampleRate = device->sampleRate;
    if (ma_device_start(device) != MA_SUCCESS) {
        std::fputs("[audio] could not start playback device\n", stderr);
        ma_device_uninit(device);
        std::free(device);
        device = nullptr;
        return false;
    }
    // Without a sound card miniaudio falls back on a device that plays into nothing: the viewer
    // runs as usual, and the user learns why it is silent.
    if (device->pContext->backend == ma_backend_null)
        std::fputs("[audio] no sound device: playing without sound\n", stderr);
    return true;
}

void AudioPlayer::close() {
    if (!device) return;
    // Uninit stops the device and joins its thread, so mix cannot run after this; no lock needed.
    ma_device_uninit(device);
    std::free(device);
    device = nullptr;
}

void AudioPlayer::setTrack(std::shared_ptr<Track> track) {
    std::shared_ptr<Track> cutOff;  // freed after unlocking, so the device thread never waits on it
    {
        std::lock_guard<std::mutex> lock(mutex);
        cutOff = std::move(previous);
        previous = std::move(current);
        previousFrame = playFrame;
        // A track replaced mid fade-in fades out from the level it had reached.
        fadeOut = previous ? fadeIn : 0.0f;
        current = std::move(track);
        playFrame = 0;
        frameFraction = 0;
        publishedFrame.exchange(0);
        fadeIn = 0.0f;
    }
}

void AudioPlayer::seek(double seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!current) return;
    double at = seconds * sampleRate;
    if (!(at > 0)) at = 0;  // also catches NaN
    uint64_t frames = frameCountOf(*current);
    playFrame = at >= static_cast<double>(frames) ? frames : static_cast<uint64_t>(at);
    frameFraction = 0;
    publishedFrame.exchange(playFrame);
}

void AudioPlayer::bend(float depth, float seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    bendDepth = depth;
    // At least one frame; NaN counts as one, and the conversion is kept in range.
    const double want = static_cast<double>(sampleRate) * seconds;
    bendFrames = want >= 1.0 ? static_cast<uint64_t>(std::min(want, 1e18)) : 1;
    bendProgress = 0;
}

// `current` is written only on this (the main) thread, so reading it here without the lock
// races with nothing; the position comes from the atomic copy the mixer publishes.
double AudioPlayer::positionSeconds() const {
    if (!current) return 0;
    return static_cast<double>(publishedFrame.load()) / sampleRate;
}

bool AudioPlayer::finished() const {
    if (!current) return false;
    return publishedFrame.load() >= frameCountOf(*current);
}

void AudioPlayer::playClip(ClipBuffer clip, float gain) {
    if (!clip || clip->empty()) return;
    Voice dropped;  // released after unlocking
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (voices.size() >= 4) {
            dropped = std::move(voices.front());
            voices.erase(voices.begin());
        }
        voices.push_back(Voice{std::move(clip), 0, gain});
    }
}

void AudioPlayer::mix(float* out, uint32_t frameCount) {
    const uint64_t n = frameCount;
    std::fill(out, out + 2 * n, 0.0f);
    std::lock_guard<std::mutex> lock(mutex);

    // Clips start at the first float of a buffer and ignore pause, speed and fades.
    for (Voice& voice : voices) {
        const std::vector<float>& clip = *voice.clip;
        for (uint64_t i = 0; i < 2 * n && voice.position < clip.size(); ++i) {
            out[i] += clip[voice.position] * voice.gain;
            ++voice.position;
        }
    }
    std::erase_if(voices, [](const Voice& voice) { return voice.position >= voice.clip->size(); });

    // Paused: the tracks hold, and the clips reach the device as they are, without the soft clip.
    if (paused.load()) {
        if (muted.load()) std::fill(out, out + 2 * n, 0.0f);
        return;
    }

    const float step = 1.0f / (static_cast<float>(sampleRate) * 1.2f);
    const float target = targetSpeed.load();
    const float ramp = rampSeconds.load();
    float s = target;
    float slew = 0.0f;
    if (ramp > 0.0f) {
        s = speed.load();
        slew = 0.5f / (ramp * static_cast<float>(sampleRate));
    }

    bool reachedEnd = false;
    if (current) {
        const float* samples = current->samples.data();
        const uint64_t frames = frameCountOf(*current);
        if (s == 1.0f && target == 1.0f && bendProgress >= bendFrames) {
            for (uint64_t k = 0; k < n && playFrame < frames; ++k) {
                fadeIn = std::min(fadeIn + step, 1.0f);
                const float g = sinf(fadeIn * halfPi);
                out[2 * k] += samples[2 * playFrame] * g;
                out[2 * k + 1] += samples[2 * playFrame + 1] * g;
                ++playFrame;
            }
        } else {
            for (uint64_t k = 0; k < n; ++k) {
                if (playFrame >= frames) break;
                if (s > target) s = std::max(s - slew, target);
                if (s < target) s = std::min(s + slew, target);
                fadeIn = std::min(fadeIn + step, 1.0f);
                const float g = sinf(fadeIn * halfPi);
                const uint64_t a = playFrame;
                const uint64_t b = std::min(playFrame + 1, frames - 1);
                const float t = static_cast<float>(frameFraction);
                out[2 * k] += (samples[2 * a] * (1.0f - t) + samples[2 * b] * t) * g;
                out[2 * k + 1] += (samples[2 * a + 1] * (1.0f - t) + samples[2 * b + 1] * t) * g;
                float frameStep = s;
                if (bendProgress < bendFrames) {
                    frameStep = s * (1.0f + bendDepth * sinf(static_cast<float>(bendProgress) * 3.1415927f /
                                                             static_cast<float>(bendFrames)));
                    ++bendProgress;
                }
                double x = frameFraction + frameStep;
                while (x >= 1.0) {
                    x -= 1.0;
                    ++playFrame;
                }
                frameFraction = x;
            }
            reachedEnd = playFrame >= frames;
        }
    }
    // Once the track has run out the ramp has nothing left to do: the target is in force.
    speed.exchange(reachedEnd ? target : s);

    if (previous) {
        const float* samples = previous->samples.data();
        const uint64_t frames = frameCountOf(*previous);
        for (uint64_t k = 0; k < n && previousFrame < frames; ++k) {
            fadeOut = std::max(fadeOut - step, 0.0f);
            const float g = sinf(fadeOut * halfPi);
            out[2 * k] += samples[2 * previousFrame] * g;
            out[2 * k + 1] += samples[2 * previousFrame + 1] * g;
            ++previousFrame;
        }
        // Usually the last reference: the old track is freed here, on the device thread.
        if (fadeOut <= 0.0f || previousFrame >= frames) previous.reset();
    }

    publishedFrame.exchange(playFrame);

    if (muted.load()) {
        std::fill(out, out + 2 * n, 0.0f);
        return;
    }
    for (uint64_t i = 0; i < 2 * n; ++i) {
        const float x = out[i];
        const float magnitude = x < 0.0f ? -x : x;
        if (magnitude > 0.9f) {
            const float shaped = 0.9f + 0.1f * tanhf((magnitude - 0.9f) * 10.0f);
            out[i] = x < 0.0f ? -shaped : shaped;
        }
    }
}
