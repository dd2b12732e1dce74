// What each thread and task of one watcher start holds: copies of the
// watcher's piece handles and links, its collaborators (clock, runtime,
// session lifecycle, state machine), and the start's generation and stop
// token. A copy shares every piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/activity_log.hpp"
#include "state/settings.hpp"
#include "watcher/sessions/session_hooks.hpp"
#include "watcher/follow/watcher_pieces.hpp"

namespace brindlex::watcher {

struct WatchContext;

// One line that the line processor hands to the session state machine:
// trimmed, not a header, at least 20 bytes, starting with a digit.
struct SessionLine {
    std::string_view text;
    // Its event name and the parameter text after it; both empty when the
    // line has no event name.
    std::string_view event;
    std::string_view params;
    // Byte offsets of its first byte and just past its line end.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The player's GUID was found on this very line.
    bool player_guid_revealed = false;
    // The watched log and its flavour (read once per call).
    const std::filesystem::path* path = nullptr;
    GameFlavor flavor = GameFlavor::Retail;
};

// What the state machine tells the line processor after a line.
enum class LineOutcome {
    // Go on with the next line.
    Continue,
    // End this call now; the state machine has set the read position to
    // where the next call must resume.
    EndCall,
};

using SessionLineHandler = std::function<LineOutcome(WatchContext&, const SessionLine&)>;

struct WatchContext {
    WatcherPieces pieces;
    std::optional<Shared<api::ApiClient>> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<Shared<bool>> game_running;
    std::optional<platform::AppHandle> app_handle;

    SessionHooks hooks;
    Clock* clock = nullptr;
    Runtime* runtime = nullptr;
    SessionLineHandler line_handler;
    std::function<bool()> game_process_running;

    // The generation of the start these belong to, and its stop request.
    std::uint64_t generation = 0;
    std::stop_token stop;

    // The start has been superseded (a stop or a later start).
    bool superseded() const {
        return stop.stop_requested() || pieces.stop_generation->load() != generation;
    }

    HeldSessionHandles held_session_handles() const {
        return HeldSessionHandles{pieces.relog_state,     api,
                                  settings_store,         app_handle,
                                  pieces.raid_buffer,     pieces.mplus_buffer,
                                  pieces.pull_tracker,    pieces.session_state,
                                  pieces.session_id_text, pieces.uploads_paused,
                                  pieces.pending_upload_dir, pieces.session_start_in_flight,
                                  pieces.encounter_buffer};
    }

    void emit_activity(const app::ActivityLogEntry& entry) const { app::emit_activity_log(app_handle, entry); }

    // Emits a page event when a handle is present; a failure is ignored.
    void emit(std::string_view event, const Json& payload) const {
        if (app_handle && *app_handle) (void)(*app_handle)->emit(event, payload);
    }
};

}  // namespace brindlex::watcher
