// Keeps a message that repeats (a log full of bad lines, a file that fails
// the same way every poll round) from flooding the log and rotating
// everything else away: within each window only the first few occurrences
// are written; the rest are counted, and the first one written after the
// window says how many were held back.
//
//   std::uint64_t held_back = 0;
//   if (limit.admit(clock.mono(), held_back)) {
//       BRX_WARN(target, "Skipping malformed line at byte {}{}", at, held_back_note(held_back));
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.hpp"

namespace brindlex {

class RepeatLimit {
public:
    explicit RepeatLimit(std::uint32_t burst = 3, std::chrono::seconds window = std::chrono::seconds{60})
        : burst_(burst), window_(window) {}
    RepeatLimit(const RepeatLimit&) = delete;
    RepeatLimit& operator=(const RepeatLimit&) = delete;

    // Whether this occurrence is to be written; when it is, `held_back` is
    // the number of occurrences held back since the last one written.
    bool admit(MonoTime now, std::uint64_t& held_back) {
        std::lock_guard<std::mutex> l(mutex_);
        if (!started_ || now - window_start_ >= window_) {
            started_ = true;
            window_start_ = now;
            written_ = 0;
        }
        if (written_ >= burst_) {
            ++held_back_;
            return false;
        }
        ++written_;
        held_back = std::exchange(held_back_, 0);
        return true;
    }

private:
    const std::uint32_t burst_;
    const std::chrono::seconds window_;
    std::mutex mutex_;  // a leaf: nothing is taken under it
    bool started_ = false;
    MonoTime window_start_{};
    std::uint32_t written_ = 0;
    std::uint64_t held_back_ = 0;
};

// " (N more like this were not logged)" for N held back, else nothing.
inline std::string held_back_note(std::uint64_t held_back) {
    if (held_back == 0) return {};
    return " (" + std::to_string(held_back) + " more like this were not logged)";
}

}  // namespace brindlex
