/*
 * Sends HTTP requests through libcurl's easy interface and holds the address, escaping and
 * status-text helpers that go with it. A send borrows an easy handle from the client's pool,
 * points its callbacks at one Transfer on the stack, runs the transfer and turns the flags those
 * callbacks set into one error or an answer. A callback stops a transfer only through its return
 * value, so it first records the reason in the Transfer. The handle must be reset before that
 * Transfer goes out of scope. Handles of one client share name lookups and TLS sessions under the
 * client's own locks.
 */
#include "core/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace brindlex {
namespace {

// Idle easy handles kept per client. Each keeps its own live connections, so
// a request that takes a handle back reuses a connection to the same host.
constexpr std::size_t kMaxIdleHandles = 16;

bool global_init() {
    // The function-local static runs the library's setup once, even when several threads build
    // their first client together. A failure is remembered too, so later builds in the same
    // process fail as well.
    static const bool ok = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    return ok;
}

// Narrows the view from both ends. The result points into the caller's storage, so it must be
// copied before that storage goes; on_header does so.
std::string_view trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Compares names without regard to ASCII case, so a caller's "authorization" counts as
// "Authorization" when send decides about redirects and default headers.
bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equals_ignore_ascii_case(h.first, name); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line and keeps `list` the sole owner of the whole chain. On failure libcurl returns
// null and leaves the old chain as it was, so `list` still owns and frees it.
bool slist_append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    // The list's head does not change on append; `next` owns the same nodes.
    (void)list.release();
    // The release above has to come first: from the second append on, `next` is the same head
    // pointer that `list` held, and a plain reset would free the chain and then keep the dangling
    // pointer.
    list.reset(next);
    return true;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

// Everything one transfer's callbacks touch.
struct Transfer {
    // Borrowed from the caller of send, as is the handle below; both outlive the transfer because
    // send blocks until it ends.
    const HttpRequest* request = nullptr;
    // Lets the callbacks ask for the status code while the transfer is still running.
    CURL* handle = nullptr;
    bool started = false;  // on_response_start was called
    // Copied from send's decision, so that is_final_answer can tell a redirect that will be
    // followed from one that is the answer.
    bool follows_redirects = false;
    HttpResponse response;
    // The total given to the progress callback. It stays 0 for a streamed body of unknown size,
    // which also turns off the closing report in send.
    std::uint64_t body_total = 0;
    std::size_t memory_offset = 0;  // read position in request->body
    // Empty until the first report, so a first value of 0 is still reported while later repeats of
    // a value are dropped.
    std::optional<std::uint64_t> last_reported;
    bool cancelled = false;
    bool stopped = false;        // the request's stop token asked
    bool too_large = false;      // a success answer's body passed its bound
    bool cut = false;            // the body was cut at its bound on purpose
    // The body reader threw. This is kept apart from callback_failed so that send can name the
    // request body as the cause.
    bool reader_failed = false;
    // A caller's callback threw, or storing the body did. Exceptions must not pass through
    // libcurl's C code, so the callbacks turn them into this flag and an abort.
    bool callback_failed = false;
};

bool start_response(Transfer* t);

// Whether a success answer kept whole within `max_body_bytes` announces a
// length that bound refuses.
bool refuses_announced_length(const Transfer* t) {
    // These conditions mirror the branch of on_write that sets too_large. A body that is streamed
    // to a callback or kept only as a head is not refused by its length, so a change to one place
    // needs the same change in the other.
    const HttpRequest& request = *t->request;
    // A HEAD answer announces the length of a body it does not send.
    if (!request.max_body_bytes || request.keep_body_head || request.on_body_chunk || request.method == "HEAD") {
        return false;
    }
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // Only success answers are refused. An error answer with a long body is still useful, and
    // on_write keeps its head instead.
    return status >= 200 && status < 300 &&
           announced_body_length(t->response.headers, *request.max_body_bytes).kind == AnnouncedLength::Kind::Refused;
}

// Whether the answer whose headers just ended is the final one: not an
// interim answer (1xx), nor a redirect the library follows.
bool is_final_answer(const Transfer* t) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return false;
    // A 304 has no Location and so counts as final. A 302 with a Location is final only when
    // redirects are not followed; otherwise the next status line will clear its headers.
    const bool redirect = status >= 300 && status < 400 && t->response.header("location").has_value();
    return !(redirect && t->follows_redirects);
}

// Called by libcurl once per header line, including the empty line that ends a header block.
// Returning n accepts the line; returning 0 makes the transfer fail with a write error, and the
// flags in the Transfer tell send why.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim answer (100) or a redirect came before.
        t->response.headers.clear();
        return n;
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (content.empty()) {
        // The headers' end: the final answer's start is known here, before any
        // body byte (a body that never comes cannot hold back a refusal).
        if (!t->started && is_final_answer(t)) {
            // The length check runs before the caller's start callback, so a refused answer is
            // never announced to the caller.
            if (refuses_announced_length(t)) {
                t->too_large = true;
                return 0;
            }
            if (!start_response(t)) return 0;
        }
        return n;
    }
    // The continuation joins the previous value with one blank: "x-a: one" followed by "  two" is
    // stored as "one two". Without a previous header the line falls through to the ordinary
    // parsing below.
    if ((content.front() == ' ' || content.front() == '\t') && !t->response.headers.empty()) {
        // An obsolete folded continuation line.
        auto& value = t->response.headers.back().second;
        value += ' ';
        value += trim(content);
        return n;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(trim(content.substr(0, colon)));
    // Stored names are lower case: "Content-Length: 5" becomes {"content-length", "5"}.
    // announced_body_length compares names exactly and depends on this.
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    t->response.headers.emplace_back(std::move(name), std::string(trim(content.substr(colon + 1))));
    return n;
}

// Tells the request's response-start callback about the answer, once;
// false when it asks to cancel.
bool start_response(Transfer* t) {
    if (t->started || !t->request->on_response_start) return true;
    // Set before the call, so a callback that refuses or throws is not called a second time by the
    // later callers of this function.
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    try {
        if (!t->request->on_response_start(status, t->response.headers)) {
            t->cancelled = true;
            return false;
        }
    } catch (...) {
        t->callback_failed = true;
        return false;
    }
    return true;
}

// Receives body bytes as they arrive. With on_body_chunk set, the caller gets each piece and
// response.body stays empty; otherwise the bytes are collected here under max_body_bytes.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Usually on_header has already made this call at the end of the headers, and then it returns
    // true at once.
    if (!start_response(t)) return 0;
    if (t->request->on_body_chunk) {
        try {
            if (!t->request->on_body_chunk(std::string_view(data, n))) {
                t->cancelled = true;
                return 0;
            }
        } catch (...) {
            t->callback_failed = true;
            return 0;
        }
        return n;
    }
    try {
        const auto& limit = t->request->max_body_bytes;
        // Compares with the room left, since adding the sizes could overflow; the min keeps the
        // subtraction from going below zero. With a limit of 10 and 7 bytes held, a piece of 3
        // fits exactly and a piece of 5 does not.
        if (limit && n > *limit - std::min(*limit, t->response.body.size())) {
            long status = 0;
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
            // Past the limit, a success answer is an error unless the caller asked for the head.
            // Any other status keeps its first bytes, which http_error_body can then show.
            if (status >= 200 && status < 300 && !t->request->keep_body_head) {
                t->too_large = true;
                return 0;
            }
            // Only the head is kept; the rest is left unread.
            t->response.body.append(data, *limit - t->response.body.size());
            t->response.body_truncated = true;
            // Returning 0 below makes libcurl report a write error; this flag lets send turn that
            // one back into success.
            t->cut = true;
            return 0;
        }
        t->response.body.append(data, n);
    } catch (...) {
        t->callback_failed = true;
        return 0;
    }
    return n;
}

// Fills libcurl's upload buffer from the caller's reader or from the in-memory body. Returning 0
// ends the body.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t room = size * count;
    const HttpRequest& req = *t->request;
    if (req.body_reader) {
        try {
            const std::size_t got = req.body_reader(buffer, room);
            // Caps the count at the buffer's size, so a reader that reports more than it was
            // offered cannot make libcurl read past the buffer.
            return std::min(got, room);
        } catch (...) {
            t->reader_failed = true;
            return CURL_READFUNC_ABORT;
        }
    }
    const std::size_t left = req.body.size() - t->memory_offset;
    // Once the whole body is sent `left` is 0, so this gives 0 and the upload ends.
    const std::size_t take = std::min(left, room);
    std::memcpy(buffer, req.body.data() + t->memory_offset, take);
    t->memory_offset += take;
    return take;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // A body starts over for a resend on a fresh connection: the in-memory
    // body always, a streamed one when it can seek.
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->request->body_reader) {
        // A streamed body without body_seek cannot be rewound, and libcurl is told so rather than
        // sending the rest of the stream as if it were the whole.
        if (!t->request->body_seek || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
        try {
            return t->request->body_seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                               : CURL_SEEKFUNC_FAIL;
        } catch (...) {
            return CURL_SEEKFUNC_FAIL;
        }
    }
    // An offset equal to the size is allowed: the next read then returns 0 and ends the body.
    if (offset < 0 || static_cast<std::size_t>(offset) > t->request->body.size()) return CURL_SEEKFUNC_FAIL;
    t->memory_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Runs repeatedly during the transfer, also while no bytes move, which is what lets a stop request
// end a stalled transfer. A nonzero return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->stop.stop_requested()) {
        t->stopped = true;
        return 1;
    }
    if (!t->request->on_upload_progress) return 0;
    const auto sent = static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
    // libcurl calls far more often than the count changes; the caller hears only of new values.
    if (t->last_reported && *t->last_reported == sent) return 0;
    t->last_reported = sent;
    try {
        if (!t->request->on_upload_progress(sent, t->body_total)) {
            t->cancelled = true;
            return 1;
        }
    } catch (...) {
        t->callback_failed = true;
        return 1;
    }
    return 0;
}

// Sorts library errors into the kinds callers act on. Connect covers name lookup, connection and
// TLS setup, and also a scheme the request does not allow, such as an http address under
// https_only. A connect timeout counts as Timeout, because libcurl has one code for both time
// limits.
HttpErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpErrorKind::Cancelled;
        default:
            return HttpErrorKind::Other;
    }
}

void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "...");
    }
}

// The user information of an address ("user:password", before the last
// "@" of its authority), if it has any.
std::optional<std::string_view> user_info_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return authority.substr(0, at);
}

// Removes any trace of the query string from a library error text. (An
// address with user information is never handed to the library.)
std::string scrub(std::string text, std::string_view url) {
    const auto q = url.find_first_of("?#");
    if (q == std::string_view::npos || q + 1 >= url.size()) return text;
    replace_all(text, url.substr(q + 1));
    return text;
}

// Builds the errors that send returns. The address is printed without its query, fragment and user
// information, since these may hold credentials and the text may end up in a log.
HttpError make_error(HttpErrorKind kind, std::string_view url, std::string_view detail) {
    return HttpError{kind, fmt::format("error sending request for url ({}): {}", redact_url(url),
                                       scrub(std::string(detail), url))};
}

}  // namespace

// Returns the first match when a header occurs more than once, and an empty optional when there is
// none, which differs from a header with an empty value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignore_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

// The state behind a client: the libcurl share, one mutex for each kind of shared data, and the
// pool of idle handles. The share holds a raw pointer to this object, so it must stay at one
// address; HttpClient keeps it on the heap for that.
struct HttpClient::Impl {
    Share share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<Easy> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // libcurl names the kind of data it is about to touch, and that number picks the mutex.
        // Shared and exclusive access are treated alike, as both take the lock fully.
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    // Gives the caller sole use of a handle, which is what lets several threads send through one
    // client. The most recently returned handle goes out first, as its connections are the
    // likeliest to be still open. The result is null if a new handle cannot be created.
    Easy acquire() {
        {
            std::lock_guard<std::mutex> l(pool_mutex);
            if (!idle.empty()) {
                Easy handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return Easy(curl_easy_init());
    }

    void release(Easy handle) {
        // Drops every option (and so every pointer into the finished
        // transfer) but keeps the handle's live connections.
        curl_easy_reset(handle.get());
        std::lock_guard<std::mutex> l(pool_mutex);
        // When the pool is full the handle stays in the parameter and is cleaned up on return,
        // which closes its connections.
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
    }

    ~Impl() {
        // Handles first: the share cannot go while handles still use it.
        idle.clear();
    }
};

// Leaves the share empty; build sets it up before anyone else sees the client. The Passkey lets
// make_shared reach this constructor while build stays the way to obtain a client.
HttpClient::HttpClient(Passkey, HttpClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientOptions& options) {
    if (!global_init()) return fail("the HTTP library could not be initialised");
    auto client = std::make_shared<HttpClient>(Passkey{}, options);
    Impl& impl = *client->impl_;
    impl.share.reset(curl_share_init());
    if (!impl.share) return fail("the HTTP connection share could not be created");
    CURLSH* sh = impl.share.get();
    // Name lookups and TLS sessions are shared by all handles of the client.
    // Connections stay with their handle: libcurl does not support one
    // connection cache used by several threads at once.
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_USERDATA, &impl) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return fail("the HTTP connection share could not be set up");
    }
    return client;
}

// Runs one request and blocks until it is answered or fails. An HTTP error status such as 404 is
// an answer, not an error; the error side is for requests that got no usable answer. From acquire
// on, each way out must pass through release, because the handle is given pointers into this stack
// frame.
Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    const std::string& url = request.url;
    if (url_has_user_info(url)) {
        return unexpected(make_error(HttpErrorKind::Other, url, "the address holds user information"));
    }
    // libcurl reads the address up to its first NUL: what would go out is
    // not the text the caller checked.
    if (url.find('\0') != std::string::npos) {
        return unexpected(make_error(HttpErrorKind::Other, url, "the address holds a NUL byte"));
    }
    // Checked before a handle is taken, so a request stopped in advance opens no connection. After
    // that on_progress watches the token.
    if (request.stop.stop_requested()) {
        return unexpected(make_error(HttpErrorKind::Cancelled, url, "the request was stopped"));
    }
    Easy handle = impl_->acquire();
    if (!handle) return unexpected(make_error(HttpErrorKind::Other, url, "the HTTP handle could not be created"));
    CURL* h = handle.get();

    Transfer t;
    t.request = &request;
    t.handle = h;

    Slist headers;
    for (const auto& [name, value] : request.headers) {
        // A line break inside a name or value would begin a header line of its own, and a colon in
        // the name would move the point where the name ends.
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            impl_->release(std::move(handle));
            return unexpected(make_error(HttpErrorKind::Other, url, fmt::format("invalid header `{}`", name)));
        }
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (!slist_append(headers, line)) {
            impl_->release(std::move(handle));
            return unexpected(make_error(HttpErrorKind::Other, url, "out of memory"));
        }
    }
    // An empty value removes the header libcurl would add on its own.
    if (!has_header(request.headers, "Expect")) slist_append(headers, "Expect:");
    if (!has_header(request.headers, "Content-Type")) slist_append(headers, "Content-Type:");

    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    const bool authorized = has_header(request.headers, "Authorization");
    // The request's own limit wins over the client's. It covers the whole transfer, redirects
    // included.
    const auto total = request.total_timeout.value_or(options_.total_timeout);

    curl_easy_setopt(h, CURLOPT_SHARE, impl_->share.get());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is not safe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // The same list applies to redirects, so an https_only request fails rather than follow a
    // Location that leads to plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (options_.connect_timeout) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    }
    if (!options_.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
        // Clearing the directory leaves the given file as the source of trusted certificates,
        // without the default directory beside it.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // A request with an Authorization header does not follow redirects, so the header is not
    // carried on to another address. The caller gets the 3xx answer itself.
    const bool follow = request.follow_redirects && !authorized;
    t.follows_redirects = follow;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (follow) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // libcurl keeps this pointer and does not copy the list, so `headers` has to live until the
    // transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    const std::string& method = request.method;
    const bool streamed = static_cast<bool>(request.body_reader);
    // POST, PUT and PATCH count as having a body even when it is empty, so they go out with a
    // Content-Length of 0.
    const bool has_body = streamed || !request.body.empty() || method == "POST" || method == "PUT" ||
                          method == "PATCH";
    // HEAD comes first: a body set on such a request is not sent.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        // Upload mode for every body: the length goes out as Content-Length
        // (chunked when a streamed body has no known size) and no form
        // Content-Type is implied.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        // Upload mode sends PUT by default, so other methods need their name set. A GET with a
        // body also passes here and keeps its name.
        if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (streamed) {
            t.body_total = request.body_size.value_or(0);
            // A size of -1 tells libcurl that the length is unknown.
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                             request.body_size ? static_cast<curl_off_t>(*request.body_size) : curl_off_t{-1});
        } else {
            t.body_total = request.body.size();
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The progress callback also serves the stop token, so it is needed even when nobody asked for
    // progress. Without either, libcurl's progress calls stay off.
    if (request.on_upload_progress || request.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }

    CURLcode code = curl_easy_perform(h);
    // A body cut at its bound on purpose ends the transfer early, not in error.
    if (t.cut && code == CURLE_WRITE_ERROR) code = CURLE_OK;
    // An answer without a body meets its start callback here.
    if (code == CURLE_OK && !start_response(&t)) code = CURLE_ABORTED_BY_CALLBACK;
    long status = 0;
    // Has to happen before the release below: afterwards the handle may be reset, freed or in use
    // by another thread.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    impl_->release(std::move(handle));

    if (code != CURLE_OK) {
        // The flags are read before the library's code, because a refusal by a callback otherwise
        // shows up only as a general write or abort error.
        if (t.cancelled) return unexpected(make_error(HttpErrorKind::Cancelled, url, "the request was cancelled"));
        if (t.stopped) return unexpected(make_error(HttpErrorKind::Cancelled, url, "the request was stopped"));
        if (t.too_large) {
            return unexpected(make_error(HttpErrorKind::Other, url,
                                         fmt::format("the answer is larger than {} bytes", *request.max_body_bytes)));
        }
        if (t.reader_failed) {
            return unexpected(make_error(HttpErrorKind::Other, url, "the request body could not be read"));
        }
        if (t.callback_failed) {
            return unexpected(make_error(HttpErrorKind::Other, url, "a transfer callback failed"));
        }
        // The error buffer holds the more exact text when libcurl filled it; the generic text for
        // the code is the fallback.
        const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        return unexpected(make_error(classify(code), url, detail));
    }
    if (request.on_upload_progress && t.body_total > 0 && t.last_reported != t.body_total) {
        // The library may end before its last progress call; report the end.
        try {
            // The answer is already complete, so a false return or an exception here no longer
            // changes the result.
            request.on_upload_progress(t.body_total, t.body_total);
        } catch (...) {
        }
    }
    t.response.status = status;
    return std::move(t.response);
}

namespace {

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace

// Gives "404 Not Found" for 404 and "299 <unknown status code>" for a number the table lacks.
std::string http_status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Turns an answer's body into text fit for an error message: at most kErrorBodyTextLimit bytes of
// it, valid UTF-8, and marked with " [...]" when anything was left out here or already during the
// transfer.
std::string http_error_body(const HttpResponse& response) {
    std::string_view body = response.body;
    const bool cut = body.size() > kErrorBodyTextLimit || response.body_truncated;
    if (body.size() > kErrorBodyTextLimit) {
        std::size_t end = kErrorBodyTextLimit;
        // Back to the start of a character that the cut would split.
        for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80; ++back) {
            --end;
        }
        body = body.substr(0, end);
    }
    std::string text = to_utf8_lossy(body);
    if (cut) text += " [...]";
    return text;
}

// For a 404 the two forms read "context (404 Not Found): body" and "context: HTTP 404 Not Found -
// body".
Error http_status_error(std::string_view context, const HttpResponse& response, StatusTextForm form) {
    const std::string status = http_status_text(response.status);
    if (form == StatusTextForm::Parenthesised) {
        return Error(fmt::format("{} ({}): {}", context, status, http_error_body(response)));
    }
    return Error(fmt::format("{}: HTTP {} - {}", context, status, http_error_body(response)));
}

// Makes `length` bytes of an open file, from `offset` on, the request's streamed body. The
// descriptor is borrowed and must stay open until the request is done. If reading fails, the exact
// cause is left in `read_error`, when given, because send reports only that the body could not be
// read.
void set_file_body(HttpRequest& request, int fd, std::uint64_t offset, std::uint64_t length,
                   std::shared_ptr<std::optional<Error>> read_error) {
    struct Cursor {
        int fd;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t done = 0;
    };
    // Shared by the reader and the seek function, so a rewind moves the next read. Copies of the
    // request share it too and therefore cannot be sent at the same time.
    auto cursor = std::make_shared<Cursor>(Cursor{fd, offset, length});
    request.body.clear();
    request.body_size = length;
    request.body_reader = [cursor, read_error](char* buffer, std::size_t size) -> std::size_t {
        const std::uint64_t left = cursor->length - cursor->done;
        if (left == 0) return 0;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
        for (;;) {
            // pread leaves the descriptor's own position alone, so several requests can read
            // different ranges of one file. Fewer bytes than wanted are fine, as libcurl asks
            // again.
            const ssize_t got = ::pread(cursor->fd, buffer, want, static_cast<off_t>(cursor->offset + cursor->done));
            if (got > 0) {
                cursor->done += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (got < 0 && errno == EINTR) continue;
            // A result of 0 with bytes still due means the file is shorter than the length already
            // announced to the server, so the upload must fail rather than end early.
            Error error(got == 0 ? std::string("early eof") : errno_text(errno));
            if (read_error) *read_error = error;
            // on_read catches this and aborts the transfer.
            throw std::runtime_error(error.message());
        }
    };
    request.body_seek = [cursor](std::uint64_t to) {
        // `to` counts from the start of the range, not of the file. Seeking to exactly `length` is
        // allowed and leaves nothing to read.
        if (to > cursor->length) return false;
        cursor->done = to;
        return true;
    };
}

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_unreserved(unsigned char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Writes one byte as "%" and two upper-case hex digits, so 0x2F becomes "%2F".
void percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

bool is_path_segment_id(std::string_view id) noexcept {
    // "." and ".." are refused because they would name another level of the path, and an empty id
    // or a "/" would change the number of segments. A name such as "..." passes.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

// Judges the Content-Length of an answer against `limit`. The names must already be lower case, as
// on_header stores them. Without the header the default result is returned, and the caller has to
// count the bytes as they come.
AnnouncedLength announced_body_length(const HttpHeaders& headers, std::uint64_t limit) {
    const HttpHeaders::value_type* announced = nullptr;
    for (const auto& header : headers) {
        if (header.first != "content-length") continue;
        // A second Content-Length is refused even if it repeats the same number.
        if (announced != nullptr) return {AnnouncedLength::Kind::Refused};
        announced = &header;
    }
    if (announced == nullptr) return {};
    const std::string& text = announced->second;
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t length = 0;
    // With a limit of 100, "100" is within it and "101" is refused. An empty text, "+5" and "5, 5"
    // fail the digit check, and a number too large for 64 bits fails in from_chars.
    if (!plain || std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc() || length > limit) {
        return {AnnouncedLength::Kind::Refused};
    }
    return {AnnouncedLength::Kind::Within, length};
}

// Sends a request whose body may be at most `limit` bytes, yet keeps the status and headers when
// the body is too long or breaks off. It works on its own copy of the request and replaces the
// start, chunk and body-limit settings in it. An error comes back only if no final answer had
// begun.
Result<LimitedHttpResponse, HttpError> send_with_body_limit(const HttpClient& client, HttpRequest request,
                                                            std::size_t limit) {
    // The status and headers as they arrive: a body that breaks off later
    // still leaves the request answered.
    std::optional<HttpResponse> started;
    std::string body;
    bool over_limit = false;
    request.on_response_start = [&](long status, const HttpHeaders& headers) {
        started.emplace();
        started->status = status;
        started->headers = headers;
        const AnnouncedLength announced = announced_body_length(headers, limit);
        if (announced.kind == AnnouncedLength::Kind::Refused) {
            over_limit = true;
            return false;
        }
        // The announced length is at most `limit` here, so the reservation is bounded by it.
        if (announced.kind == AnnouncedLength::Kind::Within) body.reserve(static_cast<std::size_t>(announced.bytes));
        return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        // `body` never grows past `limit`, so the subtraction cannot wrap. This check also covers
        // answers that announce no length.
        if (chunk.size() > limit - body.size()) {
            over_limit = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    request.max_body_bytes.reset();
    request.keep_body_head = false;
    auto sent = client.send(request);
    if (sent) {
        // The chunk callback took the bytes, so the response's own body is empty until they are
        // moved in here.
        sent->body = std::move(body);
        return LimitedHttpResponse{std::move(sent).value(), true, false};
    }
    if (!started) return unexpected(std::move(sent).error());
    // Longer than the limit, or broken off: answered, without a body.
    return LimitedHttpResponse{std::move(*started), false, over_limit};
}

// Escapes each byte outside letters, digits and "-._~", so "a b/c" becomes "a%20b%2Fc" and stays
// one segment. A multi-byte UTF-8 character is escaped byte by byte.
std::string url_encode_path_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            percent(out, c);
        }
    }
    return out;
}

// Uses the form encoding for query values, which differs from the path form: a blank becomes "+",
// "*" stays and "~" is escaped. "a b~" gives "a+b%7E".
std::string url_encode_query(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            percent(out, c);
        }
    }
    return out;
}

std::string redact_url(std::string_view url) {
    const auto end = url.find_first_of("?#");
    std::string out(url.substr(0, end));
    if (const auto user_info = user_info_of(out)) out.erase(out.find("://") + 3, user_info->size() + 1);
    return out;
}

// Asks libcurl's own parser, so that the decision rests on the same reading of the address that
// the transfer would use.
bool url_has_user_info(std::string_view url) {
    struct UrlDeleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return false;
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        // The library cannot read it either; a plain look at the authority decides.
        return user_info_of(text).has_value();
    }
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        char* value = nullptr;
        const CURLUcode code = curl_url_get(parsed.get(), part, &value, 0);
        if (value != nullptr) curl_free(value);
        // The parser answers OK only for a part that is present, so one hit among the three is
        // enough.
        if (code == CURLUE_OK) return true;
    }
    return false;
}

namespace {
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part, unsigned flags) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, part, &raw, flags);
    // Takes ownership before the check below, so the string is freed on each way out.
    std::unique_ptr<char, decltype(&curl_free)> text(raw, &curl_free);
    if (code != CURLUE_OK || raw == nullptr) return std::nullopt;
    return std::string(text.get());
}
}  // namespace

// Splits an address the way libcurl reads it. The NUL check is needed because the parser takes a C
// string and would silently read only the part before the NUL.
Result<CurlUrl> read_url_with_curl(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return fail("URL contains a NUL byte");
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed) return fail("out of memory");
    const std::string text(url);
    // The flag admits schemes that libcurl cannot transfer, since the address is only being read
    // here.
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        return fail(curl_url_strerror(code));
    }
    CurlUrl out;
    out.scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME, 0).value_or("");
    out.host = curl_url_part(parsed.get(), CURLUPART_HOST, 0);
    out.port = curl_url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Without a decoding flag the path keeps its percent escapes.
    out.path = curl_url_part(parsed.get(), CURLUPART_PATH, 0);
    return out;
}

namespace {
// Decodes into `out`; false at a malformed escape when `strict`.
bool decode_percent_into(std::string_view text, bool plus_is_blank, bool strict, std::string& out) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            out += ' ';
            continue;
        }
        if (c == '%') {
            // Both digits must lie inside the text, so "100%" and "%4" count as malformed. In
            // "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter "A".
            const int hi = i + 2 < text.size() ? ascii_hex_value(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? ascii_hex_value(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own step moves past the "%". Decoded text is
                // not scanned again, so "%2541" gives "%41".
                i += 2;
                continue;
            }
            if (strict) return false;
        }
        // Without `strict`, a "%" that begins no valid escape is kept as it stands, and the
        // characters after it are read as ordinary text.
        out += c;
    }
    return true;
}
}  // namespace

// Cannot fail: malformed escapes stay in the result, so "50%+x" with `plus_is_blank` gives "50%
// x".
std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    decode_percent_into(text, plus_is_blank, /*strict=*/false, out);
    return out;
}

// Returns nothing at all if one escape is malformed, so a caller never sees a partly decoded text.
// A "+" stays a "+".
std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    if (!decode_percent_into(text, /*plus_is_blank=*/false, /*strict=*/true, out)) return std::nullopt;
    return out;
}

}  // namespace brindlex
