// The embedded page table: every file of src/renderer, built into the
// executable as one raw Brotli stream per file, with the script hashes that
// go into a page's content security policy when it is served.
//
// The static data is produced at build time by tools/gen_page_table and lives
// in the library brindlex_pages, which also defines embedded_page_table().
// brindlex_platform itself carries no page data: the executable and the tests
// link brindlex_pages.
//
// answer_page_request() is the one place where a window's request on the page
// origin is answered (fallback chain, style nonces, policy header, MIME type);
// the GTK shell and the tests both go through it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brindlex::platform {

// The attribute value that the page build gives every inline <style> element
// (nonce="__BRINDLEX_STYLE_NONCE__"); each occurrence is replaced by a fresh
// random number when the page is served.
inline constexpr std::string_view kNoncePlaceholder = "__BRINDLEX_STYLE_NONCE__";

enum class CspHashKind { Script, Style };

// One hash source as it goes into the policy: "'sha256-<base64>'".
struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string_view source;
    friend bool operator==(const CspHash&, const CspHash&) = default;
};

// --- The static data, as the generated source lays it out.
struct PageFileData {
    std::string_view key;                  // "/overlay.html"
    std::span<const std::uint8_t> brotli;  // one raw Brotli stream
};
struct PageHashData {
    std::string_view key;  // a page's key
    std::span<const CspHash> hashes;  // the hashes of its inline scripts
};
struct PageTableData {
    std::span<const PageFileData> files;
    std::span<const CspHash> global_hashes;  // one per page-script file
    std::span<const PageHashData> page_hashes;  // one entry per page
};

class PageTable {
public:
    // `data` must outlive the table (static data in practice).
    explicit PageTable(PageTableData data);

    // The file's decompressed bytes; absent for an unknown key or a stream
    // that does not decompress. Every call decompresses into a new buffer.
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;
    // The global script hashes followed by the page's own (the global list
    // alone for a key the per-page map lacks).
    std::vector<CspHash> page_hashes(std::string_view key) const;

private:
    PageTableData data_;
    std::unordered_map<std::string_view, std::size_t> files_;
    std::unordered_map<std::string_view, std::size_t> pages_;
};

// The table built into this executable (defined in the generated source of
// brindlex_pages).
const PageTable& embedded_page_table();

// --- Content security policy: ordered directives, each with ordered sources.
struct CspDirective {
    std::string name;  // "script-src"
    std::vector<std::string> sources;
    friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

struct ContentSecurityPolicy {
    std::vector<CspDirective> directives;

    // "default-src 'self'; script-src 'self'; ...": each directive followed by
    // its sources separated by single spaces, directives separated by "; ".
    std::string text() const;
    const CspDirective* find(std::string_view name) const;
    CspDirective* find(std::string_view name);
    friend bool operator==(const ContentSecurityPolicy&, const ContentSecurityPolicy&) = default;
};

// --- Answering a request on the page origin.
struct PageResponse {
    int status = 200;  // 200, or 404 when not even the fallback page exists
    std::string mime;  // "text/html", "text/javascript", "image/png", ...
    std::string body;
    // Response headers; a page carries "Content-Security-Policy".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;  // the table key that was served (empty on 404)

    const std::string* header(std::string_view name) const;
};

// Answers the request whose address has the path `raw_path` ("/replay/",
// "/overlay.html"; anything from a "?" or "#" on is ignored):
//   1. drop one trailing "/", percent-decode, drop the leading "/";
//   2. empty → "/index.html"; else "/p", "/p.html", "/p/index.html",
//      "/index.html" (each miss logged at debug level); none → 404;
//   3. a page (".html") gets a fresh random 64-bit nonce for every
//      placeholder, and the configured policy extended with those nonces
//      (style-src) and the page's script hashes (script-src), "'self'" first
//      in a directive that receives anything;
//   4. the MIME type from the content's signature (PNG), else the extension.
PageResponse answer_page_request(const PageTable& table, std::string_view raw_path,
                                 const ContentSecurityPolicy& configured);

// The configured policy extended for one served page (step 3 above).
ContentSecurityPolicy extend_policy(const ContentSecurityPolicy& configured,
                                    const std::vector<CspHash>& hashes,
                                    const std::vector<std::uint64_t>& style_nonces);

// The MIME type of a file: the content's signature first, then the key's extension.
std::string_view page_mime_type(std::string_view key, std::string_view content);

}  // namespace brindlex::platform
