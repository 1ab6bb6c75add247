// Video-service songs: links and bare ids turned into song entries, and their audio.
#pragma once

#include <string>
#include <vector>

#include "library/track.h"

// The songs of a video-service link, as "ytdl:" entries.
std::vector<SongEntry> resolveYoutube(const std::string& link);
// The entry for a bare video id; empty when the id is not valid.
std::string youtubeEntryForId(const std::string& id);
// The video-service cache folder as path text, created when missing.
std::string youtubeCacheDir();
// The shell-quoted yt-dlp command prefix every yt-dlp command line starts with; empty when
// no yt-dlp is found.
std::string ytdlpCommand();

// True when the entry's id is valid and its audio file is in the cache.
bool isYoutubeAudioCached(const std::string& entry);
// The path of the entry's cached audio file, downloading it when needed; empty on failure.
std::string ensureYoutubeAudio(const std::string& entry);
// Queues the entries' audio for download by one background worker; never waits.
void prefetchYoutubeAudio(const std::vector<std::string>& entries);
