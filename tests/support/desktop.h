// The real plovrane on an X display, for the end-to-end tests: a private Xvfb, the viewer in
// the background with its output in files, its window found by process id, keys sent with
// xdotool through the input focus, and polling with a time limit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace desktop {

// Polls `done` every 20 ms until it holds or `seconds` have passed; the last answer counts.
bool waitFor(const std::function<bool()>& done, double seconds);

// Seconds from now until ctest's limit ends the running test (TEST_TIME_LIMIT from its start),
// less `margin` kept for the steps still to come; never below zero.
double secondsLeft(double margin);

// How many times `what` stands in `text`, overlaps included.
size_t count(const std::string& text, const std::string& what);

// Whether the test was given an X display.
bool haveDisplay();

// A stereo 22.05 kHz tone, 15 s by default: long enough not to play out (and advance to the
// next song) while a test presses its keys, short enough to load in a fraction of a second.
bool writeTone(const std::filesystem::path& path, float hz, int seconds = 15);

// A window's pixels as the X server shows them: 8-bit RGB, top row first.
struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3; }
};

// A display of the test's own: keys reach a window through the input focus, which a window
// of another test on a shared display could take. Xvfb picks a free display number itself.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    pid_t pid = -1;
    std::string name;  // empty when no server came up
};

// plovrane running in the background, its output going to files in `dir` that the test polls.
// With an empty `display` it runs on the test's own DISPLAY.
class Viewer {
public:
    Viewer(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& display = "");
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    std::string out() const { return fixtures::readFile(outPath); }
    std::string err() const { return fixtures::readFile(errPath); }
    // Both, each under a heading, for a failure message.
    std::string output() const;

    // Polls for the end of the process; true when it exited within `seconds`.
    bool waitExit(double seconds);

    // The id of the viewer's own window (found by process id), or empty. A viewer that could
    // not set its window up is started again, up to three times in all.
    std::string findWindow(double seconds);

    // Keys go through the input focus: the window takes it first, so that xdotool sends real
    // key events (events sent to an unfocused window lose their releases in the window
    // library, and a repeated key then never acts).
    void focus() const;
    void xdotool(const std::string& arguments) const;
    // A command line run on the viewer's display.
    fixtures::RunResult run(const std::string& command) const;

    // Holds the key down until `done` holds, or for `seconds`: the viewer reads its keys once a
    // frame, and a frame may come late on a busy machine.
    bool press(const char* key, const std::function<bool()>& done, double seconds);
    void press(const char* key);
    // A tap with no hold at all: the press and the release reach the window together, so a
    // viewer that only looked at the key state once a frame would never see it.
    void tap(const char* key) const;
    // A click of the left button at (x, y) in the window, pressed and released at once.
    void click(int x, int y) const;
    // The window's pixels, read off the display; false when that cannot be done here.
    bool grab(Picture& picture) const;
    // The CPU time the viewer's process has used so far, user and system, in seconds (from
    // /proc): its own share, whatever else the machine is busy with. Negative when unknown.
    double cpuSeconds() const;

    pid_t pid = -1;
    int status = -1;
    std::string window;

private:
    void spawn();

    std::string display;
    std::vector<std::string> args;
    std::filesystem::path outPath, errPath;
    bool exited = false;
};

// Waits for the viewer to show its song (`shown`) as long as ctest's limit leaves after `margin`
// seconds for the test's own later steps. Each test makes its own song, so one that does not
// show is a fault or a hung viewer: the failure carries the viewer's output, while there is
// still time to give it.
testing::AssertionResult songShows(const Viewer& viewer, const std::function<bool()>& shown, double margin);

}  // namespace desktop
