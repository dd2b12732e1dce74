// UUIDs: fresh version-4 ones in their lower-case hyphenated form
// ("3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d", 36 characters), and the reader of
// every standard text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex {

// A fresh random UUID v4 from the system's secure random source.
std::string uuid_v4();

// Shapes 16 bytes as a UUID v4: the version and variant bits are set, the
// other 122 bits come from `bytes` (a derived, stable identifier).
std::string uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& bytes);

// The 16 bytes of a UUID of any version.
using UuidBytes = std::array<std::uint8_t, 16>;

// Reads a UUID written in one of its four standard text forms, hexadecimal
// digits in either case: hyphenated ("67e55044-10b1-426f-9247-bb680e5fe0c8"),
// 32 digits without hyphens, hyphenated in braces, or the URN
// ("urn:uuid:" and the hyphenated form). Nothing else is accepted: no
// surrounding white space, no other grouping. Two texts name the same UUID
// when their bytes are equal.
std::optional<UuidBytes> parse_uuid(std::string_view text);

// The same, failing with "{label} is not a UUID".
Result<UuidBytes> read_uuid(std::string_view text, std::string_view label);

// The canonical text form: lower-case and hyphenated.
std::string format_uuid(const UuidBytes& bytes);

// `text` in the canonical form, or nothing when it is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

// Whether `text` has that form: 36 characters, lower-case hexadecimal digits
// with hyphens after the 8th, 12th, 16th and 20th (version bits not checked).
bool is_uuid_text(std::string_view text);

}  // namespace brindlex
