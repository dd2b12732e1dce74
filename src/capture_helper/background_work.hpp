// Blocking work of the event loop (starting a pipeline, stopping one) on a
// thread of its own, one job at a time, so that requests are answered while
// it runs: the program's shortest deadline is 650 ms, and a pipeline may take
// longer than that to start on a loaded machine. What a job answers is a
// function that the loop runs once the job is done (`take_finished`), in the
// order the jobs ran.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.hpp"

namespace brindlex::capture_helper {

class BackgroundWork {
public:
    using Finish = std::function<void()>;
    using Job = std::function<Finish()>;

    BackgroundWork();
    // Runs every job posted, then ends the thread.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    void post(Job job);
    // Readable when finished jobs wait for the loop.
    int finished_fd() const { return finished_fd_.get(); }
    std::vector<Finish> take_finished();
    // Waits until every posted job has run.
    void wait_idle();

private:
    void run(std::stop_token stop);

    UniqueFd finished_fd_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_;
    std::vector<Finish> finished_;
    bool running_job_ = false;
    std::jthread thread_;
};

}  // namespace brindlex::capture_helper
