// The identifier of this computer as the service sees it: an app-specific
// hash of the machine id, shaped as a lower-case UUID. The raw machine id
// never leaves the machine. The program and the capture helper program
// (the `deviceId` of its recordings) name the computer alike.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brindlex {

// HMAC-SHA256 of the first readable machine-id file (/etc/machine-id, then
// /var/lib/dbus/machine-id) keyed with "com.brindlex.desktop", shaped as a
// UUID v4; a fresh random UUID v4 when none can be read.
std::string machine_identifier();

// The same, from the given candidate files (tests).
std::string machine_identifier_from(const std::vector<std::filesystem::path>& candidates);

}  // namespace brindlex
