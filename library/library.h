// Library: a song list with the means to walk it unattended. A bag of song indices is refilled,
// in list order or shuffled with splitmix64, whenever it runs empty; a shuffled pick avoids
// repeating the last song at a new pass and prefers songs that can start at once; the next
// song can be loaded in the background while the video-service songs after it are queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "library/track.h"

struct Library {
    std::vector<SongEntry> songs;
    std::vector<size_t> bag;  // indices still to pick in this pass; the next pick is the last
    size_t current = std::numeric_limits<size_t>::max();  // nothing picked yet
    uint32_t sampleRate = 48000;
    bool shuffle = false;
    std::future<std::shared_ptr<Track>> pending;
    std::string pendingTitle;

    // The next song entry; empty when there are no songs.
    SongEntry pickNext(uint64_t seed);
    // The prefetched track once its load has finished, else empty.
    std::shared_ptr<Track> takeReady();
    // Starts loading the next pick in the background, unless a load is pending or untaken.
    void prefetch(unsigned long seed);
    // Queues the downloads of the next three video-service songs in the bag.
    void prefetchYoutubeAhead();
};
