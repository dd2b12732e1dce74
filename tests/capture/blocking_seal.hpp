// A seal handler for capture thread tests: it records each seal the thread
// takes and holds the thread there until the test lets every seal go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "capture/capture_client.hpp"

namespace brindlex::test {

class BlockingSeal {
public:
    std::function<void(const capture::SealCommand&)> hook() {
        return [this](const capture::SealCommand& seal) {
            std::unique_lock<std::mutex> l(mutex_);
            taken_.push_back(seal);
            changed_.notify_all();
            changed_.wait(l, [&] { return released_; });
        };
    }
    // True once `count` seals have begun.
    bool wait_entered(std::size_t count = 1) {
        std::unique_lock<std::mutex> l(mutex_);
        return changed_.wait_for(l, std::chrono::seconds{20}, [&] { return taken_.size() >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<capture::SealCommand> taken() {
        std::lock_guard<std::mutex> l(mutex_);
        return taken_;
    }
    std::vector<std::string> sealed_ids() {
        std::vector<std::string> ids;
        for (const auto& seal : taken()) ids.push_back(seal.recording_id);
        return ids;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<capture::SealCommand> taken_;
    bool released_ = false;
};

}  // namespace brindlex::test
