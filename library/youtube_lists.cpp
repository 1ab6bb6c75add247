// Video-service links and ids as song entries: listings printed by yt-dlp, and the list
// caches (one .tsv per playlist, video or link) that let a link seen before cost one file
// read at start-up while a detached thread refreshes the file for the next run.
// Every value put on a shell command line is one single-quoted word; cache file names are
// built only from valid ids or a hash, so outside input never names a path. A listing that
// goes silent, runs too long or prints past its cap is ended, so start-up never waits on it
// for ever and no listing outlives the viewer for long.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "library/shell.h"
#include "library/youtube.h"

namespace fs = std::filesystem;

namespace {

// One line per video: id, TAB, title.
const char kPrintTemplate[] = "%(id)s\t%(title)s";
const char kPlaylistPage[] = "https://www.youtube.com/playlist?list=";

// A file or folder is there; what cannot be examined counts as missing.
bool existsFollowingLinks(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// A listing or a list-cache file gives at most this many songs, out of at most this many bytes:
// a yt-dlp that never stops printing, or a huge file, must not take all memory.
constexpr size_t kMostSongs = 100000;
constexpr size_t kMostBytes = size_t(64) << 20;
const char kMostText[] = "at most 100000 songs or 64 MiB are taken";

// Cuts bytes into lines as a 2048-byte line buffer holds them: a line with its end, or the
// first 2047 bytes of a longer one, whose rest up to its line end is skipped, so that one line
// never gives more than one entry. A NUL inside a line does not cut it short. `take` gets each
// line and says whether it wants more; no more bytes are taken from then on.
class LineCutter {
public:
    // False once `take` wants no more lines, or once more than kMostBytes have come.
    template <class Take>
    bool feed(const char* bytes, size_t size, Take&& take) {
        if (stopped) return false;
        // A byte past the cap stops the reading, so a source of exactly the cap is read whole.
        const bool past = size > kMostBytes - taken;
        if (past) size = kMostBytes - taken;
        taken += size;
        for (size_t at = 0; at < size;) {
            const char* end = static_cast<const char*>(std::memchr(bytes + at, '\n', size - at));
            const size_t lineEnd = end ? size_t(end - bytes) + 1 : size;
            if (skipping) {
                skipping = !end;
            } else {
                line.append(bytes + at, std::min(lineEnd - at, 2047 - line.size()));
                if (line.back() == '\n' || line.size() == 2047) {
                    // A full buffer without the line end: the rest of the line, up to its end, goes.
                    skipping = line.back() != '\n' && !end;
                    const bool more = take(line);
                    line.clear();
                    if (!more) {
                        stopped = true;
                        return false;
                    }
                }
            }
            at = lineEnd;
        }
        stopped = past;
        return !stopped;
    }
    // The last line when it has no line end; nothing after a stop.
    template <class Take>
    void finish(Take&& take) {
        if (!stopped && !skipping && !line.empty()) take(line);
        line.clear();
    }
    bool cutShort() const { return stopped; }

private:
    std::string line;
    size_t taken = 0;
    bool skipping = false, stopped = false;
};

void stripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

std::string idOfLine(const std::string& line) { return line.substr(0, line.find('\t')); }

// MurmurHash64A, blocks and tail read little-endian whatever the host: the names of list-cache
// files written by earlier runs depend on these exact bits.
uint64_t murmurHash64A(const std::string& text, uint64_t seed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const size_t length = text.size();
    uint64_t h = seed ^ (uint64_t(length) * m);
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t k = 0;
        for (size_t b = 8; b-- > 0;) k = (k << 8) | data[at + b];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    if (const size_t rest = length & 7) {
        uint64_t k = 0;
        for (size_t b = rest; b-- > 0;) k = (k << 8) | data[at + b];
        h ^= k;
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// The address a link is listed, keyed and reported under: a link whose first "list=" starts a
// parameter with a valid id becomes the bare playlist page, every other link stays as it is.
std::string canonicalAddress(const std::string& link) {
    const size_t at = link.find("list=");
    if (at == std::string::npos || !(at == 0 || link[at - 1] == '?' || link[at - 1] == '&')) return link;
    const size_t start = at + 5;
    const size_t end = link.find_first_of("#&", start);
    const std::string id = link.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return isValidYoutubeId(id) ? kPlaylistPage + id : link;
}

// Letters, digits, '-' and '_' only, at most 70 bytes: safe as a file name in the cache folder.
std::string listCacheKey(const std::string& address) {
    if (const std::string id = queryParam(address, "list"); !id.empty()) return "list-" + id;
    if (const std::string id = queryParam(address, "v"); !id.empty()) return "video-" + id;
    char key[24];
    std::snprintf(key, sizeof key, "url-%016llx", static_cast<unsigned long long>(murmurHash64A(address, 0xc70f6907)));
    return key;
}

// One refresh per list-cache file in a run: the first already brings the file up to date for
// the next run.
bool claimRefresh(const fs::path& file) {
    static std::mutex mutex;
    static std::set<std::string> claimed;
    std::lock_guard<std::mutex> lock(mutex);
    return claimed.insert(file.string()).second;
}

}  // namespace

std::string youtubeCacheDir() {
    const fs::path dir = cacheHome() / "tovasse" / "youtube";
    std::error_code ec;
    fs::create_directories(dir, ec);  // a folder that cannot be made shows when a file operation fails
    return dir.string();
}

fs::path listCacheDir() {
    const fs::path dir = fs::path(youtubeCacheDir()) / "lists";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::string ytdlpCommand() {
    std::string prefix;
    const char* chosen = std::getenv("TOVASSE_YTDLP");
    if (chosen && *chosen && existsFollowingLinks(chosen)) {
        prefix = shellQuote(chosen);
    } else if (const std::string found = findInPath("yt-dlp"); !found.empty()) {
        prefix = shellQuote(found);
    } else {
        const fs::path local = homeDir() / ".local" / "bin" / "yt-dlp";
        if (!existsFollowingLinks(local)) return {};
        prefix = shellQuote(local.string());
    }
    if (findInPath("deno").empty() && !findInPath("node").empty()) prefix += " --js-runtimes node";
    return prefix;
}

namespace {

std::mutex limitsMutex;
YoutubeLimits limits;

}  // namespace

YoutubeLimits youtubeLimits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return limits;
}

void setYoutubeLimitsForTests(const YoutubeLimits& wanted) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    limits = wanted;
}

std::chrono::milliseconds inMilliseconds(double seconds) { return std::chrono::milliseconds(std::llround(seconds * 1000)); }

std::string queryParam(const std::string& text, const std::string& name) {
    const std::string key = name + "=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        if (at != 0 && text[at - 1] != '?' && text[at - 1] != '&') continue;
        const size_t start = at + key.size();
        const size_t end = text.find_first_of("#&", start);
        const std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return isValidYoutubeId(value) ? value : std::string();
    }
    return {};
}

std::vector<std::string> listYoutube(const std::string& link, bool quiet, bool* ok) {
    std::vector<std::string> entries;
    *ok = false;
    const std::string prefix = ytdlpCommand();
    if (prefix.empty()) {
        if (!quiet)
            std::fprintf(stderr, "[youtube] yt-dlp not found: install it (e.g. `pipx install yt-dlp`) to play %s\n",
                         link.c_str());
        return entries;
    }
    const std::string command = prefix + " --flat-playlist --yes-playlist --no-warnings --print " +
                                shellQuote(kPrintTemplate) + " " + shellQuote(link);
    if (!quiet) std::printf("[youtube] listing %s ...\n", link.c_str());
    auto take = [&entries](std::string& line) {
        stripLineEnd(line);
        const size_t tab = line.find('\t');
        const std::string id = line.substr(0, tab);
        if (!isValidYoutubeId(id)) return true;
        const std::string title = tab == std::string::npos ? id : line.substr(tab + 1);
        if (title == "[Private video]" || title == "[Deleted video]") return true;
        if (entries.size() == kMostSongs) return false;
        entries.push_back("ytdl:" + id + "\t" + title);
        return true;
    };
    LineCutter lines;
    // A listing that has printed nothing for the limit is ended, and fails like any other;
    // so is one that goes on past the cap, which keeps what it gave.
    const YoutubeLimits limits = youtubeLimits();
    WatchedCommand run;
    run.command = command;
    run.stallLimit = inMilliseconds(limits.listingStallSeconds);
    run.timeLimit = inMilliseconds(limits.listingSeconds);
    run.timeLimitGrace = inMilliseconds(limits.killAfterSeconds);
    run.output = [&](const char* bytes, size_t size) { return lines.feed(bytes, size, take); };
    const int status = runWatched(run);
    lines.finish(take);
    if (lines.cutShort() && !quiet)
        std::fprintf(stderr, "[youtube] stopped listing %s at %zu songs: %s\n", link.c_str(), entries.size(), kMostText);
    *ok = status == 0 && !lines.cutShort() && !entries.empty();
    return entries;
}

std::vector<std::string> readListCache(const std::string& path) {
    std::vector<std::string> entries;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return entries;
    auto take = [&entries](std::string& line) {
        stripLineEnd(line);
        if (!isValidYoutubeId(idOfLine(line))) return true;
        if (entries.size() == kMostSongs) return false;
        entries.push_back("ytdl:" + line);
        return true;
    };
    LineCutter lines;
    char bytes[4096];
    for (size_t n; (n = std::fread(bytes, 1, sizeof bytes, in)) > 0;)
        if (!lines.feed(bytes, n, take)) break;
    lines.finish(take);
    std::fclose(in);
    if (lines.cutShort()) std::fprintf(stderr, "[youtube] read the first %zu songs of %s: %s\n", entries.size(), path.c_str(), kMostText);
    return entries;
}

// Each writer has a temporary file of its own, so that two viewers refreshing one list at the
// same moment never mix their lines; the rename then puts one whole list in place.
void writeListCache(const fs::path& file, const std::vector<std::string>& entries) {
    std::string temp = file.string() + ".XXXXXX.tmp";
    const int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0) return;
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        unlink(temp.c_str());
        return;
    }
    bool written = true;
    for (const std::string& entry : entries) {
        const std::string line = (entry.size() > 5 ? entry.substr(5) : std::string()) + "\n";
        written = std::fwrite(line.data(), 1, line.size(), out) == line.size() && written;
    }
    written = std::fclose(out) == 0 && written;
    // A full disk keeps the previous list whole rather than replacing it with part of this one,
    // and a failed rename leaves the list as it was; neither leaves its temporary file behind.
    if (!written || std::rename(temp.c_str(), file.c_str()) != 0) unlink(temp.c_str());
}

void refreshListCache(std::string link, fs::path file) {
    bool ok = false;
    const std::vector<std::string> entries = listYoutube(link, true, &ok);
    if (ok) writeListCache(file, entries);
}

std::vector<SongEntry> resolveYoutube(const std::string& link) {
    const std::string address = canonicalAddress(link);
    const fs::path file = listCacheDir() / (listCacheKey(address) + ".tsv");
    std::vector<std::string> cached = readListCache(file.string());
    if (cached.empty()) {
        bool ok = false;
        std::vector<std::string> listed = listYoutube(address, false, &ok);
        if (ok) writeListCache(file, listed);  // a failed listing is used for this run only
        std::printf("[youtube] %zu songs\n", listed.size());
        if (listed.size() == 1 && address.find("list=") == std::string::npos)
            std::puts(
                "[youtube] tip: this link is a single video. For a playlist, pass its list= link and put the URL\n"
                "          in quotes: an unquoted '&' cuts the URL in the shell.");
        return listed;
    }
    std::printf("[youtube] %zu songs (cached list of %s, refreshing it for next time)\n", cached.size(),
                address.c_str());
    if (claimRefresh(file)) {
        try {
            std::thread(refreshListCache, address, file).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the cached list serves this run, the file is refreshed another time.
        }
    }
    return cached;
}

std::string youtubeEntryForId(const std::string& id) {
    if (!isValidYoutubeId(id)) return {};
    const std::string wanted = id + "\t";
    std::error_code ec;
    fs::directory_iterator it(listCacheDir(), ec);
    // A folder that cannot be read further ends the scan; the fallback entry still serves.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension().string() != ".tsv") continue;
        for (std::string& entry : readListCache(it->path().string()))
            if (entry.compare(5, wanted.size(), wanted) == 0) return entry;
    }
    return "ytdl:" + id + "\t" + id;
}
