// Start-up half of Scope::run: the notes path, the options, the song list, shuffle and the
// --song choice. Runs on the main thread before any window exists.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>

#include "library/library.h"
#include "library/shell.h"
#include "library/youtube.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

// The built-in playlist, opened when no song is named.
const char* const kDefaultPlaylist = "https://www.youtube.com/playlist?list=PLvNp0Boas721Q9ELsKG4qPzzgi3DIUM0Y";

// Prints the path it is given as the --notes default, so a --notes placed before -h shows that
// path instead: "--notes x.jsonl -h" prints x.jsonl.
void printUsage(const std::string& notesPath) {
    std::printf(
        "usage: plovrane [options] [songs or folders...]\n"
        "  (default: the same built-in YouTube playlist as tovasse; ytdl:<video id> plays one\n"
        "   YouTube song)\n"
        "  --song ID|TITLE   start at this song (YouTube id, or part of the title)\n"
        "  --at SEC          start at this time\n"
        "  --notes FILE      where A writes notes (default: %s)\n"
        "  --mute            no sound\n"
        "  --shuffle         random song order (N / P still step through it)\n"
        "  --shot FILE.png   render one frame (at --at, default 60 s) then exit\n",
        notesPath.c_str());
}

// std::stod's reading of a number prefix, without its exceptions: a value with no number
// (or out of range) leaves the start time unset.
double readSeconds(const std::string& text, double fallback) {
    try {
        return std::stod(text);
    } catch (...) {
        return fallback;
    }
}

std::string lowered(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char
    // could pass in as negative values.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Returns false only for -h or --help, and run then stops with status 0. A flag with no value
// after it, such as a trailing "--song", and any unknown option fall to the else branch and are
// kept as song arguments. A repeated option keeps its last value.
bool Scope::readOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--song" && hasValue) {
            options.songChoice = argv[++i];
        } else if (arg == "--at" && hasValue) {
            options.startAt = readSeconds(argv[++i], options.startAt);
        } else if (arg == "--notes" && hasValue) {
            notesPath = argv[++i];
        } else if (arg == "--shot" && hasValue) {
            options.shotPath = argv[++i];
        } else if (arg == "--mute") {
            options.muteOption = true;
        } else if (arg == "--shuffle") {
            options.shuffleOption = true;
        } else if (arg == "--hidden") {
            options.hiddenOption = true;
        } else if (arg == "-h" || arg == "--help") {
            printUsage(notesPath);
            return false;
        } else {
            options.songArgs.push_back(arg);
        }
    }
    return true;
}

int Scope::startIndexFor(const std::string& songChoice) {
    if (songChoice.empty()) return 0;
    // Title matching runs on text passed through foldToAscii and lowered on both sides, so the
    // choice matches case-insensitively as a substring of a song's display name.
    const std::string needle = lowered(foldToAscii(songChoice));
    // Songs are tried in list order, each by key before title, so the first song matching either
    // way wins.
    for (size_t i = 0; i < songs.size(); ++i) {
        const std::string key = songKeyOf(songs[i]);
        if (key == songChoice || key == "ytdl:" + songChoice) return int(i);
        if (lowered(foldToAscii(displayNameOf(songs[i]))).find(needle) != std::string::npos) return int(i);
    }
    // A value that can be no video id adds nothing: the list starts at its first song.
    const std::string entry = youtubeEntryForId(songChoice);
    if (entry.empty()) {
        std::fprintf(stderr, "[plovrane] no song matches \"%s\"; starting at the first song\n", songChoice.c_str());
        return 0;
    }
    std::fprintf(stderr, "[plovrane] no song matches \"%s\"; trying it as a YouTube id\n", songChoice.c_str());
    // The entry goes in front, so the returned index 0 is that entry and every other song moves up
    // by one.
    songs.insert(songs.begin(), entry);
    return 0;
}

int Scope::run(int argc, char** argv) {
    // This is set before the options are read so that --notes can replace it and the help text can
    // print it.
    notesPath = (dataHome() / "tovasse" / "annotations.jsonl").string();
    Options options;
    if (!readOptions(argc, argv, options)) return 0;
    if (options.songArgs.empty()) options.songArgs.push_back(kDefaultPlaylist);

    Library library;
    collectSongs(library.songs, options.songArgs);
    songs = library.songs;

    // Shuffling comes before startIndexFor, so --song finds its song in the shuffled order.
    if (options.shuffleOption) {
        std::random_device device("default");
        const uint32_t seed = device();
        std::mt19937_64 generator(seed);
        std::shuffle(songs.begin(), songs.end(), generator);
    }
    // A start time below zero counts as unset, so a screenshot taken without --at shows the song
    // at 60 seconds.
    if (!options.shotPath.empty() && options.startAt < 0) options.startAt = 60;
    const int startIndex = startIndexFor(options.songChoice);
    std::printf("[plovrane] notes: %s\n", notesPath.c_str());
    return runWindow(options, startIndex);
}

}  // namespace viewer
