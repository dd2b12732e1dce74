/*
 * Answers page commands about one moment of a recording: each request is read into its record, its
 * body runs, and the result or error goes back as JSON. The list and availability bodies first
 * check the calling window and schema version, then reload the recording, and take the live
 * session and encounter from its manifest. Disk work goes through `run_blocking_step`, whose
 * result has two layers: the outer one fails when the step itself did not complete, the inner one
 * when the task refused. The bodies share one environment, which holds the recordings folder, the
 * clock and the prepared turns.
 */
#include "coach/exact_moment_coach.hpp"

#include "api/auth.hpp"
#include "coach/exact_moment_focus.hpp"
#include "coach/exact_moment_service.hpp"
#include "coach/exact_moment_turn_commands.hpp"
#include "coach/exact_moment_turn_store.hpp"
#include "platform/paths.hpp"

namespace brindlex::coach {

namespace {

namespace code = exact_moment_code;
using Error = ExactMomentCoachCommandError;

// A handler: the request read strictly, then the body, whose error becomes
// its object.
template <typename Request>
app::CommandHandler handler(const ExactMomentCoachEnvironment& env,
                            CoachResult<Json> (*body)(const ExactMomentCoachCall&, const Request&)) {
    // The handler outlives this call, so it keeps its own copy of `env`. The copy still points to
    // the same clock and prepared turns, which must outlive the command table. `Request` is
    // deduced from the body's signature, so the body's parameter type decides which record the
    // JSON is read into.
    return [env, body](app::CommandContext& ctx) -> app::CommandResult {
        // A malformed request returns here with the argument error, before the body has touched
        // the disk or the app state.
        BRX_TRY_ASSIGN(const Request request, read_request<Request>(ctx));
        return exact_moment_error_to_ipc(body(ExactMomentCoachCall{ctx.window(), ctx.app_state(), env}, request));
    };
}

}  // namespace

ExactMomentCoachEnvironment default_exact_moment_environment() {
    return ExactMomentCoachEnvironment{[] { return platform::recordings_dir(); }, &system_clock(),
                                       &prepared_exact_moment_turns()};
}

// The window is tested before the version, so a call from a window that is not allowed gets the
// window's message even when its version is wrong too.
Result<void, Error> check_caller_and_schema(std::string_view window, std::uint32_t schema_version) {
    if (auto allowed = require_replay_window_for_exact_moment_coach(window); !allowed) {
        return local_validation(allowed.error().message());
    }
    if (auto supported = check_request_schema_version(schema_version); !supported) {
        return local_validation(supported.error().message());
    }
    return {};
}

// `task_failed` is the sentence for a step that did not complete; a recording that fails the check
// answers with the check's own message instead.
CoachResult<replay::RecordingRecord> reload_replay_source(const ExactMomentCoachEnvironment& env,
                                                          std::string_view recording_id,
                                                          std::string_view task_failed) {
    auto checked = run_blocking_step("replay check", [&] {
        return check_exact_moment_replay_source(env.recordings_folder(), recording_id);
    });
    if (!checked) return unexpected(Error::local(code::kReplayUnavailable, std::string(task_failed), true));
    if (!*checked) return local_validation(checked->error().message());
    // The first dereference opens the step's result and `value()` the check's; both were tested
    // above. The record is moved out, not copied.
    return std::move(*checked).value();
}

CoachResult<std::string> exact_moment_owner_fingerprint(app::AppState& state) {
    // Without an auth manager this default state is what gets fingerprinted, so that case takes
    // the same path as a snapshot.
    api::AuthState sign_in;
    // A busy sign-in record reads as signed out.
    if (state.auth_manager) sign_in = state.auth_manager->lock()->try_snapshot();
    return owner_fingerprint_of(sign_in);
}

// Answers a copy so that callers can make a request without holding the app client's lock: the
// guard is a temporary that lives only until the copy is made.
api::ApiClient copy_api_client(app::AppState& state) {
    if (state.api) return *state.api->lock();
    // With no app client the caller still gets a usable object rather than a null to test for. Its
    // two token slots are new, so it shares no token with the rest of the app.
    return api::ApiClient(make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot),
                          make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot), api::ApiHttpClients{},
                          std::nullopt);
}

app::CommandResult exact_moment_error_to_ipc(CoachResult<Json> result) {
    if (!result) return unexpected(exact_moment_error_json(result.error()));
    return std::move(result).value();
}

CoachResult<Json> prepare_exact_moment_coach(const ExactMomentCoachCall& call,
                                             const PrepareExactMomentCoachRequest& request) {
    if (auto allowed = require_replay_window_for_exact_moment_coach(call.window); !allowed) {
        return local_validation(allowed.error().message());
    }
    auto prepared = run_blocking_step("preflight", [&] {
        const std::filesystem::path folder = call.env.recordings_folder();
        // Read inside the step, so the time is that of the work itself and not of the call that
        // started it. Prepared turns are given monotonic time, while the saved turns listed below
        // are given Unix milliseconds.
        const MonoTime now = call.env.clock->mono();
        return prepare_exact_moment_coach_task(folder, request, *call.env.prepared, now);
    });
    if (!prepared) {
        return unexpected(Error::local(code::kPreflightFailed, "Vuruv Uzadez Ivira preflight could not complete.", true));
    }
    // A refusal by the task is reported as a validation error with its own message, unlike the
    // fixed sentence for a step that did not complete.
    if (!*prepared) return local_validation(prepared->error().message());
    return exact_moment_preparation_json(**prepared);
}

CoachResult<Json> list_exact_moment_coach_turns(const ExactMomentCoachCall& call,
                                                const ExactMomentCoachContextRequest& request) {
    BRX_TRY(check_caller_and_schema(call.window, request.schema_version));
    // Taken before the recording is reloaded, so a failure here costs no disk read. The list task
    // receives it together with the recording and session, to select the turns.
    BRX_TRY_ASSIGN(const std::string owner, exact_moment_owner_fingerprint(call.state));
    BRX_TRY_ASSIGN(const replay::RecordingRecord replay, reload_replay_source(call.env, request.recording_id));
    // The session and encounter come from the manifest just checked on disk; the request supplies
    // only the recording's id.
    const LiveSessionIdentity live = live_session_of(replay.manifest);
    auto listed = run_blocking_step("turn list", [&] {
        return list_turns_task(call.env.recordings_folder(), owner, request.recording_id, live.session_id,
                               live.encounter_idx, call.env.clock->unix_ms());
    });
    if (!listed) {
        return unexpected(
            Error::local(code::kHistoryUnreadable, "Saved Vuruv Uzadez Ivira turns could not be loaded.", true));
    }
    // Both failures carry the same code here, but this one keeps the task's message.
    if (!*listed) return unexpected(Error::local(code::kHistoryUnreadable, listed->error().message(), true));
    // Made an array at once, so that no saved turns answers `[]`; a default Json would answer
    // null.
    Json out = Json::array();
    for (const auto& summary : **listed) out.push_back(exact_moment_turn_summary_json(summary));
    return out;
}

CoachResult<Json> get_exact_moment_coach_availability(const ExactMomentCoachCall& call,
                                                      const ExactMomentCoachContextRequest& request) {
    BRX_TRY(check_caller_and_schema(call.window, request.schema_version));
    BRX_TRY_ASSIGN(const replay::RecordingRecord replay, reload_replay_source(call.env, request.recording_id));
    const LiveSessionIdentity live = live_session_of(replay.manifest);
    auto availability = get_moment_chat_availability(copy_api_client(call.state), live.session_id, live.encounter_idx);
    if (!availability) return unexpected(command_error_of(availability.error()));
    // A refusal by this check leaves as an error, so the object below is built only for an
    // availability that passed it.
    BRX_TRY(check_moment_chat_availability(*availability));
    return Json{
        {"schemaVersion", 1},
        {"recordingId", request.recording_id},
        {"enabled", availability->enabled},
        {"reason", availability->reason},
    };
}

// Each registration copies `env`, yet the seven commands work on the same prepared turns, because
// the copies hold the same pointer.
void register_exact_moment_coach_commands(app::CommandTable& table, ExactMomentCoachEnvironment env) {
    table.set_handler("prepare_exact_moment_coach", handler(env, &prepare_exact_moment_coach));
    table.set_handler("list_exact_moment_coach_turns", handler(env, &list_exact_moment_coach_turns));
    table.set_handler("get_exact_moment_coach_availability", handler(env, &get_exact_moment_coach_availability));
    table.set_handler("submit_exact_moment_coach", handler(env, &submit_exact_moment_coach));
    table.set_handler("poll_exact_moment_coach", handler(env, &poll_exact_moment_coach));
    table.set_handler("resume_exact_moment_coach", handler(env, &resume_exact_moment_coach));
    table.set_handler("prepare_exact_moment_focus", handler(env, &prepare_exact_moment_focus));
}

}  // namespace brindlex::coach
