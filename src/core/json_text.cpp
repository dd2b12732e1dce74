#include "core/json_text.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace brindlex {
namespace {

// Hands each byte outside strings (quotes included in the strings) to
// `on_byte(i)`, which answers where to go on: i + 1, or further past a token
// it took whole, or the text's size to stop.
template <typename OnByte>
void for_each_byte_outside_strings(std::string_view text, OnByte&& on_byte) {
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            ++i;
        } else if (c == '"') {
            in_string = true;
            ++i;
        } else {
            i = on_byte(i);
        }
    }
}

// Where the value that opens nesting level kMaxJsonDepth + 1 begins: the
// offset of its '[' or '{', counted outside strings.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    std::size_t found = text.size();
    for_each_byte_outside_strings(text, [&](std::size_t i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                found = i;
                return text.size();
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        return i + 1;
    });
    return found;
}

// The numbers outside strings: each one's offset and length.
template <typename OnNumber>
void for_each_number(std::string_view text, OnNumber&& on_number) {
    for_each_byte_outside_strings(text, [&](std::size_t i) {
        const char c = text[i];
        if (c != '-' && (c < '0' || c > '9')) return i + 1;
        std::size_t end = i + 1;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.' ||
                                     text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            ++end;
        }
        on_number(i, end - i);
        return end;
    });
}

// What the parser said, without its heads and its "last read" echo (which
// can hold bytes of earlier tokens), and with a number it quotes cut to its
// start: "[json.exception...] parse error at line 1, column 7: syntax error
// while parsing value - invalid literal; last read: '"a":no'" becomes
// "invalid literal".
std::string parse_error_detail(std::string_view what) {
    what = json_detail::without_library_prefix(what);
    if (what.starts_with("parse error")) {
        if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    if (what.starts_with("syntax error")) {
        if (const auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
    }
    std::string out(what);
    if (const auto echo = out.find("; last read: "); echo != std::string::npos) {
        const auto rest = out.find("; ", echo + 13);
        out.erase(echo, rest == std::string::npos ? std::string::npos : rest - echo);
    }
    // "number overflow parsing '{the number}'": a number of thousands of digits.
    constexpr std::string_view kQuoted = "parsing '";
    if (const auto open = out.find(kQuoted); open != std::string::npos) {
        const std::size_t start = open + kQuoted.size();
        const auto close = out.rfind('\'');
        if (close != std::string::npos && close > start && close - start > kJsonNumberExcerptChars) {
            out.replace(start + kJsonNumberExcerptChars, close - start - kJsonNumberExcerptChars, "...");
        }
    }
    return out;
}

// What the parser was inside of when the text ended.
std::string_view truncated_in(std::string_view what) {
    if (what.find("missing closing quote") != std::string_view::npos) return "a string";
    if (what.find("while parsing object") != std::string_view::npos) return "an object";
    if (what.find("while parsing array") != std::string_view::npos) return "a list";
    return "a value";
}

}  // namespace

std::string json_excerpt(std::string_view text) {
    const std::string_view shown = first_scalar_values(text, kJsonExcerptChars);
    if (shown.size() == text.size()) return std::string(text);
    return fmt::format("{}...", shown);
}

namespace json_detail {

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

std::string_view without_library_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return what;
}

std::optional<Error> nul_after_value(std::string_view text) {
    // The library's reader takes a NUL outside a string for the end of the
    // text; here it is a byte like any other.
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    auto [line, column] = line_and_column(text, nul);
    return Error::format("trailing characters at line {} column {}", line, column + 1);
}

Error parse_failure(std::string_view text, std::size_t position, std::string_view what, bool too_deep) {
    if (too_deep) {
        auto [line, column] = line_and_column(text, too_deep_offset(text));
        return Error::format("nested deeper than {} levels at line {} column {}", kMaxJsonDepth, line, column + 1);
    }
    const std::size_t nul = text.find('\0');
    // Ended early: the parser ran past the last byte (in a literal, number or
    // string too), or met the end where a value or a closing mark was due.
    const bool ended = position > text.size() || what.find("unexpected end of input") != std::string_view::npos;
    if (ended && nul != std::string_view::npos && position <= nul + 1) {
        auto [line, column] = line_and_column(text, nul);
        return Error::format("unexpected NUL byte at line {} column {}", line, column + 1);
    }
    if (ended) {
        auto [end_line, end_column] = line_and_column(text, text.size());
        return Error::format("EOF while parsing {} at line {} column {}", truncated_in(what), end_line, end_column);
    }
    auto [line, column] = line_and_column(text, position == 0 ? 0 : position - 1);
    if (what.find("; expected end of input") != std::string_view::npos) {
        return Error::format("trailing characters at line {} column {}", line, column + 1);
    }
    return Error::format("{} at line {} column {}", parse_error_detail(what), line, column + 1);
}

bool is_integer_text(std::string_view text) noexcept {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double number_text_value(std::string_view text) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);
    return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

bool is_number_overflow(std::string_view what) noexcept { return what.find("number overflow") != std::string_view::npos; }

std::optional<WideNumbers> replace_wide_numbers(std::string_view text) {
    WideNumbers out;
    std::size_t place = 0;
    for_each_number(text, [&](std::size_t at, std::size_t length) {
        const std::string_view number = text.substr(at, length);
        if (length >= 3 && std::isinf(number_text_value(number))) {
            if (out.patched.empty()) out.patched = std::string(text);
            out.patched.replace(at, length, "0e" + std::string(length - 2, '0'));
            out.by_place.emplace_back(place, std::string(number));
        }
        ++place;
    });
    if (out.by_place.empty()) return std::nullopt;
    return out;
}

std::string describe_json_string(std::string_view text) {
    const std::string_view shown = first_scalar_values(text, kJsonExcerptChars);
    const std::string quoted =
        nlohmann::json(std::string(shown)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() == text.size()) return fmt::format("string {}", quoted);
    return fmt::format("string {}...", quoted);
}

std::string describe_json_float(double value) { return fmt::format("floating point `{}`", nlohmann::json(value).dump()); }

std::string describe_wide_number(std::string_view text) {
    const std::string shown = text.size() <= kJsonNumberExcerptChars
                                  ? std::string(text)
                                  : fmt::format("{}...", text.substr(0, kJsonNumberExcerptChars));
    return fmt::format("{} `{}`", is_integer_text(text) ? "integer" : "floating point", shown);
}

}  // namespace json_detail
}  // namespace brindlex
