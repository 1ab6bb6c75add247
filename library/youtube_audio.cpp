// Video-service audio: the cache of downloaded MP3 files (one per video id), the yt-dlp
// download command, and the process-wide queue that one detached worker drains in the
// background. A song-load thread that needs a song now takes it out of the queue, or waits
// for the worker when it is already fetching that id. yt-dlp never runs with the lock held.
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "library/shell.h"
#include "library/youtube.h"

namespace fs = std::filesystem;

namespace {

// Made before main and never destroyed: the program ends without static destructors, and a
// detached worker may still be using them then.
std::deque<std::string>& downloadQueue = *new std::deque<std::string>;
std::set<std::string>& downloadsInFlight = *new std::set<std::string>;
std::mutex& downloadMutex = *new std::mutex;
std::condition_variable& downloadDone = *new std::condition_variable;
bool downloadWorkerRunning = false;

bool existsAtAll(const fs::path& path) {
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    return type != fs::file_type::none && type != fs::file_type::not_found;
}

// yt-dlp reads '%' in an output template as the start of a field, so the folder part is
// escaped: a cache path holding '%' must not send the file somewhere else.
std::string escapeTemplate(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '%') escaped += '%';
        escaped += c;
    }
    return escaped;
}

// Takes the id out of the in-flight set and wakes the waiters, however the download ended.
struct InFlight {
    std::string id;
    ~InFlight() {
        {
            std::lock_guard<std::mutex> lock(downloadMutex);
            downloadsInFlight.erase(id);
        }
        downloadDone.notify_all();
    }
};

// yt-dlp writes into a scratch folder of its own inside the cache, and only a finished file is
// renamed to the cached name: a download that is cut off, or one still running, is never
// mistaken for the song.
bool downloadYoutubeAudio(const std::string& id, const std::string& title) {
    const std::string prefix = ytdlpCommand();
    if (prefix.empty()) return false;
    std::printf("[youtube] downloading %s ...\n", title.c_str());
    std::fflush(stdout);

    const fs::path cacheDir = youtubeCacheDir();
    std::string scratchName = (cacheDir / ("." + id + ".XXXXXX")).string();
    if (!mkdtemp(scratchName.data())) {
        std::fprintf(stderr, "[youtube] could not download %s (%s)\n", title.c_str(), id.c_str());
        return false;
    }
    const fs::path scratch = scratchName;

    std::string command = prefix;
    command += " -q --no-warnings --no-playlist -f bestaudio -x --audio-format mp3 --audio-quality 2 -o ";
    command += shellQuote(escapeTemplate(scratch.string()) + "/%(id)s.%(ext)s");
    const char* ffmpeg = std::getenv("TOVASSE_FFMPEG");
    if (ffmpeg && *ffmpeg) command += " --ffmpeg-location " + shellQuote(ffmpeg);
    // A valid id holds only letters, digits, '-' and '_', and "--" keeps it from being read
    // as an option.
    command += " -- " + id;

    bool ok = runQuiet(command) == 0;
    if (ok) {
        std::error_code ec;
        const fs::path downloaded = scratch / (id + ".mp3");
        ok = existsAtAll(downloaded);
        if (ok) {
            fs::rename(downloaded, cacheDir / (id + ".mp3"), ec);
            ok = !ec;
        }
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (!ok) std::fprintf(stderr, "[youtube] could not download %s (%s)\n", title.c_str(), id.c_str());
    return ok;
}

void downloadWorker() {
    for (;;) {
        std::string entry;
        {
            std::lock_guard<std::mutex> lock(downloadMutex);
            while (!downloadQueue.empty() && (isYoutubeAudioCached(downloadQueue.front()) ||
                                              downloadsInFlight.count(youtubeIdOf(downloadQueue.front())) != 0))
                downloadQueue.pop_front();
            // Deciding to end and clearing the flag under one hold: whatever is queued after
            // this finds no worker and starts a new one.
            if (downloadQueue.empty()) {
                downloadWorkerRunning = false;
                return;
            }
            entry = std::move(downloadQueue.front());
            downloadQueue.pop_front();
            downloadsInFlight.insert(youtubeIdOf(entry));
        }
        InFlight done{youtubeIdOf(entry)};
        downloadYoutubeAudio(done.id, youtubeTitleOf(entry));
    }
}

}  // namespace

bool isYoutubeAudioCached(const std::string& entry) {
    const std::string id = youtubeIdOf(entry);
    if (!isValidYoutubeId(id)) return false;
    const fs::path file = fs::path(youtubeCacheDir()) / (id + ".mp3");
    if (!existsAtAll(file)) return false;
    // A folder or another file without a size counts as there.
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec || size != 0;
}

void prefetchYoutubeAudio(const std::vector<std::string>& entries) {
    std::lock_guard<std::mutex> lock(downloadMutex);
    for (const std::string& entry : entries) {
        const std::string id = youtubeIdOf(entry);
        if (!isValidYoutubeId(id) || isYoutubeAudioCached(entry) || downloadsInFlight.count(id) != 0 ||
            std::find(downloadQueue.begin(), downloadQueue.end(), entry) != downloadQueue.end())
            continue;
        downloadQueue.push_back(entry);
    }
    if (downloadWorkerRunning || downloadQueue.empty()) return;
    downloadWorkerRunning = true;
    try {
        std::thread(downloadWorker).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the entries stay queued for the next call to try again.
        downloadWorkerRunning = false;
    }
}

std::string ensureYoutubeAudio(const std::string& entry) {
    const std::string id = youtubeIdOf(entry);
    if (!isValidYoutubeId(id)) return {};
    const std::string path = (fs::path(youtubeCacheDir()) / (id + ".mp3")).string();
    {
        std::unique_lock<std::mutex> lock(downloadMutex);
        downloadDone.wait(lock, [&] { return downloadsInFlight.count(id) == 0; });
        if (isYoutubeAudioCached(entry)) return path;
        downloadsInFlight.insert(id);
        std::erase(downloadQueue, entry);
    }
    InFlight done{id};
    return downloadYoutubeAudio(id, youtubeTitleOf(entry)) ? path : std::string();
}
