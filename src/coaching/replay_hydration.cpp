/*
 * Fetches a recording's coaching from the service when the recording has none yet, and stores it
 * in the library. hydrate_recording_coaching loads the record, asks for the cached card, converts
 * it into moments and a review, drops evidence outside the recorded fight, stages the rest and
 * announces the updated recordings. fight_window_of supplies the limits for both filters. The
 * command handlers connect this flow and the tactical replay one to the application state, and
 * registration enters them in the command table.
 */
#include "coaching/replay_hydration.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include "coaching/coaching_review.hpp"
#include "coaching/coaching_service.hpp"
#include "coaching/finding_conversion.hpp"
#include "coaching/replay_coaching.hpp"
#include "core/ascii.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_window.hpp"
#include "replay/tactical_hydration.hpp"

namespace brindlex::coaching {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // Overflow with a negative b means the true difference is too large, with a positive b too
    // small: kMax - (-1) gives kMax and kMin - 1 gives kMin.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

bool is_completed(std::string_view status) { return equals_ignore_ascii_case(status, "completed"); }

app::CommandResult hydrate_recording_coaching_command(app::CommandContext& ctx) {
    BRX_TRY_ASSIGN(const std::string id, ctx.arg<std::string>("recordingId"));
    auto hydrated = hydrate_recording_coaching(platform::recordings_dir(), id, ctx.app_state().api, ctx.app());
    if (!hydrated) return app::command_error(hydrated.error());
    return Json(*hydrated);
}

app::CommandResult hydrate_recording_tactical_replay_command(app::CommandContext& ctx) {
    BRX_TRY_ASSIGN(const std::string id, ctx.arg<std::string>("recordingId"));
    const Shared<api::ApiClient> api = ctx.app_state().api;
    replay::TacticalService service{
        api::api_base_url,
        [api]() -> std::shared_ptr<const HttpClient> {
            // Looked up under the lock on each call, so the service gets the client that is
            // current then; the returned shared pointer stays valid after this copy is gone.
            const api::ApiClient client = *api->lock();
            return client.clients().default_client;
        },
    };
    auto hydrated = replay::hydrate_tactical_replay(platform::recordings_dir(), id, service);
    if (!hydrated) return app::command_error(hydrated.error());
    return replay::tactical_replay_hydration_json(*hydrated);
}

}  // namespace

bool FightWindow::holds(std::int64_t t, const std::optional<std::int64_t>& end) const {
    // A start must lie before `upper`, while an end may equal it. In a window from -5000 to 57000,
    // the span 56000 to 57000 is held; a start at 57000, an end at 57001 or an end before its
    // start is not.
    return lower <= t && t < upper && (!end || (t <= *end && *end <= upper));
}

// Times count from the start of the fight, so the recording begins at the negated offset. With an
// offset of 5000, a duration of 65000 and a post-roll of 3000, the window runs from -5000 to
// 57000.
FightWindow fight_window_of(const replay::LocalCaptureManifestV1& m) {
    // Negating kMin would overflow. With kMax as the lower limit the window holds nothing, since
    // no time is both at least kMax and below `upper`.
    const std::int64_t lower = m.fight_start_offset_ms == kMin ? kMax : -m.fight_start_offset_ms;
    const std::int64_t end = saturating_sub(saturating_sub(m.duration_ms, m.fight_start_offset_ms), m.post_roll_ms);
    // If offset and post-roll exceed the duration the end would be negative; 0 then leaves only
    // times before the fight began.
    return FightWindow{lower, std::max<std::int64_t>(0, end)};
}

std::vector<replay::CoachingMoment> keep_moments_in_encounter_window(std::vector<replay::CoachingMoment> moments,
                                                                     const FightWindow& window) {
    std::erase_if(moments, [&](const replay::CoachingMoment& moment) {
        return !window.holds(moment.fight_time_ms, moment.end_fight_time_ms);
    });
    return moments;
}

Result<bool> hydrate_recording_coaching(const fs::path& recordings, std::string_view recording_id,
                                        const Shared<api::ApiClient>& api, const platform::AppHandle& app) {
    std::optional<Error> failure;
    auto loaded = app::run_blocking_step(
        "replay coaching lookup", [&] { return replay::load_recording_record(recordings, recording_id); }, failure);
    // There are two layers of result: first the step itself, which reports through `failure`, then
    // what the loader returned.
    if (!loaded) return unexpected(std::move(*failure));
    if (!*loaded) return fail(loaded->error().full());
    const replay::RecordingRecord record = std::move(**loaded);
    // An existing review is kept and no request is made; without a session id the card cannot be
    // asked for.
    if (record.coaching_review || !record.manifest.session_id) return false;
    const std::string& session_id = *record.manifest.session_id;
    const std::int32_t encounter_idx = record.manifest.encounter_idx;

    // Copied under the lock, which ends with this statement, so the request below does not hold
    // it.
    const api::ApiClient client = *api->lock();
    auto envelope = get_auto_coaching_card(client, session_id, encounter_idx);
    if (!envelope) return failf("cached coaching is unavailable: {}", envelope.error().full());
    // An unfinished or absent card is no error: the answer is false and nothing is stored.
    if (!is_completed(envelope->status) || !envelope->card || !is_completed(envelope->card->status)) return false;
    const AutoCoachingCard& card = *envelope->card;

    const FightWindow window = fight_window_of(record.manifest);
    std::vector<replay::CoachingMoment> moments = keep_moments_in_encounter_window(
        collect_coaching_moments(convert_auto_coaching_findings(card, session_id, encounter_idx)), window);
    replay::CoachingReview review = build_coaching_review_from_card(card, session_id, encounter_idx);
    // The review is built from the card separately and has its own evidence moments, so the window
    // is applied again. A finding that loses all of them stays in the review.
    for (auto& finding : review.findings) {
        std::erase_if(finding.evidence_moments, [&](const replay::CoachingReviewEvidenceMoment& moment) {
            return !window.holds(moment.fight_time_ms, moment.end_fight_time_ms);
        });
    }

    auto staged = app::run_blocking_step(
        "replay coaching storage",
        [&] { return replay::stage_replay_coaching_moments(recordings, session_id, encounter_idx, moments, review); },
        failure);
    if (!staged) return unexpected(std::move(*failure));
    if (!*staged) return fail(staged->error().full());
    const std::vector<std::string>& updated = **staged;
    if (app) {
        for (const auto& id : updated) (void)app->emit(kRecordingCoachingUpdatedEvent, Json{{"recordingId", id}});
    }
    // Staging goes by session and encounter, so the list can name other recordings; the answer is
    // true only if the requested one is in it.
    return std::find(updated.begin(), updated.end(), recording_id) != updated.end();
}

void register_replay_hydration_commands(app::CommandTable& table) {
    table.set_handler("hydrate_recording_coaching", hydrate_recording_coaching_command);
    table.set_handler("hydrate_recording_tactical_replay", hydrate_recording_tactical_replay_command);
}

}  // namespace brindlex::coaching
