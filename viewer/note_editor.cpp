// The note editor: A opens a one-line editor at the play position (and pauses), typed text
// goes in as UTF-8, ENTER appends the note to the notes file and ESC drops it. A note is
// reported as saved only when its whole line reached the file; otherwise the log keeps its
// text and the header says it was not saved. Main thread only (inside glfwPollEvents).
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "viewer/notes.h"
#include "viewer/scope.h"

namespace viewer {

namespace {

constexpr size_t kNoteTextLimit = 400;

// The song a note is about: the one captured when the editor opened, or, for a save that
// did not come through the editor, the song on screen.
struct NoteSong {
    const Track* track = nullptr;
    const Scene* scene = nullptr;
    std::string key;
};

// The key recorded when the track on screen was handed over: after a failed load `current`
// names the entry that failed, while the track and its notes are still the earlier song's.
std::string keyOnScreen(const Scope& scope) { return scope.trackKey; }

NoteSong noteSongOf(const Scope& scope) {
    if (scope.noteTrack) return {scope.noteTrack.get(), &scope.noteScene, scope.noteSong};
    return {scope.track.get(), &scope.scene, keyOnScreen(scope)};
}

// A hand-made scene may hold no phase; then the note reads as one calm phase.
ScenePhase phaseAt(const Scene& scene, double t) {
    if (scene.phases.empty()) return ScenePhase{};
    return scene.phases[size_t(phaseIndexAt(scene, t))];
}

void appendUtf8(std::string& text, unsigned int c) {
    if (c < 0x80) {
        text += char(c);
    } else if (c < 0x800) {
        text += char(0xC0 | (c >> 6));
        text += char(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
        text += char(0xE0 | (c >> 12));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    } else {
        text += char(0xF0 | (c >> 18));
        text += char(0x80 | ((c >> 12) & 0x3F));
        text += char(0x80 | ((c >> 6) & 0x3F));
        text += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

void Scope::noteChar(unsigned int codepoint) {
    // The key that opened the note types nothing, its repeats included, until it is let go.
    if (input.heldOpener >= 0 && input.typingKey == input.heldOpener) return;
    if (!noteMode) {
        if ((codepoint != 'A' && codepoint != 'a') || !track) return;
        // Keys pressed before this A, in the same frame, act first, in the order made (a SPACE
        // then pauses before the note keeps the pause state). After an ESC the loop ends.
        if (!pollKeys()) {
            input.keyPresses = {GLFW_KEY_ESCAPE};
            return;
        }
        input.heldOpener = input.typingKey;
        noteMode = true;
        noteText.clear();
        noteAt = player.positionSeconds();
        noteTrack = track;
        noteSong = keyOnScreen(*this);
        noteScene = scene;
        pausedBeforeNote = paused;
        paused = true;
        player.paused.exchange(true);
        return;
    }
    if (codepoint <= 31 || noteText.size() >= kNoteTextLimit) return;
    appendUtf8(noteText, codepoint);
}

void Scope::noteKey(int key, int action) {
    if (!noteMode || action == GLFW_RELEASE) return;
    switch (key) {
        case GLFW_KEY_ENTER:
        case GLFW_KEY_KP_ENTER:
            saveNote();
            [[fallthrough]];
        case GLFW_KEY_ESCAPE:
            noteMode = false;
            paused = pausedBeforeNote;
            player.paused.exchange(pausedBeforeNote);
            // The captured song is only needed while typing; an old track must not stay in memory.
            noteTrack.reset();
            noteScene = Scene{};
            break;
        case GLFW_KEY_BACKSPACE:
            while (!noteText.empty()) {
                const unsigned char last = static_cast<unsigned char>(noteText.back());
                noteText.pop_back();
                if ((last & 0xC0) != 0x80) break;
            }
            break;
        default:
            break;
    }
}

void Scope::keyEvent(int key, int scancode, int action) {
    if (action != GLFW_RELEASE) {
        input.typingKey = scancode;
    } else if (scancode == input.heldOpener) {
        input.heldOpener = -1;
    }
    recordKey(key, action);  // before the note sees it: the ESC that closes a note is the note's
    noteKey(key, action);
}

void Scope::drawNoteEditor(int w, int h) {
    Renderer& r = renderer;
    r.rect(0, 0, float(w), float(h), {0, 0, 0, 0.45f});

    const float bw = std::min(float(w) - 80, 1100.0f);
    const float x = (float(w) - bw) * 0.5f;
    const float y0 = 0.5f * float(h) - 60;
    r.rect(x, y0, bw, 120, palettePanel);
    r.rect(x, y0, 6, 120, paletteAccent);

    const NoteSong song = noteSongOf(*this);
    const char* kind = "?";
    if (song.track && !song.track->analysis.segments.empty()) {
        const Analysis& analysis = song.track->analysis;
        kind = sectionName(analysis.segments[size_t(segmentAt(analysis, noteAt))].kind);
    }
    const char* level = phaseLevelText(song.scene ? phaseAt(*song.scene, noteAt).level : CALM);
    const std::string heading =
        "NOTE AT " + formatTime(noteAt) + "   (SCENE " + level + ", " + kind + ")";
    r.text(heading, x + 22, y0 + 14, 1.5f, paletteAccent);

    // A long text scrolls: characters leave at the front until the end and the cursor fit.
    std::string shown = foldToAscii(noteText);
    while (!shown.empty() && textWidth(shown + "_", 2.0f) > bw - 44) shown.erase(0, 1);
    const bool cursorOn = static_cast<long long>(2 * glfwGetTime()) % 2 == 1;
    r.text(shown + (cursorOn ? "_" : " "), x + 22, y0 + 46, 2, paletteText);

    r.text("ENTER SAVE   ESC CANCEL   (" + foldToAscii(notesPath) + ")", x + 22, y0 + 96, 1.2f, paletteDim);
}

void Scope::saveNote() {
    const NoteSong song = noteSongOf(*this);
    if (!song.track || noteText.empty()) return;
    const Track& t = *song.track;
    const double at = noteAt;

    const ScenePhase phase = phaseAt(*song.scene, at);
    Segment segment{0, 0, VERSE, 0, 0.5f, 0};
    if (!t.analysis.segments.empty()) segment = t.analysis.segments[size_t(segmentAt(t.analysis, at))];

    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(notesPath).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);  // the open decides

    char date[32] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now)) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", local);

    const std::string line = noteLine(song.key, at, noteText, t.title, date, t.analysis, *song.scene, phase, segment);
    if (!appendNoteLine(notesPath, line)) {
        // The text goes to the log so that the user can still copy it from there.
        std::fprintf(stderr, "[plovrane] cannot write %s\n", notesPath.c_str());
        if (ec) std::fprintf(stderr, "[plovrane] cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        std::fprintf(stderr, "[plovrane] note not saved at %s: %s\n", formatTime(at).c_str(), noteText.c_str());
        flashText = "NOTE NOT SAVED AT " + formatTime(at);
        flashUntil = glfwGetTime() + 2.5;
        return;
    }

    // Its marker belongs on the song it was written for, which may no longer be on screen.
    if (&t == track.get()) notes.push_back({at, noteText});
    std::printf("[plovrane] note at %s: %s\n", formatTime(at).c_str(), noteText.c_str());
    flashText = "NOTE SAVED AT " + formatTime(at);
    flashUntil = glfwGetTime() + 2.5;
}

void onChar(GLFWwindow* window, unsigned int codepoint) {
    if (!window) return;
    if (auto* scope = static_cast<Scope*>(glfwGetWindowUserPointer(window))) scope->noteChar(codepoint);
}

void onKey(GLFWwindow* window, int key, int scancode, int action, int) {
    if (!window) return;
    if (auto* scope = static_cast<Scope*>(glfwGetWindowUserPointer(window))) scope->keyEvent(key, scancode, action);
}

}  // namespace viewer
