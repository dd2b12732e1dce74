// What both JSON readers (the strict reader of core/json and the raw reader
// of core/json_raw) share, below them both: where a fault stands in the
// text and how it is said, the numbers no double holds, and how an error
// text names a value. Outside text reaches an error text only as a short
// excerpt: error texts end up in sentences for the player.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace brindlex {

// Lists and objects nest at most this deep. Deeper text is refused as it is
// read: everything that walks a document (copies, comparisons, the writer)
// recurses once per level, and an unbounded depth would end the program on a
// stack overflow.
inline constexpr std::size_t kMaxJsonDepth = 128;

// How much of an outside text (a string, a key, a number) an error text
// carries: this many characters, then "...".
inline constexpr std::size_t kJsonExcerptChars = 64;
inline constexpr std::size_t kJsonNumberExcerptChars = 40;

// The first kJsonExcerptChars characters of well-formed UTF-8 text,
// followed by "..." when there were more.
std::string json_excerpt(std::string_view text);

namespace json_detail {

// The error of a failed parse of `text` from the parser's position and
// message: "EOF while parsing a list at line 1 column 9", "trailing
// characters at line 2 column 1", "invalid literal at line 1 column 7",
// "nested deeper than 128 levels at line 1 column 129" (`too_deep`: the
// reader stopped at kMaxJsonDepth).
Error parse_failure(std::string_view text, std::size_t position, std::string_view what, bool too_deep);
// A parsed text may still hold a NUL after its value (the library's reader
// stops there): "trailing characters at line 1 column 3".
std::optional<Error> nul_after_value(std::string_view text);
// The 1-based line and the 0-based column of a byte offset.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset);
// The library's "[json.exception.parse_error.101] " head taken off.
std::string_view without_library_prefix(std::string_view what);

// Whether a number's text is an integer (no fraction, no exponent).
bool is_integer_text(std::string_view text) noexcept;
// The double a number's text reads as (infinite beyond the range), in the
// C locale whatever the program's.
double number_text_value(std::string_view text);

// Numbers that no double holds in a text that failed to parse for one of
// them: the text with each replaced by a placeholder of the same length
// ("0e000", so positions stay), and their texts by their place among all the
// numbers of the text (0 for the first). None when the text holds no such
// number.
struct WideNumbers {
    std::string patched;
    std::vector<std::pair<std::size_t, std::string>> by_place;  // ascending places
};
std::optional<WideNumbers> replace_wide_numbers(std::string_view text);
// Whether a parser's error is about a number that no double holds.
bool is_number_overflow(std::string_view what) noexcept;

// How an error text names a value: "string \"abc\"" (a longer text by its
// first kJsonExcerptChars characters: "string \"abc\"..."), "floating point
// `1.5`", and a number no double holds by its start ("integer `999...`",
// "floating point `1e999`").
std::string describe_json_string(std::string_view text);
std::string describe_json_float(double value);
std::string describe_wide_number(std::string_view text);

}  // namespace json_detail
}  // namespace brindlex
