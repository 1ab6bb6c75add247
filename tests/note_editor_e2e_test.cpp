// Notes typed into the real plovrane on an X display of the test's own, one viewer for all
// steps: a note typed slowly (with letters that are frame-loop keys) is appended as JSON that
// an independent parser reads; then quick and held keys, where the keys typed into a note and
// the ENTER or ESC that closes it must never act on the song, a press just before the A that
// opens a note must, and a held A types nothing; last a save at the file-size limit, which
// must be reported as not saved rather than end the viewer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "library/shell.h"
#include "support/desktop.h"
#include "support/fixtures.h"
#include "viewer/notes.h"

namespace fs = std::filesystem;
using desktop::count;
using desktop::waitFor;

namespace {

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

TEST(NoteEditorProgram, TypedNotesAreSavedAndNeverActOnTheSong) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    if (fixtures::run("command -v xdotool").status != 0) GTEST_SKIP() << "xdotool not installed";
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (fixtures::run(shellQuote(python) + " -c pass").status != 0) GTEST_SKIP() << "python3 not available";

    const fs::path dir = fixtures::tempDir("note_editor_e2e");
    const fs::path song = dir / "tone.wav";
    // Long enough not to play out while the notes are typed (it plays only between them, and
    // stays paused from the SPACE on), short enough to load soon under a sanitizer.
    ASSERT_TRUE(desktop::writeTone(song, 440, 20));
    // The notes folder does not exist yet: the first save makes it.
    const fs::path notesPath = dir / "notes folder" / "notes.jsonl";
    desktop::PrivateDisplay privateDisplay;
    // Without an X server of its own the test shares the display it was given.
    const std::string displayName = privateDisplay.name.empty() ? std::string(display) : privateDisplay.name;
    desktop::Viewer viewer(dir, {"--mute", "--notes", notesPath.string(), song.string()}, displayName);
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
    // The limits are wide for the slow frames of a sanitizer build on a busy machine; the steps
    // after the song shows keep two minutes of ctest's limit.
    ASSERT_TRUE(desktop::songShows(viewer, [&] { return viewer.out().find("[plovrane] tone: ") != std::string::npos; }, 120));
    const auto saved = [&](size_t notes) {
        return waitFor([&] { return count(viewer.out(), "[plovrane] note at ") >= notes; }, 30);
    };

    // N, P, SPACE and the digits are frame-loop keys: typed into a note they must do nothing.
    // The quote and backslash must come back through the JSON escaping. Non-ASCII letters
    // are left to the unit tests: xdotool binds them to spare key codes on the fly, and
    // under load the key event can overtake that binding.
    const std::string text = "nice \"drop\" 1 p \\ ok";
    viewer.focus();
    viewer.xdotool("key --delay 100 a");
    viewer.xdotool("type --delay 60 " + shellQuote(text));
    viewer.xdotool("key --delay 100 Return");
    ASSERT_TRUE(saved(1)) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("[plovrane] note at 0:"), std::string::npos);

    // An independent parser reads the line; it prints the note and its time back.
    const fs::path script = dir / "check.py";
    {
        std::ofstream out(script, std::ios::binary);
        out << "import json,sys\n"
               "raw=open(sys.argv[1],'rb').read()\n"
               "assert raw.endswith(b'\\n') and raw.count(b'\\n')==1,raw\n"
               "o=json.loads(raw.decode('utf-8'))\n"
               "assert o['song']==sys.argv[2],o['song']\n"
               "assert o['title']=='tone',o['title']\n"
               "assert 0<=o['at']<=20,o['at']\n"
               "assert o['phase']['level'] in ('CALM','MID','PEAK')\n"
               "sys.stdout.buffer.write(('%.2f|'%o['at']+o['note']).encode('utf-8'))\n";
    }
    const auto parsed = fixtures::run(shellQuote(python) + " " + shellQuote(script.string()) + " " +
                                      shellQuote(notesPath.string()) + " " + shellQuote(song.string()));
    ASSERT_EQ(parsed.status, 0) << parsed.err << fixtures::readFile(notesPath);
    const size_t bar = parsed.out.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(parsed.out.substr(bar + 1), text);
    {
        const auto back = viewer::readNotes(notesPath.string(), song.string());
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].text, text);
        char at[32];
        std::snprintf(at, sizeof at, "%.2f", back[0].at);
        EXPECT_EQ(parsed.out.substr(0, bar), at);
    }

    // Quick keys: the note opens and closes between two frames, so each press counts by when
    // it was made. ESC in a note cancels it (the viewer stays, as the next steps show) ...
    viewer.tap("a Escape");
    // ... N in a note is a letter ...
    viewer.tap("a h n Return");
    ASSERT_TRUE(saved(2)) << viewer.out() << viewer.err();
    // ... and a held A types nothing, not even its repeats.
    pause(0.5);
    viewer.focus();
    viewer.xdotool("keydown a");
    pause(1.5);
    viewer.xdotool("keyup a");
    viewer.tap("x Return");
    ASSERT_TRUE(saved(3)) << viewer.out() << viewer.err();

    // SPACE just before the A acts, once: the song is paused when the note is cancelled, so the
    // next two notes, half a second apart, stand at the same time.
    viewer.tap("space a");
    viewer.tap("Escape");
    viewer.tap("a p 1 Return");
    ASSERT_TRUE(saved(4)) << viewer.out() << viewer.err();
    pause(0.5);
    viewer.tap("a p 2 Return");
    ASSERT_TRUE(saved(5)) << viewer.out() << viewer.err();

    // At the file-size limit the save fails and is reported; the viewer goes on. Other songs'
    // notes make the file the largest one the viewer writes, so that its log still fits.
    {
        const std::string other = viewer::noteLine("/other/song.wav", 1, "other", "other", "2026-01-01T00:00:00",
                                                   Analysis{}, Scene{}, ScenePhase{}, Segment{});
        std::ofstream out(notesPath, std::ios::binary | std::ios::app);
        for (size_t n = 0; n < 65536; n += other.size()) out << other;
    }
    const std::string full = fixtures::readFile(notesPath);
    rlimit limit{};
    ASSERT_EQ(prlimit(viewer.pid, RLIMIT_FSIZE, nullptr, &limit), 0);
    const rlimit atLimit = {rlim_t(full.size()), limit.rlim_max};
    ASSERT_GT(full.size(), std::max(viewer.out().size(), viewer.err().size()) + 4096);
    ASSERT_EQ(prlimit(viewer.pid, RLIMIT_FSIZE, &atLimit, nullptr), 0);
    viewer.tap("a y Return");
    EXPECT_TRUE(waitFor([&] { return viewer.err().find("[plovrane] note not saved at 0:") != std::string::npos; }, 30))
        << "status " << (viewer.waitExit(0) ? viewer.status : 0) << ": " << viewer.err();
    EXPECT_FALSE(viewer.waitExit(0)) << "the viewer ended at the file-size limit";
    prlimit(viewer.pid, RLIMIT_FSIZE, &limit, nullptr);
    EXPECT_TRUE(fixtures::readFile(notesPath) == full);

    // The editor is closed now, so ESC ends the viewer.
    viewer.focus();
    viewer.xdotool("keydown Escape");
    const bool ended = viewer.waitExit(30);
    viewer.xdotool("keyup Escape");
    ASSERT_TRUE(ended) << viewer.err();
    EXPECT_EQ(viewer.status, 0) << viewer.err();

    // No typed letter loaded the song again, and the notes read back are the ones typed.
    EXPECT_EQ(count(viewer.out(), "[library] tone"), 1u) << "a typed letter reloaded the song: " << viewer.out();
    const auto back = viewer::readNotes(notesPath.string(), song.string());
    std::vector<std::string> texts;
    for (const auto& note : back) texts.push_back(note.text);
    EXPECT_EQ(texts, (std::vector<std::string>{text, "hn", "x", "p1", "p2"}));
    if (back.size() == 5) {
        // Playing between the quick notes; paused, once, by the SPACE before the A.
        EXPECT_GT(back[2].at, back[1].at) << "the song did not play after the quick notes";
        EXPECT_EQ(back[3].at, back[4].at) << "SPACE before the A did not pause the song once";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
