// Placeholder until video-service listing is built: links and bare ids give no songs.
#include "library/youtube.h"

std::vector<SongEntry> resolveYoutube(const std::string&) { return {}; }

std::string youtubeEntryForId(const std::string&) { return {}; }
