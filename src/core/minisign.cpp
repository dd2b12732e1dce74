/*
 * Parses minisign keys and signatures and verifies data against them with libsodium. Texts are
 * split into lines, and each Base64 line is decoded and its size checked before fixed offsets are
 * cut into the structs. The text overload of minisign_verify parses, then hands over to the struct
 * overload, which compares key ids, checks the signature over the data or its hash, and last
 * checks the global signature. Failures come back as error values naming the step that refused.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace brindlex {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// Algorithm tag, key id and signature, 74 bytes in all.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// The static runs sodium_init once, even with concurrent first callers. It returns 1 when the
// library was already initialised, so only a negative result is a failure.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits into lines at "\n"; a "\r" before it is dropped, and so is one
// final line break.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Stops once nothing is left, so "a\nb\n" gives two lines, "a\n\n" gives "a" and an empty
    // line, and an empty text gives none. The views point into `text`, which must outlive them.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Does not look at the length of `from`: callers must have checked that it holds at least N bytes.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Three bytes for each full group of four characters and three spare: a 100-character
    // signature line gets 78 bytes and decodes to 74.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium can report success although it stopped early, so the end is
    // compared too; otherwise trailing characters would be accepted.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

std::string MinisignPublicKey::key_id_text() const {
    // minisign prints the id as a little-endian 64-bit number.
    std::string out;
    // Walks from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto lines = split_lines(text);
    // Only dropped when a second line follows; a comment line alone stays and fails to decode
    // below.
    if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
    if (lines.size() != 1) return fail("the public key is not a minisign public key");
    const auto raw = base64_decode(lines[0]);
    if (!raw || raw->size() != kKeyBytes) return fail("the public key line is not a minisign key");
    if (raw->compare(0, 2, "Ed") != 0) return fail("the public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() != 4) return fail("the signature is not a minisign signature (four lines expected)");
    if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the signature lacks its untrusted comment line");
    const auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != kSignatureBytes) return fail("the signature line is not a minisign signature");
    MinisignSignature sig;
    const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
    if (algorithm == "ED") {
        sig.prehashed = true;
    } else if (algorithm != "Ed") {
        return fail("the signature uses an unknown algorithm");
    }
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    if (!lines[2].starts_with(kTrustedPrefix)) return fail("the signature lacks its trusted comment line");
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the global signature line is not a signature");
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Result<std::optional<std::string>> trusted_comment_field(std::string_view comment, std::string_view key) {
    std::optional<std::string> found;
    while (true) {
        const auto tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        const auto colon = field.find(':');
        // Without a colon the whole field is the name, so "hashed" is found with an empty value.
        // Only the first colon splits; later ones belong to the value.
        if (field.substr(0, colon) == key) {
            if (found) return failf("the trusted comment names its {} twice", key);
            found = colon == std::string_view::npos ? std::string() : std::string(field.substr(colon + 1));
        }
        // The scan goes on after a hit, since a second field of the same name must be noticed.
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return found;
}

Status minisign_verify(const MinisignPublicKey& key, std::string_view data, std::string_view signature_text) {
    BRX_TRY_ASSIGN(const auto signature, parse_minisign_signature(signature_text));
    return minisign_verify(key, data, signature);
}

Status minisign_verify(const MinisignPublicKey& key, std::string_view data, const MinisignSignature& sig) {
    if (!sodium_ready()) return fail("the signature library could not be initialised");
    if (sig.key_id != key.key_id) {
        // Holds only the id, to print it through key_id_text.
        MinisignPublicKey other;
        other.key_id = sig.key_id;
        return failf("the signature was made with key {}, not with the configured key {}", other.key_id_text(),
                     key.key_id_text());
    }
    int rc = 0;
    if (sig.prehashed) {
        // 64 bytes, the full BLAKE2b-512 length. The signature covers this hash, so another length
        // would never verify.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, hash.size());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        crypto_generichash_final(&state, hash.data(), hash.size());
        rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), key.key.data());
    }
    if (rc != 0) return fail("the signature does not match the data");
    // The signature's bytes come first, then the comment without its prefix. This ties the comment
    // to this signature: one taken from another signature file fails here even when the data
    // matches.
    std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_message += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return fail("the trusted comment's signature does not verify");
    }
    return ok();
}

}  // namespace brindlex
