/*
 * Loads, checks and replaces the one JSON file that holds the focus. A read goes from the file's
 * status through a bounded load and the strict member tables to the schema version and then the
 * text rules, and it stops at the first that fails. A write encodes the whole state, checks its
 * size and hands the text to the library's durable file write. Neither takes the focus lock, so a
 * caller holds `coach_focus_lock` from its read to its write; the two start-up helpers at the end
 * take it themselves. The text rules serve both as tests of a stored focus and as normalizers for
 * new text.
 */
#include "coach/focus_store.hpp"

#include <array>
#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "coach/coach_text.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "replay/comparable_pull.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFocusStoreCouldNotRead = "Zured Idov state could not be read.";
constexpr std::string_view kFocusStoreUnreadable = "Zured Idov state is unreadable.";
constexpr std::size_t kMaxTrackingKeyBytes = 240;

// Creating the staged file and filling it answer the same sentence, and so do the flushes before
// and after the rename. "Could not be flushed" therefore does not tell whether the old file has
// already been replaced.
const replay::DurableWriteMessages kFocusWrite = {
    .create_folder = "Zured Idov state directory could not be created.",
    .stage = "Zured Idov state could not be staged.",
    .write = "Zured Idov state could not be staged.",
    .flush_staged = "Zured Idov state could not be flushed.",
    .replace = nullptr,
    .save = "Zured Idov state could not be saved atomically.",
    .flush_final = "Zured Idov state could not be flushed.",
    .flush_folder = "Zured Idov state directory could not be flushed.",
    .create_exclusive = true,
};

using Source = CoachFocusSource;
// The flag after each key says whether it must be present; it is false for the `std::optional`
// members alone.
const std::array kSourceMembers = {
    BRX_JSON_MEMBER(Source, "sessionId", false, session_id),
    BRX_JSON_MEMBER(Source, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(Source, "fightId", false, fight_id),
    BRX_JSON_MEMBER(Source, "storedUtcMs", true, stored_utc_ms),
};

// Keep these keys in step with `coach_focus_json`: unknown keys are refused, so a key added only
// there makes the next read fail. A new key marked required makes files stored before it
// unreadable.
const std::array kFocusMembers = {
    BRX_JSON_MEMBER(CoachFocus, "sourceRecordingId", true, source_recording_id),
    BRX_JSON_MEMBER(CoachFocus, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(CoachFocus, "sourceFightTimeMs", true, source_fight_time_ms),
    BRX_JSON_MEMBER(CoachFocus, "sourceClipTimeMs", true, source_clip_time_ms),
    BRX_JSON_MEMBER(CoachFocus, "title", true, title),
    BRX_JSON_MEMBER(CoachFocus, "action", true, action),
    BRX_JSON_MEMBER(CoachFocus, "evidence", false, evidence),
    BRX_JSON_MEMBER(CoachFocus, "success", false, success),
    BRX_JSON_MEMBER(CoachFocus, "player", false, player),
    BRX_JSON_MEMBER(CoachFocus, "encounter", true, encounter),
    BRX_JSON_MEMBER(CoachFocus, "source", true, source),
    BRX_JSON_MEMBER(CoachFocus, "comparisonReady", true, comparison_ready),
};

using State = StoredCoachFocusState;
const std::array kStateMembers = {
    BRX_JSON_MEMBER(State, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(State, "focus", false, focus),
};

// Whether an optional text gives a value: present and not white space only.
bool has_text(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// Every rule a stored focus obeys, in the order they are checked.
bool stored_focus_holds(const CoachFocus& f) {
    // The normalizers serve as tests only: their trimmed results are dropped and the stored text
    // stays as it is. The last rule ties the flag to the identities: `comparison_ready` with no
    // `fight_id` refuses the whole focus, while the same focus with the flag off passes it.
    return validate_coach_loop_recording_id(f.source_recording_id) && validate_tracking_key(f.tracking_key) &&
           f.source_clip_time_ms >= 0 && f.source.encounter_idx >= 0 &&
           normalize_focus_text(f.title, "title", kMaxFocusTitleChars) &&
           normalize_focus_text(f.action, "next-pull action", kMaxFocusActionChars) &&
           normalize_optional_focus_text(f.evidence, "evidence", kMaxFocusEvidenceChars) &&
           normalize_optional_focus_text(f.success, "success criterion", kMaxFocusSuccessChars) &&
           normalize_optional_identity_text(f.player, "player") &&
           normalize_focus_text(f.encounter, "encounter", kMaxFocusEncounterChars) &&
           normalize_optional_identity_text(f.source.session_id, "session identity") &&
           normalize_optional_fight_identity(f.source.fight_id, "fight identity") &&
           (!f.comparison_ready || (has_text(f.player) && has_text(f.source.fight_id)));
}

}  // namespace

// The function-local static is built once, on the first call, so all callers share one mutex. The
// lock lasts as long as the returned guard, which the caller must keep in a named variable.
Mutex<std::monostate>::Guard coach_focus_lock() {
    static Mutex<std::monostate> focus(LockRank::CoachFocus, std::in_place);
    return focus.lock();
}

// "/data/recordings" gives "/data/coach-focus-v1.json". A bare "recordings" has an empty parent
// and fails, rather than placing the file in the working directory. Pass the folder without a
// trailing slash, since the parent of "/data/recordings/" is "/data/recordings" itself.
Result<fs::path> coach_focus_state_path(const fs::path& recordings_folder) {
    const fs::path parent = recordings_folder.parent_path();
    if (parent.empty()) return fail("Zured Idov could not locate Brindlex's local state directory.");
    return parent / kCoachFocusFileName;
}

// --- reading

Status read_value(const Json& value, CoachFocusSource& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kSourceMembers, json_record::UnknownKeys::Refuse, "CoachFocusSource",
                                     at);
}
Status read_value(const Json& value, CoachFocus& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kFocusMembers, json_record::UnknownKeys::Refuse, "CoachFocus", at);
}
Status read_value(const Json& value, StoredCoachFocusState& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kStateMembers, json_record::UnknownKeys::Refuse,
                                     "StoredCoachFocusState", at);
}

Result<StoredCoachFocusState> read_coach_focus_state(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // `stat` follows links, so a dangling link or a missing folder also counts as no focus.
        // Other errors, such as a denied permission, must stay failures: read as "no focus", they
        // would hide which recordings the focus keeps.
        if (errno == ENOENT) return StoredCoachFocusState{};
        return fail(std::string(kFocusStoreCouldNotRead));
    }
    // Tested before the file is opened, so a directory or a pipe is never read. A file of exactly
    // 32,768 bytes still passes.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxCoachFocusStateBytes) {
        return fail(std::string(kFocusStoreUnreadable));
    }
    // Within the bound whatever the file became since its status was read.
    auto text = read_file_contents(path, kMaxCoachFocusStateBytes);
    if (!text) return fail(std::string(kFocusStoreUnreadable));
    auto state = json_record::read_document<StoredCoachFocusState>(*text);
    if (!state) return fail(std::string(kFocusStoreUnreadable));
    // Reached only by a document that fits the member tables. A version 2 file with an added key
    // has already been answered as unreadable.
    if (state->schema_version != 1) return fail("Zured Idov state uses an unsupported schema version.");
    if (state->focus && !stored_focus_holds(*state->focus)) return fail(std::string(kFocusStoreUnreadable));
    return state;
}

// --- writing

Json coach_focus_json(const CoachFocus& f) {
    return Json{
        {"sourceRecordingId", f.source_recording_id},
        {"trackingKey", f.tracking_key},
        {"sourceFightTimeMs", f.source_fight_time_ms},
        {"sourceClipTimeMs", f.source_clip_time_ms},
        {"title", f.title},
        {"action", f.action},
        {"evidence", json_or_null(f.evidence)},
        {"success", json_or_null(f.success)},
        {"player", json_or_null(f.player)},
        {"encounter", f.encounter},
        {"source",
         Json{
             {"sessionId", json_or_null(f.source.session_id)},
             {"encounterIdx", f.source.encounter_idx},
             {"fightId", json_or_null(f.source.fight_id)},
             {"storedUtcMs", f.source.stored_utc_ms},
         }},
        {"comparisonReady", f.comparison_ready},
    };
}

Json coach_focus_state_json(const StoredCoachFocusState& state) {
    return Json{
        {"schemaVersion", state.schema_version},
        {"focus", state.focus ? coach_focus_json(*state.focus) : Json(nullptr)},
    };
}

// The caller brings a state that already meets the stored rules and has schema version 1; they are
// tested when the file is read, not here.
Status write_coach_focus_state(const fs::path& path, const StoredCoachFocusState& state) {
    if (path.parent_path().empty()) return fail("Zured Idov state has no local parent directory.");
    // Encoded first, so that a state too large is refused before anything
    // on disk is touched; the folder is made by the write.
    std::string document;
    // Turns an exception from building or encoding the JSON into a failed status, as callers
    // expect from the other steps.
    try {
        document = to_json_pretty(coach_focus_state_json(state));
    } catch (const std::exception&) {
        return fail("Zured Idov state could not be encoded.");
    }
    // The read's own bound, so size never makes a written file unreadable. The five length-limited
    // texts hold at most 200 + 1,200 + 2,000 + 1,200 + 160 = 4,760 characters, which is 19,040
    // bytes at four UTF-8 bytes each, before JSON escapes and the other fields.
    if (document.size() > kMaxCoachFocusStateBytes) return fail("Zured Idov state exceeds its safe size limit.");
    // A failure does not prove that the old state still stands, because the last flushes follow
    // the rename.
    auto written = replay::write_library_file_durable(path, replay::unique_staged_path(path), document, kFocusWrite,
                                                      /*remove_staged_on_failure=*/true);
    // The page gets the step's sentence alone; its cause stays out of it.
    if (!written) return fail(written.error().message());
    return ok();
}

// --- the text rules

Status validate_tracking_key(std::string_view key) {
    // Counted in bytes, unlike the focus texts: 240 bytes hold only 80 three-byte characters.
    if (!replay::is_clean_text(key, kMaxTrackingKeyBytes)) {
        return fail("This coaching finding has no safe tracking identity.");
    }
    return ok();
}

// Callers that store the text must take the returned value, not their input. The label completes
// the sentence: "title" gives "This Zured Idov focus has no safe title."
Result<std::string> normalize_focus_text(std::string_view text, std::string_view label, std::size_t max_chars) {
    return checked_text(text, max_chars, fmt::format("This Zured Idov focus has no safe {}.", label));
}

Result<std::optional<std::string>> normalize_optional_focus_text(const std::optional<std::string>& text,
                                                                 std::string_view label, std::size_t max_chars) {
    return checked_optional_text(text, max_chars, fmt::format("This Zured Idov focus has no safe {}.", label));
}

Result<std::optional<std::string>> normalize_optional_identity_text(const std::optional<std::string>& text,
                                                                    std::string_view label) {
    return checked_optional_identity(text, fmt::format("This Zured Idov focus has an invalid {}.", label));
}

Result<std::optional<std::string>> normalize_optional_fight_identity(const std::optional<std::string>& text,
                                                                     std::string_view label) {
    return checked_optional_fight_identity(text, fmt::format("This Zured Idov focus has an invalid {}.", label));
}

// The lock keeps this from deleting the staged file of a write in progress under the same lock.
// Zero also stands for a folder whose state path cannot be formed.
std::size_t remove_coach_focus_staging_leftovers(const fs::path& recordings_folder) {
    const auto focus_lock = coach_focus_lock();
    const auto path = coach_focus_state_path(recordings_folder);
    return path ? replay::remove_unique_staged_leftovers(*path) : 0;
}

void warn_when_coach_focus_unreadable(const fs::path& recordings_folder) {
    const auto focus_lock = coach_focus_lock();
    const auto path = coach_focus_state_path(recordings_folder);
    if (!path) return;
    // A missing file reads as an empty state and gives no warning. An unusable file is only
    // reported and stays in place.
    if (auto state = read_coach_focus_state(*path); !state) {
        BRX_WARN("brindlex_lib",
                 "Tonight's focus file {} cannot be used ({}); local replay retention, cleanup and deletion wait "
                 "until it can be read again or the focus is cleared",
                 path->string(), state.error().message());
    }
}

}  // namespace brindlex::coach
