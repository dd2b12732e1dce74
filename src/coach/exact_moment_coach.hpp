// The exact-moment coach: in the replay window the player pauses a recorded
// pull, optionally picks an actor, and asks one short question about that
// moment. The question is checked against the saved recording before
// anything leaves the machine (`prepare_exact_moment_coach`), created at the
// service once and recorded in the local turn store before it is carried on
// (`submit_exact_moment_coach`), followed until the service answers
// (`poll_exact_moment_coach`, `resume_exact_moment_coach`); an answer that
// names a finding can become Tonight's focus (`prepare_exact_moment_focus`).
// The sheet also lists the saved turns of a recording
// (`list_exact_moment_coach_turns`) and asks whether the service takes
// questions about it (`get_exact_moment_coach_availability`).
//
// Every command reads its one argument `request` strictly (a request that
// cannot be read is the bridge's argument error), refuses every window but
// "replay", checks the request's schema version, and rejects any other
// failure with one `ExactMomentCoachCommandError` object. File and check
// work runs as blocking steps of the command's task; a step that fails as a
// task (an exception) gives the command's fixed code and sentence. No lock is
// held across a service call, and the commands keep no timers.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/api_client.hpp"
#include "coach/command_support.hpp"
#include "coach/exact_moment_preflight.hpp"
#include "coach/exact_moment_requests.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "state/app_state.hpp"
#include "state/commands.hpp"

namespace brindlex::coach {

// What the commands work with besides AppState; tests give their own.
struct ExactMomentCoachEnvironment {
    // The replay library's folder, taken inside each blocking step.
    std::function<std::filesystem::path()> recordings_folder;
    // Monotonic time ages the prepared turns; wall time dates the receipts.
    const Clock* clock = nullptr;
    PreparedExactMomentTurns* prepared = nullptr;
};
// The library of `platform::recordings_dir()`, the system clocks and the
// process-wide prepared turns.
ExactMomentCoachEnvironment default_exact_moment_environment();

// One command's call: the calling window, the shared state, the environment.
struct ExactMomentCoachCall {
    std::string_view window;
    app::AppState& state;
    const ExactMomentCoachEnvironment& env;
};

// Runs one blocking step of a command; none when it failed as a task (an
// exception, which is logged and never shown).
template <typename F>
std::optional<std::invoke_result_t<F>> run_blocking_step(std::string_view step, F&& task) {
    try {
        return std::forward<F>(task)();
    } catch (const std::exception& e) {
        BRX_ERROR(kCoachLogTarget, "Vuruv Uzadez Ivira {} failed: {}", step, exception_text(e));
    } catch (...) {
        BRX_ERROR(kCoachLogTarget, "Vuruv Uzadez Ivira {} failed with an unknown exception", step);
    }
    return std::nullopt;
}

// The caller window, then the request's schema version ("LOCAL_VALIDATION").
Result<void, ExactMomentCoachCommandError> check_caller_and_schema(std::string_view window,
                                                                   std::uint32_t schema_version);

// The replay-source check of `recording_id` as a blocking step: a task that
// fails gives "LOCAL_REPLAY_UNAVAILABLE" with `task_failed` (retryable), a
// refusal "LOCAL_VALIDATION" with its sentence.
inline constexpr std::string_view kCouldNotReloadReplay = "Vuruv Uzadez Ivira could not reload this replay.";
CoachResult<replay::RecordingRecord> reload_replay_source(const ExactMomentCoachEnvironment& env,
                                                          std::string_view recording_id,
                                                          std::string_view task_failed = kCouldNotReloadReplay);

// The owner fingerprint of the signed-in user, from a copy of the sign-in
// record taken without waiting for it ("AUTH_REQUIRED" when none).
CoachResult<std::string> exact_moment_owner_fingerprint(app::AppState& state);

// A copy of the shared service client, taken under its lock (one with an
// empty token slot, whose calls send nothing, when the state holds none).
api::ApiClient copy_api_client(app::AppState& state);

// The page's answer of a command body: its value, or its error's object.
app::CommandResult exact_moment_error_to_ipc(CoachResult<Json> result);

// The command bodies of this header; the turn commands and the focus
// hand-off have their own.
CoachResult<Json> prepare_exact_moment_coach(const ExactMomentCoachCall& call,
                                             const PrepareExactMomentCoachRequest& request);
CoachResult<Json> list_exact_moment_coach_turns(const ExactMomentCoachCall& call,
                                                const ExactMomentCoachContextRequest& request);
CoachResult<Json> get_exact_moment_coach_availability(const ExactMomentCoachCall& call,
                                                      const ExactMomentCoachContextRequest& request);

// Puts the seven handlers into the command table.
void register_exact_moment_coach_commands(app::CommandTable& table,
                                          ExactMomentCoachEnvironment env = default_exact_moment_environment());

}  // namespace brindlex::coach
