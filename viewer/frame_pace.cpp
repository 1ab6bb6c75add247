// Frame pacing: how the frame loop goes on after each pass. A frame is drawn only when the
// screen can have changed, never more than 60 a second; while nothing moves the loop sleeps
// in the window library's event wait, waking for input, the flash going out, a load to take
// (every 100 ms) or at the latest every 250 ms. Under software GL a frame costs tens of
// milliseconds of CPU, so a still picture must not be redrawn.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>

#include "viewer/scope.h"

namespace viewer {

FramePlan planFrame(const FrameCue& cue) {
    FramePlan plan;
    // A frame drawn while something moved is followed by one more, which shows it stopped
    // (a clip's tint gone, the playhead where the pause left it).
    plan.draw = cue.changed || cue.moving || cue.movedLastFrame;
    const double frameStart = plan.draw ? cue.now : cue.lastFrame;
    plan.notBefore = frameStart + kFrameInterval;
    if (cue.moving) {
        plan.notAfter = plan.notBefore;
    } else {
        plan.notAfter = cue.now + (cue.loadInFlight ? kLoadPollInterval : kIdleWake);
        if (cue.now < cue.flashUntil) plan.notAfter = std::min(plan.notAfter, cue.flashUntil);
    }
    plan.notAfter = std::max(plan.notAfter, plan.notBefore);
    return plan;
}

bool Scope::screenMoves(double now, bool buttonHeld) const {
    // A song at its end stands still while the next one loads or downloads.
    return (track && !paused && !player.finished()) || anySamplePlaying(now) || noteMode || buttonHeld;
}

void Scope::waitForPass(const FramePlan& plan) {
    // Events met while the frame interval runs out are handled (their callbacks record them)
    // but start nothing early; after it, recorded input, a close request or the plan's end does.
    for (double now = glfwGetTime(); now < plan.notBefore; now = glfwGetTime())
        glfwWaitEventsTimeout(plan.notBefore - now);
    for (double now = glfwGetTime(); now < plan.notAfter; now = glfwGetTime()) {
        if (input.changed || glfwWindowShouldClose(window)) break;
        glfwWaitEventsTimeout(plan.notAfter - now);
    }
}

}  // namespace viewer
