// Helpers of the desktop-shell tests: driving the GTK main loop from a test
// and where screenshots are kept.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace brindlex::platform::gtktest {

// Runs the main loop until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// Screenshots and other test artefacts: "test-artifacts" in the build folder.
inline std::filesystem::path artifact_dir() {
    const char* dir = std::getenv("BRINDLEX_TEST_BINARY_DIR");
    return std::filesystem::path(dir != nullptr ? dir : ".") / "test-artifacts";
}

}  // namespace brindlex::platform::gtktest
