// The steps that the branches of the session state machine share: the
// settings flags a decision reads, the advanced-logging gate, opening a
// session's buffer, a new session's capture binding, ending a session through
// the session lifecycle, and the session events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sync.hpp"
#include "state/client_events.hpp"
#include "watcher/sessions/session_hooks.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// What the state machine decides on of the settings; all off without a
// linked settings store.
struct SessionSettings {
    bool live_analysis = false;
    bool analyze_mplus = false;
    // `recordPulls` and `recordMythicPlusFullRun`: whether a pull's start
    // claims its recording, and whether a key is one clip.
    bool record_pulls = false;
    bool record_full_run = false;
    // Each with `notificationsEnabled` (a key's end).
    KeyNotifyChoices notify;
    // The sharing choice, read only for a line that may end a key.
    app::UploadSharing sharing;
};

// Whether a line of this event may need the settings. The settings store
// comes before every watcher piece in the lock order, so they are copied
// before the session state is locked, and only for these lines.
bool needs_session_settings(std::string_view event) noexcept;

// Copies the settings under the settings store's lock, and for a
// CHALLENGE_MODE_END the sharing choice. No watcher piece may be held.
SessionSettings read_session_settings(const WatchContext& ctx, std::string_view event);

// The session state's lock, which ending a session releases and takes again.
class SessionStateLock {
public:
    explicit SessionStateLock(Shared<SessionState> piece) : piece_(std::move(piece)), guard_(piece_->lock()) {}

    SessionState& operator*() const { return **guard_; }
    SessionState* operator->() const { return &**guard_; }
    void release() { guard_.reset(); }
    void relock() { guard_.emplace(piece_->lock()); }

private:
    Shared<SessionState> piece_;
    std::optional<Mutex<SessionState>::Guard> guard_;
};

// One line on its way through the state machine, with the session state locked.
struct StateStep {
    WatchContext& ctx;
    const SessionLine& line;
    SessionSettings settings;
    SessionStateLock& state;
};

// Passes when advanced logging is known, or when the watched file's header
// shows it now (then it is noted, logged and reported to the player).
bool advanced_logging_gate(const WatchContext& ctx, const SessionLine& line);

// A fresh buffer file of that kind with the line as its first line; a
// session's ("raid", "mplus") carries a note from its start.
void open_session_buffer(const Shared<LineBuffer>& buffer, std::string_view kind, std::string_view line);

// What the upload of the session the state holds needs beyond its lines,
// as an ending of it would store them (none while idle): a raid's or
// dungeon's zone, live id and completed encounters; a key's dungeon, live
// id, level and completed encounters.
std::optional<SessionLogNote> session_log_note(const SessionState& state);

// Keeps the note beside the buffer of the session the state holds (the key
// buffer for a key, the raid buffer otherwise) in step with the state: a
// durable write when something changed, nothing otherwise. The caller holds
// the session state; the buffer is taken here.
void keep_session_log_note(const SessionState& state, const Shared<LineBuffer>& mplus_buffer,
                           const Shared<LineBuffer>& raid_buffer);

// Replaces the session's text id.
void store_session_text(const Shared<std::optional<std::string>>& slot, std::string_view text);

// A new session's binding; its client session id becomes the session's text id.
BindingHandle new_session_binding(const WatchContext& ctx);

// What the session lifecycle needs to upload a session that ended.
FinishedSessionUpload finished_session_upload(const WatchContext& ctx, const Shared<LineBuffer>& buffer,
                                              EndedSession ended);
// The same from the handles a held session's completion is given.
FinishedSessionUpload finished_session_upload(const HeldSessionHandles& handles, const Shared<LineBuffer>& buffer,
                                              EndedSession ended);

// Ends the session: releases the session state, hands the session to the
// lifecycle (which uploads or stores the buffer and puts the state back to
// idle), and takes the session state again.
void end_session(const WatchContext& ctx, SessionStateLock& state, const Shared<LineBuffer>& buffer,
                 EndedSession ended);

// The wall-clock time a session event carries (Unix ms).
std::int64_t event_time_ms(const WatchContext& ctx);

// Sends the session event as "brindlex-event" when there is an app handle.
void emit_session_event(const WatchContext& ctx, const app::ClientEvent& event);

}  // namespace brindlex::watcher
