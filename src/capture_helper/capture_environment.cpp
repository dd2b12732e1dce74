/*
 * Finds out whether the game's window can be recorded through X11 and whether the default sound
 * monitor can be opened. The first check looks at this process's own display variable, then
 * searches the given process folder for a game drawn on Wayland alone. The second builds a
 * throwaway GStreamer pipeline, so GStreamer must be initialised before it is called. An empty
 * answer means "no objection" from the first and "no sound" from the second.
 */
#include "capture_helper/capture_environment.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <gst/gst.h>

#include "capture_helper/game_window.hpp"
#include "core/fs.hpp"
#include "core/game_process_name.hpp"
#include "core/log.hpp"

namespace brindlex::capture_helper {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_capture::environment";
constexpr std::uint64_t kEnvironReadBytes = 1024 * 1024;
// The pulse server's name for the default output's monitor.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
constexpr GstClockTime kSoundProbeTimeout = 2 * GST_SECOND;

// Searches NUL-separated NAME=value entries. The name must start the entry, so
// "WAYLAND_DISPLAY=wayland-0" does not count as DISPLAY, and an entry with an empty value,
// "DISPLAY=", counts as not set.
bool environment_names(std::string_view environ_text, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    while (!environ_text.empty()) {
        const auto end = environ_text.find('\0');
        const std::string_view entry = environ_text.substr(0, end);
        if (entry.starts_with(prefix) && entry.size() > prefix.size()) return true;
        if (end == std::string_view::npos) break;
        environ_text.remove_prefix(end + 1);
    }
    return false;
}

// A running game client whose environment has a Wayland display and no X one.
bool game_drawn_on_wayland(const fs::path& proc) {
    std::error_code ec;
    // If the folder cannot be opened the loop has no entries and the answer is false, so recording
    // is not refused.
    for (const auto& entry : fs::directory_iterator(proc, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::uint32_t pid = 0;
        // A number too large for 32 bits, such as 4294967296, fails here and is skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        bool game = false;
        for (const auto& process_name : process_names(pid, proc)) game = game || is_game_process_name(process_name);
        if (!game) continue;
        auto environ_text = read_file(entry.path() / "environ", kEnvironReadBytes);
        // A process may have ended or belong to another user; without its environment it is no
        // ground for a refusal.
        if (!environ_text) continue;
        // A game with both variables set can still be drawn through XWayland, so it does not
        // count.
        if (environment_names(*environ_text, "WAYLAND_DISPLAY") && !environment_names(*environ_text, "DISPLAY")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<CaptureRefusal> x11_capture_refusal(const fs::path& proc) {
    const char* display = std::getenv("DISPLAY");
    // An empty value is treated like a missing one. This test comes first, so the processes are
    // searched only when there is a display.
    if (display == nullptr || *display == '\0') {
        return CaptureRefusal{"no_x11_display",
                              "Brindlex records the game's window through X11 (Wine and Proton draw it there, also on "
                              "Wayland through XWayland), and this session has no X11 display."};
    }
    if (game_drawn_on_wayland(proc)) {
        return CaptureRefusal{"wayland_window",
                              "World of Warcraft is drawn directly on Wayland here (Wine's Wayland driver), where "
                              "Brindlex cannot record it. Recording works when the game runs through XWayland, "
                              "Wine's usual X11 driver."};
    }
    return std::nullopt;
}

std::optional<std::string> system_sound_device() {
    // Reaching PAUSED connects to the server and opens the monitor (a live
    // source answers at once); no sound need flow yet.
    const std::string probe = std::string("pulsesrc device=") + kDefaultMonitor + " ! fakesink";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(probe.c_str(), &error);
    // The parser can report an error and still return a partly built pipeline, so both are freed.
    // A missing pulsesrc plugin ends here.
    if (error != nullptr) {
        g_error_free(error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return std::nullopt;
    }
    // A live source reports NO_PREROLL rather than SUCCESS on reaching PAUSED, so the test is for
    // the absence of failure. The second call waits for a change that is still under way.
    bool answered = gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
                    gst_element_get_state(pipeline, nullptr, nullptr, kSoundProbeTimeout) != GST_STATE_CHANGE_FAILURE;
    GstBus* bus = gst_element_get_bus(pipeline);
    // Takes an error already posted on the bus without waiting for one; it overrides a state
    // change that looked successful.
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        answered = false;
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // GStreamer requires an element to be back in the NULL state before its last reference is
    // dropped; this also closes the monitor.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!answered) {
        BRX_INFO(kTarget, "no sound server answers: recordings will have no sound");
        return std::nullopt;
    }
    return std::string(kDefaultMonitor);
}

}  // namespace brindlex::capture_helper
