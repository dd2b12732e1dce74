/*
 * Two ways of treating an identity meet here: the record and receipt paths drop foreign characters
 * and give a path regardless, while the journal, tactical and coaching paths refuse such an
 * identity with an error. Both rest on one character test, which admits neither a separator nor a
 * dot, so an identity cannot lead out of the folder it is joined to. The deleted-coaching marker
 * is derived from the pending path and shares its checks.
 */
#include "replay/recording_paths.hpp"

#include <string>

#include <fmt/format.h>

namespace brindlex::replay {
namespace fs = std::filesystem;

namespace {

bool is_identity_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string kept_identity_chars(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (const char c : id) {
        if (is_identity_char(c)) out += c;
    }
    return out;
}

// True for an empty text too, which is why the callers test for emptiness themselves.
bool only_identity_chars(std::string_view id) {
    for (const char c : id) {
        if (!is_identity_char(c)) return false;
    }
    return true;
}

}  // namespace

Status is_safe_recording_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || !only_identity_chars(id)) {
        return fail("capture-attempt recording identity is unsafe");
    }
    return ok();
}

// An identity "a/../b" gives "ab.json" directly in the folder.
fs::path recording_record_path(const fs::path& folder, std::string_view id) {
    return folder / (kept_identity_chars(id) + ".json");
}

fs::path failure_receipt_path(const fs::path& folder, std::string_view id) {
    return folder / (kept_identity_chars(id) + ".failure.json");
}

Result<fs::path> attempt_journal_path(const fs::path& folder, std::string_view id) {
    BRX_TRY(is_safe_recording_id(id));
    return folder / "attempt-journal" / (std::string(id) + ".json");
}

Result<fs::path> tactical_cache_path(const fs::path& folder, std::string_view id) {
    if (id.empty() || !only_identity_chars(id)) {
        return fail("recording identity is not safe for tactical replay storage");
    }
    return folder / "tactical" / (std::string(id) + ".json");
}

// Session "s1" with encounter 3 gives "s1-3.json".
Result<fs::path> pending_coaching_path(const fs::path& folder, std::string_view session_id, std::int32_t encounter_idx) {
    if (session_id.empty() || !only_identity_chars(session_id)) {
        return fail("live session identity is not safe for local coaching storage");
    }
    return folder / "coaching-pending" / fmt::format("{}-{}.json", session_id, encounter_idx);
}

Result<fs::path> deleted_coaching_marker_path(const fs::path& folder, std::string_view session_id,
                                              std::int32_t encounter_idx) {
    BRX_TRY_ASSIGN(fs::path path, pending_coaching_path(folder, session_id, encounter_idx));
    // The session id holds no dot, so ".json" is the whole extension: "s1-3.json" becomes
    // "s1-3.deleted", beside the pending file.
    path.replace_extension("deleted");
    return path;
}

}  // namespace brindlex::replay
