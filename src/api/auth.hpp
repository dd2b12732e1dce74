// The sign-in state: device id, tokens, user id and expiry. Loading, saving,
// refreshing and the browser sign-in build on this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sync.hpp"
#include "platform/shell.hpp"

namespace brindlex::api {

struct AuthData {
    std::string device_id;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> user_id;
    std::optional<std::int64_t> expires_at;  // Unix seconds

    bool signed_in() const { return access_token.has_value() && !access_token->empty(); }
};

struct AuthSnapshot {
    AuthData data;
    bool is_signed_in = false;
};

class AuthManager {
public:
    // Signed out, with the machine identifier as device id.
    explicit AuthManager(std::shared_ptr<Mutex<AuthData>> inner) : inner_(std::move(inner)) {}

    std::optional<std::string> access_token() const { return inner_->lock()->access_token; }

    // Never waits: an empty, signed-out record when the data is locked right now.
    AuthSnapshot try_snapshot() const {
        auto guard = inner_->try_lock();
        if (!guard) return {};
        return AuthSnapshot{**guard, (*guard)->signed_in()};
    }

    const std::shared_ptr<Mutex<AuthData>>& inner() const { return inner_; }
    std::optional<platform::AppHandle> app_handle;

private:
    std::shared_ptr<Mutex<AuthData>> inner_;
};

}  // namespace brindlex::api
