/*
 * Serves local files to the pages over HTTP on 127.0.0.1. start() creates the token, binds a free
 * port and runs the listener on its own thread; set_scope() then says which folders may be read,
 * and until it is called no file is. One pre-routing handler answers each request itself: it
 * checks host, method, token and path, resolves the path, matches it against the scope, opens the
 * file and describes the answer as segments, which write_segments() streams. The scope is shared
 * between threads under a mutex.
 */
#include "platform/asset_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <httplib.h>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace brindlex::platform {

namespace {

constexpr const char* kTarget = "brindlex_lib::asset_server";
// Bounds the work one header can ask for: at the limit an answer has 32 part headers, 32 slices
// and one end text, 65 segments. A 33rd range makes the header ignored and the whole file is sent.
constexpr std::size_t kMaxRanges = 32;

// An open file, closed when the last answer that reads it is done.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, and the second close could hit a file opened
    // in between. Sharing goes through shared_ptr instead.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// Percent-decodes a path; a malformed escape or a NUL byte is refused.
std::optional<std::string> decode_asset_path(std::string_view in) {
    auto out = percent_decode_strict(in);
    // C file functions stop at a NUL, so a name containing one could be checked as one path and
    // opened as another.
    if (!out || out->find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// Looks at every byte even after a difference, so the time taken does not show how much of a token
// was right. Only a wrong length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The whole text must be digits: a sign, an inner space or a value beyond 64 bits gives nullopt.
// Leading zeros are accepted.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The answer's body: literal texts and file slices, in order.
struct Segment {
    // A length of 0 marks a text segment, so an empty file slice cannot be expressed and must not
    // be added.
    std::string text;  // used when `length` is 0
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::uint64_t segment_size(const Segment& s) { return s.length > 0 ? s.length : s.text.size(); }

// Writes the window [offset, offset + length) of the segments into `sink`.
bool write_segments(const std::vector<Segment>& segments, int fd, std::size_t offset, std::size_t length,
                    httplib::DataSink& sink) {
    std::uint64_t pos = 0;
    // Example: a 100-byte text followed by a 1000-byte slice, window offset 50 and length 100. The
    // text gives its bytes 50 to 99, want_begin moves to 100, and the slice then gives its first
    // 50 bytes.
    std::uint64_t want_begin = offset;
    const std::uint64_t want_end = offset + length;
    char buffer[64 * 1024];
    for (const auto& seg : segments) {
        const std::uint64_t size = segment_size(seg);
        const std::uint64_t seg_begin = pos;
        const std::uint64_t seg_end = pos + size;
        pos = seg_end;
        if (seg_end <= want_begin) continue;
        if (seg_begin >= want_end) break;
        std::uint64_t from = want_begin - seg_begin;
        const std::uint64_t to = std::min(seg_end, want_end) - seg_begin;
        if (seg.length == 0) {
            if (!sink.write(seg.text.data() + from, to - from)) return false;
        } else {
            while (from < to) {
                const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, to - from));
                // pread takes an absolute position, so no seek state carries over from one call to
                // the next. A short read is normal: `from` advances by what arrived and the loop
                // asks for the rest.
                const ssize_t n = ::pread(fd, buffer, chunk, static_cast<off_t>(seg.offset + from));
                if (n <= 0) return false;  // the file shrank or failed: end the answer
                if (!sink.write(buffer, static_cast<std::size_t>(n))) return false;
                from += static_cast<std::uint64_t>(n);
            }
        }
        // Moves the start to where this segment ended. Without it, want_begin would lie before the
        // next segment and the unsigned subtraction for `from` would wrap.
        want_begin = std::min(seg_end, want_end);
    }
    return true;
}

}  // namespace

// There are three outcomes: a header that is malformed or in another unit is ignored and means the
// whole file; a well-formed one that touches no byte is unsatisfiable; otherwise the ranges are
// returned in request order, clipped to the size and not merged. For 1000 bytes, "bytes=900-"
// gives 900 to 999 and "bytes=1000-" is unsatisfiable.
RangeRequest parse_range_header(std::string_view value, std::uint64_t size) {
    RangeRequest whole;
    value = trim(value);
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() < kUnit.size()) return whole;
    for (std::size_t i = 0; i < kUnit.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != kUnit[i]) return whole;
    }
    value.remove_prefix(kUnit.size());

    RangeRequest out;
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = value.find(',');
        std::string_view spec = trim(value.substr(0, comma));
        if (++count > kMaxRanges) return whole;
        const std::size_t dash = spec.find('-');
        // One bad entry discards the whole header. This also catches a trailing comma, which
        // leaves an empty last entry.
        if (dash == std::string_view::npos) return whole;
        const std::string_view a = trim(spec.substr(0, dash));
        const std::string_view b = trim(spec.substr(dash + 1));
        if (a.empty()) {
            // Suffix: the last n bytes.
            auto n = parse_u64(b);
            if (!n) return whole;
            // With size 1000, "-200" gives 800 to 999 and "-5000" is cut to 0 to 999. "-0" is
            // valid but selects nothing, and the size test keeps size - 1 from wrapping for an
            // empty file.
            if (*n > 0 && size > 0) out.ranges.push_back({size - std::min(*n, size), size - 1});
        } else {
            auto first = parse_u64(a);
            if (!first) return whole;
            std::optional<std::uint64_t> last;
            if (!b.empty()) {
                last = parse_u64(b);
                // A range that runs backwards, such as "5-2", is malformed, not merely
                // unsatisfiable.
                if (!last || *last < *first) return whole;
            }
            // first < size implies that size is at least 1, so size - 1 cannot wrap. An end past
            // the file is clipped: "900-5000" of 1000 bytes becomes 900 to 999.
            if (*first < size) out.ranges.push_back({*first, std::min(last.value_or(size - 1), size - 1)});
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    out.kind = out.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Ranges;
    return out;
}

std::string resolve_scope_pattern(std::string_view pattern) {
    namespace fs = std::filesystem;
    const fs::path p{std::string(pattern)};
    fs::path prefix;
    fs::path rest;
    bool in_rest = false;
    for (const auto& part : p) {
        const std::string s = part.string();
        // From the first component with a glob character on, everything stays as written, even
        // later plain names, because such a part names no single file to resolve.
        if (!in_rest && s.find_first_of("*?[") != std::string::npos) in_rest = true;
        (in_rest ? rest : prefix) /= part;
    }
    std::error_code ec;
    // The weak form accepts folders that do not exist yet: it resolves the part that exists and
    // normalises the remainder.
    fs::path resolved = fs::weakly_canonical(prefix, ec);
    if (ec || resolved.empty()) resolved = prefix.lexically_normal();
    if (rest.empty()) return resolved.string();
    std::string out = resolved.string();
    if (out.empty() || out.back() != '/') out += '/';
    return out + rest.string();
}

std::string_view asset_mime_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // "Clip.MP4" is looked up as ".mp4". The unsigned char parameter matters because tolower is
    // undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".webm", "video/webm"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
        {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"}, {".ogg", "video/ogg"},
        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},
        {".webp", "image/webp"}, {".gif", "image/gif"},   {".json", "application/json"},
        {".txt", "text/plain"},  {".vtt", "text/vtt"},
    };
    for (const auto& [e, mime] : kTypes) {
        if (e == ext) return mime;
    }
    return "application/octet-stream";
}

struct AssetServer::Impl {
    httplib::Server server;
    std::thread thread;
    // Guards `scope` alone, which set_scope() may replace while a request is being matched. `host`
    // needs no lock: it is written before the listener thread starts and only read afterwards.
    std::mutex scope_mutex;
    PathScope scope;  // patterns already resolved
    std::string host;  // "127.0.0.1:<port>"
    std::once_flag stopped;
};

AssetServer::AssetServer(Passkey, std::string token) : token_(std::move(token)), impl_(std::make_unique<Impl>()) {}

// The listener thread and the handler use a plain pointer to this object, so the thread has to be
// joined before the members go away.
AssetServer::~AssetServer() { stop(); }

void AssetServer::stop() {
    if (!impl_) return;
    // Makes an explicit stop() followed by the destructor harmless; a second caller at the same
    // moment waits until the first has joined. It must not be called on the listener thread, which
    // cannot join itself.
    std::call_once(impl_->stopped, [this] {
        impl_->server.stop();
        if (impl_->thread.joinable()) impl_->thread.join();
    });
}

std::string AssetServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

// The path should be absolute, since the handler answers 400 to one that does not begin with a
// slash. Neither existence nor scope is checked here; the request finds that out.
std::string AssetServer::url_for(const std::filesystem::path& path) const {
    return fmt::format("{}/{}/{}", origin(), token_, url_encode_path_segment(path.string()));
}

void AssetServer::set_scope(const PathScope& scope) {
    std::vector<std::string> resolved;
    // Resolving touches the file system, so it is done before taking the lock and requests do not
    // wait for the disk. Links are followed once, now: a folder relinked later needs another
    // set_scope().
    for (const auto& pattern : scope.patterns()) resolved.push_back(resolve_scope_pattern(pattern));
    std::lock_guard<std::mutex> l(impl_->scope_mutex);
    impl_->scope = PathScope(std::move(resolved));
}

Result<std::shared_ptr<AssetServer>> AssetServer::start() {
    std::string token = uuid_v4();
    token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
    auto self = std::make_shared<AssetServer>(Passkey{}, std::move(token));
    Impl& impl = *self->impl_;
    // The handler and the thread get a plain pointer because a shared_ptr stored inside the server
    // would keep the object alive in a cycle, and its destructor would not run.
    AssetServer* raw = self.get();

    impl.server.set_keep_alive_timeout(5);
    impl.server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
        Impl& im = *raw->impl_;
        // We answer byte ranges ourselves; the library must not apply them again.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Set before the checks, so that refusals carry it as well. The pages have another origin
        // than this server and could not read even the status without it.
        res.set_header("Access-Control-Allow-Origin", std::string(kPageOrigin));

        if (req.get_header_value("Host") != im.host) {
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        // A preflight is answered before the token and path are looked at, so its 204 says nothing
        // about the file.
        if (req.method == "OPTIONS") {
            res.status = 204;
            res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
            res.set_header("Access-Control-Allow-Headers", "Range");
            res.set_header("Access-Control-Max-Age", "600");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD, OPTIONS");
            return httplib::Server::HandlerResponse::Handled;
        }

        // "/<token>/<encoded path>", without query or fragment.
        std::string_view target = req.target;
        // The target is still percent-encoded at this point. A question mark in a file name
        // arrives as "%3F" and survives the cut; decoding first would chop the name there.
        target = target.substr(0, target.find_first_of("?#"));
        if (target.empty() || target.front() != '/') {
            res.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        target.remove_prefix(1);
        const std::size_t slash = target.find('/');
        // A missing second slash and a wrong token get the same 404, so the answer does not tell
        // them apart.
        if (slash == std::string_view::npos || !constant_time_equal(target.substr(0, slash), raw->token_)) {
            res.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        // Everything after the token's slash is the path: "%2Fhome%2Fu%2Fa.mp4" becomes
        // "/home/u/a.mp4". It is decoded exactly once.
        auto decoded = decode_asset_path(target.substr(slash + 1));
        if (!decoded || decoded->empty() || decoded->front() != '/') {
            res.status = 400;
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::filesystem::path requested{*decoded};

        // Resolve before matching: symlinks and ".." cannot lead out of an
        // allowed folder. A missing file is matched by its resolved parent.
        std::error_code ec;
        std::filesystem::path resolved = std::filesystem::canonical(requested, ec);
        // Kept now because the next call reuses `ec`. A path that canonical() cannot resolve for
        // whatever reason is still matched against the scope, but is not opened.
        const bool exists = !ec;
        if (!exists) resolved = std::filesystem::weakly_canonical(requested, ec);
        if (ec) resolved = requested.lexically_normal();
        bool allowed;
        {
            std::lock_guard<std::mutex> l(im.scope_mutex);
            allowed = im.scope.allows(resolved);
        }
        // Comes before the open, so a path outside the scope gets 403 whether or not the file
        // exists.
        if (!allowed) {
            BRX_WARN(kTarget, "asset protocol not configured to allow the path: {}", requested.string());
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only regular files are served. Opening without blocking (a FIFO
        // would wait for a writer forever) and without following a link
        // swapped in since the path was resolved, then checking the type of
        // what was opened, leaves no gap between the check and the read.
        const int fd = exists ? ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW) : -1;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // No OpenFile owns the descriptor yet, so this way out has to close it by hand.
            if (fd >= 0) ::close(fd);
            BRX_WARN(kTarget, "File does not exist at path: {}", requested.string());
            res.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        // From here on the descriptor closes itself, on the early returns as well. It is shared
        // because the content provider below is stored as a copyable function object, which a
        // non-copyable OpenFile cannot be part of directly.
        auto file = std::make_shared<OpenFile>(fd);
        // Ranges, headers and total all use this one size. If the file grows meanwhile, the answer
        // still ends where it was announced; if it shrinks, write_segments() breaks it off.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::string mime(asset_mime_type(resolved));

        res.set_header("Accept-Ranges", "bytes");
        res.set_header("Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range");
        res.set_header("Cache-Control", "no-store");

        std::vector<Segment> segments;
        std::string content_type = mime;
        const RangeRequest range = req.has_header("Range") ? parse_range_header(req.get_header_value("Range"), size)
                                                           : RangeRequest{};
        switch (range.kind) {
            case RangeRequest::Kind::Whole:
                res.status = 200;
                // An empty file adds no segment, because a length of 0 would mean text; the answer
                // then takes the empty-body way below.
                if (size > 0) segments.push_back({{}, 0, size});
                break;
            case RangeRequest::Kind::Unsatisfiable:
                res.status = 416;
                res.set_header("Content-Range", fmt::format("bytes */{}", size));
                return httplib::Server::HandlerResponse::Handled;
            case RangeRequest::Kind::Ranges:
                res.status = 206;
                // A single range is sent as plain bytes with its position in Content-Range.
                // Several need a multipart body, in which each part names its own position.
                if (range.ranges.size() == 1) {
                    const ByteRange& r = range.ranges.front();
                    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
                    segments.push_back({{}, r.first, r.length()});
                } else {
                    // A fresh random boundary is used for each answer, so that the file's own
                    // bytes are not taken for a delimiter.
                    std::string boundary = uuid_v4();
                    boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
                    content_type = "multipart/byteranges; boundary=" + boundary;
                    for (const ByteRange& r : range.ranges) {
                        // The leading line break ends the previous part's data and belongs to the
                        // delimiter. Each header text is followed directly by its slice.
                        segments.push_back({fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                                        boundary, mime, r.first, r.last, size)});
                        segments.push_back({{}, r.first, r.length()});
                    }
                    segments.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
                }
                break;
        }

        std::uint64_t total = 0;
        // This sum becomes the announced body length, so it must equal what write_segments()
        // produces to the byte, delimiters included.
        for (const auto& s : segments) total += segment_size(s);
        if (total == 0) {
            res.set_content("", content_type);
            return httplib::Server::HandlerResponse::Handled;
        }
        res.set_content_provider(
            static_cast<std::size_t>(total), content_type,
            [file, segments = std::move(segments)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The library asks for the body piece by piece, and each call finds its place from
                // the offset alone. The captured `file` keeps the descriptor open until the
                // provider is destroyed; returning false ends the answer early.
                return write_segments(segments, file->fd, offset, length, sink);
            });
        return httplib::Server::HandlerResponse::Handled;
    });

    // The system picks the port, so addresses built by url_for() are valid only for this server's
    // lifetime.
    const int port = impl.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("Failed to bind the local asset server to 127.0.0.1");
    self->port_ = static_cast<std::uint16_t>(port);
    // Has to be set before the thread starts, as the handler compares the Host header with it
    // without a lock.
    impl.host = fmt::format("127.0.0.1:{}", port);
    impl.thread = std::thread([raw] { raw->impl_->server.listen_after_bind(); });
    // stop() only ends a server that is already listening: wait for that, so
    // that a server stopped right after its start cannot keep running.
    for (int i = 0; i < 5000 && !impl.server.is_running(); ++i) {
        // Up to 5000 waits of a millisecond each give the listener about five seconds to come up
        // before the start counts as failed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!impl.server.is_running()) return fail("The local asset server did not start");
    return self;
}

}  // namespace brindlex::platform
