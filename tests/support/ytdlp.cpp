// The stand-in yt-dlp writer and the folder it lives in, for the video-service tests.
#include "support/ytdlp.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "library/shell.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace fixtures {

const char* const kStandInHead = R"(#!/bin/sh
ctl=@CTL@
prev=
out=
id=
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
  id=$a
done
)";

fs::path standInRoot(const std::string& tag) {
    static std::vector<fs::path> roots;
    // A download command may still be removing its scratch folder as the program ends, and a
    // removal that meets a name going away gives up: it is tried again for up to 2 s.
    if (roots.empty())
        std::atexit([] {
            for (const fs::path& root : roots) {
                std::error_code ec;
                for (int i = 0; i < 200 && fs::symlink_status(root, ec).type() != fs::file_type::not_found; ++i) {
                    fs::remove_all(root, ec);
                    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    roots.push_back(tempDir(tag));
    return roots.back();
}

fs::path writeStandInYtdlp(const fs::path& dir, std::string script) {
    const std::string quoted = shellQuote(dir.string());
    for (size_t at = script.find("@CTL@"); at != std::string::npos; at = script.find("@CTL@", at + quoted.size()))
        script.replace(at, 5, quoted);
    const fs::path path = dir / "yt-dlp";
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    setenv("TOVASSE_YTDLP", path.c_str(), 1);
    return path;
}

}  // namespace fixtures
