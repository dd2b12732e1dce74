// The protected credential store: one secret text kept for the program by
// the desktop's Secret Service (libsecret), never in a file of ours.
//
// An error says whether no Secret Service answered at all (no session bus,
// nobody owns the service name): the caller then keeps the secret in memory
// for this run only. Any other error is the service's refusal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::platform {

struct CredentialError {
    // No Secret Service answered.
    bool unavailable = false;
    std::string message;
};

template <typename T>
using CredentialResult = Result<T, CredentialError>;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored secret, or nothing when there is no item.
    virtual CredentialResult<std::optional<std::string>> load() = 0;
    // Creates or replaces the item.
    virtual CredentialResult<void> store(std::string_view secret) = 0;
    // Removes the item; success when there was none.
    virtual CredentialResult<void> remove() = 0;
    // How log lines name the item.
    virtual std::string item_name() const = 0;
};

// The sign-in item: schema "com.brindlex.desktop.auth" in the default
// collection of the session's Secret Service.
inline constexpr std::string_view kSignInSchema = "com.brindlex.desktop.auth";
std::shared_ptr<CredentialStore> sign_in_credential_store();

}  // namespace brindlex::platform
