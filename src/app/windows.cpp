/*
 * Keeps one constant table of window kinds and derives from it both the label used for lookups and
 * the spec a new window is built from. The registered commands each capture a kind and go through
 * open_or_focus_window, which asks the shell whether that label exists and then either shows and
 * focuses the window or creates it.
 */
#include "app/windows.hpp"

namespace brindlex::app {

const std::array<WindowKindInfo, 3>& window_kinds() {
    static const std::array<WindowKindInfo, 3> kinds = {{
        {WindowKind::Settings, "settings", "settings.html", "Brindlex - Settings", 400, 580, false},
        {WindowKind::Upload, "upload", "upload.html", "Upload Combat Log - Brindlex", 500, 600, true},
        {WindowKind::Update, "update", "update.html", "Update - Brindlex", 380, 340, false},
    }};
    return kinds;
}

const WindowKindInfo& window_kind_info(WindowKind kind) {
    for (const auto& info : window_kinds()) {
        if (info.kind == kind) return info;
    }
    // A value without a row falls back to the first one, Settings, so the returned reference is
    // valid for every input.
    return window_kinds().front();
}

platform::WindowSpec window_spec(WindowKind kind) {
    const WindowKindInfo& info = window_kind_info(kind);
    platform::WindowSpec spec;
    spec.label = std::string(info.label);
    spec.url = std::string(info.page);
    spec.title = std::string(info.title);
    spec.width = info.width;
    spec.height = info.height;
    spec.resizable = info.resizable;
    spec.center = true;
    return spec;
}

namespace {

Status open_reporting(platform::Shell& shell, WindowKind kind) {
    const WindowKindInfo& info = window_kind_info(kind);
    if (shell.window_exists(info.label)) {
        BRX_TRY(shell.show_window(info.label));
        return shell.focus_window(info.label);
    }
    return shell.create_window(window_spec(kind));
}

CommandHandler open_command(WindowKind kind) {
    return [kind](CommandContext& ctx) -> CommandResult {
        // The error mode is left at its default, Report, so a failed open becomes a command error;
        // success answers JSON null.
        if (auto opened = open_or_focus_window(*ctx.app(), kind); !opened) return command_error(opened.error());
        return Json(nullptr);
    };
}

}  // namespace

Status open_or_focus_window(platform::Shell& shell, WindowKind kind, WindowErrors errors) {
    // The open is attempted in both modes; Drop changes only what is returned.
    Status outcome = open_reporting(shell, kind);
    if (errors == WindowErrors::Drop) return ok();
    return outcome;
}

void register_window_commands(CommandTable& table) {
    table.set_handler("open_settings_window", open_command(WindowKind::Settings));
    table.set_handler("open_upload_window", open_command(WindowKind::Upload));
    table.set_handler("open_update_window", open_command(WindowKind::Update));
}

}  // namespace brindlex::app
