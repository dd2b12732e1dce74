/*
 * Writes minisign public key files and detached signatures as text, with libsodium doing the
 * cryptography. A generated object holds the key pair and a random key id, and both the key file
 * and the signatures carry that id, so a verifier can match them. Signing runs twice: over the
 * data or its hash, then over that signature joined to the trusted comment, which ties the comment
 * to the data.
 */
#include "minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace brindlex::test {
namespace {

// sodium_init gives 1 when the library is already set up, so repeated calls pass and only a
// negative result throws.
void init_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// The id is printed last byte first, as a little-endian number: bytes 01 02 ... 08 give
// "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

std::string bytes(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64_encode(std::string_view data) {
    init_sodium();
    // The length includes the closing NUL (3 bytes of input need 5 characters), at which the
    // returned string ends.
    std::vector<char> out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return std::string(out.data());
}

TestSigningKey TestSigningKey::generate() {
    init_sodium();
    TestSigningKey key;
    crypto_sign_keypair(key.public_key_.data(), key.secret_key_.data());
    randombytes_buf(key.key_id_.data(), key.key_id_.size());
    return key;
}

std::string TestSigningKey::public_key_file() const {
    // 2 + 8 + 32 = 42 bytes, which make 56 Base64 characters without padding.
    const std::string raw = "Ed" + bytes(key_id_.data(), key_id_.size()) + bytes(public_key_.data(), public_key_.size());
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(key_id_), base64_encode(raw));
}

std::string TestSigningKey::public_key_base64() const { return base64_encode(public_key_file()); }

std::string TestSigningKey::sign(std::string_view data, const SignOptions& options) const {
    init_sodium();
    std::string message(data);
    if (options.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        message = bytes(hash.data(), hash.size());
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key_.data());
    // An empty signed_comment means that the written comment is also the signed one.
    const std::string comment_to_sign =
        options.signed_comment.empty() ? options.trusted_comment : options.signed_comment;
    const std::string global_message = bytes(signature.data(), signature.size()) + comment_to_sign;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key_.data());
    // The two-letter mark must agree with what was signed: "ED" for the 64-byte hash, "Ed" for the
    // data itself.
    const std::string line = std::string(options.prehashed ? "ED" : "Ed") + bytes(key_id_.data(), key_id_.size()) +
                             bytes(signature.data(), signature.size());
    return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                       base64_encode(line), options.trusted_comment, base64_encode(bytes(global.data(), global.size())));
}

}  // namespace brindlex::test
