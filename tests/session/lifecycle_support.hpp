// What the session-end and key-end tests share: a service client on the fake
// service, a loaded settings store, the live-session completion as a plain
// call to the fake service (the lifecycle's completion seam), and readers of
// the shell's events, entries and notifications.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/headless_shell.hpp"
#include "session/lifecycle_hooks.hpp"
#include "state/settings.hpp"
#include "support/fake_service.hpp"

namespace brindlex::test {

// A folder on another file system than `here` (in /dev/shm, memory), for the
// paths that copy what they cannot rename; `path` is empty when there is no
// such file system (the test then skips). Removed with what is in it.
class OtherFileSystemFolder {
public:
    explicit OtherFileSystemFolder(const std::filesystem::path& here) {
        struct stat memory {};
        struct stat mine {};
        if (::stat("/dev/shm", &memory) != 0 || ::stat(here.c_str(), &mine) != 0 || memory.st_dev == mine.st_dev) {
            return;
        }
        std::string made = "/dev/shm/brx-other-fs-XXXXXX";
        if (::mkdtemp(made.data()) != nullptr) path_ = made;
    }
    ~OtherFileSystemFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
    OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline Shared<api::ApiClient> service_client() {
    auto clients = api::build_api_http_clients();
    EXPECT_TRUE(clients.has_value());
    auto token = [] { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); };
    auto api = make_shared_ranked<api::ApiClient>(LockRank::Api, token(), token(), *clients, std::nullopt);
    api->lock()->set_access_token("tok");
    return api;
}

inline Shared<app::SettingsStore> loaded_settings(bool auto_upload = true, std::vector<std::string> guilds = {}) {
    auto store = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    auto s = store->lock();
    s->loaded = true;
    s->settings.auto_upload_enabled = auto_upload;
    s->settings.shared_guild_ids = std::move(guilds);
    if (!s->settings.shared_guild_ids.empty()) s->settings.upload_privacy = app::UploadPrivacy::Guild;
    return store;
}

// The presign names report `report` and a storage address on the service;
// storage takes every PUT.
inline void serve_uploads(FakeService& svc, const std::string& report = "R-1") {
    svc.on("POST", "/api/realtime/presign-upload",
           FakeService::json(200, fmt::format(R"({{"data":{{"reportId":"{}","uploadUrl":"{}/storage/{}"}}}})", report,
                                              svc.base_url(), report)));
    svc.on_regex("PUT", "/storage/.*", FakeService::status(200));
    svc.on_regex("PATCH", "/api/reports/.*/visibility", FakeService::status(204));
    svc.on_regex("POST", "/api/live-sessions/.*/complete", FakeService::json(200, R"({"success":true})"));
}

// "type k=v ..." of each "brindlex-event", without its time.
inline std::vector<std::string> client_events(platform::HeadlessShell& shell) {
    std::vector<std::string> out;
    for (auto& e : shell.events_named("brindlex-event")) {
        std::string text = e.payload["type"].get<std::string>();
        for (auto it = e.payload.begin(); it != e.payload.end(); ++it) {
            if (it.key() == "type" || it.key() == "timestampMs") continue;
            text += " " + it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
        }
        out.push_back(text);
    }
    return out;
}

// "level: message" of each "activity-log".
inline std::vector<std::string> activity(platform::HeadlessShell& shell) {
    std::vector<std::string> out;
    for (auto& e : shell.events_named("activity-log")) {
        out.push_back(e.payload["level"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
    }
    return out;
}

// "title | body" of each notification.
inline std::vector<std::string> notifications(platform::HeadlessShell& shell) {
    std::vector<std::string> out;
    for (auto& n : shell.notifications()) out.push_back(n.title + " | " + n.body);
    return out;
}

// "METHOD path" of each request.
inline std::vector<std::string> request_lines(const FakeService& svc) {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.path);
    return out;
}

// Waits (really) until `done` holds; false after 20 s.
inline bool eventually_true(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

// A gate the fake service's handler waits at until the test opens it. Copies
// share one gate: a handler holds its own copy, so a request the client has
// given up on may still wait there after the test's gate is gone.
class Gate {
public:
    void open() { promise_->set_value(); }
    void wait() const { (void)future_.wait_for(std::chrono::seconds{30}); }

private:
    std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
    std::shared_future<void> future_ = promise_->get_future().share();
};

// The presign answers report `report` only once `gate` is open.
inline void serve_presign_after(FakeService& svc, const Gate& gate, const std::string& report = "R-1") {
    svc.on("POST", "/api/realtime/presign-upload", [&svc, gate, report](const RecordedRequest&) {
        gate.wait();
        return FakeService::json(
            200, fmt::format(R"({{"data":{{"reportId":"{}","uploadUrl":"{}/storage/{}"}}}})", report, svc.base_url(),
                             report));
    });
}

// The lifecycle's environment on a test's runtime and clock: slices in
// `temp_folder`, the completion on the fake service, and the coaching
// requests recorded.
class TestLifecycle {
public:
    TestLifecycle(Runtime& runtime, Clock& clock, std::filesystem::path temp_folder) {
        std::filesystem::create_directories(temp_folder);
        env.runtime = &runtime;
        env.clock = &clock;
        env.temp_folder = std::move(temp_folder);
        env.request_report_coaching = [coached = coached_](const Shared<api::ApiClient>&,
                                                           const std::optional<Shared<app::SettingsStore>>&,
                                                           const std::optional<platform::AppHandle>&,
                                                           const std::string& report) {
            coached->lock()->push_back(report);
        };
    }
    // The reports whose coaching was asked for.
    std::vector<std::string> coached() const { return coached_->snapshot(); }

    session::LifecycleEnvironment env;

private:
    Shared<std::vector<std::string>> coached_ = make_shared_locked<std::vector<std::string>>();
};

}  // namespace brindlex::test
