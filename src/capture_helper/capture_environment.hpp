// What the machine offers the recording: an X display the game's window can
// be read from, and a sound server whose default output can be recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brindlex::capture_helper {

struct CaptureRefusal {
    std::string code;
    std::string message;  // a sentence for the player
};

// Why the game cannot be recorded here, if it cannot: no X display at all,
// or a game client drawn natively on Wayland (Wine's Wayland driver: a
// running client whose environment names a Wayland display and no X one),
// which X11 capture cannot see. A PipeWire ScreenCast source would serve that
// case (docs/ARCHITECTURE.md).
std::optional<CaptureRefusal> x11_capture_refusal(const std::filesystem::path& proc = "/proc");

// The pulse source device of the default output's monitor, when a sound
// server (PulseAudio, or PipeWire's pulse server) answers; none otherwise.
std::optional<std::string> system_sound_device();

}  // namespace brindlex::capture_helper
