// The frame loop's load queue, keys and clicks on a Scope without a window, and the real
// plovrane under the test's X display: the screenshot PNG read back by an independent
// decoder, the screenshot failures, keys pressed with xdotool and closing the window.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "library/youtube.h"
#include "support/desktop.h"
#include "support/fixtures.h"
#include "support/music.h"
#include "support/ytdlp.h"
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
    // A song on screen: a failed load then starts nothing more by itself.
    const auto shown = std::make_shared<Track>();
    scope.track = shown;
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
    EXPECT_EQ(scope.track, shown);
}

// While a load runs, N and P step from the song asked for last, so each press moves one song
// further; with nothing running they step from the song on screen.
TEST(LoadQueue, NPressedThreeTimesDuringALoadMovesThreeSongsOn) {
    const fs::path dir = fixtures::tempDir("steps");
    viewer::Scope scope;
    for (const char* name : {"one", "two", "three", "four", "five"}) {
        const fs::path song = dir / (std::string(name) + ".wav");
        ASSERT_TRUE(desktop::writeTone(song, 440, 2));
        scope.songs.push_back(song.string());
    }
    scope.load(0);
    finishLoad(scope);
    ASSERT_TRUE(scope.track);
    EXPECT_EQ(scope.track->title, "one");

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(scope.keyPressed(GLFW_KEY_N));
    EXPECT_EQ(scope.loading, 1);
    EXPECT_EQ(scope.requested, 3);
    finishLoad(scope);  // song 2, taken on its way
    EXPECT_EQ(scope.loading, 3);
    finishLoad(scope);
    EXPECT_EQ(scope.current, 3);
    EXPECT_EQ(scope.track->title, "four");
    EXPECT_FALSE(scope.loadFuture.valid());

    // P four times from song 4 during one load: past the first song to the last.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));
    EXPECT_EQ(scope.loading, 2);
    EXPECT_EQ(scope.requested, 4);
    finishLoad(scope);
    finishLoad(scope);
    EXPECT_EQ(scope.current, 4);
    EXPECT_EQ(scope.track->title, "five");

    // A song played to its end asks for the next one once, and a request made while that
    // load runs is not undone by the end still being there.
    scope.player.seek(1e9);
    ASSERT_TRUE(scope.player.finished());
    scope.advanceAtEnd();
    EXPECT_EQ(scope.loading, 0);  // N on the last song: the first
    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_N));
    EXPECT_EQ(scope.requested, 1);
    scope.advanceAtEnd();
    EXPECT_EQ(scope.requested, 1);
    finishLoad(scope);
    finishLoad(scope);
    EXPECT_EQ(scope.current, 1);
    EXPECT_EQ(scope.track->title, "two");
    scope.advanceAtEnd();  // the new song has not played out
    EXPECT_FALSE(scope.loadFuture.valid());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// With no song on screen a song that cannot be loaded is passed over, as one that played to its
// end; once every song has failed nothing more starts by itself, and N and P try again.
TEST(LoadQueue, FailedSongsWithNothingOnScreenArePassedOver) {
    const fs::path dir = fixtures::tempDir("failed-first");
    const fs::path empty = dir / "empty.wav";
    std::ofstream(empty).close();
    const fs::path good = dir / "good.wav";
    ASSERT_TRUE(desktop::writeTone(good, 440, 2));
    {
        SCOPED_TRACE("an empty file and a missing one before a good song");
        viewer::Scope scope;
        scope.songs = {empty.string(), (dir / "missing.wav").string(), good.string()};
        testing::internal::CaptureStderr();
        scope.load(0);
        finishLoad(scope);
        EXPECT_EQ(scope.current, 0);
        EXPECT_EQ(scope.loading, 1);
        EXPECT_EQ(scope.loadingName, "missing");
        finishLoad(scope);
        EXPECT_EQ(scope.loading, 2);
        finishLoad(scope);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[library] cannot decode " + empty.string() + "\n"), std::string::npos) << err;
        ASSERT_TRUE(scope.track);
        EXPECT_EQ(scope.current, 2);
        EXPECT_FALSE(scope.loadFuture.valid());
        EXPECT_FALSE(scope.everySongFailed());
    }
    {
        SCOPED_TRACE("every song fails");
        viewer::Scope scope;
        scope.songs = {empty.string(), (dir / "missing.wav").string()};
        testing::internal::CaptureStderr();
        scope.load(1);
        finishLoad(scope);
        EXPECT_FALSE(scope.everySongFailed());
        finishLoad(scope);  // the first song, wrapped round to
        EXPECT_TRUE(scope.everySongFailed());
        EXPECT_EQ(scope.current, 0);
        EXPECT_FALSE(scope.loadFuture.valid());  // no load goes round again
        EXPECT_TRUE(scope.keyPressed(GLFW_KEY_N));
        EXPECT_EQ(scope.loading, 1);
        finishLoad(scope);
        EXPECT_FALSE(scope.loadFuture.valid());
        EXPECT_EQ(scope.current, 1);
        // Meanwhile a good song is put in the first one's place: P tries it again and shows it.
        fs::copy_file(good, empty, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));
        EXPECT_EQ(scope.loading, 0);
        finishLoad(scope);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(scope.track);
        EXPECT_EQ(scope.current, 0);
        EXPECT_FALSE(scope.loadFuture.valid());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A load waiting for a download gives way when another song is asked for: it ends without a
// track and the newer request starts. When the requests come back to its song before it is
// taken, that song is asked for again.
TEST(LoadQueue, LoadWaitingForADownloadGivesWayToANewerRequest) {
    const fs::path dir = fixtures::tempDir("giveway");
    const fs::path ctl = dir / "ctl";
    fs::create_directories(ctl);
    const char* cacheWas = std::getenv("XDG_CACHE_HOME");
    const std::string cacheHomeWas = cacheWas ? cacheWas : "";
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    fixtures::writeStandInYtdlp(ctl, std::string(fixtures::kStandInHead) + R"sh(echo "$id" >> "$ctl/started"
i=0
while [ ! -e "$ctl/release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
cp "$ctl/song.wav" "$(printf '%s' "$out" | sed -e "s/%(id)s/$id/" -e 's/%(ext)s/mp3/')"
)sh");
    ASSERT_TRUE(desktop::writeTone(ctl / "song.wav", 440, 2));
    viewer::Scope scope;
    scope.songs = {"ytdl:hungSong\tHung", writeTone(dir, "alpha", 330).string(), writeTone(dir, "beta", 550).string()};
    auto startedTimes = [&] { return count(fixtures::readFile(ctl / "started"), "hungSong\n"); };
    auto finishFor = [&](double seconds) {
        if (!waitFor([&] { return scope.loadFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                     seconds))
            return false;
        return scope.takeFinishedLoad();
    };

    scope.load(1);
    ASSERT_TRUE(finishFor(60));
    ASSERT_TRUE(scope.track);
    EXPECT_EQ(scope.track->title, "alpha");

    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));  // the video song, whose download hangs
    ASSERT_TRUE(waitFor([&] { return startedTimes() == 1; }, 20));
    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_N));  // from the video song: alpha; the load gives way ...
    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));  // ... and the requests come back to the video song
    ASSERT_TRUE(finishFor(20));
    EXPECT_EQ(scope.current, 1);  // a load that gave way leaves the song on screen current
    EXPECT_EQ(scope.loading, 0);
    EXPECT_TRUE(scope.loadFuture.valid());  // asked for again; it waits for the same download
    EXPECT_EQ(scope.track->title, "alpha");

    EXPECT_TRUE(scope.keyPressed(GLFW_KEY_P));  // from the video song asked for: beta
    ASSERT_TRUE(finishFor(20));
    EXPECT_EQ(scope.current, 1);
    EXPECT_EQ(scope.loading, 2);
    ASSERT_TRUE(finishFor(60));
    EXPECT_EQ(scope.current, 2);
    ASSERT_TRUE(scope.track);
    EXPECT_EQ(scope.track->title, "beta");

    // The download went on all the while, in one run, and lands in the cache.
    std::ofstream(ctl / "release") << "";
    EXPECT_TRUE(waitFor([] { return isYoutubeAudioCached("ytdl:hungSong"); }, 20));
    EXPECT_EQ(startedTimes(), 1u);
    unsetenv("TOVASSE_YTDLP");
    if (cacheWas)
        setenv("XDG_CACHE_HOME", cacheHomeWas.c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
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

TEST(Keys, EveryPressActsOnceAndNoneMadeInANote) {
    viewer::Scope scope;
    // One frame: the key events the window library delivered since the last frame, each with
    // the character it types (the key code stands in for the scancode), then the loop's read.
    using Events = std::vector<std::pair<int, int>>;
    auto frame = [&](const Events& events) {
        for (auto [key, action] : events) {
            scope.keyEvent(key, key, action);
            if (action == GLFW_RELEASE) continue;
            if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) scope.noteChar(unsigned('a' + (key - GLFW_KEY_A)));
            if (key == GLFW_KEY_SPACE) scope.noteChar(' ');
        }
        return scope.pollKeys();
    };
    const auto tap = [](int key) { return Events{{key, GLFW_PRESS}, {key, GLFW_RELEASE}}; };
    const auto taps = [&](std::initializer_list<int> keys) {
        Events all;
        for (int key : keys)
            for (auto event : tap(key)) all.push_back(event);
        return all;
    };
    // A tap that is down and up again within one frame acts once; two taps act twice.
    EXPECT_TRUE(frame(tap(GLFW_KEY_UP)));
    EXPECT_EQ(scope.zoomSeconds, 8);
    frame(taps({GLFW_KEY_DOWN, GLFW_KEY_DOWN}));
    EXPECT_EQ(scope.zoomSeconds, 32);
    // Held over frames, with the key repeating: one action.
    frame({{GLFW_KEY_UP, GLFW_PRESS}});
    frame({{GLFW_KEY_UP, GLFW_REPEAT}, {GLFW_KEY_UP, GLFW_REPEAT}});
    frame({{GLFW_KEY_UP, GLFW_REPEAT}, {GLFW_KEY_UP, GLFW_RELEASE}});
    frame({});
    EXPECT_EQ(scope.zoomSeconds, 16);
    // Keys the frame loop does not act on are not kept.
    scope.recordKey(GLFW_KEY_A, GLFW_PRESS);
    scope.recordKey(GLFW_KEY_ENTER, GLFW_PRESS);
    EXPECT_TRUE(scope.input.keyPresses.empty());

    // With a song, A opens a note. A note opened and closed within one frame: SPACE and DOWN
    // pressed in it, and the ESC that closes it, do nothing; the song plays on.
    scope.track = std::make_shared<Track>();
    EXPECT_TRUE(frame(taps({GLFW_KEY_A, GLFW_KEY_SPACE, GLFW_KEY_DOWN, GLFW_KEY_ESCAPE})));
    EXPECT_FALSE(scope.noteMode);
    EXPECT_FALSE(scope.paused);
    EXPECT_EQ(scope.zoomSeconds, 16);
    // Nor over several frames, also for a key still held once the note has closed.
    frame(tap(GLFW_KEY_A));
    frame({{GLFW_KEY_DOWN, GLFW_PRESS}});
    frame({{GLFW_KEY_DOWN, GLFW_REPEAT}, {GLFW_KEY_ESCAPE, GLFW_PRESS}});
    EXPECT_FALSE(scope.noteMode);
    EXPECT_TRUE(frame({{GLFW_KEY_ESCAPE, GLFW_REPEAT}, {GLFW_KEY_DOWN, GLFW_REPEAT}}));
    frame({{GLFW_KEY_ESCAPE, GLFW_RELEASE}, {GLFW_KEY_DOWN, GLFW_RELEASE}});
    EXPECT_EQ(scope.zoomSeconds, 16);
    // Presses made before the A in the same frame act, before the note opens: SPACE pauses,
    // so the cancelled note leaves the song paused.
    frame(taps({GLFW_KEY_DOWN, GLFW_KEY_SPACE, GLFW_KEY_A}));
    EXPECT_TRUE(scope.noteMode);
    EXPECT_TRUE(scope.pausedBeforeNote);
    EXPECT_EQ(scope.zoomSeconds, 32);
    frame(tap(GLFW_KEY_ESCAPE));
    EXPECT_TRUE(scope.paused);
    // A press made after the note closed acts.
    EXPECT_TRUE(frame(taps({GLFW_KEY_A, GLFW_KEY_ESCAPE, GLFW_KEY_SPACE})));
    EXPECT_FALSE(scope.paused);

    // The A that opens a note types nothing while it is held, its repeats included; another
    // key types, and once A is let go it types again.
    frame({{GLFW_KEY_A, GLFW_PRESS}, {GLFW_KEY_A, GLFW_REPEAT}});
    frame({{GLFW_KEY_A, GLFW_REPEAT}, {GLFW_KEY_A, GLFW_REPEAT}});
    frame({{GLFW_KEY_A, GLFW_REPEAT}, {GLFW_KEY_X, GLFW_PRESS}, {GLFW_KEY_X, GLFW_RELEASE}});
    EXPECT_EQ(scope.noteText, "x");
    frame({{GLFW_KEY_A, GLFW_RELEASE}});
    frame(tap(GLFW_KEY_A));
    EXPECT_EQ(scope.noteText, "xa");
    frame(tap(GLFW_KEY_ESCAPE));
    EXPECT_FALSE(scope.noteMode);

    // ESC before an A ends the loop, and the A opens no note.
    EXPECT_FALSE(frame(taps({GLFW_KEY_ESCAPE, GLFW_KEY_A})));
    EXPECT_FALSE(scope.noteMode);

    // Presses act in the order made, and ESC ends the frame at once: what came before it acted,
    // what came after it did not.
    EXPECT_FALSE(frame({{GLFW_KEY_DOWN, GLFW_PRESS}, {GLFW_KEY_ESCAPE, GLFW_PRESS}, {GLFW_KEY_UP, GLFW_PRESS}}));
    EXPECT_EQ(scope.zoomSeconds, 64);
}

TEST(FramePace, DrawsOnlyWhatCanHaveChanged) {
    using viewer::FrameCue;
    const double now = 100, step = viewer::kFrameInterval;
    // Songs on screen as the frame loop sees them, playing and played to its end while the
    // next one loads: their moving flag is the loop's own.
    viewer::Scope playing, finished;
    for (viewer::Scope* scope : {&playing, &finished}) {
        auto track = std::make_shared<Track>();
        track->sampleRate = 48000;
        track->samples.assign(2 * 48000, 0.0f);
        scope->track = track;
        scope->player.setTrack(track);
    }
    finished.player.seek(1e9);
    std::promise<std::shared_ptr<Track>> next;
    finished.loadFuture = next.get_future();
    ASSERT_FALSE(playing.player.finished());
    ASSERT_TRUE(finished.player.finished());
    const struct {
        const char* what;
        FrameCue cue;
        bool draw;
        double notBefore, notAfter;
    } cases[] = {
        {"the first pass", {now, -1e300, false, false, true, false, 0}, true, now + step, now + 0.25},
        {"playing: the next frame a frame interval on",
         {now, now - 0.5, playing.screenMoves(now, false), true, false, false, 0}, true, now + step, now + step},
        {"a song at its end, the next loading: one frame shows it stopped ...",
         {now, now - step, finished.screenMoves(now, false), true, false, true, 0}, true, now + step, now + 0.1},
        {"... then none, and a look at the load every 100 ms",
         {now, now - step, finished.screenMoves(now, false), false, false, true, 0}, false, now, now + 0.1},
        {"a clip, a note or a held button moves like playing", {now, now - step, true, false, false, true, 0}, true,
         now + step, now + step},
        {"paused and untouched: no frame, awake in 250 ms", {now, now - 3, false, false, false, false, 0}, false,
         now - 3 + step, now + 0.25},
        {"paused, a key since the last frame", {now, now - 3, false, false, true, false, 0}, true, now + step,
         now + 0.25},
        {"just paused: one more frame shows it stopped", {now, now - step, false, true, false, false, 0}, true,
         now + step, now + 0.25},
        {"a load running, nothing else: looked at every 100 ms", {now, now - 1, false, false, false, true, 0}, false,
         now - 1 + step, now + 0.1},
        {"the loading screen, a window event", {now, now - 1, false, false, true, true, 0}, true, now + step,
         now + 0.1},
        {"a flash going out sooner than the wake", {now, now - 1, false, false, false, false, now + 0.05}, false,
         now - 1 + step, now + 0.05},
        {"a flash going out later", {now, now - 1, false, false, false, false, now + 2}, false, now - 1 + step,
         now + 0.25},
        {"a flash that is over", {now, now - 1, false, false, false, false, now - 1}, false, now - 1 + step,
         now + 0.25},
        {"a flash going out within the frame interval", {now, now, false, false, true, false, now + 0.001}, true,
         now + step, now + step},
    };
    for (const auto& c : cases) {
        const viewer::FramePlan plan = viewer::planFrame(c.cue);
        EXPECT_EQ(plan.draw, c.draw) << c.what;
        EXPECT_DOUBLE_EQ(plan.notBefore, c.notBefore) << c.what;
        EXPECT_DOUBLE_EQ(plan.notAfter, c.notAfter) << c.what;
    }
}

namespace {

// The frame loop on a clock of its own: each pass waits as its plan says (input arriving in
// between starts the next pass at once, but never before the plan's earliest start), then
// decides from what the screen is doing at that time. Counts passes and frames drawn.
struct PacedLoop {
    struct Screen {
        bool moving = false, loading = false;
        double flashUntil = 0;
    };
    std::function<Screen(double)> screen = [](double) { return Screen{}; };
    std::vector<double> inputs;  // times of key presses, clicks and window events, ascending
    double t = 0;
    viewer::FrameCue cue;
    viewer::FramePlan plan;
    std::vector<double> frames;
    int passes = 0;
    bool flashDrawn = false;
    size_t nextInput = 0;

    void runUntil(double end) {
        while (true) {
            double start = std::max(t, plan.notBefore);
            if (nextInput < inputs.size() && inputs[nextInput] < plan.notAfter)
                start = std::max(start, inputs[nextInput]);
            else
                start = std::max(start, plan.notAfter);
            if (start >= end) return;
            t = start;
            bool input = false;
            while (nextInput < inputs.size() && inputs[nextInput] <= t) ++nextInput, input = true;
            ++passes;
            const Screen s = screen(t);
            cue.now = t;
            cue.moving = s.moving;
            cue.loadInFlight = s.loading;
            cue.flashUntil = s.flashUntil;
            const bool flashOn = t < s.flashUntil;
            cue.changed = input || flashOn != flashDrawn || passes == 1;
            plan = viewer::planFrame(cue);
            if (plan.draw) {
                frames.push_back(t);
                cue.lastFrame = t;
                cue.movedLastFrame = s.moving;
                flashDrawn = flashOn;
            }
            t += 0.001;  // a pass takes its time
        }
    }
    size_t framesIn(double from, double to) const {
        return size_t(std::count_if(frames.begin(), frames.end(), [&](double f) { return from <= f && f < to; }));
    }
};

}  // namespace

TEST(FramePace, AtMostSixtyFramesASecondAndNoneWhileStill) {
    {
        SCOPED_TRACE("playing for 2 s, with input 1000 times a second");
        PacedLoop loop;
        loop.screen = [](double) { return PacedLoop::Screen{true, false, 0}; };
        for (int i = 0; i < 2000; ++i) loop.inputs.push_back(i * 0.001);
        loop.runUntil(2);
        EXPECT_LE(loop.frames.size(), 121u);
        EXPECT_GE(loop.frames.size(), 110u);
        for (size_t i = 1; i < loop.frames.size(); ++i)
            EXPECT_GE(loop.frames[i] - loop.frames[i - 1], viewer::kFrameInterval - 1e-9) << i;
    }
    {
        SCOPED_TRACE("paused for 10 s: one frame, then a wake every 250 ms and no frame");
        PacedLoop loop;
        loop.runUntil(10);
        EXPECT_EQ(loop.frames.size(), 1u);
        EXPECT_LE(loop.passes, 42);
        EXPECT_GE(loop.passes, 38);
    }
    {
        SCOPED_TRACE("paused, typing away: at most 60 frames a second, one per burst of input otherwise");
        PacedLoop loop;
        for (int i = 0; i < 1000; ++i) loop.inputs.push_back(1 + i * 0.001);
        loop.inputs.push_back(5);
        loop.runUntil(6);
        EXPECT_LE(loop.framesIn(1, 2.01), 61u);
        EXPECT_EQ(loop.framesIn(2.02, 5), 0u);
        EXPECT_EQ(loop.framesIn(5, 6), 1u);
    }
    {
        SCOPED_TRACE("a song loads for 3 s under the loading screen, then plays for a second");
        PacedLoop loop;
        loop.screen = [](double t) { return PacedLoop::Screen{t >= 3, t < 3, 0}; };
        loop.inputs.push_back(3);  // the finished load, taken
        loop.runUntil(4);
        EXPECT_EQ(loop.framesIn(0, 3), 1u);
        EXPECT_LE(loop.passes - int(loop.framesIn(3, 4)), 32);  // a look at the load every 100 ms
        EXPECT_GE(loop.framesIn(3, 4), 55u);
        EXPECT_LE(loop.framesIn(3, 4), 61u);
    }
    {
        SCOPED_TRACE("a clip sounds for 0.5 s in a paused song, then a saved note's flash shows for 2.5 s");
        PacedLoop loop;
        loop.screen = [](double t) { return PacedLoop::Screen{t >= 1 && t < 1.5, false, t >= 2 ? 4.5 : 0}; };
        loop.inputs = {1, 2};
        loop.runUntil(6);
        EXPECT_GE(loop.framesIn(1, 1.5), 28u);
        EXPECT_LE(loop.framesIn(1, 1.5), 31u);
        EXPECT_EQ(loop.framesIn(1.5, 1.6), 1u);  // the tint gone
        EXPECT_EQ(loop.framesIn(1.6, 4.5), 1u);  // the key at 2 s
        EXPECT_EQ(loop.framesIn(4.5, 4.51), 1u);  // the flash gone, on time
        EXPECT_EQ(loop.framesIn(4.51, 6), 0u);
    }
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

// What the pixel tests read off a window's picture, at the places the frame's own layout gives
// for the picture's size.
namespace {

// What a test keeps of ctest's limit for each viewer's steps after its song has shown, in seconds:
// with every core busy, a whole test of one viewer under ThreadSanitizer takes under half of it.
constexpr double kLaterSteps = 60;

bool near(const unsigned char* p, int r, int g, int b, int tolerance = 12) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

bool white(const unsigned char* p) { return p[0] > 220 && p[1] > 220 && p[2] > 220; }

// The timeline's right end (the song's end) in a window `w` pixels wide; it starts at
// viewer::kTimelineLeft.
float timelineRight(int w) { return float(w) - viewer::kRightMargin; }

// Whether the status strip says PLAYING (in green) rather than PAUSED (in grey).
bool showsPlaying(const desktop::Picture& p) {
    const int top = int(viewer::frameLayout(p.h).statusTop);
    for (int y = top + 36; y < top + 56; ++y)
        for (int x = 164; x < 240; ++x)
            if (near(p.at(x, y), 128, 217, 153, 20)) return true;
    return false;
}

// The row just under the overview, where only the playhead and the note lines reach.
int belowTheOverview(int h) { return int(viewer::frameLayout(h).overviewY1) + 8; }

// The playhead's column there, or -1.
int playheadX(const desktop::Picture& p) {
    const int y = belowTheOverview(p.h);
    for (int x = int(viewer::kTimelineLeft) - 10; x < p.w; ++x)
        if (white(p.at(x, y))) return x;
    return -1;
}

// Whether the X0.5 speed button is lit (orange) and X1 dark, read just inside their corners.
bool halfSpeedLit(const desktop::Picture& p) {
    const auto buttons = viewer::speedButtonsAt(timelineRight(p.w));
    const auto inside = [&](const viewer::SpeedButton& b) { return p.at(int(b.x0) + 4, int(b.y0) + 4); };
    return near(inside(buttons[2]), 255, 178, 89) && !near(inside(buttons[0]), 128, 217, 153);
}

// Whether the header names a song that loads: the LOADING text, in orange above the speed buttons.
bool showsLoading(const desktop::Picture& p) {
    for (int y = 0; y < int(viewer::kSpeedTop) && y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            if (near(p.at(x, y), 255, 178, 89, 20)) return true;
    return false;
}

// Waits until two grabs a moment apart show the same, which `picture` then holds: a paused
// viewer draws nothing more once it has shown what it was last asked to.
bool settles(const desktop::Viewer& viewer, desktop::Picture& picture, double seconds) {
    desktop::Picture before;
    return waitFor(
        [&] {
            if (!viewer.grab(before)) return false;
            waitFor([] { return false; }, 0.3);
            return viewer.grab(picture) && picture.rgb == before.rgb;
        },
        seconds);
}

}  // namespace

// A viewer on a display of its own where one can be had, else on the test's DISPLAY.
struct PixelViewer {
    desktop::PrivateDisplay display;
    desktop::Viewer viewer;
    PixelViewer(const fs::path& dir, const std::vector<std::string>& args)
        : viewer(dir, args, display.name.empty() ? std::string(std::getenv("DISPLAY")) : display.name) {}
};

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
    void startPixelViewer(std::unique_ptr<PixelViewer>& pixels, desktop::Picture& picture);
    fs::path dir;
};

TEST_F(Program, ScreenshotWritesTheFrameAsRgbPng) {
    const fs::path song = writeTone(dir, "tone", 440);
    const fs::path shot = dir / "frame.png";
    const auto r = fixtures::runPlovrane(withNotes({"--shot", shot.string(), song.string()}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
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

// A folder that is not there, and a device that takes no byte (a full disk): the write is
// checked to its close, and a failed one is never reported as written.
TEST_F(Program, ScreenshotThatCannotBeWrittenFails) {
    const fs::path song = writeTone(dir, "tone", 440);
    for (const fs::path& shot : {dir / "no-such-folder" / "frame.png", fs::path("/dev/full")}) {
        SCOPED_TRACE(shot.string());
        const auto r = fixtures::runPlovrane(withNotes({"--shot", shot.string(), song.string()}));
        ASSERT_EQ(r.err.find("no song could be loaded"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("[plovrane] cannot write " + shot.string() + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("wrote"), std::string::npos);
    }
}

TEST_F(Program, ScreenshotPastTheEndShowsTheSongsEnd) {
    const fs::path song = writeTone(dir, "tone", 440);
    std::string first;
    for (const char* at : {"1000", "inf"}) {
        SCOPED_TRACE(at);
        const fs::path shot = dir / (std::string("at-") + at + ".png");
        const auto r = fixtures::runPlovrane(withNotes({"--shot", shot.string(), "--at", at, song.string()}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int w = 0, h = 0, comp = 0;
        unsigned char* pixels = stbi_load(shot.c_str(), &w, &h, &comp, 3);
        ASSERT_NE(pixels, nullptr);
        // The playhead stands at the timeline's right end, just above the status strip.
        std::vector<int> columns;
        for (int x = 0; x < w; ++x)
            if (white(pixels + (size_t(belowTheOverview(h)) * size_t(w) + size_t(x)) * 3)) columns.push_back(x);
        stbi_image_free(pixels);
        ASSERT_FALSE(columns.empty());
        const int end = int(timelineRight(w));
        EXPECT_GE(columns.front(), end - 2);
        EXPECT_LE(columns.back(), end + 1);
        // Any time past the end is the same picture.
        const std::string bytes = fixtures::readFile(shot);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first);
    }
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
    ASSERT_TRUE(desktop::songShows(viewer, loadedNow("alpha", 1), kLaterSteps));
    EXPECT_TRUE(viewer.press("n", loadedNow("beta", 1), 20)) << viewer.out();
    EXPECT_TRUE(viewer.press("p", loadedNow("alpha", 2), 20)) << viewer.out();
    // P on the first song: the last one.
    EXPECT_TRUE(viewer.press("p", loadedNow("gamma", 1), 20)) << viewer.out();
    // Each summary is a tagged line and an indented second line.
    EXPECT_NE(viewer.out().find("\n  bpm "), std::string::npos);

    ASSERT_TRUE(viewer.press("Escape", [&] { return viewer.waitExit(0); }, 30));
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}

namespace {

// Whether process `pid` has ended (gone, or a zombie waiting for its parent).
bool processEnded(int pid) {
    const std::string stat = fixtures::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

// The names of the songs in the order the frame loop took them, from its hand-over lines.
std::vector<std::string> shownSongs(const std::string& out, const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    for (size_t at = out.find("[plovrane] "); at != std::string::npos; at = out.find("[plovrane] ", at + 1))
        for (const std::string& name : names)
            if (out.compare(at + 11, name.size() + 2, name + ": ") == 0) shown.push_back(name);
    return shown;
}

}  // namespace

// N and P step from the song asked for last: a press made while a song downloads moves past it
// (the load waiting for the download gives way), and quick presses each move one song on. A
// first song that cannot be loaded is passed over without a key.
TEST_F(Program, StepsCountFromTheSongAskedForLast) {
    desktop::PrivateDisplay privateDisplay;
    const std::string displayName = privateDisplay.name.empty() ? std::string(std::getenv("DISPLAY")) : privateDisplay.name;
    {
        SCOPED_TRACE("ID1, HANG, ID3 whose second download never ends: N, N shows ID3");
        const fs::path ctl = dir / "ctl";
        fs::create_directories(ctl);
        ASSERT_TRUE(desktop::writeTone(ctl / "song.wav", 440, 30));
        const char* cacheWas = std::getenv("XDG_CACHE_HOME");
        const std::string cacheHomeWas = cacheWas ? cacheWas : "";
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        fixtures::writeStandInYtdlp(ctl, std::string(fixtures::kStandInHead) + R"sh(echo "$id $$" >> "$ctl/started"
if [ "$id" = HANG ]; then
  i=0
  while [ ! -e "$ctl/release" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
  exit 1
fi
cp "$ctl/song.wav" "$(printf '%s' "$out" | sed -e "s/%(id)s/$id/" -e 's/%(ext)s/mp3/')"
)sh");
        // However the test ends, the hung download is let go and waited for, and the
        // environment is the test program's own again.
        struct Release {
            fs::path ctl;
            std::string cacheHomeWas;
            bool hadCache;
            ~Release() {
                std::ofstream(ctl / "release") << "";
                std::istringstream started(fixtures::readFile(ctl / "started"));
                for (std::string id, pid; started >> id >> pid;)
                    EXPECT_TRUE(waitFor([&] { return processEnded(std::stoi(pid)); }, 20)) << id << " still runs";
                unsetenv("TOVASSE_YTDLP");
                if (hadCache)
                    setenv("XDG_CACHE_HOME", cacheHomeWas.c_str(), 1);
                else
                    unsetenv("XDG_CACHE_HOME");
            }
        } release{ctl, cacheHomeWas, cacheWas != nullptr};

        desktop::Viewer viewer(dir, withNotes({"--mute", "ytdl:ID1", "ytdl:HANG", "ytdl:ID3"}), displayName);
        ASSERT_GT(viewer.pid, 0);
        ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
        const std::vector<std::string> names = {"ID1", "HANG", "ID3"};
        // Two more viewers come after this one.
        ASSERT_TRUE(desktop::songShows(viewer, [&] { return !shownSongs(viewer.out(), names).empty(); }, 3 * kLaterSteps));
        ASSERT_TRUE(waitFor([&] { return count(viewer.out(), "[youtube] downloading HANG ...\n") == 1; }, 20))
            << viewer.out();
        viewer.tap("n");
        waitFor([] { return false; }, 0.5);
        viewer.tap("n");
        EXPECT_TRUE(waitFor([&] { return shownSongs(viewer.out(), names).size() >= 2; }, 60)) << viewer.out();
        EXPECT_EQ(shownSongs(viewer.out(), names), (std::vector<std::string>{"ID1", "ID3"})) << viewer.out();
        // All the while the download of HANG went on, and was not waited for.
        const std::string started = fixtures::readFile(ctl / "started");
        const size_t hang = started.find("HANG ");
        ASSERT_NE(hang, std::string::npos) << started;
        EXPECT_FALSE(processEnded(std::atoi(started.c_str() + hang + 5)));
        EXPECT_EQ(viewer.out().find("could not download"), std::string::npos);
        EXPECT_EQ(viewer.err().find("could not download"), std::string::npos) << viewer.err();
        viewer.tap("Escape");
        EXPECT_TRUE(viewer.waitExit(30)) << "ESC did not quit";
        EXPECT_EQ(viewer.status, 0) << viewer.err();
    }
    {
        SCOPED_TRACE("ten N 30 ms apart on a folder of 60 songs: the eleventh song");
        const fs::path folder = dir / "folder";
        fs::create_directories(folder);
        std::vector<std::string> names;
        for (int i = 0; i < 60; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "song%02d", i);
            names.push_back(name);
            // The songs the presses reach are long enough not to play out meanwhile.
            ASSERT_TRUE(desktop::writeTone(folder / (names.back() + ".wav"), 300.0f + 10.0f * float(i), i <= 11 ? 60 : 1));
        }
        desktop::Viewer viewer(dir, withNotes({"--mute", folder.string()}), displayName);
        ASSERT_GT(viewer.pid, 0);
        ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
        ASSERT_TRUE(desktop::songShows(viewer, [&] { return !shownSongs(viewer.out(), names).empty(); }, 2 * kLaterSteps));
        viewer.focus();
        viewer.xdotool("key --delay 30 n n n n n n n n n n");
        EXPECT_TRUE(waitFor([&] { return shownSongs(viewer.out(), names).back() == "song10"; }, 60)) << viewer.out();
        // Nothing more loads: the presses were taken once each.
        waitFor([] { return false; }, 1);
        EXPECT_EQ(shownSongs(viewer.out(), names).back(), "song10") << viewer.out();
        viewer.tap("Escape");
        EXPECT_TRUE(viewer.waitExit(30)) << "ESC did not quit";
        EXPECT_EQ(viewer.status, 0) << viewer.err();
    }
    {
        SCOPED_TRACE("an empty first song: the next one loads without a key");
        const fs::path empty = dir / "empty.wav";
        std::ofstream(empty).close();
        const fs::path good = writeTone(dir, "good", 440);
        desktop::Viewer viewer(dir, withNotes({"--mute", empty.string(), good.string()}), displayName);
        ASSERT_GT(viewer.pid, 0);
        EXPECT_TRUE(desktop::songShows(viewer, [&] { return count(viewer.out(), "[plovrane] good: ") == 1; }, kLaterSteps));
        EXPECT_NE(viewer.err().find("[library] cannot decode " + empty.string() + "\n"), std::string::npos)
            << viewer.err();
        ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
        viewer.tap("Escape");
        EXPECT_TRUE(viewer.waitExit(30)) << "ESC did not quit";
        EXPECT_EQ(viewer.status, 0) << viewer.err();
    }
}

namespace {

// The songs of the tests that watch the window's pixels, as the viewer's arguments: 90 s of
// alpha, then a short beta, which shows in the song log should a key load it.
const std::vector<std::string> kPixelSongs = {"alpha", "beta"};
std::vector<std::string> pixelSongArgs(const fs::path& dir) {
    std::vector<std::string> args = {"--mute"};
    for (size_t i = 0; i < kPixelSongs.size(); ++i) {
        const fs::path song = dir / (kPixelSongs[i] + ".wav");
        if (!desktop::writeTone(song, 330.0f + 110.0f * float(i), i == 0 ? 90 : 15)) return {};
        args.push_back(song.string());
    }
    return args;
}

// A doubled action would show a frame or so after the first one, however slow the frames are:
// waits one and a half times as long as the first took to show, and at least `least` seconds,
// by when a second one would have shown too.
void waitOutADoubledAction(std::chrono::steady_clock::duration took, double least) {
    waitFor([] { return false; }, std::max(least, 1.5 * std::chrono::duration<double>(took).count()));
}

// A state that flips on each tap: it must flip within the time limit and still be flipped once
// a doubled action would have flipped it back. `picture` is always the last grab, taken after
// the previous step had settled.
void flipsOnce(const desktop::Viewer& viewer, desktop::Picture& picture, const std::function<void()>& act,
               const std::function<bool(const desktop::Picture&)>& state, const char* what) {
    const bool before = state(picture);
    const auto acted = std::chrono::steady_clock::now();
    act();
    EXPECT_TRUE(waitFor([&] { return viewer.grab(picture) && state(picture) != before; }, 20)) << what;
    waitOutADoubledAction(std::chrono::steady_clock::now() - acted, 0.25);
    EXPECT_TRUE(viewer.grab(picture) && state(picture) != before) << what << " acted twice";
}

}  // namespace

// Taps with no hold at all reach the viewer between two of its frames. Each must act, and act
// once: watched in the song log (N, P), in the window's own pixels (SPACE, RIGHT, a click on a
// speed button) and in the process ending (ESC), five times in a row each. Each part has a
// viewer and a test of its own, so that each takes a fraction of ctest's limit on a loaded
// machine.
namespace {

// Five taps of `key` on a viewer of six songs, from the first: each tap moves one song on, to
// the next of `order`. The last song reached is the long one: it plays on while a doubled tap
// would load another.
void eachTapMovesOneSong(const fs::path& dir, std::vector<std::string> args, const char* key,
                         const std::vector<std::string>& order) {
    desktop::PrivateDisplay privateDisplay;
    // Without an X server of its own the test shares the display it was given.
    const std::string displayName = privateDisplay.name.empty() ? std::string(std::getenv("DISPLAY")) : privateDisplay.name;
    const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    args.push_back("--mute");
    for (size_t i = 0; i < names.size(); ++i) {
        const fs::path song = dir / (names[i] + ".wav");
        ASSERT_TRUE(desktop::writeTone(song, 330.0f + 110.0f * float(i), names[i] == order.back() ? 60 : 15));
        args.push_back(song.string());
    }
    desktop::Viewer viewer(dir, args, displayName);
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
    auto shown = [&] { return shownSongs(viewer.out(), names); };
    ASSERT_TRUE(desktop::songShows(viewer, [&] { return !shown().empty(); }, kLaterSteps));

    std::vector<std::string> expected = {"alpha"};
    // How long the slowest load took from its tap: a doubled tap would have shown by then.
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (const std::string& song : order) {
        const auto tapped = std::chrono::steady_clock::now();
        viewer.tap(key);
        expected.push_back(song);
        EXPECT_TRUE(waitFor([&] { return shown().size() >= expected.size(); }, 30)) << key << " did nothing: " << viewer.out();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - tapped);
    }
    ASSERT_EQ(shown().back(), order.back());
    // No tap was taken twice: a doubled one would have loaded another song by now.
    waitOutADoubledAction(slowest, 1);
    EXPECT_EQ(shown(), expected) << viewer.out();

    viewer.tap("Escape");
    EXPECT_TRUE(viewer.waitExit(60)) << "ESC did not quit";
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}

}  // namespace

TEST_F(Program, EveryTapOfNActsOnce) {
    eachTapMovesOneSong(dir, withNotes({}), "n", {"beta", "gamma", "delta", "epsilon", "zeta"});
}

// P on the first song goes round to the last.
TEST_F(Program, EveryTapOfPActsOnce) {
    eachTapMovesOneSong(dir, withNotes({}), "p", {"zeta", "epsilon", "delta", "gamma", "beta"});
}

// The pixel songs' viewer, on a display of its own where one can be had, from its start to its
// first song playing. The first frames of a song may come before it plays: each test starts
// from playing.
void Program::startPixelViewer(std::unique_ptr<PixelViewer>& pixels, desktop::Picture& picture) {
    const std::vector<std::string> args = pixelSongArgs(dir);
    ASSERT_FALSE(args.empty());
    pixels = std::make_unique<PixelViewer>(dir, withNotes(args));
    desktop::Viewer& viewer = pixels->viewer;
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
    ASSERT_TRUE(desktop::songShows(viewer, [&] { return !shownSongs(viewer.out(), kPixelSongs).empty(); }, kLaterSteps));
    ASSERT_TRUE(viewer.grab(picture)) << "cannot read the window's pixels";
    ASSERT_TRUE(waitFor([&] { return viewer.grab(picture) && showsPlaying(picture); }, 20)) << "the song does not play";
}

namespace {

// None of the taps loaded a song, and ESC ends the viewer.
void stillOnAlphaAndEndsByEscape(desktop::Viewer& viewer) {
    EXPECT_EQ(shownSongs(viewer.out(), kPixelSongs), std::vector<std::string>{"alpha"}) << viewer.out();
    viewer.tap("Escape");
    EXPECT_TRUE(viewer.waitExit(60)) << "ESC did not quit";
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}

}  // namespace

TEST_F(Program, EveryTapOfSpaceActsOnce) {
    std::unique_ptr<PixelViewer> pixels;
    desktop::Picture picture;
    ASSERT_NO_FATAL_FAILURE(startPixelViewer(pixels, picture));
    desktop::Viewer& viewer = pixels->viewer;

    for (int i = 0; i < 5; ++i) flipsOnce(viewer, picture, [&] { viewer.tap("space"); }, showsPlaying, "SPACE");
    ASSERT_TRUE(viewer.grab(picture));
    EXPECT_FALSE(showsPlaying(picture)) << "five taps of SPACE from playing end paused";

    stillOnAlphaAndEndsByEscape(viewer);
}

TEST_F(Program, EveryTapOfASeekKeyActsOnce) {
    std::unique_ptr<PixelViewer> pixels;
    desktop::Picture picture;
    ASSERT_NO_FATAL_FAILURE(startPixelViewer(pixels, picture));
    desktop::Viewer& viewer = pixels->viewer;

    viewer.tap("space");
    ASSERT_TRUE(waitFor([&] { return viewer.grab(picture) && !showsPlaying(picture); }, 20)) << "SPACE did not pause";

    // Paused, the playhead moves only by the seeks: 5 s of the 90 s song along the timeline.
    // How far the song played before the pause depends on the machine's speed, so the seeks go
    // back from the second half: five seeks forward from there could reach the end, and the
    // song after it would load.
    const float left = viewer::kTimelineLeft, width = timelineRight(picture.w) - left;
    const bool back = float(playheadX(picture)) > left + width / 2;
    const char* seek = back ? "Left" : "Right";
    for (int i = 0; i < 5; ++i) {
        const int before = playheadX(picture);
        ASSERT_GT(before, 0);
        const auto tapped = std::chrono::steady_clock::now();
        viewer.tap(seek);
        EXPECT_TRUE(waitFor([&] { return viewer.grab(picture) && playheadX(picture) != before; }, 20)) << seek << " " << i;
        waitOutADoubledAction(std::chrono::steady_clock::now() - tapped, 0.25);
        ASSERT_TRUE(viewer.grab(picture));
        EXPECT_NEAR(playheadX(picture) - before, (back ? -1 : 1) * width * 5 / 90.0, 3) << seek << " " << i;
    }

    stillOnAlphaAndEndsByEscape(viewer);
}

TEST_F(Program, EveryClickOnASpeedButtonActsOnce) {
    std::unique_ptr<PixelViewer> pixels;
    desktop::Picture picture;
    ASSERT_NO_FATAL_FAILURE(startPixelViewer(pixels, picture));
    desktop::Viewer& viewer = pixels->viewer;

    // Paused, as a still window costs the grabs the least.
    viewer.tap("space");
    ASSERT_TRUE(waitFor([&] { return viewer.grab(picture) && !showsPlaying(picture); }, 20)) << "SPACE did not pause";
    const viewer::SpeedButton half = viewer::speedButtonsAt(timelineRight(picture.w))[2];
    const int x = int((half.x0 + half.x1) / 2), y = int((half.y0 + half.y1) / 2);
    for (int i = 0; i < 5; ++i) flipsOnce(viewer, picture, [&] { viewer.click(x, y); }, halfSpeedLit, "X0.5");
    ASSERT_TRUE(viewer.grab(picture));
    EXPECT_TRUE(halfSpeedLit(picture)) << "five clicks on X0.5 from speed 1 end at 0.5";

    stillOnAlphaAndEndsByEscape(viewer);
}

// ESC ends the viewer: after each test above, and in four more that show no song, two in each
// of these tests (a viewer that a sanitizer build starts on a busy machine takes its time to map
// its window).
namespace {

void escapeEndsViewersWithoutASong(const fs::path& dir, const std::vector<std::string>& args, int first) {
    desktop::PrivateDisplay privateDisplay;
    const std::string displayName = privateDisplay.name.empty() ? std::string(std::getenv("DISPLAY")) : privateDisplay.name;
    for (int i = first; i < first + 2; ++i) {
        desktop::Viewer empty(dir, args, displayName);
        ASSERT_FALSE(empty.findWindow(60).empty()) << empty.err();
        empty.tap("Escape");
        EXPECT_TRUE(empty.waitExit(60)) << "ESC did not quit, run " << i;
        EXPECT_EQ(empty.status, 0) << empty.err();
    }
}

}  // namespace

TEST_F(Program, EveryTapOfEscapeEndsTheViewer) {
    escapeEndsViewersWithoutASong(dir, withNotes({"--mute", (dir / "missing.wav").string()}), 1);
}

TEST_F(Program, EveryTapOfEscapeEndsTheViewerAgain) {
    escapeEndsViewersWithoutASong(dir, withNotes({"--mute", (dir / "missing.wav").string()}), 3);
}

// Paused, the viewer draws nothing and sleeps between its wakes: under software GL a redraw
// of the whole window costs tens of milliseconds of CPU, so a viewer that kept drawing would
// use several cores. Measured on the viewer's own CPU time, so that other work on the machine
// does not count; the bound is generous, for sanitizer builds on a loaded machine.
TEST_F(Program, PausedViewerUsesAlmostNoCpu) {
    if (fixtures::run("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg not installed";
    desktop::PrivateDisplay privateDisplay;
    const std::string displayName = privateDisplay.name.empty() ? std::string(std::getenv("DISPLAY")) : privateDisplay.name;
    const fs::path song = dir / "tone.wav";
    ASSERT_TRUE(desktop::writeTone(song, 440, 60));
    desktop::Viewer viewer(dir, withNotes({"--mute", song.string()}), displayName);
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
    ASSERT_TRUE(desktop::songShows(viewer, [&] { return count(viewer.out(), "[plovrane] tone: ") >= 1; }, kLaterSteps));

    desktop::Picture picture;
    viewer.tap("space");
    ASSERT_TRUE(waitFor([&] { return viewer.grab(picture) && !showsPlaying(picture); }, 30)) << "SPACE did not pause";
    waitFor([] { return false; }, 0.5);  // the frame after the pause, and the grab's own stir

    const double cpu0 = viewer.cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    waitFor([] { return false; }, 5);
    const double cpu1 = viewer.cpuSeconds();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(cpu0, 0);
    ASSERT_GE(cpu1, cpu0);
    EXPECT_LT((cpu1 - cpu0) / seconds, 0.25) << "CPU seconds " << cpu1 - cpu0 << " in " << seconds << " s";

    // Still there and awake: a key acts.
    viewer.tap("space");
    EXPECT_TRUE(waitFor([&] { return viewer.grab(picture) && showsPlaying(picture); }, 30)) << "SPACE did not resume";
    viewer.tap("Escape");
    EXPECT_TRUE(viewer.waitExit(30));
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}

// In a window the size of a laptop's screen, DETAIL is there and works: UP zooms it in (what it
// shows changes while the overview stays as it was) and a click in it seeks by the place
// clicked. The panel's place comes from the frame's own layout for that height, which the
// drawing and the click both use.
TEST_F(Program, DetailZoomsAndSeeksInALaptopSizedWindow) {
    if (fixtures::run("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg not installed";
    desktop::PrivateDisplay privateDisplay;
    const std::string displayName = privateDisplay.name.empty() ? std::string(std::getenv("DISPLAY")) : privateDisplay.name;
    // Beats, onsets and a pad that changes chords: a zoom changes what DETAIL shows.
    fixtures::MusicLike shape;
    shape.rate = 22050;
    shape.seconds = 40;
    shape.channels = 2;
    shape.chordBeats = 4;
    const fs::path song = dir / "music.wav";
    ASSERT_TRUE(fixtures::writeWav(song, fixtures::musicLike(shape), 2, shape.rate));
    desktop::Viewer viewer(dir, withNotes({"--mute", song.string()}), displayName);
    ASSERT_GT(viewer.pid, 0);
    ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
    ASSERT_TRUE(desktop::songShows(viewer, [&] { return count(viewer.out(), "[plovrane] music: ") >= 1; }, kLaterSteps));

    const int w = 1366, h = 700;
    const viewer::FrameLayout layout = viewer::frameLayout(h);
    ASSERT_TRUE(layout.detail && layout.status);
    const viewer::DetailStrips& d = layout.strips;
    const float left = viewer::kTimelineLeft, W = timelineRight(w) - left;
    const int playheadColumn = int(left + 0.35f * W);
    // DETAIL's playhead, in the middle of its spectrogram strip.
    const auto detailDrawn = [&](const desktop::Picture& p) {
        for (int x = playheadColumn - 2; x <= playheadColumn + 2; ++x)
            if (white(p.at(x, int(d.sy + d.sh * 0.5f)))) return true;
        return false;
    };
    const auto rows = [](const desktop::Picture& p, float y0, float y1) {
        return std::vector<unsigned char>(p.rgb.begin() + long(size_t(y0) * size_t(p.w) * 3),
                                          p.rgb.begin() + long(size_t(y1) * size_t(p.w) * 3));
    };

    viewer.xdotool("windowsize " + viewer.window + " " + std::to_string(w) + " " + std::to_string(h));
    desktop::Picture picture;
    const auto resized = [&] { return viewer.grab(picture) && picture.w == w && picture.h == h && detailDrawn(picture); };
    ASSERT_TRUE(waitFor(resized, 30))
        << "no DETAIL in the " << w << "x" << h << " window (" << picture.w << "x" << picture.h << ")";
    viewer.tap("space");
    ASSERT_TRUE(waitFor([&] { return viewer.grab(picture) && !showsPlaying(picture); }, 30)) << "SPACE did not pause";
    desktop::Picture before;
    ASSERT_TRUE(settles(viewer, before, 30));

    viewer.tap("Up");
    EXPECT_TRUE(waitFor(
        [&] { return viewer.grab(picture) && rows(picture, d.top, d.by + 22) != rows(before, d.top, d.by + 22); }, 20))
        << "UP did not change DETAIL";
    EXPECT_TRUE(rows(picture, 0, layout.overviewY1) == rows(before, 0, layout.overviewY1)) << "the overview changed";

    // A click at 75 % of DETAIL's width seeks 40 % of its window (8 s after UP) ahead.
    const int from = playheadX(picture);
    ASSERT_GT(from, 0);
    const int clickX = int(std::lround(left + 0.75 * double(W)));
    viewer.click(clickX, int(d.ey + d.eh * 0.5f));
    EXPECT_TRUE(waitFor([&] { return viewer.grab(picture) && playheadX(picture) != from; }, 20))
        << "a click in DETAIL did not seek";
    const double seconds = ((double(clickX) - left) / double(W) - 0.35) * 8;
    EXPECT_NEAR(playheadX(picture) - from, seconds / 40 * double(W), 3);

    viewer.tap("Escape");
    EXPECT_TRUE(viewer.waitExit(30));
    EXPECT_EQ(viewer.status, 0) << viewer.err();
}

// On a paused song, a click on the timeline's last column and a drag that reaches it leave the
// song on screen and paused, at its end: with two songs the next one does not load, and a lone
// song is not loaded again. Only playing out ends a song.
TEST_F(Program, AClickAtTheTimelinesEndLeavesAPausedSongOnScreen) {
    if (fixtures::run("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg not installed";
    desktop::PrivateDisplay privateDisplay;
    const std::string displayName = privateDisplay.name.empty() ? std::string(std::getenv("DISPLAY")) : privateDisplay.name;
    const std::string alpha = writeTone(dir, "alpha", 330).string(), beta = writeTone(dir, "beta", 440).string();
    const int w = 1366, h = 700;
    const viewer::FrameLayout layout = viewer::frameLayout(h);
    const int x1 = int(timelineRight(w)), y = int(layout.spectrumTop + layout.spectrumHeight * 0.5f);
    const auto atEnd = [&](const desktop::Picture& p) { return playheadX(p) >= x1 - 2; };
    for (const std::vector<std::string>& songs : {std::vector<std::string>{alpha, beta}, {alpha}}) {
        SCOPED_TRACE(songs.size() == 2 ? "two songs" : "one song");
        std::vector<std::string> args = {"--mute"};
        args.insert(args.end(), songs.begin(), songs.end());
        desktop::Viewer viewer(dir, withNotes(args), displayName);
        ASSERT_GT(viewer.pid, 0);
        ASSERT_FALSE(viewer.findWindow(60).empty()) << viewer.err();
        const auto handOvers = [&] {
            return count(viewer.out(), "[plovrane] alpha: ") + count(viewer.out(), "[plovrane] beta: ");
        };
        // The one-song viewer comes after this one.
        ASSERT_TRUE(desktop::songShows(viewer, [&] { return handOvers() == 1; }, double(songs.size()) * kLaterSteps));

        viewer.xdotool("windowsize " + viewer.window + " " + std::to_string(w) + " " + std::to_string(h));
        // The window takes its new size before the viewer draws a frame for it, and until then
        // a click would act on the places of the frame drawn last: the status strip must show
        // the song playing where the new size puts it.
        desktop::Picture picture;
        ASSERT_TRUE(waitFor([&] { return viewer.grab(picture) && picture.w == w && picture.h == h && showsPlaying(picture); }, 30))
            << "no frame drawn at " << w << "x" << h;
        viewer.tap("space");
        const auto paused = [&] { return viewer.grab(picture) && !showsPlaying(picture) && playheadX(picture) > 0; };
        ASSERT_TRUE(waitFor(paused, 30)) << "SPACE did not pause";
        const auto shows = [&](const std::function<bool(const desktop::Picture&)>& what) {
            return waitFor([&] { return viewer.grab(picture) && what(picture); }, 20);
        };
        const auto pointer = [&](int x) {
            return "mousemove --window " + viewer.window + " " + std::to_string(x) + " " + std::to_string(y);
        };

        const std::function<void()> gestures[] = {
            [&] { viewer.click(x1, y); },
            // The viewer reads the button once a frame: the button is held at each point until the
            // picture shows the playhead there, so that a late frame still finds it down.
            [&] {
                viewer.xdotool(pointer(x1 - 400) + " mousedown 1");
                const bool pressed = shows([&](const desktop::Picture& p) { return std::abs(playheadX(p) - (x1 - 400)) <= 2; });
                EXPECT_TRUE(pressed) << "the press did not seek: " << playheadX(picture);
                if (pressed) {
                    viewer.xdotool(pointer(x1));
                    EXPECT_TRUE(shows(atEnd)) << "the drag did not reach the end: " << playheadX(picture);
                }
                viewer.xdotool("mouseup 1");
            },
        };
        for (size_t i = 0; i < std::size(gestures); ++i) {
            SCOPED_TRACE(i == 0 ? "a click" : "a drag");
            if (i == 1) {  // back to the middle with a click, so that the drag has somewhere to go
                viewer.click(int(viewer::kTimelineLeft) + (x1 - int(viewer::kTimelineLeft)) / 2, y);
                ASSERT_TRUE(shows([&](const desktop::Picture& p) { return playheadX(p) < x1 - 100; }));
            }
            gestures[i]();
            // A load that the end started would show in the header from the frame that shows the end.
            EXPECT_TRUE(shows(atEnd)) << "the playhead is not at the end: " << playheadX(picture);
            EXPECT_FALSE(showsLoading(picture)) << "a song loads";
            // Once the picture has settled the song is still there, paused, and nothing has loaded.
            ASSERT_TRUE(settles(viewer, picture, 20));
            EXPECT_TRUE(atEnd(picture)) << playheadX(picture);
            EXPECT_FALSE(showsPlaying(picture));
            EXPECT_FALSE(showsLoading(picture)) << "a song loads";
            EXPECT_EQ(handOvers(), 1u) << viewer.out();
            EXPECT_EQ(count(viewer.out(), "[library] "), 1u) << "a song loaded again: " << viewer.out();
        }
        viewer.tap("Escape");
        EXPECT_TRUE(viewer.waitExit(30));
        EXPECT_EQ(viewer.status, 0) << viewer.err();
    }
}
