// loadTrack: one song entry into a Track. Fetches video-service audio when needed, decodes the
// file to 32-bit float stereo at the caller's rate (miniaudio converts rate and channels),
// trims leading and trailing silence, analyses the mono mix and prints the per-song summary.
// Failures give an empty pointer; at most two copies of the song plus one mono buffer are
// held at a time.
#include <miniaudio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <system_error>

#include "library/track.h"
#include "library/youtube.h"

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0;
}

// Keeps the loud part of the song with 50 ms of margin on either side; a silent song keeps
// only its last margin's worth of frames.
void trimSilence(Track& track) {
    const size_t frames = track.samples.size() / 2;
    const size_t pad = track.sampleRate / 20;
    const float threshold = 0.002f;
    const float* s = track.samples.data();
    // A NaN fails the comparison and so counts as loud.
    auto loud = [&](size_t i) { return !(std::fabs(s[2 * i]) < threshold && std::fabs(s[2 * i + 1]) < threshold); };

    size_t first = 0;
    while (first < frames && !loud(first)) ++first;
    size_t start = 0, end = frames;
    if (first < frames) {
        size_t last = frames;
        while (!loud(last - 1)) --last;
        start = first > pad ? first - pad : 0;
        end = last + pad < frames ? last + pad : frames;
        if (start == 0 && end == frames) return;
    } else {
        if (pad == 0 || pad >= frames) return;
        start = frames - pad;
    }
    std::vector<float> kept(track.samples.begin() + std::ptrdiff_t(2 * start),
                            track.samples.begin() + std::ptrdiff_t(2 * end));
    track.samples = std::move(kept);
    std::printf("[library] trimmed %.2f s of silence at the start, %.2f s at the end\n",
                double(start) / track.sampleRate, double(frames - end) / track.sampleRate);
}

// The decoder's length is only a size hint, taken from the file's header. A header may claim
// far more than the file holds (gigabytes for a few kilobytes); such a hint is not reserved,
// and the vector grows with what the reads actually give.
bool plausibleLength(const std::string& path, ma_uint64 frames) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    return !ec && frames / 256 <= bytes;
}

}  // namespace

std::shared_ptr<Track> loadTrack(const std::string& entry, unsigned int sampleRate) {
    const auto startTime = std::chrono::steady_clock::now();

    const bool youtube = isYoutubeEntry(entry);
    const std::string path = youtube ? ensureYoutubeAudio(entry) : entry;
    if (path.empty()) return nullptr;

    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 2, sampleRate);
    ma_decoder decoder;
    if (ma_decoder_init_file(path.c_str(), &config, &decoder) != MA_SUCCESS) {
        std::fprintf(stderr, "[library] cannot decode %s\n", path.c_str());
        return nullptr;
    }

    auto track = std::make_shared<Track>();
    track->path = path;
    track->title = youtube ? youtubeTitleOf(entry) : displayNameOf(path);
    track->sampleRate = sampleRate;

    ma_uint64 length = 0;
    if (ma_decoder_get_length_in_pcm_frames(&decoder, &length) == MA_SUCCESS && length != 0 &&
        plausibleLength(path, length)) {
        // One read's worth of slack: the rate converter may give a frame or so more than it
        // announced, and that frame must not double the buffer.
        try {
            track->samples.reserve((size_t(length) + 4096) * 2);
        } catch (const std::exception&) {
        }
    }

    std::vector<float> buffer(4096 * 2);
    for (;;) {
        ma_uint64 read = 0;
        ma_decoder_read_pcm_frames(&decoder, buffer.data(), 4096, &read);
        if (read == 0) break;
        track->samples.insert(track->samples.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(read * 2));
    }
    ma_decoder_uninit(&decoder);
    if (track->samples.empty()) return nullptr;

    trimSilence(*track);
    const double decodeMs = millisecondsSince(startTime);

    {
        const size_t frames = track->samples.size() / 2;
        std::vector<float> mono(frames);
        const float* s = track->samples.data();
        for (size_t i = 0; i < frames; ++i) mono[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f;
        track->analysis = analyzeAudio(mono, sampleRate);
    }
    const double totalMs = millisecondsSince(startTime);

    const Analysis& a = track->analysis;
    std::printf(
        "[library] %s  (decode %.0f ms, total %.0f ms)\n  bpm %.1f  key %s  bright %.2f  bass %.2f  air %.2f  dyn "
        "%.2f  dens %.2f  sections %zu  hash %016llx\n",
        track->title.c_str(), decodeMs, totalMs, double(a.bpm), keyName(a.key, a.minor).c_str(), double(a.brightness),
        double(a.bass), double(a.air), double(a.dynamics), double(a.density), a.sectionStarts.size(),
        (unsigned long long)a.fingerprint);
    std::fflush(stdout);
    return track;
}
