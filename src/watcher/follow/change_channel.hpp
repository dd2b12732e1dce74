// The change message from the poll thread to the read loop, and the
// unbounded channel that carries it. The channel closes for the receiver
// once every sender is gone (and what was sent has been received); a send
// after the receiver is gone fails.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/sync.hpp"

namespace brindlex::watcher {

enum class ChangeKind { Modify, Create, Other };

struct LogChangeEvent {
    ChangeKind kind = ChangeKind::Modify;
    std::vector<std::filesystem::path> paths;

    friend bool operator==(const LogChangeEvent&, const LogChangeEvent&) = default;
};

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<LogChangeEvent> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class ChangeSender {
public:
    ChangeSender() = default;
    explicit ChangeSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
        if (state_) {
            std::lock_guard<std::mutex> l(state_->mutex);
            ++state_->senders;
        }
    }
    ChangeSender(const ChangeSender& other) : ChangeSender(other.state_) {}
    ChangeSender(ChangeSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ChangeSender& operator=(ChangeSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChangeSender() { reset(); }

    // False when the receiver is gone (the message is dropped).
    bool send(LogChangeEvent event) {
        if (!state_) return false;
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(event));
        }
        state_->cv.notify_all();
        return true;
    }

    // Drops this sending end.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            --state_->senders;
        }
        state_->cv.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState> state_;
};

class ChangeReceiver {
public:
    explicit ChangeReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    ChangeReceiver(ChangeReceiver&&) noexcept = default;
    ChangeReceiver& operator=(ChangeReceiver&&) noexcept = default;
    ChangeReceiver(const ChangeReceiver&) = delete;
    ChangeReceiver& operator=(const ChangeReceiver&) = delete;
    ~ChangeReceiver() {
        if (!state_) return;
        std::lock_guard<std::mutex> l(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // The next message; none once the channel is closed and empty, or when
    // `stop` asks to stop.
    std::optional<LogChangeEvent> receive(std::stop_token stop = {}) {
        std::unique_lock<std::mutex> l(state_->mutex);
        state_->cv.wait(l, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        LogChangeEvent event = std::move(state_->queue.front());
        state_->queue.pop_front();
        return event;
    }

    // The next message if one is waiting.
    std::optional<LogChangeEvent> try_receive() {
        std::lock_guard<std::mutex> l(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        LogChangeEvent event = std::move(state_->queue.front());
        state_->queue.pop_front();
        return event;
    }

private:
    std::shared_ptr<detail::ChannelState> state_;
};

// The file that a relog carried the session to: set by the poll thread,
// taken by the read loop of the same start.
using RelogCarryTarget = Shared<std::optional<std::filesystem::path>>;

// A new channel: its first sending end and its receiving end.
inline std::pair<ChangeSender, ChangeReceiver> make_change_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {ChangeSender(state), ChangeReceiver(state)};
}

}  // namespace brindlex::watcher
