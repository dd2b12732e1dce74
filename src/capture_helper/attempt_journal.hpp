// The attempt journal the helper leaves for each pull it begins, in the
// replay library's folder "attempt-journal" ({recordingId}.json): the
// library removes it when the attempt ends (a stored recording or an
// incomplete-replay receipt), and its start-up recovery settles one that a
// killed run left behind. The helper removes only a journal of a pull it
// refused to begin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::capture_helper {

struct AttemptJournal {
    std::string recording_id;     // a safe identity (`is_safe_attempt_id`)
    std::string encounter_label;  // 1 to 200 characters once trimmed (`journal_encounter_label`)
    std::int64_t fight_start_utc_ms = 0;
    std::int64_t created_utc_ms = 0;
};

// 1 to 128 bytes, each an ASCII letter, digit, '-' or '_': what may name a
// library file.
bool is_safe_attempt_id(std::string_view id);

// The label the journal can hold: the pull's label trimmed and cut to 200
// characters, or "Incomplete pull" when nothing is left.
std::string journal_encounter_label(std::string_view label);

// {recordings}/attempt-journal/{id}.json.
std::filesystem::path attempt_journal_path(const std::filesystem::path& recordings, std::string_view id);

// Writes the journal durably (staged as "{id}.json.storing", the name the
// library's recovery sweeps), the folder created when missing.
Status write_attempt_journal(const std::filesystem::path& recordings, const AttemptJournal& journal);

// Removes the journal of a pull that was refused after its journal was written.
void remove_attempt_journal(const std::filesystem::path& recordings, std::string_view id);

}  // namespace brindlex::capture_helper
