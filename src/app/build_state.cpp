#include "app/build_state.hpp"

#include "api/api_client.hpp"
#include "api/auth.hpp"
#include "app/coaching_links.hpp"
#include "app/game_monitor_hooks.hpp"
#include "platform/credential_store.hpp"
#include "state/tray_menu.hpp"
#include "session/lifecycle_hooks.hpp"
#include "upload/file_uploader.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {

Result<std::shared_ptr<AppState>> build_app_state(const std::string& device_id,
                                                  const watcher::PendingUploadDir& pending_upload_dir) {
    auto state = std::make_shared<AppState>();

    // The sign-in data and its manager: signed out, the machine's identifier as device id.
    auto auth_data = std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
    auth_data->lock()->device_id = device_id;
    state->auth_manager =
        make_shared_ranked<api::AuthManager>(LockRank::AuthManager, auth_data, platform::sign_in_credential_store());

    // The service client: two empty token slots, three HTTP clients, empty cache.
    auto access_slot = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
    auto second_slot = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
    BRX_TRY_ASSIGN(auto clients, api::build_api_http_clients());
    state->api = make_shared_ranked<api::ApiClient>(LockRank::Api, access_slot, second_slot, std::move(clients),
                                                    state->auth_manager);

    // The session lifecycle's operations reach the watcher through this; it
    // reaches post-pull coaching through its links.
    session::LifecycleEnvironment lifecycle;
    link_post_pull_coaching(lifecycle);
    watcher::WatcherEnvironment watcher_env;
    watcher_env.session_hooks = session::make_lifecycle_hooks(std::move(lifecycle));
    state->watcher = make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, pending_upload_dir, std::move(watcher_env));
    state->game_monitor = make_shared_ranked<watcher::ProcessMonitor>(
        LockRank::GameMonitor, watcher::MonitorEnvironment{.hooks = make_game_monitor_hooks()});

    auto uploader_token = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
    BRX_TRY_ASSIGN(auto uploader_client, upload::FileUploader::build_client());
    state->uploader = make_shared_ranked<upload::FileUploader>(
        LockRank::Uploader, uploader_token, std::move(uploader_client), [](const std::filesystem::path& log) {
            return watcher::detect_log_flavor(log) == watcher::GameFlavor::Forever;
        });

    // The sign-in hands its tokens to the uploader (which lies above it) and
    // to the service client, and shows its state in the tray menu.
    {
        auto manager = state->auth_manager->lock();
        manager->links().uploader_token = uploader_token;
        manager->links().api_token = access_slot;
        manager->links().update_tray_menu = [](const platform::AppHandle& shell, bool signed_in) {
            return set_tray_menu_for_sign_in(*shell, signed_in);
        };
    }

    state->settings_store = make_shared_ranked<SettingsStore>(LockRank::SettingsStore);
    return state;
}

}  // namespace brindlex::app
