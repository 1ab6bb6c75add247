// Video-service audio: the cache of downloaded MP3 files (one per video id), the yt-dlp
// download command, and the process-wide queue that one detached worker drains in the
// background. A song-load thread that needs a song now takes it out of the queue, or waits
// for the worker when it is already fetching that id. yt-dlp never runs with the lock held.
// A download is one shell command that completes without the viewer, within its own time
// limit; one that stalls is ended while the viewer runs. A song-load thread waits for a
// download on a thread of its own, so that it can give way to a newer request at once. The
// download of a load that gave way goes on, but only one at a time: the next load that gives
// way ends the older one.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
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
// When each id's download last failed: the background does not fetch it again for a while.
std::map<std::string, std::chrono::steady_clock::time_point>& failedDownloads =
    *new std::map<std::string, std::chrono::steady_clock::time_point>;
// The stop of the download that goes on for a load that gave way; null when there is none.
std::shared_ptr<std::atomic<bool>>& givenUpDownload = *new std::shared_ptr<std::atomic<bool>>;

// With downloadMutex held.
bool failedLately(const std::string& id) {
    const auto it = failedDownloads.find(id);
    if (it == failedDownloads.end()) return false;
    if (std::chrono::steady_clock::now() - it->second < inMilliseconds(youtubeLimits().retrySeconds)) return true;
    failedDownloads.erase(it);
    return false;
}

void noteOutcome(const std::string& id, bool ok) {
    std::lock_guard<std::mutex> lock(downloadMutex);
    if (ok)
        failedDownloads.erase(id);
    else
        failedDownloads[id] = std::chrono::steady_clock::now();
}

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

// Scratch folders are "." + id + "." + six letters and digits.
bool isScratchName(const std::string& name) {
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
    return isValidYoutubeId(name.substr(1, name.size() - 8)) &&
           std::all_of(name.end() - 6, name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// The processes of a download hold its scratch folder locked until they end, whether or not
// the viewer that started them still runs. A folder nobody holds was left by a download that
// was killed, of whichever song; one still held belongs to a running download, here or in
// another viewer. Only real folders by that name go: no link is followed.
void removeStaleScratch(const fs::path& cacheDir) {
    std::error_code ec;
    for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (!isScratchName(it->path().filename().string()) || !it->is_directory(statusError) ||
            it->is_symlink(statusError))
            continue;
        const int fd = open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            std::error_code removeError;
            fs::remove_all(it->path(), removeError);
        }
        close(fd);
    }
}

// A sum of the sizes and change times of the files in the folder: it changes whenever a
// download writes, its audio files or the last part of what it printed (whose files are
// rotated, so that their sizes alone may come back to an earlier sum).
std::uintmax_t writesIn(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat status {};
        if (lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        total += std::uintmax_t(status.st_size) + std::uintmax_t(status.st_mtim.tv_sec) * 1000000000u +
                 std::uintmax_t(status.st_mtim.tv_nsec);
    }
    return total;
}

// Keeps the last 64 to 128 KiB of what comes in: "output" holds the last whole 64 KiB and
// "output.new" the part after it, so nothing grows without bound, watched or not. head writes
// each piece as it comes (stdbuf), so that printing shows in the folder at once. It reads from
// the folder's pipe in the background (its id in k): the shell waits for yt-dlp alone, not for
// whatever yt-dlp left holding its output.
const char kKeepLastOutput[] =
    R"({ while stdbuf -o0 head -c 65536 >"$d/output.new" && [ -s "$d/output.new" ]; do mv -f -- "$d/output.new" "$d/output"; done; } <"$d/pipe" &
k=$!
)";

// Hundredths of a second, as the shell's waits take them.
std::string hundredths(double seconds) { return std::to_string(std::max(0LL, std::llround(seconds * 100))); }

// The device and inode of the file the download's shell moved to the cached name, from the
// line it prints just before.
struct Moved {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

Moved movedFrom(const std::string& said) {
    Moved moved;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(said.c_str(), "moved %llu %llu", &device, &inode) == 2) {
        moved.known = true;
        moved.device = dev_t(device);
        moved.inode = ino_t(inode);
    }
    return moved;
}

// Removes the cached file only when it is still the one this download moved there: another
// viewer's download of the song may have put its own in place since. The file is first moved
// aside, to a name of this download's own, so that nothing put there meanwhile is removed
// unseen; another's file goes back, unless yet another has come in the meantime.
void removeIfOurs(const fs::path& cached, const fs::path& aside, const Moved& moved) {
    auto ours = [&moved](const fs::path& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0 && status.st_dev == moved.device && status.st_ino == moved.inode;
    };
    if (!moved.known) return;
    if (renameat2(AT_FDCWD, cached.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        // No such rename here: the short span between the look and the removal is risked.
        if ((errno == EINVAL || errno == ENOSYS) && ours(cached)) unlink(cached.c_str());
        return;
    }
    if (ours(aside) || renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, cached.c_str(), RENAME_NOREPLACE) != 0)
        unlink(aside.c_str());
}

// A fresh scratch folder for the id, locked through `lock`; empty when none could be made. It
// is made under a name that is no scratch name ('~' for the second '.'), locked, and only then
// renamed to its scratch name: a scratch folder is never seen unlocked, so another viewer
// cannot take a new one for the leftover of a killed download. Where locks are not supported
// the download still runs; its folder is then taken as stale by the next one.
fs::path makeScratch(const fs::path& cacheDir, const std::string& id, int& lock) {
    lock = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string made = (cacheDir / ("." + id + "~XXXXXX")).string();
        if (!mkdtemp(made.data())) return {};
        const int fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
        std::string scratch = made;
        scratch[scratch.size() - 7] = '.';
        int renamed = renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, scratch.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS) && !existsAtAll(scratch))
            renamed = std::rename(made.c_str(), scratch.c_str());  // no such rename here: the rare clash is risked
        const int error = errno;
        if (renamed == 0) {
            lock = fd;
            return scratch;
        }
        if (fd >= 0) close(fd);
        rmdir(made.c_str());
        if (error != EEXIST) return {};
    }
    return {};
}

// yt-dlp writes into a scratch folder of its own inside the cache, and the same shell command
// renames the finished file to the cached name only when yt-dlp succeeded and everything it
// started has ended by itself, then removes the folder: a download still running, one cut off,
// or one whose leftover may still write, is never mistaken for the song, and one that outlives
// the viewer still lands in the cache. The rename stays within one folder tree, so the cached
// name never shows half a file. A download whose leftovers had to be ended has failed.
// What is waited for is the command's process group: a process that leaves it is not.
// A download ended through `stop` is no failure: it says nothing, and the id may be fetched again.
bool downloadYoutubeAudio(const std::string& id, const std::string& title, const std::atomic<bool>* stop = nullptr) {
    const std::string prefix = ytdlpCommand();
    if (prefix.empty()) return false;
    std::printf("[youtube] downloading %s ...\n", title.c_str());
    std::fflush(stdout);

    const fs::path cacheDir = youtubeCacheDir();
    removeStaleScratch(cacheDir);
    int lock = -1;
    const fs::path scratch = makeScratch(cacheDir, id, lock);
    if (scratch.empty() || mkfifo((scratch / "pipe").c_str(), 0600) != 0) {
        if (lock >= 0) close(lock);
        std::error_code ec;
        if (!scratch.empty()) fs::remove_all(scratch, ec);
        std::fprintf(stderr, "[youtube] could not download %s (%s)\n", title.c_str(), id.c_str());
        noteOutcome(id, false);
        return false;
    }
    const fs::path cached = cacheDir / (id + ".mp3");
    const std::string finished = shellQuote((scratch / (id + ".mp3")).string());

    const YoutubeLimits limits = youtubeLimits();
    std::string command = "d=" + shellQuote(scratch.string()) + "; w=" + shellQuote(hundredths(limits.leftoverSeconds)) +
                          "; q=" + shellQuote(hundredths(limits.leftoverKillSeconds)) + "\n";
    command += kGroupShell;
    // Everything yt-dlp prints goes into the scratch folder, where it counts as progress and
    // needs no reader: the viewer may be gone before the download ends.
    command += kKeepLastOutput;
    command += prefix + " -q --no-warnings --no-playlist -f bestaudio -x --audio-format mp3 --audio-quality 2 -o ";
    command += shellQuote(escapeTemplate(scratch.string()) + "/%(id)s.%(ext)s");
    const char* ffmpeg = std::getenv("TOVASSE_FFMPEG");
    if (ffmpeg && *ffmpeg) command += " --ffmpeg-location " + shellQuote(ffmpeg);
    // A valid id holds only letters, digits, '-' and '_', and "--" keeps it from being read
    // as an option.
    command += " -- " + id + " >\"$d/pipe\" 2>&1\nrc=$?\n";
    // yt-dlp may leave a process that still writes the file: the file is taken once nothing else
    // of the command runs any more, and what is still there after the wait has to be ended. The
    // output keeper is not waited for: it ends once no one writes to it, and is ended with the
    // rest (or at once, when yt-dlp failed). What could not be ended at all keeps the file out.
    command += "if [ \"$rc\" = 0 ]; then skip=$k; quiet \"$w\" || rc=1; skip=; fi\n";
    command += "endrest \"$q\"; [ -z \"$left\" ] || rc=1\n";
    // It says which file it moves (stat writes it, not the shell, which the loss of the reader
    // must not end). -T: a folder at the cached name is never moved into.
    command += "if [ \"$rc\" = 0 ]; then stat -c 'moved %d %i' -- " + finished + "; mv -f -T -- " + finished + " " +
               shellQuote(cached.string()) + " || rc=1; fi\n";
    command += "rm -rf -- \"$d\"; exit $rc";

    WatchedCommand run;
    run.command = command;
    run.stallLimit = inMilliseconds(limits.downloadStallSeconds);
    run.timeLimit = inMilliseconds(limits.downloadSeconds);
    run.timeLimitGrace = inMilliseconds(limits.killAfterSeconds);
    // At the time limit, once the last of it has gone.
    run.cleanUp = "rm -rf -- " + shellQuote(scratch.string());
    run.progress = [&scratch] { return writesIn(scratch); };
    std::string said;
    run.output = [&said](const char* bytes, size_t size) {
        said.append(bytes, std::min(size, 256 - std::min<size_t>(256, said.size())));
        return true;
    };
    run.keepFd = lock;
    run.stop = stop;
    bool endedLeftovers = false;
    run.endedLeftovers = &endedLeftovers;
    const int status = runWatched(run);
    if (lock >= 0) close(lock);
    // Something of it still ran after the rename, so the file it took may yet have been written.
    if (status == 0 && endedLeftovers) removeIfOurs(cached, scratch.string() + ".ended", movedFrom(said));
    const bool ok = status == 0 && !endedLeftovers && existsAtAll(cached);
    // A download that was killed could not run its own clean-up; whatever it started has ended
    // by now, so nothing writes into the folder any more.
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (!ok && stop && *stop) return false;
    if (!ok) std::fprintf(stderr, "[youtube] could not download %s (%s)\n", title.c_str(), id.c_str());
    noteOutcome(id, ok);
    return ok;
}

void downloadWorker() {
    for (;;) {
        std::string entry;
        {
            std::lock_guard<std::mutex> lock(downloadMutex);
            while (!downloadQueue.empty() && (isYoutubeAudioCached(downloadQueue.front()) ||
                                              downloadsInFlight.count(youtubeIdOf(downloadQueue.front())) != 0 ||
                                              failedLately(youtubeIdOf(downloadQueue.front()))))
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
            failedLately(id) || std::find(downloadQueue.begin(), downloadQueue.end(), entry) != downloadQueue.end())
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

void askToGiveWay(GiveWay& giveWay) {
    {
        std::lock_guard<std::mutex> lock(downloadMutex);
        giveWay.asked = true;
    }
    downloadDone.notify_all();
}

std::string ensureYoutubeAudio(const std::string& entry, GiveWay* giveWay) {
    const std::string id = youtubeIdOf(entry);
    if (!isValidYoutubeId(id)) return {};
    const std::string path = (fs::path(youtubeCacheDir()) / (id + ".mp3")).string();
    // Both waits below end when the load is asked to give way.
    auto givingWay = [giveWay] { return giveWay && giveWay->asked; };
    auto giveUp = [giveWay] {
        giveWay->given = true;
        return std::string();
    };
    struct Outcome {
        bool done = false, ok = false;  // guarded by downloadMutex
    };
    const auto outcome = std::make_shared<Outcome>();
    std::unique_lock<std::mutex> lock(downloadMutex);
    downloadDone.wait(lock, [&] { return givingWay() || downloadsInFlight.count(id) == 0; });
    if (givingWay()) return giveUp();
    if (isYoutubeAudioCached(entry)) return path;
    if (ytdlpCommand().empty()) {
        lock.unlock();
        std::fprintf(stderr, "[youtube] yt-dlp not found: install it (e.g. `pipx install yt-dlp`) to play %s\n",
                     songKeyOf(entry).c_str());
        return {};
    }
    downloadsInFlight.insert(id);
    std::erase(downloadQueue, entry);
    lock.unlock();

    // The download goes on without this load when it gives way, and lands in the cache.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    auto download = [id, title = youtubeTitleOf(entry), outcome, stop] {
        InFlight done{id};
        bool ok = false;
        try {
            ok = downloadYoutubeAudio(id, title, stop.get());
        } catch (const std::exception&) {
            // Out of memory or threads: a failed download, which the waiter learns of as such.
        }
        std::lock_guard<std::mutex> guard(downloadMutex);
        outcome->done = true;
        outcome->ok = ok;
        if (givenUpDownload == stop) givenUpDownload.reset();
    };
    try {
        std::thread(download).detach();
    } catch (const std::system_error&) {
        download();  // no thread to spare: the download runs here, and this load cannot give way
    }
    lock.lock();
    downloadDone.wait(lock, [&] { return outcome->done || givingWay(); });
    if (outcome->done) return outcome->ok ? path : std::string();
    // Only the newest download given up on goes on: the one before it is ended, and its id
    // leaves the in-flight set once its processes and scratch folder are gone.
    if (givenUpDownload) *givenUpDownload = true;
    givenUpDownload = stop;
    return giveUp();
}
