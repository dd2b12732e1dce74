/*
 * Starts live sessions on the service for keys and raids and ties the returned live id to the
 * local session that asked for it. A task checks that its binding is still current, makes the
 * request without holding the session state, then checks again before storing the id. If the local
 * session was replaced meanwhile, the new live session is completed at once so that it is not left
 * open. Locks are taken in the order api client, session state, line buffer; code that nests them
 * must keep that order or risk a deadlock.
 */
#include "session/live_session_start.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "capture/capture_session_binding.hpp"
#include "capture/inflight_upload.hpp"
#include "core/log.hpp"
#include "state/client_events.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::session {
namespace {

using watcher::BindingHandle;
using watcher::SessionState;

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr std::chrono::seconds kPlaceholderWait{5};

// Gives the key only if the state is a key and still carries this binding; a newer key with
// another binding yields null, as does a raid or an idle state. The caller must hold the state
// lock, and the pointer is good only while it does.
watcher::session::MythicPlus* key_with(SessionState& state, const BindingHandle& binding) {
    auto* key = std::get_if<watcher::session::MythicPlus>(&state);
    return key && key->capture_session.same_binding(binding) ? key : nullptr;
}

// The same test for a raid, under the same lock rule. Its null result does not tell a replaced
// raid from a state that is no raid at all.
watcher::session::Raid* raid_with(SessionState& state, const BindingHandle& binding) {
    auto* raid = std::get_if<watcher::session::Raid>(&state);
    return raid && raid->capture_session.same_binding(binding) ? raid : nullptr;
}

// The note beside the session's buffer takes the live id (under the session
// state, which the caller holds).
void live_start_note_live_id(const SessionState& state, const Shared<watcher::LineBuffer>& buffer) {
    if (!buffer) return;
    // The note is built from the state, so the live id must be stored there before this is called.
    if (const auto note = watcher::session_log_note(state)) watcher::note_session_log(*buffer->lock(), *note);
}

// The texts of one key task.
struct KeyTexts {
    std::string_view before;  // empty: no line
    // Logged both when the binding was out of date before the request and when it changed during
    // it.
    std::string_view stale;
    std::string_view failed;
    std::string_view started;
};

// Tells three outcomes apart: an error in the outer result, an empty optional when the local
// session no longer matches, and the live id, which is two dereferences deep. Storing the id and
// cleaning up after a late change have already happened inside the call.
void run_key_task(const LifecycleEnvironment& env, const KeyTexts& texts, watcher::KeyLiveSessionStart start) {
    if (!texts.before.empty()) BRX_INFO(kTarget, "{}", texts.before);
    auto outcome = start_mplus_live_session_call(start.app_handle, *env.clock, start.dungeon_name, start.api,
                                                 start.session_state, start.binding, start.zone_id,
                                                 env.runtime->stop_token(), start.session_buffer);
    if (!outcome) {
        BRX_ERROR(kTarget, "{}: {}", texts.failed, outcome.error().message());
    } else if (!*outcome) {
        BRX_INFO(kTarget, "{}", texts.stale);
    } else {
        BRX_INFO(kTarget, "{}: {}", texts.started, **outcome);
    }
}

// The texts of one raid task.
struct RaidTexts {
    std::string_view failed;          // E
    std::string_view stale;           // S
    bool started_with_zone;           // L: "… {} ({})" with the zone name, or "… {}"
    std::string_view started;         // L
    // For a state that is still a raid but carries another binding; it is followed by a completion
    // that uses cancel_failed. If the state is no raid at all, a fixed text is logged and
    // orphan_failed is used.
    std::string_view changed;         // C
    std::string_view cancel_failed;   // SC
    std::string_view orphan_failed;   // OC
};

// Completes a live session that no local session holds any more, once the
// binding's live uploads have ended; nothing after a stop.
void complete_superseded(const api::ApiClient& client, const std::string& live_id, const BindingHandle& binding,
                         std::string_view failure_text, const std::stop_token& stop) {
    // This may block for as long as uploads run, so callers must have released the session state
    // and the api lock by now.
    capture::await_notify_signal(binding, stop);
    if (stop.stop_requested()) {
        BRX_WARN(kTarget, "{}: stopped before the live session was completed", failure_text);
        return;
    }
    auto completed = api::complete_live_session(client, live_id, stop);
    if (!completed) BRX_WARN(kTarget, "{}: {}", failure_text, completed.error().message());
}

// Runs one raid start from the optional wait to the clearing of the in-flight flag. Unlike the key
// path, the start call only returns the live session; binding it, storing it or completing it is
// done here.
void run_raid_task(const LifecycleEnvironment& env, const RaidTexts& texts, watcher::RaidSessionStart start) {
    const BindingHandle& binding = start.binding;
    const std::stop_token stop = env.runtime->stop_token();
    std::string zone_name = start.zone_name;
    // A placeholder name gets five seconds to be replaced in the session state, then is read again
    // under the lock. Only the name is refreshed; zone id and instance type stay as handed in. If
    // the binding has gone by then, the old name is kept and the start call below finds the
    // session stale.
    if (start.placeholder && env.clock->sleep_for(stop, kPlaceholderWait)) {
        auto state = start.session_state->lock();
        if (auto* raid = raid_with(*state, binding)) zone_name = raid->zone_name;
    }

    auto outcome = start_raid_live_session_call(start.api, start.session_state, binding, zone_name,
                                                start.instance_type, start.zone_id, stop);
    if (!outcome) {
        BRX_ERROR(kTarget, "{}: {}", texts.failed, outcome.error().message());
    } else if (!*outcome) {
        BRX_INFO(kTarget, "{}", texts.stale);
    } else {
        const RaidLiveSession& live = **outcome;
        const std::string& live_id = live.response.session_id;
        // Bound before the state is checked, so the binding learns its live id even if the local
        // session has been replaced.
        capture::bind_capture_session(binding, live_id);
        if (texts.started_with_zone) {
            BRX_INFO(kTarget, "{}: {} ({})", texts.started, zone_name, live_id);
        } else {
            BRX_INFO(kTarget, "{}: {}", texts.started, live_id);
        }
        // Chosen under the state lock but acted on after it is released, because the completion
        // waits for uploads and calls the service. Empty means the live id found its session.
        std::optional<std::string_view> superseded;
        {
            auto state = start.session_state->lock();
            // The state was unlocked during the request, so the binding is tested again. Storing
            // the id without this test could give it to a different raid.
            if (auto* raid = raid_with(*state, binding)) {
                raid->session_id = live_id;
                // Sent after the id is stored and with the state still locked, so the session
                // cannot change between the two. The name is the refreshed one if the wait brought
                // a new one.
                emit_live_session_ready(start.app_handle, *env.clock, live_id, zone_name, start.instance_type);
                live_start_note_live_id(*state, start.session_buffer);
            } else if (std::holds_alternative<watcher::session::Raid>(*state)) {
                BRX_WARN(kTarget, "{}", texts.changed);
                superseded = texts.cancel_failed;
            } else {
                BRX_WARN(kTarget, "State changed from Raid before session_id could be set: {}",
                         describe_session_state(*state));
                superseded = texts.orphan_failed;
            }
        }
        if (superseded) complete_superseded(live.client, live_id, binding, *superseded, stop);
    }

    // Reached after success, failure and a stale start alike, so a failed request does not leave
    // the flag set. It is cleared only while this binding is still the current raid; otherwise the
    // flag may by now concern a later session.
    auto state = start.session_state->lock();
    if (raid_with(*state, binding)) start.session_start_in_flight->store(false);
}

}  // namespace

// Text for log lines; the doubled braces print as single ones. A raid "Hall" with zone id 7, no
// dungeon and no live id gives: Raid { zone_name: "Hall", zone_id: 7, is_dungeon: false,
// session_id: none }.
std::string describe_session_state(const SessionState& state) {
    if (const auto* key = std::get_if<watcher::session::MythicPlus>(&state)) {
        return fmt::format("MythicPlus {{ dungeon_name: \"{}\", key_level: {}, zone_id: {}, session_id: {} }}",
                           key->dungeon_name, key->key_level, key->zone_id, key->session_id.value_or("none"));
    }
    if (const auto* raid = std::get_if<watcher::session::Raid>(&state)) {
        return fmt::format("Raid {{ zone_name: \"{}\", zone_id: {}, is_dungeon: {}, session_id: {} }}",
                           raid->zone_name, raid->zone_id, raid->is_dungeon, raid->session_id.value_or("none"));
    }
    return "Idle";
}

void emit_live_session_ready(const std::optional<platform::AppHandle>& app, const Clock& clock,
                             const std::string& live_id, const std::string& zone_name,
                             const std::string& instance_type) {
    // Both a missing handle and an empty one mean there is nobody to tell. The result of the emit
    // is dropped, so a failed event does not undo a started session.
    if (!app || !*app) return;
    (void)app::emit_client_event(
        *app, app::client_event::LiveSessionReady{clock.unix_ms(), live_id, zone_name, instance_type});
}

Result<std::optional<std::string>> start_mplus_live_session_call(const std::optional<platform::AppHandle>& app,
                                                                 const Clock& clock, const std::string& dungeon_name,
                                                                 const Shared<api::ApiClient>& api,
                                                                 const Shared<SessionState>& state,
                                                                 const BindingHandle& binding,
                                                                 std::int32_t zone_id, std::stop_token stop,
                                                                 const Shared<watcher::LineBuffer>& session_buffer) {
    std::optional<api::ApiClient> copy;
    std::string live_id;
    {
        // Held through the request, so other users of this client wait until the service has
        // answered. The state lock inside is released before the request, which leaves the session
        // free to change meanwhile.
        auto client = api->lock();
        {
            auto current = state->lock();
            if (!key_with(*current, binding)) {
                // Each path that ends without a live id marks the binding resolved; the others
                // bind the id instead.
                binding.mark_resolved();
                return std::optional<std::string>{};
            }
        }
        auto started = api::start_live_session(*client, dungeon_name, zone_id, "mythic_plus",
                                               *binding.client_session_id, stop);
        if (!started) {
            binding.mark_resolved();
            return unexpected(std::move(started).error());
        }
        live_id = std::move(started->session_id);
        // Copied while the lock is still held, for a completion that may have to run after it is
        // released.
        copy.emplace(*client);
    }

    capture::bind_capture_session(binding, live_id);
    bool stored = false;
    {
        // Second check, as the key may have ended or been replaced during the request. The id, the
        // event and the note are handled under one lock, so they concern the same key.
        auto current = state->lock();
        if (auto* key = key_with(*current, binding)) {
            key->session_id = live_id;
            emit_live_session_ready(app, clock, live_id, dungeon_name, "mythic_plus");
            live_start_note_live_id(*current, session_buffer);
            stored = true;
        }
    }
    if (stored) return std::optional<std::string>{live_id};
    BRX_WARN(kTarget, "Local M+ session changed before its live session id arrived");
    complete_superseded(*copy, live_id, binding, "Failed to cancel superseded M+ session", stop);
    // The empty result makes the caller log its stale text after the warning above.
    return std::optional<std::string>{};
}

// Checks the binding and makes the request, but leaves the local state alone. On success the
// caller owns the open live session and must store its id or complete it; the client copy is
// returned for that second case.
Result<std::optional<RaidLiveSession>> start_raid_live_session_call(const Shared<api::ApiClient>& api,
                                                                    const Shared<SessionState>& state,
                                                                    const BindingHandle& binding,
                                                                    const std::string& zone_name,
                                                                    const std::string& instance_type,
                                                                    std::int32_t zone_id, std::stop_token stop) {
    auto client = api->lock();
    {
        auto current = state->lock();
        if (!raid_with(*current, binding)) {
            binding.mark_resolved();
            return std::optional<RaidLiveSession>{};
        }
    }
    auto started = api::start_live_session(*client, zone_name, zone_id, instance_type, *binding.client_session_id,
                                           std::move(stop));
    if (!started) {
        binding.mark_resolved();
        return unexpected(std::move(started).error());
    }
    return std::optional<RaidLiveSession>{RaidLiveSession{std::move(started).value(), *client}};
}

void start_mplus_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start) {
    run_key_task(env,
                 {"Starting M+ live session API call...", "Skipping stale M+ start after the local binding changed",
                  "Failed to start M+ live session", "M+ live session started"},
                 std::move(start));
}

void start_new_key_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start) {
    run_key_task(env,
                 {"Starting new M+ live session API call...",
                  "Skipping stale new M+ start after the local binding changed", "Failed to start new M+ live session",
                  "New M+ live session started"},
                 std::move(start));
}

// The empty first text means no line is logged before the request.
void raid_to_mplus_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start) {
    run_key_task(env,
                 {{}, "Skipping stale Raid-to-M+ start after the local binding changed",
                  "Failed to start M+ live session", "Raid-to-M+ live session started"},
                 std::move(start));
}

void mid_key_session_task(const LifecycleEnvironment& env, watcher::KeyLiveSessionStart start) {
    run_key_task(env,
                 {{}, "Skipping stale mid-key M+ start after the local binding changed",
                  "Failed to start mid-key M+ live session", "Mid-key M+ live session started"},
                 std::move(start));
}

// With the zone flag off the success line carries the id alone, as in "Live session started: a1".
void start_raid_session_task(const LifecycleEnvironment& env, watcher::RaidSessionStart start) {
    run_raid_task(env,
                  {"Failed to start live session", "Skipping stale raid session start after the local binding changed",
                   false, "Live session started", "Local session changed before its live session id arrived",
                   "Failed to cancel superseded raid session", "Failed to cancel orphaned raid session"},
                  std::move(start));
}

// With the zone flag on, zone "Hall" and id "a1" give "Deferred live session started: Hall (a1)".
// Whether the task waits first depends on the placeholder mark in the start data, not on which of
// the two raid tasks is run.
void deferred_session_start_task(const LifecycleEnvironment& env, watcher::RaidSessionStart start) {
    run_raid_task(env,
                  {"Failed to start deferred live session",
                   "Skipping stale deferred session start after the local binding changed", true,
                   "Deferred live session started", "Deferred local session changed before its live id arrived",
                   "Failed to cancel superseded deferred session", "Failed to cancel orphaned session"},
                  std::move(start));
}

}  // namespace brindlex::session
