/*
 * Applies a pause or resume of automatic uploads in two steps: the setting is saved first, then
 * the running watcher's flag is changed to match. Both commands go through one helper and answer
 * null on success or the helper's error on failure. Registration binds resume to the real WoW
 * Forever pass, while the command itself takes the pass as a parameter.
 */
#include "session/upload_pause_commands.hpp"

#include "core/log.hpp"
#include "session/forever_upload_pass.hpp"
#include "state/app_state.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::session {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";
constexpr std::string_view kUploadPauseCommandsWatcherTarget = "brindlex_lib::log_watcher";

// Saves the setting; the watcher's flag follows only a successful save.
Status set_uploads_paused(app::AppState& state, bool paused) {
    {
        // This block lets go of the settings lock before the watcher is locked, so the file write
        // never holds up work that needs the watcher.
        auto store = state.settings_store->lock();
        store->settings.uploads_paused = paused;
        BRX_TRY(app::save_settings(*store));
    }
    auto watcher = state.watcher->lock();
    *watcher->uploads_paused->lock() = paused;
    BRX_INFO(kUploadPauseCommandsWatcherTarget, "{}", paused ? "Uploads paused" : "Uploads resumed");
    return ok();
}

}  // namespace

app::CommandResult pause_uploads_command(app::CommandContext& ctx) {
    BRX_INFO(kTarget, "Pausing automatic uploads");
    if (auto set = set_uploads_paused(ctx.app_state(), true); !set) return app::command_error(set.error());
    return Json(nullptr);
}

app::CommandResult resume_uploads_command(app::CommandContext& ctx,
                                          const std::function<void(const platform::AppHandle&)>& start_forever_pass) {
    BRX_INFO(kTarget, "Resuming automatic uploads");
    if (auto set = set_uploads_paused(ctx.app_state(), false); !set) return app::command_error(set.error());
    // Reached only after both locks are released and the flag is cleared. An empty function is
    // allowed and starts nothing.
    if (start_forever_pass) start_forever_pass(ctx.app());
    return Json(nullptr);
}

void register_upload_pause_commands(app::CommandTable& table) {
    table.set_handler("pause_uploads", pause_uploads_command);
    table.set_handler("resume_uploads",
                      [](app::CommandContext& ctx) { return resume_uploads_command(ctx, spawn_forever_upload_pass); });
}

}  // namespace brindlex::session
