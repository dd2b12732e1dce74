/*
 * Makes random UUIDs and reads, checks and writes their text forms. Reading picks the form by text
 * length, strips any wrapper and hands the rest to one digit parser, which yields 16 bytes;
 * writing turns those bytes into the lower-case hyphenated form. Canonicalising and the strict
 * text check are both built from these two steps.
 */
#include "core/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/ascii.hpp"

namespace brindlex {
namespace {

void random_bytes(std::uint8_t* out, std::size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
    // OpenSSL's generator failed to seed: read the kernel's pool directly.
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop continues from `got`; a call
    // interrupted by a signal is simply repeated.
    while (got < size) {
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no secure randomness at all: never hand out a guessable id
        }
        got += static_cast<std::size_t>(n);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, with hyphens at the four group borders when `hyphenated`.
std::optional<UuidBytes> parse_digits(std::string_view text, bool hyphenated) {
    UuidBytes out{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These are positions in the text, not digit counts: 8, 13, 18 and 23 are where the
        // hyphens of the 8-4-4-4-12 grouping fall.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        // The limit on `digit` also keeps the write below inside the 16 bytes, whatever the text's
        // length.
        if (v < 0 || digit >= 32) return std::nullopt;
        // An even digit sets the high half of its byte and an odd one adds the low half: "3f"
        // stores 0x30, then 0x3F.
        out[digit / 2] = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : out[digit / 2] | v);
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return out;
}

}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    // The length alone decides the form: 32 bare digits, 36 with hyphens, 38 with two braces
    // around those, 45 with the nine characters of the URN prefix.
    switch (text.size()) {
        case 32: return parse_digits(text, false);
        case 36: return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            if (!equals_ignore_ascii_case(text.substr(0, kUrn.size()), kUrn)) return std::nullopt;
            return parse_digits(text.substr(kUrn.size()), true);
        default: return std::nullopt;
    }
}

Result<UuidBytes> read_uuid(std::string_view text, std::string_view label) {
    if (auto bytes = parse_uuid(text)) return *bytes;
    return failf("{} is not a UUID", label);
}

std::string format_uuid(const UuidBytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which is after 8, 12, 16 and 20 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (auto bytes = parse_uuid(text)) return format_uuid(*bytes);
    return std::nullopt;
}

std::string uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
    std::array<std::uint8_t, 16> b = bytes;
    // Only the high half of this byte is replaced, so 0xAB becomes 0x4B; in byte 8 only the top
    // two bits change, so 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return format_uuid(b);
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes.data(), bytes.size());
    return uuid_v4_from_bytes(bytes);
}

bool is_uuid_text(std::string_view text) {
    // The hyphenated form whose digits are all lower case: the text is its own canonical form.
    if (text.size() != 36) return false;
    const auto bytes = parse_digits(text, true);
    // Formatting writes lower case, so a text with an upper-case digit parses but differs from its
    // own canonical form and is refused.
    return bytes && format_uuid(*bytes) == text;
}

}  // namespace brindlex
