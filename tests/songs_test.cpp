// Song entries and the song list: the text rules as tables, and collectSongs on a real
// folder tree with the awkward cases a user's music folder holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "library/track.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

// The expected values match the extension as std::filesystem splits a name, compared without
// regard to case: ".mp3" alone has no extension, "..mp3" ends in ".mp3", and a trailing slash
// leaves an empty file name. Only the last component counts, so "dir.mp3/x" is not audio, while a
// space before the dot still is.
TEST(SongEntries, AudioFileTest) {
    const std::pair<const char*, bool> cases[] = {
        {"a.mp3", true},   {"A.MP3", true},  {"x/b.Flac", true},   {"c.wav", true},    {".mp3", false},
        {"..mp3", true},   {"a.ogg", false}, {"a.mp3.txt", false}, {"mp3", false},     {"a.mp3/", false},
        {"dir.mp3/x", false}, {"a.", false},  {"a.mp33", false},    {"a .wav", true},
    };
    // Each failing check is followed by its path, so a report names the row that broke.
    for (auto [path, expected] : cases) EXPECT_EQ(isAudioFile(fs::path(path)), expected) << path;
}

// The rows fix the entry rules. A "ytdl:" entry splits at its first tab into id and title, and
// later tabs stay in the title. With no tab the title is the id, and a tab with nothing after it
// gives an empty title. The key is "ytdl:" plus the id, or the whole text for a local file. The
// display name is the title, or the file name without its last extension.
TEST(SongEntries, IdsTitlesKeysAndNames) {
    struct Case {
        std::string entry, id, title, key, name;
    };
    const Case cases[] = {
        {"ytdl:abc\tA Title", "abc", "A Title", "ytdl:abc", "A Title"},
        {"ytdl:abc", "abc", "abc", "ytdl:abc", "abc"},
        {"ytdl:abc\t", "abc", "", "ytdl:abc", ""},
        {"ytdl:abc\tT\tU", "abc", "T\tU", "ytdl:abc", "T\tU"},
        {"music/Song.Live.mp3", "", "", "music/Song.Live.mp3", "Song.Live"},
        {"music/.hidden", "", "", "music/.hidden", ".hidden"},
        {"music/dir/", "", "", "music/dir/", ""},
        {"plain", "", "", "plain", "plain"},
        // A tab in a local file name is part of its key: these two songs keep their own notes.
        {"music/t\tone.wav", "", "", "music/t\tone.wav", "t\tone"},
        {"music/t\ttwo.wav", "", "", "music/t\ttwo.wav", "t\ttwo"},
    };
    for (const Case& c : cases) {
        // The id and title columns apply only to YouTube rows; for local rows they are left empty
        // and never compared.
        if (isYoutubeEntry(c.entry)) {
            EXPECT_EQ(youtubeIdOf(c.entry), c.id) << c.entry;
            EXPECT_EQ(youtubeTitleOf(c.entry), c.title) << c.entry;
        }
        EXPECT_EQ(songKeyOf(c.entry), c.key) << c.entry;
        EXPECT_EQ(displayNameOf(c.entry), c.name) << c.entry;
    }
    // A URL needs a lower-case "http" or "https" scheme followed by "://". The "ytdl:" prefix is
    // case-sensitive, and the bare prefix still counts as a YouTube entry here, although
    // collectSongs drops it later.
    EXPECT_TRUE(isUrl("https://x") && isUrl("http://x"));
    EXPECT_FALSE(isUrl("HTTPS://x") || isUrl("ftp://x") || isUrl("http:/x"));
    EXPECT_TRUE(isYoutubeEntry("ytdl:") && !isYoutubeEntry("YTDL:x"));
}

// A valid id has 1 to 64 characters, each a letter, a digit, '-' or '_'. The 64 and 65 'x' rows
// pin the upper bound.
TEST(SongEntries, ValidIdRule) {
    const std::pair<std::string, bool> cases[] = {
        {"dQw4w9WgXcQ", true}, {"a", true},         {"-_-", true},   {"", false},
        {"has space", false},  {"dot.ted", false},  {"\xC3\xA9", false}, {std::string(64, 'x'), true},
        {std::string(65, 'x'), false}, {"tab\t", false},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(isValidYoutubeId(id), expected) << id;
}

namespace {

// Writes one byte, so every touched file is non-empty.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

class SongTree : public testing::Test {
protected:
    // Each name covers one awkward case: names differing only in case, a non-audio file, a bare
    // ".mp3", nested folders, a folder link leading outside, a file link, a broken link, a folder
    // with an audio name and a FIFO with an audio name.
    void SetUp() override {
        root = fixtures::tempDir("songs");
        music = (root / "music").string();
        fs::create_directories(root / "music" / "x");
        fs::create_directories(root / "music" / "a");
        fs::create_directories(root / "elsewhere");
        touch(root / "music" / "b.mp3");
        touch(root / "music" / "A.MP3");
        touch(root / "music" / "a.mp3");
        touch(root / "music" / "notes.txt");
        touch(root / "music" / ".mp3");
        touch(root / "music" / "x" / "c.flac");
        touch(root / "music" / "x" / "cover.jpg");
        touch(root / "music" / "a" / "z.wav");
        touch(root / "elsewhere" / "far.mp3");
        fs::create_directory_symlink(root / "elsewhere", root / "music" / "link");
        fs::create_symlink(root / "elsewhere" / "far.mp3", root / "music" / "linked.mp3");
        fs::create_symlink(root / "missing.mp3", root / "music" / "broken.mp3");
        fs::create_directory(root / "music" / "song.mp3");  // a folder with an audio name
        mkfifo((root / "music" / "pipe.wav").c_str(), 0600);
    }
    // Owner rights are restored first, since a folder with no permissions cannot have its contents
    // removed. The error_code overloads ignore the case where "locked" was never made.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root / "music" / "locked", fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }
    std::vector<SongEntry> collect(const std::vector<std::string>& args) {
        std::vector<SongEntry> songs;
        collectSongs(songs, args);
        return songs;
    }
    fs::path root;
    std::string music;
};

}  // namespace

// The order is bytewise on the whole path: "A.MP3" comes before "a.mp3", and "a.mp3" before
// "a/z.wav", because '.' is 0x2E and '/' is 0x2F. The folder link is not entered (no far.mp3 under
// link), but the file link is listed.
TEST_F(SongTree, FolderWalkSortsBytewiseAndSkipsWhatIsNoAudioFile) {
    const std::vector<SongEntry> expected = {music + "/A.MP3", music + "/a.mp3", music + "/a/z.wav",
                                             music + "/b.mp3", music + "/linked.mp3", music + "/x/c.flac"};
    EXPECT_EQ(collect({music}), expected);
    std::vector<SongEntry> slashed;
    // Each tail rebuilt onto music + "/" gives back the same strings, so this checks that a
    // trailing slash on the argument adds no doubled slash.
    for (const auto& e : expected) slashed.push_back(music + "/" + e.substr(music.size() + 1));
    EXPECT_EQ(collect({music + "/"}), slashed);
}

// Duplicates are judged by text, not by file: the second far and the second folder add nothing,
// but the doubled-slash spelling is a new, third entry.
TEST_F(SongTree, DuplicatesKeepTheFirstPosition) {
    const std::string far = (root / "elsewhere" / "far.mp3").string();
    // A doubled slash names the same file with another text: a different entry.
    const std::string doubled = root.string() + "//elsewhere/far.mp3";
    const auto songs = collect({far, music + "/x", far, music + "/x", doubled});
    ASSERT_EQ(songs.size(), 3u);
    EXPECT_EQ(songs[2], doubled);
    EXPECT_EQ(songs[0], far);
    EXPECT_EQ(songs[1], music + "/x/c.flac");
}

// Every argument before far is refused: a missing file, a non-audio file, a FIFO, a broken link,
// an empty folder, an empty string, an upper-case scheme, three bad ids and a name that does not
// exist. Far, coming after all of them, must still be kept.
TEST_F(SongTree, UnusableArgumentsAddNothingAndLoseNothing) {
    const std::string far = (root / "elsewhere" / "far.mp3").string();
    const auto songs = collect({(root / "nope.mp3").string(), (root / "music" / "notes.txt").string(),
                                (root / "music" / "pipe.wav").string(), (root / "music" / "broken.mp3").string(),
                                (root / "music" / "song.mp3").string() + "/", "", "HTTPS://example.invalid/x",
                                "ytdl:", "ytdl:bad id", "ytdl:" + std::string(65, 'a'), far,
                                std::string("bad\xFFname\n.mp3")});
    EXPECT_EQ(songs, (std::vector<SongEntry>{far}));
}

TEST_F(SongTree, UnreadableSubfolderDoesNotEndTheProgram) {
    if (geteuid() == 0) {
        // root reads every folder anyway; the walk must still list the rest.
    }
    fs::create_directories(root / "music" / "locked" / "inner");
    touch(root / "music" / "locked" / "inner" / "hidden.mp3");
    fs::permissions(root / "music" / "locked", fs::perms::none);
    const auto before = collect({(root / "elsewhere" / "far.mp3").string()});
    const auto songs = collect({(root / "elsewhere" / "far.mp3").string(), music});
    // At least two, because a process that can still read the locked folder lists its song too.
    ASSERT_GE(songs.size(), 2u);
    // The first argument keeps the first position even when a folder walk follows it.
    EXPECT_EQ(songs[0], before[0]);
    EXPECT_NE(std::find(songs.begin(), songs.end(), music + "/b.mp3"), songs.end());
}
