// Polls until a condition holds, for tests whose work runs on other threads.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace brindlex::test {

// True once `done` holds; false when `timeout` passed first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds{20}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    return true;
}

}  // namespace brindlex::test
