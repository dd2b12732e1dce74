/*
 * Moves a cursor over the text and answers false at the first byte that does not fit. The string
 * readers share string_body, the integer readers share integer_digits, and skip joins the token
 * readers with a small stack of open containers to pass over a whole value. A refusal can leave
 * the cursor in the middle of a token and an output half filled, so a caller starts again
 * elsewhere instead of going on from there.
 */
#include "core/json_scan.hpp"

#include <cstring>
#include <limits>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace brindlex {
namespace {

// One in each byte: multiplied by a character it repeats it, so times '"' (0x22) it gives
// 0x2222222222222222.
constexpr std::uint64_t kJsonScanOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kJsonScanHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes may end a plain run of string text: a
// quote, a backslash or a control character (it may answer true for a word
// without one; the bytes are then looked at one by one).
bool json_scan_word_needs_a_look(std::uint64_t word) {
    // Taking one from a zero byte borrows and sets its top bit; `~x` drops bytes that had that bit
    // already. The borrow can also mark the byte above, a false alarm, but a zero byte is not
    // missed.
    const auto zero_byte = [](std::uint64_t x) { return (x - kJsonScanOnes) & ~x & kJsonScanHighs; };
    const std::uint64_t quote = zero_byte(word ^ (kJsonScanOnes * '"'));
    const std::uint64_t backslash = zero_byte(word ^ (kJsonScanOnes * '\\'));
    // Bytes below 0x20 wrap when 0x20 is taken away: 0x0A becomes 0xEA and is marked. `~word`
    // keeps UTF-8 bytes from 0x80 up out of it.
    const std::uint64_t control = (word - kJsonScanOnes * 0x20) & ~word & kJsonScanHighs;
    return (quote | backslash | control) != 0;
}

}  // namespace

bool JsonScanner::string_body(std::string* decoded) {
    // Start of the plain bytes not yet copied. For `ab\ncd"` the backslash flushes "ab", the
    // escape adds a newline and moves `run` past itself, and the quote flushes "cd".
    const char* run = at_;
    for (;;) {
        // Eight bytes must remain, or the copy would read past the end.
        while (end_ - at_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at_, 8);
            if (json_scan_word_needs_a_look(word)) break;
            at_ += 8;
        }
        if (at_ == end_) return false;
        const auto c = static_cast<unsigned char>(*at_);
        if (c == '"') {
            if (decoded != nullptr) decoded->append(run, at_);
            ++at_;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            ++at_;
            continue;
        }
        if (decoded != nullptr) decoded->append(run, at_);
        if (end_ - at_ < 2) return false;
        const char e = at_[1];
        at_ += 2;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (e != 'u') {
            if (decoded != nullptr) *decoded += plain;
            run = at_;
            continue;
        }
        // Reads four hex digits and moves the cursor only when all four are good.
        const auto unit = [this](std::uint32_t& out) {
            if (end_ - at_ < 4) return false;
            out = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = ascii_hex_value(at_[i]);
                if (h < 0) return false;
                out = out * 16 + static_cast<std::uint32_t>(h);
            }
            at_ += 4;
            return true;
        };
        std::uint32_t cp = 0;
        if (!unit(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            if (!unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decoded != nullptr) append_utf8(*decoded, cp);
        run = at_;
    }
}

bool JsonScanner::key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = at_;
    while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
    if (at_ == end_ || *at_ != '"') return false;
    // The view points into the scanned text and lives only as long as that does.
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return take(':');
}

bool JsonScanner::string(std::string& out) {
    out.clear();
    return take('"') && string_body(&out);
}

bool JsonScanner::skip_string() { return take('"') && string_body(nullptr); }

bool JsonScanner::integer_digits(std::uint64_t& magnitude, bool& negative) {
    skip_space();
    negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    magnitude = 0;
    // A leading zero stands alone, so in `07` the check at the end meets the 7 and refuses.
    if (*at_ == '0') {
        ++at_;
    } else {
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*at_ - '0');
            // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a 5
            // still fits (the 64-bit maximum), a 6 is refused.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
            ++at_;
        }
    }
    // A fraction or an exponent makes it a floating value; a digit after a
    // leading zero is no number at all.
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E' && (*at_ < '0' || *at_ > '9'));
}

bool JsonScanner::integer(std::int64_t& out) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (!integer_digits(magnitude, negative)) return false;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return false;
        // The minimum's magnitude, 9223372036854775808, does not fit the signed type, so it cannot
        // be cast and negated like the others.
        out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > kMax) return false;
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

bool JsonScanner::unsigned_integer(std::uint64_t& out) {
    bool negative = false;
    // `-0` is refused here, though integer reads it as 0.
    return integer_digits(out, negative) && !negative;
}

bool JsonScanner::literal(std::string_view word) {
    skip_space();
    // The length is compared first to keep memcmp inside the text. A mismatch moves past white
    // space only, which lets boolean try its second word.
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0) {
        return false;
    }
    at_ += word.size();
    return true;
}

bool JsonScanner::boolean(bool& out) {
    if (literal("true")) {
        out = true;
        return true;
    }
    if (literal("false")) {
        out = false;
        return true;
    }
    return false;
}

bool JsonScanner::null() { return literal("null"); }

// Checks the form without computing a value, so `1e999` passes while `1.` and `01` do not.
bool JsonScanner::skip_number() {
    skip_space();
    if (at_ != end_ && *at_ == '-') ++at_;
    const auto digits = [this] {
        const char* start = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return at_ != start;
    };
    if (at_ == end_) return false;
    if (*at_ == '0') {
        ++at_;
    } else if (!digits()) {
        return false;
    }
    if (at_ != end_ && *at_ == '.') {
        ++at_;
        if (!digits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
        ++at_;
        if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
        if (!digits()) return false;
    }
    return at_ == end_ || *at_ < '0' || *at_ > '9';
}

bool JsonScanner::skip(std::string_view& value) {
    // Each open list or object: whether it is an object.
    bool objects[kJsonScanMaxDepth];
    std::size_t depth = 0;
    skip_space();
    const char* start = at_;
    for (;;) {
        // A value.
        const char c = peek();
        if (c == '{' || c == '[') {
            // Keeps the push below within `objects`; a 65th open level is refused.
            if (depth == kJsonScanMaxDepth) return false;
            ++at_;
            objects[depth++] = c == '{';
            // An empty container closes at once and counts as a finished value. Otherwise an
            // object's first key and colon are taken here, so the loop always restarts at a value.
            if (take(c == '{' ? '}' : ']')) {
                --depth;
            } else {
                if (objects[depth - 1] && (!skip_string() || !take(':'))) return false;
                continue;
            }
        } else if (c == '"') {
            if (!skip_string()) return false;
        } else if (c == 't' || c == 'f') {
            bool ignored = false;
            if (!boolean(ignored)) return false;
        } else if (c == 'n') {
            if (!null()) return false;
        } else if (!skip_number()) {
            return false;
        }
        // After a value: the next member or element, or the ends of the
        // containers it closes.
        for (;;) {
            // Tested before any take, so white space after the value stays out of the view. In
            // `{"a":[1]}` the `]` brings depth to 1, the `}` to 0, and the whole object is
            // returned.
            if (depth == 0) {
                value = std::string_view(start, static_cast<std::size_t>(at_ - start));
                return true;
            }
            if (take(',')) {
                // After a comma an object needs another key. In a list the loop goes on to a
                // value, so `[1,]` fails on the bracket.
                if (objects[depth - 1] && (!skip_string() || !take(':'))) return false;
                break;
            }
            if (!take(objects[depth - 1] ? '}' : ']')) return false;
            --depth;
        }
    }
}

}  // namespace brindlex
