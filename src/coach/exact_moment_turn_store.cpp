/*
 * Keeps the receipts of coach turns in one JSON file per recordings folder, so a turn can be found
 * again after a restart. An operation takes the store's lock, reads and checks the file, prunes
 * it, finds its receipt, and writes the result back if something changed. A submit first reserves
 * a receipt, which also puts a ticket in an in-memory ledger; releasing the last ticket puts the
 * earlier receipt back, while letting the hold go without a release leaves the receipt standing.
 * The file and the ledger change under the same lock, so they stay in step.
 */
#include "coach/exact_moment_turn_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <sys/stat.h>

#include "coach/coach_text.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/white_space.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

namespace {

// Used when the file's status or contents cannot be obtained. `kUnreadable` covers a file that is
// no regular file, is too large or does not parse, and `kIdentityInvalid` one that parses but
// breaks a rule of `check_stored_turns`.
constexpr std::string_view kCouldNotRead = "Saved Vuruv Uzadez Ivira turns could not be read.";
constexpr std::string_view kUnreadable = "Saved Vuruv Uzadez Ivira turns are unreadable.";
constexpr std::string_view kIdentityInvalid = "Saved Vuruv Uzadez Ivira turns failed identity validation.";
constexpr std::size_t kMaxUserIdBytes = 512;
constexpr std::uint32_t kExactMomentTurnStoreMaxEncounterIdx = 999;

// `write_stored_turns_json` passes on the sentence of the failed step without its cause, so each
// one has to make sense by itself.
const replay::DurableWriteMessages kTurnStoreWrite = {
    .create_folder = "Vuruv Uzadez Ivira turn storage could not be created.",
    .stage = "Vuruv Uzadez Ivira turn storage could not be staged.",
    .write = "Vuruv Uzadez Ivira turn storage could not be flushed.",
    .flush_staged = "Vuruv Uzadez Ivira turn storage could not be flushed.",
    .replace = nullptr,
    .save = "Vuruv Uzadez Ivira turn storage could not be saved atomically.",
    .flush_final = "Vuruv Uzadez Ivira turn storage could not be flushed.",
    .flush_folder = "Vuruv Uzadez Ivira turn directory could not be flushed.",
    .create_exclusive = true,
};

// The reading side of `stored_turns_json`: both must use the same key names, or a store written
// here would not be read back whole.
const std::array kExactMomentTurnStoreTurnMembers = {
    BRX_JSON_MEMBER(StoredTurn, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(StoredTurn, "ownerFingerprint", true, owner_fingerprint),
    BRX_JSON_MEMBER(StoredTurn, "clientTurnId", true, client_turn_id),
    BRX_JSON_MEMBER(StoredTurn, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(StoredTurn, "sessionId", true, session_id),
    BRX_JSON_MEMBER(StoredTurn, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(StoredTurn, "anchor", true, anchor),
    BRX_JSON_MEMBER(StoredTurn, "createdUtcMs", true, created_utc_ms),
    BRX_JSON_MEMBER(StoredTurn, "updatedUtcMs", true, updated_utc_ms),
    BRX_JSON_MEMBER(StoredTurn, "lastStatus", true, last_status),
};

const std::array kTurnsMembers = {
    BRX_JSON_MEMBER(StoredTurns, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(StoredTurns, "turns", true, turns),
};

// The pull a receipt belongs to.
auto pull_of(const StoredTurn& t) {
    // A tuple of references into `t`, so it must not outlive the receipt. `same_pull` compares the
    // same four fields; a change to what makes a pull belongs in both.
    return std::tie(t.owner_fingerprint, t.recording_id, t.session_id, t.encounter_idx);
}

// The stored turn of `client_turn_id`, or the store's end.
std::vector<StoredTurn>::iterator turn_with_id(StoredTurns& store, std::string_view client_turn_id) {
    return std::find_if(store.turns.begin(), store.turns.end(),
                        [&](const StoredTurn& t) { return t.client_turn_id == client_turn_id; });
}

// Exactly 64 lowercase hex digits, the length of a SHA-256 digest in hex; uppercase digits are
// refused.
bool is_fingerprint(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// `kSubmittingStatus` is tested separately because `reserve` sets it here, before any view has
// supplied a status.
bool is_known_status(std::string_view status) {
    return status == kSubmittingStatus || turn_status_from_text(status).has_value();
}

// Every rule one receipt obeys on its own.
bool turn_holds(const StoredTurn& t, std::int64_t now) {
    // The newest update time accepted is `now` plus an allowance, so a receipt written just before
    // the clock stepped back still reads. If the sum overflows, the bound becomes the largest
    // value instead of wrapping to a negative one that would refuse every receipt.
    std::int64_t latest = 0;
    if (__builtin_add_overflow(now, kStoredTurnFutureAllowanceMs, &latest)) {
        latest = std::numeric_limits<std::int64_t>::max();
    }
    // The times must satisfy 1 <= created <= updated <= latest, which is why every place that sets
    // `updated_utc_ms` to the clock also guards against a time before the creation. The encounter
    // bound is inclusive, so 999 passes and 1000 does not.
    return t.schema_version == 1 && is_fingerprint(t.owner_fingerprint) &&
           check_canonical_turn_id(t.client_turn_id).has_value() && is_ascii_identity(t.recording_id, 128, true) &&
           check_live_session_identity(t.session_id).has_value() && t.encounter_idx <= kExactMomentTurnStoreMaxEncounterIdx &&
           check_actor_guid(t.anchor.actor_guid).has_value() && t.created_utc_ms >= 1 &&
           t.created_utc_ms <= t.updated_utc_ms && t.updated_utc_ms <= latest && is_known_status(t.last_status);
}

bool same_pull(const StoredTurn& t, std::string_view owner, std::string_view recording_id, std::string_view session_id,
               std::uint32_t encounter_idx) {
    return t.owner_fingerprint == owner && t.recording_id == recording_id && t.session_id == session_id &&
           t.encounter_idx == encounter_idx;
}

// The reservations of one turn held by submits still under way, and the
// receipt as it was before the first of them (none: there was none).
// `kept`: one of them went on without a release (its create may have made
// the turn), so the receipt is no longer theirs to give back.
struct HeldTurnReservations {
    // Two submits of a new turn show the use: the first takes ticket 1 and notes none here, the
    // second takes ticket 2 and leaves this alone, although it finds the first one's receipt on
    // disk. Releasing 1 changes nothing on disk; releasing 2 then empties `held` and the receipt
    // is removed.
    std::optional<StoredTurn> before;
    std::set<std::uint64_t> held;
    bool kept = false;
};
// By store file and client turn id; touched only under `lock_turn_store`.
struct TurnReservationLedger {
    std::map<std::pair<std::string, std::string>, HeldTurnReservations> turns;
    // Only ever counts up, so a late drop of an old ticket cannot hit a newer reservation of the
    // same turn.
    std::uint64_t next = 1;
};
TurnReservationLedger& turn_reservation_ledger() {
    static auto* ledger = new TurnReservationLedger();  // never destroyed, as the store's lock
    return *ledger;
}

// Takes the reservation `ticket` of `turn` off the ledger (the caller holds
// the store's lock), `released` or kept. A release of the last one held,
// when none was kept, answers the receipt as it was before the first of
// them, to be put back.
std::optional<std::optional<StoredTurn>> drop_turn_reservation(const std::pair<std::string, std::string>& turn,
                                                               std::uint64_t ticket, bool released) {
    auto& turns = turn_reservation_ledger().turns;
    const auto entry = turns.find(turn);
    // A ticket that is already off the ledger answers nothing. This makes the hold's destructor
    // harmless after an explicit release.
    if (entry == turns.end() || entry->second.held.erase(ticket) == 0) return std::nullopt;
    HeldTurnReservations& reservations = entry->second;
    // Stays set for the remaining holders: with tickets 1 and 2 held, letting 1 go unreleased and
    // then releasing 2 gives nothing back, because the create of 1 may have made the turn.
    if (!released) reservations.kept = true;
    if (!reservations.held.empty()) return std::nullopt;
    // The two levels of optional differ in meaning: an empty outer one says to leave the receipt
    // alone, an outer one holding an empty inner one says there was no receipt before, so the
    // reserved one is to be removed.
    std::optional<std::optional<StoredTurn>> give_back;
    if (released && !reservations.kept) give_back = std::move(reservations.before);
    // With the last ticket gone the entry goes too, so the next reservation of this turn notes its
    // earlier receipt afresh.
    turns.erase(entry);
    return give_back;
}

}  // namespace

// Ties one ledger ticket to the lifetime of a reservation. `reserve` hands it out in a shared
// pointer, so the ticket is dropped when the last copy of the reservation goes, on whatever path
// the submit ends.
class TurnReservationHold {
public:
    TurnReservationHold(std::pair<std::string, std::string> turn, std::uint64_t ticket)
        : turn_(std::move(turn)), ticket_(ticket) {}
    // Not copyable: a copy destroyed early would drop the ticket as kept, and the later release
    // through the original would then find nothing to give back.
    TurnReservationHold(const TurnReservationHold&) = delete;
    TurnReservationHold& operator=(const TurnReservationHold&) = delete;
    // Unless released, its submit went on past its create: the receipt
    // stays as it stands.
    ~TurnReservationHold() {
        // The lock is taken here, so the last owner must not let go while it already holds the
        // store's lock. `release_turn_receipt_task` meets this because the caller's reservation
        // keeps the hold alive until after it returns.
        const auto lock = lock_turn_store();
        (void)drop_turn_reservation(turn_, ticket_, /*released=*/false);
    }
    const std::pair<std::string, std::string>& turn() const { return turn_; }
    std::uint64_t ticket() const { return ticket_; }

private:
    std::pair<std::string, std::string> turn_;  // store file, client turn id
    std::uint64_t ticket_;
};

namespace {

// Reads and prunes under the caller's lock; `dropped` tells whether the
// prune took anything away.
Result<StoredTurns> read_and_prune(const fs::path& path, std::int64_t now, bool& dropped) {
    // The check inside the read comes before the prune, so a receipt that is about to expire must
    // still obey every rule or the whole read fails.
    BRX_TRY_ASSIGN(StoredTurns turns, read_stored_turns(path, now));
    dropped = prune_stored_turns(turns, now);
    return turns;
}

// Reads, prunes and writes back what the prune dropped.
Result<StoredTurns> load_pruned(const fs::path& path, std::int64_t now) {
    bool dropped = false;
    BRX_TRY_ASSIGN(StoredTurns turns, read_and_prune(path, now, dropped));
    // Writes only when receipts were removed; a mere change of order is left to the next write. A
    // failed write fails the load as well.
    if (dropped) BRX_TRY(write_stored_turns_json(path, turns, now));
    return turns;
}

// The steps of a reservation.
Result<TurnReservation> reserve(const fs::path& recordings_folder, std::string_view owner,
                                const StoredTurnIdentity& identity, std::int64_t now) {
    // Held from the read to the ledger entry below. Letting go between the check for another open
    // receipt and the write would allow two submits of one pull to pass both.
    const auto lock = lock_turn_store();
    const fs::path path = turn_store_path(recordings_folder);
    bool dropped = false;
    BRX_TRY_ASSIGN(StoredTurns store, read_and_prune(path, now, dropped));
    for (const StoredTurn& t : store.turns) {
        // The turn's own receipt does not block it, so the same turn can be submitted again.
        // Another open turn of the pull is answered as a success carrying its summary, with no
        // hold and nothing written.
        if (same_pull(t, owner, identity.recording_id, identity.session_id, identity.encounter_idx) &&
            t.client_turn_id != identity.client_turn_id && t.blocks_new_turn()) {
            return TurnReservation{summary_of(t)};
        }
    }
    std::optional<StoredTurn> before;
    const auto same = turn_with_id(store, identity.client_turn_id);
    if (same != store.turns.end()) {
        // A turn id stands for one owner, pull and anchor. Using it again with any of them changed
        // is refused, so an existing receipt is never redirected to a different moment.
        if (!same_pull(*same, owner, identity.recording_id, identity.session_id, identity.encounter_idx) ||
            same->anchor != identity.anchor) {
            return fail("Saved Vuruv Uzadez Ivira turn identity does not match.");
        }
        // Copied before the two changes below, since this is what a release has to restore. A
        // finished receipt becomes open again here; the loop above has already ruled out a second
        // open one for its pull.
        before = *same;
        // Keeps updated from falling before created when the clock has stepped back: with created
        // 5000 and now 4000 it stores 5000.
        same->updated_utc_ms = std::max(now, same->created_utc_ms);
        same->last_status = std::string(kSubmittingStatus);
    } else {
        // Only open receipts count against the cap here, because closed ones can make room. If all
        // places are taken but one receipt is closed, the new one is added and the prune below
        // cuts the closed one that sorts last.
        const auto open = std::count_if(store.turns.begin(), store.turns.end(),
                                        [](const StoredTurn& t) { return t.blocks_new_turn(); });
        if (static_cast<std::size_t>(open) >= kMaxStoredTurns) {
            return fail(
                "Saved Vuruv Uzadez Ivira turns are full of unresolved receipts; resume them before starting "
                "another.");
        }
        StoredTurn receipt;
        receipt.owner_fingerprint = std::string(owner);
        receipt.client_turn_id = identity.client_turn_id;
        receipt.recording_id = identity.recording_id;
        receipt.session_id = identity.session_id;
        receipt.encounter_idx = identity.encounter_idx;
        receipt.anchor = identity.anchor;
        receipt.created_utc_ms = now;
        receipt.updated_utc_ms = now;
        receipt.last_status = std::string(kSubmittingStatus);
        store.turns.push_back(std::move(receipt));
    }
    // The new receipt is open, so the cap keeps it.
    prune_stored_turns(store, now);
    // Comes before the ledger entry, so a failed write leaves no ticket behind. `same` must not be
    // used any more at this point, as the prune may have reordered or shortened the list.
    BRX_TRY(write_stored_turns_json(path, store, now));
    // Held from here on; the first reservation of the turn still held
    // notes the receipt as it was.
    TurnReservationLedger& ledger = turn_reservation_ledger();
    // The same pair is the ledger's key and is kept in the hold, so the drop finds the entry that
    // was made here.
    std::pair<std::string, std::string> turn{path.native(), identity.client_turn_id};
    auto [entry, first] = ledger.turns.try_emplace(turn);
    if (first) entry->second.before = std::move(before);
    const std::uint64_t ticket = ledger.next++;
    entry->second.held.insert(ticket);
    return TurnReservation{std::nullopt, std::make_shared<const TurnReservationHold>(std::move(turn), ticket)};
}

}  // namespace

bool StoredTurn::blocks_new_turn() const {
    // Any status other than these three counts as open, `kSubmittingStatus` included. A status
    // added later therefore blocks new turns until it is listed here.
    return last_status != "completed" && last_status != "evidenceUnavailable" && last_status != "failed";
}

Status read_value(const Json& value, StoredTurn& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kExactMomentTurnStoreTurnMembers, "StoredTurn", at);
}

Status read_value(const Json& value, StoredTurns& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kTurnsMembers, "StoredTurns", at);
}

Json stored_turns_json(const StoredTurns& store) {
    Json turns = Json::array();
    for (const StoredTurn& t : store.turns) {
        turns.push_back(Json{
            {"schemaVersion", t.schema_version},
            {"ownerFingerprint", t.owner_fingerprint},
            {"clientTurnId", t.client_turn_id},
            {"recordingId", t.recording_id},
            {"sessionId", t.session_id},
            {"encounterIdx", t.encounter_idx},
            {"anchor", exact_moment_anchor_json(t.anchor)},
            {"createdUtcMs", t.created_utc_ms},
            {"updatedUtcMs", t.updated_utc_ms},
            {"lastStatus", t.last_status},
        });
    }
    return Json{{"schemaVersion", store.schema_version}, {"turns", std::move(turns)}};
}

// Carries neither the owner's fingerprint nor the session and encounter. Whether the turn blocks
// is worked out at this moment and not stored.
ExactMomentCoachTurnSummary summary_of(const StoredTurn& t) {
    return ExactMomentCoachTurnSummary{t.client_turn_id, t.recording_id,    t.anchor,
                                       t.last_status,    t.updated_utc_ms, t.blocks_new_turn()};
}

Json exact_moment_turn_summary_json(const ExactMomentCoachTurnSummary& s) {
    return Json{
        {"schemaVersion", 1},
        {"clientTurnId", s.client_turn_id},
        {"recordingId", s.recording_id},
        {"anchor", exact_moment_anchor_json(s.anchor)},
        {"lastStatus", s.last_status},
        {"updatedUtcMs", s.updated_utc_ms},
        {"blocksNewTurn", s.blocks_new_turn},
    };
}

// Turns the signed-in user's id into the fingerprint stored on receipts, so the file never holds
// the id itself. Being signed in without a user id is refused like being signed out.
CoachResult<std::string> owner_fingerprint_of(const api::AuthState& sign_in) {
    if (!sign_in.is_authenticated || !sign_in.user_id) {
        return unexpected(ExactMomentCoachCommandError::local(
            exact_moment_code::kAuthRequired, "Sign in again before using Vuruv Uzadez Ivira.", false));
    }
    // Length, content and hash all use the trimmed text, so an id with blanks around it gives the
    // same owner as the bare id. The 512-byte limit is inclusive.
    const std::string_view user = trim_white_space(*sign_in.user_id);
    if (user.empty() || user.size() > kMaxUserIdBytes || has_control_other_than_line_breaks(user) ||
        user.find_first_of("\t\n\r") != std::string_view::npos) {
        return unexpected(ExactMomentCoachCommandError::local(
            exact_moment_code::kAuthRequired, "Vuruv Uzadez Ivira has no trustworthy signed-in owner.", false));
    }
    return sha256_hex(user);
}

// The mutex carries no data of its own; it stands for the store file and the reservation ledger.
// The read, write, check and prune functions below do not take it, so their callers must already
// hold it.
Mutex<std::monostate>::Guard lock_turn_store() {
    // Never destroyed: commands may run on any thread until the process ends.
    static auto* store = new Mutex<std::monostate>(LockRank::ExactMomentTurnStore, std::in_place);
    return store->lock();
}

fs::path turn_store_path(const fs::path& recordings_folder) { return recordings_folder / kTurnStoreFileName; }

// Runs under the lock because the operations here write under it too; otherwise the staged file of
// a write in progress could be taken for a leftover.
std::size_t remove_turn_store_staging_leftovers(const fs::path& recordings_folder) {
    const auto lock = lock_turn_store();
    return replay::remove_unique_staged_leftovers(turn_store_path(recordings_folder));
}

// --- the file

Result<StoredTurns> read_stored_turns(const fs::path& path, std::int64_t now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a missing file counts as an empty store. Any other error has to fail, since
        // treating it as empty would let the next write replace receipts that still exist.
        if (errno == ENOENT) return StoredTurns{};
        return fail(std::string(kCouldNotRead));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTurnStoreBytes) {
        return fail(std::string(kUnreadable));
    }
    // Within the bound whatever the file became since its status was read.
    auto text = read_file_contents(path, kMaxTurnStoreBytes);
    if (!text) return fail(std::string(kCouldNotRead));
    auto store = json_record::read_document<StoredTurns>(*text);
    if (!store) return fail(std::string(kUnreadable));
    // The rules apply to the file as a whole: one bad receipt refuses the entire store instead of
    // being skipped.
    BRX_TRY(check_stored_turns(*store, now));
    return store;
}

Status check_stored_turns(const StoredTurns& store, std::int64_t now) {
    // The total is capped for open and closed receipts together. `reserve` may exceed it by one in
    // memory, but prunes before it writes.
    if (store.schema_version != 1 || store.turns.size() > kMaxStoredTurns) return fail(std::string(kIdentityInvalid));
    // Both sets hold views into `store`, which stays unchanged while they are in use.
    std::set<std::string_view> ids;
    std::set<std::tuple<std::string_view, std::string_view, std::string_view, std::uint32_t>> open_pulls;
    for (const StoredTurn& t : store.turns) {
        if (!turn_holds(t, now) || !ids.insert(t.client_turn_id).second) return fail(std::string(kIdentityInvalid));
        // A pull may have many closed receipts but at most one open one: a completed and a
        // submitting receipt of one pull pass, two submitting ones do not.
        if (t.blocks_new_turn() && !open_pulls.insert(pull_of(t)).second) return fail(std::string(kIdentityInvalid));
    }
    return ok();
}

bool prune_stored_turns(StoredTurns& store, std::int64_t now) {
    const std::size_t before = store.turns.size();
    // Age goes by the last update and applies to open receipts too. One exactly as old as the
    // lifetime stays, one a millisecond older goes, and one dated slightly in the future has a
    // negative age and stays. A difference that overflows drops the receipt.
    std::erase_if(store.turns, [now](const StoredTurn& t) {
        std::int64_t age = 0;
        return __builtin_sub_overflow(now, t.updated_utc_ms, &age) || age > kStoredTurnLifetimeMs;
    });
    // Open receipts come first, then the newest, so that cutting the tail removes the oldest
    // closed ones before any open one. Receipts equal in both keep their order.
    std::stable_sort(store.turns.begin(), store.turns.end(), [](const StoredTurn& a, const StoredTurn& b) {
        if (a.blocks_new_turn() != b.blocks_new_turn()) return a.blocks_new_turn();
        return a.updated_utc_ms > b.updated_utc_ms;
    });
    if (store.turns.size() > kMaxStoredTurns) store.turns.resize(kMaxStoredTurns);
    // Compares counts only, so a store that was just reordered reports false.
    return store.turns.size() != before;
}

Status write_stored_turns_json(const fs::path& path, const StoredTurns& store, std::int64_t now) {
    // A bare file name has no parent path and is refused before anything is encoded or staged.
    if (path.parent_path().empty()) return fail("Vuruv Uzadez Ivira turn storage has no parent.");
    // A store the reader would refuse is never written: it would lock every
    // later operation out.
    BRX_TRY(check_stored_turns(store, now));
    std::string document;
    try {
        document = to_json_compact(stored_turns_json(store));
    } catch (const std::exception&) {
        return fail("Vuruv Uzadez Ivira turn storage could not be encoded.");
    }
    // The same inclusive limit as in `read_stored_turns`, so a document accepted here is not too
    // large to be read back.
    if (document.size() > kMaxTurnStoreBytes) return fail("Vuruv Uzadez Ivira turn storage exceeded its safe limit.");
    // The document goes to a uniquely named staged path first, and the staged file is removed if a
    // step fails.
    auto written = replay::write_library_file_durable(path, replay::unique_staged_path(path), document,
                                                      kTurnStoreWrite, /*remove_staged_on_failure=*/true);
    // The step's sentence alone; its cause stays out of it.
    if (!written) return fail(written.error().message());
    return ok();
}

// --- the operations

Result<std::vector<ExactMomentCoachTurnSummary>> list_turns_task(const fs::path& recordings_folder,
                                                                 std::string_view owner, std::string_view recording_id,
                                                                 std::string_view session_id,
                                                                 std::uint32_t encounter_idx, std::int64_t now) {
    const auto lock = lock_turn_store();
    BRX_TRY_ASSIGN(const StoredTurns store, load_pruned(turn_store_path(recordings_folder), now));
    std::vector<ExactMomentCoachTurnSummary> out;
    for (const StoredTurn& t : store.turns) {
        // Keeps the order the prune set: the open receipt first if there is one, then the others
        // from newest to oldest.
        if (same_pull(t, owner, recording_id, session_id, encounter_idx)) out.push_back(summary_of(t));
    }
    return out;
}

Result<std::optional<StoredTurnIdentity>> load_stored_turns(const fs::path& recordings_folder, std::string_view owner,
                                                            std::string_view recording_id, std::string_view session_id,
                                                            std::uint32_t encounter_idx,
                                                            std::string_view client_turn_id, std::int64_t now) {
    const auto lock = lock_turn_store();
    BRX_TRY_ASSIGN(const StoredTurns store, load_pruned(turn_store_path(recordings_folder), now));
    for (const StoredTurn& t : store.turns) {
        // The turn id alone is not enough: owner and pull must match as well, so a turn of another
        // owner is answered like one that does not exist.
        if (same_pull(t, owner, recording_id, session_id, encounter_idx) && t.client_turn_id == client_turn_id) {
            return std::optional<StoredTurnIdentity>(
                StoredTurnIdentity{t.client_turn_id, t.recording_id, t.session_id, t.encounter_idx, t.anchor});
        }
    }
    // No match is a success with an empty value, which lets the caller tell a missing receipt from
    // a store that could not be read.
    return std::optional<StoredTurnIdentity>();
}

Status save_stored_turns(const fs::path& recordings_folder, std::string_view owner, std::string_view recording_id,
                         const ExactMomentCoachTurnView& view, std::int64_t now) {
    const auto lock = lock_turn_store();
    const fs::path path = turn_store_path(recordings_folder);
    bool dropped = false;
    // `dropped` goes unused because a successful save writes the store anyway. The prune runs
    // before the lookup, so a receipt past its lifetime counts as missing and is not revived by a
    // late view.
    BRX_TRY_ASSIGN(StoredTurns store, read_and_prune(path, now, dropped));
    const auto turn = turn_with_id(store, view.client_turn_id);
    if (turn == store.turns.end()) return fail("This Vuruv Uzadez Ivira turn has no local identity receipt.");
    // Nothing is written on a mismatch, so the receipt keeps its last recorded status.
    if (!same_pull(*turn, owner, recording_id, view.session_id, view.encounter_idx) || turn->anchor != view.anchor) {
        return fail("This Vuruv Uzadez Ivira result changed durable identity.");
    }
    // Never before its creation, also after the clock stepped back.
    turn->updated_utc_ms = std::max(now, turn->created_utc_ms);
    turn->last_status = std::string(to_text(view.status));
    return write_stored_turns_json(path, store, now);
}

Result<TurnReservation> reserve_turn_receipt_task(const fs::path& recordings_folder, std::string_view owner,
                                                  const StoredTurnIdentity& identity, std::int64_t now) {
    return reserve(recordings_folder, owner, identity, now);
}

Status release_turn_receipt_task(const fs::path& recordings_folder, std::string_view owner,
                                 const StoredTurnIdentity& identity, const TurnReservation& reservation,
                                 std::int64_t now) {
    // A blocked reservation never took a ticket or wrote a receipt, so there is nothing to give
    // back.
    if (reservation.blocked_by || !reservation.hold) return ok();
    const auto lock = lock_turn_store();
    const fs::path path = turn_store_path(recordings_folder);
    // Another submit of the turn still holds a reservation (its create may
    // still succeed), or one went on past its create: the receipt is theirs.
    const auto before = drop_turn_reservation(reservation.hold->turn(), reservation.hold->ticket(), /*released=*/true);
    if (!before) return ok();
    bool dropped = false;
    BRX_TRY_ASSIGN(StoredTurns store, read_and_prune(path, now, dropped));
    const auto turn = turn_with_id(store, identity.client_turn_id);
    // Checked against the file as it is now: if the receipt has expired or a view has moved it
    // past submitting, it is left as it stands and only the prune's removals are written.
    const bool still_reserved =
        turn != store.turns.end() && turn->last_status == kSubmittingStatus &&
        same_pull(*turn, owner, identity.recording_id, identity.session_id, identity.encounter_idx) &&
        turn->anchor == identity.anchor;
    if (!still_reserved) {
        if (dropped) BRX_TRY(write_stored_turns_json(path, store, now));
        return ok();
    }
    // Only the two fields `reserve` changed are put back. A receipt that was completed at 1000 and
    // submitted again at 5000 returns to completed at 1000, so it no longer blocks its pull and
    // ages from its old time.
    if (*before) {
        turn->last_status = (*before)->last_status;
        turn->updated_utc_ms = (*before)->updated_utc_ms;
    } else {
        // There was no receipt before the first reservation, so removing this one frees the pull
        // for another turn.
        store.turns.erase(turn);
    }
    return write_stored_turns_json(path, store, now);
}

}  // namespace brindlex::coach
