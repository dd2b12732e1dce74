/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL, in one call or piece by piece, and turns
 * digests into hex. The hasher holds an initialised context from construction on, so it can be fed
 * at once, and finish leaves it ready for the next message. A failing OpenSSL call aborts the
 * process, so callers get a digest and no error to handle.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace brindlex {
namespace {

// Digest set-up cannot fail short of memory exhaustion or a broken OpenSSL;
// carrying on would hand out a wrong digest.
void check(int ok) {
    if (ok != 1) std::abort();
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Keeps the OpenSSL types out of the header.
struct Sha256Hasher::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx) std::abort();
    check(EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr));
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view data) {
    check(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()));
}

Sha256Digest Sha256Hasher::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len));
    // A finalised context takes no more updates until it is initialised again.
    check(EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr));
    return out;
}

Sha256Digest sha256(std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr));
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // Empty inputs still need valid pointers.
    static const unsigned char kNothing = 0;
    const auto* k = key.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(key.data());
    const auto* d = data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) == nullptr) {
        std::abort();
    }
    return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return to_hex(hmac_sha256(key, data)); }

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xAF gives 'a' from 0xAF >> 4 = 10, then 'f' from 0xAF & 0x0F = 15.
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0x0F];
    }
    return out;
}

}  // namespace brindlex
