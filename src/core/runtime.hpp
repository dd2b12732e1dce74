// The task runtime: plain functions that may block (sleep, lock, HTTP, file
// I/O) run on an elastic pool. A task never waits for a free thread: when
// every worker is busy a new one starts, and idle workers retire after a
// while, so blocked tasks can never exhaust the pool. The same pool serves
// as the blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/clock.hpp"

namespace brindlex {

// A move-only callable of no arguments (tasks may own move-only things, such
// as the answer channel of a page call).
class Task {
public:
    Task() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(fn))) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Task& operator=(std::nullptr_t) {
        impl_.reset();
        return *this;
    }
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

class Runtime {
public:

    explicit Runtime(std::chrono::milliseconds idle_retire = std::chrono::seconds{30});
    // Asks every task to stop and waits for the workers to finish.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, created on first use and never destroyed.
    static Runtime& shared();

    // Runs `task` on the pool and returns at once; nothing waits for it.
    // After `shutdown` the task is dropped.
    void spawn(Task task);

    // Runs `fn` on the pool; the future carries its result (or exception).
    // An exception is also logged as a crash of the task, as with `spawn`:
    // a future that nobody reads never hides it.
    template <typename F>
    auto spawn_with_result(F fn) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        spawn(Task([promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                report_task_failure(std::current_exception());
                promise->set_exception(std::current_exception());
            }
        }));
        return future;
    }

    // Asked to stop when the runtime shuts down; long-running tasks pass it
    // to their sleeps.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Asks every task to stop, drops queued tasks, waits for the workers.
    void shutdown();
    // The same, but waits at most `limit` for the tasks under way to end;
    // false (and the workers left running) when some did not.
    bool shutdown_within(std::chrono::milliseconds limit);

    std::size_t worker_count() const;

private:
    void worker_loop();
    bool end_workers(std::optional<std::chrono::milliseconds> limit);
    // Logs a task's exception as a crash of that task.
    static void report_task_failure(const std::exception_ptr& failure);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Told when a worker ends.
    std::condition_variable ended_;
    std::deque<Task> queue_;
    std::vector<std::thread> workers_;
    std::vector<std::thread::id> retired_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool shutting_down_ = false;
    std::stop_source stop_;
    std::chrono::milliseconds idle_retire_;
};

// Sleeps on the given clock until `duration` passed or `stop` asks to stop;
// false when stopped.
inline bool sleep_for(Clock& clock, std::stop_token stop, std::chrono::nanoseconds duration) {
    return clock.sleep_for(std::move(stop), duration);
}

// Names the calling thread (visible in /proc and debuggers); at most 15 bytes are kept.
void set_current_thread_name(const std::string& name);

}  // namespace brindlex
