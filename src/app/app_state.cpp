#include "app/app_state.hpp"

namespace brindlex::app {

Result<std::shared_ptr<AppState>> build_app_state(const std::string& device_id,
                                                  const watcher::PendingUploadDir& pending_upload_dir) {
    auto state = std::make_shared<AppState>();

    // The sign-in data and its manager: signed out, the machine's identifier as device id.
    auto auth_data = std::make_shared<Mutex<api::AuthData>>(std::in_place);
    auth_data->lock()->device_id = device_id;
    state->auth_manager = make_shared_locked<api::AuthManager>(auth_data);

    // The service client: two empty token slots, three HTTP clients, empty cache.
    auto access_slot = make_shared_locked<std::optional<std::string>>();
    auto second_slot = make_shared_locked<std::optional<std::string>>();
    BRX_TRY_ASSIGN(auto clients, api::build_api_http_clients());
    state->api = make_shared_locked<api::ApiClient>(access_slot, second_slot, std::move(clients), state->auth_manager);

    state->watcher = make_shared_locked<watcher::LogWatcher>(pending_upload_dir);
    state->game_monitor = make_shared_locked<watcher::ProcessMonitor>();

    auto uploader_token = make_shared_locked<std::optional<std::string>>();
    BRX_TRY_ASSIGN(auto uploader_client, upload::FileUploader::build_client());
    state->uploader = make_shared_locked<upload::FileUploader>(uploader_token, std::move(uploader_client));

    state->settings_store = make_shared_locked<SettingsStore>();
    return state;
}

}  // namespace brindlex::app
