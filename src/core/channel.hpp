// An unbounded channel with many senders and one receiver: sending never
// blocks; the receiver waits with a deadline and a stop token. The channel
// is closed for the receiver once every sender is gone and what was sent has
// been received; a send after the receiver is gone fails (the message is
// dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace brindlex {

template <typename T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : Sender(other.state_) {}
        Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { reset(); }

        // False when the receiver is gone.
        bool send(T value) const {
            if (!state_) return false;
            {
                std::lock_guard<std::mutex> l(state_->mutex);
                if (!state_->receiver_alive) return false;
                state_->queue.push_back(std::move(value));
            }
            state_->cv.notify_all();
            return true;
        }

        void reset() {
            if (!state_) return;
            {
                std::lock_guard<std::mutex> l(state_->mutex);
                --state_->senders;
            }
            state_->cv.notify_all();
            state_.reset();
        }

        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
            if (!state_) return;
            std::lock_guard<std::mutex> l(state_->mutex);
            ++state_->senders;
        }
        std::shared_ptr<State> state_;
    };

    // What a receive ends with.
    enum class Status { Received, TimedOut, Closed, Stopped };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard<std::mutex> l(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }

        // Waits until a message comes, `deadline` passes (a message already
        // waiting is still taken), every sender is gone, or `stop` asks.
        Status receive_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                             std::optional<T>& out) {
            out.reset();
            std::unique_lock<std::mutex> l(state_->mutex);
            const bool ready = state_->cv.wait_until(l, stop, deadline, [&] {
                return !state_->queue.empty() || state_->senders == 0;
            });
            if (!state_->queue.empty()) {
                out.emplace(std::move(state_->queue.front()));
                state_->queue.pop_front();
                return Status::Received;
            }
            if (stop.stop_requested()) return Status::Stopped;
            if (ready) return Status::Closed;
            return Status::TimedOut;
        }

        // Waits for the next message; none once the channel is closed or `stop` asks.
        std::optional<T> receive(std::stop_token stop = {}) {
            std::unique_lock<std::mutex> l(state_->mutex);
            state_->cv.wait(l, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

        // The next message if one is waiting.
        std::optional<T> try_receive() {
            std::lock_guard<std::mutex> l(state_->mutex);
            if (state_->queue.empty()) return std::nullopt;
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // A new channel: its first sender and its receiver.
    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace brindlex
