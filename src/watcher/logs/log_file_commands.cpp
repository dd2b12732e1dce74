/*
 * Answers the page's requests about the game folder and its combat logs. The handlers take their
 * arguments from the command context, hand the work to a detection, analysis or platform call, and
 * turn the result into JSON. A bad argument or a failed analysis or clipboard write goes back as a
 * command error, while a folder picker that fails or is cancelled gives null. Nothing is kept
 * between calls, so the chosen game folder is read from the settings afresh each time.
 */
#include "watcher/logs/log_file_commands.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "watcher/logs/installations.hpp"
#include "watcher/logs/log_analysis.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_files";

// The game folder the player chose, copied out under the settings lock.
std::optional<std::string> wow_directory_setting(app::AppState& state) {
    // The copy is finished before the temporary lock guard dies at the end of the statement, so
    // callers search folders and show the picker without holding the settings lock.
    return state.settings_store->lock()->settings.wow_directory;
}

// The folder picker starts where the game writes its logs: the "Logs" folder
// of the first retail installation found (the chosen game folder's rows come
// first), else of the first installation, else that one's folder; and it
// offers every installation's folder among its places, since launchers put
// them in hidden folders a player never browses to.
void start_in_the_installations(platform::DialogOptions& options, const std::vector<WowInstallation>& found) {
    // With nothing found the options stay as they were; front() below needs at least one element.
    if (found.empty()) return;
    const auto retail = std::find_if(found.begin(), found.end(),
                                     [](const WowInstallation& w) { return w.flavor == GameFlavor::Retail; });
    const WowInstallation& first = retail != found.end() ? *retail : found.front();
    std::error_code ec;
    // The error_code form does not throw: a Logs folder that is missing or cannot be examined
    // simply gives way to the installation's own folder.
    options.default_path = fs::is_directory(first.logs_dir, ec) ? first.logs_dir : first.base_path;
    for (const auto& installation : found) {
        // Rows that share a base_path yield one shortcut. The search also covers shortcuts already
        // in the options.
        if (std::find(options.shortcut_folders.begin(), options.shortcut_folders.end(), installation.base_path) ==
            options.shortcut_folders.end()) {
            options.shortcut_folders.push_back(installation.base_path);
        }
    }
}

}  // namespace

app::CommandResult detect_wow_installations_command(app::CommandContext& ctx) {
    const auto chosen = wow_directory_setting(ctx.app_state());
    Json rows = Json::array();
    for (const auto& installation : find_wow_installations(chosen)) rows.push_back(installation_json(installation));
    return rows;
}

app::CommandResult select_wow_folder_command(app::CommandContext& ctx) {
    platform::DialogOptions options;
    options.title = "Select World of Warcraft Folder";
    start_in_the_installations(options, find_wow_installations(wow_directory_setting(ctx.app_state())));
    auto picked = ctx.app()->pick_folder(options);
    // The picker has three outcomes: an error, success without a path, and success with one. The
    // first two both answer null, but only the error is logged.
    if (!picked) {
        BRX_WARN(kTarget, "The folder picker failed: {}", picked.error().message());
        return Json(nullptr);
    }
    if (!*picked) return Json(nullptr);
    // The first star opens the result, the second the optional path inside it.
    return Json(path_to_utf8_lossy(**picked));
}

app::CommandResult detect_log_files_command(app::CommandContext& ctx) {
    auto wow_path = ctx.arg<std::string>("wowPath");
    if (!wow_path) return unexpected(std::move(wow_path).error());
    Json paths = Json::array();
    for (const auto& path : detect_log_files(*wow_path)) paths.push_back(path_to_utf8_lossy(path));
    return paths;
}

app::CommandResult analyze_log_file_command(app::CommandContext& ctx) {
    auto file_path = ctx.arg<std::string>("filePath");
    if (!file_path) return unexpected(std::move(file_path).error());
    auto info = analyze_log_file(*file_path);
    if (!info) return app::command_error(info.error());
    return log_file_info_json(*info);
}

app::CommandResult copy_to_clipboard_command(app::CommandContext& ctx) {
    auto text = ctx.arg<std::string>("text");
    if (!text) return unexpected(std::move(text).error());
    if (auto written = ctx.app()->write_clipboard_text(*text); !written) return app::command_error(written.error());
    return Json(nullptr);
}

void register_log_file_commands(app::CommandTable& table) {
    table.set_handler("detect_wow_installations", detect_wow_installations_command);
    table.set_handler("select_wow_folder", select_wow_folder_command);
    table.set_handler("detect_log_files", detect_log_files_command);
    table.set_handler("analyze_log_file", analyze_log_file_command);
    table.set_handler("copy_to_clipboard", copy_to_clipboard_command);
    table.set_handler("is_wow_running", is_wow_running_command);
}

}  // namespace brindlex::watcher
