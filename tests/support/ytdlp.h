// The stand-in yt-dlp of the video-service tests: a shell script written at test time into a
// control folder and named through TOVASSE_YTDLP, so that the network is never used.
#pragma once

#include <filesystem>
#include <string>

namespace fixtures {

// The script's first lines: `ctl` holds the control folder, `out` the -o template and `id`
// the last argument (the video id or link). Script bodies follow it.
extern const char* const kStandInHead;

// A fresh folder for one test program's stand-in and caches, removed when the program exits.
std::filesystem::path standInRoot(const std::string& tag);

// Writes `script` as the executable `dir/yt-dlp`, each @CTL@ in it replaced by the shell-quoted
// `dir`, and names it in TOVASSE_YTDLP. Returns the script's path.
std::filesystem::path writeStandInYtdlp(const std::filesystem::path& dir, std::string script);

}  // namespace fixtures
