// Which recordings Tonight's focus keeps alive, for the library's removals
// (deletion, retention, cleanup).
//
// The focus lives above the library (src/coach), so the library reaches it
// through `CoachFocusLink`, which it declares here and start-up fills with
// the focus's lock, its reconciled load and its evaluation; tests fill it
// with fakes. The two text rules the focus commands and the library's
// commands share stand here too.
//
// Lock order: the focus lock before the library lock; the protection is
// computed holding the focus lock only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {

// How a recording compares with the focus: whether the evaluation carries an
// exact comparable pull result, and the baseline recording it names.
struct FocusComparison {
    bool has_exact_result = false;
    std::optional<std::string> baseline_recording_id;
};

// What the listing must show of the record an identity names for its
// evaluation to carry an exact comparable pull result: a valid record of
// that identity, of the focus's live session, of a later encounter, stored
// after the source, with a comparable result for the focus's tracking key,
// and a review `review_may_compare` lets pass (the focus's player, fights
// that agree, its progression evaluated).
struct ComparablePullShape {
    std::string session_id;
    std::int32_t encounter_idx_above = 0;
    std::int64_t stored_utc_ms_above = 0;
    std::string tracking_key;
    std::function<bool(const std::optional<ListedReview>& review)> review_may_compare;
};

// The current focus as the library sees it: its source recording, and the
// evaluation of another recording against it (which loads that record).
struct ProtectingFocus {
    std::string source_recording_id;
    std::function<FocusComparison(std::string_view recording_id)> evaluate;
    // When set, a recording the listing shows without this shape is passed
    // over unevaluated (its evaluation could carry no result); unset, every
    // recording is evaluated.
    std::optional<ComparablePullShape> comparable_shape;
    // No recording's evaluation can carry a result (the source cannot be
    // compared yet): none is evaluated.
    bool none_comparable = false;
};

struct CoachFocusLink {
    // Takes the focus lock (held until the guard goes).
    std::function<Mutex<std::monostate>::Guard()> lock;
    // The current focus, reconciled, of the library in `recordings` (none
    // when none is set); the error is the focus file's sentence. Called with
    // the focus lock held.
    std::function<Result<std::optional<ProtectingFocus>>(const std::filesystem::path& recordings)> load_reconciled;
};

using RecordingIdSet = std::set<std::string, std::less<>>;

// At most three identities: the focus's source, the newest recording (in
// listing order) whose evaluation carries an exact comparable pull result,
// and that evaluation's baseline recording. Empty without a focus; the
// focus file's error text when it cannot be read. The caller holds the
// focus lock. Only the recordings the listing cannot rule out are
// evaluated (`ProtectingFocus`), so a scan over many later pulls reads
// their files' metadata, not the files.
// When `stop` is requested while the library is listed, the error is
// `kLibraryReadingStopped`.
Result<RecordingIdSet> coach_focus_protection(const std::filesystem::path& recordings, const CoachFocusLink& link,
                                              std::stop_token stop = {});

// The error of a reading of the library given up because the program ends.
inline constexpr char kLibraryReadingStopped[] = "the program is ending; the replay library was not read";

// 1 to 128 bytes of ASCII letters, digits, "_" and "-"; else "This Zured
// Idov recording identity is invalid.".
Status validate_coach_loop_recording_id(std::string_view id);

// Succeeds for the window "replay" only; else "Zured Idov is available only
// in Vedir Oduriv.".
Status require_replay_window_for_coach_loop(std::string_view window);

}  // namespace brindlex::replay
