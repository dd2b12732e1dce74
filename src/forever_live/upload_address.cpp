#include "forever_live/upload_address.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/ascii.hpp"
#include "core/http.hpp"

namespace brindlex::forever_live {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool upload_address_is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return upload_address_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return upload_address_is_digit(c) ? c - '0' : (ascii_lower(c) - 'a' + 10); }

bool is_forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host's labels without a final empty one.
std::vector<std::string_view> host_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    for (;;) {
        const auto dot = host.find('.');
        labels.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    return labels;
}

// Whether the last label reads as a number: the host is then an IPv4 address.
bool ends_in_number(std::string_view host) {
    const std::string_view last = host_labels(host).back();
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), upload_address_is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), is_hex);
}

// One IPv4 part: decimal, octal after a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (upload_address_is_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return std::nullopt;  // past any address
    }
    return value;
}

// The WHATWG IPv4 parser, serialised as four dotted decimals.
std::optional<std::string> parse_ipv4(std::string_view host) {
    const std::vector<std::string_view> parts = host_labels(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
           equals_ignore_ascii_case(s, "%2e%2e");
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool is_segment_character(char c) { return is_alpha(c) || upload_address_is_digit(c) || c == '-' || c == '_'; }

// "/live/{segment}/{session}/{index, three digits or more}.log.gz"
bool upload_path_allowed(std::string_view path, std::string_view session_id, std::uint32_t index) {
    constexpr std::string_view head = "/live/";
    if (path.substr(0, head.size()) != head) return false;
    path.remove_prefix(head.size());
    const auto slash = path.find('/');
    if (slash == std::string_view::npos || slash < 1 || slash > 64) return false;
    if (!std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(slash), is_segment_character)) return false;
    path.remove_prefix(slash + 1);
    std::string index_text = std::to_string(index);
    if (index_text.size() < 3) index_text.insert(0, 3 - index_text.size(), '0');
    const std::string tail = std::string(session_id) + "/" + index_text + ".log.gz";
    return path == tail;
}

// Whether libcurl reads the same scheme, host and port, and the path as
// written (libcurl resolves dot segments unless told not to).
bool curl_agrees(std::string_view input, const WhatwgUrl& url) {
    const auto read = read_url_with_curl(input);
    if (!read || !read->host || !read->port || !read->path) return false;
    const std::string expected_port = std::to_string(url.port.value_or(default_port(url.scheme)));
    return equals_ignore_ascii_case(read->scheme, url.scheme) && equals_ignore_ascii_case(*read->host, url.host) &&
           *read->port == expected_port && *read->path == url.written_path;
}

}  // namespace

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // go wherever they are.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    std::string_view rest = text;

    WhatwgUrl url;
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return std::nullopt;
    for (char c : rest.substr(0, colon)) {
        if (!is_alpha(c) && !upload_address_is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = ascii_lowercase(rest.substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 1);

    // Special schemes: any run of slashes and backslashes, then the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto split = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, split);
        const std::string_view password = split == std::string_view::npos ? std::string_view() : userinfo.substr(split + 1);
        url.has_credentials = !user.empty() || !password.empty();
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') return std::nullopt;  // IPv6: no upload host is one
    std::string_view host_text = authority;
    if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        const std::string_view port_text = authority.substr(port_colon + 1);
        if (!port_text.empty()) {
            if (!std::all_of(port_text.begin(), port_text.end(), upload_address_is_digit)) return std::nullopt;
            std::uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::nullopt;
            }
            if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty()) return std::nullopt;
    // Decoded the WHATWG way: a "%" without two hex digits stays.
    const std::string host = percent_decode(host_text);
    for (char c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || is_forbidden_domain_code_point(b)) return std::nullopt;
    }
    url.host = ascii_lowercase(host);
    if (ends_in_number(url.host)) {
        auto address = parse_ipv4(url.host);
        if (!address) return std::nullopt;
        url.host = std::move(*address);
    }

    // Path, query, fragment.
    const auto query_start = rest.find_first_of("?#");
    const std::string_view path_text = rest.substr(0, query_start);
    rest.remove_prefix(query_start == std::string_view::npos ? rest.size() : query_start);
    if (!rest.empty() && rest.front() == '?') {
        const auto hash = rest.find('#');
        url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    url.has_fragment = !rest.empty() && rest.front() == '#';

    url.written_path = std::string(path_text);
    std::vector<std::string_view> segments;
    if (!path_text.empty()) {
        std::string_view remaining = path_text.substr(1);  // after the first "/" or "\"
        for (;;) {
            const auto sep = remaining.find_first_of("/\\");
            const std::string_view segment = remaining.substr(0, sep);
            const bool last = sep == std::string_view::npos;
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (last) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(segment);
            }
            if (last) break;
            remaining.remove_prefix(sep + 1);
        }
    }
    url.path.push_back('/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) url.path += '/';
        url.path += segments[i];
    }
    return url;
}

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
    if (std::find(config.upload_hosts.begin(), config.upload_hosts.end(), parsed->host) == config.upload_hosts.end()) {
        return false;
    }
    // As written: "%2e%2e", "%2f" or a dot segment never match the pattern.
    if (!upload_path_allowed(parsed->written_path, session_id, index)) return false;
    return curl_agrees(url, *parsed);
}

std::optional<HttpHeaders> accepted_upload_headers(const Json* headers) {
    HttpHeaders out;
    if (headers == nullptr || headers->is_null()) return out;
    if (!headers->is_object()) return std::nullopt;
    constexpr std::array<std::string_view, 8> skipped = {"content-length", "host",   "connection", "transfer-encoding",
                                                         "expect",         "cookie", "origin",     "referer"};
    for (const auto& [key, value] : headers->items()) {
        const std::string name = ascii_lowercase(key);
        if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
        bool accepted = name == "content-type" || name == "content-encoding";
        if (name == "if-none-match") accepted = value.is_string() && value.get_ref<const std::string&>() == "*";
        constexpr std::string_view amz = "x-amz-";
        if (name.size() >= 7 && name.size() <= 54 && name.compare(0, amz.size(), amz) == 0) {
            accepted = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(amz.size()), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || upload_address_is_digit(c) || c == '-';
            });
        }
        if (!accepted || !value.is_string()) return std::nullopt;
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > 1024) return std::nullopt;
        for (char c : text) {
            if (c == '\r' || c == '\n' || static_cast<unsigned char>(c) > 127) return std::nullopt;
        }
        out.emplace_back(name, text);
    }
    return out;
}

}  // namespace brindlex::forever_live
