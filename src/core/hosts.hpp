// The maker's hosts. BRINDLEX_API_BASE_URL and BRINDLEX_WEB_BASE_URL replace
// the service and web origins where they are used.
#pragma once

#include <string_view>

namespace brindlex::hosts {

inline constexpr std::string_view kWeb = "https://brindlex.example";
inline constexpr std::string_view kDevWeb = "https://dev.brindlex.example";
inline constexpr std::string_view kApi = "https://api.brindlex.example";
inline constexpr std::string_view kImages = "https://img.brindlex.example";
inline constexpr std::string_view kDevImages = "https://img.dev.brindlex.example";
inline constexpr std::string_view kDownloads = "https://download.brindlex.example";
inline constexpr std::string_view kLivePulls = "https://live.brindlex.example";
// The live-logs bucket's two upload origins, the global one and the regional one.
inline constexpr std::string_view kLiveUpload = "https://live-upload.brindlex.example";
inline constexpr std::string_view kLiveUploadEu = "https://live-upload-eu.brindlex.example";
inline constexpr std::string_view kCdnDomain = "cdn.brindlex.example";
inline constexpr std::string_view kMakerDomain = "brindlex.example";
// The web page where the player links a game account to the maker's
// service, under the web origin.
inline constexpr std::string_view kConnectionsPath = "/settings/connections";
// The production web origin that begins the WoW Forever journal link (fixed:
// BRINDLEX_WEB_BASE_URL does not change it).
inline constexpr std::string_view kForeverWeb = kWeb;
// The origin of the live pull result pages (fixed as well).
inline constexpr std::string_view kForeverLiveWeb = kWeb;

}  // namespace brindlex::hosts
