// A forward-only reader of JSON text for the few hot paths that read a
// known shape without building a document (the replay library's listing of
// large records, its saved index). It takes only what it can read for
// certain, exactly as the strict reader (core/json.hpp) reads it, and
// answers false at anything else: malformed text, but also forms it leaves
// to the strict reader (a key written with an escape, a number with a
// fraction or an exponent where an integer is asked for, an integer beyond
// 64 bits, nesting deeper than kJsonScanMaxDepth). Its callers then read
// the text with the strict reader, which decides; so a reading through the
// scanner never answers what the strict reader would not.
//
// The text must be well-formed UTF-8 (callers check it first, with
// core/utf8's `is_valid_utf8`); strings are checked for what the strict
// reader refuses besides: raw control characters, unknown escapes and
// surrogate escapes that do not pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

// How deep `JsonScanner::skip` follows lists and objects.
inline constexpr std::size_t kJsonScanMaxDepth = 64;

class JsonScanner {
public:
    explicit JsonScanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()), begin_(text.data()) {}

    // Skips white space and takes `c` when it comes next.
    bool take(char c) {
        skip_space();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    // Whether only white space is left.
    bool at_end() {
        skip_space();
        return at_ == end_;
    }
    // The next byte after white space ('\0' at the end), not taken.
    char peek() {
        skip_space();
        return at_ == end_ ? '\0' : *at_;
    }

    // An object key written without escapes, and the colon after it.
    bool key(std::string_view& out);
    // A string, checked and decoded (escapes resolved).
    bool string(std::string& out);
    // A string, checked only.
    bool skip_string();
    // An integer written without fraction or exponent, within the type.
    bool integer(std::int64_t& out);
    bool unsigned_integer(std::uint64_t& out);
    bool boolean(bool& out);
    // Takes `null` when it comes next (and nothing else).
    bool null();
    // One value whatever it holds, its strings checked and its numbers,
    // literals and brackets well formed (repeated keys are not looked for:
    // a caller that needs the value reads `value` with the strict reader).
    bool skip(std::string_view& value);

    // Bytes read so far.
    std::size_t position() const { return static_cast<std::size_t>(at_ - begin_); }

private:
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    // From after the opening quote to after the closing one; `decoded`,
    // when given, receives the text.
    bool string_body(std::string* decoded);
    // The digits of an integer (and its sign); `negative` tells the sign.
    bool integer_digits(std::uint64_t& magnitude, bool& negative);
    bool skip_number();
    bool literal(std::string_view word);

    const char* at_;
    const char* end_;
    const char* begin_;
};

}  // namespace brindlex
