/*
 * Checks a question against its saved recording and keeps the accepted result in a locked
 * in-memory map until a later command asks for it by turn identity. The preflight fills a turn
 * from the manifest it has just checked and inserts it; a lookup hands out a copy, so the caller
 * can work on it after the lock is released. Insert and find both drop expired turns first, by the
 * time the caller passes in, so no timer is needed.
 */
#include "coach/exact_moment_preflight.hpp"

#include <algorithm>

#include "core/uuid.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

// Works on a map whose lock the caller already holds, so it must not take the lock itself.
void PreparedExactMomentTurns::prune_expired(std::map<std::string, PreparedExactMomentTurn, std::less<>>& turns,
                                             MonoTime now) {
    std::erase_if(turns, [now](const auto& item) {
        // A turn created "after" now counts as new.
        return item.second.created_at < now && now - item.second.created_at > kLifetime;
    });
}

void PreparedExactMomentTurns::insert(PreparedExactMomentTurn turn, MonoTime now) {
    auto turns = turns_.lock();
    prune_expired(*turns, now);
    // Makes room before storing: with 24 held, one goes and the new turn brings the count back to
    // 24. The loop runs only on a map that is not empty, so there is an oldest entry to erase.
    while (turns->size() >= kCapacity) {
        const auto oldest = std::min_element(turns->begin(), turns->end(), [](const auto& a, const auto& b) {
            return a.second.created_at < b.second.created_at;
        });
        turns->erase(oldest);
    }
    std::string key = turn.client_turn_id;
    turns->insert_or_assign(std::move(key), std::move(turn));
}

std::optional<PreparedExactMomentTurn> PreparedExactMomentTurns::find(std::string_view client_turn_id, MonoTime now) {
    auto turns = turns_.lock();
    prune_expired(*turns, now);
    const auto it = turns->find(client_turn_id);
    if (it == turns->end()) return std::nullopt;
    return it->second;
}

// Counts expired turns too, since nothing is pruned here.
std::size_t PreparedExactMomentTurns::size() { return turns_.lock()->size(); }

PreparedExactMomentTurns& prepared_exact_moment_turns() {
    // Never destroyed: commands may run on any thread until the process ends.
    static auto* turns = new PreparedExactMomentTurns();
    return *turns;
}

// A malformed identity gets its own sentence. One that expired, was pushed out or was never
// prepared gives the expiry sentence, as the map cannot tell these apart.
Result<PreparedExactMomentTurn> check_prepared_turn_expiry(PreparedExactMomentTurns& turns,
                                                           std::string_view client_turn_id, MonoTime now) {
    BRX_TRY(check_canonical_turn_id(client_turn_id));
    std::optional<PreparedExactMomentTurn> turn = turns.find(client_turn_id, now);
    if (!turn) {
        return fail(
            "This prepared Vuruv Uzadez Ivira turn expired. Open the sheet again to prepare a new turn.");
    }
    return std::move(*turn);
}

Json exact_moment_preparation_json(const ExactMomentCoachPreparation& preparation) {
    return Json{
        {"schemaVersion", 1},
        {"clientTurnId", preparation.client_turn_id},
        {"recordingId", preparation.recording_id},
        {"anchor", exact_moment_anchor_json(preparation.anchor)},
    };
}

Result<ExactMomentCoachPreparation> prepare_exact_moment_coach_task(const fs::path& recordings_folder,
                                                                    const PrepareExactMomentCoachRequest& request,
                                                                    PreparedExactMomentTurns& turns, MonoTime now) {
    BRX_TRY(check_request_schema_version(request.schema_version));
    BRX_TRY_ASSIGN(replay::RecordingRecord record,
                   check_exact_moment_replay_source(recordings_folder, request.recording_id));
    const capture::LocalCaptureManifestV1& m = record.manifest;
    BRX_TRY(check_capture_hole(m, request.fight_time_ms));
    BRX_TRY_ASSIGN(std::optional<std::string> actor, check_actor_guid(request.actor_guid));
    BRX_TRY_ASSIGN(std::string question, check_question(request.question));

    // Relies on the source check above, which required a session identity and bounded the
    // encounter index.
    const LiveSessionIdentity live = live_session_of(m);
    PreparedExactMomentTurn turn;
    turn.client_turn_id = uuid_v4();
    turn.recording_id = request.recording_id;
    turn.manifest = m;
    turn.session_id = live.session_id;
    turn.encounter_idx = live.encounter_idx;
    turn.fight_time_ms = request.fight_time_ms;
    // The moment check has refused an offset that cannot be negated.
    turn.minimum_playable_fight_time_ms = -m.fight_start_offset_ms;
    turn.actor_guid = actor;
    turn.question = std::move(question);
    turn.created_at = now;

    // Built before the turn is moved into the map, as it reads the turn's new identity; the turn
    // holds its own copy of the actor, so this one can be moved.
    ExactMomentCoachPreparation preparation{turn.client_turn_id, request.recording_id,
                                            ExactMomentCoachAnchor{request.fight_time_ms, std::move(actor)}};
    turns.insert(std::move(turn), now);
    return preparation;
}

}  // namespace brindlex::coach
