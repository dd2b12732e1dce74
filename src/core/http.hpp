// The one HTTP client wrapper (libcurl). Each owner builds its client once
// with its own total and connect time-outs; requests of one client reuse
// connections. Bodies can be streamed both ways, with progress and cancel.
//
// Every request carries the client's user agent, never an
// "Expect: 100-continue" header and never a default form Content-Type.
// Redirects are followed only when asked, and never for a request that
// carries an Authorization header. An address with user information
// ("user:password@") is refused: the library would send it as Basic
// authorisation; so is one holding a NUL byte, which the library would read
// only up to the NUL. Error texts name the URL without its user information and
// query string, which may hold credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/version.hpp"

namespace brindlex {

inline constexpr std::string_view kUserAgent = "Brindlex-Desktop/" BRINDLEX_VERSION;  // the version of core/version.hpp

struct HttpClientOptions {
    // Whole request, from connect to the last body byte; zero means none.
    std::chrono::milliseconds total_timeout{0};
    // Connection set-up; empty means the library's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::string user_agent{kUserAgent};
    // Certificate authorities to trust in place of the system's (a PEM file;
    // a test's own authority). Empty: the system's.
    std::string ca_file;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent as given; a value with a line break is refused.
    HttpHeaders headers;
    // The body, held in memory...
    std::string body;
    // ...or streamed: called for up to `size` bytes into `buffer`, returns how
    // many it wrote (0 at the end). `body_size` is then the exact length
    // (without it the body goes chunked). An exception thrown by the reader
    // ends the request with an error of kind Other.
    std::function<std::size_t(char* buffer, std::size_t size)> body_reader;
    std::optional<std::uint64_t> body_size;
    // Lets a streamed body start over from `offset` (the library resends a
    // body on a fresh connection when a reused one was closed under it);
    // returns false when it cannot. Without it such a resend fails.
    std::function<bool(std::uint64_t offset)> body_seek;
    // Called with (bytes sent, bytes to send) as the upload goes; return
    // false to cancel the request. `total` is 0 for a streamed body of
    // unknown size.
    std::function<bool(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
    // Streams the answer's body instead of keeping it; return false to cancel.
    std::function<bool(std::string_view chunk)> on_body_chunk;
    // Called once with the final answer's status and headers (names in lower
    // case) as soon as its headers have ended, before any body byte is
    // waited for; return false to cancel.
    std::function<bool(long status, const HttpHeaders& headers)> on_response_start;
    // Requests that carry an Authorization header never follow redirects.
    bool follow_redirects = false;
    // Neither the address nor a redirect may leave https.
    bool https_only = false;
    // Overrides the client's total time-out for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Bounds the answer's body kept in `HttpResponse::body` (a streamed body
    // is the callback's to bound). A success answer (2xx) with a longer body
    // ends the request with an error, unless `keep_body_head` (at once when
    // its headers end, when they announce a length `announced_body_length`
    // refuses); any other
    // answer, and with `keep_body_head` every answer, keeps its first
    // `max_body_bytes` bytes, is marked `body_truncated`, and the rest is
    // not read.
    std::optional<std::size_t> max_body_bytes;
    bool keep_body_head = false;
    // A stop request ends the request with an error of kind Cancelled (a
    // waiting transfer notices it within about a second).
    std::stop_token stop;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names in lower case, in the order received
    std::string body;     // empty when the body was streamed
    // Only the first `HttpRequest::max_body_bytes` of the body were kept.
    bool body_truncated = false;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status < 300; }
};

// Connect: the connection could not be made (name lookup, refused, TLS
// handshake). Timeout: the total or the connect time-out ran out. Cancelled:
// a progress or body callback asked to stop. Other: everything else.
enum class HttpErrorKind { Connect, Timeout, Cancelled, Other };

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;  // "error sending request for url (...): ..."
    Error to_error() const { return Error(message); }
};

class HttpClient {
    struct Passkey {};

public:
    // Builds a client; fails when the library cannot be set up.
    static Result<std::shared_ptr<HttpClient>> build(const HttpClientOptions& options);

    HttpClient(Passkey, HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and waits for the whole answer. Any status is a
    // response; only transport failures are errors. Safe from many threads.
    Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

    const HttpClientOptions& options() const { return options_; }

private:
    struct Impl;
    HttpClientOptions options_;
    std::unique_ptr<Impl> impl_;
};

// What an answer's headers announce of its body's length, against a bound:
// nothing (no Content-Length), a length within the bound, or a refusal: a
// length above it, or a Content-Length that is not one plain number (given
// twice, a list, signed, beyond 64 bits), which no body can be trusted to
// end at. The refusal is decided when the headers end, before any body byte
// is waited for.
struct AnnouncedLength {
    enum class Kind { None, Within, Refused };
    Kind kind = Kind::None;
    std::uint64_t bytes = 0;  // Within only
};
AnnouncedLength announced_body_length(const HttpHeaders& headers, std::uint64_t limit);

// An answer whose body was kept as it arrived, up to a limit.
struct LimitedHttpResponse {
    HttpResponse response;  // the body is empty when it was not read whole
    bool body_complete = false;
    // Why a body was not read whole: it was longer than the limit (announced
    // or as it arrived); otherwise it broke off.
    bool body_over_limit = false;
};

// Sends `request` (whose own response-start and body callbacks and body
// bound are replaced) and keeps at most `limit` bytes of the answer's body.
// A body whose announced length is refused (`announced_body_length`: over
// the limit, or no one plain number) is not read at all, and not waited
// for: the request ends when the headers do and counts as over the limit;
// otherwise the buffer is reserved once at the announced length
// and reading stops as soon as the body would exceed the limit. Once the
// answer's status has arrived the request counts as answered: a body beyond
// the limit (`body_over_limit`), or one that breaks off, leaves
// `body_complete` false and the body empty. Errors are failures before the
// status arrived.
Result<LimitedHttpResponse, HttpError> send_with_body_limit(const HttpClient& client, HttpRequest request,
                                                            std::size_t limit);

// A status as error texts show it: the number, a blank and the standard
// reason phrase ("404 Not Found"); "<unknown status code>" after a number
// without one.
std::string http_status_text(long status);

// At most this much of an answer's body goes into an error text.
inline constexpr std::size_t kErrorBodyTextLimit = 4096;

// An answer's body as error texts show it: decoded as UTF-8 (invalid
// sequences replaced), cut after `kErrorBodyTextLimit` bytes (at a character
// boundary) and then marked " [...]".
std::string http_error_body(const HttpResponse& response);

// How an unsuccessful answer is put after a context sentence.
enum class StatusTextForm {
    Dash,           // "{context}: HTTP {status} - {body}"
    Parenthesised,  // "{context} ({status}): {body}"
};
// The one error text of an unsuccessful answer: the context, the status with
// its reason phrase and the body as `http_error_body` gives it.
Error http_status_error(std::string_view context, const HttpResponse& response,
                        StatusTextForm form = StatusTextForm::Dash);

// Streams `length` bytes of an open file, from `offset` on, as the request
// body: read with pread(2) piece by piece as the request goes, so memory stays
// flat whatever the length and several requests may share one descriptor.
// The length goes out as Content-Length, and the body can start over. A read
// error, or an end of file before `length` bytes, ends the request with an
// error; the I/O error ("early eof" for a file that became shorter) is then
// kept in `*read_error` when one is given. The descriptor must stay open
// until the request has returned.
void set_file_body(HttpRequest& request, int fd, std::uint64_t offset, std::uint64_t length,
                   std::shared_ptr<std::optional<Error>> read_error = nullptr);

// Percent-encodes one URL path segment: ASCII letters, digits, "-", ".", "_"
// and "~" stay, every other byte becomes "%XX" (upper-case hex).
std::string url_encode_path_segment(std::string_view segment);
// Whether an identifier that came from outside may stand in a URL path as
// one segment: not empty, not "." or "..", and without a "/" (which a
// server may decode before routing).
bool is_path_segment_id(std::string_view id) noexcept;
// Encodes a query name or value as application/x-www-form-urlencoded:
// ASCII letters, digits, "*", "-", ".", "_" stay, a blank becomes "+",
// every other byte "%XX".
std::string url_encode_query(std::string_view value);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it
// is. With `plus_is_blank` (form and query encoding) "+" becomes a blank.
std::string percent_decode(std::string_view text, bool plus_is_blank = false);
// The same, but a malformed escape refuses the whole text.
std::optional<std::string> percent_decode_strict(std::string_view text);
// The URL without its user information, query string and fragment, for
// error texts and logs.
std::string redact_url(std::string_view url);
// Whether the URL names user information ("user:password@" before its host).
bool url_has_user_info(std::string_view url);

// An absolute URL as libcurl reads it, which is what a request to it
// connects with: scheme and host as written (libcurl lower-cases the
// scheme, not the host), the port (the scheme's default when none is
// written; none for a scheme without one), and the path (dot segments
// resolved, as libcurl sends it).
struct CurlUrl {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::optional<std::string> path;
};
// Any scheme is read. Fails with libcurl's reason ("Bad scheme", ...); a
// text holding a NUL byte is refused, since libcurl would read it only up to
// that byte.
Result<CurlUrl> read_url_with_curl(std::string_view url);

}  // namespace brindlex
