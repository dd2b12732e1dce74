/*
 * Tasks pass from spawn through one mutex-guarded queue to worker threads, which run them with the
 * lock released. A worker that stays idle for idle_retire_ leaves on its own and records its id,
 * and a later spawn that has to grow the pool joins it. Shutdown sets its flag and empties the
 * queue under the same lock, asks tasks to stop, waits for the live count to fall, then joins the
 * threads.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <exception>
#include "core/source_location.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

#include <pthread.h>

namespace brindlex {

Runtime::Runtime(std::chrono::milliseconds idle_retire) : idle_retire_(idle_retire) {}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::shared() {
    // Leaked on purpose: detached tasks may run until the process ends.
    static auto* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutting_down_) return;
    queue_.push_back(std::move(task));
    // A woken worker still counts as idle until it gets the lock back, so idle workers are weighed
    // against queued tasks. With one idle worker and one task already waiting for it, a second
    // push tests 1 >= 2, which is false, and a new thread starts.
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return;
    }
    // Join workers that retired since the last spawn, then grow.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (std::find(retired_.begin(), retired_.end(), it->get_id()) != retired_.end()) {
            retired_.erase(std::find(retired_.begin(), retired_.end(), it->get_id()));
            // Joining under the lock cannot deadlock: the worker added its id while holding this
            // mutex and lets go of it only as it leaves worker_loop.
            it->join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    ++live_;
    workers_.emplace_back([this] { worker_loop(); });
}

void Runtime::worker_loop() {
    set_current_thread_name("brindlex-worker");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (shutting_down_) break;
            ++idle_;
            const bool woke = cv_.wait_for(lock, idle_retire_, [&] { return shutting_down_ || !queue_.empty(); });
            --idle_;
            if (!woke) {
                // Idle too long: retire (spawn joins retired threads later).
                retired_.push_back(std::this_thread::get_id());
                break;
            }
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task's own failure never takes the pool down.
            report_task_failure(std::current_exception());
        }
        // Destroys the task's captures while the lock is free; a destructor that calls spawn would
        // otherwise block on this mutex.
        task = nullptr;
        lock.lock();
    }
    --live_;
    ended_.notify_all();
}

void Runtime::report_task_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::report_panic(exception_text(e), brindlex::SourceLocation::current());
    } catch (...) {
        log::report_panic("task failed with a non-standard exception", brindlex::SourceLocation::current());
    }
}

void Runtime::shutdown() { (void)end_workers(std::nullopt); }

bool Runtime::shutdown_within(std::chrono::milliseconds limit) { return end_workers(limit); }

bool Runtime::end_workers(std::optional<std::chrono::milliseconds> limit) {
    const auto started = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        shutting_down_ = true;
        queue_.clear();
    }
    // Called without the lock because stop callbacks run on this thread, and one of them may call
    // spawn or worker_count.
    stop_.request_stop();
    cv_.notify_all();
    {
        // A worker that ends the shutdown itself (a task calling it) never
        // counts down to 0 before the call returns.
        std::unique_lock<std::mutex> lock(mutex_);
        const bool on_worker = std::any_of(workers_.begin(), workers_.end(), [](const std::thread& t) {
            return t.get_id() == std::this_thread::get_id();
        });
        const std::size_t rest = on_worker ? 1 : 0;
        const auto ended = [&] { return live_ <= rest; };
        if (!limit) {
            ended_.wait(lock, ended);
        } else if (!ended_.wait_until(lock, started + *limit, ended)) {
            // The flag stays set and workers_ stays filled, so a later call can wait again and
            // join them.
            return false;
        }
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
        retired_.clear();
    }
    for (auto& t : workers) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
    return true;
}

std::size_t Runtime::worker_count() const {
    // workers_ may still hold retired threads, so its size would overstate the pool.
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

void set_current_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace brindlex
