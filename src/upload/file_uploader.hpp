// The whole-file uploader: its token slot, its map of uploads by id and its
// own HTTP client (300 s per request, the library's connect time-out).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace brindlex::upload {

class FileUploader {
public:
    FileUploader(Shared<std::optional<std::string>> token, std::shared_ptr<HttpClient> client)
        : token_(std::move(token)), client_(std::move(client)) {}

    static Result<std::shared_ptr<HttpClient>> build_client() {
        HttpClientOptions options;
        options.total_timeout = std::chrono::seconds{300};
        return HttpClient::build(options);
    }

    void set_token(std::string token) { *token_->lock() = std::move(token); }
    // Empties the slot (signed out): requests then fail before sending
    // anything, so none carries an empty bearer token.
    void clear_token() { token_->lock()->reset(); }
    const Shared<std::optional<std::string>>& token_slot() const { return token_; }
    const std::shared_ptr<HttpClient>& client() const { return client_; }
    // Progress records by upload id.
    Mutex<std::map<std::string, Json>>& uploads() { return uploads_; }

private:
    Shared<std::optional<std::string>> token_;
    Mutex<std::map<std::string, Json>> uploads_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace brindlex::upload
