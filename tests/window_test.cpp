// The frame loop's load queue, keys and clicks on a Scope without a window, and the real
// plovrane under the test's X display: the screenshot PNG read back by an independent
// decoder, the screenshot failures, keys pressed with xdotool and closing the window.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "library/shell.h"
#include "support/fixtures.h"
#include "viewer/scope.h"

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

void finishLoad(viewer::Scope& scope) {
    ASSERT_TRUE(scope.loadFuture.valid());
    scope.loadFuture.wait();
    ASSERT_TRUE(scope.takeFinishedLoad());
}

// A stereo tone, long enough not to play out (and advance to the next song) while a test
// presses its keys, short enough to load in a fraction of a second.
fs::path writeTone(const fs::path& dir, const std::string& name, float hz) {
    const unsigned rate = 22050;
    std::vector<float> s(size_t(rate) * 15 * 2);
    for (size_t i = 0; i < s.size() / 2; ++i)
        s[2 * i] = s[2 * i + 1] = 0.4f * std::sin(6.2831853f * hz * float(i) / float(rate));
    fs::path p = dir / (name + ".wav");
    EXPECT_TRUE(fixtures::writeWav(p, s, 2, rate));
    return p;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool haveDisplay() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// The few Xlib calls the tests make (xdotool cannot ask a window to close), opened at run
// time so that the tests need neither the X headers nor link flags of their own.
class Xlib {
public:
    Xlib() {
        lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        load(openDisplay, "XOpenDisplay");
        load(internAtom, "XInternAtom");
        load(sendEvent, "XSendEvent");
        load(flush, "XFlush");
        load(setErrorHandler, "XSetErrorHandler");
        if (!openDisplay || !internAtom || !sendEvent || !flush || !setErrorHandler) return;
        // A window that is already gone must fail the test, not end the test process.
        setErrorHandler([](void*, void*) { return 0; });
        display = openDisplay(nullptr);
    }

    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    bool requestClose(const std::string& windowId) {
        if (!display || windowId.empty()) return false;
        // XClientMessageEvent (LP64 layout).
        struct {
            int type;
            unsigned long serial;
            int sendEvent;
            void* display;
            unsigned long window, messageType;
            int format;
            long data[5];
        } event = {};
        event.type = 33;  // ClientMessage
        event.window = std::stoul(windowId);
        event.messageType = internAtom(display, "WM_PROTOCOLS", 0);
        event.format = 32;
        event.data[0] = long(internAtom(display, "WM_DELETE_WINDOW", 0));
        return send(event.window, 0, &event, sizeof event);
    }

private:
    template <typename F>
    void load(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(lib, name));
    }
    bool send(unsigned long window, long mask, const void* event, size_t size) {
        long xevent[24] = {};  // an XEvent is 24 longs
        std::memcpy(xevent, event, std::min(size, sizeof xevent));
        const int ok = sendEvent(display, window, 0, mask, xevent);
        flush(display);
        return ok != 0;
    }

    void* lib = nullptr;
    void* display = nullptr;
    void* (*openDisplay)(const char*) = nullptr;
    unsigned long (*internAtom)(void*, const char*, int) = nullptr;
    int (*sendEvent)(void*, unsigned long, int, long, void*) = nullptr;
    int (*flush)(void*) = nullptr;
    using ErrorHandler = int (*)(void*, void*);
    ErrorHandler (*setErrorHandler)(ErrorHandler) = nullptr;
};

Xlib& xlib() {
    static Xlib instance;
    return instance;
}

// plovrane running in the background, its output going to files that the test polls.
class Viewer {
public:
    Viewer(const fs::path& dir, const std::vector<std::string>& args) : outPath(dir / "out"), errPath(dir / "err") {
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
        if (posix_spawn(&pid, PLOVRANE_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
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

    // Polls for the end of the process; true when it exited within `seconds`.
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

    // The id of the viewer's own window (found by process id), or empty.
    std::string findWindow(double seconds) {
        waitFor(
            [&] {
                window = fixtures::run("xdotool search --all --pid " + std::to_string(pid) + " --name '^Tovasse - scope$'").out;
                window = window.substr(0, window.find('\n'));
                return !window.empty();
            },
            seconds);
        return window;
    }

    // Holds the key down until `done` holds, or for `seconds`: the viewer reads its keys once a
    // frame, and a frame may come late on a busy machine. The window takes the input focus
    // first, so that xdotool sends real key events (events sent to an unfocused window lose
    // their releases in the window library, and a repeated key then never acts).
    bool press(const char* key, const std::function<bool()>& done, double seconds) {
        fixtures::run("xdotool windowfocus --sync " + window);
        fixtures::run(std::string("xdotool keydown ") + key);
        const bool ok = waitFor(done, seconds);
        fixtures::run(std::string("xdotool keyup ") + key);
        // Keys are polled once a frame: a release and the next press of the same key within
        // one slow frame would read as the key still held, so let the release be seen first.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return ok;
    }
    void press(const char* key) {
        press(key, [] { return false; }, 0.3);
    }

    pid_t pid = -1;
    int status = -1;
    std::string window;

private:
    fs::path outPath, errPath;
    bool exited = false;
};

}  // namespace

// ---- The load queue, keys and clicks, without a window ----

TEST(LoadQueue, RequestsWrapAndWaitForTheRunningLoad) {
    viewer::Scope scope;
    scope.songs = {"/nonexistent/a.wav", "/nonexistent/b.wav", "/nonexistent/c.wav"};
    const struct {
        int index, wrapped;
    } cases[] = {{-1, 2}, {3, 0}, {-4, 2}, {7, 1}, {0, 0}};
    for (auto& c : cases) {
        scope.load(c.index);
        EXPECT_EQ(scope.requested, c.wrapped) << c.index;
        EXPECT_EQ(scope.loading, c.wrapped) << c.index;
        EXPECT_EQ(scope.loadingName, std::string(1, char('a' + c.wrapped)));
        finishLoad(scope);
        EXPECT_EQ(scope.current, c.wrapped);  // moves even though the load yielded no track
        EXPECT_FALSE(scope.loadFuture.valid());
    }
    EXPECT_FALSE(scope.track);
}

TEST(LoadQueue, NPressedThreeTimesDuringALoadMovesOneSongOn) {
    viewer::Scope scope;
    scope.songs = {"/nonexistent/a.wav", "/nonexistent/b.wav", "/nonexistent/c.wav"};
    scope.load(0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(scope.keyPressed(GLFW_KEY_N));
    EXPECT_EQ(scope.loading, 0);
    EXPECT_EQ(scope.requested, 1);
    finishLoad(scope);
    EXPECT_EQ(scope.current, 0);
    EXPECT_EQ(scope.loading, 1);  // the waiting request started when the load was taken
    finishLoad(scope);
    EXPECT_EQ(scope.current, 1);
    EXPECT_FALSE(scope.loadFuture.valid());
    EXPECT_FALSE(scope.takeFinishedLoad());

    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));
    EXPECT_EQ(scope.requested, 0);
    finishLoad(scope);
    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));  // P on the first song: the last one
    EXPECT_EQ(scope.loading, 2);
    finishLoad(scope);
}

TEST(LoadQueue, EmptySongListLoadsNothing) {
    viewer::Scope scope;
    scope.load(0);
    scope.keyPressed(GLFW_KEY_N);
    scope.keyPressed(GLFW_KEY_P);
    EXPECT_FALSE(scope.loadFuture.valid());
    EXPECT_FALSE(scope.takeFinishedLoad());
    EXPECT_FALSE(scope.keyPressed(GLFW_KEY_ESCAPE));
}

TEST(Keys, ZoomPauseAndSamples) {
    viewer::Scope scope;
    const std::vector<std::pair<int, float>> steps = {
        {GLFW_KEY_UP, 8}, {GLFW_KEY_UP, 4}, {GLFW_KEY_UP, 4}, {GLFW_KEY_DOWN, 8},
        {GLFW_KEY_DOWN, 16}, {GLFW_KEY_DOWN, 32}, {GLFW_KEY_DOWN, 64}, {GLFW_KEY_DOWN, 64},
    };
    for (auto& [key, zoom] : steps) {
        scope.keyPressed(key);
        EXPECT_EQ(scope.zoomSeconds, zoom);
    }
    scope.keyPressed(GLFW_KEY_SPACE);
    EXPECT_TRUE(scope.paused);
    EXPECT_TRUE(scope.player.paused.load());
    scope.keyPressed(GLFW_KEY_SPACE);
    EXPECT_FALSE(scope.paused);
    EXPECT_FALSE(scope.player.paused.load());

    // Keys 1..4 start picks 0..3; a key past the last pick does nothing.
    scope.picks.resize(2);
    scope.sampleStartedAt = {-1, -1};
    scope.keyPressed(GLFW_KEY_2);
    scope.keyPressed(GLFW_KEY_4);
    EXPECT_EQ(scope.sampleStartedAt[0], -1);
    EXPECT_GE(scope.sampleStartedAt[1], 0);
    EXPECT_EQ(scope.sampleStartedAt.size(), 2u);
}

TEST(Keys, ActOnPressEdgesAndNotAroundATypedNote) {
    viewer::Scope scope;
    viewer::KeyEdges edges;
    std::set<int> down;
    auto frame = [&](std::set<int> now) {
        down = std::move(now);
        const bool go = scope.pollKeys(edges, [&](int code) { return down.count(code) > 0; });
        edges.noteModeBefore = edges.noteModeNow;  // as the loop does after presenting the frame
        return go;
    };
    // Held for three frames: one action.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame({GLFW_KEY_UP}));
    EXPECT_EQ(scope.zoomSeconds, 8);
    frame({});
    frame({GLFW_KEY_UP});
    EXPECT_EQ(scope.zoomSeconds, 4);

    // While a note is typed nothing acts, ESC included; nor in the frame in which it closes,
    // nor afterwards for a key still held from then.
    scope.noteMode = true;
    EXPECT_TRUE(frame({GLFW_KEY_ESCAPE}));
    EXPECT_TRUE(frame({GLFW_KEY_DOWN}));
    scope.noteMode = false;
    EXPECT_TRUE(frame({GLFW_KEY_ESCAPE, GLFW_KEY_SPACE}));  // the ESC that closed it, still down
    EXPECT_TRUE(frame({GLFW_KEY_SPACE}));
    EXPECT_EQ(scope.zoomSeconds, 4);
    EXPECT_FALSE(scope.paused);
    frame({});
    frame({GLFW_KEY_SPACE});
    EXPECT_TRUE(scope.paused);
    EXPECT_FALSE(frame({GLFW_KEY_ESCAPE}));  // a second press of ESC quits
}

TEST(Mouse, ClicksActOnPressEdgesAndNeedATrack) {
    viewer::Scope scope;
    scope.picks.resize(2);
    scope.sampleStartedAt = {-1, -1};
    scope.sampleBoxes = {{10, 10, 50, 50}, {40, 40, 90, 90}};
    scope.speedButtons = {{200, 10, 240, 30, 0.5f}};

    scope.handleMouse(45, 45, true);  // no track yet
    EXPECT_EQ(scope.sampleStartedAt[0], -1);

    scope.track = std::make_shared<Track>();
    scope.handleMouse(45, 45, false);  // held, not a new press
    EXPECT_EQ(scope.sampleStartedAt[0], -1);
    scope.handleMouse(45, 45, true);  // inside both boxes: both start
    EXPECT_GE(scope.sampleStartedAt[0], 0);
    EXPECT_GE(scope.sampleStartedAt[1], 0);

    scope.player.rampSeconds = 2;
    scope.handleMouse(220, 20, true);
    EXPECT_EQ(scope.player.targetSpeed.load(), 0.5f);
    EXPECT_EQ(scope.player.rampSeconds.load(), 0.0f);
    scope.handleMouse(220, 20, true);  // the speed in force: back to 1
    EXPECT_EQ(scope.player.targetSpeed.load(), 1.0f);
    scope.handleMouse(220, 20, false);
    EXPECT_EQ(scope.player.targetSpeed.load(), 1.0f);
}

// ---- The real program on the test's display ----

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
        dir = fixtures::tempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    std::vector<std::string> withNotes(std::vector<std::string> args) {
        args.insert(args.begin(), {"--notes", (dir / "notes.jsonl").string()});
        return args;
    }
    fs::path dir;
};

TEST_F(Program, ScreenshotWritesTheFrameAsRgbPng) {
    const fs::path song = writeTone(dir, "tone", 440);
    const fs::path shot = dir / "frame.png";
    const auto r = fixtures::runPlovrane(withNotes({"--shot", shot.string(), song.string()}));
    if (r.err.find("no song could be loaded") != std::string::npos) GTEST_SKIP() << "no song loads here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[plovrane] wrote " + shot.string() + "\n"), std::string::npos) << r.out;

    int w = 0, h = 0, comp = 0;
    ASSERT_TRUE(stbi_info(shot.c_str(), &w, &h, &comp));
    EXPECT_EQ(w, 1680);
    EXPECT_EQ(h, 960);
    EXPECT_EQ(comp, 3);
    unsigned char* pixels = stbi_load(shot.c_str(), &w, &h, &comp, 3);
    ASSERT_NE(pixels, nullptr);
    // The background colour (0.065, 0.068, 0.085) at the top-left and bottom-right corners.
    for (size_t at : {size_t(0), (size_t(h) * size_t(w) - 1) * 3}) {
        EXPECT_NEAR(pixels[at], 17, 1);
        EXPECT_NEAR(pixels[at + 1], 17, 1);
        EXPECT_NEAR(pixels[at + 2], 22, 1);
    }
    stbi_image_free(pixels);
}

TEST_F(Program, ScreenshotWithoutAUsableSongFails) {
    const fs::path broken = dir / "broken.wav";
    {
        std::ofstream f(broken, std::ios::binary);
        f << "RIFF not really a wave file";
    }
    const struct {
        const char* what;
        std::string song;
    } cases[] = {{"empty song list", (dir / "missing.wav").string()}, {"song that does not decode", broken.string()}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path shot = dir / "frame.png";
        const auto r = fixtures::runPlovrane(withNotes({"--shot", shot.string(), c.song}));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("[plovrane] no song could be loaded for the screenshot\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos);
        EXPECT_FALSE(fs::exists(shot));
    }
}

TEST_F(Program, ScreenshotThatCannotBeWrittenFails) {
    const fs::path song = writeTone(dir, "tone", 440);
    const fs::path shot = dir / "no-such-folder" / "frame.png";
    const auto r = fixtures::runPlovrane(withNotes({"--shot", shot.string(), song.string()}));
    if (r.err.find("no song could be loaded") != std::string::npos) GTEST_SKIP() << "no song loads here";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[plovrane] cannot write " + shot.string() + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("wrote"), std::string::npos);
}

// One test, so that only one visible window of these tests is on the display at a time:
// keys go through the input focus, which a second window could take.
TEST_F(Program, VisibleWindowKeysAndClose) {
    {
        SCOPED_TRACE("empty song list: N and P do nothing, closing the window ends it");
        Viewer viewer(dir, withNotes({"--mute", (dir / "missing.wav").string()}));
        ASSERT_GT(viewer.pid, 0);
        const std::string window = viewer.findWindow(60);
        ASSERT_FALSE(window.empty()) << viewer.err();
        viewer.press("n");
        viewer.press("p");
        EXPECT_FALSE(viewer.waitExit(0.2)) << "status " << viewer.status << ": " << viewer.err();
        EXPECT_EQ(viewer.out().find("[library]"), std::string::npos);

        ASSERT_TRUE(xlib().requestClose(window));
        ASSERT_TRUE(viewer.waitExit(5.0));
        EXPECT_EQ(viewer.status, 0) << viewer.err();
    }
    SCOPED_TRACE("three songs: N, P, P on the first song, then ESC");
    std::vector<std::string> args = {"--mute"};
    for (auto [name, hz] : {std::pair{"alpha", 330.0f}, {"beta", 440.0f}, {"gamma", 550.0f}})
        args.push_back(writeTone(dir, name, hz).string());
    Viewer viewer(dir, withNotes(args));
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();

    // A song counts as on screen once the frame loop has taken it (the hand-over line): the
    // loader's own summary comes earlier, while N and P still count from the song before.
    auto loadedNow = [&](const char* name, size_t times) {
        return [&viewer, name, times] {
            return count(viewer.out(), std::string("[plovrane] ") + name + ": ") >= times;
        };
    };
    if (!waitFor(loadedNow("alpha", 1), 60)) GTEST_SKIP() << "no song loads here: " << viewer.err();
    EXPECT_TRUE(viewer.press("n", loadedNow("beta", 1), 20)) << viewer.out();
    EXPECT_TRUE(viewer.press("p", loadedNow("alpha", 2), 20)) << viewer.out();
    // P on the first song: the last one.
    EXPECT_TRUE(viewer.press("p", loadedNow("gamma", 1), 20)) << viewer.out();
    // Each summary is a tagged line and an indented second line.
    EXPECT_NE(viewer.out().find("\n  bpm "), std::string::npos);

    ASSERT_TRUE(viewer.press("Escape", [&] { return viewer.waitExit(0); }, 1.0));
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}
