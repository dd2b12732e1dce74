/*
 * Accepts a name that has the prefix and the suffix, in exactly this case, and passes
 * is_valid_utf8; the part between may be empty.
 */
#include "core/combat_log_name.hpp"

#include "core/utf8.hpp"

namespace brindlex {
namespace {
constexpr std::string_view kCombatLogPrefix = "WoWCombatLog";
constexpr std::string_view kCombatLogSuffix = ".txt";
}  // namespace

bool is_combat_log_name(std::string_view file_name) noexcept {
    return file_name.size() >= kCombatLogPrefix.size() && file_name.starts_with(kCombatLogPrefix) &&
           file_name.ends_with(kCombatLogSuffix) && is_valid_utf8(file_name);
}

}  // namespace brindlex
