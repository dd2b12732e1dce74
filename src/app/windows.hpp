// The Settings, Upload and Update windows: ordinary titled windows, made when
// first asked for and brought to the front afterwards. A window's label is its
// identity, so at most one window of each kind exists.
#pragma once

#include <array>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"
#include "state/commands.hpp"

namespace brindlex::app {

enum class WindowKind { Settings, Upload, Update };

struct WindowKindInfo {
    WindowKind kind;
    std::string_view label;
    std::string_view page;
    std::string_view title;
    double width;  // inner size, logical pixels
    double height;
    bool resizable;
};

// One row per kind.
const std::array<WindowKindInfo, 3>& window_kinds();
const WindowKindInfo& window_kind_info(WindowKind kind);

// The window a kind is built as: its label, page, title, inner size and
// resizable flag, centred, with the shell's ordinary defaults (decorated,
// shown, focused and focusable, not on top, not on all workspaces).
platform::WindowSpec window_spec(WindowKind kind);

enum class WindowErrors { Report, Drop };

// Shows and focuses the kind's window, building it when it does not exist.
// An existing window is never rebuilt, resized or moved; a failed show stops
// before the focus. With WindowErrors::Drop every window error is dropped and
// the result is always success. Waits for the main thread: call it with no
// shared-state lock held.
Status open_or_focus_window(platform::Shell& shell, WindowKind kind, WindowErrors errors = WindowErrors::Report);

// open_settings_window, open_upload_window, open_update_window.
void register_window_commands(CommandTable& table);

}  // namespace brindlex::app
