// Later launches handed over to this instance.
//
// The single-instance listener delivers them on its own thread, possibly
// before the shell exists: they wait here until the event loop is ready and
// are delivered then. A launch that has a display, handed to an instance that
// has none, takes over: this instance ends (through the ordinary exit
// handling) and the launch becomes the running instance, so a desktop launch
// is never swallowed by an instance started from a terminal or a service.
#pragma once

#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"

namespace brindlex::app {

class LaunchInbox {
public:
    // `expect_display`: whether this instance will have a display, as far as
    // it is known before the shell is chosen.
    explicit LaunchInbox(bool expect_display);

    // The single-instance listener's handler (its thread; never waits for
    // the main thread). A launch that stays with this instance brings the
    // overlay forward (`on_second_instance`, run on the main thread).
    platform::HandOverAnswer receive(const platform::HandOver& launch);

    // The event loop is ready (main thread): later launches go to `shell`,
    // and what came before is delivered now.
    void open(const platform::AppHandle& shell, bool has_display);

    // This instance has begun to end: every later launch takes over.
    void closing();

private:
    struct State {
        platform::AppHandle shell;
        bool has_display = false;
        bool closing = false;
        bool show_waiting = false;  // a launch came before the shell
        bool end_waiting = false;   // a takeover came before the shell
    };
    Mutex<State> state_;
};

}  // namespace brindlex::app
