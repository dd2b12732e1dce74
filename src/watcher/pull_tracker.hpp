// The pull tracker of the session in progress, kept in the watcher's
// `pull_tracker` piece. The session lifecycle counts pulls with it; the
// watcher only resets it when a key starts and gives it the key's header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindlex::watcher {

struct PullTracker {
    // The header line(s) to put before a pull's slice.
    std::vector<std::string> header_lines;
    // The number the next pull gets.
    std::uint32_t next_pull_number = 1;
    // Finished bosses of the key.
    std::uint32_t finished_bosses = 0;

    // No pulls, numbering from 1, no boss pull, no header lines.
    void reset() { *this = PullTracker{}; }
};

}  // namespace brindlex::watcher
