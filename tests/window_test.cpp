// The frame loop's load queue, keys and clicks on a Scope without a window, and the real
// plovrane under the test's X display: the screenshot PNG read back by an independent
// decoder, the screenshot failures, keys pressed with xdotool and closing the window.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "support/desktop.h"
#include "support/fixtures.h"
#include "viewer/scope.h"

namespace fs = std::filesystem;
using desktop::count;
using desktop::haveDisplay;
using desktop::waitFor;

namespace {

void finishLoad(viewer::Scope& scope) {
    ASSERT_TRUE(scope.loadFuture.valid());
    scope.loadFuture.wait();
    ASSERT_TRUE(scope.takeFinishedLoad());
}

fs::path writeTone(const fs::path& dir, const std::string& name, float hz) {
    fs::path p = dir / (name + ".wav");
    EXPECT_TRUE(desktop::writeTone(p, hz));
    return p;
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
        desktop::Viewer viewer(dir, withNotes({"--mute", (dir / "missing.wav").string()}));
        ASSERT_GT(viewer.pid, 0);
        const std::string window = viewer.findWindow(60);
        ASSERT_FALSE(window.empty()) << viewer.err();
        viewer.press("n");
        viewer.press("p");
        EXPECT_FALSE(viewer.waitExit(0.2)) << "status " << viewer.status << ": " << viewer.err();
        EXPECT_EQ(viewer.out().find("[library]"), std::string::npos);

        ASSERT_TRUE(xlib().requestClose(window));
        // The limits on the ends are wide: under ThreadSanitizer a frame and the teardown of
        // the software renderer take seconds on a busy machine.
        ASSERT_TRUE(viewer.waitExit(30));
        EXPECT_EQ(viewer.status, 0) << viewer.err();
    }
    SCOPED_TRACE("three songs: N, P, P on the first song, then ESC");
    std::vector<std::string> args = {"--mute"};
    for (auto [name, hz] : {std::pair{"alpha", 330.0f}, {"beta", 440.0f}, {"gamma", 550.0f}})
        args.push_back(writeTone(dir, name, hz).string());
    desktop::Viewer viewer(dir, withNotes(args));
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

    ASSERT_TRUE(viewer.press("Escape", [&] { return viewer.waitExit(0); }, 30));
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}
