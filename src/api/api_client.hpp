// The service client: its access-token slots, its three HTTP clients and
// the link to the sign-in manager used for the one refresh after an HTTP 401.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/auth.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace brindlex::api {

using TokenSlot = Shared<std::optional<std::string>>;

struct ApiHttpClients {
    std::shared_ptr<HttpClient> default_client;   // 30 s
    std::shared_ptr<HttpClient> analysis_client;  // 90 s
    std::shared_ptr<HttpClient> upload_client;    // 600 s
};

// Builds the three clients in order; the error names the client that failed.
Result<ApiHttpClients> build_api_http_clients();

class ApiClient {
public:
    ApiClient(TokenSlot access_token, TokenSlot second_token, ApiHttpClients clients,
              Shared<AuthManager> auth)
        : access_token_(std::move(access_token)),
          second_token_(std::move(second_token)),
          clients_(std::move(clients)),
          auth_(std::move(auth)) {}

    void set_token(std::string token) { *access_token_->lock() = std::move(token); }
    std::optional<std::string> token() const { return *access_token_->lock(); }

    const TokenSlot& access_token_slot() const { return access_token_; }
    const TokenSlot& second_token_slot() const { return second_token_; }
    const ApiHttpClients& clients() const { return clients_; }
    const Shared<AuthManager>& auth() const { return auth_; }
    Mutex<std::map<std::string, Json>>& cache() { return cache_; }

private:
    TokenSlot access_token_;
    TokenSlot second_token_;
    ApiHttpClients clients_;
    Mutex<std::map<std::string, Json>> cache_;
    Shared<AuthManager> auth_;
};

// The service origin: BRINDLEX_API_BASE_URL when set, else the built-in one.
std::string api_base_url();

}  // namespace brindlex::api
