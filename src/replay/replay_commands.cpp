/*
 * Answers the page's replay commands by calling the library's functions on the recordings folder
 * and turning what they give into JSON or an error text. The handlers keep nothing between calls:
 * each asks for the folder when it runs and passes it down. The register functions bind command
 * names to handlers, directly where the command context is enough, and through a lambda where a
 * removal also needs the focus link.
 */
#include "replay/replay_commands.hpp"

#include <filesystem>

#include "platform/paths.hpp"
#include "replay/coaching_history.hpp"
#include "replay/recording_cleanup.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_removal.hpp"
#include "replay/replay_open.hpp"

namespace brindlex::replay {

app::CommandResult list_recordings_command(app::CommandContext&) {
    return recording_entries_json(list_recording_entries(platform::recordings_dir()));
}

app::CommandResult recording_storage_summary_command(app::CommandContext&) {
    return storage_summary_json(compute_storage_summary(platform::recordings_dir()));
}

app::CommandResult set_recording_pinned_command(app::CommandContext& ctx) {
    // Both arguments are read before the library is touched, so a request lacking either one
    // changes no record.
    BRX_TRY_ASSIGN(const std::string id, ctx.arg<std::string>("recordingId"));
    BRX_TRY_ASSIGN(const bool pinned, ctx.arg<bool>("pinned"));
    if (auto set = set_recording_pinned(platform::recordings_dir(), id, pinned); !set) {
        return app::command_error(set.error().full());
    }
    return Json(nullptr);
}

app::CommandResult load_recording_command(app::CommandContext& ctx) {
    BRX_TRY_ASSIGN(const std::string id, ctx.arg<std::string>("recordingId"));
    auto record = load_recording_record(platform::recordings_dir(), id);
    if (!record) return app::command_error(record.error().full());
    return recording_record_json(*record);
}

void register_replay_library_commands(app::CommandTable& table) {
    table.set_handler("list_recordings", list_recordings_command);
    table.set_handler("recording_storage_summary", recording_storage_summary_command);
    table.set_handler("set_recording_pinned", set_recording_pinned_command);
    table.set_handler("load_recording", load_recording_command);
}

void register_library_upkeep_commands(app::CommandTable& table, CoachFocusLink focus) {
    // The lambda holds its own copy of the link: the parameter `focus` is gone once registration
    // returns, while the command runs later.
    table.set_handler("delete_local_recording", [focus](app::CommandContext& ctx) {
        return delete_local_recording_command(ctx, platform::recordings_dir(), focus);
    });
    table.set_handler("preview_recording_cleanup", [focus](app::CommandContext& ctx) {
        return preview_recording_cleanup_command(ctx, platform::recordings_dir(), focus);
    });
    table.set_handler("cleanup_recordings", [focus](app::CommandContext& ctx) {
        return cleanup_recordings_command(ctx, platform::recordings_dir(), focus);
    });
}

// Only the open commands are handed `clock`; the coaching history handler is registered without
// it.
void register_replay_window_commands(app::CommandTable& table, Clock& clock) {
    register_replay_open_commands(table, clock);
    table.set_handler("load_recording_coaching_history", load_recording_coaching_history_command);
}

}  // namespace brindlex::replay
