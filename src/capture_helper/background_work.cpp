/*
 * Runs posted jobs in order on one thread and hands their follow-up functions back to the event
 * loop. A job's result goes into a list under the mutex, then an eventfd is raised so that a
 * polling loop notices it.
 */
#include "capture_helper/background_work.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include "core/runtime.hpp"

namespace brindlex::capture_helper {

BackgroundWork::BackgroundWork() : finished_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the constructor's body, when the mutex, the queue and the descriptor that run()
    // uses already exist.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BackgroundWork::~BackgroundWork() {
    // Follow-ups that nobody has taken by now are destroyed without being run.
    wait_idle();
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
}

void BackgroundWork::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

std::vector<BackgroundWork::Finish> BackgroundWork::take_finished() {
    // The counter is drained before the list is taken. A job finishing in between leaves the
    // descriptor readable, at worst for an empty take; in the opposite order its signal could be
    // swallowed and its follow-up left waiting.
    std::uint64_t drained = 0;
    (void)::read(finished_fd_.get(), &drained, sizeof drained);
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
}

void BackgroundWork::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !running_job_; });
}

void BackgroundWork::run(std::stop_token stop) {
    set_current_thread_name("capture-work");
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, stop, [this] { return !jobs_.empty(); });
            // A stop also ends the wait, but the thread leaves only when the queue is empty.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            running_job_ = true;
        }
        // Run without the lock, so post and take_finished need not wait for a slow job.
        Finish finish = job();
        if (finish) {
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(finish));
            }
            const std::uint64_t one = 1;
            (void)::write(finished_fd_.get(), &one, sizeof one);
        }
        // Idle only once the answer is there to be seen.
        {
            std::lock_guard lock(mutex_);
            running_job_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace brindlex::capture_helper
