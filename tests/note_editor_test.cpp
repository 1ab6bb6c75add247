// The note editor on a Scope with a hand-made track, no window: opening, typing (UTF-8,
// the length limit, BACKSPACE), closing with the pause state restored, the note line that
// ENTER appends, every way the write can fail, and the overlay's batch.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "support/fixtures.h"
#include "viewer/notes.h"
#include "viewer/scope.h"

namespace fs = std::filesystem;
using namespace viewer;

namespace {

std::shared_ptr<Track> makeTrack(const std::string& title, bool withSections) {
    auto track = std::make_shared<Track>();
    track->title = title;
    track->sampleRate = 1000;
    track->samples.assign(200 * 1000 * 2, 0.0f);  // 200 s
    track->analysis.bpm = 127.96f;
    if (withSections) track->analysis.segments = {{0, 30, INTRO, 0, 0.25f, 0}, {30, 200, DROP, 1, 0.875f, 0}};
    return track;
}

Scene makeScene() {
    Scene scene;
    scene.phases = {{0, 30, CALM, 0, 0.3f}, {30, 200, PEAK, 1, 0.9f}};
    return scene;
}

class NoteEditor : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fixtures::tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        scope.player.sampleRate = 1000;  // whole-millisecond positions are exact
        scope.songs = {"/music/a.mp3", "ytdl:abc\tOther song"};
        scope.notesPath = (dir / "sub" / "folder" / "notes.jsonl").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The song on screen, playing at `at` seconds.
    void showSong(double at, bool withSections = true) {
        scope.track = makeTrack("Song \"A\"", withSections);
        scope.trackKey = songKeyOf(scope.songs[0]);
        scope.scene = makeScene();
        scope.player.setTrack(scope.track);
        scope.player.seek(at);
    }
    void type(const std::string& ascii) {
        for (char c : ascii) scope.noteChar(static_cast<unsigned char>(c));
    }
    void typeCodes(std::initializer_list<unsigned int> codes) {
        for (unsigned int c : codes) scope.noteChar(c);
    }
    void press(int key, int action = GLFW_PRESS) { scope.noteKey(key, action); }
    // Opens the editor, types `text` and saves it with ENTER; gives what was printed.
    fixtures::RunResult saveTyped(const std::string& text) {
        scope.noteChar('a');
        type(text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        press(GLFW_KEY_ENTER);
        fixtures::RunResult printed;
        printed.out = testing::internal::GetCapturedStdout();
        printed.err = testing::internal::GetCapturedStderr();
        return printed;
    }
    // What a note that was not saved leaves behind: the message, and nothing else.
    void expectNotSaved(const fixtures::RunResult& printed, size_t notesBefore) {
        EXPECT_EQ(printed.out, "");
        EXPECT_NE(printed.err.find("[plovrane] cannot write " + scope.notesPath + "\n"), std::string::npos)
            << printed.err;
        EXPECT_EQ(scope.flashText, "NOTE NOT SAVED AT 1:23");
        EXPECT_EQ(scope.notes.size(), notesBefore);
    }
    // The notes file holds these bytes; a long file is shown by its end only.
    void expectFile(const std::string& bytes) {
        const std::string file = fixtures::readFile(scope.notesPath);
        EXPECT_EQ(file.size(), bytes.size());
        EXPECT_TRUE(file == bytes) << "ends in: " << file.substr(file.size() - std::min<size_t>(file.size(), 300));
    }

    fs::path dir;
    Scope scope;
};

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST_F(NoteEditor, OpensOnAWithATrackAndRestoresThePauseOnClose) {
    scope.noteChar('a');  // nothing loaded yet
    EXPECT_FALSE(scope.noteMode);

    showSong(12.5);
    scope.noteChar('b');
    press(GLFW_KEY_ESCAPE);
    EXPECT_FALSE(scope.noteMode);
    EXPECT_FALSE(scope.paused);

    // Opened while playing: paused while typing, playing again after ESC and after ENTER.
    for (int closeKey : {GLFW_KEY_ESCAPE, GLFW_KEY_ENTER, GLFW_KEY_KP_ENTER}) {
        SCOPED_TRACE(closeKey);
        scope.noteChar('a');
        ASSERT_TRUE(scope.noteMode);
        EXPECT_EQ(scope.noteText, "");  // the opening letter is not typed
        EXPECT_EQ(scope.noteAt, 12.5);
        EXPECT_TRUE(scope.paused);
        EXPECT_TRUE(scope.player.paused.load());
        press(closeKey, GLFW_RELEASE);  // releases do nothing
        EXPECT_TRUE(scope.noteMode);
        press(closeKey);
        EXPECT_FALSE(scope.noteMode);
        EXPECT_FALSE(scope.paused);
        EXPECT_FALSE(scope.player.paused.load());
    }

    // Opened while paused: stays paused.
    scope.paused = true;
    scope.player.paused = true;
    scope.noteChar('A');
    type("A note");  // A while open is typed
    EXPECT_EQ(scope.noteText, "A note");
    press(GLFW_KEY_ESCAPE);
    EXPECT_TRUE(scope.paused);
    EXPECT_TRUE(scope.player.paused.load());
    EXPECT_EQ(scope.noteText, "A note");  // kept until the editor opens again
    EXPECT_TRUE(lines(scope.notesPath).empty());

    // The note's time stays where the editor opened, whatever the player does meanwhile.
    scope.noteChar('a');
    EXPECT_EQ(scope.noteText, "");
    scope.player.seek(40);
    EXPECT_EQ(scope.noteAt, 12.5);
}

TEST_F(NoteEditor, TypesUtf8UpToTheLimitAndBackspacesWholeCharacters) {
    showSong(1);
    scope.noteChar('a');
    const struct {
        unsigned int code;
        std::string bytes;
    } cases[] = {
        {'x', "x"},
        {0x7F, "\x7f"},
        {0xE9, "\xc3\xa9"},
        {0x7FF, "\xdf\xbf"},
        {0x20AC, "\xe2\x82\xac"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x1F3B5, "\xf0\x9f\x8e\xb5"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        scope.noteText.clear();
        scope.noteChar(c.code);
        EXPECT_EQ(scope.noteText, c.bytes) << c.code;
    }
    scope.noteText.clear();
    for (unsigned int control : {0u, 9u, 10u, 13u, 27u, 31u}) scope.noteChar(control);
    EXPECT_EQ(scope.noteText, "");

    // BACKSPACE (press or repeat) removes one whole character; on an empty text nothing.
    type("ok");
    scope.noteChar(0xE9);
    scope.noteChar(0x1F3B5);
    press(GLFW_KEY_BACKSPACE);
    EXPECT_EQ(scope.noteText, "ok\xc3\xa9");
    press(GLFW_KEY_BACKSPACE, GLFW_REPEAT);
    EXPECT_EQ(scope.noteText, "ok");
    press(GLFW_KEY_BACKSPACE, GLFW_RELEASE);
    EXPECT_EQ(scope.noteText, "ok");
    for (int i = 0; i < 4; ++i) press(GLFW_KEY_BACKSPACE, GLFW_REPEAT);
    EXPECT_EQ(scope.noteText, "");
    press(GLFW_KEY_TAB);  // any other key does nothing
    EXPECT_TRUE(scope.noteMode);

    // A character is taken while the text holds fewer than 400 bytes.
    const struct {
        size_t before;
        unsigned int code;
        size_t after, thenY;
    } limits[] = {
        {399, 0xE9, 401, 401}, {399, 0x1F3B5, 403, 403}, {398, 'x', 399, 400}, {399, 'x', 400, 400}, {400, 'x', 400, 400},
    };
    for (const auto& l : limits) {
        scope.noteText.assign(l.before, 'n');
        scope.noteChar(l.code);
        EXPECT_EQ(scope.noteText.size(), l.after) << l.before << " + " << l.code;
        scope.noteChar('y');
        EXPECT_EQ(scope.noteText.size(), l.thenY) << l.before << " + " << l.code;
    }
}

TEST_F(NoteEditor, EnterAppendsTheNoteLineAndShowsIt) {
    showSong(83);
    scope.noteChar('a');
    scope.noteAt = 83.456;
    const std::string text = "x \"y\" caf\xc3\xa9 \\ end";
    typeCodes({'x', ' ', '"', 'y', '"', ' ', 'c', 'a', 'f', 0xE9, ' ', '\\', ' ', 'e', 'n', 'd'});
    ASSERT_EQ(scope.noteText, text);

    testing::internal::CaptureStdout();
    press(GLFW_KEY_ENTER);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[plovrane] note at 1:23: " + text + "\n");  // as typed, not escaped
    EXPECT_FALSE(scope.noteMode);
    EXPECT_EQ(scope.flashText, "NOTE SAVED AT 1:23");
    EXPECT_DOUBLE_EQ(scope.flashUntil, glfwGetTime() + 2.5);
    ASSERT_EQ(scope.notes.size(), 1u);
    EXPECT_EQ(scope.notes[0].at, 83.456);
    EXPECT_EQ(scope.notes[0].text, text);

    // The folder was made; the line is the note line of this song at that time, with the date now.
    const auto written = lines(scope.notesPath);
    ASSERT_EQ(written.size(), 1u);
    std::string date;
    ASSERT_TRUE(jsonField(written[0], "date", date));
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << date;
    const Scene scene = makeScene();
    EXPECT_EQ(written[0] + "\n", noteLine("/music/a.mp3", 83.456, text, "Song \"A\"", date, scope.track->analysis,
                                          scene, scene.phases[1], scope.track->analysis.segments[1]));
    EXPECT_NE(written[0].find("\"at\":83.46,"), std::string::npos);

    // A second note appends, and both read back.
    scope.noteChar('a');
    type("second");
    testing::internal::CaptureStdout();
    press(GLFW_KEY_KP_ENTER);
    testing::internal::GetCapturedStdout();
    const auto back = readNotes(scope.notesPath, "/music/a.mp3");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].text, text);
    EXPECT_EQ(back[1].text, "second");
    EXPECT_EQ(scope.notes.size(), 2u);
}

TEST_F(NoteEditor, EmptyTextSavesNothingAndSongsWithoutSectionsUseVerse) {
    showSong(5, false);
    scope.noteChar('a');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    press(GLFW_KEY_ENTER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(scope.noteMode);
    EXPECT_FALSE(fs::exists(scope.notesPath));
    EXPECT_TRUE(scope.notes.empty());
    EXPECT_EQ(scope.flashText, "");

    scope.noteChar('a');
    type("n");
    testing::internal::CaptureStdout();
    press(GLFW_KEY_ENTER);
    testing::internal::GetCapturedStdout();
    const auto written = lines(scope.notesPath);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("\"segment\":{\"kind\":\"VERSE\",\"start\":0.00,\"end\":0.00,\"group\":0,\"energy\":0.50}"),
              std::string::npos)
        << written[0];
    EXPECT_NE(written[0].find("\"segments\":[]}"), std::string::npos);
}

TEST_F(NoteEditor, ABareFileNameIsWrittenInTheWorkingFolder) {
    showSong(3);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    scope.notesPath = "notes.jsonl";
    scope.noteChar('a');
    type("here");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    press(GLFW_KEY_ENTER);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    fs::current_path(before);
    EXPECT_EQ(err, "");
    EXPECT_EQ(readNotes((dir / "notes.jsonl").string(), "/music/a.mp3").size(), 1u);
}

TEST_F(NoteEditor, AFailedWriteIsNeverReportedAsSaved) {
    showSong(83.456);
    {
        std::ofstream blocker(dir / "plain-file");
        blocker << "x";
    }
    const struct {
        const char* what;
        std::string path;
        bool folderError;
    } cases[] = {
        {"folder part is a file", (dir / "plain-file" / "notes.jsonl").string(), true},
        {"path is a folder", dir.string(), false},
        {"disk full after the open", "/dev/full", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.path) == "/dev/full" && !fs::exists("/dev/full")) continue;
        scope.notesPath = c.path;
        scope.flashText.clear();
        scope.noteChar('a');
        type("keep me");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        press(GLFW_KEY_ENTER);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find("[plovrane] cannot write " + c.path + "\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("[plovrane] cannot create ") != std::string::npos, c.folderError) << err;
        // The text survives in the log.
        EXPECT_NE(err.find("[plovrane] note not saved at 1:23: keep me\n"), std::string::npos) << err;
        EXPECT_TRUE(scope.notes.empty());
        EXPECT_EQ(scope.flashText, "NOTE NOT SAVED AT 1:23");
        EXPECT_FALSE(scope.noteMode);
        EXPECT_FALSE(scope.paused);
    }
}

constexpr int kSkipped = 77;

TEST_F(NoteEditor, ANoteThatDoesNotFitOnAFullDiskLeavesNoTrace) {
    showSong(83.456);
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    const int status = fixtures::runInChild([&] {
        // A mount namespace of the child's own: the small disk goes away with the child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
            return kSkipped;
        scope.notesPath = (disk / "notes.jsonl").string();
        size_t saved = 0;
        std::string before;
        fixtures::RunResult printed;
        for (; saved < 1000; ++saved) {
            before = fixtures::readFile(scope.notesPath);
            printed = saveTyped("note " + std::to_string(saved));
            if (scope.flashText != "NOTE SAVED AT 1:23") break;
        }
        EXPECT_GT(saved, 0u);
        // Room was left in the last block, so the front of the line did fit.
        EXPECT_NE(before.size() % size_t(sysconf(_SC_PAGESIZE)), 0u) << before.size();
        expectNotSaved(printed, saved);
        expectFile(before);
        // Now not one byte fits.
        expectNotSaved(saveTyped("no room at all"), saved);
        expectFile(before);
        // The next run reads back the notes that were saved, and only those.
        const auto back = readNotes(scope.notesPath, "/music/a.mp3");
        EXPECT_EQ(back.size(), saved);
        if (!back.empty()) {
            EXPECT_EQ(back.back().text, "note " + std::to_string(saved - 1));
        }
        return fixtures::childFailed();
    });
    if (status == kSkipped) GTEST_SKIP() << "no small file system can be mounted here";
    EXPECT_EQ(status, 0);
}

TEST_F(NoteEditor, ANoteCutShortByTheFileSizeLimitLeavesNoTrace) {
    // The limit on a file's size cuts a write short on any file system, as a full disk does.
    showSong(83.456);
    scope.notesPath = (dir / "notes.jsonl").string();
    ASSERT_EQ(saveTyped("first").out, "[plovrane] note at 1:23: first\n");
    const std::string first = fixtures::readFile(scope.notesPath);
    const std::string fragment = first.substr(0, first.find(",\"title\""));
    const struct {
        const char* what;
        std::string file;
        size_t room;  // bytes the limit lets the note add
    } cases[] = {
        {"line cut short", first, 100},
        {"no byte fits", first, 0},
        {"line cut short after an older fragment", first + fragment, 100},
        {"only the line break fits after an older fragment", first + fragment, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(scope.notesPath, std::ios::binary | std::ios::trunc);
            out << c.file;
        }
        const int status = fixtures::runInChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            const rlimit limit = {rlim_t(c.file.size() + c.room), rlim_t(c.file.size() + c.room)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            expectNotSaved(saveTyped("cut short"), 1);
            expectFile(c.file);
            return fixtures::childFailed();
        });
        EXPECT_EQ(status, 0);
        const auto back = readNotes(scope.notesPath, "/music/a.mp3");
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].text, "first");
    }
}

TEST_F(NoteEditor, ANoteAfterACutOffLineStartsOnItsOwnLine) {
    showSong(83.456);
    scope.notesPath = (dir / "notes.jsonl").string();
    {
        std::ofstream cut(scope.notesPath, std::ios::binary);
        cut << "{\"song\":\"/music/a.mp3\",\"at\":1.00,\"no";  // an earlier write that was cut short
    }
    scope.noteChar('a');
    type("after the cut");
    testing::internal::CaptureStdout();
    press(GLFW_KEY_ENTER);
    testing::internal::GetCapturedStdout();
    const auto back = readNotes(scope.notesPath, "/music/a.mp3");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].at, 83.46);
    EXPECT_EQ(back[0].text, "after the cut");
    EXPECT_EQ(lines(scope.notesPath).size(), 2u);
}

TEST_F(NoteEditor, ANoteStaysWithItsSongWhenTheNextOneArrivesWhileTyping) {
    showSong(50);
    scope.noteChar('a');
    type("about A");
    std::weak_ptr<Track> songA = scope.track;

    // The hand-over of another song, as a load that finishes meanwhile does it.
    scope.current = 1;
    scope.track = makeTrack("Other song", false);
    scope.trackKey = songKeyOf(scope.songs[1]);
    scope.scene = Scene{};
    scope.scene.phases = {{0, 200, MID, 0, 0.5f}};
    scope.notes = {{7, "old note of the other song"}};
    scope.player.setTrack(scope.track);

    testing::internal::CaptureStdout();
    press(GLFW_KEY_ENTER);
    testing::internal::GetCapturedStdout();
    const auto written = lines(scope.notesPath);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("{\"song\":\"/music/a.mp3\",\"at\":50.00,\"note\":\"about A\",\"title\":\"Song \\\"A\\\"\""),
              std::string::npos)
        << written[0];
    EXPECT_NE(written[0].find("\"phase\":{\"level\":\"PEAK\""), std::string::npos);
    EXPECT_NE(written[0].find("\"segment\":{\"kind\":\"DROP\""), std::string::npos);
    ASSERT_EQ(scope.notes.size(), 1u);  // no marker on the song that is now on screen
    EXPECT_EQ(scope.flashText, "NOTE SAVED AT 0:50");
    // The closed editor holds on to no old track.
    scope.player.setTrack(nullptr);
    scope.player.setTrack(nullptr);
    EXPECT_TRUE(songA.expired());
}

TEST_F(NoteEditor, CallbacksWithoutAWindowDoNothing) {
    showSong(1);
    onChar(nullptr, 'a');
    onKey(nullptr, GLFW_KEY_ENTER, 0, GLFW_PRESS, 0);
    EXPECT_FALSE(scope.noteMode);
}

// ---- The overlay, compared with the drawing it should append ----

namespace {

struct Overlay {
    std::string heading, line, hint;
};

std::vector<float> expectedBatch(int w, int h, const Overlay& o) {
    Renderer e;
    const float bw = std::min(float(w) - 80, 1100.0f);
    const float x = (float(w) - bw) * 0.5f, y0 = 0.5f * float(h) - 60;
    e.rect(0, 0, float(w), float(h), {0, 0, 0, 0.45f});
    e.rect(x, y0, bw, 120, palettePanel);
    e.rect(x, y0, 6, 120, paletteAccent);
    e.text(o.heading, x + 22, y0 + 14, 1.5f, paletteAccent);
    e.text(o.line, x + 22, y0 + 46, 2, paletteText);
    e.text(o.hint, x + 22, y0 + 96, 1.2f, paletteDim);
    return e.batch;
}

std::vector<float> drawn(Scope& scope, int w, int h) {
    scope.renderer.batch.clear();
    scope.drawNoteEditor(w, h);
    return scope.renderer.batch;
}

// The batch is the overlay with this line and either state of the blinking cursor.
bool showsLine(const std::vector<float>& batch, int w, int h, Overlay o, const std::string& shown) {
    for (const char* cursor : {" ", "_"}) {
        o.line = shown + cursor;
        if (batch == expectedBatch(w, h, o)) return true;
    }
    return false;
}

}  // namespace

TEST_F(NoteEditor, OverlayShowsTimeSceneTextAndPath) {
    showSong(83.456);
    scope.notesPath = "/home/z\xc3\xb6\x65/notes.jsonl";
    scope.noteChar('a');
    scope.noteAt = 83.456;
    typeCodes({'c', 'a', 'f', 0xE9, ' ', 0x2014, ' ', 'o', 'k'});
    Overlay o{"NOTE AT 1:23   (SCENE PEAK, DROP)", "", "ENTER SAVE   ESC CANCEL   (/home/zoe/notes.jsonl)"};
    EXPECT_TRUE(showsLine(drawn(scope, 1680, 960), 1680, 960, o, "cafe - ok"));

    scope.noteAt = 10;
    o.heading = "NOTE AT 0:10   (SCENE CALM, INTRO)";
    EXPECT_TRUE(showsLine(drawn(scope, 1680, 960), 1680, 960, o, "cafe - ok"));

    scope.noteTrack->analysis.segments.clear();
    o.heading = "NOTE AT 0:10   (SCENE CALM, ?)";
    EXPECT_TRUE(showsLine(drawn(scope, 1000, 700), 1000, 700, o, "cafe - ok"));
}

TEST_F(NoteEditor, OverlayScrollsALongTextToShowItsEnd) {
    showSong(1);
    scope.noteChar('a');
    std::string text;
    while (text.size() < 400) text += "the quick brown fox 0123456789 ";
    text.resize(400);
    type(text);
    const Overlay o{"NOTE AT 0:01   (SCENE CALM, INTRO)", "", "ENTER SAVE   ESC CANCEL   (" + scope.notesPath + ")"};
    for (int w : {1680, 900, 300}) {
        SCOPED_TRACE(w);
        const float room = std::min(float(w) - 80, 1100.0f) - 44;
        const auto batch = drawn(scope, w, 960);
        // Shorter ends first: far fewer candidates to draw than from the front.
        size_t from = text.size();
        while (from > 0 && !showsLine(batch, w, 960, o, text.substr(from))) --from;
        ASSERT_GT(from, 0u) << "no end of the text, or all of it, is shown";
        ASSERT_LT(from, text.size());
        // The longest end of the text that fits with the cursor.
        EXPECT_LE(textWidth(text.substr(from) + "_", 2), room);
        EXPECT_GT(textWidth(text.substr(from - 1) + "_", 2), room);
    }
}

TEST_F(NoteEditor, AFailedLoadLeavesNotesWithTheSongOnScreen) {
    showSong(12);
    // The next song fails to load: the counter moves on, the track on screen stays.
    scope.current = 1;
    scope.onLoaded(nullptr);
    scope.noteChar('a');
    type("still the first song");
    testing::internal::CaptureStdout();
    press(GLFW_KEY_ENTER);
    testing::internal::GetCapturedStdout();
    const auto written = lines(scope.notesPath);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].rfind("{\"song\":\"/music/a.mp3\",", 0), 0u) << written[0];
}
