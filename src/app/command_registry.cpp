/*
 * Creates one command table, passes it through the registration function of each subsystem, then
 * checks the names they used. The check has to come after the last registration, as it covers only
 * what was registered before it. run() builds the table before the event loop starts, so a wrong
 * name shows at start-up and not at the first call from a page.
 */
#include "app/command_registry.hpp"

#include "api/auth_commands.hpp"
#include "api/guilds.hpp"
#include "coach/exact_moment_coach.hpp"
#include "coach/focus_commands.hpp"
#include "coach/focus_link.hpp"
#include "coach/share_commands.hpp"
#include "coaching/replay_hydration.hpp"
#include "coaching/strategy_overlay.hpp"
#include "replay/recording_readiness.hpp"
#include "replay/replay_commands.hpp"
#include "session/upload_pause_commands.hpp"
#include "session/session_commands.hpp"
#include "upload/upload_commands.hpp"
#include "watcher/logs/log_file_commands.hpp"
#include "watcher/follow/watcher_commands.hpp"

#include "app/overlay.hpp"
#include "app/settings_commands.hpp"
#include "app/update.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"

namespace brindlex::app {

std::shared_ptr<CommandTable> build_command_table() {
    auto table = std::make_shared<CommandTable>();
    // Each subsystem registers its own handlers here, one line each.
    api::register_auth_commands(*table);
    api::register_guild_commands(*table);
    watcher::register_log_file_commands(*table);
    watcher::register_watcher_commands(*table);
    register_settings_commands(*table);
    register_update_commands(*table);
    upload::register_upload_commands(*table);
    session::register_upload_pause_commands(*table);
    replay::register_replay_library_commands(*table);
    // The library's upkeep receives the coach's focus link as an argument, so the connection
    // between the two subsystems is made here.
    replay::register_library_upkeep_commands(*table, coach::coach_focus_link());
    replay::register_replay_window_commands(*table);
    replay::register_capture_readiness_commands(*table);
    coaching::register_replay_hydration_commands(*table);
    session::register_session_commands(*table);
    register_overlay_commands(*table);
    register_window_commands(*table);
    coaching::register_strategy_commands(*table);
    coach::register_coach_focus_commands(*table);
    coach::register_share_commands(*table);
    coach::register_exact_moment_coach_commands(*table);
    // The table collects unknown names instead of stopping at the first, so one message can list
    // them all: "a" and "b" are reported as "a, b".
    if (!table->unknown_registrations().empty()) {
        std::string names;
        for (const auto& name : table->unknown_registrations()) names += (names.empty() ? "" : ", ") + name;
        log::panic(fmt::format("Handlers were registered for commands that do not exist: {}", names));
    }
    return table;
}

}  // namespace brindlex::app
