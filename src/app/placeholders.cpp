#include "app/placeholders.hpp"

#include "core/log.hpp"

namespace brindlex::app::placeholder {
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

void log_task_started(std::string_view name) { BRX_INFO(kTarget, "Background task {} started", name); }

void forever_live_start(const platform::AppHandle&, const Shared<api::AuthManager>&, const Shared<SettingsStore>&) {
    log_task_started("forever_live_start");
}

void init_auth_manager_task(const platform::AppHandle&, const Shared<api::AuthManager>&,
                            const Shared<upload::FileUploader>&, const Shared<api::ApiClient>&,
                            const Shared<SettingsStore>&) {
    log_task_started("init_auth_manager_task");
}

void token_refresh_task(const platform::AppHandle&, const Shared<api::AuthManager>&, const Shared<api::ApiClient>&,
                        const Shared<upload::FileUploader>&, const Shared<SettingsStore>&) {
    log_task_started("token_refresh_task");
}

void start_monitoring(watcher::ProcessMonitor&, const platform::AppHandle&, const Shared<watcher::LogWatcher>&) {
    log_task_started("start_process_monitor_task");
}

void coaching_capture_task(const Shared<SettingsStore>&, const Shared<watcher::ProcessMonitor>&,
                           const Shared<watcher::LogWatcher>&) {
    log_task_started("coaching_capture_task");
}

void session_safety_net(const Shared<watcher::ProcessMonitor>&, const Shared<watcher::LogWatcher>&,
                        const Shared<api::ApiClient>&) {
    log_task_started("session_safety_net");
}

void recover_interrupted_attempts(const std::filesystem::path&) {}
void enforce_replay_retention(const std::filesystem::path&) {}

bool has_session_to_flush(watcher::LogWatcher&) { return false; }
void shutdown_flush(watcher::LogWatcher&) {}
void stop_forever_live_sender() {}
void stop_capture_helper() {}

Result<bool> run_oauth_login(api::AuthManager&) { return fail("Browser sign-in is not available in this build"); }

Status logout(api::AuthManager& auth) {
    auto data = auth.inner()->lock();
    data->access_token.reset();
    data->refresh_token.reset();
    data->user_id.reset();
    return ok();
}

}  // namespace brindlex::app::placeholder
