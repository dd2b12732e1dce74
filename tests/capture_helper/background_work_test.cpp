#include "capture_helper/background_work.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <poll.h>

#include <gtest/gtest.h>

namespace brindlex::capture_helper {
namespace {

// Jobs run one at a time off the caller's thread, in the order posted; their
// answers wait for the caller, who runs them on its own thread, in order.
TEST(BackgroundWork, RunsJobsInOrderOffTheLoopAndHandsTheirAnswersBack) {
    BackgroundWork work;
    const auto loop = std::this_thread::get_id();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> ran;
    std::vector<int> answered;
    std::atomic<bool> off_the_loop{true};
    for (int i = 0; i < 3; ++i) {
        work.post([&, i]() -> BackgroundWork::Finish {
            if (i == 0) released.wait();  // the loop goes on meanwhile
            if (std::this_thread::get_id() == loop) off_the_loop = false;
            ran.push_back(i);
            return [&, i] { answered.push_back(i); };
        });
    }
    work.post([]() -> BackgroundWork::Finish { return nullptr; });  // a job with nothing to answer
    EXPECT_TRUE(work.take_finished().empty());
    release.set_value();
    work.wait_idle();
    pollfd p{work.finished_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    auto finished = work.take_finished();
    ASSERT_EQ(finished.size(), 3u);
    for (auto& finish : finished) finish();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(answered, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(off_the_loop);
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(BackgroundWork, RunsWhatIsPostedBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        BackgroundWork work;
        for (int i = 0; i < 5; ++i) {
            work.post([&]() -> BackgroundWork::Finish {
                std::this_thread::yield();
                ++ran;
                return nullptr;
            });
        }
    }
    EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace brindlex::capture_helper
