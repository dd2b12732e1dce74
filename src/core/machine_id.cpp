/*
 * Derives a stable UUID from the first candidate file that holds more than white space, by a keyed
 * hash cut to 16 bytes, and falls back to a random one.
 */
#include "core/machine_id.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"

namespace brindlex {
namespace {

// The program's identifier (platform::kAppIdentifier) keys the hash.
constexpr std::string_view kMachineIdentifierKey = "com.brindlex.desktop";

}  // namespace

std::string machine_identifier_from(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        auto text = read_file(path);
        if (!text) continue;
        std::string id = *text;
        // Without this a trailing line break would change the hash; a file of nothing but white
        // space counts as unreadable.
        id.erase(std::remove_if(id.begin(), id.end(), [](unsigned char c) { return std::isspace(c); }), id.end());
        if (id.empty()) continue;
        const Sha256Digest digest = hmac_sha256(kMachineIdentifierKey, id);
        std::array<std::uint8_t, 16> bytes{};
        std::copy_n(digest.begin(), bytes.size(), bytes.begin());
        return uuid_v4_from_bytes(bytes);
    }
    // Nothing is stored here, so on this path two calls give different identifiers.
    return uuid_v4();
}

std::string machine_identifier() {
    return machine_identifier_from({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace brindlex
