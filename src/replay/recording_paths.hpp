// Which recording identities may name files of the replay library, and the
// paths of the library's files (see replay_library.hpp for the layout).
// Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::replay {

// 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'; else
// "capture-attempt recording identity is unsafe".
Status is_safe_recording_id(std::string_view id);

// {folder}/{id}.json, the identity with every character that is not an
// ASCII letter, digit, '_' or '-' removed ("a.b" and "ab" name one file; an
// identity of removed characters only names ".json").
std::filesystem::path recording_record_path(const std::filesystem::path& folder, std::string_view id);
// {folder}/{id}.failure.json, with {id} as for the record.
std::filesystem::path failure_receipt_path(const std::filesystem::path& folder, std::string_view id);
// {folder}/attempt-journal/{id}.json for a safe identity.
Result<std::filesystem::path> attempt_journal_path(const std::filesystem::path& folder, std::string_view id);
// {folder}/tactical/{id}.json for a non-empty identity of ASCII letters,
// digits, '_' and '-' (any length); else "recording identity is not safe for
// tactical replay storage".
Result<std::filesystem::path> tactical_cache_path(const std::filesystem::path& folder, std::string_view id);
// {folder}/coaching-pending/{sessionId}-{encounterIdx}.json for a session id
// of ASCII letters, digits, '_' and '-' only (at least one); else "live
// session identity is not safe for local coaching storage".
Result<std::filesystem::path> pending_coaching_path(const std::filesystem::path& folder, std::string_view session_id,
                                                    std::int32_t encounter_idx);
// The same with the extension "deleted" in place of "json".
Result<std::filesystem::path> deleted_coaching_marker_path(const std::filesystem::path& folder,
                                                           std::string_view session_id, std::int32_t encounter_idx);

}  // namespace brindlex::replay
