// The exact-moment coach's turn store: a durable local receipt of every turn
// submitted to the service, so that an interrupted turn is found and resumed
// after a restart, a second turn of a pull is refused while an earlier one
// is open, and the sheet lists the saved turns of the recording it shows.
//
// One file for every user of the machine, ".exact-moment-coach-turns-v1.state"
// in the recordings folder: compact JSON of at most 131,072 bytes and 48
// receipts, read strictly (unknown or repeated keys refused) and checked
// whole: a single bad receipt makes every operation fail until the file is
// fixed or removed; the reader never repairs it. A receipt names its owner
// by the SHA-256 of the signed-in user's id, never by the id itself.
//
// Each operation takes `lock_turn_store` around its whole read-modify-write
// (never across a service call), reads the file, drops receipts not updated
// for 90 days and keeps the 48 that matter most (open receipts first, then
// the newest). A write checks the reader's rules first (a save that would
// leave a file the reader refuses fails and writes nothing) and replaces the
// file through a staged file of its own name
// ("..exact-moment-coach-turns-v1.state.{uuid}.staged"), flushed to the
// device before and after the rename. `now` is the wall clock in Unix
// milliseconds, taken once per operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/auth.hpp"
#include "coach/exact_moment_requests.hpp"
#include "coach/exact_moment_turn_view.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace brindlex::coach {

inline constexpr std::string_view kTurnStoreFileName = ".exact-moment-coach-turns-v1.state";
inline constexpr std::size_t kMaxTurnStoreBytes = 131'072;
inline constexpr std::size_t kMaxStoredTurns = 48;
// A receipt not updated for longer than this is dropped (90 days).
inline constexpr std::int64_t kStoredTurnLifetimeMs = 7'776'000'000;
// How far in the future a receipt's update may lie (a clock stepped back).
inline constexpr std::int64_t kStoredTurnFutureAllowanceMs = 300'000;

// The local status of a receipt no service answer has been saved on yet.
inline constexpr std::string_view kSubmittingStatus = "submitting";

// One receipt.
struct StoredTurn {
    std::uint32_t schema_version = 1;
    std::string owner_fingerprint;  // 64 lower-case hexadecimal digits
    std::string client_turn_id;
    std::string recording_id;
    std::string session_id;
    std::uint32_t encounter_idx = 0;
    ExactMomentCoachAnchor anchor;
    std::int64_t created_utc_ms = 0;
    std::int64_t updated_utc_ms = 0;
    std::string last_status;  // "submitting" or a service status, as received

    // Every status but "completed", "evidenceUnavailable" and "failed" keeps
    // the pull from starting another turn.
    bool blocks_new_turn() const;
    friend bool operator==(const StoredTurn&, const StoredTurn&) = default;
};

struct StoredTurns {
    std::uint32_t schema_version = 1;
    std::vector<StoredTurn> turns;
    friend bool operator==(const StoredTurns&, const StoredTurns&) = default;
};

Status read_value(const Json& value, StoredTurn& out, const json_record::Path& at);
Status read_value(const Json& value, StoredTurns& out, const json_record::Path& at);
// The file's form: every key in order.
Json stored_turns_json(const StoredTurns& turns);

// One saved turn as the sheet lists it.
struct ExactMomentCoachTurnSummary {
    std::string client_turn_id;
    std::string recording_id;
    ExactMomentCoachAnchor anchor;
    std::string last_status;
    std::int64_t updated_utc_ms = 0;
    bool blocks_new_turn = false;
    friend bool operator==(const ExactMomentCoachTurnSummary&, const ExactMomentCoachTurnSummary&) = default;
};
ExactMomentCoachTurnSummary summary_of(const StoredTurn& turn);
// `schemaVersion` 1, `clientTurnId`, `recordingId`, `anchor`, `lastStatus`,
// `updatedUtcMs`, `blocksNewTurn`.
Json exact_moment_turn_summary_json(const ExactMomentCoachTurnSummary& summary);

// What identifies a turn durably.
struct StoredTurnIdentity {
    std::string client_turn_id;
    std::string recording_id;
    std::string session_id;
    std::uint32_t encounter_idx = 0;
    ExactMomentCoachAnchor anchor;
    friend bool operator==(const StoredTurnIdentity&, const StoredTurnIdentity&) = default;
};

// A made reservation, held by the submit that made it (turn_store.cpp).
class TurnReservationHold;

// A reservation: made (no blocker), or refused because another saved turn
// of the same pull is still open. A made reservation is held for as long
// as its submit may still create the turn: a release gives the receipt back
// only when no other reservation of the same turn is held any more (a
// double click or a page retry submits one prepared turn twice, and the
// other submit's create may still succeed), and then as it was before the
// first of them. A made reservation dropped without a release (its submit
// went on, or ended) keeps the receipt as it stands.
struct TurnReservation {
    std::optional<ExactMomentCoachTurnSummary> blocked_by;
    std::shared_ptr<const TurnReservationHold> hold;  // made reservations only
};

// The owner fingerprint of a copy of the sign-in record: the lower-case
// hexadecimal SHA-256 of the trimmed user id. "AUTH_REQUIRED" (not
// retryable) when signed out or without a user id ("Sign in again before
// using Vuruv Uzadez Ivira."), or when the trimmed id is empty, longer than
// 512 bytes or holds a control character ("Vuruv Uzadez Ivira has no
// trustworthy signed-in owner.").
CoachResult<std::string> owner_fingerprint_of(const api::AuthState& sign_in);

// The process-wide lock of the store file; it guards no data.
Mutex<std::monostate>::Guard lock_turn_store();

std::filesystem::path turn_store_path(const std::filesystem::path& recordings_folder);

// At start, under the store's lock: removes the staged files killed writes
// of the store left ("..exact-moment-coach-turns-v1.state.{uuid}.staged");
// answers how many.
std::size_t remove_turn_store_staging_leftovers(const std::filesystem::path& recordings_folder);

// --- the file (callers hold the lock)

// The receipts in file order; a missing file is an empty store. Errors:
// "Saved Vuruv Uzadez Ivira turns could not be read.", "... are
// unreadable.", "... failed identity validation.".
Result<StoredTurns> read_stored_turns(const std::filesystem::path& path, std::int64_t now);
// The reader's rules over a whole store; "Saved Vuruv Uzadez Ivira turns
// failed identity validation." when one is broken.
Status check_stored_turns(const StoredTurns& turns, std::int64_t now);
// Drops the receipts older than 90 days, orders the rest (open ones first,
// then newest first, stable) and keeps 48. True when it dropped any.
bool prune_stored_turns(StoredTurns& turns, std::int64_t now);
// Replaces the file with `turns` (checked first; nothing is written when a
// rule is broken). Each failing step has its sentence.
Status write_stored_turns_json(const std::filesystem::path& path, const StoredTurns& turns, std::int64_t now);

// --- the operations (each takes the lock for its whole read-modify-write)

// The summaries of the owner's receipts of one pull, in store order; the
// file is written back when the read dropped aged receipts.
Result<std::vector<ExactMomentCoachTurnSummary>> list_turns_task(const std::filesystem::path& recordings_folder,
                                                                 std::string_view owner, std::string_view recording_id,
                                                                 std::string_view session_id,
                                                                 std::uint32_t encounter_idx, std::int64_t now);
// The identity of the owner's receipt of that turn and pull, or none; the
// file is written back when the read dropped aged receipts.
Result<std::optional<StoredTurnIdentity>> load_stored_turns(const std::filesystem::path& recordings_folder,
                                                            std::string_view owner, std::string_view recording_id,
                                                            std::string_view session_id, std::uint32_t encounter_idx,
                                                            std::string_view client_turn_id, std::int64_t now);
// Records the status of an accepted view on its receipt.
Status save_stored_turns(const std::filesystem::path& recordings_folder, std::string_view owner,
                         std::string_view recording_id, const ExactMomentCoachTurnView& view, std::int64_t now);
// Creates the receipt of a turn about to be submitted (or sets one of the
// same identity back to "submitting"), so that a second turn of the pull is
// refused from now on.
Result<TurnReservation> reserve_turn_receipt_task(const std::filesystem::path& recordings_folder,
                                                  std::string_view owner, const StoredTurnIdentity& identity,
                                                  std::int64_t now);
// Undoes `reservation` of `identity` after the service did not create the
// turn, when it is the last reservation of that turn still held: a receipt
// the first of them created goes, one it refreshed gets its status and time
// back. While another is held, or when the receipt has changed since (a
// view was saved on it) or is gone, the receipt stays as it is.
Status release_turn_receipt_task(const std::filesystem::path& recordings_folder, std::string_view owner,
                                 const StoredTurnIdentity& identity, const TurnReservation& reservation,
                                 std::int64_t now);

}  // namespace brindlex::coach
