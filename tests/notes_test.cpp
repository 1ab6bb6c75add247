// The notes file's text helpers: time labels, JSON string escaping, the forgiving field
// reader (also on hostile lines), a written note line checked by an independent JSON parser
// and read back by our own reader, the reader on cut lines, and the appender: one write per
// line, also with several writers at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "library/shell.h"
#include "support/fixtures.h"
#include "viewer/notes.h"

using namespace viewer;

TEST(FormatTime, MinutesAndTwoDigitSeconds) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-3, "0:00"},       {0, "0:00"},     {0.99, "0:00"},   {59.99, "0:59"},
        {61, "1:01"},       {6000, "100:00"}, {3599.5, "59:59"}, {std::nan(""), "0:00"},
        {-std::numeric_limits<double>::infinity(), "0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatTime(c.seconds), c.text) << c.seconds;
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b", "a\\\\b"},
        {"one\ntwo", "one\\ntwo"},
        {"tab\there", "tab\\u0009here"},
        {"cr\r", "cr\\u000d"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x1f", "\\u001f"},
        {"del\x7f", "del\x7f"},
        {"caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x8e\xb5"},
        {"\xe0\xa0\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf", "\xe0\xa0\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf"},  // edges of UTF-8
        // Bytes that are no UTF-8 become the code points of their values.
        {"caf\xe9.wav", "caf\\u00e9.wav"},                  // Latin-1
        {"\x80\xbf\xff\xfe", "\\u0080\\u00bf\\u00ff\\u00fe"},  // stray bytes
        {"cut \xc3", "cut \\u00c3"},                        // a character cut off at the end
        {"\xe2\x80x", "\\u00e2\\u0080x"},                   // ... and in the middle
        {"\xc0\xaf \xe0\x9f\xbf", "\\u00c0\\u00af \\u00e0\\u009f\\u00bf"},  // overlong forms
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},             // a surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(jsonEscape(c.in), c.out) << c.in;
}

TEST(JsonField, ReadsStringsBareValuesAndNestedKeys) {
    const std::string note = "{\"song\":\"a.mp3\",\"at\":12.5,\"note\":\"a\\u00e9\",\"phase\":{\"level\":\"MID\","
                             "\"start\":3.00,\"end\":9.00},\"segment\":{\"kind\":\"DROP\",\"start\":4.00}}";
    const struct {
        std::string line, key;
        bool found;
        std::string value;
    } cases[] = {
        {note, "note", true, "a\xe9"},  // the escape gives one byte, not UTF-8
        {note, "at", true, "12.5"},
        {note, "song", true, "a.mp3"},
        {note, "start", true, "3.00"},  // the first occurrence: the one inside "phase"
        {note, "end", true, "9.00"},
        {note, "level", true, "MID"},
        {note, "kind", true, "DROP"},
        {note, "title", false, ""},
        {"{\"t\":\"q\\\"x\\\\y\\tz\\nw\"}", "t", true, "q\"x\\ytz\nw"},
        {"{\"t\":\"\"}", "t", true, ""},
        {"{\"t\":}", "t", true, ""},
        {"{\"t\":7}", "t", true, "7"},
        {"{\"t\":7", "t", true, "7"},
        {"{\"t\":", "t", false, ""},
        // Hostile endings: nothing may be read past the line.
        {"{\"t\":\"abc", "t", true, "abc"},
        {"{\"t\":\"ab\\", "t", true, "ab\\"},
        {"{\"t\":\"ab\\u12", "t", true, "abu12"},
        {"{\"t\":\"ab\\u", "t", true, "abu"},
        {"{\"t\":\"\\u004", "t", true, "u004"},
        {"{\"t\":\"\\u0041", "t", true, "A"},
        {"{\"t\":\"\\u41zz\"}", "t", true, "A"},  // strtol stops at the first non-digit
        {"{\"t\":\"\\u0141\"}", "t", true, "A"},  // low 8 bits only
        {"{\"t\":\"\\uzzzz\"}", "t", true, std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        std::string value = "untouched";
        const bool found = jsonField(c.line, c.key, value);
        EXPECT_EQ(found, c.found) << c.line << " / " << c.key;
        if (found) {
            EXPECT_EQ(value, c.value) << c.line << " / " << c.key;
        }
    }
    std::string value = "untouched";
    EXPECT_FALSE(jsonField("{\"other\":1}", "song", value));
    EXPECT_EQ(value, "untouched");  // a missing key leaves the value alone
}

namespace {

std::string sampleLine(const std::string& key, double at, const std::string& note, const std::string& title,
                       bool withSections) {
    Analysis analysis;
    analysis.bpm = 127.96f;
    Scene scene;
    scene.phases = {{0, 30, CALM, 0, 0.3f}, {30, 95.25, PEAK, 1, 0.9f}};
    if (withSections) {
        analysis.segments = {{0, 30, INTRO, 0, 0.25f, 0}, {30, 95.25, DROP, 1, 0.875f, 0}};
    }
    // The stand-in section the writer uses when the song has none.
    const Segment segment = withSections ? analysis.segments[1] : Segment{0, 0, VERSE, 0, 0.5f, 0};
    return noteLine(key, at, note, title, "2026-12-15T08:01:02", analysis, scene, scene.phases[1], segment);
}

// The system interpreter: it starts fast and needs nothing but its standard library.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool havePython() { return fixtures::run(shellQuote(python()) + " -c pass").status == 0; }

// Runs `check` on the one note line, decoded as strict UTF-8 and parsed as JSON into `o`.
fixtures::RunResult parseWithPython(const std::string& line, const std::string& check) {
    const auto dir = fixtures::tempDir("notes_json");
    const auto path = dir / "line.jsonl";
    const auto script = dir / "check.py";
    {
        std::ofstream out(path, std::ios::binary);
        out << line;
        std::ofstream code(script, std::ios::binary);
        code << "import json,sys\n"
                "raw=open(sys.argv[1],'rb').read()\n"
                "assert raw.endswith(b'\\n') and raw.count(b'\\n')==1\n"
                "o=json.loads(raw.decode('utf-8'))\n"
             << check;
    }
    auto result = fixtures::run(shellQuote(python()) + " " + shellQuote(script.string()) + " " + shellQuote(path.string()));
    std::filesystem::remove_all(dir);
    return result;
}

}  // namespace

TEST(NoteLine, FormatIsFixedPointWithoutSpaces) {
    EXPECT_EQ(sampleLine("/m/a.mp3", 83.456, "x \"y\"", "T", true),
              "{\"song\":\"/m/a.mp3\",\"at\":83.46,\"note\":\"x \\\"y\\\"\",\"title\":\"T\",\"date\":\"2026-12-15T08:01:02\","
              "\"bpm\":128.0,\"phase\":{\"level\":\"PEAK\",\"start\":30.00,\"end\":95.25},\"segment\":{\"kind\":\"DROP\","
              "\"start\":30.00,\"end\":95.25,\"group\":1,\"energy\":0.88},\"phases\":[[0.00,30.00,\"CALM\"],"
              "[30.00,95.25,\"PEAK\"]],\"segments\":[[0.00,30.00,\"INTRO\",0],[30.00,95.25,\"DROP\",1]]}\n");
    const std::string bare = sampleLine("ytdl:abc", 1, "n", "t", false);
    EXPECT_NE(bare.find("\"segment\":{\"kind\":\"VERSE\",\"start\":0.00,\"end\":0.00,\"group\":0,\"energy\":0.50}"),
              std::string::npos);
    EXPECT_NE(bare.find("\"segments\":[]}"), std::string::npos);
}

TEST(NoteLine, NonFiniteNumbersAreWrittenAsZero) {
    // No JSON reader takes nan or inf: each such number is written as 0 in its own format.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    Analysis analysis;
    analysis.bpm = float(nan);
    analysis.segments = {{-inf, 30, INTRO, 0, float(inf), 0}, {30, nan, DROP, 1, float(-nan), 0}};
    Scene scene;
    scene.phases = {{nan, inf, CALM, 0, 0.3f}, {30, 95.25, PEAK, 1, float(nan)}};
    EXPECT_EQ(noteLine("k", -nan, "n", "t", "d", analysis, scene, scene.phases[0], analysis.segments[1]),
              "{\"song\":\"k\",\"at\":0.00,\"note\":\"n\",\"title\":\"t\",\"date\":\"d\",\"bpm\":0.0,"
              "\"phase\":{\"level\":\"CALM\",\"start\":0.00,\"end\":0.00},\"segment\":{\"kind\":\"DROP\","
              "\"start\":30.00,\"end\":0.00,\"group\":1,\"energy\":0.00},\"phases\":[[0.00,0.00,\"CALM\"],"
              "[30.00,95.25,\"PEAK\"]],\"segments\":[[0.00,30.00,\"INTRO\",0],[30.00,0.00,\"DROP\",1]]}\n");
    analysis.segments[0].energy = float(-inf);
    const std::string line = noteLine("k", inf, "n", "t", "d", analysis, scene, scene.phases[1], analysis.segments[0]);
    EXPECT_NE(line.find("\"at\":0.00,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"segment\":{\"kind\":\"INTRO\",\"start\":0.00,\"end\":30.00,\"group\":0,\"energy\":0.00}"),
              std::string::npos)
        << line;
}

TEST(NoteLine, ParsesAsJsonAndReadsBack) {
    // Every control byte, quotes, backslashes, DEL and multi-byte UTF-8 in the note and title,
    // and a tab inside a video-service title.
    std::string note = "q\"b\\s/ ";
    for (int c = 1; c < 0x20; ++c) note += char(c);
    note += "\x7f caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5 end";
    const std::string key = "ytdl:abc_-1";
    const std::string title = "Song\twith tab";
    const std::string line = sampleLine(key, 12.345, note, title, true);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("Song\\u0009with tab"), std::string::npos);

    std::string value;
    ASSERT_TRUE(jsonField(line.substr(0, line.size() - 1), "song", value));
    EXPECT_EQ(value, key);
    ASSERT_TRUE(jsonField(line, "at", value));
    EXPECT_EQ(value, "12.35");
    ASSERT_TRUE(jsonField(line, "title", value));
    EXPECT_EQ(value, title);
    // Our reader turns \u escapes into single bytes, which is exact for the control bytes
    // written here, so the note comes back byte for byte.
    ASSERT_TRUE(jsonField(line, "note", value));
    EXPECT_EQ(value, note);

    // An independent parser must accept the line and agree on the texts.
    if (!havePython()) GTEST_SKIP() << "python3 not available";
    const auto result = parseWithPython(line,
        "assert list(o)==['song','at','note','title','date','bpm','phase','segment','phases','segments'],list(o)\n"
        "assert o['at']==12.35 and o['bpm']==128.0\n"
        "assert o['phase']=={'level':'PEAK','start':30.0,'end':95.25}\n"
        "assert o['segments'][1]==[30.0,95.25,'DROP',1]\n"
        "sys.stdout.buffer.write((o['song']+'|'+o['title']+'|'+o['note']).encode('utf-8'))\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, key + "|" + title + "|" + note);
}

TEST(NoteLine, ASongNameThatIsNotUtf8IsWrittenAsJsonAndFoundAgain) {
    // A file name in Latin-1, with a byte that is nowhere UTF-8, and a title cut inside a character.
    const std::string key = "/music/caf\xe9 \xff.wav";
    const std::string title = "caf\xe9 \xe2\x80";
    const std::string line = sampleLine(key, 5, "fine", title, true);
    const auto dir = fixtures::tempDir("notes_latin1");
    const std::string path = (dir / "notes.jsonl").string();
    ASSERT_TRUE(appendNoteLine(path, sampleLine("/music/caf\xc3\xa9 \xc3\xbf.wav", 4, "utf-8 twin", "t", true)));
    ASSERT_TRUE(appendNoteLine(path, line));
    // The next run finds the note under the very same bytes, and not under their UTF-8 look-alike.
    const auto back = readNotes(path, key);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].text, "fine");
    EXPECT_EQ(back[0].at, 5);
    std::filesystem::remove_all(dir);

    if (!havePython()) GTEST_SKIP() << "python3 not available";
    const auto result = parseWithPython(line, "sys.stdout.write(ascii([o['song'],o['title']]))\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "['/music/caf\\xe9 \\xff.wav', 'caf\\xe9 \\xe2\\x80']");
}

TEST(ReadNotes, TakesOnlyWholeNoteLines) {
    // A write cut short leaves the front of a line: it holds "song", "at" and "note" and may
    // later end in a newline or run into the next writer's line. Neither is a note.
    const std::string whole = sampleLine("k", 1, "whole", "t", true);
    const std::string other = sampleLine("k", 2, "next writer", "t", true);
    const std::string braces = sampleLine("k", 3, "ends ]}", "t", true);
    const auto cutAfter = [](const std::string& line, const std::string& what) {
        return line.substr(0, line.find(what) + what.size());
    };
    const std::string cutAfterNote = cutAfter(whole, "\"note\":\"whole\"");
    const std::string cutInsideNote = cutAfter(whole, "\"note\":\"who");
    const std::string cutAfterBraces = cutAfter(braces, "ends ]}");
    const struct {
        const char* what;
        std::string file;
        std::vector<std::string> notes;
    } cases[] = {
        {"whole lines", whole + other, {"whole", "next writer"}},
        {"fragment ended by a newline", cutAfterNote + "\n" + other, {"next writer"}},
        {"fragment ending in ]}", cutAfterBraces + "\n" + other, {"next writer"}},
        {"fragment run into the next line", cutAfterNote + other, {"next writer"}},
        {"fragment cut inside a string run into the next line", cutInsideNote + other, {"next writer"}},
        {"fragment at the end", whole + cutAfterNote, {"whole"}},
        {"last line without its newline", whole + other.substr(0, other.size() - 1), {"whole"}},
        {"bytes after the object", whole.substr(0, whole.size() - 1) + "x\n" + other, {"next writer"}},
        {"object that does not open with the song", "{\"at\":1,\"song\":\"k\",\"note\":\"x\"}\n" + other,
         {"next writer"}},
        {"short object of another writer", "{\"song\":\"k\",\"at\":4.50,\"note\":\"short\"}\n", {"short"}},
    };
    const auto dir = fixtures::tempDir("read_notes");
    const auto path = dir / "notes.jsonl";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        std::vector<std::string> texts;
        for (const NoteRecord& n : readNotes(path.string(), "k")) texts.push_back(n.text);
        EXPECT_EQ(texts, c.notes);
    }
    std::filesystem::remove_all(dir);
}

namespace {

// The note line of a long song: `sections` sections of 10 s each, and as many phases.
std::string longSongLine(const std::string& key, const std::string& note, int sections) {
    Analysis analysis;
    Scene scene;
    for (int i = 0; i < sections; ++i) {
        analysis.segments.push_back({10.0 * i, 10.0 * i + 10, SectionKind(i % 7), i % 5, 0.5f, 0});
        scene.phases.push_back({10.0 * i, 10.0 * i + 10, PhaseLevel(i % 3), i, 0.5f});
    }
    return noteLine(key, 12.5, note, "long song", "2026-12-15T08:01:02", analysis, scene, scene.phases[0],
                    analysis.segments[0]);
}

}  // namespace

TEST(AppendNoteLine, LongLinesFromSeveralViewersAtOnceStayWhole) {
    // Lines of 9 to 12 KB: longer than any stdio buffer, so each must go out in one write for
    // lines of writers that append at the same moment not to interleave.
    constexpr int kWriters = 4, kLines = 50;
    std::map<std::string, int> expected;
    std::vector<std::vector<std::string>> lines(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kLines; ++i) {
            lines[w].push_back(longSongLine("writer " + std::to_string(w), "line " + std::to_string(i),
                                            180 + (i * 37 + w * 11) % 55));
            ASSERT_GE(lines[w].back().size(), 9000u);
            ASSERT_LE(lines[w].back().size(), 12500u);
            ++expected[lines[w].back()];
        }
    }
    const auto dir = fixtures::tempDir("append_at_once");
    const std::string path = (dir / "notes.jsonl").string();
    // The writers wait on a pipe that is closed once all of them are running.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(fixtures::startChild([&, w] {
            close(gate[1]);
            char c;
            if (read(gate[0], &c, 1) != 0) return 2;
            for (const std::string& line : lines[w])
                if (!appendNoteLine(path, line)) return 1;
            return 0;
        }));
        ASSERT_GT(writers.back(), 0);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : writers) EXPECT_EQ(fixtures::waitChild(pid), 0);

    // Every line of the file is one of the lines written, each exactly once.
    const std::string file = fixtures::readFile(path);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '\n');
    std::istringstream in(file);
    size_t foreign = 0;
    for (std::string line; std::getline(in, line);) {
        const auto found = expected.find(line + "\n");
        if (found == expected.end()) {
            ++foreign;
        } else {
            --found->second;
        }
    }
    int missing = 0;
    for (const auto& entry : expected) missing += std::abs(entry.second);
    EXPECT_EQ(foreign, 0u) << "lines that are not whole";
    EXPECT_EQ(missing, 0) << "lines written that are not in the file once";
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(readNotes(path, "writer " + std::to_string(w)).size(), size_t(kLines)) << w;
    std::filesystem::remove_all(dir);
}

namespace {

// The write calls this process has made so far, or -1 where the system does not count them.
long long writeCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

}  // namespace

TEST(AppendNoteLine, ALongLineGoesToTheFileInOneWrite) {
    if (writeCalls() < 0) GTEST_SKIP() << "this system does not count write calls";
    const std::string older = sampleLine("k", 1, "older", "t", true);
    const std::string fragment = older.substr(0, older.size() / 2);
    const struct {
        const char* what;
        int sections;
        std::string file;
    } cases[] = {
        {"a 60-minute song", 138, older},
        {"8 KB", 160, older},
        {"12 KB", 235, ""},
        {"400 KB", 8000, older},
        {"after a fragment, with its line break", 200, older + fragment},
    };
    const auto dir = fixtures::tempDir("append_one_write");
    const std::string path = (dir / "notes.jsonl").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        const std::string line = longSongLine("k", "long", c.sections);
        const long long before = writeCalls();
        const bool saved = appendNoteLine(path, line);
        const long long calls = writeCalls() - before;
        EXPECT_TRUE(saved);
        EXPECT_EQ(calls, 1) << line.size() << " bytes";
        const bool broken = !c.file.empty() && c.file.back() != '\n';
        EXPECT_TRUE(fixtures::readFile(path) == c.file + (broken ? "\n" : "") + line);
    }
    std::filesystem::remove_all(dir);
}

TEST(NotesFile, OnlyARegularFileIsReadOrWrittenAndNothingWaits) {
    const auto dir = fixtures::tempDir("notes_special");
    const std::string line = sampleLine("k", 1, "note", "t", true);
    const std::string fifo = (dir / "fifo").string(), fed = (dir / "fed fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
    // This pipe has both ends open here: opening it would not wait, but a write would go in.
    const int fedReader = open(fed.c_str(), O_RDONLY | O_NONBLOCK);
    const int fedWriter = open(fed.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fedReader, 0);
    ASSERT_GE(fedWriter, 0);
    ASSERT_EQ(write(fedWriter, line.data(), line.size()), ssize_t(line.size()));
    const std::string regular = (dir / "notes.jsonl").string();
    ASSERT_TRUE(appendNoteLine(regular, line));
    std::filesystem::create_symlink(regular, dir / "link.jsonl");
    const struct {
        std::string path;
        bool regular;
    } cases[] = {
        {fifo, false},        {fed, false}, {"/dev/zero", false}, {"/dev/null", false}, {dir.string(), false},
        {(dir / "link.jsonl").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // In a child, so that a read or open that waits for ever cannot hold the test.
        const pid_t child = fixtures::startChild([&] {
            EXPECT_EQ(readNotes(c.path, "k").size(), c.regular ? 1u : 0u);
            EXPECT_EQ(appendNoteLine(c.path, line), c.regular);
            return fixtures::childFailed();
        });
        ASSERT_GT(child, 0);
        const bool ended = fixtures::processEnds(child);
        if (!ended) kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "waited on " << c.path;
        EXPECT_EQ(fixtures::waitChild(child), ended ? 0 : -1);
    }
    // Nothing went into the pipe beyond what this test put there.
    std::string inPipe(2 * line.size(), '\0');
    EXPECT_EQ(read(fedReader, inPipe.data(), inPipe.size()), ssize_t(line.size()));
    close(fedReader);
    close(fedWriter);
    EXPECT_EQ(readNotes(regular, "k").size(), 2u);  // the note written through the link
    std::filesystem::remove_all(dir);
}

TEST(NotesFile, ALockHeldElsewhereIsNotWaitedFor) {
    // Another program holds the file's lock and keeps it. The note still goes to the file, at
    // once, in its one write; it neither looks for nor cuts a fragment at the end, which the
    // lock holder might be writing or cutting, and the reader still finds it there.
    const auto dir = fixtures::tempDir("append_locked");
    const std::string path = (dir / "notes.jsonl").string();
    const std::string older = sampleLine("k", 1, "older", "t", true);
    const std::string fragment = older.substr(0, older.size() / 2);
    {
        std::ofstream out(path, std::ios::binary);
        out << older << fragment;
    }
    const int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string line = sampleLine("k", 2, "while locked", "t", true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(appendNoteLine(path, line));
    // A frame or two; the limit here is wide for a busy machine, and far below the wait of seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(fixtures::readFile(path) == older + fragment + line);
    std::vector<std::string> texts;
    for (const NoteRecord& n : readNotes(path, "k")) texts.push_back(n.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"older", "while locked"}));
    // Let go, the lock is taken again and the file's end looked at: a fragment there would get
    // its line break now.
    close(holder);
    const std::string after = sampleLine("k", 3, "after", "t", true);
    EXPECT_TRUE(appendNoteLine(path, fragment));
    EXPECT_TRUE(appendNoteLine(path, after));
    EXPECT_TRUE(fixtures::readFile(path) == older + fragment + line + fragment + "\n" + after);
    EXPECT_EQ(readNotes(path, "k").size(), 3u);
    std::filesystem::remove_all(dir);
}

// A lock that cannot be had, because a holder keeps it or because the file system has no
// locks at all (ENOLCK), leaves the writer not alone: its note goes out as it is, with no line
// break put before a fragment at the end, and the part of a line cut short by a full disk
// stays, as another viewer's line may be following it. The reader passes over that part.
// With the lock, the part is cut off again.
TEST(NotesFile, WithoutTheLockNothingIsLookedAtOrCutBack) {
    struct LockFailure {
        explicit LockFailure(int error) { failNotesLockForTests(error); }
        ~LockFailure() { failNotesLockForTests(0); }
    };
    const auto dir = fixtures::tempDir("append_nolock");
    const std::string path = (dir / "notes.jsonl").string();
    const std::string older = sampleLine("k", 1, "older", "t", true);
    const std::string fragment = older.substr(0, older.size() / 2);
    const std::string line = sampleLine("k", 2, "new", "t", true);
    const struct {
        const char* what;
        int error;           // errno of every lock try; 0: the lock is had
        std::string file;
        size_t room;         // bytes the size limit lets the note add; SIZE_MAX: no limit
        bool saved;
        std::string after;   // the file afterwards
    } cases[] = {
        {"no locks, after a fragment", ENOLCK, older + fragment, SIZE_MAX, true, older + fragment + line},
        {"lock held, after a fragment", EWOULDBLOCK, older + fragment, SIZE_MAX, true, older + fragment + line},
        {"locked, after a fragment", 0, older + fragment, SIZE_MAX, true, older + fragment + "\n" + line},
        {"no locks, cut short", ENOLCK, older, 100, false, older + line.substr(0, 100)},
        {"lock held, cut short", EWOULDBLOCK, older, 100, false, older + line.substr(0, 100)},
        {"locked, cut short", 0, older, 100, false, older},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        // In a child: the size limit must not reach the test process.
        const int status = fixtures::runInChild([&] {
            const LockFailure failure(c.error);
            if (c.room != SIZE_MAX) {
                signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
                const rlimit limit = {rlim_t(c.file.size() + c.room), rlim_t(c.file.size() + c.room)};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            }
            EXPECT_EQ(appendNoteLine(path, line), c.saved);
            return fixtures::childFailed();
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(fixtures::readFile(path) == c.after) << fixtures::readFile(path);
        std::vector<std::string> texts;
        for (const NoteRecord& n : readNotes(path, "k")) texts.push_back(n.text);
        EXPECT_EQ(texts, c.saved ? (std::vector<std::string>{"older", "new"}) : (std::vector<std::string>{"older"}));
    }
    std::filesystem::remove_all(dir);
}
