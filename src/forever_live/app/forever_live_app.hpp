// The start of live pull sending and what ties it to the rest of the
// program: the live thread's input (the watcher's follow channel), the host
// through which the thread reads the settings and gets its live token, the
// token fetch with the main sign-in, the task that turns the thread's
// notices into events and the stored availability, and the stop at exit.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "api/auth.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "core/channel.hpp"
#include "forever_live/live_config.hpp"
#include "forever_live/runtime.hpp"
#include "forever_live/token.hpp"
#include "platform/shell.hpp"
#include "state/settings.hpp"

namespace brindlex::forever_live {

inline constexpr std::string_view kAppTarget = "brindlex_lib::forever_live_app";

// The live token from the main service: POST "{api_base}/api/desktop/forever-token"
// with the main access token, at most twice (the second time only when the
// main token changed after a 401). A token comes with its stated validity;
// no token with the wait before the next fetch.
TokenFetch fetch_forever_token(const Shared<api::AuthManager>& auth, std::string_view api_base);

// The fetch over the program's sign-in and its service origin (read at each fetch).
class AuthTokenProvider final : public ForeverTokenProvider {
public:
    explicit AuthTokenProvider(Shared<api::AuthManager> auth) : auth_(std::move(auth)) {}
    TokenFetch fetch() override;

private:
    Shared<api::AuthManager> auth_;
};

// The live thread's host over the settings store and the token cache.
class SettingsLiveHost final : public LiveHost {
public:
    SettingsLiveHost(Shared<app::SettingsStore> settings, std::shared_ptr<ForeverTokenCache> tokens)
        : settings_(std::move(settings)), tokens_(std::move(tokens)) {}

    std::optional<std::string> get_token(bool force) override { return tokens_->get(force); }
    // Loaded settings with foreverLiveSending and autoUploadEnabled on and
    // uploadsPaused off; the last answer while the store is locked elsewhere.
    bool sending_enabled() override;

private:
    Shared<app::SettingsStore> settings_;
    std::shared_ptr<ForeverTokenCache> tokens_;
    bool last_ = false;
};

// Receives the live thread's notices until the channel closes or `stop`
// asks: a result link of the right shape becomes "forever-live-result"; a
// changed availability is saved as foreverLiveAvailable and announced as
// "forever-live-availability".
void forward_live_notices(Channel<LiveNotice>::Receiver notices, std::string web_base, bool local,
                          Shared<app::SettingsStore> settings, platform::AppHandle app, std::stop_token stop);

struct ForeverLiveOptions {
    ForeverLiveConfig config = forever_live_endpoints();
    // Where the notice task runs; null: the program's shared runtime.
    Runtime* runtime = nullptr;
    Clock* clock = &system_clock();
    std::chrono::milliseconds idle_wait{2000};
    std::shared_ptr<const LocalZone> local_zone;
    // Null: the fetch over the given sign-in.
    std::shared_ptr<ForeverTokenProvider> token_provider;
};

inline constexpr std::chrono::milliseconds kStopWait{4000};

// Live sending, started at most once: the live thread, its input and the
// notice task. The program keeps one for its whole run (`process_forever_live`).
class ForeverLive {
public:
    ForeverLive() = default;
    // Ends the thread and removes the watcher's follow channel when it is
    // this one's (the program never gets here).
    ~ForeverLive();
    ForeverLive(const ForeverLive&) = delete;
    ForeverLive& operator=(const ForeverLive&) = delete;

    // Starts the thread and the notice task and installs the watcher's
    // follow channel; false (and nothing started) when already started.
    bool start(const platform::AppHandle& app, const Shared<api::AuthManager>& auth,
               const Shared<app::SettingsStore>& settings, ForeverLiveOptions options = {});
    // Sends `Shutdown` and waits up to `wait` for the acknowledgement; true
    // when it came. Nothing (false) before the start or when the thread is gone.
    bool stop_sender(std::chrono::milliseconds wait = kStopWait);
    // Sends one command; false when not started or the thread is gone.
    bool send(FeedCommand command);
    bool started();

private:
    std::mutex mutex_;
    // Set by the start, with the watcher's follow channel.
    std::optional<FeedSender> input_;
    std::jthread thread_;
};

// The program's one live sending.
ForeverLive& process_forever_live();

// The setup step's first background task: starts live sending with the
// production configuration (a second call starts nothing).
void start_forever_live(const platform::AppHandle& app, const Shared<api::AuthManager>& auth_manager,
                        const Shared<app::SettingsStore>& settings_store);
// The exit's step: ends the live session and waits at most 4 s; returns at
// once when live sending never started.
void stop_forever_live_sender();

}  // namespace brindlex::forever_live
