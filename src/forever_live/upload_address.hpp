// The checks of the storage address and headers that the live service
// answers for a pull's upload. The address is read twice: by the WHATWG URL
// rules (core/whatwg_url) and by libcurl's URL parser, which is what the
// upload will connect with; a scheme, host or port on which the two
// disagree refuses the address. The path is checked as
// written, which is how it goes out. The address is then sent exactly as
// given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/whatwg_url.hpp"
#include "forever_live/live_config.hpp"

namespace brindlex::forever_live {

inline constexpr std::size_t kMaxUploadUrlBytes = 4096;

// The address rules of a pull's upload: at most 4096 bytes of printable
// ASCII (no NUL, no other control byte, no space: libcurl would read a text
// with a NUL only up to it); no credentials or fragment; https without a
// port (http and any port too when `local`); one of the upload hosts; the
// path, exactly as written and as libcurl will send it (nothing resolved:
// no dot segments, encoded or not, and no percent escapes), is
// "/live/{segment}/{session id}/{index as three or more digits}.log.gz" (the
// query is not looked at); libcurl reads the same scheme, host and port.
// The text checked is the text sent.
bool upload_address_allowed(std::string_view url, const ForeverLiveConfig& config, std::string_view session_id,
                            std::uint32_t index);

// The headers to send with the upload: names lower-cased; Content-Length,
// Host, Connection, Transfer-Encoding, Expect, Cookie, Origin and Referer
// skipped; Content-Type, Content-Encoding, If-None-Match "*" and
// "x-amz-..." headers accepted; values of at most 1024 ASCII bytes without
// line breaks. Any other name or value refuses the whole set (none); so does
// a `headers` member that is neither an object nor null.
std::optional<HttpHeaders> accepted_upload_headers(const Json* headers);

}  // namespace brindlex::forever_live
