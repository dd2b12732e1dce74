#include "api/auth_tasks.hpp"

#include "api/auth_commands.hpp"
#include "core/log.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";
constexpr auto kRefreshInterval = std::chrono::seconds{1800};

}  // namespace

void init_auth_manager_task(const platform::AppHandle& app, const Shared<AuthManager>& auth,
                            const Shared<ApiClient>& api) {
    bool signed_in = false;
    std::optional<std::string> token;
    SignInLinks links;
    {
        auto manager = auth->lock();
        manager->app_handle = app;
        if (auto st = manager->init(); !st) {
            BRX_ERROR(kTarget, "Failed to initialize auth: {}", st.error().message());
            return;
        }
        signed_in = manager->try_snapshot().is_authenticated;
        BRX_INFO(kTarget, "Auth initialized - is_authenticated: {}", signed_in);
        token = manager->current_access_token();
        links = manager->links();
    }
    if (token) {
        sync_access_token(links, api, *token,
                          {{}, "Access token synced to file uploader", "Access token synced to api_client", {}});
    }
    if (links.update_tray_menu && links.update_tray_menu(app, signed_in)) {
        BRX_INFO(kTarget, "Tray menu updated to reflect initial auth state: {}", signed_in);
    }
    BRX_INFO(kTarget, "Auth initialized - overlay will show when frontend is ready (authenticated: {})", signed_in);
}

void token_refresh_task(const Shared<AuthManager>& auth, const Shared<ApiClient>& api, Clock& clock,
                        std::stop_token stop) {
    while (clock.sleep_for(stop, kRefreshInterval)) {
        BRX_INFO(kTarget, "Periodic token refresh check...");
        std::optional<std::string> token;
        SignInLinks links;
        {
            auto manager = auth->lock();
            if (!manager->try_snapshot().is_authenticated) continue;
            if (auto st = manager->refresh_token(); !st) {
                BRX_ERROR(kTarget, "Periodic token refresh failed: {}", st.error().message());
                continue;
            }
            BRX_INFO(kTarget, "Token refreshed successfully");
            token = manager->current_access_token();
            links = manager->links();
        }
        if (token) sync_access_token(links, api, *token, {{}, {}, "Refreshed token synced to api_client and uploader", {}});
    }
}

}  // namespace brindlex::api
