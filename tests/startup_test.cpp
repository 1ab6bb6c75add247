// Start-up: the ASCII folding of names, the option scanner, the --song choice, and the
// real binary's usage text, its exit status and what it says when no window can be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "library/shell.h"
#include "support/desktop.h"
#include "support/fixtures.h"
#include "viewer/scope.h"

using viewer::foldToAscii;

TEST(FoldToAscii, Table) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 Vu\xE2\x80\xA6", "Cafe - Deja Vu..."},
        {"a  \xC3\x97  b", "a b"},
        {"end\xE9", "end?"},
        {"\xF0\x9F\x98\x80x", "x"},
        {"\xC5\x92uvre", "Ouvre"},
        {"Stra\xC3\x9F" "e", "Strasse"},
        {"\xC3\x86sir \xC3\xA6", "AEsir ae"},
        {"\xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9C" "d\xE2\x80\x9D", "'q' \"d\""},
        {"\xC2\xA0nbsp", "nbsp"},
        {"\x80lone", "?lone"},
        {"\xBF\xBF", "??"},
        {"\xFF" "a", "?a"},
        {"\xC3", "?"},
        {"ab\xE2\x80", "ab??"},
        {"\xF0\x9F\x98", "???"},
        {"\xC1\x81", "A"},                 // over-long form of 'A'
        {"\xC4\xB2\xC4\xB3\xC5\xBF", "Jjs"},  // IJ, ij, long s
        {"  lead and trail  ", " lead and trail "},
        {"tab\t\there", "tab\t\there"},
        {"\xE2\x82\xAC euro", " euro"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(foldToAscii(c.in), c.out) << c.in;
}

namespace {

// The outcome of one readOptions run: whether start-up goes on, the options it filled, the notes
// path as the scan left it, and anything it printed.
struct Parsed {
    bool proceed;
    viewer::Options options;
    std::string notesPath;
    std::string printed;
};

// The argv is built like main's, with the program name first. Its pointers point into args, which
// lives until the function returns. The preset notes path shows in the help text as the current
// default.
Parsed parse(std::vector<std::string> args) {
    viewer::Scope scope;
    scope.notesPath = "default.jsonl";
    std::vector<char*> argv{const_cast<char*>("plovrane")};
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    testing::internal::CaptureStdout();
    p.proceed = scope.readOptions(int(argv.size()), argv.data(), p.options);
    p.printed = testing::internal::GetCapturedStdout();
    p.notesPath = scope.notesPath;
    return p;
}

}  // namespace

// The --at value is read as a leading number, so "12abc" gives 12, "  0x10" gives 16 and "-5"
// gives -5. "none" leaves the unset value -1, and the last --at wins. Value-taking options take
// the next word even if it starts with '-'. Other words stay in order as song arguments.
TEST(Options, ValuesAndSongArguments) {
    Parsed p = parse({"a.mp3", "--at", "12abc", "--mute", "--shuffle", "--hidden", "--shot", "-x.png", "b"});
    EXPECT_TRUE(p.proceed);
    EXPECT_DOUBLE_EQ(p.options.startAt, 12.0);
    EXPECT_TRUE(p.options.muteOption && p.options.shuffleOption && p.options.hiddenOption);
    EXPECT_EQ(p.options.shotPath, "-x.png");
    EXPECT_EQ(p.options.songArgs, (std::vector<std::string>{"a.mp3", "b"}));

    EXPECT_DOUBLE_EQ(parse({"--at", "90", "--at", "30"}).options.startAt, 30.0);
    EXPECT_DOUBLE_EQ(parse({"--at", "  0x10"}).options.startAt, 16.0);
    EXPECT_DOUBLE_EQ(parse({"--at", "-5"}).options.startAt, -5.0);
    EXPECT_DOUBLE_EQ(parse({"--at", "none"}).options.startAt, -1.0);
    // A value-taking option with nothing after it is a song argument.
    Parsed last = parse({"x", "--at"});
    EXPECT_DOUBLE_EQ(last.options.startAt, -1.0);
    EXPECT_EQ(last.options.songArgs, (std::vector<std::string>{"x", "--at"}));
    // --song takes "--mute" as its value, not as an option.
    EXPECT_EQ(parse({"--song", "--mute"}).options.songChoice, "--mute");
    EXPECT_EQ(parse({"--notes", "n.jsonl"}).notesPath, "n.jsonl");
    // Names are compared whole and case-sensitively.
    EXPECT_EQ(parse({"--MUTE", "--mute=1", "-m"}).options.songArgs.size(), 3u);
}

TEST(Options, HelpStopsTheScanWhereItStands) {
    Parsed before = parse({"--notes", "x.jsonl", "-h", "--notes", "y.jsonl"});
    EXPECT_FALSE(before.proceed);
    EXPECT_NE(before.printed.find("(default: x.jsonl)"), std::string::npos);
    Parsed after = parse({"--help", "--notes", "x.jsonl"});
    EXPECT_FALSE(after.proceed);
    EXPECT_NE(after.printed.find("(default: default.jsonl)"), std::string::npos);
}

// A match is tried as the whole key, then the id, then a case-insensitive substring of the folded
// display name. "CAFE" finds the folded "Cafe Noir", and "zz9" finds an entry without a title by
// its id. An empty choice gives 0, and a match never changes the list.
TEST(SongChoice, MatchesKeyIdAndFoldedTitle) {
    viewer::Scope scope;
    scope.songs = {"music/one.mp3", "ytdl:abc123\tSome Title", "music/Caf\xC3\xA9 Noir.flac", "ytdl:zz9"};
    EXPECT_EQ(scope.startIndexFor(""), 0);
    EXPECT_EQ(scope.startIndexFor("music/one.mp3"), 0);
    EXPECT_EQ(scope.startIndexFor("ytdl:abc123"), 1);
    EXPECT_EQ(scope.startIndexFor("abc123"), 1);
    EXPECT_EQ(scope.startIndexFor("sOmE"), 1);
    EXPECT_EQ(scope.startIndexFor("CAFE"), 2);
    EXPECT_EQ(scope.startIndexFor("\xC3\x89 n"), 2);  // folds to "e n"
    EXPECT_EQ(scope.startIndexFor("zz9"), 3);
    EXPECT_EQ(scope.startIndexFor("\xC3\x97"), 0);  // folds to nothing: every name contains it
    EXPECT_EQ(scope.songs.size(), 4u);
}

TEST(SongChoice, NoMatchPutsTheIdEntryInFront) {
    // The id's entry is looked up in the list caches: keep them out of the user's cache folder.
    setenv("XDG_CACHE_HOME", fixtures::tempDir("choice-cache").c_str(), 1);
    viewer::Scope scope;
    scope.songs = {"a.mp3", "b.mp3"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(scope.startIndexFor("nothing-like-it"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[plovrane] no song matches \"nothing-like-it\"; trying it as a YouTube id\n");
    ASSERT_EQ(scope.songs.size(), 3u);
    // The new entry uses the id as its title too, and the old songs move back one place.
    EXPECT_EQ(scope.songs[0], "ytdl:nothing-like-it\tnothing-like-it");
    EXPECT_EQ(scope.songs[1], "a.mp3");
    EXPECT_EQ(scope.songs[2], "b.mp3");
}

// A value that cannot be a video id puts nothing in front: the list starts at its first song.
TEST(SongChoice, NoMatchThatIsNoIdAddsNothing) {
    setenv("XDG_CACHE_HOME", fixtures::tempDir("choice-cache").c_str(), 1);
    // A space, a dot and 65 characters each break the id rule, so the message differs and the list
    // stays as it was.
    for (const std::string& value : {std::string("no such song"), std::string("a.b"), std::string(65, 'x')}) {
        viewer::Scope scope;
        scope.songs = {"a.mp3", "b.mp3"};
        testing::internal::CaptureStderr();
        EXPECT_EQ(scope.startIndexFor(value), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[plovrane] no song matches \"" + value + "\"; starting at the first song\n");
        EXPECT_EQ(scope.songs, (std::vector<SongEntry>{"a.mp3", "b.mp3"}));
    }
}

// Without a display the window cannot be opened: one line says so, with the window library's
// own words, and the exit status is 1.
TEST(Binary, NoDisplaySaysWhyTheWindowCouldNotOpen) {
    namespace fs = std::filesystem;
    const fs::path dir = fixtures::tempDir("nodisplay");
    const std::string song = (dir / "tone.wav").string();
    ASSERT_TRUE(desktop::writeTone(song, 440, 1));
    // One environment has no display variables; the other names display :4093. Both must fail the
    // same way.
    for (const char* env : {"env -u DISPLAY -u WAYLAND_DISPLAY", "env -u WAYLAND_DISPLAY DISPLAY=:4093"}) {
        SCOPED_TRACE(env);
        // The command is a single shell string, so the binary and both paths go through
        // shellQuote.
        const auto r = fixtures::run(std::string(env) + " " + shellQuote(PLOVRANE_BINARY) + " --notes " +
                                     shellQuote((dir / "notes.jsonl").string()) + " " + shellQuote(song));
        EXPECT_EQ(r.status, 1);
        const std::string head = "[plovrane] could not open the window: ";
        // rfind with position 0 is a starts-with check: the message must begin the output, not
        // merely appear in it.
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // std::min keeps substr from throwing when the output is shorter than the head, so the
        // checks below still report.
        const std::string reason = r.err.substr(std::min(head.size(), r.err.size()));
        EXPECT_NE(reason, "\n");
        EXPECT_NE(reason, "unknown error\n");
    }
    // A failed ASSERT_TRUE above returns before this line, leaving the folder behind.
    fs::remove_all(dir);
}

TEST(Binary, UsageTextByteForByte) {
    // -h stops the scan, so "ignored.mp3" is never read. The usage shows the notes path given
    // before it, goes to standard output only, and the exit status is 0.
    const auto r = fixtures::runPlovrane({"--notes", "mine.jsonl", "-h", "ignored.mp3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "usage: plovrane [options] [songs or folders...]\n"
              "  (default: the same built-in YouTube playlist as tovasse; ytdl:<video id> plays one\n"
              "   YouTube song)\n"
              "  --song ID|TITLE   start at this song (YouTube id, or part of the title)\n"
              "  --at SEC          start at this time\n"
              "  --notes FILE      where A writes notes (default: mine.jsonl)\n"
              "  --mute            no sound\n"
              "  --shuffle         random song order (N / P still step through it)\n"
              "  --shot FILE.png   render one frame (at --at, default 60 s) then exit\n");
    EXPECT_EQ(r.err, "");
}

TEST(Binary, DefaultNotesPathFollowsTheDataDirectory) {
    // The second argument is an environment prefix. With XDG_DATA_HOME unset the notes file sits
    // under HOME/.local/share/tovasse; with it set, directly under that folder's tovasse.
    const auto r = fixtures::runPlovrane({"-h"}, "env -u XDG_DATA_HOME HOME=/home/someone");
    EXPECT_NE(r.out.find("(default: /home/someone/.local/share/tovasse/annotations.jsonl)"), std::string::npos);
    const auto x = fixtures::runPlovrane({"--help"}, "env XDG_DATA_HOME=/data");
    EXPECT_NE(x.out.find("(default: /data/tovasse/annotations.jsonl)"), std::string::npos);
}
