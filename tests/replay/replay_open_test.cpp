/*
 * Checks the path from a request for a saved pull to the replay window that plays it. Tests store
 * records as JSON files in the recordings folder, then either resolve a request directly or send
 * it through the command table. An accepted open leaves its target in one slot of the shared app
 * state and creates or raises the replay window; a later take from that window empties the slot.
 * Retry waits and expiry run on a hand-stepped clock, so a test that expects waits must run the
 * open on another thread and release each sleep itself.
 */
#include "replay/replay_open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_commands.hpp"
#include "replay_test_support.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used by both `request()` and `pull()`, so their defaults match each other and a test changes
// just the part it is about.
constexpr char kSession[] = "live-1";
constexpr char kReplayOpenFight[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";

// The command's answer as the page sees it: the value, or the rejection
// (an object {code, message} or a text).
std::string answer_text(const app::CommandResult& r) {
    // A command that succeeds without a value reads as `null`. A text rejection comes back without
    // JSON quotes, so it can be compared as plain words.
    if (r) return to_json_compact(*r);
    return r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error());
}

// Goes through the same compact JSON as `answer_text`, so the two strings can be compared
// directly.
std::string refusal(ReplayOpenCode code) { return to_json_compact(replay_open_error_json(code)); }

// The index and time are Json, not integers, so that a test can send 2.5 or a number too big for
// an i32. The default time is JSON null, which asks for no checkpoint.
Json request(std::string session = kSession, Json idx = 2, std::string fight = kReplayOpenFight, Json time = nullptr) {
    return Json{{"request", Json{{"sessionId", session}, {"encounterIdx", idx}, {"fightId", fight}, {"fightTimeMs", time}}}};
}

// A clock whose sleeps pass one at a time, when the test lets them: each
// moves the clock on by its own duration.
class StepClock final : public Clock {
public:
    // Derived from `mono()`, so both clocks move together. `mono()` takes the lock, so this must
    // not be called with `mutex_` held.
    WallTime now() const override { return WallTime{} + (mono() - MonoTime{}); }
    MonoTime mono() const override {
        std::lock_guard<std::mutex> l(mutex_);
        return mono_;
    }
    // Blocks until this sleep is released and then returns true. A stop request ends the wait
    // early and returns false if the sleep was not released.
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        std::unique_lock<std::mutex> l(mutex_);
        durations_.push_back(duration);
        // The ticket is the sleep's place in line, counted from 1: the second sleep gets 2 and
        // goes on once `released_` reaches 2.
        const std::size_t ticket = durations_.size();
        changed_.notify_all();
        return changed_.wait(l, stop, [&] { return released_ >= ticket; });
    }
    // Waits until a sleep has begun that was not let pass yet.
    bool wait_for_sleep() {
        std::unique_lock<std::mutex> l(mutex_);
        // These 10 s are real time, not this clock's, so a sleep that does not come gives false
        // instead of waiting forever.
        return changed_.wait_for(l, 10s, [&] { return durations_.size() > released_; });
    }
    // Waits for the next sleep to begin, then lets it pass.
    bool pass_one_sleep() {
        // The lock is dropped between this wait and the next line. The result still holds because
        // `durations_` just grows, provided a single thread releases sleeps.
        if (!wait_for_sleep()) return false;
        std::unique_lock<std::mutex> l(mutex_);
        // Takes the oldest sleep not yet released. The time moves before the sleeper can wake, so
        // it already reads the later time when it returns.
        mono_ += durations_[released_++];
        changed_.notify_all();
        return true;
    }
    // Moves the time without releasing a sleep, which is what the expiry test needs.
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard<std::mutex> l(mutex_);
        mono_ += by;
    }

private:
    mutable std::mutex mutex_;
    // The `_any` variant is needed because `std::condition_variable` has no wait that takes a stop
    // token.
    std::condition_variable_any changed_;
    MonoTime mono_ = MonoTime{} + 1h;
    std::vector<std::chrono::nanoseconds> durations_;
    // Both the number of sleeps let pass and the index in `durations_` of the next one to release.
    std::size_t released_ = 0;
};

class ReplayOpenTest : public ::testing::Test {
protected:
    void SetUp() override { register_replay_window_commands(app.table(), clock); }

    // Makes a one-byte file when there is none. Calling it after a removal would bring the file
    // back, so a test removes a file after its pull has been built.
    fs::path video(const std::string& name) {
        const fs::path path = folder.parent_path() / "videos" / name;
        if (!fs::exists(path)) test::make_sparse_file(path, 1);
        return path;
    }
    // A saved pull of the session: 60 s of video, the fight 10 s in, 8 s of
    // post-roll (a fight of 42 s), in two finalized segments of 30 s.
    RecordingRecord pull(const std::string& id, std::int32_t idx = 2, std::optional<std::string> fight = kReplayOpenFight) {
        // The single segment from `valid_record` is replaced: the 60 s clip becomes segments at 0
        // and 30,000 ms, each recorded as one byte long, just like the files on disk.
        RecordingRecord r = test::with_segments(test::valid_record(id, video(id + "-1.mp4"), 1),
                                                {video(id + "-1.mp4"), video(id + "-2.mp4")});
        r.manifest.session_id = kSession;
        r.manifest.encounter_idx = idx;
        r.manifest.fight_id = std::move(fight);
        return r;
    }
    void save(const RecordingRecord& r) { test::store_record(folder, r); }

    // Calls the resolver without the command, so no clock or window is involved. Gives the
    // recording's id, the refusal's text, or the reader's message after `argument error: `.
    std::string resolve(const Json& args) {
        PostPullReplayOpenRequest req;
        const auto read = read_value(args["request"], req, json_record::Path{});
        if (!read) return "argument error: " + read.error().message();
        auto resolved = resolve_post_pull_replay_target(folder, req);
        if (!resolved) return std::string(to_text(resolved.error()));
        // Tests whether a time is present, not its value, so a checkpoint at 0 gives `r@0` while
        // no checkpoint gives `r`.
        return resolved->recording_id + (resolved->fight_time_ms ? "@" + std::to_string(*resolved->fight_time_ms) : "");
    }
    std::string open(Json args = request(), const std::string& window = "overlay") {
        return answer_text(app.call("open_post_pull_replay", std::move(args), window));
    }
    std::string take(const std::string& window = "replay") {
        return answer_text(app.call("take_pending_replay_open_target", Json::object(), window));
    }
    // Runs an open on another thread, and lets its retry waits pass.
    std::future<std::string> open_later(Json args = request()) {
        // `std::launch::async` matters: a deferred call would not start until `get()`, and the
        // test thread has to pass the waits before that. The arguments are copied because this
        // function returns while the open still runs.
        return std::async(std::launch::async, [this, args] { return open(args); });
    }
    // A failed ASSERT leaves just this helper, not the test that called it.
    void pass_one_wait() { ASSERT_TRUE(clock.pass_one_sleep()); }
    // Copies the slot under its lock and leaves it filled, unlike `take()`.
    std::optional<app::PendingReplayOpenTarget> slot() { return *app.state().pending_replay_open.lock(); }

    // Members are built in this order and destroyed in reverse, so the clock outlives the app, and
    // `folder` is worked out after the app fixture exists.
    StepClock clock;
    ::brindlex::test::CommandFixture app;
    fs::path folder = platform::recordings_dir();
};

// The request's identity checks, the matching and the checkpoint, with no
// retries (the resolution itself).
TEST_F(ReplayOpenTest, ResolvesExactlyOneSavedPull) {
    save(pull("r"));
    // Each of the next three records misses the default request by one field: another encounter,
    // another fight, or no fight at all.
    RecordingRecord other_encounter = pull("other-idx", 3);
    save(other_encounter);
    RecordingRecord other_fight = pull("other-fight", 2, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
    save(other_fight);
    RecordingRecord no_fight = pull("no-fight", 2, std::nullopt);
    save(no_fight);
    // The longest session id accepted: 160 characters are looked up, 161 are refused.
    const std::string long_session(160, 's');
    struct Case {
        Json args;
        std::string answer;
    };
    // The fight id is matched as a UUID, so upper case, braces, a urn prefix with outer blanks, or
    // missing hyphens still find `r`. The session id is strict: outer blanks and control
    // characters are refused, while a no-break space inside is accepted and just finds nothing.
    // Literals such as `"live\x7F" "1"` are split because the hex escape would otherwise swallow
    // the `1`. The fight lasts 42,000 ms, so 41,999 is the last valid checkpoint; 20,000 is clip
    // time 30,000, which belongs to the second segment alone.
    const Case cases[] = {
        {request(), "r"},
        {request(kSession, 2, "F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6"), "r"},
        {request(kSession, 2, "{f81d4fae-7dec-11d0-a765-00a0c91e6bf6}"), "r"},
        {request(kSession, 2, " urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6 "), "r"},
        {request(kSession, 2, "f81d4fae7dec11d0a76500a0c91e6bf6", 0), "r@0"},
        {request(long_session), "not_saved"},
        {request(long_session + "s"), "invalid_identity"},
        {request(""), "invalid_identity"},
        {request(" live-1"), "invalid_identity"},
        {request("live-1\xC2\xA0"), "invalid_identity"},
        {request("live\xC2\x85" "1"), "invalid_identity"},
        {request("live\x7F" "1"), "invalid_identity"},
        {request("live\xC2\xA0" "1"), "not_saved"},
        {request(kSession, -1), "invalid_identity"},
        {request(kSession, 2, "   "), "invalid_identity"},
        {request(kSession, 2, "f81d4fae-7dec-11d0-a765"), "invalid_identity"},
        {request(kSession, 2, kReplayOpenFight, 42'000 - 1), "r@41999"},
        {request(kSession, 2, kReplayOpenFight, 42'000), "checkpoint_unavailable"},
        {request(kSession, 2, kReplayOpenFight, -1), "checkpoint_unavailable"},
        {request(kSession, 2, kReplayOpenFight, 20'000), "r@20000"},  // the second segment's start
        {request(kSession, 2.5), "argument error: invalid type: floating point `2.5`, expected i32 at encounterIdx"},
        {request(kSession, 3'000'000'000), "argument error: invalid value: integer `3000000000`, expected i32 at encounterIdx"},
        {Json{{"request", Json{{"sessionId", kSession}, {"encounterIdx", 2}}}},
         "argument error: missing field `fightId`"},
        {Json{{"request", Json{{"sessionId", kSession}, {"encounterIdx", 2}, {"fightId", kReplayOpenFight}, {"schemaVersion", 1}}}},
         "argument error: unknown field `schemaVersion`, expected one of `sessionId`, `encounterIdx`, `fightId`, "
         "`fightTimeMs`"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.args), c.answer) << c.args;
}

TEST_F(ReplayOpenTest, NeverGuessesBetweenSavedPulls) {
    save(pull("a"));
    RecordingRecord b = pull("b");
    fs::remove(video("b-2.mp4"));  // b cannot play the second half
    save(b);
    EXPECT_EQ(resolve(request()), "a");  // b's media is missing: only a is a saved playable pull
    test::make_sparse_file(video("b-2.mp4"), 1);
    // Fight time 30,000 is clip time 40,000, in the second segment of both pulls. With its file
    // back, `b` is as good a match as `a`, so the resolver must refuse rather than choose.
    EXPECT_EQ(resolve(request(kSession, 2, kReplayOpenFight, 30'000)), "ambiguous");

    // A recording whose row is not valid does not count either.
    fs::remove(folder / "a.json");
    // Just the records go; the video files stay, so the next answer does not come from missing
    // media.
    fs::remove(folder / "b.json");
    RecordingRecord invalid = pull("c");
    // Identity and media still match here; the zero frame rate alone makes the record invalid, and
    // it then counts as not saved rather than as an error.
    invalid.manifest.media.fps = 0;
    save(invalid);
    EXPECT_EQ(resolve(request()), "not_saved");
}

// The checkpoint needs exactly one finalized segment covering the moment,
// backed by a file of at least its recorded length.
TEST_F(ReplayOpenTest, TheCheckpointNeedsOneCoveringSegmentOnDisk) {
    RecordingRecord r = pull("r");
    // Fight time 0 is clip time 10 s, inside the first segment.
    EXPECT_TRUE(check_replay_checkpoint(0, r));
    RecordingRecord overlapping = r;
    // The second segment now covers 25 s to 55 s and the first still covers 0 to 30 s, so 27 s
    // lies in both.
    overlapping.manifest.segments[1].clip_offset_ms = 25'000;
    EXPECT_FALSE(check_replay_checkpoint(17'000, overlapping));  // clip time 27 s: both segments
    RecordingRecord short_file = r;
    // The file on disk holds one byte, less than the two now recorded.
    short_file.manifest.segments[0].byte_length = 2;
    EXPECT_FALSE(check_replay_checkpoint(0, short_file));
    RecordingRecord not_finalized = r;
    not_finalized.manifest.segments[0].file_finalized = false;
    EXPECT_FALSE(check_replay_checkpoint(0, not_finalized));
    RecordingRecord failed = r;
    // Segments and files are untouched, so the refusal comes from the capture state and its error
    // text.
    failed.manifest.state = capture::CaptureManifestState::FailedRecoverable;
    failed.manifest.recoverable_error = "encoder lost";
    EXPECT_FALSE(check_replay_checkpoint(0, failed));
    // Adding the 10 s before the fight to this value would overflow 64 bits; the check has to
    // answer false.
    EXPECT_FALSE(check_replay_checkpoint(std::numeric_limits<std::int64_t>::max(), r));
}

TEST_F(ReplayOpenTest, OnlyTheOverlayMayAskAndOnlyTheReplayWindowMayTake) {
    save(pull("r"));
    EXPECT_EQ(open(request(), "settings"), refusal(ReplayOpenCode::InvalidCaller));
    // The counter starts at 1 and a refused caller does not move it, so such a call cannot
    // supersede a request from the overlay.
    EXPECT_EQ(app.state().replay_open_generation.load(), 1u);
    EXPECT_EQ(open(), "null");
    EXPECT_EQ(app.state().replay_open_generation.load(), 2u);
    EXPECT_EQ(take("overlay"), refusal(ReplayOpenCode::InvalidCaller));
    // The refused take must leave the target in place; the next take collects it, and the one
    // after finds the slot empty.
    EXPECT_TRUE(slot().has_value());
    EXPECT_EQ(take(), R"({"recordingId":"r","fightTimeMs":null})");
    EXPECT_EQ(take(), "null");
}

// An open window is shown, focused, then told; a missing one is created and
// collects the target when its page starts.
TEST_F(ReplayOpenTest, DeliversToTheReplayWindow) {
    save(pull("r"));
    EXPECT_EQ(open(request(kSession, 2, kReplayOpenFight, 5'000)), "null");
    const auto created = app.shell().window("replay");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->spec.url, "replay.html");
    EXPECT_EQ(created->spec.title, "Brindlex \xE2\x80\x94 Vedir Oduriv");
    EXPECT_EQ(created->spec.width, 1280);
    EXPECT_EQ(created->spec.height, 820);
    EXPECT_EQ(created->spec.min_width, 900);
    EXPECT_EQ(created->spec.min_height, 600);
    EXPECT_TRUE(created->spec.resizable);
    // No event for a window just created: its page asks for the target itself when it starts.
    EXPECT_TRUE(app.shell().events_named("replay-open-target-pending").empty());
    EXPECT_EQ(take(), R"({"recordingId":"r","fightTimeMs":5000})");

    // Hidden, not closed, so the next open finds an existing window and takes the raise path.
    ASSERT_TRUE(app.shell().hide_window("replay"));
    EXPECT_EQ(open(), "null");
    EXPECT_TRUE(app.shell().window("replay")->visible);
    EXPECT_TRUE(app.shell().window("replay")->focused);
    const auto told = app.shell().events_named("replay-open-target-pending");
    ASSERT_EQ(told.size(), 1u);
    // The event is just a signal. The page gets the target by calling the take command, which also
    // empties the slot.
    EXPECT_TRUE(told[0].payload.is_null());
    EXPECT_EQ(take(), R"({"recordingId":"r","fightTimeMs":null})");
}

// Any failed window step withdraws this request's target.
TEST_F(ReplayOpenTest, AWindowFailureWithdrawsTheTarget) {
    save(pull("r"));
    // The order matters: `create_window` is tried with no window present, while the other three
    // steps need one. The window made for `show_window` stays for `focus_window` and `emit`.
    for (const char* step : {"create_window", "show_window", "focus_window", "emit"}) {
        SCOPED_TRACE(step);
        if (std::string(step) == "show_window") {
            ASSERT_TRUE(app.shell().create_window(replay_window_spec()));
        }
        ::brindlex::test::LogCapture log;
        app.shell().fail_operation(step, "the window went away");
        // Drops events left by earlier steps, so the check below sees just what this open sent.
        app.shell().clear_events();
        EXPECT_EQ(open(), refusal(ReplayOpenCode::WindowUnavailable));
        // Must come before the next round, which creates a window while `create_window` would
        // otherwise still fail.
        app.shell().clear_failures();
        EXPECT_FALSE(slot().has_value());
        EXPECT_TRUE(app.shell().events_named("replay-open-target-pending").empty());
        EXPECT_TRUE(log.has("WARN", "brindlex_lib", "Could not deliver exact post-pull replay target: the window went away"));
    }
}

// A pull whose recording is still being sealed is looked for 8 times, 150 ms
// apart on the clock, then refused.
TEST_F(ReplayOpenTest, WaitsForARecordingThatIsStillSealing) {
    const MonoTime start = clock.mono();
    auto missing = open_later();
    // Eight looks have seven waits between them: 7 x 150 ms = 1050 ms. No wait follows the last
    // look, so `get()` returns without another release.
    for (int i = 0; i < 7; ++i) pass_one_wait();
    EXPECT_EQ(missing.get(), refusal(ReplayOpenCode::NotSaved));
    EXPECT_EQ(clock.mono() - start, 1050ms);
    EXPECT_FALSE(slot().has_value());

    auto found = open_later();
    pass_one_wait();
    // The second sleep starts after the second look has ended, so the save below cannot race with
    // it and the third look is the one that finds the record.
    ASSERT_TRUE(clock.wait_for_sleep());  // the second look found nothing either
    save(pull("r"));
    pass_one_wait();
    EXPECT_EQ(found.get(), "null");
    EXPECT_EQ(slot()->recording_id, "r");
}

// Of two overlapping requests the newer one's target stays: the older
// answers null without storing or opening anything.
TEST_F(ReplayOpenTest, BackToBackRequestsLeaveTheSecondsTarget) {
    // Just the second request's pull exists at first. That open runs on the test thread, so it
    // must succeed at its first look: nobody else could release a wait.
    save(pull("second", 4));
    // The loop below holds the test until this request has moved the counter from 1 to 2. Without
    // it the other request could be numbered first.
    auto first = open_later(request(kSession, 3));
    while (app.state().replay_open_generation.load() != 2) std::this_thread::yield();
    // The first waits for its recording while the second is answered.
    EXPECT_EQ(open(request(kSession, 4)), "null");
    // A request's id is the counter's value before it moves on: the first request got 1, this one
    // 2.
    EXPECT_EQ(slot()->request_id, 2u);
    // Closed so that a window found at the end could only have been opened by the older request.
    ASSERT_TRUE(app.shell().close_window("replay"));
    save(pull("first", 3));
    pass_one_wait();
    EXPECT_EQ(first.get(), "null");
    EXPECT_EQ(slot()->recording_id, "second");
    EXPECT_FALSE(app.shell().window("replay").has_value());
}

TEST_F(ReplayOpenTest, ATargetIsAnsweredWithin120Seconds) {
    save(pull("r"));
    EXPECT_EQ(open(), "null");
    // The limit is inclusive: a target exactly 120 s old is still handed over, and 1 ms more makes
    // it expire.
    clock.advance(120s);
    EXPECT_EQ(take(), R"({"recordingId":"r","fightTimeMs":null})");
    EXPECT_EQ(open(), "null");
    clock.advance(120s + 1ms);
    EXPECT_EQ(take(), "null");
    // The late take also clears the expired target instead of leaving it in the slot.
    EXPECT_FALSE(slot().has_value());
}

TEST_F(ReplayOpenTest, OpenReplayWindowRaisesOrCreates) {
    // Unlike the open with a target, this command also accepts the settings window as its caller.
    EXPECT_EQ(answer_text(app.call("open_replay_window", Json::object(), "settings")), "null");
    ASSERT_TRUE(app.shell().window("replay"));
    EXPECT_TRUE(app.shell().events().empty());
    ASSERT_TRUE(app.shell().hide_window("replay"));
    EXPECT_EQ(answer_text(app.call("open_replay_window", Json::object(), "overlay")), "null");
    EXPECT_TRUE(app.shell().window("replay")->visible);

    // Failing to show an existing window does not reject the command, whereas failing to create
    // one, below, is returned as plain text.
    app.shell().fail_operation("show_window", "cannot show");
    EXPECT_EQ(answer_text(app.call("open_replay_window", Json::object(), "overlay")), "null");
    app.shell().clear_failures();

    // With the window gone, the next call has to create one and so meets the scripted failure.
    ASSERT_TRUE(app.shell().close_window("replay"));
    app.shell().fail_operation("create_window", "no display");
    EXPECT_EQ(answer_text(app.call("open_replay_window", Json::object(), "overlay")), "no display");
    EXPECT_FALSE(slot().has_value());
}

}  // namespace
}  // namespace brindlex::replay
