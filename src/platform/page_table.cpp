/*
 * Serves page files from a table of Brotli-compressed entries and builds the
 * Content-Security-Policy that goes with each HTML page. answer_page_request turns a request path
 * into candidate keys, takes the first one that PageTable can decompress and derives the MIME type
 * from it. For HTML it writes fresh nonces into the body, then extends the configured policy with
 * those nonces and the hashes known for that page. Body and header must come from the same call,
 * since the nonces in both have to match.
 */
#include "platform/page_table.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "core/http.hpp"
#include "core/log.hpp"

namespace brindlex::platform {
namespace {

constexpr std::string_view kLogTarget = "brindlex_lib::pages";

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Unpacks a complete stream, or returns nothing if it is damaged, cut short or empty.
std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::uint8_t buffer[16384];
    // The decoder advances next_in and available_in itself, so each turn continues where the last
    // one stopped. A 40000 byte page needs at least three turns, as one yields up to 16384 bytes.
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is examined, because the final successful turn can deliver
        // bytes too.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream make it malformed as well.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // The whole input was handed over at the start, so a request for more means the data
            // ends too early.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    // RAND_bytes returns 1 only on success; its other results, 0 and -1, both end the process.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        // No secure randomness: a predictable nonce would defeat the policy.
        BRX_ERROR(kLogTarget, "No secure random source for the style nonce");
        std::abort();
    }
    return value;
}

// Replaces every placeholder with a fresh number; returns the numbers.
std::vector<std::uint64_t> place_nonces(std::string& page) {
    std::vector<std::uint64_t> nonces;
    std::string out;
    std::size_t from = 0;
    // Positions refer to the unchanged page, and the search resumes behind each placeholder. With
    // P as the placeholder, "aPbPc" and the numbers 7 and 9 give "a7b9c" and return {7, 9}.
    for (std::size_t at = page.find(kNoncePlaceholder); at != std::string::npos;
         at = page.find(kNoncePlaceholder, from)) {
        const std::uint64_t nonce = random_nonce();
        nonces.push_back(nonce);
        out.append(page, from, at - from);
        out += std::to_string(nonce);
        from = at + kNoncePlaceholder.size();
    }
    // Without a placeholder the page is left untouched and nothing is copied.
    if (nonces.empty()) return nonces;
    out.append(page, from, std::string::npos);
    page = std::move(out);
    return nonces;
}

void add_sources(ContentSecurityPolicy& policy, std::string_view directive, const std::vector<std::string>& sources) {
    // With nothing to add, a directive that is absent stays absent, and default-src goes on
    // applying to it.
    if (sources.empty()) return;
    CspDirective* target = policy.find(directive);
    if (target == nullptr) {
        policy.directives.push_back(CspDirective{std::string(directive), {}});
        // Taken after push_back, which may move the directives to new memory.
        target = &policy.directives.back();
    }
    auto& list = target->sources;
    // A newly created directive overrides default-src, so without 'self' the page's own script or
    // style files would be blocked.
    if (std::find(list.begin(), list.end(), "'self'") == list.end()) list.insert(list.begin(), "'self'");
    for (const auto& source : sources) {
        // Skips sources already listed, such as a hash that is both global and the page's own.
        if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
    }
}

}  // namespace

PageTable::PageTable(PageTableData data) : data_(data) {
    // emplace keeps the first entry when a key occurs twice, so get() serves that one, while
    // keys() lists both.
    for (std::size_t i = 0; i < data_.files.size(); ++i) files_.emplace(data_.files[i].key, i);
    for (std::size_t i = 0; i < data_.page_hashes.size(); ++i) pages_.emplace(data_.page_hashes[i].key, i);
}

// Decompresses anew on each call, so the caller owns the text and may change it. An entry that
// does not decompress is logged and then looks the same as a missing one.
std::optional<std::string> PageTable::get(std::string_view key) const {
    const auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    auto bytes = decompress(data_.files[it->second].brotli);
    if (!bytes) BRX_WARN(kLogTarget, "The page file {} does not decompress", key);
    return bytes;
}

bool PageTable::contains(std::string_view key) const { return files_.contains(key); }

std::vector<std::string> PageTable::keys() const {
    std::vector<std::string> out;
    out.reserve(data_.files.size());
    for (const auto& file : data_.files) out.emplace_back(file.key);
    return out;
}

std::vector<CspHash> PageTable::page_hashes(std::string_view key) const {
    // The global hashes apply to each page, so an unknown key still gets them.
    std::vector<CspHash> out(data_.global_hashes.begin(), data_.global_hashes.end());
    if (const auto it = pages_.find(key); it != pages_.end()) {
        const auto& own = data_.page_hashes[it->second].hashes;
        out.insert(out.end(), own.begin(), own.end());
    }
    return out;
}

// Joins the directives into a header value, for example "default-src 'self'; style-src 'self'
// 'nonce-7'". A directive without sources is written as its bare name.
std::string ContentSecurityPolicy::text() const {
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (const auto& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
    for (const auto& directive : directives) {
        if (directive.name == name) return &directive;
    }
    return nullptr;
}

CspDirective* ContentSecurityPolicy::find(std::string_view name) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the const away is allowed because the object here is not const.
    return const_cast<CspDirective*>(std::as_const(*this).find(name));
}

const std::string* PageResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

ContentSecurityPolicy extend_policy(const ContentSecurityPolicy& configured, const std::vector<CspHash>& hashes,
                                    const std::vector<std::uint64_t>& style_nonces) {
    std::vector<std::string> script_sources;
    std::vector<std::string> style_sources;
    // The number must be written in decimal, just as place_nonces puts it into the page, or the
    // browser would not match the two.
    for (const auto nonce : style_nonces) style_sources.push_back("'nonce-" + std::to_string(nonce) + "'");
    for (const auto& hash : hashes) {
        (hash.kind == CspHashKind::Script ? script_sources : style_sources).emplace_back(hash.source);
    }
    // Works on a copy, so the nonces of one response do not pile up in the configured policy.
    ContentSecurityPolicy policy = configured;
    add_sources(policy, "script-src", script_sources);
    add_sources(policy, "style-src", style_sources);
    return policy;
}

std::string_view page_mime_type(std::string_view key, std::string_view content) {
    constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    // The content wins over the name, so a PNG stored under another extension is still served as
    // PNG. Content shorter than the signature simply does not match.
    if (content.substr(0, kPngSignature.size()) == kPngSignature) return "image/png";
    const std::size_t slash = key.rfind('/');
    // Cutting off the folders first keeps a dot in a folder name from being taken for an
    // extension: "/a.b/readme" has none.
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    // Lower case makes "/LOGO.SVG" match svg. The unsigned char parameter matters because
    // std::tolower is undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
        {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
        {"png", "image/png"},        {"svg", "image/svg+xml"},     {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"webp", "image/webp"},
        {"ico", "image/vnd.microsoft.icon"}, {"woff2", "font/woff2"}, {"woff", "font/woff"},
        {"txt", "text/plain"},
    };
    for (const auto& [extension, mime] : kByExtension) {
        if (ext == extension) return mime;
    }
    return "application/octet-stream";
}

PageResponse answer_page_request(const PageTable& table, std::string_view raw_path,
                                 const ContentSecurityPolicy& configured) {
    // The query and fragment are cut before decoding, so an encoded %3F stays part of the file
    // name.
    std::string_view path = raw_path.substr(0, raw_path.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);

    std::vector<std::string> candidates;
    if (decoded.empty()) {
        candidates = {"/index.html"};
    } else {
        // Table keys start with a slash. "/docs/?x=1" is reduced to "docs" and tries "/docs",
        // "/docs.html", "/docs/index.html" and finally "/index.html", so a path that names no file
        // still gets the main page.
        candidates = {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html", "/index.html"};
    }
    std::optional<std::string> body;
    std::string key;
    for (const auto& candidate : candidates) {
        body = table.get(candidate);
        if (body) {
            // The key found, not the path requested, decides the MIME type and hashes: "/docs"
            // answered from "/docs.html" is HTML.
            key = candidate;
            break;
        }
        BRX_DEBUG(kLogTarget, "Page asset {} not found", candidate);
    }

    PageResponse response;
    // Reached only when "/index.html" is itself missing or does not decompress, since it is the
    // last candidate for any path.
    if (!body) {
        response.status = 404;
        response.mime = "text/plain";
        return response;
    }
    response.mime = std::string(page_mime_type(key, *body));
    if (key.ends_with(".html")) {
        // Must come before the policy is built, as it changes the body and yields the numbers that
        // the header has to allow.
        const std::vector<std::uint64_t> nonces = place_nonces(*body);
        const ContentSecurityPolicy policy = extend_policy(configured, table.page_hashes(key), nonces);
        response.headers.emplace_back("Content-Security-Policy", policy.text());
    }
    response.body = std::move(*body);
    response.key = std::move(key);
    return response;
}

}  // namespace brindlex::platform
