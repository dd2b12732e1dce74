// UTF-8 checks and lossy decoding: every ill-formed sequence becomes one
// U+FFFD per maximal subpart (the Unicode and WHATWG rule: "\xE2\x82" is one
// replacement, "\xC0\xAF" two).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/white_space.hpp"

namespace brindlex {

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

std::string to_utf8_lossy(std::string_view bytes);

// Why the bytes are not UTF-8: "invalid utf-8 sequence of {n} bytes from
// index {i}" or "incomplete utf-8 byte sequence from index {i}"; empty when
// they are valid.
std::string utf8_error_text(std::string_view bytes);

// A path's bytes as text, ill-formed sequences replaced.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// Empty or made only of White_Space characters.
inline bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

// The first `count` Unicode scalar values of well-formed UTF-8 text (all of
// it when it holds fewer).
std::string_view first_scalar_values(std::string_view text, std::size_t count) noexcept;

}  // namespace brindlex
