// The notes file's line format, its appender and reader, and the text helpers that go with
// it. The reader is deliberately forgiving: it looks keys up as plain text and never reads
// past the line, so a damaged or foreign line is skipped rather than trusted.
#include "viewer/notes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

namespace viewer {

namespace {

void appendf(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    if (size_t(n) < sizeof buffer) {
        out.append(buffer, size_t(n));
        return;
    }
    // Only the escaped texts can be this long; format again into a buffer that fits.
    std::string big(size_t(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    out.append(big.data(), size_t(n));
}

constexpr std::string_view kLineStart = "{\"song\":";

// One JSON object that opens with the song's key and closes at the line's last byte. The front
// of a line that a failed write left behind never closes, whatever it holds.
bool wholeNoteLine(const std::string& line) {
    if (line.compare(0, kLineStart.size(), kLineStart) != 0) return false;
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1 == line.size();
        }
    }
    return false;
}

void takeLine(const std::string& text, const std::string& key, std::vector<NoteRecord>& notes) {
    // A fragment left in place because another writer had appended after it runs into that
    // writer's line, which is whole from its own start: a quote inside a value is always
    // escaped, so the key's opening bytes stand only at the start of a written line.
    const std::string* line = &text;
    std::string tail;
    if (!wholeNoteLine(text)) {
        const size_t last = text.rfind(kLineStart);
        if (last == 0 || last == std::string::npos) return;
        tail = text.substr(last);
        if (!wholeNoteLine(tail)) return;
        line = &tail;
    }
    std::string song, at, note;
    if (!jsonField(*line, "song", song) || song != key) return;
    if (!jsonField(*line, "at", at)) return;
    if (!jsonField(*line, "note", note)) return;
    notes.push_back({std::strtod(at.c_str(), nullptr), std::move(note)});
}

// Opens the file only when it is a regular one (a symbolic link to one counts), and never
// waits on the way: opening a named pipe would wait for its other end, and a device could be
// read for ever. -1 for anything else; `st` then holds what the file is.
int openRegularFile(const std::string& path, int flags, struct stat& st) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    return -1;
}

// True when the file ends inside a line: an earlier write was cut short (or the file was
// edited by hand). The next note then starts on a line of its own instead of being glued onto
// that fragment, whose keys a reader would find first. A line that a viewer which did not wait
// for the lock is appending right then also ends inside a line until its one write is done,
// so a cut end is looked at again a moment later: a fragment stays as it is.
bool endsInsideALine(const std::string& path) {
    struct stat st;
    const int fd = openRegularFile(path, O_RDONLY, st);
    if (fd < 0) return false;
    bool inside = true;
    for (int look = 0; look < 2 && inside; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char last = '\n';
        inside = ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
                 last != '\n';
    }
    ::close(fd);
    return inside;
}

// Tests only: when not 0, every try of the lock fails with this error.
std::atomic<int> lockErrorForTests{0};

int tryLock(int fd) {
    if (const int error = lockErrorForTests.load()) {
        errno = error;
        return -1;
    }
    return ::flock(fd, LOCK_EX | LOCK_NB);
}

// Viewers that save at the same moment take turns on the file's lock, held for one write:
// otherwise one could read the end of another's line while it is being written and start a
// line of its own for nothing, or cut off a line that was appended just behind its own failed
// one. It is tried for about 35 ms: 200 tries rather than a deadline, as a viewer that the
// system keeps off the processor for a while must not find its time used up while the others
// take their turns. A holder that keeps it longer (stopped in mid-save, or another program) is
// not waited for. False then; false too where the lock cannot be had at all (a network file
// system without locks says ENOLCK), as another viewer may be appending there unseen. True
// with the lock.
bool lockForAppend(int fd) {
    for (int tries = 0; tryLock(fd) != 0; ++tries) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (tries == 200) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Length of the well-formed UTF-8 character at text[i] (1 to 4 bytes), or 0 when the bytes
// there are none: a stray continuation byte, a cut sequence, an overlong form, a surrogate or
// a code point past U+10FFFF.
size_t utf8Length(const std::string& text, size_t i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return 1;
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    }
    return n;
}

}  // namespace

void failNotesLockForTests(int error) { lockErrorForTests.store(error); }

std::string formatTime(double seconds) {
    // NaN fails the comparison and reads as 0; times past the int range stop at its end.
    int s = 0;
    if (seconds > 0) s = seconds < double(INT_MAX) ? int(seconds) : INT_MAX;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d:%02d", s / 60, s % 60);
    return buffer;
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const unsigned char byte = static_cast<unsigned char>(c);
        const size_t length = utf8Length(text, i);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || length == 0) {
            // A byte that is no UTF-8 (a file name in another encoding) is written as the code
            // point of its value, which keeps the line JSON; jsonField turns it back into that
            // byte, so the key reads back as the very bytes it was written from.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(byte));
            out += buffer;
        } else {
            out.append(text, i, length);
            i += length;
            continue;
        }
        ++i;
    }
    return out;
}

bool jsonField(const std::string& line, const std::string& key, std::string& value) {
    const std::string needle = "\"" + key + "\":";
    const size_t p = line.find(needle);
    if (p == std::string::npos) return false;
    value.clear();
    const size_t v = p + needle.size();
    const size_t n = line.size();
    if (v >= n) return false;
    if (line[v] != '"') {
        const size_t end = line.find_first_of(",}", v);
        value = line.substr(v, end == std::string::npos ? std::string::npos : end - v);
        return true;
    }
    size_t i = v + 1;
    while (i < n && line[i] != '"') {
        if (line[i] != '\\') {
            // The bytes up to the next quote or backslash go in as they are, in one piece.
            const size_t stop = std::min(line.find_first_of("\"\\", i), n);
            value.append(line, i, stop - i);
            i = stop;
            continue;
        }
        if (i + 1 >= n) {  // a lone backslash at the end of the line
            value += '\\';
            break;
        }
        const char e = line[i + 1];
        if (e == 'n') {
            value += '\n';
            i += 2;
        } else if (e == 'u' && n - (i + 2) >= 4) {
            // One byte from the four hex digits; strtol stops at the first non-digit.
            char digits[5] = {line[i + 2], line[i + 3], line[i + 4], line[i + 5], '\0'};
            value += char(std::strtol(digits, nullptr, 16) & 0xFF);
            i += 6;
        } else {
            value += e;
            i += 2;
        }
    }
    return true;
}

const char* phaseLevelText(int level) {
    if (level <= 0) return "CALM";
    if (level == 1) return "MID";
    return "PEAK";
}

std::string noteLine(const std::string& key, double at, const std::string& note, const std::string& title,
                     const std::string& date, const Analysis& analysis, const Scene& scene,
                     const ScenePhase& phase, const Segment& segment) {
    // No JSON reader takes nan or inf, and one bad value must not spoil the whole line.
    const auto num = [](double v) { return std::isfinite(v) ? v : 0.0; };
    std::string line;
    appendf(line, "{\"song\":\"%s\",\"at\":%.2f,\"note\":\"%s\",\"title\":\"%s\",\"date\":\"%s\",\"bpm\":%.1f,",
            jsonEscape(key).c_str(), num(at), jsonEscape(note).c_str(), jsonEscape(title).c_str(), date.c_str(),
            num(analysis.bpm));
    appendf(line, "\"phase\":{\"level\":\"%s\",\"start\":%.2f,\"end\":%.2f},", phaseLevelText(phase.level),
            num(phase.start), num(phase.end));
    appendf(line, "\"segment\":{\"kind\":\"%s\",\"start\":%.2f,\"end\":%.2f,\"group\":%d,\"energy\":%.2f},",
            sectionName(segment.kind), num(segment.start), num(segment.end), int(segment.group), num(segment.energy));
    line += "\"phases\":[";
    const char* separator = "";
    for (const ScenePhase& p : scene.phases) {
        appendf(line, "%s[%.2f,%.2f,\"%s\"]", separator, num(p.start), num(p.end), phaseLevelText(p.level));
        separator = ",";
    }
    line += "],\"segments\":[";
    separator = "";
    for (const Segment& s : analysis.segments) {
        appendf(line, "%s[%.2f,%.2f,\"%s\",%d]", separator, num(s.start), num(s.end), sectionName(s.kind), int(s.group));
        separator = ",";
    }
    line += "]}\n";
    return line;
}

std::vector<NoteRecord> readNotes(const std::string& path, const std::string& key, bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    std::vector<NoteRecord> notes;
    struct stat st;
    const int fd = openRegularFile(path, O_RDONLY, st);
    if (fd < 0) return notes;
    if (uint64_t(st.st_size) > kNotesReadLimit) {
        ::close(fd);
        if (tooLarge) *tooLarge = true;
        return notes;
    }
    // The size at the open is read (a line appended meanwhile is not needed), in pieces through
    // one small buffer: the first touch of each page of a file-sized one would cost more than
    // the reading.
    std::vector<char> piece(size_t(1) << 18);
    std::string line;  // the line being put together; a long one runs over several pieces
    uint64_t left = uint64_t(st.st_size);
    while (left > 0) {
        const ssize_t n = ::read(fd, piece.data(), size_t(std::min<uint64_t>(piece.size(), left)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= uint64_t(n);
        std::string_view rest(piece.data(), size_t(n));
        for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            line.append(rest, 0, end);
            takeLine(line, key, notes);
            line.clear();
        }
        // A line longer than a piece gets room for the rest of the file at once, not by doubling.
        if (line.size() + rest.size() > piece.size() && line.capacity() < line.size() + rest.size() + left)
            line.reserve(line.size() + rest.size() + size_t(left));
        line.append(rest);
    }
    ::close(fd);
    // Bytes after the last newline may be a line still being written: not read.
    return notes;
}

bool appendNoteLine(const std::string& path, const std::string& line) {
    struct stat st;
    const int fd = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, st);
    if (fd < 0) return false;
    // Without the file to itself a note neither looks at nor cuts the file's end: both need
    // the other writers held off. It goes out as it is, still in one write.
    const bool alone = lockForAppend(fd);
    const bool needBreak = alone && endsInsideALine(path);
    const std::string bytes = needBreak ? "\n" + line : line;
    // One write on a file opened for appending puts the whole line at the end at once, so
    // lines of viewers that save at the same moment never interleave. stdio would split a
    // long line into several writes.
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written == ssize_t(bytes.size())) return ::close(fd) == 0;

    // A short write (full disk, size limit) is a failure, and the rest is not sent after it:
    // another writer's line may already stand behind the part that fit. That part is cut off
    // again, so a note reported as not saved leaves no trace, unless a later append stands
    // behind it, or may come at any moment because the lock was not had; then it stays, and
    // the reader passes over it.
    if (written > 0 && alone) {
        // After an append the offset is the end of our own bytes, wherever they landed.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= written && ::fstat(fd, &st) == 0 && st.st_size == end)
            ::ftruncate(fd, end - written);
    }
    ::close(fd);
    return false;
}

}  // namespace viewer
