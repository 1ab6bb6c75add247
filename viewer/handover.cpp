// Placeholder until the song hand-over is built: the loaded track goes on screen and to the player.
#include "viewer/scope.h"

namespace viewer {

void Scope::onLoaded(std::shared_ptr<Track> loaded) {
    if (!loaded) return;
    track = loaded;
    player.setTrack(loaded);
}

}  // namespace viewer
