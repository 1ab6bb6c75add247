// Placeholder until track loading is built.
#include "library/track.h"

std::shared_ptr<Track> loadTrack(const std::string&, unsigned int) { return nullptr; }
