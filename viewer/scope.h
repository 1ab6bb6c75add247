// The viewer object: every piece of viewer state, the start-up, the frame loop and the
// panels that draw from it. Exactly one exists; main builds it and the process ends with
// _Exit, so its destructor never runs on a normal exit.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "analysis/picks.h"
#include "analysis/scene.h"
#include "library/track.h"
#include "viewer/player.h"
#include "viewer/renderer.h"

struct GLFWwindow;

namespace viewer {

struct NoteRecord {
    double at = 0;
    std::string text;
};

struct ClickBox {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct SpeedButton {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float speed = 1;
};

// The option values that start-up reads and the frame loop uses.
struct Options {
    double startAt = -1;
    std::string shotPath;
    std::string songChoice;
    bool muteOption = false;
    bool hiddenOption = false;
    bool shuffleOption = false;
    std::vector<std::string> songArgs;
};

// What the window library reported of the frame-loop keys and the left button, kept until the
// frame loop reads it: a tap that goes down and up between two frames still acts, once per
// press and in the order made. Also which key types the next character, and the key that
// opened the note while it is still held.
struct InputEdges {
    std::vector<int> keyPresses;                    // GLFW key codes, one per press
    std::vector<std::pair<double, double>> clicks;  // the cursor at each press, window coordinates
    // The cursor as of the last event handled: where a press in the same batch of events was made.
    std::pair<double, double> cursor;
    bool cursorKnown = false;
    // Input or a window event (a key, a click, a resize, a part of the window to draw again)
    // since the last frame was drawn: the screen may have to change.
    bool changed = false;
    // Scancodes, -1 for none: the key pressed or repeated last (a character comes right after
    // the key event that makes it), and the one whose A opened a note, until it is released.
    int typingKey = -1;
    int heldOpener = -1;
};

// The frame loop draws at most this often, whatever the swap interval does...
constexpr double kFrameInterval = 1.0 / 60;
// ...looks whether a running load has finished at least this often while nothing moves...
constexpr double kLoadPollInterval = 0.1;
// ...and wakes at least this often otherwise.
constexpr double kIdleWake = 0.25;

// What the frame loop knows at the end of a pass, when it decides whether to draw.
struct FrameCue {
    double now = 0;               // the clock (glfwGetTime)
    double lastFrame = -1e300;    // when the last frame drawn was decided on; long ago before the first
    bool moving = false;          // playing, a clip sounding, a note open or the left button held
    bool movedLastFrame = false;  // the last frame drawn was drawn moving
    bool changed = false;         // input, a window event, a load taken or the flash going on or off
    bool loadInFlight = false;
    double flashUntil = 0;        // the flash shows until then
};

// The decision: draw now or not, and when the next pass starts: no earlier than `notBefore`,
// and no later than `notAfter`; input between the two starts it at once.
struct FramePlan {
    bool draw = false;
    double notBefore = 0;
    double notAfter = 0;
};

FramePlan planFrame(const FrameCue& cue);

// The frame's rows and panels, top to bottom. Each height and gap stands here once; every top,
// sum and share is derived from them, so that a row's height changes in one line. SPECTRUM and
// ENERGY of the overview and DETAIL's spectrogram and energy strips have these heights in a
// window of kFullHeight pixels and follow the window's height (frameLayout).
constexpr float kFullHeight = 960;
// The overview, from its seek area's top: TIME, STRUCTURE, PHASES, PULSES, SPECTRUM, ENERGY, BARS.
constexpr float kTimeTop = 90, kTimeHeight = 18, kTimeGap = 4;  // the gap under TIME
constexpr float kStructureHeight = 50, kPhasesHeight = 30, kPulsesHeight = 16;
constexpr float kSpectrumHeight = 110, kEnergyHeight = 80, kBarsHeight = 14;
constexpr float kRowGap = 8;  // between the rows from STRUCTURE down
constexpr float kStructureTop = kTimeTop + kTimeHeight + kTimeGap;
constexpr float kPhasesTop = kStructureTop + kStructureHeight + kRowGap;
constexpr float kPulsesTop = kPhasesTop + kPhasesHeight + kRowGap;
constexpr float kSpectrumTop = kPulsesTop + kPulsesHeight + kRowGap;
// The playhead and the note lines reach this far above and below the overview's rows.
constexpr float kOverviewLinesReach = 10;
// The panels under the overview, each with the gap above it.
constexpr float kStatusGap = 22, kStatusHeight = 70;
constexpr float kSamplesGap = 16, kSamplesHeight = 46;
constexpr float kDetailGap = 22;
// Under the tall rows down to DETAIL's top: the gaps and BARS, the status strip and SAMPLES.
constexpr float kDetailTopBelowTallRows =
    kRowGap + kRowGap + kBarsHeight + kStatusGap + kStatusHeight + kSamplesGap + kSamplesHeight + kDetailGap;
// DETAIL's strips: sections, spectrogram, energy and the beat ruler, with a gap between each two;
// the spectrogram takes a share of the panel and both middle strips keep a least height.
constexpr float kDetailSectionsHeight = 20, kDetailRulerHeight = 22, kDetailStripGap = 6;
constexpr float kDetailSpectrumShare = 0.45f, kDetailSpectrumLeast = 60, kDetailEnergyLeast = 50;
// DETAIL's playhead and note lines reach this far above and below its strips.
constexpr float kDetailLinesReach = 6;
// DETAIL's note labels stand on the spectrogram strip's top edge, the text this far down in them.
constexpr float kDetailNoteLabelHeight = 20, kDetailNoteLabelTextDown = 4;
// DETAIL's strips and gaps apart from the spectrogram and energy strips, down to the end of its lines.
constexpr float kDetailFixed = kDetailSectionsHeight + 3 * kDetailStripGap + kDetailRulerHeight + kDetailLinesReach;
// The lines at the bottom, measured from the window's bottom edge: the legend on its own line,
// and the line of the colour key and the help; in a full-height window DETAIL's lines end
// kDetailBottom above the bottom edge.
constexpr float kLegendFromBottom = 50, kKeyLineFromBottom = 26, kDetailBottom = 70;
// Room kept free above the lines at the bottom and between the panels stacked over them.
constexpr float kPanelGap = 6;

// The DETAIL panel's strips for a panel from `top` down to `bottom`: the tops and heights of the
// spectrogram and energy strips and the top of the beat ruler. Short panels
// keep minimum strip heights and so run past `bottom`.
struct DetailStrips {
    float top = 0, sy = 0, sh = 0, ey = 0, eh = 0, by = 0;
};

class Scope {
public:
    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    std::string notesPath;
    std::vector<NoteRecord> notes;
    bool notesTooLargeSaid = false;
    bool noteMode = false;
    bool pausedBeforeNote = false;
    std::string noteText;
    double noteAt = 0;
    // The song a note belongs to, fixed when the editor opens like `noteAt`: a load that
    // finishes while the note is typed must not move the note onto the next song.
    std::shared_ptr<Track> noteTrack;
    std::string noteSong;
    Scene noteScene;
    std::string flashText;
    double flashUntil = 0;
    GLFWwindow* window = nullptr;
    Renderer renderer;
    AudioPlayer player;
    std::vector<SongEntry> songs;
    int32_t current = 0;
    int32_t requested = 0;
    int32_t loading = 0;
    std::string loadingName;
    std::shared_ptr<Track> track;
    std::string trackKey;  // key of the song on screen; a failed load moves `current` but not this
    std::future<std::shared_ptr<Track>> loadFuture;
    // Asks the load in flight to give way when another song is requested meanwhile.
    std::shared_ptr<GiveWay> loadGiveWay;
    // Which songs have failed to load, one flag per song; empty until the first failure.
    std::vector<bool> failedSongs;
    Scene scene;
    uint32_t spectrogramTexture = 0;
    int32_t spectrogramColumns = 0;
    std::vector<float> loudnessCurve;
    std::vector<float> onsetCurve;
    std::vector<float> intensityCurve;
    bool paused = false;
    std::vector<SamplePick> picks;
    std::vector<ClickBox> sampleBoxes;
    std::vector<SpeedButton> speedButtons;
    std::vector<double> sampleStartedAt;
    InputEdges input;
    float zoomSeconds = 16;
    double shotTime = -1;
    float timelineX0 = 0;
    float timelineX1 = 1;
    float overviewY0 = 0;
    float overviewY1 = 0;
    float detailY0 = 0;
    float detailY1 = 0;
    float detailStart = 0;

    // Start-up: options, song list, shuffle, --song; then the window and the frame loop.
    int run(int argc, char** argv);
    // The window, GL set-up and frame loop, after start-up picked the start index.
    int runWindow(Options& options, int startIndex);

    void load(int index);
    // Where N and P step from: the song asked for last while a load runs, else the one on screen.
    int32_t stepOrigin() const;
    // Every song has failed to load at least once.
    bool everySongFailed() const;
    // Asks for the next song when the one on screen has played to its end and nothing loads.
    void advanceAtEnd();
    // Whether the picture changes by itself from frame to frame: a song playing (not paused,
    // not at its end), a clip sounding, a note open or the left button held.
    bool screenMoves(double now, bool buttonHeld) const;
    // Takes a finished load without waiting: moves `current` (unless the load gave way), hands
    // the track over, starts a request that waited (or, with no song on screen, the song after
    // a failed one) and queues the neighbours' downloads. False when none was ready.
    bool takeFinishedLoad();
    // A new press of a frame-loop key (GLFW key code); false for ESC, which ends the loop.
    bool keyPressed(int key);
    // Records a press of a frame-loop key (GLFW key code and action, from the key callback);
    // repeats and releases are not presses, nor is anything pressed while a note is typed.
    void recordKey(int key, int action);
    // Records a press of the left button with the cursor where it was pressed.
    void recordClick(int button, int action, double x, double y);
    // Acts on the key presses recorded since the last frame, in the order made, and uses them
    // up. False when ESC ends the loop.
    bool pollKeys();
    void playSample(int index);
    // Whether pick i's clip is sounding at `now`, as the SAMPLES panel shows it; and any pick's.
    bool samplePlaying(size_t index, double now) const;
    bool anySamplePlaying(double now) const;
    // Waits for the next pass of the frame loop as the plan says, handling window events.
    void waitForPass(const FramePlan& plan);
    void onLoaded(std::shared_ptr<Track> loaded);
    void drawFrame(int width, int height);
    // Panels under the overview, drawn by drawFrame while a track is shown.
    void drawStatus(float right, float top);
    void drawSamples(float right, float top);
    // DETAIL with the strips the frame's layout gives it, or laid out from top down to bottom.
    void drawDetail(float right, const DetailStrips& strips);
    void drawDetail(float right, float top, float bottom);
    // The note editor: its overlay while a note is typed, and the writer on ENTER.
    void drawNoteEditor(int width, int height);
    void saveNote();
    // What the window library's character and key callbacks do with this Scope: a character
    // types into a note (or opens one); a key event goes to the frame loop's presses and then to
    // the note, and marks the key that types the next character.
    void noteChar(unsigned int codepoint);
    void keyEvent(int key, int scancode, int action);
    void noteKey(int key, int action);
    // Label of an overview row, right-aligned just left of the timeline at x0.
    void rowLabel(float x0, const char* name, float top, float height);
    // The left button held down at framebuffer position (x, y); `newPress` in the frame it went
    // down. Samples, speeds and the DETAIL seek act on the new press, the overview seek every
    // frame while held; a seek lands at most on the song's last frame. Does nothing without a
    // track.
    void handleMouse(double x, double y, bool newPress);

    // Start-up pieces, public so that they can be tested on their own.
    // Returns false when -h/--help was met (the usage text is printed then).
    bool readOptions(int argc, char** argv, Options& options);
    int startIndexFor(const std::string& songChoice);
};

std::string foldToAscii(const std::string& text);

DetailStrips detailStrips(float top, float bottom);
// The strips of a panel at `top` whose spectrogram and energy strips are sh and eh tall.
DetailStrips stackDetailStrips(float top, float sh, float eh);

// Where the overview's tall rows, the panels and the lines at the bottom stand in a window h
// pixels tall. From 960 pixels everything has its full height; a shorter window takes height
// from the overview's SPECTRUM and ENERGY rows and DETAIL's spectrogram and energy strips, in
// proportion, down to 40 % of it. When that is not enough, the colour key gives way (the legend
// moves beside the help line), then that line, then DETAIL's strips go below 40 %; DETAIL and
// SAMPLES are left out last. The frame draws from it and publishes its seek areas from it, so
// that a click lands where the picture shows.
struct FrameLayout {
    float spectrumTop = 0, spectrumHeight = 0, energyTop = 0, energyHeight = 0, barsTop = 0;
    float overviewY1 = 0;
    float statusTop = 0, samplesTop = 0;
    bool status = false, samples = false, detail = false;
    DetailStrips strips;
    // 2: the legend on a line of its own at h - 50, the colour key and the help line at h - 26;
    // 1: the legend left of the help line at h - 26; 0: neither.
    int bottomLines = 0;
};
FrameLayout frameLayout(int h);
// Across the frame: the timeline runs from kTimelineLeft (time 0) to the right margin R, the
// window's width less kRightMargin (the song's end), to which the header, the speed buttons and
// the help line are aligned too. The speed buttons stand side by side, the last one ending at R.
constexpr float kTimelineLeft = 150, kRightMargin = 30;
constexpr float kSpeedTop = 46, kSpeedWidth = 64, kSpeedHeight = 26, kSpeedGap = 8;
// The speed buttons X1, X0.9 and X0.5, left to right, for the right margin at `right`.
std::array<SpeedButton, 3> speedButtonsAt(float right);
// A text for one line of the font: every control byte becomes a space.
std::string oneLine(std::string text);

// Window-library callbacks: they type a note and record the presses the frame loop acts on,
// finding the Scope through the window's user pointer.
void onChar(GLFWwindow* window, unsigned int codepoint);
void onKey(GLFWwindow* window, int key, int scancode, int action, int mods);
void onMouseButton(GLFWwindow* window, int button, int action, int mods);
void onCursorPos(GLFWwindow* window, double x, double y);
void onWindowRefresh(GLFWwindow* window);
void onFramebufferSize(GLFWwindow* window, int width, int height);

// The spectrogram of one song as texels: band k in row k (lowest band first), each column
// the maximum over a run of frames; at most 8192 columns, at least one.
struct SpectrogramImage {
    int32_t columns = 1;
    std::vector<uint8_t> texels;  // columns x 16 bytes, row after row
};
SpectrogramImage spectrogramImage(const Analysis& analysis);

// The three overview curves, 2048 columns each, every column the maximum over its frames.
void overviewCurves(const Analysis& analysis, std::vector<float>& loudness, std::vector<float>& onset,
                    std::vector<float>& intensity);

}  // namespace viewer
