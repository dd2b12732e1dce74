// Test helpers for the sign-in: a credential store in memory, the sign-in
// pieces of AppState with their lock ranks (the uploader stands in as a
// ranked lock over a token slot), a recording tray, and a scripted browser
// that follows the sign-in page to the loopback callback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/auth.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/sync.hpp"
#include "platform/credential_store.hpp"
#include "platform/headless_shell.hpp"
#include "support/eventually.hpp"

namespace brindlex::test {

class MemoryCredentialStore final : public platform::CredentialStore {
public:
    platform::CredentialResult<std::optional<std::string>> load() override {
        std::lock_guard<std::mutex> l(mutex_);
        if (unavailable_) return unexpected(platform::CredentialError{true, "no Secret Service answered"});
        return secret_;
    }
    platform::CredentialResult<void> store(std::string_view secret) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (unavailable_) return unexpected(platform::CredentialError{true, "no Secret Service answered"});
        if (refusal_) return unexpected(platform::CredentialError{false, *refusal_});
        secret_ = std::string(secret);
        ++stores_;
        return {};
    }
    platform::CredentialResult<void> remove() override {
        std::lock_guard<std::mutex> l(mutex_);
        secret_.reset();
        return {};
    }
    std::string item_name() const override { return "the test store"; }

    std::optional<std::string> secret() {
        std::lock_guard<std::mutex> l(mutex_);
        return secret_;
    }
    void put(std::string secret) {
        std::lock_guard<std::mutex> l(mutex_);
        secret_ = std::move(secret);
    }
    int stores() {
        std::lock_guard<std::mutex> l(mutex_);
        return stores_;
    }
    void set_unavailable(bool on) {
        std::lock_guard<std::mutex> l(mutex_);
        unavailable_ = on;
    }
    void refuse(std::string message) {
        std::lock_guard<std::mutex> l(mutex_);
        refusal_ = std::move(message);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> secret_;
    bool unavailable_ = false;
    std::optional<std::string> refusal_;
    int stores_ = 0;
};

// The uploader as the sign-in sees it: a ranked lock over its token slot.
struct UploaderStandIn {
    Shared<std::optional<std::string>> token = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
};

// The sign-in pieces of AppState, built as start-up builds them.
struct SignInParts {
    explicit SignInParts(std::shared_ptr<platform::CredentialStore> credential_store = nullptr,
                         Clock* clock = nullptr, std::string device_id = "11111111-2222-4333-8444-555555555555")
        : store(credential_store ? std::move(credential_store) : std::make_shared<MemoryCredentialStore>()) {
        auto record = std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
        record->lock()->device_id = std::move(device_id);
        auth = make_shared_ranked<api::AuthManager>(LockRank::AuthManager, record, store,
                                                    clock ? *clock : system_clock());
        auto clients = api::build_api_http_clients();
        EXPECT_TRUE(clients.has_value());
        auto access_slot = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
        api = make_shared_ranked<api::ApiClient>(LockRank::Api, access_slot,
                                                 make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot),
                                                 std::move(clients).value(), auth);
        // The uploader's slot is read before the manager is taken (the
        // uploader ranks before the manager).
        auto uploader_slot = uploader->lock()->token;
        auth->lock()->set_links(api::SignInLinks{
            uploader_slot,
            access_slot,
            [this](const platform::AppHandle&, bool signed_in) {
                std::lock_guard<std::mutex> l(tray_mutex);
                tray_calls.push_back(signed_in);
                return tray_exists;
            },
        });
    }

    MemoryCredentialStore& memory_store() { return static_cast<MemoryCredentialStore&>(*store); }
    std::optional<std::string> api_token() { return *api->lock()->access_token_slot()->lock(); }
    std::optional<std::string> uploader_token() { return *uploader->lock()->token->lock(); }
    api::AuthState record() { return *auth->lock()->auth_state()->lock(); }
    std::vector<bool> tray() {
        std::lock_guard<std::mutex> l(tray_mutex);
        return tray_calls;
    }
    // Puts a signed-in record in memory, as a loaded sign-in would.
    void sign_in_in_memory(const std::string& access, const std::string& refresh,
                           std::optional<std::int64_t> expires_at = std::nullopt) {
        auto manager = auth->lock();
        auto state = manager->auth_state()->lock();
        state->is_authenticated = true;
        state->access_token = access;
        state->refresh_token = refresh;
        state->user_id = "user-7";
        state->expires_at = expires_at;
    }

    std::shared_ptr<platform::CredentialStore> store;
    Shared<api::AuthManager> auth;
    Shared<api::ApiClient> api;
    Shared<UploaderStandIn> uploader = make_shared_ranked<UploaderStandIn>(LockRank::Uploader);
    std::mutex tray_mutex;
    std::vector<bool> tray_calls;
    bool tray_exists = true;
};

// A raw TCP connection to 127.0.0.1:`port`.
inline UniqueFd connect_loopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

// Whether this process holds a TCP socket listening on `port` (the kernel's
// table of sockets, matched with this process's descriptors): what other
// programs on the machine listen on, tests running beside this one
// included, does not count.
inline bool listening_here(std::uint16_t port) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
            inodes.push_back(target.substr(8, target.size() - 9));
        }
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table).value_or(""));
        std::string line;
        std::getline(lines, line);  // the heading
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
        }
    }
    return false;
}

// Sends `bytes` and reads the answer until the other side closes.
inline std::string exchange(int port, std::string_view bytes) {
    UniqueFd fd = connect_loopback(port);
    if (!fd) return "<no connection>";
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// A port nothing listens on right now.
inline std::uint16_t free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t len = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
}

// A listener that holds a port (another program using it).
inline UniqueFd occupy(std::uint16_t port = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    ::listen(fd.get(), 4);
    return fd;
}

inline std::uint16_t port_of(const UniqueFd& fd) {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
}

// The browser: reads the sign-in page's address from the shell's opener and
// sends requests to the callback port it names.
class ScriptedBrowser {
public:
    explicit ScriptedBrowser(platform::HeadlessShell& shell) : shell_(shell) {}

    // Waits until the sign-in page was opened; false when it was not.
    bool wait_for_page(std::chrono::milliseconds timeout = std::chrono::seconds{120}) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            const auto urls = shell_.opened_urls();
            if (!urls.empty()) {
                url_ = urls.back();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        return false;
    }

    const std::string& url() const { return url_; }
    std::map<std::string, std::string> page_params() const {
        std::map<std::string, std::string> params;
        std::string_view query(url_);
        query.remove_prefix(query.find('?') + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const auto piece = query.substr(0, amp);
            const auto eq = piece.find('=');
            params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
        return params;
    }
    int port() const { return std::stoi(page_params().at("port")); }
    std::string state() const { return page_params().at("state"); }

    // A GET of `target` to the callback port; answers what came back.
    std::string get(const std::string& target) {
        return exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n");
    }
    // A successful callback with this sign-in's state and the given tokens.
    std::string succeed(const std::string& access, const std::string& refresh, const std::string& user = "user-42",
                        const std::string& expires_at = "2030-01-01T00:00:00Z") {
        return get("/callback?success=true&state=" + state() + "&access_token=" + access +
                   "&refresh_token=" + refresh + "&user_id=" + user + "&expires_at=" + expires_at);
    }

private:
    platform::HeadlessShell& shell_;
    std::string url_;
};

}  // namespace brindlex::test
