// The notes file's text helpers: time labels, JSON string escaping, the forgiving field
// reader (also on hostile lines), and a written note line checked by an independent JSON
// parser and read back by our own reader.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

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
    // The system interpreter: it starts fast and needs nothing but its standard library.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (fixtures::run(python + " -c pass").status != 0) GTEST_SKIP() << "python3 not available";
    const auto dir = fixtures::tempDir("notes_json");
    const auto path = dir / "line.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        out << line;
    }
    const std::string script =
        "import json,sys\n"
        "raw=open(sys.argv[1],'rb').read()\n"
        "assert raw.endswith(b'\\n') and raw.count(b'\\n')==1\n"
        "o=json.loads(raw.decode('utf-8'))\n"
        "assert list(o)==['song','at','note','title','date','bpm','phase','segment','phases','segments'],list(o)\n"
        "assert o['at']==12.35 and o['bpm']==128.0\n"
        "assert o['phase']=={'level':'PEAK','start':30.0,'end':95.25}\n"
        "assert o['segments'][1]==[30.0,95.25,'DROP',1]\n"
        "sys.stdout.buffer.write((o['song']+'|'+o['title']+'|'+o['note']).encode('utf-8'))\n";
    const auto scriptPath = dir / "check.py";
    {
        std::ofstream out(scriptPath, std::ios::binary);
        out << script;
    }
    const auto result = fixtures::run(python + " '" + scriptPath.string() + "' '" + path.string() + "'");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, key + "|" + title + "|" + note);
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
