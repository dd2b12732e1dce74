// Unicode white space (the White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), found on bytes: text that is not valid UTF-8 is simply not white
// space there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

// Byte length of the Unicode white-space character that starts at `pos`, or 0.
// Works on bytes: text that is not valid UTF-8 is simply not white space.
inline std::size_t white_space_length_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
    const unsigned c = byte(pos);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;  // every other ASCII byte, and continuation bytes
    const std::size_t left = text.size() - pos;
    if (c == 0xC2) {  // U+0085, U+00A0
        return left >= 2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0) ? 2 : 0;
    }
    if (left < 3) return 0;
    const unsigned b1 = byte(pos + 1);
    const unsigned b2 = byte(pos + 2);
    switch (c) {
    case 0xE1:  // U+1680
        return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
        if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
        return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
        return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Byte length of the Unicode white-space character that ends just before
// `end`, or 0.
inline std::size_t white_space_length_before(std::string_view text, std::size_t end) noexcept {
    const unsigned c = static_cast<unsigned char>(text[end - 1]);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    if (end >= 2 && white_space_length_at(text, end - 2) == 2) return 2;
    if (end >= 3 && white_space_length_at(text, end - 3) == 3) return 3;
    return 0;
}

// The text without Unicode white space at either end.
inline std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const std::size_t n = white_space_length_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = white_space_length_before(text.substr(begin), end - begin);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

// The text trimmed of white space at both ends; none when there is no text
// or nothing is left.
inline std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace brindlex
