/*
 * Holds the player's sign-in, keeps it in the credential store between runs and renews its token
 * with the service. `init` loads the saved record and refreshes a token close to expiry; if that
 * fails for a passing reason it arms a retry, which the owner runs through `retry_startup_refresh`
 * once `startup_retry_due` has come. The sign-in record has its own mutex, which is free during
 * refresh requests but held while the record is saved. The pending retry is outside that mutex, so
 * calls that touch it rely on the lock around the manager.
 */
#include "api/auth.hpp"

#include <filesystem>
#include <system_error>

#include "api/api_client.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"

namespace brindlex::api {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::auth";
// Read only when the credential store yields no record, and deleted by `save_state`.
constexpr std::string_view kLegacyFileName = "brindlex-config.json";
// Written into each saved record and compared at load, so a sign-in saved for another environment
// is not used.
constexpr std::string_view kEnvironment = "prod";
// A token that expires within this margin is refreshed at start-up.
constexpr std::int64_t kRefreshMarginSeconds = 300;
// Also limits the request for which a refresh after a 401 keeps other callers waiting on the
// manager's lock.
constexpr auto kRefreshTimeout = std::chrono::seconds{15};
// The waits before the attempts to repeat a start-up refresh that found no service.
constexpr std::chrono::seconds kStartupRetryFirstWait{30};
constexpr std::chrono::seconds kStartupRetryLongestWait{1800};

// Wall-clock time, as token expiry is kept in Unix seconds; the retry waits use the monotonic
// clock, which a change of the system time does not move.
std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::filesystem::path legacy_file(const std::filesystem::path& folder) { return folder / std::string(kLegacyFileName); }

// A saved record's "expires_at": an integer within the signed 64-bit range,
// else nothing.
std::optional<std::int64_t> saved_expiry(const Json& record) {
    const auto it = record.find("expires_at");
    if (it == record.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
    auto value = json_as<std::int64_t>(*it);
    if (!value) return std::nullopt;
    return *value;
}

struct RefreshData {
    std::string token;
    std::int64_t expires_in = 0;
};

// Both the envelope and the record inside it may come as arrays; each is brought into object form
// before the fields are read.
Result<RefreshData> parse_refresh_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json data_value, api_response_data(body, "RefreshResponse"));
    BRX_TRY_ASSIGN(Json data, service_record_object(data_value, "RefreshData", {"token", "expiresIn"}));
    JsonObjectReader reader(data);
    RefreshData out;
    out.token = reader.required<std::string>("token");
    out.expires_in = reader.required<std::int64_t>("expiresIn");
    // The values read above count only once this has passed: a missing or mistyped field is
    // reported here.
    BRX_TRY(reader.finish());
    if (!is_token_text(out.token)) return fail("the token holds a control character");
    return out;
}

}  // namespace

// Refuses control characters, which would break the Authorization header the token is put in. An
// empty text passes.
bool is_token_text(std::string_view token) noexcept {
    for (const char ch : token) {
        // Where `char` is signed, a byte from 0x80 up is negative and would wrongly fall below
        // 0x20: 0xC3 would compare as -61.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Absent values are written as null, not left out. `load_saved_state` accepts only strings for the
// tokens and the user, so the record saved after a logout loads as no sign-in.
std::string render_saved_record(const AuthState& state) {
    Json record = Json::object();
    record["access_token"] = json_or_null(state.access_token);
    record["environment"] = kEnvironment;
    record["expires_at"] = json_or_null(state.expires_at);
    record["refresh_token"] = json_or_null(state.refresh_token);
    record["user_id"] = json_or_null(state.user_id);
    return to_json_pretty(record);
}

// The clock is kept as a plain pointer and must outlive the manager.
AuthManager::AuthManager(std::shared_ptr<Mutex<AuthState>> auth_state, std::shared_ptr<platform::CredentialStore> store,
                         Clock& clock)
    : auth_state_(std::move(auth_state)), store_(std::move(store)), clock_(&clock) {}

// Never waits: nothing is returned both when there is no token and when the record is locked at
// the moment, and the caller cannot tell which. `current_access_token` waits for the lock instead.
std::optional<std::string> AuthManager::access_token() const {
    auto guard = auth_state_->try_lock();
    if (!guard) return std::nullopt;
    return (*guard)->access_token;
}

std::optional<std::string> AuthManager::current_access_token() const { return auth_state_->lock()->access_token; }

// A locked record gives a default `AuthState`, so a busy moment looks like being signed out.
AuthState AuthManager::try_snapshot() const {
    auto guard = auth_state_->try_lock();
    if (!guard) return {};
    return **guard;
}

// False means there is no usable saved sign-in, which is a normal start. An error comes only from
// a folder that cannot be created or an older file that exists but cannot be read.
Result<bool> AuthManager::load_saved_state() {
    if (!app_handle) {
        BRX_ERROR(kTarget, "No app_handle set, cannot load config");
        return false;
    }
    const std::filesystem::path folder = platform::app_data_dir();
    BRX_INFO(kTarget, "App data directory: {}", folder.string());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());

    std::optional<std::string> text;
    // A store that fails is treated like an empty one: the error is logged and the older file gets
    // its turn.
    if (auto stored = store_->load(); !stored) {
        BRX_WARN(kTarget, "{}", stored.error().message);
    } else {
        text = std::move(stored).value();
    }
    if (!text) {
        const std::filesystem::path path = legacy_file(folder);
        BRX_INFO(kTarget, "Looking for config at: {}", path.string());
        if (!std::filesystem::exists(path, ec) || ec) {
            BRX_INFO(kTarget, "No config file found, user needs to authenticate");
            return false;
        }
        BRX_INFO(kTarget, "Config file found, loading...");
        BRX_TRY_ASSIGN(text, read_file(path));
    }

    auto parsed = parse_json_strict(*text);
    if (!parsed) return false;
    const Json& record = *parsed;

    // A record without an environment keeps this placeholder and is accepted below; only one that
    // names a different environment is passed over.
    std::string saved_environment = "unknown";
    if (record.is_object()) {
        const auto it = record.find("environment");
        if (it != record.end() && it->is_string()) saved_environment = it->get<std::string>();
    }
    if (saved_environment != kEnvironment && saved_environment != "unknown") {
        BRX_INFO(kTarget, "Environment mismatch: saved={}, current={}. Clearing saved credentials.", saved_environment,
                 kEnvironment);
        return false;
    }

    auto text_member = [&](const char* key) -> std::optional<std::string> {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!record.is_object()) return false;
    auto refresh = text_member("refresh_token");
    auto access = text_member("access_token");
    auto user = text_member("user_id");
    // A partial record is dropped whole, before the shared state is touched.
    if (!refresh || !access || !user) return false;
    // A token that cannot go into a header would fail every call.
    if (!is_token_text(*refresh) || !is_token_text(*access)) return false;
    // May be empty without spoiling the sign-in; `init` then has no expiry to judge and skips the
    // refresh.
    const std::optional<std::int64_t> expires_at = saved_expiry(record);
    {
        // All fields change under one guard, so no reader sees a half-loaded sign-in. `user` is
        // copied, not moved, because the log line below still needs it.
        auto state = auth_state_->lock();
        state->refresh_token = std::move(refresh);
        state->access_token = std::move(access);
        state->user_id = user;
        state->expires_at = expires_at;
        state->is_authenticated = true;
    }
    BRX_INFO(kTarget, "Loaded saved sign-in for user {} (expires at {}, environment {})", *user,
             expires_at ? std::to_string(*expires_at) : std::string("unknown"), saved_environment);
    return true;
}

Status AuthManager::save_state() {
    if (!app_handle) {
        BRX_ERROR(kTarget, "Cannot save state: no app_handle");
        return ok();
    }
    const std::filesystem::path folder = platform::app_data_dir();
    // Held until the record is stored, so the state cannot change between rendering and writing,
    // and two saves cannot finish in the wrong order. `logout` and `sign_in` end their own guard
    // before calling this.
    auto state = auth_state_->lock();
    const std::string text = render_saved_record(*state);
    bool stored = true;
    if (auto st = store_->store(text); !st) {
        // Only an unavailable store is tolerated. Any other failure returns here, before the older
        // file is removed, so that copy is not lost to a failed save.
        if (!st.error().unavailable) return fail(st.error().message);
        stored = false;
        BRX_WARN(kTarget, "The sign-in is kept in memory for this run only: {}", st.error().message);
    }
    // The file of earlier installations holds tokens in the clear: it goes
    // at the first save, also when only memory keeps the sign-in now.
    const std::filesystem::path legacy = legacy_file(folder);
    std::error_code ec;
    // Removal is best effort: its failure does not turn a finished save into an error.
    if (std::filesystem::exists(legacy, ec)) (void)remove_file_durable(legacy);
    if (stored) BRX_INFO(kTarget, "Saved auth state to {}", store_->item_name());
    return ok();
}

// Talks to the service only and leaves the state alone; the callers store the result. The flag in
// `RefreshFailure` tells whether the same token may still succeed later.
Result<AuthManager::Renewed, AuthManager::RefreshFailure> AuthManager::request_refresh(const std::string& token) const {
    HttpClientOptions options;
    options.total_timeout = kRefreshTimeout;
    auto client = HttpClient::build(options);
    if (!client) return unexpected(RefreshFailure{std::move(client).error().context("Failed to build HTTP client")});

    auto response = (*client)->send(service_request("POST", api_base_url() + "/api/desktop/refresh-token", token));
    if (!response) {
        return unexpected(RefreshFailure{response.error().to_error().context("Failed to refresh access token"), true});
    }
    if (!response->is_success()) {
        const long status = response->status;
        // Server errors, 408 (timeout) and 429 (too many requests) can pass; another status, such
        // as 401, is the service's verdict on this token and is final.
        return unexpected(RefreshFailure{Error::format("Token refresh failed: {}", http_error_body(*response)),
                                         status >= 500 || status == 408 || status == 429});
    }
    // An answer that is not the service's (a captive portal's page) may be
    // followed by the service's own once the network is there.
    auto data = parse_refresh_response(response->body);
    if (!data) {
        return unexpected(RefreshFailure{std::move(data).error().context("Failed to parse refresh response"), true});
    }
    std::int64_t expires_at = 0;
    // The lifetime comes from the network, and a plain signed addition could overflow, which is
    // undefined. Normally the sum is the expiry: at 1000 with a lifetime of 3600 it is 4600.
    if (__builtin_add_overflow(unix_seconds(*clock_), data->expires_in, &expires_at)) {
        return unexpected(RefreshFailure{
            Error("the token lifetime is out of range").context("Failed to parse refresh response"), true});
    }
    return Renewed{std::move(data->token), expires_at};
}

// The service answers with one token, which serves as both access and refresh token. The user id
// stays as it was loaded. `sign_in` is set only by the start-up retry, because `init` cleared the
// flag when its refresh failed.
void AuthManager::store_renewed(const Renewed& renewed, bool sign_in) {
    auto state = auth_state_->lock();
    state->access_token = renewed.token;
    state->refresh_token = renewed.token;
    state->expires_at = renewed.expires_at;
    if (sign_in) state->is_authenticated = true;
}

Result<void, AuthManager::RefreshFailure> AuthManager::refresh_current() {
    std::optional<std::string> token = current_access_token();
    if (!token) return unexpected(RefreshFailure{Error("No access token available")});
    auto renewed = request_refresh(*token);
    if (!renewed) return unexpected(std::move(renewed).error());
    // Memory comes before the store: if the save fails, an error is returned although the new
    // token is already in use.
    store_renewed(*renewed, false);
    if (auto saved = save_state(); !saved) return unexpected(RefreshFailure{std::move(saved).error()});
    BRX_INFO(kTarget, "Access token refreshed successfully");
    return {};
}

Status AuthManager::refresh_token() {
    auto refreshed = refresh_current();
    if (!refreshed) return unexpected(std::move(refreshed).error().error);
    return ok();
}

Status AuthManager::logout() {
    // A retry left pending would sign the user in again after the logout.
    startup_retry_.reset();
    {
        auto state = auth_state_->lock();
        state->is_authenticated = false;
        state->access_token.reset();
        state->refresh_token.reset();
        state->user_id.reset();
        state->expires_at.reset();
    }
    // Overwrites the stored record with one whose tokens are null; if that fails, the sign-in in
    // memory is cleared all the same.
    BRX_TRY(save_state());
    BRX_INFO(kTarget, "Logged out successfully");
    return ok();
}

Status AuthManager::init() {
    BRX_INFO(kTarget, "Initializing AuthManager");
    BRX_TRY_ASSIGN(const bool loaded, load_saved_state());
    const std::int64_t now = unix_seconds(*clock_);
    const std::optional<std::int64_t> expires_at = auth_state_->lock()->expires_at;
    // With the time at 1000, an expiry of 1299 is refreshed and one of 1300 is not.
    if (loaded && expires_at && *expires_at < now + kRefreshMarginSeconds) {
        BRX_INFO(kTarget, "Access token {} refreshing...", *expires_at < now ? "expired," : "expiring soon,");
        // Copied now, because a failed refresh empties the token in the state while the retry
        // still needs it.
        const std::optional<std::string> tried = current_access_token();
        if (auto refreshed = refresh_current(); !refreshed) {
            BRX_ERROR(kTarget, "Failed to refresh token: {}", refreshed.error().error.message());
            auto state = auth_state_->lock();
            // A failed refresh leaves the app signed out but is no error of `init`, so the start
            // goes on. The user id is kept, and a successful retry completes the record with it.
            state->is_authenticated = false;
            state->access_token.reset();
            if (refreshed.error().retryable && tried) {
                startup_retry_ = StartupRetry{*tried, kStartupRetryFirstWait, clock_->mono()};
            }
        }
    } else {
        BRX_INFO(kTarget, "Access token valid for {} more seconds", expires_at ? *expires_at - now : 0);
    }
    return ok();
}

// Empty when no retry is pending, so there is nothing to wait for.
std::optional<MonoTime> AuthManager::startup_retry_due() const {
    if (!startup_retry_) return std::nullopt;
    return startup_retry_->last_attempt + startup_retry_->wait;
}

// Does not check whether the wait is over; the caller goes by `startup_retry_due`. `Failed` keeps
// the retry armed, the other outcomes end it.
AuthManager::RetryOutcome AuthManager::retry_startup_refresh() {
    if (!startup_retry_) return RetryOutcome::Refused;
    BRX_INFO(kTarget, "Retrying the start-up token refresh...");
    auto renewed = request_refresh(startup_retry_->token);
    if (!renewed && renewed.error().retryable) {
        // Taken after the request, so the wait counts from the end of the failed attempt.
        startup_retry_->last_attempt = clock_->mono();
        // Doubles up to the cap: after the first 30 s the waits are 60, 120, 240, 480, 960 and
        // then 1800 s, since 1920 exceeds it.
        startup_retry_->wait = std::min(startup_retry_->wait * 2, kStartupRetryLongestWait);
        BRX_WARN(kTarget, "The start-up token refresh failed again: {}; next attempt in {} s",
                 renewed.error().error.message(), startup_retry_->wait.count());
        return RetryOutcome::Failed;
    }
    startup_retry_.reset();
    if (!renewed) {
        BRX_ERROR(kTarget, "The saved sign-in was refused: {}", renewed.error().error.message());
        return RetryOutcome::Refused;
    }
    store_renewed(*renewed, /*sign_in=*/true);
    if (auto saved = save_state(); !saved) {
        // Signed in for this run; the stored record is behind.
        BRX_ERROR(kTarget, "Failed to save the renewed sign-in: {}", saved.error().message());
    }
    BRX_INFO(kTarget, "Access token refreshed successfully");
    return RetryOutcome::SignedIn;
}

Status AuthManager::sign_in(std::string access_token, std::string refresh_token, std::string user_id,
                            std::int64_t expires_at) {
    // The new sign-in replaces the old token; a retry still pending would later overwrite it with
    // a renewal of the old one.
    startup_retry_.reset();
    {
        auto state = auth_state_->lock();
        state->access_token = std::move(access_token);
        state->refresh_token = std::move(refresh_token);
        state->user_id = std::move(user_id);
        state->is_authenticated = true;
        state->expires_at = expires_at;
    }
    return save_state();
}

// An empty token is copied too, which clears the linked slots. The token is read first, so the
// record's lock is free again before a slot's lock is taken.
void AuthManager::hand_over_token() const {
    const std::optional<std::string> token = current_access_token();
    if (links_.uploader_token) *(*links_.uploader_token)->lock() = token;
    if (links_.api_token) *(*links_.api_token)->lock() = token;
}

bool SignInChanges::show_if_latest(std::uint64_t change, const std::function<void()>& show) {
    // Check and display form one step under this lock. If changes 4 and 5 race and 5 is the
    // latest, 4 returns false even if it gets here last, so it cannot cover the newer state.
    // `show` runs with the lock held and must not call this function on the same object.
    std::lock_guard<std::mutex> one_at_a_time(showing_);
    if (change != latest_.load()) return false;
    show();
    return true;
}

}  // namespace brindlex::api
