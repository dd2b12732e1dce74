/*
 * Starts the coaching tasks for reports and live pulls, and holds the small pieces around them:
 * the settings gate, the overlay's analyzing events, the test for access errors and the notice
 * that live cards are off. Both spawn functions first make sure of the settings and an app handle,
 * log and give up if either is absent, and otherwise hand copies of everything to a task on the
 * environment's runtime. The notice is shown at most once per run state, through a flag in it.
 */
#include "coaching/post_pull_coaching.hpp"

#include <map>
#include <utility>

#include "coaching/live_coaching.hpp"
#include "coaching/report_coaching.hpp"
#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "state/app_handle.hpp"

namespace brindlex::coaching {
namespace {

constexpr std::string_view kKeyAnalysisOff =
    "\"Analyze M+ keys\" is off in Settings, so this key gets no live cards. Turn it on in Settings to get them "
    "from the next key.";
constexpr std::string_view kLiveAnalysisOff =
    "Live analysis is off in Settings, so this run gets no live cards. Turn on \"Live analysis\" in Settings to "
    "get them from the next pull.";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Created on the first call, with initialization that the language makes thread-safe, and never
// deleted, so a task still running while the process shuts down can go on using it.
PostPullRunState& post_pull_run_state() {
    static PostPullRunState* const state = new PostPullRunState();
    return *state;
}

std::string_view to_text(PostPullSkipReason reason) {
    switch (reason) {
        case PostPullSkipReason::OffInSettings: return "OffInSettings";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new reason lacks its case.
    return "OffInSettings";
}

std::optional<PostPullSkipReason> post_pull_request_gate(const Shared<app::SettingsStore>& settings) {
    // Copies the one flag out; the lock is held for this statement only. `settings` must not be
    // null, which the spawn functions have checked for their tasks.
    const bool wanted = settings->lock()->settings.post_pull_coaching;
    if (wanted) return std::nullopt;
    return PostPullSkipReason::OffInSettings;
}

void emit_post_pull_analyzing(const platform::AppHandle& app, std::uint64_t request_id,
                              const std::optional<std::string>& boss_name) {
    if (!app) return;
    // Members in byte order of their keys.
    Json payload = Json::object();
    // Without a boss name the key is left out rather than sent as null.
    if (boss_name) payload["bossName"] = *boss_name;
    payload["requestId"] = request_id;
    (void)app->emit(kPostPullAnalyzingEvent, payload);
}

void emit_post_pull_analyzing_done(const platform::AppHandle& app, std::uint64_t request_id) {
    if (!app) return;
    (void)app->emit(kPostPullAnalyzingDoneEvent, Json{{"requestId", request_id}});
}

// Judges by the message text, case included, so rewording these errors where they are made would
// stop them from being recognised.
bool is_access_error(const Error& error) {
    const std::string& text = error.message();
    return contains(text, "403 Forbidden") || contains(text, "401 Unauthorized") ||
           contains(text, "HTTP 401 and token refresh failed");
}

void notify_live_cards_off(const CoachingEnvironment& env, const std::optional<platform::AppHandle>& app,
                           bool mythic_plus, bool analyze_keys_on, bool live_analysis_on) {
    // A key run gets the notice only when key analysis is off while live analysis is on; with both
    // off it stays silent. For other runs neither flag is looked at, so the caller must already
    // know that live analysis is off.
    if (mythic_plus && (analyze_keys_on || !live_analysis_on)) return;
    const std::string_view message = mythic_plus ? kKeyAnalysisOff : kLiveAnalysisOff;
    BRX_INFO(kCoachingLogTarget, "{}", message);
    const auto handle = app::resolve_app_handle(app);
    if (!handle) return;
    // The exchange sets the flag and returns its old value in one step, so of two calls at once
    // only one goes on. It comes after the handle test, so a call without a handle does not use up
    // the notice.
    if (env.run->live_cards_notice_shown.exchange(true)) return;
    app::emit_activity_log(handle, app::ActivityLogEntry::warn(std::string(message)));
}

void spawn_report_post_pull_coaching(const CoachingEnvironment& env, const Shared<api::ApiClient>& api,
                                     const std::optional<Shared<app::SettingsStore>>& settings,
                                     const std::optional<platform::AppHandle>& app, std::string report_id) {
    // Two ways of being absent are tested: no value given, and a value holding a null pointer.
    if (!settings || !*settings) {
        BRX_INFO(kCoachingLogTarget, "post-pull coaching not requested for report {}: settings not available",
                 report_id);
        return;
    }
    auto handle = app::resolve_app_handle(app);
    if (!handle || !*handle) {
        BRX_WARN(kCoachingLogTarget, "post-pull coaching not requested for report {}: no app handle", report_id);
        return;
    }
    // Everything is captured by value, because the task may run after this call has returned and
    // its arguments are gone.
    env.runtime->spawn(Task([env, api, settings = *settings, app = std::move(*handle),
                             report_id = std::move(report_id)] {
        report_post_pull_coaching_task(env, app, api, settings, report_id);
    }));
}

void spawn_live_post_pull_coaching(const CoachingEnvironment& env, const Shared<api::ApiClient>& api,
                                   const std::optional<Shared<app::SettingsStore>>& settings,
                                   const std::optional<platform::AppHandle>& app, LiveCoachingTarget target) {
    if (!settings || !*settings) {
        BRX_INFO(kCoachingLogTarget, "post-pull live coaching not requested for session {}: settings not available",
                 target.session_id);
        return;
    }
    auto handle = app::resolve_app_handle(app);
    if (!handle || !*handle) {
        BRX_WARN(kCoachingLogTarget, "post-pull live coaching not requested for session {}: no app handle",
                 target.session_id);
        return;
    }
    // The target is moved into the task only here, after the log lines above that still read its
    // session id.
    env.runtime->spawn(Task([env, api, settings = *settings, app = std::move(*handle), target = std::move(target)] {
        post_pull_coaching_task(env, app, api, settings, target);
    }));
}

}  // namespace brindlex::coaching
