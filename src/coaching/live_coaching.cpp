/*
 * Runs the coaching of one finished pull: the task asks a gate, announces the analysis, then polls
 * the service until a card is ready, the service gives a final refusal, access is denied, the time
 * is up or the runtime stops. A completed card goes to the delivery function, which converts it,
 * starts storage for the replay library and sends the findings to the overlay. Outcomes the player
 * should know about go to the activity log, the rest to the debug log. Once analysis has been
 * announced, its end is announced too, however the poll ended.
 */
#include "coaching/live_coaching.hpp"

#include <chrono>
#include <utility>

#include "api/api_client.hpp"
#include "coaching/coaching_review.hpp"
#include "coaching/coaching_service.hpp"
#include "coaching/finding_conversion.hpp"
#include "coaching/live_peer_comparison.hpp"
#include "coaching/personal_play.hpp"
#include "coaching/post_pull_findings.hpp"
#include "coaching/replay_coaching.hpp"
#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/white_space.hpp"
#include "platform/paths.hpp"
#include "state/activity_log.hpp"

namespace brindlex::coaching {
namespace {

using namespace std::chrono_literals;

// The pause comes after an answer, so rounds start 3 s plus the request's own duration apart.
constexpr auto kPollEvery = 3s;
// Tested only before a request: one begun just before the limit may end after it, and its card is
// still delivered.
constexpr auto kPollFor = 90s;

// The pull number the player sees: the index plus 1, in 64 bits.
std::int64_t pull_number(std::int32_t encounter_idx) { return static_cast<std::int64_t>(encounter_idx) + 1; }

void entry(const platform::AppHandle& app, app::ActivityLogEntry e) { app::emit_activity_log(app, e); }

// The first evidence moment that can place the replay: a start not below 0
// and no end before it.
std::optional<std::int64_t> first_replay_moment(const std::vector<PostPullFinding>& findings) {
    // First in list order, not the earliest: with a first finding at 40000 and a second at 12000
    // the result is 40000. A moment with an unusable range is passed over and the search goes on.
    for (const auto& finding : findings) {
        for (const auto& moment : finding.evidence_moments) {
            if (moment.timestamp_ms < 0) continue;
            if (moment.end_timestamp_ms && *moment.end_timestamp_ms < moment.timestamp_ms) continue;
            return moment.timestamp_ms;
        }
    }
    return std::nullopt;
}

void start_replay_coaching_storage(const CoachingEnvironment& env, ReplayCoachingJob job) {
    // A hook set in the environment takes the whole job in place of the built-in storage; only
    // without it are the runtime and the recordings folder used, an empty folder meaning the
    // platform's own.
    if (env.persist_replay_coaching) {
        env.persist_replay_coaching(std::move(job));
        return;
    }
    persist_replay_coaching(*env.runtime, std::move(job.app),
                            env.recordings.empty() ? platform::recordings_dir() : env.recordings,
                            std::move(job.session_id), job.encounter_idx, std::move(job.moments),
                            std::move(job.review));
}

void poll_for_card(const CoachingEnvironment& env, const platform::AppHandle& app, const Shared<api::ApiClient>& api,
                   const LiveCoachingTarget& target, std::int64_t started_at_ms) {
    const auto pull = pull_number(target.encounter_idx);
    // Measured on the monotonic clock, so a change of the system time neither shortens nor
    // prolongs the wait.
    const MonoTime deadline = env.clock->mono() + kPollFor;
    bool poll_issue_shown = false;
    const auto stop = env.runtime->stop_token();
    // A false result means that the wait was cut short by the stop token; both callers then leave
    // without a log entry.
    auto wait = [&] { return env.clock->sleep_for(stop, kPollEvery); };

    while (true) {
        if (env.clock->mono() >= deadline) {
            BRX_DEBUG(kCoachingLogTarget, "post-pull live coaching timed out waiting for session {} encounter {}",
                      target.session_id, target.encounter_idx);
            entry(app, app::ActivityLogEntry::warn(
                           fmt::format("Post-pull coaching timed out for {} pull {}", target.boss_name, pull)));
            return;
        }
        // Copies the client out of the shared slot, and the lock ends with this statement, so it
        // is not held during the request. Copying anew in each round picks up changes made to the
        // shared client meanwhile.
        const api::ApiClient client = *api->lock();
        auto envelope = get_auto_coaching_card(client, target.session_id, target.encounter_idx);
        if (!envelope) {
            const Error& error = envelope.error();
            // Asking again would not help without access, so the poll ends at once, with a debug
            // line and nothing in the activity log.
            if (is_access_error(error)) {
                BRX_DEBUG(kCoachingLogTarget,
                          "post-pull live coaching stopped for session {} encounter {}: unauthorized: {}",
                          target.session_id, target.encounter_idx, error.message());
                return;
            }
            BRX_DEBUG(kCoachingLogTarget, "post-pull live coaching poll failed for session {} encounter {}: {}",
                      target.session_id, target.encounter_idx, error.message());
            // A 404 is polled through without telling the player. Of the other failures only the
            // first is shown, since a lasting fault would otherwise add an entry every few
            // seconds; polling goes on in either case.
            if (error.message().find("404") == std::string::npos && !poll_issue_shown) {
                poll_issue_shown = true;
                entry(app, app::ActivityLogEntry::warn(
                               fmt::format("Post-pull coaching poll issue for {}: {}", target.boss_name, error.message())));
            }
            if (!wait()) return;
            continue;
        }
        // Lowercased for the comparisons only; the log entries below quote the status as the
        // service wrote it.
        const std::string status = ascii_lowercase(envelope->status);
        if (status == "completed") {
            // The envelope and the card have separate statuses, and both must be completed for
            // delivery. A completed envelope with no card, or with a card in some other unfinished
            // status, falls through to the wait and is asked for again.
            if (envelope->card) {
                const std::string card_status = ascii_lowercase(envelope->card->status);
                if (card_status == "completed") {
                    // The card is moved out of the envelope, so nothing may read it afterwards;
                    // the return follows directly.
                    deliver_live_coaching_card(env, app, target, std::move(*envelope->card), started_at_ms);
                    return;
                }
                if (card_status == "failed" || card_status == "skipped") {
                    entry(app, app::ActivityLogEntry::warn(fmt::format("Post-pull coaching {} for {} pull {}",
                                                                       envelope->card->status, target.boss_name, pull)));
                    return;
                }
            }
        } else if (status == "failed" || status == "skipped") {
            BRX_DEBUG(kCoachingLogTarget, "post-pull live coaching skipped: session {} encounter {} finished with status {}",
                      target.session_id, target.encounter_idx, envelope->status);
            entry(app, app::ActivityLogEntry::warn(
                           fmt::format("Post-pull coaching {} for {} pull {}", envelope->status, target.boss_name, pull)));
            return;
        }
        if (!wait()) return;
    }
}

}  // namespace

void post_pull_coaching_task(const CoachingEnvironment& env, const platform::AppHandle& app,
                             const Shared<api::ApiClient>& api, const Shared<app::SettingsStore>& settings,
                             const LiveCoachingTarget& target) {
    // Asked before the analysis is announced, so a refused request leaves nothing on the overlay
    // to clear.
    if (const auto skip = post_pull_request_gate(settings)) {
        BRX_INFO(kCoachingLogTarget, "post-pull live coaching not requested for session {} encounter {}: {}",
                 target.session_id, target.encounter_idx, to_text(*skip));
        return;
    }
    // The same id goes with the start and the end of the analysis, which pairs the two
    // announcements.
    const std::uint64_t request_id = env.run->next_request_id();
    emit_post_pull_analyzing(app, request_id, target.boss_name);

    // Taken before the first poll, so the waiting does not shift it; delivery passes it on as the
    // payload's pull_ended_at_ms.
    const std::int64_t started_at_ms = env.clock->unix_ms();
    entry(app, app::ActivityLogEntry::info(fmt::format("Post-pull coaching: waiting for {} pull {}", target.boss_name,
                                                       pull_number(target.encounter_idx))));
    // Returns only when polling is over, and delivery happens inside it, so the findings are sent
    // before the analysis is announced as done.
    poll_for_card(env, app, api, target, started_at_ms);
    emit_post_pull_analyzing_done(app, request_id);
}

void deliver_live_coaching_card(const CoachingEnvironment& env, const platform::AppHandle& app,
                                const LiveCoachingTarget& target, AutoCoachingCard card,
                                std::int64_t started_at_ms) {
    // The findings, the review and the peer comparison are all derived from the same card under
    // the target's ids, and before any of its fields go into the payload.
    std::vector<PostPullFinding> converted =
        convert_auto_coaching_findings(card, target.session_id, target.encounter_idx);
    replay::CoachingReview review = build_coaching_review_from_card(card, target.session_id, target.encounter_idx);
    std::optional<LivePeerComparison> peer =
        kept_live_peer_comparison(card, target.session_id, target.encounter_idx);

    const auto pull = pull_number(target.encounter_idx);
    PostPullFindingsPayload payload;
    // The overlay gets the first three, while the moments stored further down come from the whole
    // list. With five converted findings, three are shown and all five contribute moments.
    payload.findings.assign(converted.begin(),
                            converted.begin() + static_cast<std::ptrdiff_t>(std::min(converted.size(), kMaxCardFindings)));
    payload.report_id = target.session_id;
    payload.fight_id = card.fight_id;
    // The replay position is sought among the payload's findings, not in the full list, so it
    // belongs to a finding the overlay received.
    payload.local_replay =
        LocalReplayRef{target.session_id, target.encounter_idx, card.fight_id, first_replay_moment(payload.findings)};
    payload.player_name = card.focal_player_name.value_or("");
    payload.player_guid = card.focal_player_guid;
    payload.boss_name = target.boss_name;
    payload.pull_number = static_cast<std::int32_t>(pull);
    payload.attempt_label = fmt::format("Pull {}", pull);
    payload.headline = trimmed_or_none(card.headline);
    // Built from the live session's id, which also serves as the report id; the fight URL below is
    // the same page.
    payload.report_url = fmt::format("{}/auto-analysis/{}", api::web_base_url(), target.session_id);
    payload.fight_url = payload.report_url;
    payload.pull_ended_at_ms = started_at_ms;
    payload.baseline_fight_id = card.baseline_fight_id;
    payload.baseline_pull_number = std::nullopt;
    payload.baseline_encounter_idx = card.baseline_encounter_idx;
    payload.progression_hydrated = card.progression_evaluated;
    payload.peer_comparison = std::move(peer);

    // One of the three is enough, so a card with only a headline is still delivered. With none of
    // them the function leaves before storage starts, and the review built above is dropped.
    if (payload.findings.empty() && !payload.headline && !payload.peer_comparison) {
        BRX_DEBUG(kCoachingLogTarget, "post-pull live coaching skipped: card response was empty");
        entry(app, app::ActivityLogEntry::warn(fmt::format("Post-pull coaching returned an empty card for {} pull {}",
                                                           target.boss_name, pull)));
        return;
    }

    // Takes the full list of findings for its moments and gives up ownership of the review, which
    // must not be read after this.
    start_replay_coaching_storage(env, ReplayCoachingJob{app, target.session_id, target.encounter_idx,
                                                         collect_coaching_moments(converted), std::move(review)});
    (void)emit_post_pull_findings(app, payload);
    entry(app, app::ActivityLogEntry::success(
                   fmt::format("Post-pull coaching ready: {} pull {}", target.boss_name, pull)));
}

}  // namespace brindlex::coaching
