// The window half of the viewer: the GLFW window and GL context, the frame loop with its
// keys and mouse (acting on each press the window library reported, so that a tap shorter
// than a frame still counts), paced so that a still picture is not redrawn, the background
// song load, sample starts, the advance at a song's end and the screenshot. Everything runs on the main thread except
// the load task, which only reads its copied arguments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <stb_image_write.h>

#include "library/youtube.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

constexpr int frameLoopKeys[] = {
    GLFW_KEY_ESCAPE, GLFW_KEY_SPACE, GLFW_KEY_N, GLFW_KEY_P, GLFW_KEY_RIGHT, GLFW_KEY_LEFT,
    GLFW_KEY_UP,     GLFW_KEY_DOWN,  GLFW_KEY_1, GLFW_KEY_2, GLFW_KEY_3,     GLFW_KEY_4,
};

bool inside(double x, double y, float x0, float y0, float x1, float y1) {
    return x0 <= x && x <= x1 && y0 <= y && y <= y1;
}

// Writes `bytes` as the whole file. stb's own file writer does not check its writes, so a
// full disk (or /dev/full) would pass for a written screenshot; here every write and the
// close are checked.
bool writeWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n == 0 || errno != EINTR)
            ok = false;
    }
    return close(fd) == 0 && ok;
}

// Reads the back buffer and writes it top row first as an 8-bit RGB PNG, encoded in memory.
bool writeScreenshot(const std::string& path, int w, int h) {
    const size_t rowBytes = size_t(w) * 3;
    std::vector<unsigned char> bottomUp(rowBytes * size_t(h));
    std::vector<unsigned char> topDown(bottomUp.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, bottomUp.data());
    for (int r = 0; r < h; ++r)
        std::copy_n(bottomUp.begin() + ptrdiff_t(size_t(h - 1 - r) * rowBytes), rowBytes,
                    topDown.begin() + ptrdiff_t(size_t(r) * rowBytes));
    std::vector<unsigned char> png;
    auto append = [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<unsigned char>*>(context);
        const auto* bytes = static_cast<const unsigned char*>(data);
        out->insert(out->end(), bytes, bytes + size);
    };
    if (!stbi_write_png_to_func(append, &png, w, h, 3, topDown.data(), int(rowBytes))) return false;
    return writeWholeFile(path, png);
}

// The window library's last error, for the line that says why the window could not be opened.
std::string& windowError() {
    static std::string& text = *new std::string;
    return text;
}

void rememberWindowError(int, const char* description) { windowError() = description ? description : ""; }

int windowNotOpened(const std::string& why) {
    std::fprintf(stderr, "[plovrane] could not open the window: %s\n", why.empty() ? "unknown error" : why.c_str());
    return 1;
}

}  // namespace

void Scope::load(int index) {
    if (songs.empty()) return;
    const int32_t n = int32_t(songs.size());
    const int32_t wrapped = ((index % n) + n) % n;
    requested = wrapped;
    if (loadFuture.valid()) {
        // Started when the running load is taken; a load still waiting for a download gives way.
        if (wrapped != loading && loadGiveWay) askToGiveWay(*loadGiveWay);
        return;
    }
    loading = wrapped;
    SongEntry entry = songs[size_t(wrapped)];
    loadingName = displayNameOf(entry);
    const unsigned int sampleRate = player.sampleRate;
    loadGiveWay = std::make_shared<GiveWay>();
    try {
        loadFuture = std::async(std::launch::async, [entry, sampleRate, giveWay = loadGiveWay] {
            return loadTrack(entry, sampleRate, 0, giveWay.get());
        });
    } catch (const std::exception& e) {
        // No thread could be started: nothing is in flight, the song on screen stays.
        std::fprintf(stderr, "[plovrane] loading failed: %s\n", e.what());
    }
}

bool Scope::takeFinishedLoad() {
    if (!loadFuture.valid()) return false;
    if (loadFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    // A load that gave way neither failed nor showed its song: the song on screen stays current.
    const bool gaveWay = loadGiveWay && loadGiveWay->given;
    if (!gaveWay) current = loading;
    std::shared_ptr<Track> loaded;
    try {
        loaded = loadFuture.get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[plovrane] loading failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[plovrane] loading failed: unknown error\n");
    }
    onLoaded(loaded);
    if (!loaded && !gaveWay) {
        if (failedSongs.size() != songs.size()) failedSongs.assign(songs.size(), false);
        failedSongs[size_t(loading)] = true;
    }
    // A load that gave way is started again when the requests came back to its song. With no
    // song on screen a failed one is passed over, as one that played to its end, until every
    // song has failed once.
    if (requested != loading || gaveWay)
        load(requested);
    else if (!track && !loaded && !everySongFailed())
        load(current + 1);

    const int32_t n = int32_t(songs.size());
    std::vector<std::string> neighbours;
    for (int32_t i : {((current + 1) + n) % n, ((current - 1) + n) % n})
        if (isYoutubeEntry(songs[size_t(i)])) neighbours.push_back(songs[size_t(i)]);
    if (!neighbours.empty()) prefetchYoutubeAudio(neighbours);
    return true;
}

void Scope::playSample(int index) {
    if (index < 0 || size_t(index) >= picks.size()) return;
    player.playClip(picks[size_t(index)].clip, 1.0f);
    if (sampleStartedAt.size() < picks.size()) sampleStartedAt.resize(picks.size(), -1.0);
    sampleStartedAt[size_t(index)] = glfwGetTime();
}

int32_t Scope::stepOrigin() const { return loadFuture.valid() ? requested : current; }

bool Scope::everySongFailed() const {
    return !songs.empty() && failedSongs.size() == songs.size() &&
           std::all_of(failedSongs.begin(), failedSongs.end(), [](bool failed) { return failed; });
}

void Scope::advanceAtEnd() {
    // Only once per end: a request made meanwhile (N, P) is the one the next load starts.
    if (track && player.finished() && !loadFuture.valid()) load(current + 1);
}

bool Scope::keyPressed(int key) {
    switch (key) {
        case GLFW_KEY_ESCAPE:
            return false;
        case GLFW_KEY_SPACE:
            paused = !paused;
            player.paused.exchange(paused);
            break;
        case GLFW_KEY_N:
            load(stepOrigin() + 1);
            break;
        case GLFW_KEY_P:
            load(stepOrigin() - 1);
            break;
        case GLFW_KEY_RIGHT:
            if (track) player.seek(player.positionSeconds() + 5.0);
            break;
        case GLFW_KEY_LEFT:
            if (track) player.seek(player.positionSeconds() - 5.0);
            break;
        case GLFW_KEY_UP:
            zoomSeconds = 0.5f * zoomSeconds > 4 ? 0.5f * zoomSeconds : 4;
            break;
        case GLFW_KEY_DOWN:
            zoomSeconds = std::min(2 * zoomSeconds, 64.0f);
            break;
        case GLFW_KEY_1:
        case GLFW_KEY_2:
        case GLFW_KEY_3:
        case GLFW_KEY_4:
            playSample(key - GLFW_KEY_1);
            break;
        default:
            break;
    }
    return true;
}

void Scope::recordKey(int key, int action) {
    // A press counts by the moment it was made: one made while a note is typed, the ESC or
    // ENTER that closes it included, is part of the note, however soon the note closes.
    if (action != GLFW_PRESS) return;
    input.changed = true;
    if (noteMode) return;
    if (std::find(std::begin(frameLoopKeys), std::end(frameLoopKeys), key) == std::end(frameLoopKeys)) return;
    input.keyPresses.push_back(key);
}

void Scope::recordClick(int button, int action, double x, double y) {
    if (button != GLFW_MOUSE_BUTTON_LEFT || action != GLFW_PRESS) return;
    input.clicks.emplace_back(x, y);
    input.changed = true;
}

bool Scope::pollKeys() {
    // Keys held from a note make no new press, so nothing typed acts here once it closes.
    std::vector<int> presses;
    presses.swap(input.keyPresses);
    for (int key : presses)
        if (!keyPressed(key)) return false;
    return true;
}

void Scope::handleMouse(double x, double y, bool newPress) {
    if (!track) return;
    if (newPress) {
        // A click inside two boxes acts on both.
        for (size_t i = 0; i < sampleBoxes.size(); ++i) {
            const ClickBox& b = sampleBoxes[i];
            if (inside(x, y, b.x0, b.y0, b.x1, b.y1)) playSample(int(i));
        }
        for (const SpeedButton& b : speedButtons) {
            if (!inside(x, y, b.x0, b.y0, b.x1, b.y1)) continue;
            float s = b.speed;
            if (s == player.targetSpeed.load()) s = 1.0f;  // clicking the speed in force returns to 1
            player.rampSeconds.exchange(0.0f);
            player.targetSpeed.exchange(s);
        }
    }
    if (!(timelineX0 <= x && x <= timelineX1) || !(timelineX1 > timelineX0)) return;
    const double fraction = (x - timelineX0) / (timelineX1 - timelineX0);
    const double frames = double(track->samples.size() / 2);
    // A click or a drag lands at most on the song's last frame: a song ends only by playing
    // out, so a press at the timeline's right end leaves a paused song on screen, paused.
    const auto seekTo = [&](double seconds) { player.seek(std::min(seconds, (frames - 1) / track->sampleRate)); };
    if (overviewY0 <= y && y <= overviewY1) {
        seekTo(fraction * (frames / track->sampleRate));
    } else if (newPress && detailY0 <= y && y <= detailY1) {
        seekTo(fraction * zoomSeconds + detailStart);
    }
}

int Scope::runWindow(Options& options, int startIndex) {
    const bool shotMode = !options.shotPath.empty();
    glfwSetErrorCallback(rememberWindowError);
    if (!glfwInit()) return windowNotOpened(windowError());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, 1);
    glfwWindowHint(GLFW_SAMPLES, 4);
    if (shotMode || options.hiddenOption) glfwWindowHint(GLFW_VISIBLE, 0);
    window = glfwCreateWindow(1680, 960, "Tovasse - scope", nullptr, nullptr);
    if (!window) return windowNotOpened(windowError());
    glfwMakeContextCurrent(window);
    glfwSwapInterval(shotMode ? 0 : 1);
    if (gladLoadGL(glfwGetProcAddress) == 0) return windowNotOpened("the OpenGL 3.3 entry points could not be loaded");
    glGetError();

    renderer.setup();
    player.open();  // without a device the viewer runs silent
    player.muted.exchange(shotMode || options.muteOption);
    glfwSetWindowUserPointer(window, this);
    glfwSetCharCallback(window, onChar);
    glfwSetKeyCallback(window, onKey);
    glfwSetMouseButtonCallback(window, onMouseButton);
    glfwSetCursorPosCallback(window, onCursorPos);
    glfwSetWindowRefreshCallback(window, onWindowRefresh);
    glfwSetFramebufferSizeCallback(window, onFramebufferSize);
    load(startIndex);

    bool pendingAt = options.startAt >= 0;
    bool mouseWasDown = false;
    int status = 0;
    FramePlan plan;  // the first pass starts at once and draws: the window has never been drawn
    FrameCue cue;
    input.changed = true;
    bool flashDrawn = false;

    while (!glfwWindowShouldClose(window)) {
        // Until the first track arrives a screenshot has nothing to show: wait for the load
        // rather than draw, which under software GL takes CPU away from the analysis.
        if (shotMode && !track && loadFuture.valid()) loadFuture.wait_for(std::chrono::milliseconds(50));
        if (!shotMode) waitForPass(plan);
        glfwPollEvents();

        const bool took = takeFinishedLoad();
        if (took) {
            if (shotMode) {
                // A time past the end (or infinite) shows the song's end, where a seek would stop.
                shotTime = options.startAt;
                if (track) shotTime = std::min(shotTime, double(track->samples.size() / 2) / track->sampleRate);
                player.paused.exchange(true);
            } else if (pendingAt && track) {
                player.seek(options.startAt);
                pendingAt = false;  // a failed load leaves it for the next one that yields a track
            }
        }
        if (shotMode && !track && !loadFuture.valid()) {
            std::fprintf(stderr, "[plovrane] no song could be loaded for the screenshot\n");
            status = 1;
            break;
        }
        if (shotMode && !track) continue;

        if (!pollKeys()) break;

        // Each press acts where it was made; a button still held drags the overview seek along.
        const bool pressed = glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS;
        std::vector<std::pair<double, double>> clicks;
        clicks.swap(input.clicks);
        if (track) {
            int ww = 0, wh = 0, fw = 0, fh = 0;
            glfwGetWindowSize(window, &ww, &wh);
            glfwGetFramebufferSize(window, &fw, &fh);
            const double sx = double(fw) / std::max(ww, 1), sy = double(fh) / std::max(wh, 1);
            for (const auto& [cx, cy] : clicks) handleMouse(sx * cx, sy * cy, true);
            if (pressed) {
                double cx = 0, cy = 0;
                glfwGetCursorPos(window, &cx, &cy);
                handleMouse(sx * cx, sy * cy, clicks.empty() && !mouseWasDown);
            }
        }

        advanceAtEnd();
        mouseWasDown = pressed;

        if (!shotMode) {
            cue.now = glfwGetTime();
            const bool flashOn = cue.now < flashUntil;
            cue.moving = screenMoves(cue.now, pressed);
            cue.changed = input.changed || took || flashOn != flashDrawn;
            cue.loadInFlight = loadFuture.valid();
            cue.flashUntil = flashUntil;
            plan = planFrame(cue);
            if (!plan.draw) continue;  // the picture on screen is still right
            cue.lastFrame = cue.now;
            cue.movedLastFrame = cue.moving;
            flashDrawn = flashOn;
            input.changed = false;
        }

        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        // No clear: the frame paints its own background over the whole framebuffer.
        glDisable(GL_DEPTH_TEST);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        drawFrame(w, h);

        if (shotMode && track) {
            if (writeScreenshot(options.shotPath, w, h)) {
                std::printf("[plovrane] wrote %s\n", options.shotPath.c_str());
            } else {
                std::fprintf(stderr, "[plovrane] cannot write %s\n", options.shotPath.c_str());
                status = 1;
            }
            break;  // the frame is not presented
        }
        glfwSwapBuffers(window);
    }

    player.close();
    glfwDestroyWindow(window);
    window = nullptr;
    glfwTerminate();
    return status;
}

void onMouseButton(GLFWwindow* window, int button, int action, int) {
    if (!window) return;
    auto* scope = static_cast<Scope*>(glfwGetWindowUserPointer(window));
    if (!scope) return;
    // The live cursor may have moved on since the press was queued; the tracked one has not.
    auto [x, y] = scope->input.cursor;
    if (!scope->input.cursorKnown) glfwGetCursorPos(window, &x, &y);
    scope->recordClick(button, action, x, y);
}

// A part of the window to draw again, or a new size: the next pass draws.
void onWindowRefresh(GLFWwindow* window) {
    if (!window) return;
    if (auto* scope = static_cast<Scope*>(glfwGetWindowUserPointer(window))) scope->input.changed = true;
}

void onFramebufferSize(GLFWwindow* window, int, int) { onWindowRefresh(window); }

void onCursorPos(GLFWwindow* window, double x, double y) {
    if (!window) return;
    if (auto* scope = static_cast<Scope*>(glfwGetWindowUserPointer(window))) {
        scope->input.cursor = {x, y};
        scope->input.cursorKnown = true;
    }
}

}  // namespace viewer
