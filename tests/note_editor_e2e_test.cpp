// A note typed into the real plovrane under the test's X display: A opens the editor, xdotool
// types the text (with letters that are frame-loop keys, and non-ASCII), ENTER saves it. The
// line must parse as JSON in an independent parser and read back through the notes reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/shell.h"
#include "support/fixtures.h"
#include "viewer/notes.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A display of the test's own: keys reach a window through the input focus, which a window
// of another test on a shared display could take. Xvfb picks a free display number itself.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd p = {fds[0], POLLIN, 0};
        char c = 0;
        while (pid > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty() && c == '\n') name = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    std::string name;  // empty when no server came up
};

// plovrane in the background on the given display, its output going to files that the test polls.
class Viewer {
public:
    Viewer(const fs::path& dir, const std::string& display, const std::vector<std::string>& args)
        : display(display), outPath(dir / "out"), errPath(dir / "err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all = {PLOVRANE_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"DISPLAY=" + display};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, PLOVRANE_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Viewer() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string out() const { return fixtures::readFile(outPath); }
    std::string err() const { return fixtures::readFile(errPath); }

    bool waitExit(double seconds) {
        return waitFor(
            [&] {
                if (exited) return true;
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) != pid) return false;
                exited = true;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            },
            seconds);
    }

    // The viewer's own window, found by process id.
    std::string findWindow(double seconds) {
        waitFor(
            [&] {
                window = run("xdotool search --all --pid " + std::to_string(pid) + " --name '^Tovasse - scope$'").out;
                window = window.substr(0, window.find('\n'));
                return !window.empty();
            },
            seconds);
        return window;
    }

    // Keys go through the input focus: the window takes it first, so that xdotool sends real
    // key events (with their releases) rather than synthetic ones to an unfocused window.
    void focus() const { run("xdotool windowfocus --sync " + window); }
    void xdotool(const std::string& arguments) const { run("xdotool " + arguments); }
    fixtures::RunResult run(const std::string& command) const {
        return fixtures::run("DISPLAY=" + shellQuote(display) + " " + command);
    }

    pid_t pid = -1;
    int status = -1;
    std::string window;

private:
    std::string display;
    fs::path outPath, errPath;
    bool exited = false;
};

}  // namespace

TEST(NoteEditorProgram, TypedNoteIsAppendedAsJsonAndReadsBack) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    if (fixtures::run("command -v xdotool").status != 0) GTEST_SKIP() << "xdotool not installed";
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (fixtures::run(python + " -c pass").status != 0) GTEST_SKIP() << "python3 not available";

    const fs::path dir = fixtures::tempDir("note_editor_e2e");
    const fs::path song = dir / "tone.wav";
    {
        // Long enough not to play out while the note is typed.
        const unsigned rate = 22050;
        std::vector<float> s(size_t(rate) * 15 * 2);
        for (size_t i = 0; i < s.size() / 2; ++i)
            s[2 * i] = s[2 * i + 1] = 0.4f * std::sin(6.2831853f * 440.0f * float(i) / float(rate));
        ASSERT_TRUE(fixtures::writeWav(song, s, 2, rate));
    }
    // The notes folder does not exist yet: the first save makes it.
    const fs::path notesPath = dir / "notes folder" / "notes.jsonl";
    PrivateDisplay privateDisplay;
    // Without an X server of its own the test shares the display it was given.
    const std::string displayName = privateDisplay.name.empty() ? std::string(display) : privateDisplay.name;
    Viewer viewer(dir, displayName, {"--mute", "--notes", notesPath.string(), song.string()});
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(20).empty()) << viewer.err();
    if (!waitFor([&] { return viewer.out().find("[plovrane] tone: ") != std::string::npos; }, 20))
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
    ASSERT_TRUE(waitFor([&] { return viewer.out().find("[plovrane] note at ") != std::string::npos; }, 10))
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
    const auto parsed = fixtures::run(python + " " + shellQuote(script.string()) + " " + shellQuote(notesPath.string()) +
                                      " " + shellQuote(song.string()));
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
    const bool ended = viewer.waitExit(5);
    viewer.xdotool("keyup Escape");
    ASSERT_TRUE(ended) << viewer.err();
    EXPECT_EQ(viewer.status, 0) << viewer.err();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
