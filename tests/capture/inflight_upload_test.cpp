/*
 * Checks that a session's count of pending uploads rises with each registration and falls once for
 * it, whether it ends by release, by being dropped or by being overwritten in a move. Copies of a
 * binding share one state, so a waiting thread sees the same count as the uploads. That thread
 * sleeps on the binding's ready signal until the count is 0.
 */
#include "capture/inflight_upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace brindlex;
using namespace brindlex::capture;

namespace {

std::uint64_t pending(const CaptureSessionBinding& b) { return b.state->lock()->pending_live_uploads; }

}  // namespace

// Two registrations raise the count to 2; releasing one leaves 1 and wakes
// the waiter, who finds the count not yet 0 and waits on; the second release
// lets it go.
TEST(InflightUpload, TheSessionCompletionWaitsForEveryRegistration) {
    CaptureSessionBinding binding;
    auto first = register_inflight_upload(binding);
    std::optional<InflightUpload> second = register_inflight_upload(binding);
    EXPECT_EQ(pending(binding), 2u);
    EXPECT_TRUE(first.binding().same_binding(binding));

    std::atomic<int> wakes{0};
    std::atomic<bool> done{false};
    std::thread completion([&, binding] {
        for (;;) {
            // The epoch is read before the count, so a release landing between the check and the
            // wait has already moved it on and wait_past returns; in the other order that wake
            // could be missed.
            const auto epoch = binding.ready->epoch();
            if (pending(binding) == 0) break;
            binding.ready->wait_past(epoch);
            ++wakes;
        }
        done = true;
    });

    first.release();
    first.release();  // once only
    EXPECT_EQ(pending(binding), 1u);
    second.reset();  // dropping releases
    completion.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(pending(binding), 0u);
}

TEST(InflightUpload, MovedRegistrationsReleaseOnce) {
    CaptureSessionBinding binding;
    {
        InflightUpload a = register_inflight_upload(binding);
        InflightUpload b = std::move(a);
        InflightUpload c = register_inflight_upload(binding);
        EXPECT_EQ(pending(binding), 2u);
        // The count goes from 2 to 1: the registration made for a now lives in c, and the end of
        // the block takes it to 0.
        c = std::move(b);  // c's own registration is released here
        EXPECT_EQ(pending(binding), 1u);
    }
    EXPECT_EQ(pending(binding), 0u);
    release_pending_live_upload(binding);
    EXPECT_EQ(pending(binding), 0u) << "never below 0";
}

TEST(InflightUpload, ConcurrentUploadsOfOneSessionBalance) {
    CaptureSessionBinding binding;
    std::vector<std::thread> uploads;
    for (int i = 0; i < 8; ++i) {
        uploads.emplace_back([registration = register_inflight_upload(binding)]() mutable {
            std::this_thread::yield();
            registration.release();
        });
    }
    for (auto& t : uploads) t.join();
    EXPECT_EQ(pending(binding), 0u);
}
