// The capture helper program's command line and folders.
//
//   brindlex-capture --channel-fd=N --token-fd=M
//
// N is the request channel (one socket, both directions), M a pipe holding
// the run's token (read to its end, then closed). The folders come from the
// environment as the program's do: the video folder
// $XDG_DATA_HOME/Brindlex/videos (segments named by sealed clips, and the
// pre-roll ring in its folder "ring") and the replay library's attempt
// journals in $XDG_DATA_HOME/Brindlex/recordings/attempt-journal. The helper
// writes nowhere else but its own log file.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/result.hpp"

namespace brindlex::capture_helper {

struct HelperOptions {
    int channel_fd = -1;
    int token_fd = -1;
};

// The options, or "unknown argument `x`" / "missing --channel-fd" /
// "missing --token-fd" / "invalid descriptor `x`".
Result<HelperOptions> parse_helper_options(std::span<const char* const> args);

// Reads the token from its descriptor to the end and closes the descriptor;
// one trailing line break is dropped. An empty token is refused.
Result<std::string> read_helper_token(int fd);

struct HelperFolders {
    std::filesystem::path app_support;  // $XDG_DATA_HOME/Brindlex
    std::filesystem::path videos;       // segments named by sealed clips (".delete" markers honoured here)
    std::filesystem::path ring;         // videos/ring: the helper's own, emptied at every start
    std::filesystem::path recordings;   // the replay library (attempt journals only)
    std::filesystem::path logs;         // the helper's log file "brindlex-capture.log"
};

HelperFolders helper_folders();

}  // namespace brindlex::capture_helper
