/*
 * Decides whether a pull's body may go to the address and with the headers that the service
 * answered. upload_address_allowed narrows the text step by step, from its bytes through scheme
 * and host to the exact path for this session and index, and lastly compares its reading with
 * libcurl's. accepted_upload_headers builds the header list separately, and one unacceptable entry
 * refuses all of it. Neither keeps any state.
 */
#include "forever_live/upload_address.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/ascii.hpp"
#include "core/http.hpp"

namespace brindlex::forever_live {
namespace {

bool upload_address_is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_segment_character(char c) { return is_alpha(c) || upload_address_is_digit(c) || c == '-' || c == '_'; }

// "/live/{segment}/{session}/{index, three digits or more}.log.gz"
bool upload_path_allowed(std::string_view path, std::string_view session_id, std::uint32_t index) {
    constexpr std::string_view head = "/live/";
    if (path.substr(0, head.size()) != head) return false;
    path.remove_prefix(head.size());
    const auto slash = path.find('/');
    // The segment must have 1 to 64 characters; "/live//..." puts the slash at 0 and is refused.
    if (slash == std::string_view::npos || slash < 1 || slash > 64) return false;
    if (!std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(slash), is_segment_character)) return false;
    path.remove_prefix(slash + 1);
    std::string index_text = std::to_string(index);
    // Index 7 becomes "007" and 1234 stays "1234".
    if (index_text.size() < 3) index_text.insert(0, 3 - index_text.size(), '0');
    const std::string tail = std::string(session_id) + "/" + index_text + ".log.gz";
    // Comparing the whole rest leaves no room for further segments or a suffix.
    return path == tail;
}

// Whether libcurl reads the same scheme, host and port, and the path as
// written (libcurl resolves dot segments unless told not to).
bool curl_agrees(std::string_view input, const WhatwgUrl& url) {
    const auto read = read_url_with_curl(input);
    // A path that libcurl does not report counts as disagreement.
    return read && same_origin(*read, url) && read->path && *read->path == url.written_path;
}

}  // namespace

bool upload_address_allowed(std::string_view url, const ForeverLiveConfig& config, std::string_view session_id,
                            std::uint32_t index) {
    if (url.size() > kMaxUploadUrlBytes) return false;
    // Printable ASCII only: a NUL would end the text libcurl reads, and the
    // standard's reading drops or keeps other controls where libcurl may not.
    if (!std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7F; })) return false;
    const auto parsed = parse_whatwg_url(url);
    if (!parsed || parsed->has_credentials || parsed->has_fragment || parsed->host.empty()) return false;
    if (config.local) {
        if (parsed->scheme != "https" && parsed->scheme != "http") return false;
    } else if (parsed->scheme != "https" || parsed->port) {
        return false;
    }
    // Hosts must match an entry in full, so a subdomain of a listed host is refused.
    if (std::find(config.upload_hosts.begin(), config.upload_hosts.end(), parsed->host) == config.upload_hosts.end()) {
        return false;
    }
    // As written: "%2e%2e", "%2f" or a dot segment never match the pattern.
    if (!upload_path_allowed(parsed->written_path, session_id, index)) return false;
    return curl_agrees(url, *parsed);
}

std::optional<HttpHeaders> accepted_upload_headers(const Json* headers) {
    HttpHeaders out;
    // No headers is a valid, empty set, which callers must tell apart from the refusal given by
    // none.
    if (headers == nullptr || headers->is_null()) return out;
    if (!headers->is_object()) return std::nullopt;
    constexpr std::array<std::string_view, 8> skipped = {"content-length", "host",   "connection", "transfer-encoding",
                                                         "expect",         "cookie", "origin",     "referer"};
    for (const auto& [key, value] : headers->items()) {
        const std::string name = ascii_lowercase(key);
        // Skipped before the value is looked at, so even a non-text value under these names does
        // not refuse the set.
        if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
        bool accepted = name == "content-type" || name == "content-encoding";
        // Any other value leaves `accepted` false and so refuses the set.
        if (name == "if-none-match") accepted = value.is_string() && value.get_ref<const std::string&>() == "*";
        constexpr std::string_view amz = "x-amz-";
        // The prefix takes 6 characters, which leaves 1 to 48 for the rest: "x-amz-acl" passes, a
        // bare "x-amz-" does not.
        if (name.size() >= 7 && name.size() <= 54 && name.compare(0, amz.size(), amz) == 0) {
            accepted = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(amz.size()), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || upload_address_is_digit(c) || c == '-';
            });
        }
        if (!accepted || !value.is_string()) return std::nullopt;
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > 1024) return std::nullopt;
        for (char c : text) {
            // A line break would end the header line early and start another. The cast is needed
            // where char is signed, as bytes above 127 would be negative there and pass the
            // comparison.
            if (c == '\r' || c == '\n' || static_cast<unsigned char>(c) > 127) return std::nullopt;
        }
        out.emplace_back(name, text);
    }
    return out;
}

}  // namespace brindlex::forever_live
