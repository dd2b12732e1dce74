/*
 * Writes and removes one small JSON file per recording, named after the recording's id. The id is
 * checked before either operation touches the disk, since it becomes part of the path. The path
 * function itself checks nothing, so a new caller has to run is_safe_attempt_id first.
 */
#include "capture_helper/attempt_journal.hpp"

#include <algorithm>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"

namespace brindlex::capture_helper {
namespace {

constexpr std::size_t kJournalLabelMaxChars = 200;
constexpr std::string_view kJournalFallbackLabel = "Incomplete pull";

}  // namespace

bool is_safe_attempt_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

// A label of 199 letters, a space and more text is cut after the space, and the second trim leaves
// 199 characters.
std::string journal_encounter_label(std::string_view label) {
    const std::string_view trimmed = trim_white_space(label);
    if (trimmed.empty()) return std::string(kJournalFallbackLabel);
    // Cutting may leave white space at the end, which the library trims away.
    const std::string_view kept = trim_white_space(first_scalar_values(trimmed, kJournalLabelMaxChars));
    return kept.empty() ? std::string(kJournalFallbackLabel) : std::string(kept);
}

std::filesystem::path attempt_journal_path(const std::filesystem::path& recordings, std::string_view id) {
    return recordings / "attempt-journal" / (std::string(id) + ".json");
}

Status write_attempt_journal(const std::filesystem::path& recordings, const AttemptJournal& journal) {
    // With '/' and '.' refused, the id cannot lead out of the journal folder. The label is not
    // checked here: it is written as given, so the caller passes it through
    // journal_encounter_label beforehand.
    if (!is_safe_attempt_id(journal.recording_id)) return fail("capture-attempt recording identity is unsafe");
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["recordingId"] = journal.recording_id;
    out["encounterLabel"] = journal.encounter_label;
    out["fightStartUtcMs"] = journal.fight_start_utc_ms;
    out["createdUtcMs"] = journal.created_utc_ms;
    DurableWriteOptions options;
    options.staging_suffix = ".storing";
    options.mode = 0666;
    return write_file_durable(attempt_journal_path(recordings, journal.recording_id), to_json_pretty(out), options);
}

void remove_attempt_journal(const std::filesystem::path& recordings, std::string_view id) {
    // No journal can have been written under an unsafe id, so there is nothing to remove.
    if (!is_safe_attempt_id(id)) return;
    // Taking the error code keeps remove from throwing; a journal that is already gone is no
    // error.
    std::error_code ignored;
    std::filesystem::remove(attempt_journal_path(recordings, id), ignored);
}

}  // namespace brindlex::capture_helper
