// An http or https address read as the WHATWG URL rules read it: how the
// pages' web view (and any browser) reads it. libcurl reads some addresses
// otherwise ("https://a.example\\@b.example/" is b.example to libcurl and
// a.example to a page), so an address that both a request and a page use is
// read both ways, and refused where the two readings disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace brindlex {

// An http or https address as the WHATWG URL rules read it: default ports
// dropped, domains lower-cased, backslashes as slashes, dot segments
// resolved.
struct WhatwgUrl {
    std::string scheme;               // lower case
    std::string host;                 // lower case
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                 // dot segments resolved, "\\" read as "/"
    std::string written_path;         // the path as written, nothing resolved
    std::optional<std::string> query;
    bool has_credentials = false;     // a user name or a password
    bool has_fragment = false;
};

// None for anything that is not an absolute http or https address these
// rules accept. IPv4 hosts are read as the standard reads them ("0x7f.1" is
// 127.0.0.1); IPv6 and internationalised (non-ASCII) names are refused: no
// host the program trusts is one.
std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input);

// Whether libcurl's reading of an address names the same scheme, host and
// port as its WHATWG reading (the scheme's default port when none is given).
bool same_origin(const CurlUrl& curl, const WhatwgUrl& url);

}  // namespace brindlex
