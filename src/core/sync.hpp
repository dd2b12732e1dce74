// Shared state is held as separately locked pieces. Mutex<T> couples a value
// with the lock that guards it, so the value is reachable only through a guard.
//
// A poisoned lock does not exist in C++: a thread that throws while holding a
// guard releases it, and the value is used as it is, which is what the
// program's rules ask for ("a poisoned lock is used as it is").
//
// A Mutex may carry a LockRank: debug builds then check the lock order on
// every acquisition (core/lock_rank.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/lock_rank.hpp"

namespace brindlex {

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)), value_(other.value_), rank_(std::exchange(other.rank_, LockRank::None)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (lock_.owns_lock()) lock_rank::released(rank_);
        }

        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        T& get() const { return *value_; }

    private:
        friend class Mutex;
        Guard(std::unique_lock<std::mutex> lock, T* value, LockRank rank)
            : lock_(std::move(lock)), value_(value), rank_(rank) {
            lock_rank::acquired(rank_);
        }
        std::unique_lock<std::mutex> lock_;
        T* value_;
        LockRank rank_;
    };

    Mutex() = default;
    template <typename... Args>
    explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    template <typename... Args>
    Mutex(LockRank rank, std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...), rank_(rank) {}
    explicit Mutex(T value) : value_(std::move(value)) {}

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits for the lock (the "blocking acquire" and the "asynchronous lock"
    // are the same call: tasks may block).
    Guard lock() {
        lock_rank::before_acquire(rank_);
        return Guard(std::unique_lock<std::mutex>(mutex_), &value_, rank_);
    }

    // Never waits: empty when another thread holds the lock. A lock that is
    // never waited for cannot close a cycle, so its order is not checked.
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock()) return std::nullopt;
        return Guard(std::move(l), &value_, rank_);
    }

    // Copies the value out under the lock.
    T snapshot() {
        lock_rank::before_acquire(rank_);
        std::lock_guard<std::mutex> l(mutex_);
        return value_;
    }

    LockRank rank() const { return rank_; }

private:
    std::mutex mutex_;
    T value_{};
    LockRank rank_ = LockRank::None;
};

// A reference-counted, separately locked piece of shared state.
template <typename T>
using Shared = std::shared_ptr<Mutex<T>>;

template <typename T, typename... Args>
Shared<T> make_shared_locked(Args&&... args) {
    return std::make_shared<Mutex<T>>(std::in_place, std::forward<Args>(args)...);
}

// The same with a lock rank.
template <typename T, typename... Args>
Shared<T> make_shared_ranked(LockRank rank, Args&&... args) {
    return std::make_shared<Mutex<T>>(rank, std::in_place, std::forward<Args>(args)...);
}

// Wakes every waiter at once (a broadcast notification). A waiter reads the
// epoch first, then checks the state it waits for under that state's own
// lock, and only then waits for the epoch to move on: a change made between
// the check and the wait is never missed.
//
//   for (;;) {
//       const auto epoch = ready.epoch();
//       if (done(*state.lock())) break;
//       ready.wait_past(epoch);
//   }
//
// A notifier changes the state, releases its lock, then calls `notify_all`.
class Notify {
public:
    std::uint64_t epoch() const {
        std::lock_guard<std::mutex> l(mutex_);
        return epoch_;
    }
    void notify_all() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            ++epoch_;
        }
        changed_.notify_all();
    }
    // Waits until a notification after `epoch`.
    void wait_past(std::uint64_t epoch) {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [&] { return epoch_ != epoch; });
    }
    // The same, ending also at the time-out or a stop request; true when notified.
    bool wait_past_for(std::uint64_t epoch, std::stop_token stop, std::chrono::nanoseconds timeout) {
        std::unique_lock<std::mutex> l(mutex_);
        return changed_.wait_for(l, stop, timeout, [&] { return epoch_ != epoch; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t epoch_ = 0;
};

}  // namespace brindlex
