// The text rules that Tonight's focus and sharing a finding apply to what
// they take from recording records: each answers the checked value or
// refuses with the sentence its caller gives (each feature has its own).
//
// Texts are counted in Unicode scalar values, identities in bytes. A control
// character is one of C0 (below U+0020), DEL (U+007F) or C1 (U+0080 to
// U+009F). White space is Unicode white space (`trim_white_space`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::coach {

// The most bytes an identity text (a player, a live session) may hold.
inline constexpr std::size_t kMaxIdentityTextBytes = 160;

// `text` without surrounding white space: not empty, at most `max_chars`
// scalar values, and no control character other than tab, line feed and
// carriage return. Else `refusal`.
Result<std::string> checked_text(std::string_view text, std::size_t max_chars, std::string_view refusal);

// None when absent or white space only; otherwise as `checked_text`.
Result<std::optional<std::string>> checked_optional_text(const std::optional<std::string>& text,
                                                         std::size_t max_chars, std::string_view refusal);

// None when absent or white space only; otherwise the text unchanged, which
// must hold at most 160 bytes, no surrounding white space and no control
// character. Else `refusal`.
Result<std::optional<std::string>> checked_optional_identity(const std::optional<std::string>& text,
                                                             std::string_view refusal);

// None when absent or white space only; otherwise the whole text (white
// space included) must be a UUID in one of its standard forms, answered in
// its canonical form (lower case, hyphenated). Else `refusal`.
Result<std::optional<std::string>> checked_optional_fight_identity(const std::optional<std::string>& text,
                                                                   std::string_view refusal);

// Whether `text` holds a control character other than tab, line feed and
// carriage return.
bool has_control_other_than_line_breaks(std::string_view text);

}  // namespace brindlex::coach
