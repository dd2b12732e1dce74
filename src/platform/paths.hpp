// The program's folders on Linux (XDG base directories).
//
//   app_support_dir  $XDG_DATA_HOME/Brindlex              logs, recordings
//   recordings_dir   $XDG_DATA_HOME/Brindlex/recordings   the replay library
//   capture_videos_dir $XDG_DATA_HOME/Brindlex/videos    the recorded video
//   app_data_dir     $XDG_DATA_HOME/com.brindlex.desktop  settings, pending uploads, web view data
//   app_cache_dir    $XDG_CACHE_HOME/com.brindlex.desktop line buffers and session slices
//
// $XDG_DATA_HOME defaults to ~/.local/share and $XDG_CACHE_HOME to ~/.cache;
// with HOME unset or empty the temporary folder takes their place.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace brindlex::platform {

inline constexpr const char* kAppIdentifier = "com.brindlex.desktop";

std::filesystem::path data_home();
std::filesystem::path config_home();
std::filesystem::path app_support_dir();
// The replay library: "recordings" in app_support_dir (not created here).
std::filesystem::path recordings_dir();
// The capture helper's video files: "videos" in app_support_dir (the helper
// makes it).
std::filesystem::path capture_videos_dir();
std::filesystem::path app_data_dir();
std::filesystem::path app_cache_dir();
// The folder for this user's runtime files ($XDG_RUNTIME_DIR, else the temporary folder).
std::filesystem::path runtime_dir();

// This user's private folder under the temporary folder,
// "<tmp>/brindlex-<uid>": made with mode 0700 when missing. An existing entry
// must be a real folder (not a symbolic link) owned by this user; a folder of
// ours that others may enter is narrowed to 0700. Anything else is refused,
// so nobody else can read, plant or swap the files we keep there.
Result<std::filesystem::path> private_temp_dir();

}  // namespace brindlex::platform
