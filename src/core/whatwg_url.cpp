/*
 * Parses http and https URLs in the WHATWG manner and compares the result with a URL as curl split
 * it. The parser cleans the input, then consumes it from the left: scheme, authority, path, query
 * and fragment mark, each step cutting its part off the remaining view. Hosts are percent-decoded,
 * checked and lower-cased, and numeric ones are rewritten as dotted IPv4, so different spellings
 * of one address end up equal. Anything outside the supported subset gives no result, not a best
 * guess. The origin check relies on these normalised fields.
 */
#include "core/whatwg_url.hpp"

#include <algorithm>
#include <vector>

#include "core/ascii.hpp"

namespace brindlex {
namespace {

bool whatwg_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool whatwg_is_digit(char c) { return c >= '0' && c <= '9'; }
bool whatwg_is_hex(char c) { return whatwg_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that whatwg_is_hex accepts; others give a meaningless number.
int whatwg_hex_value(char c) { return whatwg_is_digit(c) ? c - '0' : (ascii_lower(c) - 'a' + 10); }

// Applied to the host after percent-decoding, so an escaped delimiter such as "%2F" is caught as
// the "/" it stands for.
bool whatwg_is_forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host's labels without a final empty one.
std::vector<std::string_view> whatwg_host_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    for (;;) {
        const auto dot = host.find('.');
        // Without a dot, substr takes the whole remainder. At least one label is therefore pushed,
        // even for an empty host, and callers may use back() without a check.
        labels.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    // One trailing dot is tolerated: "a.b." gives "a" and "b", while "a.b.." keeps an empty last
    // label.
    if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
    return labels;
}

// Whether the last label reads as a number: the host is then an IPv4 address.
bool whatwg_ends_in_number(std::string_view host) {
    const std::string_view last = whatwg_host_labels(host).back();
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), whatwg_is_digit)) return true;
    // A bare "0x" counts as a number too, since all_of holds for no characters; whatwg_ipv4_number
    // then reads it as 0.
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), whatwg_is_hex);
}

// One IPv4 part: decimal, octal after a leading "0", hexadecimal after "0x".
std::optional<std::uint64_t> whatwg_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // The hexadecimal test must come before the octal one, as both start with "0". A lone "0"
    // stays decimal.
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
        if (radix == 16 && whatwg_is_hex(c)) {
            digit = whatwg_hex_value(c);
        } else if (whatwg_is_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Testing after each digit also keeps the 64-bit value from overflowing on a long run of
        // digits.
        if (value > 0xFFFFFFFFull) return std::nullopt;  // past any address
    }
    return value;
}

// The WHATWG IPv4 parser, serialised as four dotted decimals.
std::optional<std::string> whatwg_parse_ipv4(std::string_view host) {
    const std::vector<std::string_view> parts = whatwg_host_labels(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = whatwg_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills all bytes the earlier ones leave. With two parts it may use three
    // bytes, so it must be below 2^24; with four parts, below 256.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Earlier numbers take the bytes from the top: "127.1" adds 127 << 24 to 1 and comes out as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool whatwg_is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool whatwg_is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
           equals_ignore_ascii_case(s, "%2e%2e");
}

// Expects a lower-case scheme that is either http or https; whatever is not "https" gets 80.
std::uint16_t whatwg_default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // go wherever they are.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // The views below point into this local string, so whatever goes into the result has to be
    // copied out of it.
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    std::string_view rest = text;

    WhatwgUrl url;
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !whatwg_is_alpha(rest[0])) return std::nullopt;
    for (char c : rest.substr(0, colon)) {
        if (!whatwg_is_alpha(c) && !whatwg_is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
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
    // Splitting at the first colon leaves a second one in the port text, where the digit check
    // refuses it. An empty port, as in "host:", is accepted and means the default.
    if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        const std::string_view port_text = authority.substr(port_colon + 1);
        if (!port_text.empty()) {
            if (!std::all_of(port_text.begin(), port_text.end(), whatwg_is_digit)) return std::nullopt;
            std::uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checked inside the loop so that a long digit string cannot wrap round to a valid
                // port; leading zeros are harmless, "00080" being 80.
                if (port > 65535) return std::nullopt;
            }
            if (port != whatwg_default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty()) return std::nullopt;
    // Decoded the WHATWG way: a "%" without two hex digits stays.
    const std::string host = percent_decode(host_text);
    // The check must follow decoding, or an escaped delimiter would slip into the host. A "%" left
    // undecoded is itself forbidden, and non-ASCII hosts are refused, not converted.
    for (char c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || whatwg_is_forbidden_domain_code_point(b)) return std::nullopt;
    }
    url.host = ascii_lowercase(host);
    // Once the last label looks numeric, the host has to be a valid IPv4 address; a failure there
    // refuses the URL instead of keeping the text as a name.
    if (whatwg_ends_in_number(url.host)) {
        auto address = whatwg_parse_ipv4(url.host);
        if (!address) return std::nullopt;
        url.host = std::move(*address);
    }

    // Path, query, fragment.
    const auto query_start = rest.find_first_of("?#");
    const std::string_view path_text = rest.substr(0, query_start);
    rest.remove_prefix(query_start == std::string_view::npos ? rest.size() : query_start);
    if (!rest.empty() && rest.front() == '?') {
        const auto hash = rest.find('#');
        // The query excludes its "?" and stops before the "#". In "?a=1#x" the hash is at 4, so
        // three characters are taken.
        url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    // By now the remainder is either empty or starts at the "#", because path and query have been
    // cut off.
    url.has_fragment = !rest.empty() && rest.front() == '#';

    // Kept as written, before dot segments are resolved and backslashes become slashes, so it can
    // differ from `path`.
    url.written_path = std::string(path_text);
    std::vector<std::string_view> segments;
    if (!path_text.empty()) {
        // A non-empty path starts with a separator, because the authority only ends at "/", "\",
        // "?" or "#".
        std::string_view remaining = path_text.substr(1);  // after the first "/" or "\"
        for (;;) {
            const auto sep = remaining.find_first_of("/\\");
            const std::string_view segment = remaining.substr(0, sep);
            const bool last = sep == std::string_view::npos;
            if (whatwg_is_double_dot(segment)) {
                // Climbing above the root is ignored: "/../a" becomes "/a", while "/a/../b" drops
                // "a" and becomes "/b".
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." becomes "/a/", not "/a".
                if (last) segments.emplace_back();
            } else if (whatwg_is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                segments.push_back(segment);
            }
            if (last) break;
            remaining.remove_prefix(sep + 1);
        }
    }
    // The leading slash is written even without segments, so an empty path becomes "/". Empty
    // segments in the middle survive, and "/a//b" keeps both slashes.
    url.path.push_back('/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) url.path += '/';
        url.path += segments[i];
    }
    return url;
}

bool same_origin(const CurlUrl& curl, const WhatwgUrl& url) {
    // A missing host or port on the curl side counts as a mismatch, even where the port would be
    // the scheme's default.
    if (!curl.host || !curl.port) return false;
    // The port left unset by parsing is filled in again here, since curl's port is compared as
    // text: "443" for https without a written port.
    const std::string expected_port = std::to_string(url.port.value_or(whatwg_default_port(url.scheme)));
    return equals_ignore_ascii_case(curl.scheme, url.scheme) && equals_ignore_ascii_case(*curl.host, url.host) &&
           *curl.port == expected_port;
}

}  // namespace brindlex
