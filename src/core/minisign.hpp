// minisign signatures (Ed25519 through libsodium).
//
// A public key file is an untrusted comment line and one line of Base64
// holding "Ed", an 8-byte key id and the 32-byte key. A signature file is an
// untrusted comment line, a Base64 line holding the algorithm ("Ed": the
// signature covers the data itself; "ED": it covers the data's BLAKE2b-512
// hash), the key id and the 64-byte signature, a "trusted comment: " line,
// and a Base64 line holding the global signature: Ed25519 over the signature
// followed by the trusted comment's text. Verification checks the key id,
// the signature and the global signature; any mismatch refuses the data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // The key id as minisign prints it: 16 upper-case hex digits.
    std::string key_id_text() const;
};

struct MinisignSignature {
    bool prehashed = false;  // "ED" (BLAKE2b-512 of the data) or "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; empty when the text is not exactly that.
std::optional<std::string> base64_decode(std::string_view text);

// The text of a public key file (comment line and key line), or the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a signature file (four lines; a final line break is optional).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// One field of a trusted comment. minisign writes tab-separated fields,
// "timestamp:<seconds>\tfile:<name>\thashed"; a release signature adds
// "version:<version>". None when the comment has no such field; an error when
// it has the field twice. Trust the answer only once the signature verifies.
Result<std::optional<std::string>> trusted_comment_field(std::string_view comment, std::string_view key);

// Checks `data` against a signature file's text made with `key`.
Status minisign_verify(const MinisignPublicKey& key, std::string_view data, std::string_view signature_text);
Status minisign_verify(const MinisignPublicKey& key, std::string_view data, const MinisignSignature& signature);

}  // namespace brindlex
