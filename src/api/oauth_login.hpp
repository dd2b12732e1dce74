// The browser sign-in: the service's desktop sign-in page is opened in the
// default browser with a one-time state value and a loopback port; the
// browser is then sent to a listener on 127.0.0.1 at that port with the
// tokens in the query of its request.
//
// The listener is bound when its port is chosen and stays bound to the end,
// so no other local program can take the port in between. Connections are
// served side by side (up to 64 at once), each with a read time-out, so a
// silent one keeps no other waiting; a connection that sends nothing in
// time, a request that cannot be read, and a request whose `state` is
// missing or wrong (on success and on failure alike) are closed and the wait
// goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace brindlex::api {

inline const std::vector<std::uint16_t> AUTH_CALLBACK_PORTS = {8420, 8421, 8422, 8423, 8424};

// The 144 bytes the browser receives after a successful callback: a status
// line, an empty line and the page; the connection's end marks its end.
inline constexpr std::string_view kAuthSuccessAnswer =
    "HTTP/1.1 200 OK\r\n\r\n<html><body><h1>Authentication successful!</h1><p>You can close this window and "
    "return to the Brindlex app.</p></body></html>";

// What the browser receives after a callback that carries this sign-in's
// state but no usable sign-in (refused, or tokens missing or malformed).
inline constexpr std::string_view kAuthFailureAnswer =
    "HTTP/1.1 400 Bad Request\r\n\r\n<html><body><h1>Sign-in failed</h1><p>Brindlex could not sign you in. "
    "Return to the Brindlex app and try again.</p></body></html>";

struct OAuthLoginOptions {
    std::vector<std::uint16_t> ports = AUTH_CALLBACK_PORTS;
    // How long the browser has to come back, on the manager's clock.
    std::chrono::seconds wait{300};
    // How long one connection may take to send its request (never past the
    // end of the wait).
    std::chrono::seconds read_timeout{10};
    // Ends the wait early (the runtime shutting down).
    std::stop_token stop;
};

// What the browser's callback brought: a sign-in to store.
struct BrowserSignIn {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::int64_t expires_at = 0;  // Unix seconds; an hour from now when the callback gave none
};

// Opens the service's sign-in page for this device and waits for the
// browser to come back (up to `options.wait` on `clock`), holding no lock:
// the caller stores what it brought. Nothing: the browser could not be
// opened. Otherwise an error whose message the caller shows.
Result<std::optional<BrowserSignIn>> wait_for_browser_sign_in(std::string_view device_id, Clock& clock,
                                                              platform::Shell& shell,
                                                              const OAuthLoginOptions& options = {});

}  // namespace brindlex::api
