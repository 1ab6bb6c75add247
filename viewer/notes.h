// The notes file: JSON Lines, one note per line with a snapshot of the song's structure,
// only ever appended. Here are its line format, the appender, the reader that takes back the
// notes of one song, and the small text helpers used with it (formatTime also labels times
// on screen).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/scene.h"
#include "viewer/scope.h"

namespace viewer {

// Seconds as "m:ss"; negative and NaN times read as 0:00, minutes are not capped.
std::string formatTime(double seconds);
// The text as the inside of a JSON string, valid UTF-8 JSON for any bytes: a byte that is
// no part of a UTF-8 character is written as \u00XX of its value, which jsonField reads back
// as that byte.
std::string jsonEscape(const std::string& text);
// The value of the first "key": in the line; false when the key is missing or has no value
// byte. Strings are unescaped, bare values run to the next ',' or '}'.
bool jsonField(const std::string& line, const std::string& key, std::string& value);

// "CALM" for a level of 0 or less, "MID" for 1, "PEAK" above.
const char* phaseLevelText(int level);

// One note line, newline included. `phase` and `segment` are the ones at the note's time;
// the caller supplies the stand-ins when the song has none.
std::string noteLine(const std::string& key, double at, const std::string& note, const std::string& title,
                     const std::string& date, const Analysis& analysis, const Scene& scene,
                     const ScenePhase& phase, const Segment& segment);

// Appends one note line to the file, making it if needed, in one write; true only when every
// byte of the line reached the file. Anything but a regular file (or a path that does not
// exist yet) is refused. The part of a line that did not fit whole is cut off again unless
// another writer has appended behind it or the file's lock could not be had, so a failed note
// leaves no trace where it can be taken back safely.
bool appendNoteLine(const std::string& path, const std::string& line);
// Tests only: when not 0, the appender's every try of the file's lock fails with this errno
// (ENOLCK as on a file system without locks); 0 lets it lock again.
void failNotesLockForTests(int error);

// Notes files larger than this are not read: the read runs on the main thread at every song
// change.
constexpr uint64_t kNotesReadLimit = uint64_t(64) << 20;

// The notes of the song with this key, in file order. Only whole note lines count: ended by
// a newline, one object that opens with "song" and closes at the end of the line. Only a
// regular file is read, and only up to kNotesReadLimit; a larger one gives no notes and sets
// `tooLarge`, and one that is no regular file or does not open gives none either.
std::vector<NoteRecord> readNotes(const std::string& path, const std::string& key, bool* tooLarge = nullptr);

}  // namespace viewer
