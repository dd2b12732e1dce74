// The answer channel of one capture command: room for one answer, one
// sender, one receiver. A sender dropped without answering closes the
// channel, so a requester whose command was dropped (a full queue, an ended
// capture thread) learns it at once. The receiver waits on a `Clock`, so
// tests move the time instead of waiting for it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/clock.hpp"

namespace brindlex::capture {

template <typename T>
class ReplyChannel {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        // Stopped once the answer is in or the sender is gone.
        std::stop_source settled;
    };

public:
    // How a wait ended.
    enum class Outcome { Answered, Closed, TimedOut };

    class Sender {
    public:
        Sender() = default;
        Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // Answers once; false for a second answer or an empty sender. An
        // answer nobody waits for any more is kept until the channel goes.
        bool send(T value) {
            if (!state_) return false;
            {
                std::lock_guard<std::mutex> l(state_->mutex);
                state_->value.emplace(std::move(value));
            }
            close();
            return true;
        }

        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class ReplyChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close() {
            if (!state_) return;
            state_->settled.request_stop();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;

        // Waits on `clock` until the answer is in, the sender is gone, or
        // `timeout` has passed; an answer that is in by then is taken.
        Outcome wait(Clock& clock, std::chrono::nanoseconds timeout, std::optional<T>& out) {
            out.reset();
            (void)clock.sleep_for(state_->settled.get_token(), timeout);
            std::lock_guard<std::mutex> l(state_->mutex);
            if (state_->value) {
                out.emplace(std::move(*state_->value));
                state_->value.reset();
                return Outcome::Answered;
            }
            return state_->settled.stop_requested() ? Outcome::Closed : Outcome::TimedOut;
        }

    private:
        friend class ReplyChannel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace brindlex::capture
