/*
 * Carries the work around a session's branches: copying settings, opening its buffer, keeping its
 * note and handing it over when it ends. The state machine copies the settings first and then
 * locks the session state; buffers are locked for single steps inside that. One function derives
 * the note from the state and another stores it beside the matching buffer. An ending gathers
 * shared handles and the ended session into one upload request, and gives up the state lock while
 * the hook runs.
 */
#include "watcher/sessions/session_steps.hpp"

#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "watcher/logs/log_header.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

}  // namespace

bool needs_session_settings(std::string_view event) noexcept {
    // The state machine also uses this list to decide when to refresh the session's note, so
    // changing it affects both.
    return event == "ENCOUNTER_START" || event == "ENCOUNTER_END" || event == "CHALLENGE_MODE_START" ||
           event == "CHALLENGE_MODE_END";
}

SessionSettings read_session_settings(const WatchContext& ctx, std::string_view event) {
    SessionSettings out;
    if (ctx.settings_store && *ctx.settings_store) {
        auto store = (*ctx.settings_store)->lock();
        const app::AppSettings& s = store->settings;
        out.live_analysis = s.live_analysis_enabled;
        out.analyze_mplus = s.auto_analyze_mplus;
        out.record_pulls = s.record_pulls;
        out.record_full_run = s.record_mythic_plus_full_run;
        // The general switch masks each choice: with notifications_enabled off, all three are
        // false whatever their own settings say.
        out.notify = {s.notifications_enabled && s.notify_on_run_complete,
                      s.notifications_enabled && s.notify_on_upload_success,
                      s.notifications_enabled && s.notify_on_upload_failure};
    }
    // The store's guard ended with the block above, so the hook, which receives the store itself,
    // is not called under that lock.
    if (event == "CHALLENGE_MODE_END") out.sharing = ctx.hooks.session_end->upload_sharing_from_settings(ctx.settings_store);
    return out;
}

bool advanced_logging_gate(const WatchContext& ctx, const SessionLine& line) {
    if (ctx.pieces.advanced_logging->snapshot()) return true;
    // Reached only while the shared flag is false; once it is set below, later lines pass at the
    // first check without reading the header or reporting again.
    if (line.path == nullptr || !log_has_advanced_logging(*line.path)) return false;
    BRX_INFO(kTarget, "Advanced logging confirmed from file header");
    *ctx.pieces.advanced_logging->lock() = true;
    ctx.emit_activity(app::ActivityLogEntry::success("Advanced combat logging enabled"));
    return true;
}

void open_session_buffer(const Shared<LineBuffer>& buffer, std::string_view kind, std::string_view line) {
    // A session's buffer starts with a note that uploads nothing yet (no
    // encounter): the line's end writes the session's own.
    std::optional<SessionLogNote> first_note;
    if (kind != "encounter") {
        first_note = SessionLogNote{};
        // A raid's note keeps its kind empty, which is how keep_session_log_note tells the two
        // buffers apart.
        if (kind == "mplus") first_note->kind = "mplus";
    }
    // One guard covers both calls, so no other holder of this lock can write between creating the
    // file and its first line.
    auto b = buffer->lock();
    create_buffer_file(*b, kind, first_note);
    write_buffer_line(*b, line);
}

std::optional<SessionLogNote> session_log_note(const SessionState& state) {
    if (const auto* key = std::get_if<session::MythicPlus>(&state)) {
        // Values go by position: the kind is set only for a key, and the dungeon flag after it is
        // fixed to true.
        return SessionLogNote{key->dungeon_name, key->session_id, std::string("mplus"), true, key->encounter_idx,
                              key->key_level, std::nullopt};
    }
    if (const auto* raid = std::get_if<session::Raid>(&state)) {
        return SessionLogNote{raid->zone_name, raid->session_id, std::nullopt, raid->is_dungeon, raid->encounter_idx,
                              std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

void keep_session_log_note(const SessionState& state, const Shared<LineBuffer>& mplus_buffer,
                           const Shared<LineBuffer>& raid_buffer) {
    const auto note = session_log_note(state);
    if (!note) return;
    const Shared<LineBuffer>& buffer = note->kind ? mplus_buffer : raid_buffer;
    // A null buffer handle is skipped, leaving the note unwritten.
    if (buffer) note_session_log(*buffer->lock(), *note);
}

void store_session_text(const Shared<std::optional<std::string>>& slot, std::string_view text) {
    *slot->lock() = std::string(text);
}

BindingHandle new_session_binding(const WatchContext& ctx) {
    BindingHandle binding;
    // Dereferenced without a check, so a default-constructed binding must already carry its client
    // session id.
    store_session_text(ctx.pieces.session_id_text, *binding.client_session_id);
    return binding;
}

FinishedSessionUpload finished_session_upload(const HeldSessionHandles& h, const Shared<LineBuffer>& buffer,
                                              EndedSession ended) {
    return FinishedSessionUpload{h.settings_store,     h.api,
                                 h.app_handle,         h.uploads_paused,
                                 h.session_state,      h.session_id_text,
                                 h.pending_upload_dir, h.session_start_in_flight,
                                 buffer,               h.pull_tracker,
                                 std::move(ended)};
}

FinishedSessionUpload finished_session_upload(const WatchContext& ctx, const Shared<LineBuffer>& buffer,
                                              EndedSession ended) {
    return finished_session_upload(ctx.held_session_handles(), buffer, std::move(ended));
}

void end_session(const WatchContext& ctx, SessionStateLock& state, const Shared<LineBuffer>& buffer,
                 EndedSession ended) {
    // The lifecycle gets the session_state handle and sets it to idle itself, which needs this
    // lock. The state may differ after relock, so callers must not reuse pointers or references
    // into it from before the call.
    state.release();
    ctx.hooks.session_end->upload_finished_session(finished_session_upload(ctx, buffer, std::move(ended)));
    state.relock();
}

// Read from the context's clock, not from the log line's own timestamp.
std::int64_t event_time_ms(const WatchContext& ctx) { return ctx.clock->unix_ms(); }

void emit_session_event(const WatchContext& ctx, const app::ClientEvent& event) {
    // The result is dropped, so callers do not learn whether the event was sent.
    if (ctx.app_handle && *ctx.app_handle) (void)app::emit_client_event(*ctx.app_handle, event);
}

}  // namespace brindlex::watcher
