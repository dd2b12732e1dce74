/*
 * Supplies a clock that reads and sleeps in real time and one that moves only when told. In
 * ManualClock one mutex guards both times and the set of deadlines, and one condition variable
 * serves two kinds of waiter: sleepers, released by an advance, and wait_for_sleepers, which looks
 * again whenever a sleeper comes or goes.
 */
#include "core/clock.hpp"

#include <iterator>

namespace brindlex {
namespace {

class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    MonoTime mono() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(m);
        // Nobody notifies cv and the predicate stays false, so only the timeout or the stop token
        // ends the wait.
        cv.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

Clock& system_clock() {
    static auto* clock = new SystemClock();  // leaked on purpose: used until the process ends
    return *clock;
}

ManualClock::ManualClock(WallTime start) : wall_(start), mono_(MonoTime{} + std::chrono::hours{1}) {}

WallTime ManualClock::now() const {
    std::lock_guard<std::mutex> l(mutex_);
    return wall_;
}

MonoTime ManualClock::mono() const {
    std::lock_guard<std::mutex> l(mutex_);
    return mono_;
}

bool ManualClock::sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) {
    std::unique_lock<std::mutex> l(mutex_);
    const MonoTime deadline = mono_ + duration;
    const auto entry = deadlines_.insert(deadline);
    changed_.notify_all();
    const bool reached = changed_.wait(l, stop, [&] { return mono_ >= deadline; });
    // Erasing by iterator leaves the entry of another sleeper with the same deadline in place.
    deadlines_.erase(entry);
    changed_.notify_all();
    return reached && !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> l(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    mono_ += by;
    changed_.notify_all();
}

void ManualClock::set_now(WallTime wall) {
    std::lock_guard<std::mutex> l(mutex_);
    // Sleepers wait on monotonic time, so this ends no sleep.
    wall_ = wall;
    changed_.notify_all();
}

// The caller holds mutex_. A deadline equal to mono_ is left out, as that sleeper is already due.
int ManualClock::waiting_sleepers() const {
    return static_cast<int>(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

int ManualClock::sleepers() const {
    std::lock_guard<std::mutex> l(mutex_);
    return waiting_sleepers();
}

bool ManualClock::wait_for_sleepers(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] { return waiting_sleepers() >= count; });
}

}  // namespace brindlex
