// Song entries (local paths and "ytdl:" video entries) and the song list built from the
// command line: links and ids through the video-service code, files as typed, folders by a
// recursive walk sorted bytewise per argument, then later duplicates dropped.
#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "library/track.h"
#include "library/youtube.h"

namespace fs = std::filesystem;

bool isUrl(const std::string& text) { return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0; }

bool isYoutubeEntry(const std::string& text) { return text.rfind("ytdl:", 0) == 0; }

// The id is the text after the five-byte "ytdl:" prefix, up to the first tab: "ytdl:abc\tSong"
// gives "abc", "ytdl:abc" gives "abc", and a bare "ytdl:" gives an empty id.
std::string youtubeIdOf(const std::string& entry) {
    if (entry.size() <= 5) return {};
    const size_t tab = entry.find('\t', 5);
    return entry.substr(5, tab == std::string::npos ? std::string::npos : tab - 5);
}

// The prefix itself is not checked here: with a tab, everything after the first tab is the title;
// without one, everything after the first five bytes.
std::string youtubeTitleOf(const std::string& entry) {
    const size_t tab = entry.find('\t');
    if (tab != std::string::npos) return entry.substr(tab + 1);
    return entry.size() <= 5 ? std::string() : entry.substr(5);
}

// An id of one to 64 bytes, ASCII letters, digits, '-' and '_' only; anything else, an empty id
// included, is refused before the video-service code sees it.
bool isValidYoutubeId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Only a video-service entry carries a title after a tab; a local path may hold tabs itself.
std::string songKeyOf(const std::string& entry) {
    // For example, "ytdl:abc\tSong" and "ytdl:abc\tOther" both give "ytdl:abc".
    return isYoutubeEntry(entry) ? entry.substr(0, entry.find('\t')) : entry;
}

// A local path shows as its last component without its last extension: "/m/a.b.mp3" gives "a.b",
// while "/m/.hidden" stays ".hidden" because a leading dot is no extension.
std::string displayNameOf(const std::string& entry) {
    if (isYoutubeEntry(entry)) return youtubeTitleOf(entry);
    const size_t slash = entry.rfind('/');
    const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool isAudioFile(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    // A name that is only an extension, such as ".mp3", is no audio file; otherwise the extension
    // is lowercased in ASCII, so "Song.FLAC" matches.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".mp3" || ext == ".wav" || ext == ".flac";
}

// Audio files under a folder, sorted by their bytes as unsigned values. Symbolic links to
// folders are not followed; a subfolder that cannot be opened is skipped and the walk goes on.
static std::vector<std::string> scanFolder(const std::string& folder) {
    std::vector<std::string> found;
    std::vector<fs::path> pending{fs::path(folder)};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code typeError;
            const fs::file_status own = entry.symlink_status(typeError);
            fs::file_status status = own;
            // The entry's type is followed through the link when it is a symlink or cannot be
            // read; a failed follow counts as not_found, so the entry is skipped.
            if (typeError || own.type() == fs::file_type::none || own.type() == fs::file_type::unknown ||
                fs::is_symlink(own)) {
                std::error_code followError;
                status = fs::status(entry.path(), followError);
                if (followError) status = fs::file_status(fs::file_type::not_found);
            }
            // A symlink to a folder is not queued, but a symlink to an audio file is kept under
            // the link's own path.
            if (fs::is_directory(status) && !fs::is_symlink(own))
                pending.push_back(entry.path());
            else if (fs::is_regular_file(status) && isAudioFile(entry.path().filename()))
                found.push_back(entry.path().string());
        }
    }
    // The walk pops folders off a stack, so the found order depends on it; sorting on unsigned
    // bytes makes the order fixed regardless of whether char is signed.
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    return found;
}

// Entries are appended to whatever `songs` already holds, and those earlier entries take part in
// the duplicate check too; an argument that fails to resolve or cannot be read is skipped without
// a message.
void collectSongs(std::vector<SongEntry>& songs, const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (isUrl(arg)) {
            for (const std::string& entry : resolveYoutube(arg)) songs.push_back(entry);
        } else if (isYoutubeEntry(arg)) {
            const std::string id = youtubeIdOf(arg);
            if (!isValidYoutubeId(id)) continue;
            const std::string entry = youtubeEntryForId(id);
            if (!entry.empty()) songs.push_back(entry);
        } else {
            std::error_code ec;
            const fs::file_status status = fs::status(arg, ec);
            if (ec) continue;
            if (fs::is_directory(status)) {
                for (std::string& path : scanFolder(arg)) songs.push_back(std::move(path));
            } else if (fs::is_regular_file(status) && isAudioFile(fs::path(arg))) {
                songs.push_back(arg);
            }
        }
    }
    // The first copy of each entry is kept; whole strings are compared, so two video-service
    // entries with one id but different titles both stay.
    std::unordered_set<std::string> seen;
    std::vector<SongEntry> unique;
    unique.reserve(songs.size());
    for (std::string& entry : songs)
        if (seen.insert(entry).second) unique.push_back(std::move(entry));
    songs = std::move(unique);
}
