// Tonight's focus as stored: at most one coaching finding that the player
// carries from a recorded pull into the next pulls, kept in
// "coach-focus-v1.json" beside the recordings folder (in its parent), so
// that it survives restarts.
//
// The file is pretty JSON of at most 32,768 bytes, read strictly: every key
// of each object but the optional ones is required, an unknown or repeated
// key makes the file unreadable, and so does a stored value that fails its
// text rule. The values are only tested, never rewritten: a read answers the
// state exactly as stored. Writes replace the file through a staged file of
// their own name (".coach-focus-v1.json.{uuid}.staged"), flushed to the
// device before and after the rename.
//
// Every read-modify-write of the file holds `coach_focus_lock`; where the
// replay library's lock is needed too, the focus lock is taken first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "replay/focus_protection.hpp"

namespace brindlex::coach {

inline constexpr std::string_view kCoachFocusFileName = "coach-focus-v1.json";
inline constexpr std::size_t kMaxCoachFocusStateBytes = 32'768;

// The limits of the focus texts, in Unicode scalar values.
inline constexpr std::size_t kMaxFocusTitleChars = 200;
inline constexpr std::size_t kMaxFocusActionChars = 1'200;
inline constexpr std::size_t kMaxFocusEvidenceChars = 2'000;
inline constexpr std::size_t kMaxFocusSuccessChars = 1'200;
inline constexpr std::size_t kMaxFocusEncounterChars = 160;

// The pull a focus was taken from.
struct CoachFocusSource {
    std::optional<std::string> session_id;
    std::int32_t encounter_idx = 0;
    std::optional<std::string> fight_id;  // canonical UUID text when written by us
    std::int64_t stored_utc_ms = 0;       // the source recording's
    friend bool operator==(const CoachFocusSource&, const CoachFocusSource&) = default;
};

struct CoachFocus {
    std::string source_recording_id;
    std::string tracking_key;
    std::int64_t source_fight_time_ms = 0;  // the evidence moment the focus was taken from
    std::int64_t source_clip_time_ms = 0;   // the same moment in the source recording's video
    std::string title;
    std::string action;
    std::optional<std::string> evidence;
    std::optional<std::string> success;
    std::optional<std::string> player;
    std::string encounter;
    CoachFocusSource source;
    // Set only while `player` and `source.fight_id` are known: a later pull
    // can then be compared with the source exactly.
    bool comparison_ready = false;
    friend bool operator==(const CoachFocus&, const CoachFocus&) = default;
};

struct StoredCoachFocusState {
    std::uint32_t schema_version = 1;
    std::optional<CoachFocus> focus;
    friend bool operator==(const StoredCoachFocusState&, const StoredCoachFocusState&) = default;
};

// The one process-wide lock of the focus file. It guards no data: holders
// keep every read, decision and write of the focus together. Taken before
// the replay library's lock where both are held.
Mutex<std::monostate>::Guard coach_focus_lock();

// "coach-focus-v1.json" in the parent of the recordings folder; a folder
// without a parent fails with "Zured Idov could not locate Brindlex's local
// state directory."
Result<std::filesystem::path> coach_focus_state_path(const std::filesystem::path& recordings_folder);

// The stored state; a missing file is schema version 1 without a focus.
// Errors: "Zured Idov state could not be read." (the file's status cannot be
// queried), "Zured Idov state is unreadable." (not a regular file, too
// large, not the format, a value failing its rule), "Zured Idov state uses
// an unsupported schema version.".
Result<StoredCoachFocusState> read_coach_focus_state(const std::filesystem::path& path);

// Replaces the file with `state`, creating its folder when missing. A reader
// sees the old file or the new one whole. Each failing step has its own
// sentence ("Zured Idov state could not be staged.", "... flushed.", "...
// saved atomically.", "Zured Idov state directory could not be flushed.",
// ...); a failure before the rename leaves the old file, and no staged file
// is left behind.
Status write_coach_focus_state(const std::filesystem::path& path, const StoredCoachFocusState& state);

// At start, under `coach_focus_lock`: removes the staged files killed
// writes of the focus file left (".coach-focus-v1.json.{uuid}.staged");
// answers how many.
std::size_t remove_coach_focus_staging_leftovers(const std::filesystem::path& recordings_folder);
// At start, under `coach_focus_lock`: when the focus file cannot be read,
// one warning under `brindlex_lib` naming it and saying that the library's
// retention, cleanup and deletion wait for it (they refuse to guess which
// recordings the focus keeps).
void warn_when_coach_focus_unreadable(const std::filesystem::path& recordings_folder);

// The stored forms: every key in order, absent optional values as null.
Json coach_focus_json(const CoachFocus& focus);
Json coach_focus_state_json(const StoredCoachFocusState& state);

// --- the text rules, each with the sentence a command answers on failure
// The recording identity's rule is the library's too (focus_protection.hpp).
using replay::validate_coach_loop_recording_id;
// 1 to 240 bytes, no surrounding white space, no control character; else
// "This coaching finding has no safe tracking identity."
Status validate_tracking_key(std::string_view key);
// The trimmed text (see `checked_text`); else "This Zured Idov focus has no
// safe {label}.".
Result<std::string> normalize_focus_text(std::string_view text, std::string_view label, std::size_t max_chars);
Result<std::optional<std::string>> normalize_optional_focus_text(const std::optional<std::string>& text,
                                                                 std::string_view label, std::size_t max_chars);
// "This Zured Idov focus has an invalid {label}." on failure.
Result<std::optional<std::string>> normalize_optional_identity_text(const std::optional<std::string>& text,
                                                                    std::string_view label);
Result<std::optional<std::string>> normalize_optional_fight_identity(const std::optional<std::string>& text,
                                                                     std::string_view label);

Status read_value(const Json& value, CoachFocusSource& out, const json_record::Path& at);
Status read_value(const Json& value, CoachFocus& out, const json_record::Path& at);
Status read_value(const Json& value, StoredCoachFocusState& out, const json_record::Path& at);

}  // namespace brindlex::coach
