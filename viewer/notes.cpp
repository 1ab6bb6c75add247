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
#include <filesystem>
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
    notes.push_back({std::strtod(at.c_str(), nullptr), note});
}

// True when the file exists and its last byte is not a newline: an earlier write was cut
// short (or the file was edited by hand). The next note then starts on a line of its own
// instead of being glued onto that fragment, whose keys a reader would find first.
bool endsInsideALine(const std::string& path) {
    // Only a regular file is read: opening a named pipe for reading would wait for a writer.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    bool inside = false;
    if (std::fseek(file, -1, SEEK_END) == 0) inside = std::fgetc(file) != '\n';
    std::fclose(file);
    return inside;
}

// Viewers that save at the same moment take turns on the file's lock: otherwise one could
// read the end of another's line while it is being written and start a line of its own for
// nothing, or cut off a line that was appended just behind its own failed one. A lock that
// stays taken (a viewer stopped in mid-append) is waited for two seconds at most; then, as
// where the file system has no locks, the append goes ahead on its own.
void lockForAppend(int fd) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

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
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(byte));
            out += buffer;
        } else {
            out += c;
        }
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
            value += line[i++];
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

std::vector<NoteRecord> readNotes(const std::string& path, const std::string& key) {
    std::vector<NoteRecord> notes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return notes;
    std::string line;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            takeLine(line, key, notes);
            line.clear();
        }
    }
    // Bytes after the last newline may be a line still being written: not read.
    std::fclose(file);
    return notes;
}

bool appendNoteLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    lockForAppend(fd);
    const bool needBreak = endsInsideALine(path);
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
    // behind it; then it stays, and the reader passes over it.
    if (written > 0) {
        // After an append the offset is the end of our own bytes, wherever they landed.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat st;
        if (end >= written && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end)
            ::ftruncate(fd, end - written);
    }
    ::close(fd);
    return false;
}

}  // namespace viewer
