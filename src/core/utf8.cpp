#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace brindlex {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when the bytes
// there are ill-formed; `subpart` then tells how many bytes the maximal
// subpart covers (at least one).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& subpart) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    subpart = 1;
    if (b0 < 0x80) return 1;
    std::size_t needed = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        if (b0 == 0xE0) lower = 0xA0;
        if (b0 == 0xED) upper = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        if (b0 == 0xF0) lower = 0x90;
        if (b0 == 0xF4) upper = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if (b < lower || b > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
        subpart = k + 1;
    }
    return needed + 1;
}

// Where the first ill-formed sequence at or after `i` starts (npos when the
// rest is well-formed); `subpart` then tells how many bytes it covers.
std::size_t next_ill_formed(std::string_view bytes, std::size_t i, std::size_t& subpart) {
    while (i < bytes.size()) {
        // Runs of ASCII (almost all of a combat log) eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_at(bytes, i, subpart);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    // simdjson checks with the processor's vector instructions (chosen at
    // run time), many bytes at a time.
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0;  // start of the well-formed run not yet copied
    std::size_t subpart = 0;
    for (std::size_t i; (i = next_ill_formed(bytes, run, subpart)) != std::string_view::npos; run = i + subpart) {
        out.append(bytes.substr(run, i - run));
        out.append(kReplacement);
    }
    out.append(bytes.substr(run));
    return out;
}

std::string utf8_error_text(std::string_view bytes) {
    std::size_t subpart = 0;
    const std::size_t i = next_ill_formed(bytes, 0, subpart);
    if (i == std::string_view::npos) return {};
    // A good start that runs into the end of the text is cut short, not wrong.
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    if (i + subpart == bytes.size() && b0 >= 0xC2 && b0 <= 0xF4) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(subpart) + " bytes from index " + std::to_string(i);
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::string_view first_scalar_values(std::string_view text, std::size_t count) noexcept {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

}  // namespace brindlex
