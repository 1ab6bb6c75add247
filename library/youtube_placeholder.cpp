// Placeholder for the video-service source until listing and downloading are built:
// links and bare ids give no songs, and no audio can be fetched.
#include "library/youtube.h"

std::vector<SongEntry> resolveYoutube(const std::string&) { return {}; }

std::string youtubeEntryForId(const std::string&) { return {}; }

std::string ensureYoutubeAudio(const std::string&) { return {}; }

void prefetchYoutubeAudio(const std::vector<std::string>&) {}
