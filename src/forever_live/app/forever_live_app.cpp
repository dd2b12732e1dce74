/*
 * Gets the live token over HTTP, starts the live thread and carries its notices back into the
 * settings and the app's events. Commands reach the thread through one channel, fed by the
 * watcher's follow callback and by send(); notices come back through a second one to a task on the
 * runtime. The start makes both channels and keeps the command sender in input_, which also marks
 * that the start has happened. Stopping is a Shutdown command carrying a promise, on which the
 * caller waits for a limited time.
 */
#include "forever_live/app/forever_live_app.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <system_error>

#include "api/api_client.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "forever_live/sender.hpp"
#include "watcher/follow/forever_feed.hpp"

namespace brindlex::forever_live {
namespace {

constexpr std::string_view kTarget = kAppTarget;
// The token answer is small; a larger body is not read (it counts as unreadable).
constexpr std::size_t kTokenAnswerLimit = 1 << 20;
constexpr std::size_t kMaxTokenLength = 8'192;

using std::chrono::seconds;

std::optional<std::string> main_access_token(const Shared<api::AuthManager>& auth) {
    if (!auth) return std::nullopt;
    // The manager first, then its sign-in data; both released before any call.
    auto manager = auth->lock();
    return manager->current_access_token();
}

// Spaces, control characters and bytes above 126 fail, whether char is signed or not. Empty text
// passes, so callers test for that themselves.
bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

// Retry-After as plain whole seconds (an optional "+"), held between 60 s
// and 3600 s; 300 s when it is missing or in any other form.
seconds retry_after_wait(const std::optional<std::string>& header) {
    constexpr seconds kFallback{300};
    if (!header) return kFallback;
    std::string_view text = *header;
    if (!is_visible_ascii(text)) return kFallback;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kFallback;
    }
    // Leaving the loop above 3600 also keeps a long number from overflowing: "99999999999" stops
    // at 9999 and becomes 3600 s, while "+5" becomes 60 s.
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 3600) break;  // held at the top whatever follows
    }
    return seconds{std::clamp<std::uint64_t>(value, 60, 3600)};
}

// The name is compared exactly, case included, and the first match wins.
std::optional<std::string> header_of(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// A 2xx answer's token: {"data": {"accessToken", "expiresIn"}} or the same
// members at the top level.
TokenFetch read_token_answer(const LimitedAnswer& answer) {
    // The answer for each form that cannot be used: no token, and 30 minutes until the next fetch.
    const TokenFetch unusable{std::nullopt, seconds{1800}};
    if (!answer.body_complete) return unusable;
    auto parsed = parse_json_strict(answer.body);
    if (!parsed) return unusable;
    const Json& body = *parsed;
    const Json* record = &body;
    if (body.is_object()) {
        // A "data" member is used whenever there is one, with no way back to the top level:
        // {"data": null, "accessToken": "x"} gives no token.
        if (const auto data = body.find("data"); data != body.end()) record = &*data;
    }
    if (!record->is_object()) return unusable;
    const auto token = record->find("accessToken");
    if (token == record->end() || !token->is_string()) return unusable;
    const auto& text = token->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxTokenLength || !is_visible_ascii(text)) return unusable;
    // Stays at 600 s when expiresIn is missing, negative or not a whole number.
    seconds validity{600};
    if (const auto expires = record->find("expiresIn"); expires != record->end()) {
        if (expires->is_number_unsigned()) {
            // Held to the signed 64-bit maximum, since a larger unsigned value would turn negative
            // in the cast.
            const auto n = expires->get<std::uint64_t>();
            validity = seconds{static_cast<std::int64_t>(
                std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))};
        } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
            validity = seconds{expires->get<std::int64_t>()};
        }
    }
    BRX_INFO(kTarget, "Forever live: got a Forever token (status {}, valid {} s)", answer.status, validity.count());
    return TokenFetch{text, validity};
}

}  // namespace

TokenFetch fetch_forever_token(const Shared<api::AuthManager>& auth, std::string_view api_base) {
    HttpClientOptions options;
    options.total_timeout = std::chrono::seconds{15};
    auto client = HttpClient::build(options);
    if (!client) return TokenFetch{std::nullopt, seconds{60}};
    const std::string url = std::string(api_base) + "/api/desktop/forever-token";

    std::optional<std::string> refused;  // the main token just answered 401
    // Only a 401 leads to the second round, which reads the main token again. If it is still the
    // refused one, no second request is sent and the wait is 60 s; if a changed token is refused
    // too, the loop ends and the wait is 300 s.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<std::string> main_token = main_access_token(auth);
        if (!main_token) return TokenFetch{std::nullopt, seconds{15}};
        if (refused && *refused == *main_token) return TokenFetch{std::nullopt, seconds{60}};
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Authorization", "Bearer " + *main_token}};
        const LimitedAnswer answer = send_with_answer_limit(client->get(), request, kTokenAnswerLimit);
        if (!answer.answered) return TokenFetch{std::nullopt, seconds{5}};
        if (answer.status == 401) {
            refused = main_token;
            continue;
        }
        if (answer.status >= 200 && answer.status < 300) return read_token_answer(answer);
        BRX_INFO(kTarget, "Forever live: no Forever token for this sign-in (status {})", answer.status);
        // A 429 lets the server choose the wait, a 5xx is tried again after a minute, and any
        // other status, such as 403, waits 30 minutes.
        if (answer.status == 429) return TokenFetch{std::nullopt, retry_after_wait(header_of(answer.headers, "retry-after"))};
        if (answer.status >= 500 && answer.status <= 599) return TokenFetch{std::nullopt, seconds{60}};
        return TokenFetch{std::nullopt, seconds{1800}};
    }
    return TokenFetch{std::nullopt, seconds{300}};
}

TokenFetch AuthTokenProvider::fetch() { return fetch_forever_token(auth_, api::api_base_url()); }

bool SettingsLiveHost::sending_enabled() {
    // try_lock keeps the live thread from waiting on a busy store. Until a first lock succeeds the
    // answer is false. last_ has no lock of its own, so calls must come from one thread at a time.
    if (auto store = settings_->try_lock()) {
        const app::AppSettings& s = (*store)->settings;
        last_ = (*store)->loaded && s.forever_live_sending && s.auto_upload_enabled && !s.uploads_paused;
    }
    return last_;
}

void forward_live_notices(Channel<LiveNotice>::Receiver notices, std::string web_base, bool local,
                          Shared<app::SettingsStore> settings, platform::AppHandle app, std::stop_token stop) {
    while (auto notice = notices.receive(stop)) {
        if (const auto* link = std::get_if<ResultLink>(&*notice)) {
            if (!is_result_link(link->url, web_base)) {
                BRX_WARN(kTarget, "Forever live: a result link of the wrong shape was dropped");
                continue;
            }
            Json payload = Json::object();
            payload["url"] = link->url;
            payload["local"] = local;
            if (app) (void)app->emit("forever-live-result", payload);
            continue;
        }
        // Whatever is not a result link is taken as an availability; std::get would throw on a
        // further kind of notice.
        const bool available = std::get<Availability>(*notice).available;
        bool saved = false;
        {
            // Comparing and changing happen under one lock, so an unchanged value causes neither a
            // save nor an event. The lock ends with this block, before the event goes out.
            auto store = settings->lock();
            if (store->settings.forever_live_available == available) continue;
            store->settings.forever_live_available = available;
            saved = static_cast<bool>(app::save_settings(*store));
        }
        if (!saved) {
            BRX_WARN(kTarget, "Forever live: could not save the availability");
            continue;
        }
        BRX_INFO(kTarget, "Forever live: available for this account: {}", available);
        Json payload = Json::object();
        payload["available"] = available;
        if (app) (void)app->emit("forever-live-availability", payload);
    }
}

ForeverLive::~ForeverLive() {
    // The mutex is held through the join, so the live thread must not call back into this object.
    // The watcher's callback goes first, so that no new follow command comes in while the thread
    // is ending.
    std::lock_guard<std::mutex> l(mutex_);
    if (input_) watcher::set_forever_live_follow_channel(nullptr);
    input_.reset();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

bool ForeverLive::start(const platform::AppHandle& app, const Shared<api::AuthManager>& auth,
                        const Shared<app::SettingsStore>& settings, ForeverLiveOptions options) {
    std::lock_guard<std::mutex> l(mutex_);
    if (input_) return false;

    ForeverLiveConfig config = std::move(options.config);
    // Copied here because `config` is moved into the thread below, while the notice task still
    // needs both values.
    std::string web_base = config.web_base;
    const bool local = config.local;
    std::shared_ptr<ForeverTokenProvider> provider = options.token_provider;
    if (!provider) provider = std::make_shared<AuthTokenProvider>(auth);
    // options.clock must not be null, and must outlive the thread, which keeps the pointer.
    auto tokens = std::make_shared<ForeverTokenCache>(std::move(provider), MonotonicClock(*options.clock));
    auto host = std::make_shared<SettingsLiveHost>(settings, std::move(tokens));
    auto [input_sender, input_receiver] = Channel<FeedCommand>::make();
    auto [notice_sender, notice_receiver] = Channel<LiveNotice>::make();
    Runtime& runtime = options.runtime ? *options.runtime : Runtime::shared();
    LiveThreadOptions thread_options;
    thread_options.clock = options.clock;
    thread_options.idle_wait = options.idle_wait;
    thread_options.local_zone = std::move(options.local_zone);

    try {
        // The lambda is mutable so that it can move its captures on into the runtime call. jthread
        // passes in its own stop token.
        thread_ = std::jthread([input = std::move(input_receiver), config = std::move(config), host = std::move(host),
                                notices = std::move(notice_sender), thread_options](std::stop_token stop) mutable {
            forever_live_runtime(std::move(stop), std::move(input), std::move(config), std::move(host), std::move(notices),
                                 std::move(thread_options));
        });
    } catch (const std::system_error&) {
        BRX_WARN(kTarget, "Forever live: could not start the sender thread");
    }

    input_ = input_sender;
    // The callback holds its own copy of the sender and takes no lock of this object. A path
    // becomes Follow, none becomes Stop.
    watcher::set_forever_live_follow_channel([sender = input_sender](std::optional<std::filesystem::path> path) {
        if (path) return sender.send(FeedCommand{FeedCommand::Follow{std::move(*path)}});
        return sender.send(FeedCommand{FeedCommand::Stop{}});
    });

    // This task takes its stop token from the runtime, not from the live thread, and the
    // destructor does not wait for it.
    runtime.spawn([notices = std::move(notice_receiver), web_base = std::move(web_base), local, settings, app,
                   stop = runtime.stop_token()]() mutable {
        forward_live_notices(std::move(notices), std::move(web_base), local, std::move(settings), std::move(app),
                             std::move(stop));
    });
    return true;
}

bool ForeverLive::send(FeedCommand command) {
    // The sender is copied under the lock and used outside it, so mutex_ is not held during the
    // send.
    std::optional<FeedSender> input;
    {
        std::lock_guard<std::mutex> l(mutex_);
        input = input_;
    }
    return input && input->send(std::move(command));
}

bool ForeverLive::started() {
    std::lock_guard<std::mutex> l(mutex_);
    return input_.has_value();
}

bool ForeverLive::stop_sender(std::chrono::milliseconds wait) {
    // The command shares ownership of the promise, so the thread can still fulfil it after the
    // wait here has run out.
    auto ack = std::make_shared<std::promise<void>>();
    auto acknowledged = ack->get_future();
    if (!send(FeedCommand{FeedCommand::Shutdown{std::move(ack)}})) return false;
    return acknowledged.wait_for(wait) == std::future_status::ready;
}

ForeverLive& process_forever_live() {
    // Allocated and not deleted, so no destructor joins the thread while the process tears down
    // its statics.
    static auto* live = new ForeverLive();  // used until the process ends
    return *live;
}

void start_forever_live(const platform::AppHandle& app, const Shared<api::AuthManager>& auth_manager,
                        const Shared<app::SettingsStore>& settings_store) {
    (void)process_forever_live().start(app, auth_manager, settings_store);
}

void stop_forever_live_sender() { (void)process_forever_live().stop_sender(); }

}  // namespace brindlex::forever_live
