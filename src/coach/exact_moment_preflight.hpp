// The preflight of an exact-moment question: before anything leaves the
// machine, the question, the moment and the recording are checked against
// the saved recording, and the result is a prepared turn kept in memory
// (never on disk) under a new client turn identity, for a later submit.
//
// The prepared turns live 1800 s on the monotonic clock (an age of exactly
// 1800 s is kept) and at most 24 are held: the 25th preparation pushes the
// oldest out. Looking a turn up copies it and leaves it in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_manifest.hpp"
#include "coach/exact_moment_requests.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace brindlex::coach {

struct PreparedExactMomentTurn {
    std::string client_turn_id;
    std::string recording_id;
    // The recording's whole manifest as it was at preflight: later commands
    // compare the manifest on disk with it.
    capture::LocalCaptureManifestV1 manifest;
    std::string session_id;
    std::uint32_t encounter_idx = 0;
    std::int64_t fight_time_ms = 0;
    // The earliest fight time the recording plays: its fight start offset,
    // negated.
    std::int64_t minimum_playable_fight_time_ms = 0;
    std::optional<std::string> actor_guid;
    std::string question;  // checked and trimmed
    MonoTime created_at{};
    friend bool operator==(const PreparedExactMomentTurn&, const PreparedExactMomentTurn&) = default;
};

// The prepared turns by client turn identity. Locked only to prune, insert
// and copy one turn.
class PreparedExactMomentTurns {
public:
    static constexpr std::chrono::seconds kLifetime{1800};
    static constexpr std::size_t kCapacity = 24;

    // Drops the expired turns and, while `kCapacity` or more are held, the
    // oldest; then stores `turn` (replacing one of the same identity).
    void insert(PreparedExactMomentTurn turn, MonoTime now);
    // A copy of the turn, after dropping the expired ones (by age only: a
    // lookup never pushes a young turn out).
    std::optional<PreparedExactMomentTurn> find(std::string_view client_turn_id, MonoTime now);
    std::size_t size();

private:
    static void prune_expired(std::map<std::string, PreparedExactMomentTurn, std::less<>>& turns, MonoTime now);
    Mutex<std::map<std::string, PreparedExactMomentTurn, std::less<>>> turns_{LockRank::PreparedExactMomentTurns,
                                                                              std::in_place};
};

// The process-wide map.
PreparedExactMomentTurns& prepared_exact_moment_turns();

// The prepared turn of `client_turn_id` (a canonical turn identity), or a
// sentence saying that it expired and how to prepare a new one.
Result<PreparedExactMomentTurn> check_prepared_turn_expiry(PreparedExactMomentTurns& turns,
                                                           std::string_view client_turn_id, MonoTime now);

// The answer of a preflight: `schemaVersion` 1, `clientTurnId`,
// `recordingId`, `anchor`.
struct ExactMomentCoachPreparation {
    std::string client_turn_id;
    std::string recording_id;
    ExactMomentCoachAnchor anchor;
};
Json exact_moment_preparation_json(const ExactMomentCoachPreparation& preparation);

// The preflight: the request's schema, the recording, the moment, the actor
// and the question, in that order (the first failure's sentence ends it);
// then a new turn stored in `turns` as created at `now`.
Result<ExactMomentCoachPreparation> prepare_exact_moment_coach_task(const std::filesystem::path& recordings_folder,
                                                                    const PrepareExactMomentCoachRequest& request,
                                                                    PreparedExactMomentTurns& turns, MonoTime now);

}  // namespace brindlex::coach
