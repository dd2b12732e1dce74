// A minisign key pair made at test time (never stored), and the signature
// and key files that the minisign tool would write with it, so tests can
// sign packages and hand the public key to the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex::test {

std::string base64_encode(std::string_view bytes);

class TestSigningKey {
public:
    // A fresh Ed25519 key pair with a random key id.
    static TestSigningKey generate();

    // "untrusted comment: minisign public key <ID>\n<Base64 key line>\n"
    std::string public_key_file() const;
    // The configuration's form: Base64 of the key file.
    std::string public_key_base64() const;

    struct SignOptions {
        bool prehashed = true;
        std::string trusted_comment = "timestamp:1750000000\tfile:brindlex.tar.gz\thashed";
        // Signs this comment's global signature, then writes `trusted_comment`
        // (a comment changed after signing).
        std::string signed_comment;
    };
    // The signature file's text for `data`.
    std::string sign(std::string_view data, const SignOptions& options) const;
    std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }
    // The feed's form: Base64 of the signature file.
    std::string sign_base64(std::string_view data) const { return base64_encode(sign(data)); }
    // The feed's form of a release signature: its trusted comment names the
    // release's version and package file.
    std::string sign_release_base64(std::string_view data, std::string_view version, std::string_view file) const {
        SignOptions options;
        options.trusted_comment = release_comment(version, file);
        return base64_encode(sign(data, options));
    }
    static std::string release_comment(std::string_view version, std::string_view file) {
        return "timestamp:1750000000\tfile:" + std::string(file) + "\tversion:" + std::string(version);
    }

private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace brindlex::test
