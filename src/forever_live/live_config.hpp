// What the live pull thread and its sender share: the configuration of live
// sending, the host through which the thread reaches the main side (the
// live token, whether sending is wanted), and the notices it sends back.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace brindlex::forever_live {

struct ForeverLiveConfig {
    std::string api_base;                    // origin of the live pull service
    std::string web_base;                    // origin of the result pages
    std::array<std::string, 2> upload_hosts;  // the only hosts accepted in upload addresses
    std::array<std::chrono::seconds, 3> retry_waits{std::chrono::seconds{2}, std::chrono::seconds{5},
                                                    std::chrono::seconds{10}};
    std::chrono::seconds denied_recheck{1800};      // after HTTP 401, 403 or 404
    std::chrono::seconds unavailable_recheck{300};  // after any other refusal
    std::chrono::seconds result_wait{180};          // results polled this long after the last pull sent
    // Development only: upload addresses may use plain http and a port, and
    // result events say so. The program always runs with false.
    bool local = false;
};

// The production values (core/hosts.hpp); nothing selects another set.
ForeverLiveConfig forever_live_endpoints();

// How long the log may stay quiet, with no pull open, before the session ends.
inline constexpr std::chrono::seconds kQuietLimit{1800};

// A message from the live thread to the main side.
struct ResultLink {
    std::string url;
    friend bool operator==(const ResultLink&, const ResultLink&) = default;
};
struct Availability {
    bool available = false;
    friend bool operator==(const Availability&, const Availability&) = default;
};
using LiveNotice = std::variant<ResultLink, Availability>;

// The live thread's handle on the main side. Called on the live thread only.
class LiveHost {
public:
    virtual ~LiveHost() = default;
    // The live token; with `force` a held token is renewed. None while no
    // token can be had.
    virtual std::optional<std::string> get_token(bool force) = 0;
    // Whether live sending is wanted now; never blocks.
    virtual bool sending_enabled() = 0;
};

}  // namespace brindlex::forever_live
