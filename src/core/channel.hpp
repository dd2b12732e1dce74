// A channel with many senders and one receiver: sending never blocks; the
// receiver waits with a deadline and a stop token. The channel is closed for
// the receiver once every sender is gone and what was sent has been
// received; a send after the receiver is gone fails (the message is
// dropped). It is unbounded, or, made with `make_bounded`, holds at most a
// fixed number of waiting messages: a send to a full channel fails as well,
// and `try_send` tells the two failures apart.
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
        std::size_t capacity = 0;  // 0: unbounded
    };

public:
    // What a send ended with; a refused message is dropped.
    enum class SendStatus { Sent, Full, Closed };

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

        // False when the receiver is gone (or a bounded channel is full);
        // the message is then dropped.
        bool send(T value) const { return try_send(std::move(value)) == SendStatus::Sent; }

        // Never waits: Closed when the receiver is gone (or this sender is
        // empty), Full when a bounded channel holds its capacity. `value` is
        // moved from only when it was sent: a refused message stays with
        // the caller.
        SendStatus try_send(T&& value) const {
            if (!state_) return SendStatus::Closed;
            {
                std::lock_guard<std::mutex> l(state_->mutex);
                if (!state_->receiver_alive) return SendStatus::Closed;
                if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return SendStatus::Full;
                state_->queue.push_back(std::move(value));
            }
            state_->cv.notify_all();
            return SendStatus::Sent;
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
        // Drops what still waits, outside the channel's lock (a message may
        // own the answer channel of someone waiting).
        ~Receiver() {
            if (!state_) return;
            std::deque<T> dropped;
            std::lock_guard<std::mutex> l(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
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

    // The same, holding at most `capacity` (at least 1) waiting messages.
    static std::pair<Sender, Receiver> make_bounded(std::size_t capacity) {
        auto state = std::make_shared<State>();
        state->capacity = capacity == 0 ? 1 : capacity;
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace brindlex
