// Video-service songs: links and bare ids turned into song entries, and their audio.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "library/track.h"

// The songs of a video-service link, as "ytdl:" entries.
std::vector<SongEntry> resolveYoutube(const std::string& link);
// The entry for a bare video id; empty when the id is not valid.
std::string youtubeEntryForId(const std::string& id);
// True when the entry's id is valid and its audio file is in the cache.
bool isYoutubeAudioCached(const std::string& entry);
// Lets the viewer ask a load in flight to give way to a newer request: a load waiting for a
// download then ends at once without its song, and the download goes on and lands in the
// cache as before. Of the downloads that loads gave way from, only the newest goes on: the one
// before it is ended, everything it started and its scratch folder with it. Shared between the
// viewer and the load task.
struct GiveWay {
    std::atomic<bool> asked{false};
    std::atomic<bool> given{false};  // the load did give way
};
// Asks, and wakes the waiting load.
void askToGiveWay(GiveWay& giveWay);
// The path of the entry's cached audio file, downloading it when needed; empty on failure,
// and when asked to give way while it waited.
std::string ensureYoutubeAudio(const std::string& entry, GiveWay* giveWay = nullptr);
// Queues the entries' audio for download by one background worker; never waits.
void prefetchYoutubeAudio(const std::vector<std::string>& entries);

// What every yt-dlp run shares (library/youtube_lists.cpp).
// The video-service cache folder (audio files and the "lists" folder), created when missing.
std::string youtubeCacheDir();
// The list-cache folder inside it, created when missing.
std::filesystem::path listCacheDir();
// The shell-quoted yt-dlp path, perhaps followed by " --js-runtimes node"; empty when no
// yt-dlp is found. Looked up afresh at every call.
std::string ytdlpCommand();
// How long yt-dlp may take. A run that prints nothing (a download: whose files do not grow
// either) for its stall limit is ended as failed while the viewer runs; the time limit goes
// with the command itself, so it also holds once the viewer has gone: TERM, then KILL after
// `killAfterSeconds`. What a download's yt-dlp leaves running when it has succeeded gets
// `leftoverSeconds` to end by itself, then TERM, and KILL after `leftoverKillSeconds`. An id
// whose download failed is not fetched again in the background for `retrySeconds`.
struct YoutubeLimits {
    double downloadStallSeconds = 5 * 60;
    double listingStallSeconds = 2 * 60;
    double downloadSeconds = 60 * 60;
    double listingSeconds = 10 * 60;
    double killAfterSeconds = 30;
    double leftoverSeconds = 30;
    double leftoverKillSeconds = 2;
    double retrySeconds = 10 * 60;
};
YoutubeLimits youtubeLimits();
// Shortens the limits so that a test can stall a stand-in yt-dlp; the program never calls it.
void setYoutubeLimitsForTests(const YoutubeLimits& limits);
std::chrono::milliseconds inMilliseconds(double seconds);

// Listings and list caches (library/youtube_lists.cpp).
// The value of the link's parameter `name` when it is a valid video id, else empty.
std::string queryParam(const std::string& text, const std::string& name);
// The entries yt-dlp lists for the link; *ok is true when it exited with 0 and listed any.
std::vector<std::string> listYoutube(const std::string& link, bool quiet, bool* ok);
// The entries of a list-cache file; empty when it is missing or holds no valid line.
std::vector<std::string> readListCache(const std::string& path);
// Replaces the list-cache file, through a temporary file renamed over it.
void writeListCache(const std::filesystem::path& file, const std::vector<std::string>& entries);
// Body of a background refresh: lists the link again and rewrites the file when that worked.
void refreshListCache(std::string link, std::filesystem::path file);
