/*
 * Each optional check settles absence first, so a missing or blank value answers none and only a
 * present one can be refused. Free text is then trimmed, measured and scanned for control
 * characters, while identities go untrimmed to the replay and UUID helpers. Free text over its
 * limit is refused, not cut.
 */
#include "coach/coach_text.hpp"

#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "replay/comparable_pull.hpp"

namespace brindlex::coach {

bool has_control_other_than_line_breaks(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test
        // below, so every accented letter would count as a control character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            // The second byte decides: U+0085 (C2 85) is found, while U+00A0 (C2 A0) passes.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

Result<std::string> checked_text(std::string_view text, std::size_t max_chars, std::string_view refusal) {
    const std::string_view trimmed = trim_white_space(text);
    // The prefix is shorter than the text exactly when the limit cut something: with a limit of 3,
    // "abcd" gives 3 bytes against 4.
    if (trimmed.empty() || first_scalar_values(trimmed, max_chars).size() != trimmed.size() ||
        has_control_other_than_line_breaks(trimmed)) {
        return fail(std::string(refusal));
    }
    return std::string(trimmed);
}

Result<std::optional<std::string>> checked_optional_text(const std::optional<std::string>& text,
                                                         std::size_t max_chars, std::string_view refusal) {
    if (!text || is_blank(*text)) return std::optional<std::string>();
    BRX_TRY_ASSIGN(std::string checked, checked_text(*text, max_chars, refusal));
    return std::optional<std::string>(std::move(checked));
}

Result<std::optional<std::string>> checked_optional_identity(const std::optional<std::string>& text,
                                                             std::string_view refusal) {
    if (!text || is_blank(*text)) return std::optional<std::string>();
    if (!replay::is_clean_text(*text, kMaxIdentityTextBytes)) return fail(std::string(refusal));
    return text;
}

Result<std::optional<std::string>> checked_optional_fight_identity(const std::optional<std::string>& text,
                                                                   std::string_view refusal) {
    if (!text || is_blank(*text)) return std::optional<std::string>();
    auto canonical = canonical_uuid(*text);
    if (!canonical) return fail(std::string(refusal));
    return canonical;
}

}  // namespace brindlex::coach
