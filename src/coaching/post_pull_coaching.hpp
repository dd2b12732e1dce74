// The front both coaching flows share: the settings gate, the request ids,
// the two analysing events, the notices that tell the player once per run
// why no card will come, and the two spawn points (a report after a log
// upload, a live pull after its encounter upload).
//
// Every task announced with "post-pull-analyzing" ends with
// "post-pull-analyzing-done" carrying the same request id, whatever happens
// in between. Events and activity entries are best effort.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "replay/coaching_records.hpp"
#include "state/settings.hpp"

namespace brindlex::coaching {

inline constexpr std::string_view kPostPullAnalyzingEvent = "post-pull-analyzing";
inline constexpr std::string_view kPostPullAnalyzingDoneEvent = "post-pull-analyzing-done";
inline constexpr std::string_view kCoachingLogTarget = "brindlex_lib::post_pull_coaching";

// Why the gate makes no request.
enum class PostPullSkipReason { OffInSettings };
std::string_view to_text(PostPullSkipReason reason);  // "OffInSettings"

// What lives for the whole run and is never reset: the request counter both
// flows draw their ids from, and one flag per once-per-run notice (a notice
// shows only for the call that turns its flag from false to true).
struct PostPullRunState {
    std::atomic<std::uint64_t> request_counter{0};
    std::atomic<bool> cards_off_notice_shown{false};
    std::atomic<bool> live_cards_notice_shown{false};
    std::atomic<bool> character_notice_shown{false};

    // 1 for the first request of the run, then 2, 3, ...
    std::uint64_t next_request_id() { return request_counter.fetch_add(1) + 1; }
};

// The process-wide one.
PostPullRunState& post_pull_run_state();

// The pull a live coaching task serves.
struct LiveCoachingTarget {
    std::string session_id;  // the live session as the service knows it
    std::string boss_name;
    std::int32_t encounter_idx = 0;
};

// A pull's replay coaching handed to the storing task.
struct ReplayCoachingJob {
    platform::AppHandle app;
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::vector<replay::CoachingMoment> moments;
    std::optional<replay::CoachingReview> review;
};

// Where the coaching tasks run and what they share; start-up uses the
// defaults, tests their own.
struct CoachingEnvironment {
    Runtime* runtime = &Runtime::shared();
    // Waits, deadlines and the wall times of the cards.
    Clock* clock = &system_clock();
    PostPullRunState* run = &post_pull_run_state();
    // The replay library folder; empty: the program's own.
    std::filesystem::path recordings;
    // Starts the storing of a pull's replay coaching without waiting;
    // empty: `persist_replay_coaching` on `runtime` into `recordings`.
    std::function<void(ReplayCoachingJob)> persist_replay_coaching;
};

// Reads `postPullCoaching` under the settings lock: none (go) when on,
// `OffInSettings` when off.
std::optional<PostPullSkipReason> post_pull_request_gate(const Shared<app::SettingsStore>& settings);

// "post-pull-analyzing" {bossName (live flow only), requestId} and
// "post-pull-analyzing-done" {requestId}; a failed emit is dropped.
void emit_post_pull_analyzing(const platform::AppHandle& app, std::uint64_t request_id,
                              const std::optional<std::string>& boss_name = std::nullopt);
void emit_post_pull_analyzing_done(const platform::AppHandle& app, std::uint64_t request_id);

// Whether an error's message says access was refused ("403 Forbidden",
// "401 Unauthorized", "HTTP 401 and token refresh failed").
bool is_access_error(const Error& error);

// Called when no live session is started for a run because of the settings:
// logs the reason on every call that has one and shows it once per run
// (one flag for both texts, used up only when a handle exists).
void notify_live_cards_off(const CoachingEnvironment& env, const std::optional<platform::AppHandle>& app,
                           bool mythic_plus, bool analyze_keys_on, bool live_analysis_on);

// Starts the report flow for an uploaded log's report without waiting;
// without settings or an application handle it logs why and starts nothing.
void spawn_report_post_pull_coaching(const CoachingEnvironment& env, const Shared<api::ApiClient>& api,
                                     const std::optional<Shared<app::SettingsStore>>& settings,
                                     const std::optional<platform::AppHandle>& app, std::string report_id);

// Starts the live flow for an uploaded pull without waiting; the same two
// refusals.
void spawn_live_post_pull_coaching(const CoachingEnvironment& env, const Shared<api::ApiClient>& api,
                                   const std::optional<Shared<app::SettingsStore>>& settings,
                                   const std::optional<platform::AppHandle>& app, LiveCoachingTarget target);

}  // namespace brindlex::coaching
