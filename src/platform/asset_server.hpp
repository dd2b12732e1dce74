// The loopback HTTP server that lets pages show local media (recordings,
// thumbnails). WebKitGTK cannot play <video> from a custom scheme, while the
// same file from http://127.0.0.1 plays and seeks inside a page of a secure
// custom scheme, so local files go through this server.
//
//   http://127.0.0.1:<port>/<token>/<percent-encoded absolute path>
//
// - bound to 127.0.0.1 on an ephemeral port; the Host header must name
//   exactly that address and port (no DNS rebinding);
// - a per-run random token as the first path segment;
// - GET and HEAD (OPTIONS answers CORS preflight); other methods get 405;
// - the path is resolved (realpath) before it is matched against the allow
//   list, whose own folders are resolved too, so a symlink out of an allowed
//   folder is refused: 403, logged "asset protocol not configured to allow
//   the path: {}"; a missing file, or anything that is not a regular file
//   (a folder, a FIFO, a device): 404, logged "File does not exist at path: {}";
// - answers carry "Cache-Control: no-store": local media never lands in a cache;
// - byte ranges: one range 206 with Content-Range, several ranges one
//   multipart/byteranges answer, none satisfiable 416;
// - CORS: Access-Control-Allow-Origin is the page origin, so pages can read
//   the pixels of a video frame or an image (crossorigin="anonymous").
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "platform/app_context.hpp"

namespace httplib {
class Server;
}

namespace brindlex::platform {

// One byte range, both ends included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
    enum class Kind {
        Whole,          // no Range header, or one we do not understand (served whole)
        Ranges,         // at least one satisfiable range
        Unsatisfiable,  // none of the ranges lies inside the file
    };
    Kind kind = Kind::Whole;
    std::vector<ByteRange> ranges;
};

// Reads a Range header value ("bytes=0-99,200-", "bytes=-500") against a
// file of `size` bytes. Syntax that is not understood, another unit, or
// more than 32 ranges means the whole file. Ranges are clamped to the file.
RangeRequest parse_range_header(std::string_view value, std::uint64_t size);

// An allow-list pattern with the folder part before its first wildcard
// resolved (realpath of the longest existing prefix), so that a resolved
// request path can match it.
std::string resolve_scope_pattern(std::string_view pattern);

// The MIME type of a media file, by extension.
std::string_view asset_mime_type(const std::filesystem::path& path);

class AssetServer {
    struct Passkey {};

public:
    // Binds 127.0.0.1 on an ephemeral port and starts serving on threads of
    // its own. Nothing is served until set_scope() names what may be.
    static Result<std::shared_ptr<AssetServer>> start();

    AssetServer(Passkey, std::string token);
    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // "http://127.0.0.1:<port>": the CSP's local asset host.
    std::string origin() const;
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // The address of a local file (what convertFileSrc makes in pages).
    std::string url_for(const std::filesystem::path& path) const;

    // The folders that may be served (the AppContext's asset scope).
    void set_scope(const PathScope& scope);

    // Stops serving and joins the server thread (also done by the destructor).
    void stop();

private:
    struct Impl;
    std::string token_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brindlex::platform
