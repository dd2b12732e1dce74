// The program in-process with its desktop face: the whole state and command
// table behind the headless shell, an overlay window, and the tray icon with
// recording stand-ins for sign-in and for the steps of the end that belong
// to other subsystems.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "app/tray.hpp"
#include "state/overlay_attention.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::test {

// Steps noted from any thread, in order.
class StepLog {
public:
    void note(std::string step) {
        std::lock_guard<std::mutex> l(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> steps() {
        std::lock_guard<std::mutex> l(mutex_);
        return steps_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        steps_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

// A command's answer as text: "ok <json>" or "error <text>".
inline std::string outcome(const app::CommandResult& r) {
    if (r) return "ok " + to_json_compact(*r);
    return "error " + (r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error()));
}

class DesktopFixture : public AppFixture {
public:
    DesktopFixture() {
        app::OVERLAY_HIDDEN_BY_USER = false;
        platform::WindowSpec overlay;
        overlay.label = "overlay";
        overlay.url = "overlay.html";
        overlay.title = "Brindlex";
        overlay.width = 390;
        overlay.height = 64;
        overlay.focus = false;
        (void)shell().create_window(overlay);

        services.runtime = &runtime();
        services.sign_in.wait_for_browser = [this](std::string_view, Clock&, platform::Shell&,
                                                   const api::OAuthLoginOptions&)
            -> Result<std::optional<api::BrowserSignIn>> {
            steps.note("login");
            Result<bool> outcome = outcomes.lock()->login;
            if (!outcome) return unexpected(outcome.error());
            if (!*outcome) return std::nullopt;
            return api::BrowserSignIn{"token-1", "refresh-1", "user-1", 1893456000};
        };
        services.sign_in.store_sign_in = [](api::AuthManager& auth, api::BrowserSignIn signed_in) -> Status {
            auth.auth_state()->lock()->access_token = std::move(signed_in.access_token);
            return ok();
        };
        services.sign_in.logout = [this](api::AuthManager& auth) -> Status {
            steps.note("logout");
            auth.auth_state()->lock()->access_token.reset();
            return outcomes.lock()->logout;
        };
        services.shutdown.has_session_to_flush = [this](watcher::LogWatcher&) {
            steps.note("has_session_to_flush");
            return outcomes.lock()->session_open;
        };
        services.shutdown.shutdown_flush = [this](watcher::LogWatcher&, const app::UploadSharing&) { steps.note(with_watcher("shutdown_flush")); };
        services.shutdown.stop_forever_live_sender = [this] { steps.note(with_watcher("stop_forever_live_sender")); };
        services.shutdown.stop_capture_helper = [this] { steps.note(with_watcher("stop_capture_helper")); };
    }
    ~DesktopFixture() override { app::OVERLAY_HIDDEN_BY_USER = false; }

    // The step's name, marked " (watcher locked)" when another thread finds
    // the watcher's lock taken at that moment.
    std::string with_watcher(std::string step) {
        auto state = state_ptr();
        const bool free = std::async(std::launch::async, [state] { return state->watcher->try_lock().has_value(); }).get();
        return free ? step : step + " (watcher locked)";
    }

    std::optional<std::string> tooltip() {
        auto tray = shell().tray("main");
        if (!tray) return std::nullopt;
        return tray->spec.tooltip;
    }

    // What the stand-ins answer (set by the test, read by the tasks).
    struct Outcomes {
        Result<bool> login = true;
        Status logout = ok();
        bool session_open = false;
    };

    app::TrayServices services;
    StepLog steps;
    Mutex<Outcomes> outcomes;
};

}  // namespace brindlex::test
