// Wall and monotonic time behind one small interface, so that rules measured
// in hundreds of seconds are tested without waiting. Every sleep is
// stop-aware: it ends early when its stop token is triggered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace brindlex {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual MonoTime mono() const = 0;
    // Sleeps for `duration`; returns false when the token asked to stop first.
    virtual bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) = 0;

    // Unix time in milliseconds.
    std::int64_t unix_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    }
};

// The real clocks. Process-wide, never destroyed.
Clock& system_clock();

// A clock that moves only when told. Sleepers wake when `advance` carries the
// time past their deadline, or when their token asks to stop.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime start = WallTime{std::chrono::seconds{1'750'000'000}});

    WallTime now() const override;
    MonoTime mono() const override;
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds by);
    void set_now(WallTime wall);
    // How many threads sleep on this clock right now (lets a test wait until a
    // task has reached its sleep before advancing). A sleeper whose deadline
    // `advance` has reached no longer counts, even before its thread runs
    // again: waiting for a sleeper after an advance waits for the next sleep.
    int sleepers() const;
    // Waits (really) until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    WallTime wall_;
    MonoTime mono_;
    // The deadline of every sleep under way.
    std::multiset<MonoTime> deadlines_;
    int waiting_sleepers() const;
};

}  // namespace brindlex
