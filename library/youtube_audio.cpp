// Placeholder until video-service downloads are built: no audio can be fetched.
#include "library/youtube.h"

std::string ensureYoutubeAudio(const std::string&) { return {}; }

void prefetchYoutubeAudio(const std::vector<std::string>&) {}
