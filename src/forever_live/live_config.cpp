/*
 * Builds the live sending configuration from the built-in hosts; the waits, rechecks and `local`
 * keep their defaults.
 */
#include "forever_live/live_config.hpp"

#include "core/hosts.hpp"

namespace brindlex::forever_live {
namespace {

// Cuts the scheme from the front and nothing else: a port or path would stay in the result.
std::string host_of(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    return std::string(origin.substr(0, scheme.size()) == scheme ? origin.substr(scheme.size()) : origin);
}

}  // namespace

ForeverLiveConfig forever_live_endpoints() {
    ForeverLiveConfig config;
    config.api_base = std::string(hosts::kLivePulls);
    config.web_base = std::string(hosts::kForeverLiveWeb);
    config.upload_hosts = {host_of(hosts::kLiveUpload), host_of(hosts::kLiveUploadEu)};
    return config;
}

}  // namespace brindlex::forever_live
