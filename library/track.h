// One loaded song (Track) and the song entries the rest of the program passes around.
// A song entry is a local file path, or "ytdl:" + video id, optionally + tab + title.
// A Track is built once by loadTrack and shared read-only through std::shared_ptr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis.h"

using SongEntry = std::string;
struct GiveWay;

bool isUrl(const std::string& text);
bool isYoutubeEntry(const std::string& text);
std::string youtubeIdOf(const std::string& entry);
std::string youtubeTitleOf(const std::string& entry);
bool isValidYoutubeId(const std::string& id);
std::string songKeyOf(const std::string& entry);
std::string displayNameOf(const std::string& entry);
bool isAudioFile(const std::filesystem::path& path);

// Appends the songs of the arguments to `songs`, then drops later duplicates of the whole list.
void collectSongs(std::vector<SongEntry>& songs, const std::vector<std::string>& args);

// Decodes, trims and analyses one song at sampleRate; empty on failure. `workers` is the
// analysis's frame worker count, <= 0 for the hardware rule. A load waiting for a download
// ends empty when `giveWay` asks it to (library/youtube.h).
std::shared_ptr<Track> loadTrack(const std::string& entry, unsigned int sampleRate, int workers = 0,
                                 GiveWay* giveWay = nullptr);
// Songs longer than this are not loaded (4 hours unless a test sets it shorter).
void setSongLengthLimitForTests(double seconds);
// Tests only: when >= 0, the load's decoding and converting threads from this one on cannot be
// started, to show that the stages then run on the loading thread with the same result.
void limitLoadThreadsForTests(int starts);
// Tests only: how the load's rate conversion is split. threads: converting at once (1: one
// converter from the start, no split; < 0: the hardware's rule); warmupFrames: output frames
// each group's converter runs before its group (< 0: the usual; 0: none, so that the check at
// the group's start fails and the group is converted again).
struct ConversionSplit {
    int threads = -1;
    long warmupFrames = -1;
};
void splitConversionForTests(const ConversionSplit& split);
// Tests only: the groups of the last load's split conversion that were checked, and of them
// those converted again by the converter before them and those only filtered again.
struct ConversionGroups {
    size_t checked = 0, redone = 0, refiltered = 0;
};
ConversionGroups lastConversionGroupsForTests();
