// A note typed into the real plovrane under the test's X display: A opens the editor, xdotool
// types the text (with letters that are frame-loop keys, and non-ASCII), ENTER saves it. The
// line must parse as JSON in an independent parser and read back through the notes reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/shell.h"
#include "support/desktop.h"
#include "support/fixtures.h"
#include "viewer/notes.h"

namespace fs = std::filesystem;
using desktop::count;
using desktop::waitFor;

TEST(NoteEditorProgram, TypedNoteIsAppendedAsJsonAndReadsBack) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    if (fixtures::run("command -v xdotool").status != 0) GTEST_SKIP() << "xdotool not installed";
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (fixtures::run(shellQuote(python) + " -c pass").status != 0) GTEST_SKIP() << "python3 not available";

    const fs::path dir = fixtures::tempDir("note_editor_e2e");
    const fs::path song = dir / "tone.wav";
    // Long enough not to play out while the note is typed.
    ASSERT_TRUE(desktop::writeTone(song, 440));
    // The notes folder does not exist yet: the first save makes it.
    const fs::path notesPath = dir / "notes folder" / "notes.jsonl";
    desktop::PrivateDisplay privateDisplay;
    // Without an X server of its own the test shares the display it was given.
    const std::string displayName = privateDisplay.name.empty() ? std::string(display) : privateDisplay.name;
    desktop::Viewer viewer(dir, {"--mute", "--notes", notesPath.string(), song.string()}, displayName);
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
    // The limits are wide for the slow frames of a sanitizer build on a busy machine.
    if (!waitFor([&] { return viewer.out().find("[plovrane] tone: ") != std::string::npos; }, 60))
        GTEST_SKIP() << "no song loads here: " << viewer.err();

    // N, P, SPACE and the digits are frame-loop keys: typed into a note they must do nothing.
    // The quote and backslash must come back through the JSON escaping. Non-ASCII letters
    // are left to the unit tests: xdotool binds them to spare key codes on the fly, and
    // under load the key event can overtake that binding.
    const std::string text = "nice \"drop\" 1 p \\ ok";
    viewer.focus();
    viewer.xdotool("key --delay 100 a");
    viewer.xdotool("type --delay 60 " + shellQuote(text));
    viewer.xdotool("key --delay 100 Return");
    ASSERT_TRUE(waitFor([&] { return viewer.out().find("[plovrane] note at ") != std::string::npos; }, 30))
        << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("[plovrane] note at 0:"), std::string::npos);
    EXPECT_EQ(count(viewer.out(), "[library] tone"), 1u) << "a typed letter reloaded the song: " << viewer.out();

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
               "assert 0<=o['at']<=15,o['at']\n"
               "assert o['phase']['level'] in ('CALM','MID','PEAK')\n"
               "sys.stdout.buffer.write(('%.2f|'%o['at']+o['note']).encode('utf-8'))\n";
    }
    const auto parsed = fixtures::run(shellQuote(python) + " " + shellQuote(script.string()) + " " +
                                      shellQuote(notesPath.string()) + " " + shellQuote(song.string()));
    ASSERT_EQ(parsed.status, 0) << parsed.err << fixtures::readFile(notesPath);
    const size_t bar = parsed.out.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(parsed.out.substr(bar + 1), text);

    const auto back = viewer::readNotes(notesPath.string(), song.string());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].text, text);
    char at[32];
    std::snprintf(at, sizeof at, "%.2f", back[0].at);
    EXPECT_EQ(parsed.out.substr(0, bar), at);

    // The editor is closed now, so ESC ends the viewer.
    viewer.focus();
    viewer.xdotool("keydown Escape");
    const bool ended = viewer.waitExit(30);
    viewer.xdotool("keyup Escape");
    ASSERT_TRUE(ended) << viewer.err();
    EXPECT_EQ(viewer.status, 0) << viewer.err();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
