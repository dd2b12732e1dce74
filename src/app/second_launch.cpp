/*
 * Decides whether a later launch is served by this instance or replaces it. Launches arrive
 * through receive, which answers at once and either acts on the shell or leaves a waiting flag;
 * open stores the shell and acts on those flags. One mutex guards the state, and shell calls are
 * made after it is released.
 */
#include "app/second_launch.hpp"

#include <cstdio>
#include <utility>

#include "app/overlay.hpp"
#include "core/log.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

void announce_takeover() {
    BRX_INFO(kTarget, "A launch with a display takes over from this instance, which has none - exiting");
    std::fprintf(stderr, "Brindlex Desktop: a launch with a display takes over; this instance without one ends.\n");
    std::fflush(stderr);
}

void bring_overlay_forward(const platform::AppHandle& shell) {
    // Captures the handle by value, because the closure may run after the caller's own copy is
    // gone.
    shell->run_on_main([shell] { on_second_instance(*shell); });
}

}  // namespace

LaunchInbox::LaunchInbox(bool expect_display) : state_(State{.has_display = expect_display}) {}

platform::HandOverAnswer LaunchInbox::receive(const platform::HandOver& launch) {
    platform::AppHandle shell;
    bool take_over = false;
    {
        auto s = state_.lock();
        // Once closing is set, even a launch without a display is told to take over.
        if (s->closing) return platform::HandOverAnswer::TakeOver;
        // Example: with has_display false here and true in the launch, closing becomes true; if no
        // shell exists yet, end_waiting is set and open requests the exit.
        take_over = launch.has_display && !s->has_display;
        if (take_over) s->closing = true;
        if (!s->shell) {
            (take_over ? s->end_waiting : s->show_waiting) = true;
            return take_over ? platform::HandOverAnswer::TakeOver : platform::HandOverAnswer::Handled;
        }
        shell = s->shell;
    }
    if (take_over) {
        announce_takeover();
        shell->request_exit(0);
        return platform::HandOverAnswer::TakeOver;
    }
    bring_overlay_forward(shell);
    return platform::HandOverAnswer::Handled;
}

void LaunchInbox::open(const platform::AppHandle& shell, bool has_display) {
    bool end = false;
    bool show = false;
    {
        auto s = state_.lock();
        s->shell = shell;
        s->has_display = has_display;
        end = std::exchange(s->end_waiting, false);
        show = std::exchange(s->show_waiting, false);
    }
    // An exit outranks a waiting show, so an ending instance does not raise its overlay.
    if (end) {
        // Promised before the shell was there: the launch waits for this instance to end.
        announce_takeover();
        shell->request_exit(0);
    } else if (show) {
        bring_overlay_forward(shell);
    }
}

void LaunchInbox::closing() { state_.lock()->closing = true; }

}  // namespace brindlex::app
