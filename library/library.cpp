// The Library record's operations: the bag refill and shuffle, the pick with its repeat check
// and its preference for songs that can start at once, and the background prefetch.
#include "library/library.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "library/youtube.h"

namespace {

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

bool canStartAtOnce(const SongEntry& song) { return !isYoutubeEntry(song) || isYoutubeAudioCached(song); }

}  // namespace

SongEntry Library::pickNext(uint64_t seed) {
    if (songs.empty()) return {};
    const size_t n = songs.size();
    if (bag.empty()) {
        for (size_t i = n; i-- > 0;) bag.push_back(i);
        if (shuffle && n > 1) {
            // Each step feeds the last output back in; the start value makes no swap itself.
            uint64_t r = mix(seed + kGolden);
            for (size_t c = n; c >= 2; --c) {
                r = mix(r + kGolden);
                std::swap(bag[c - 1], bag[size_t(r % c)]);
            }
            if (bag.back() == current) std::swap(bag.back(), bag.front());
        }
    }
    if (shuffle) {
        const size_t last = bag.size() - 1;
        for (size_t k = 0; k < 6 && k <= last; ++k) {
            if (canStartAtOnce(songs[bag[last - k]])) {
                std::swap(bag[last - k], bag[last]);
                break;
            }
        }
    }
    current = bag.back();
    bag.pop_back();
    return songs[current];
}

std::shared_ptr<Track> Library::takeReady() {
    if (!pending.valid() || pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    return pending.get();
}

void Library::prefetch(unsigned long seed) {
    if (pending.valid() || songs.empty()) return;
    const SongEntry entry = pickNext(seed);
    pendingTitle = displayNameOf(entry);
    const bool downloading = isYoutubeEntry(entry) && !isYoutubeAudioCached(entry);
    std::printf("[library] preparing next song: %s%s\n", pendingTitle.c_str(), downloading ? " (downloading)" : "");
    std::fflush(stdout);
    const uint32_t rate = sampleRate;
    try {
        pending = std::async(std::launch::async, [entry, rate] { return loadTrack(entry, rate); });
    } catch (const std::system_error&) {
        // No thread to be had: nothing is pending, so a later prefetch tries again.
    }
    prefetchYoutubeAhead();
}

void Library::prefetchYoutubeAhead() {
    std::vector<std::string> ahead;
    for (size_t k = bag.size(); k-- > 0 && ahead.size() < 3;)
        if (isYoutubeEntry(songs[bag[k]])) ahead.push_back(songs[bag[k]]);
    if (!ahead.empty()) prefetchYoutubeAudio(ahead);
}
