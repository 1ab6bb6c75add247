// The end-to-end helpers for the real plovrane on an X display: process start with
// posix_spawn, output files, xdotool calls on the viewer's display, and its pixels read back
// through Xlib.
#include "support/desktop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "library/shell.h"
#include "support/sanitizers.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace desktop {

bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

double secondsLeft(double margin) {
    double spent = 0;
    if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info()) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        spent = double(now.count() - test->result()->start_timestamp()) / 1000;
    }
    return std::max(0.0, TEST_TIME_LIMIT - spent - margin);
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

bool writeTone(const fs::path& path, float hz, int seconds) {
    const unsigned rate = 22050;
    std::vector<float> s(size_t(rate) * size_t(seconds) * 2);
    for (size_t i = 0; i < s.size() / 2; ++i)
        s[2 * i] = s[2 * i + 1] = 0.4f * std::sin(6.2831853f * hz * float(i) / float(rate));
    return fixtures::writeWav(path, s, 2, rate);
}

PrivateDisplay::PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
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

PrivateDisplay::~PrivateDisplay() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

Viewer::Viewer(const fs::path& dir, const std::vector<std::string>& args, const std::string& display)
    : display(display), args(args), outPath(dir / "out"), errPath(dir / "err") {
    spawn();
}

void Viewer::spawn() {
    exited = false;
    status = -1;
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
    std::vector<std::string> env = fixtures::sanitizerEnvironment();
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    // The variables set here replace those of the test's own environment.
    const size_t own = env.size();
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) + 1 : std::strlen(*e));
        if (std::none_of(env.begin(), env.begin() + long(own), [&](const std::string& v) { return v.starts_with(name); }))
            env.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The viewer starts with the signals at their defaults, as from a user's shell, whatever
    // the test runner left ignored: a write past the file-size limit must not be ignored for it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid, PLOVRANE_BINARY, &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

Viewer::~Viewer() {
    if (pid > 0 && !exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string line = PLOVRANE_BINARY;
    for (const std::string& a : args) line += " " + a;
    fixtures::expectNoSanitizerReport(err(), line);
}

std::string Viewer::output() const {
    return "--- the viewer's standard output:\n" + out() + "--- its standard error:\n" + err();
}

testing::AssertionResult songShows(const Viewer& viewer, const std::function<bool()>& shown, double margin) {
    if (waitFor(shown, secondsLeft(margin))) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no song showed in time\n" << viewer.output();
}

bool Viewer::waitExit(double seconds) {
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

std::string Viewer::findWindow(double seconds) {
    int starts = 1;
    waitFor(
        [&] {
            if (starts < fixtures::kWindowTries && waitExit(0) && fixtures::windowNotSetUp(status, err())) {
                ++starts;
                spawn();
                return false;
            }
            window = run("xdotool search --all --pid " + std::to_string(pid) + " --name '^Tovasse - scope$'").out;
            window = window.substr(0, window.find('\n'));
            return !window.empty();
        },
        seconds);
    return window;
}

void Viewer::focus() const {
    // A window is found by its name as soon as it exists, which can be before it is mapped;
    // the X server refuses the focus until then. A sanitizer build on a busy machine can take
    // many seconds to map it, and a key sent before that is lost.
    waitFor([&] { return run("xdotool windowfocus --sync " + window).status == 0; }, 60);
}

void Viewer::xdotool(const std::string& arguments) const { run("xdotool " + arguments); }

fixtures::RunResult Viewer::run(const std::string& command) const {
    if (display.empty()) return fixtures::run(command);
    return fixtures::run("DISPLAY=" + shellQuote(display) + " " + command);
}

bool Viewer::press(const char* key, const std::function<bool()>& done, double seconds) {
    focus();
    xdotool(std::string("keydown ") + key);
    const bool ok = waitFor(done, seconds);
    xdotool(std::string("keyup ") + key);
    // Keys are polled once a frame: a release and the next press of the same key within
    // one slow frame would read as the key still held, so let the release be seen first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return ok;
}

void Viewer::press(const char* key) {
    press(key, [] { return false; }, 0.3);
}

void Viewer::tap(const char* key) const {
    focus();
    xdotool(std::string("key --delay 0 ") + key);
}

void Viewer::click(int x, int y) const {
    // No --sync: with the pointer already in place it waits seconds for a move that never comes.
    xdotool("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

namespace {

// The few Xlib calls of a grab, opened at run time so that the tests need neither the X
// headers nor link flags of their own: a grab through them takes milliseconds, where a
// program started for each one takes most of a second, and seconds on a loaded machine.
struct XlibGrab {
    // The head of an XImage and of XWindowAttributes (LP64 layout).
    struct Image {
        int width, height, xoffset, format;
        char* data;
        int byteOrder, bitmapUnit, bitmapBitOrder, bitmapPad, depth, bytesPerLine, bitsPerPixel;
        unsigned long redMask, greenMask, blueMask;
    };
    struct Attributes {
        int x, y, width, height;
        long rest[32];
    };
    using ErrorHandler = int (*)(void*, void*);
    void* (*openDisplay)(const char*) = nullptr;
    int (*closeDisplay)(void*) = nullptr;
    unsigned long (*defaultRootWindow)(void*) = nullptr;
    int (*getWindowAttributes)(void*, unsigned long, Attributes*) = nullptr;
    int (*translateCoordinates)(void*, unsigned long, unsigned long, int, int, int*, int*, unsigned long*) = nullptr;
    Image* (*getImage)(void*, unsigned long, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    unsigned long (*getPixel)(Image*, int, int) = nullptr;
    int (*destroyImage)(Image*) = nullptr;
    ErrorHandler (*setErrorHandler)(ErrorHandler) = nullptr;
    bool ready = false;

    XlibGrab() {
        void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        auto load = [lib](auto& f, const char* name) { f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(lib, name)); };
        load(openDisplay, "XOpenDisplay");
        load(closeDisplay, "XCloseDisplay");
        load(defaultRootWindow, "XDefaultRootWindow");
        load(getWindowAttributes, "XGetWindowAttributes");
        load(translateCoordinates, "XTranslateCoordinates");
        load(getImage, "XGetImage");
        load(getPixel, "XGetPixel");
        load(destroyImage, "XDestroyImage");
        load(setErrorHandler, "XSetErrorHandler");
        ready = openDisplay && closeDisplay && defaultRootWindow && getWindowAttributes && translateCoordinates &&
                getImage && getPixel && destroyImage && setErrorHandler;
        // A window that has gone fails the grab, not the test process.
        if (ready) setErrorHandler([](void*, void*) { return 0; });
    }
};

XlibGrab& xlibGrab() {
    static XlibGrab instance;
    return instance;
}

int lowestBit(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

bool Viewer::grab(Picture& picture) const {
    XlibGrab& x = xlibGrab();
    if (!x.ready || window.empty()) return false;
    const char* own = std::getenv("DISPLAY");
    const std::string screen = display.empty() ? std::string(own ? own : "") : display;
    void* server = x.openDisplay(screen.c_str());
    if (!server) return false;
    // The window's area of the screen, as it shows there.
    const unsigned long root = x.defaultRootWindow(server), id = std::stoul(window);
    XlibGrab::Attributes attributes{};
    int left = 0, top = 0;
    unsigned long child = 0;
    XlibGrab::Image* image = nullptr;
    if (x.getWindowAttributes(server, id, &attributes) && attributes.width > 0 && attributes.height > 0 &&
        x.translateCoordinates(server, id, root, 0, 0, &left, &top, &child))
        image = x.getImage(server, root, left, top, unsigned(attributes.width), unsigned(attributes.height), ~0UL, 2 /* ZPixmap */);
    bool ok = image && image->redMask && image->greenMask && image->blueMask;
    if (ok) {
        const int w = image->width, h = image->height;
        const int shifts[3] = {lowestBit(image->redMask), lowestBit(image->greenMask), lowestBit(image->blueMask)};
        const unsigned long masks[3] = {image->redMask, image->greenMask, image->blueMask};
        picture.w = w;
        picture.h = h;
        picture.rgb.resize(size_t(w) * size_t(h) * 3);
        unsigned char* out = picture.rgb.data();
        for (int row = 0; row < h; ++row)
            for (int column = 0; column < w; ++column) {
                const unsigned long pixel = x.getPixel(image, column, row);
                for (int c = 0; c < 3; ++c) *out++ = (unsigned char)((pixel & masks[c]) >> shifts[c]);
            }
    }
    if (image) x.destroyImage(image);
    x.closeDisplay(server);
    return ok;
}

double Viewer::cpuSeconds() const {
    // The fields after the command name, which is in parentheses and may hold spaces: utime
    // and stime are the 12th and 13th of them, in clock ticks.
    const std::string stat = fixtures::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace desktop
