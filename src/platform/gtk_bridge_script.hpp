// The user script that defines window.__BRINDLEX__ in every page.
#pragma once

#include <string>
#include <string_view>

#include "platform/app_context.hpp"

namespace brindlex::platform {

// The name of the script message handler the page interface posts to.
inline constexpr const char* kBridgeHandlerName = "brindlex";

// The script, with `asset_base` ("http://127.0.0.1:<port>/<token>") as the
// prefix of the addresses convertFileSrc makes, and whether this run can
// record pulls (`recording`: {supported, reason}).
std::string bridge_script(std::string_view asset_base, const PageRecording& recording = {});

}  // namespace brindlex::platform
