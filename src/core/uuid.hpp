// UUIDs of version 4 in their lower-case hyphenated form
// ("3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d", 36 characters).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

// A fresh random UUID v4 from the system's secure random source.
std::string uuid_v4();

// Shapes 16 bytes as a UUID v4: the version and variant bits are set, the
// other 122 bits come from `bytes` (a derived, stable identifier).
std::string uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& bytes);

// Whether `text` has that form: 36 characters, lower-case hexadecimal digits
// with hyphens after the 8th, 12th, 16th and 20th (version bits not checked).
bool is_uuid_text(std::string_view text);

}  // namespace brindlex
