/*
 * Turns one uploaded report into at most one overlay card by running two polling loops in
 * sequence, first for the parsed report and then for the coaching of the fight picked from it.
 * Each loop returns an empty optional for every ending without a result, so coach_report simply
 * stops there and report_post_pull_coaching_task still sends the closing event. The notice flags
 * in env.run are shared by all tasks of a run and keep the activity log from repeating itself.
 * Failed polls are only logged at debug level.
 */
#include "coaching/report_coaching.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include "coaching/coaching_service.hpp"
#include "coaching/personal_play.hpp"
#include "coaching/post_pull_findings.hpp"
#include "core/ascii.hpp"
#include "core/hosts.hpp"
#include "core/log.hpp"
#include "core/white_space.hpp"
#include "state/activity_log.hpp"

namespace brindlex::coaching {
namespace {

using namespace std::chrono_literals;

// Pause after each unfinished report poll, and after a coaching fetch that failed but may be
// retried.
constexpr auto kRetryEvery = 3s;
constexpr auto kReportPollFor = 300s;
constexpr auto kPersonalPlayPollFor = 1200s;
// Bounds for the wait the service itself asks for while coaching is being generated.
constexpr std::uint64_t kMinRetryAfterMs = 500;
constexpr std::uint64_t kMaxRetryAfterMs = 10000;

constexpr std::string_view kCardsOffInSettings =
    "Uploaded, but post-pull coaching cards are off in Settings, so no card will show here. Your review is on "
    "brindlex under My Logs. Turn on \"Post-pull coaching cards\" in Settings to get a card after every pull.";

bool report_coaching_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The report's fights once it is parsed; none when the flow ends here.
std::optional<ReportData> poll_report(const CoachingEnvironment& env, const Shared<api::ApiClient>& api,
                                      const std::string& report_id) {
    // The deadline is tested before a request, not after it, so an answer to a request begun in
    // time still counts. With 3 s pauses this loop makes at most 100 requests.
    const MonoTime deadline = env.clock->mono() + kReportPollFor;
    const auto stop = env.runtime->stop_token();
    while (true) {
        if (env.clock->mono() >= deadline) {
            BRX_DEBUG(kCoachingLogTarget, "post-pull coaching timed out waiting for report {}", report_id);
            return std::nullopt;
        }
        // The lock lives only for this statement. Holding it through the request would block other
        // users of the client, and copying anew in each round picks up a client changed in the
        // meantime.
        const api::ApiClient client = *api->lock();
        auto report = get_report_status(client, report_id);
        if (!report) {
            // An access error ends the flow at once, while other failures are logged and tried
            // again until the deadline.
            if (is_access_error(report.error())) {
                BRX_DEBUG(kCoachingLogTarget, "post-pull coaching stopped for report {}: {}", report_id,
                          report.error().message());
                return std::nullopt;
            }
            BRX_DEBUG(kCoachingLogTarget, "post-pull coaching report poll failed for {}: {}", report_id,
                      report.error().message());
        } else {
            // Compared in lower case, so "Parsed" and "parsed" are the same. A status named in
            // neither test below, even an unfamiliar one, means keep waiting.
            const std::string status = ascii_lowercase(report->report.status);
            if (status == "failed" || status == "invalid" || status == "unsupported") {
                BRX_DEBUG(kCoachingLogTarget, "post-pull coaching skipped: report {} finished with status {}",
                          report_id, report->report.status);
                return std::nullopt;
            }
            if (status == "parsed" || status == "completed") return std::move(report).value();
        }
        // A false return means the wait was cut short by the stop token, and the flow ends without
        // a log line.
        if (!env.clock->sleep_for(stop, kRetryEvery)) return std::nullopt;
    }
}

// Works on the error's message text, so a change to how the client words HTTP errors changes what
// is retried. A 503 ends the poll only when one of the two generation codes is also in the text; a
// bare 503 is tried again.
bool stops_personal_play_poll(const Error& error) {
    const std::string& text = error.message();
    return is_access_error(error) || report_coaching_contains(text, "HTTP 400 Bad Request") ||
           (report_coaching_contains(text, "503 Service Unavailable") &&
            (report_coaching_contains(text, "PERSONAL_PLAY_GUIDE_GENERATION_UNAVAILABLE") ||
             report_coaching_contains(text, "PERSONAL_PLAY_GENERATION_FAILED")));
}

// The fight's completed coaching; none when the flow ends here.
std::optional<PlayFindingsResult> poll_personal_play(const CoachingEnvironment& env, const platform::AppHandle& app,
                                                     const Shared<api::ApiClient>& api, const FightData& fight) {
    const MonoTime deadline = env.clock->mono() + kPersonalPlayPollFor;
    const auto stop = env.runtime->stop_token();
    while (true) {
        if (env.clock->mono() >= deadline) {
            BRX_DEBUG(kCoachingLogTarget,
                      "post-pull coaching timed out waiting for personal play generation for fight {}", fight.id);
            return std::nullopt;
        }
        const api::ApiClient client = *api->lock();
        auto answer = get_personal_play(client, fight.id);
        // Default for a failed fetch; a pending answer replaces it with its own value.
        std::chrono::milliseconds wait = kRetryEvery;
        if (!answer) {
            const Error& error = answer.error();
            if (stops_personal_play_poll(error)) {
                // Tested only inside this branch, so the linking notice appears only for an error
                // that also ends the poll.
                if (is_no_linked_character_error(error)) warn_character_not_linked(env, app);
                BRX_DEBUG(kCoachingLogTarget, "post-pull coaching stopped after findings fetch: {}", error.message());
                return std::nullopt;
            }
            BRX_DEBUG(kCoachingLogTarget, "post-pull coaching findings fetch failed: {}", error.message());
        } else if (auto* pending = std::get_if<PersonalPlayPendingResult>(&*answer)) {
            BRX_DEBUG(kCoachingLogTarget, "post-pull coaching generation {} for fight {} (attempt {})", pending->status,
                      fight.id, pending->attempt);
            // Keeps the loop from spinning or from sleeping through the deadline by much: 200
            // becomes 500 ms, 4000 stays, and 45000 becomes 10000 ms.
            wait = std::chrono::milliseconds(std::clamp(pending->retry_after_ms, kMinRetryAfterMs, kMaxRetryAfterMs));
        } else {
            return std::get<PlayFindingsResult>(std::move(*answer));
        }
        if (!env.clock->sleep_for(stop, wait)) return std::nullopt;
    }
}

// Everything between the two analysing events.
void coach_report(const CoachingEnvironment& env, const platform::AppHandle& app, const Shared<api::ApiClient>& api,
                  const std::string& report_id) {
    // Read before the polls, whose limits add up to 1500 s, so the payload carries the time this
    // flow began and not the time the card was ready.
    const std::int64_t pull_ended_at_ms = env.clock->unix_ms();
    const auto report = poll_report(env, api, report_id);
    if (!report) return;

    const auto fight = select_latest_fight(report->fights);
    if (!fight) {
        BRX_DEBUG(kCoachingLogTarget, "post-pull coaching skipped: no boss fight in report {}", report_id);
        return;
    }
    auto result = poll_personal_play(env, app, api, *fight);
    if (!result) return;

    std::vector<PostPullFinding> findings = collect_unsuppressed_findings(result->findings);
    // A card needs a headline or at least one finding left after filtering; either alone is
    // enough.
    std::optional<std::string> headline = trimmed_or_none(result->headline);
    if (!headline && findings.empty()) {
        BRX_DEBUG(kCoachingLogTarget, "post-pull coaching skipped: findings response was empty");
        return;
    }
    const std::string web = api::web_base_url();
    PostPullFindingsPayload payload;
    payload.report_id = report_id;
    payload.fight_id = result->fight_id;
    payload.player_name = result->focal_player;
    payload.boss_name = fight->name;
    payload.pull_number = fight->pull;
    payload.attempt_label = fight->attempt_label;
    payload.headline = std::move(headline);
    payload.report_url = report_url(web, report_id);
    // Built from the fight chosen in the report, while payload.fight_id above is the id the
    // coaching answer names.
    payload.fight_url = fight_url(web, report_id, fight->id);
    payload.pull_ended_at_ms = pull_ended_at_ms;
    payload.baseline_fight_id = result->baseline_fight_id;
    payload.baseline_pull_number = result->baseline_pull_number;
    payload.progression_hydrated = true;
    payload.findings = std::move(findings);
    (void)emit_post_pull_findings(app, payload);
}

}  // namespace

bool is_no_linked_character_error(const Error& error) {
    return report_coaching_contains(error.message(), "No linked characters found for this account");
}

// Finds "://" and drops everything through it: with "https" it is found at 5, so 8 characters go.
// An origin without a scheme is kept whole.
std::string connections_page_address() {
    std::string web = api::web_base_url();
    if (const auto scheme = web.find("://"); scheme != std::string::npos) web.erase(0, scheme + 3);
    return web + std::string(hosts::kConnectionsPath);
}

void warn_character_not_linked(const CoachingEnvironment& env, const platform::AppHandle& app) {
    // Sets the flag and reads its old value in one step, so of several tasks arriving together
    // only one shows the notice.
    if (env.run->character_notice_shown.exchange(true)) return;
    app::emit_activity_log(
        app, app::ActivityLogEntry::warn(fmt::format(
                 "Post-pull coaching can't find your character: Brindlex has no WoW characters linked to your "
                 "account. Allow \"World of Warcraft profile\" for Brindlex at {} (remove Brindlex there, then sign in "
                 "again) so your post-pull cards can find you.",
                 connections_page_address())));
}

void report_post_pull_coaching_task(const CoachingEnvironment& env, const platform::AppHandle& app,
                                    const Shared<api::ApiClient>& api, const Shared<app::SettingsStore>& settings,
                                    const std::string& report_id) {
    // The gate comes before the analysing event, so a skipped report sends neither event.
    if (const auto skip = post_pull_request_gate(settings)) {
        BRX_INFO(kCoachingLogTarget, "post-pull coaching not requested for report {}: {}", report_id, to_text(*skip));
        // The reason is tested first, so a skip for another reason does not use up the settings
        // notice.
        if (*skip == PostPullSkipReason::OffInSettings && !env.run->cards_off_notice_shown.exchange(true)) {
            app::emit_activity_log(app, app::ActivityLogEntry::warn(std::string(kCardsOffInSettings)));
        }
        return;
    }
    // One id goes into both events so that they can be paired. coach_report reports nothing back,
    // and the closing event follows each of its returns, with or without a card.
    const std::uint64_t request_id = env.run->next_request_id();
    emit_post_pull_analyzing(app, request_id);
    coach_report(env, app, api, report_id);
    emit_post_pull_analyzing_done(app, request_id);
}

}  // namespace brindlex::coaching
