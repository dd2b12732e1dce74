// Binding a session to its live id completes the identity of the recordings
// stored before the id was known, through the replay library (a recording
// stand-in here), with the binding state held throughout.
#include "capture/capture_session_binding.hpp"

#include <future>

#include <gtest/gtest.h>

#include "capture/fake_capture_library.hpp"
#include "support/log_capture.hpp"

namespace brindlex::capture {
namespace {

using BindingCall = test::FakeCaptureLibrary::Call;

constexpr std::string_view kBindingLog = "brindlex_lib::capture_client";

// The state starts with three recordings waiting and no live id, as if they had been stored before
// the id was known.
class BindingCompletionTest : public ::testing::Test {
protected:
    // The guard lives only for this statement, so the lock is free when a test binds.
    BindingCompletionTest() { binding_.state->lock()->recording_ids = {"rec-a", "rec-b", "rec-c"}; }

    test::LogCapture log_;
    test::InstalledCaptureLibrary library_;
    CaptureSessionBinding binding_;
};

TEST_F(BindingCompletionTest, EveryWaitingRecordingIsCompletedInOrderAndAFailureIsOnlyLogged) {
    // The failure is placed on the middle recording, so the call for rec-c shows that the loop
    // goes on after it.
    library_->identity_results["rec-b"] =
        fail("recording is already bound to a different live session (ls-other)");
    // Results are combined with &&, so a single library call made without the lock leaves this
    // false for good.
    bool state_held = true;
    library_->during_library_work = [&] {
        // Asked from another thread: the binding thread holds the lock.
        state_held = state_held && std::async(std::launch::async, [&] {
                                       return !binding_.state->try_lock().has_value();
                                   }).get();
    };
    // Taken before binding, because the only visible sign of a wake-up is that the epoch has
    // changed.
    const auto epoch = binding_.ready->epoch();

    bind_capture_session(binding_, "ls-1");

    EXPECT_EQ(library_->calls(), (std::vector<BindingCall>{{"identity", "rec-a", "ls-1"},
                                                           {"identity", "rec-b", "ls-1"},
                                                           {"identity", "rec-c", "ls-1"}}));
    EXPECT_TRUE(state_held);
    EXPECT_TRUE(log_.has("WARN", kBindingLog,
                         "could not bind recording rec-b to live session ls-1: recording is already bound to a "
                         "different live session (ls-other)"));
    EXPECT_EQ(log_.text().find("could not bind recording rec-a"), std::string::npos);
    // Copies the state out, so the checks below do not hold the lock.
    const auto state = *binding_.state->lock();
    EXPECT_EQ(state.remote_session_id, "ls-1");
    EXPECT_TRUE(state.remote_session_resolution_complete);
    // Binding removes no entry; the waiters were woken.
    EXPECT_EQ(state.recording_ids.size(), 3U);
    EXPECT_NE(binding_.ready->epoch(), epoch);
}

TEST_F(BindingCompletionTest, ARefusedIdCompletesNothingAndTheSameIdCompletesAgain) {
    // A blank id is refused without being stored; otherwise binding to ls-1 next would count as a
    // rebind and be turned down.
    bind_capture_session(binding_, " ");
    EXPECT_TRUE(library_->calls().empty());

    bind_capture_session(binding_, "ls-1");
    ASSERT_EQ(library_->calls().size(), 3U);

    const auto epoch = binding_.ready->epoch();
    bind_capture_session(binding_, "ls-2");
    EXPECT_EQ(library_->calls().size(), 3U);
    // A refused rebind changes nothing, so nobody is woken for it.
    EXPECT_EQ(binding_.ready->epoch(), epoch);
    EXPECT_TRUE(log_.has("WARN", kBindingLog, "refusing to rebind a capture session from ls-1 to ls-2"));

    // The same id again: harmless, the library leaves bound records alone.
    bind_capture_session(binding_, "ls-1");
    // Three calls from the first binding and three from this repeat; the refused ls-2 added none.
    EXPECT_EQ(library_->calls().size(), 6U);
}

TEST_F(BindingCompletionTest, WithoutALibraryEachRecordingIsLoggedAndTheBindingHolds) {
    // With no library, completing each of the three recordings fails, which is logged one by one.
    install_capture_library(nullptr);
    bind_capture_session(binding_, "ls-1");
    for (const char* id : {"rec-a", "rec-b", "rec-c"}) {
        EXPECT_TRUE(log_.has("WARN", kBindingLog,
                             fmt::format("could not bind recording {} to live session ls-1: the replay library is "
                                         "not available",
                                         id)));
    }
    // The id is kept even though no recording could be completed with it.
    EXPECT_EQ(binding_.state->lock()->remote_session_id, "ls-1");
}

}  // namespace
}  // namespace brindlex::capture
