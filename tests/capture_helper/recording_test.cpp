// The capture helper program itself, started and driven through the
// program's own launcher and transport, recording a test window that paints
// the wall clock into every frame. These need an X display: CTest runs them
// under Xvfb, one X server for each group of them.
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_manifest.hpp"
#include "capture_helper/helper_test_support.hpp"
#include "capture_helper/sanitizer_suppressions.hpp"
#include "core/sha256.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/startup_recovery.hpp"
#include "support/eventually.hpp"
#include "capture/capture_launcher.hpp"

namespace brindlex::capture_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::CaptureRequestV1;
using capture::CaptureResponseTag;
using capture::CaptureResponseV1;
using test::TestWindow;

// Requests go through the program's transport with their deadlines on a
// clock that only moves when a test says so: what is tested is what the
// helper answers, not how fast a loaded machine lets it answer.
class HelperRecording : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (CTest runs this under Xvfb)";
        fs::create_directories(home_.path() / "data");
        data_home_.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
        capture::use_capture_transport_clock_for_tests(&deadlines_);
    }
    void TearDown() override {
        (void)capture::force_stop_capture_helper();
        capture::use_capture_transport_clock_for_tests(nullptr);
    }

    // Polls `done` every 100 ms (real time: the helper records in it).
    static bool within(const std::function<bool()>& done, std::chrono::seconds limit = 300s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    fs::path videos() const { return home_.path() / "data" / "Brindlex" / "videos"; }
    fs::path ring() const { return videos() / "ring"; }
    fs::path recordings() const { return home_.path() / "data" / "Brindlex" / "recordings"; }

    void start_helper() {
        auto started = capture::start_capture_helper(test::kCaptureHelperProgram);
        ASSERT_TRUE(started) << started.error().full();
        helper_pid_ = started->pid;
        auto greeted = capture::greet_capture_helper(started->hello);
        ASSERT_TRUE(greeted) << greeted.error().full();
    }

    static Result<CaptureResponseV1> request(CaptureRequestV1 r) { return capture::helper_request(r); }

    static void expect_ok(const Result<CaptureResponseV1>& reply) {
        ASSERT_TRUE(reply) << reply.error().full();
        EXPECT_EQ(reply->tag(), CaptureResponseTag::Ok) << capture::capture_response_diagnostic(*reply);
    }

    static capture::StatusResponse status() {
        auto reply = request({capture::StatusRequest{}});
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().full());
        if (!reply || reply->tag() != CaptureResponseTag::Status) return {};
        return std::get<capture::StatusResponse>(reply->value);
    }

    static void arm(std::int64_t pre_roll_ms = 1000) {
        expect_ok(request({capture::ArmRequest{pre_roll_ms, 30, capture::CaptureQuality::Balanced}}));
    }

    // Waits until the ring holds `ms` of video.
    static void wait_buffered(std::int64_t ms) {
        ASSERT_TRUE(within([&] { return status().buffered_ms >= ms; })) << "the ring never filled";
    }

    static capture::BeginPullRequest pull(std::string id, std::int64_t fight_start_utc_ms) {
        return {std::move(id), std::string("live-1"), 2, "Ulgrax the Devourer", fight_start_utc_ms,
                capture::CorrelationSource::CombatLogEncounterStart, 50, capture::ClipScope::Pull};
    }

    // Starts the helper on the window, armed with `pre_roll_ms`, waits for
    // the ring to hold `buffered_ms` and begins pull `id`, whose fight started
    // `ago_ms` before now (the program reads the log's line after the game
    // wrote it); `fight_start` is that start.
    void begin_recorded_pull(const TestWindow& window, const std::string& id, std::int64_t& fight_start,
                             std::int64_t ago_ms = 200, std::int64_t pre_roll_ms = 1000,
                             std::int64_t buffered_ms = 1500) {
        ASSERT_TRUE(window.ready());
        ASSERT_NO_FATAL_FAILURE(start_helper());
        arm(pre_roll_ms);
        ASSERT_NO_FATAL_FAILURE(wait_buffered(buffered_ms));
        fight_start = test::wall_ms_now() - ago_ms;
        expect_ok(request({pull(id, fight_start)}));
    }

    static std::unique_ptr<capture::LocalCaptureManifestV1> sealed(Result<CaptureResponseV1> reply) {
        EXPECT_TRUE(reply) << (reply ? "" : reply.error().full());
        if (!reply) return nullptr;
        EXPECT_EQ(reply->tag(), CaptureResponseTag::Sealed) << capture::capture_response_diagnostic(*reply);
        if (reply->tag() != CaptureResponseTag::Sealed) return nullptr;
        return std::move(std::get<std::unique_ptr<capture::LocalCaptureManifestV1>>(reply->value));
    }

    // A pull recorded throughout is a complete clip; one the machine held up
    // (a loaded test machine can: frames more than 250 ms apart, or the last
    // segment not finished in time for the answer) is partial, and says why.
    static void expect_complete_unless_held_up(const capture::LocalCaptureManifestV1& m) {
        if (m.clip_coverage == capture::ClipCoverage::Complete) return;
        ASSERT_TRUE(m.coverage_note);
        const bool held_up = m.coverage_note->find("could not be recorded for") != std::string::npos ||
                             m.coverage_note->find("The recording ends") != std::string::npos;
        EXPECT_TRUE(held_up) << *m.coverage_note;
        RecordProperty("held_up", *m.coverage_note);
    }

    static std::string joined(const std::vector<std::string>& problems) {
        std::string out;
        for (const auto& p : problems) out += p + "; ";
        return out;
    }

    // Every segment the manifest names: a finished file of the video folder
    // whose size and digest are the manifest's, decoding into frames.
    void expect_playable_segments(const capture::LocalCaptureManifestV1& m) {
        for (const auto& segment : m.segments) {
            SCOPED_TRACE(segment.file_path);
            const fs::path file(segment.file_path);
            EXPECT_EQ(file.parent_path(), videos());
            auto bytes = read_file(file);
            ASSERT_TRUE(bytes) << bytes.error().full();
            EXPECT_EQ(bytes->size(), segment.byte_length);
            EXPECT_EQ(sha256_hex(*bytes), segment.sha256);
            EXPECT_TRUE(segment.file_finalized);
            auto frames = test::decode_segment(file);
            ASSERT_TRUE(frames) << frames.error().full();
            EXPECT_GE(frames->back().pts_ms + 1000 / 30, segment.clip_start_in_file_ms + segment.duration_ms - 40);
        }
    }

    // The frame the replay window shows at clip position `position_ms`: the
    // last one at or before it (in a hole between pieces, the last of the
    // piece before).
    std::optional<test::DecodedFrame> frame_at(const capture::LocalCaptureManifestV1& m, std::int64_t position_ms) {
        const capture::ClipSegmentRef* piece = nullptr;
        for (const auto& segment : m.segments) {
            if (segment.clip_offset_ms <= position_ms) piece = &segment;
        }
        if (piece == nullptr) return std::nullopt;
        const std::int64_t file_ms = piece->clip_start_in_file_ms +
                                     std::min(position_ms - piece->clip_offset_ms, piece->duration_ms - 1);
        auto frames = test::decode_segment(piece->file_path);
        if (!frames) return std::nullopt;
        std::optional<test::DecodedFrame> shown;
        for (auto& frame : *frames) {
            if (frame.pts_ms <= file_ms) shown = std::move(frame);
        }
        return shown;
    }

    // The frames the clip shows from position `from_ms` to `to_ms`, each
    // segment decoded once.
    std::vector<test::DecodedFrame> frames_between(const capture::LocalCaptureManifestV1& m, std::int64_t from_ms,
                                                   std::int64_t to_ms) {
        std::vector<test::DecodedFrame> out;
        for (const auto& segment : m.segments) {
            const std::int64_t end = segment.clip_offset_ms + segment.duration_ms;
            if (end <= from_ms || segment.clip_offset_ms >= to_ms) continue;
            auto frames = test::decode_segment(segment.file_path);
            if (!frames) continue;
            for (auto& frame : *frames) {
                const std::int64_t at = segment.clip_offset_ms + frame.pts_ms - segment.clip_start_in_file_ms;
                if (at >= from_ms && at < to_ms) out.push_back(std::move(frame));
            }
        }
        return out;
    }

    TempDir home_;
    std::optional<test::ScopedEnv> data_home_;
    ManualClock deadlines_;
    pid_t helper_pid_ = 0;
};

// The whole road of one pull: armed, the ring filling, the pull begun (its
// attempt journal written as the library reads it), ended after its
// post-roll and sealed into a manifest that the program's validation
// accepts, whose segments are finished files that decode, and whose frame at
// the fight's start shows the fight's start time.
TEST_F(HelperRecording, PullSealedWhoseFrameAtTheFightsStartShowsItsStartTime) {
    TestWindow window({"--size", "160x90"});
    ASSERT_TRUE(window.ready());
    start_helper();
    EXPECT_EQ(status().state, capture::HelperCaptureState::Disabled);

    arm(1000);
    wait_buffered(1500);
    const auto buffering = status();
    EXPECT_EQ(buffering.state, capture::HelperCaptureState::Buffering);
    EXPECT_EQ(buffering.capture_target_process, std::optional<std::string>("Wow.exe"));
    EXPECT_TRUE(buffering.encoder_name.has_value());
    EXPECT_GT(buffering.frames_captured, 0u);
    EXPECT_EQ(buffering.target_presentable, std::optional<bool>(true));

    // The log's encounter start lies a little before the claim, as it does
    // when the program reads the line after the game wrote it.
    const std::int64_t fight_start = test::wall_ms_now() - 300;
    expect_ok(request({pull("pull-1", fight_start)}));
    auto journal = replay::parse_attempt_journal(recordings() / "attempt-journal" / "pull-1.json");
    ASSERT_TRUE(journal) << journal.error().full();
    EXPECT_EQ(journal->fight_start_utc_ms, fight_start);
    EXPECT_EQ(journal->encounter_label, "Ulgrax the Devourer");
    EXPECT_EQ(status().state, capture::HelperCaptureState::Active);

    std::this_thread::sleep_for(1s);
    const std::int64_t fight_end = test::wall_ms_now();
    auto manifest = sealed(request({capture::EndPullRequest{"pull-1", fight_end, 500, capture::ClipScope::Pull}}));
    ASSERT_TRUE(manifest);
    const auto& m = *manifest;
    EXPECT_EQ(capture::validate_capture_manifest(m), std::vector<std::string>{}) << joined(capture::validate_capture_manifest(m));
    EXPECT_EQ(m.recording_id, "pull-1");
    EXPECT_EQ(m.session_id, std::optional<std::string>("live-1"));
    EXPECT_EQ(m.encounter_idx, 2);
    expect_complete_unless_held_up(m);
    EXPECT_EQ(m.state, capture::CaptureManifestState::ReadyLocal);
    EXPECT_EQ(m.encounter_start_log_utc_ms, fight_start);
    EXPECT_NEAR(static_cast<double>(m.measured_pre_roll_ms), 1000.0, 60.0);
    // The post-roll ends on the last frame read before its end.
    if (m.clip_coverage == capture::ClipCoverage::Complete) {
        EXPECT_GT(m.post_roll_ms, 0);
    }
    EXPECT_LE(m.post_roll_ms, 500 + 1000 / 30);
    EXPECT_EQ(m.capture_target.process_name, "Wow.exe");
    EXPECT_EQ(m.capture_target.process_id, static_cast<std::uint32_t>(window.pid()));
    EXPECT_EQ(m.capture_target.width, 160u);
    EXPECT_EQ(m.capture_target.height, 90u);
    EXPECT_EQ(m.media.codec, "h264");
    EXPECT_EQ(m.media.container, "mp4");
    EXPECT_EQ(m.media.width, 160u);
    EXPECT_EQ(m.media.height, 90u);
    EXPECT_EQ(m.media.fps, 30u);
    EXPECT_EQ(m.media.bitrate_bps, 3'000'000u);
    EXPECT_FALSE(m.microphone_captured);
    EXPECT_GE(m.clock_anchor.uncertainty_ms, 50 + 1000 / 30);
    expect_playable_segments(m);

    // The tie: the frame at the fight's start shows the fight's start time.
    auto shown = frame_at(m, m.fight_start_offset_ms);
    ASSERT_TRUE(shown);
    const std::int64_t off_by = test::painted_minus(*shown, fight_start);
    RecordProperty("tie_off_by_ms", std::to_string(off_by));
    EXPECT_LE(std::abs(off_by), 1000 / 30 + m.clock_anchor.uncertainty_ms) << "the frame shows " << off_by << " ms off";

    // Sealed segments left the ring for the video folder, where they count
    // towards the helper's disk use.
    for (const auto& segment : m.segments) EXPECT_FALSE(fs::exists(ring() / fs::path(segment.file_path).filename()));
    EXPECT_GE(status().disk_bytes_used, m.byte_length);

    // Disarmed, the ring empties and the sealed clip stays; shut down, the
    // helper ends.
    expect_ok(request({capture::DisarmRequest{}}));
    EXPECT_EQ(status().state, capture::HelperCaptureState::Disabled);
    EXPECT_TRUE(within([&] { return fs::is_empty(ring()); }));
    for (const auto& segment : m.segments) EXPECT_TRUE(fs::exists(segment.file_path));
    expect_ok(request({capture::ShutdownRequest{}}));
    EXPECT_TRUE(within([&] {
        const auto stat = read_file(fs::path("/proc") / std::to_string(helper_pid_) / "stat");
        return !stat || stat->find(") Z ") != std::string::npos;
    }));
}

// The game's window closed mid-pull: the clip ends there, partial, saying so.
TEST_F(HelperRecording, PartialWhenTheWindowClosesMidPull) {
    TestWindow window({"--size", "160x90"});
    std::int64_t fight_start = 0;
    ASSERT_NO_FATAL_FAILURE(begin_recorded_pull(window, "pull-closed", fight_start));
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(window.command("quit"));
    ASSERT_TRUE(within([&] { return !status().capture_target_process.has_value(); }));
    const std::int64_t fight_end = test::wall_ms_now();
    auto m = sealed(request({capture::EndPullRequest{"pull-closed", fight_end, 500, capture::ClipScope::Pull}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(capture::validate_capture_manifest(*m), std::vector<std::string>{}) << joined(capture::validate_capture_manifest(*m));
    EXPECT_EQ(m->clip_coverage, capture::ClipCoverage::Partial);
    ASSERT_TRUE(m->coverage_note);
    EXPECT_NE(m->coverage_note->find("The game window closed"), std::string::npos) << *m->coverage_note;
    EXPECT_EQ(m->post_roll_ms, 0);
    EXPECT_LT(m->fight_start_offset_ms, m->duration_ms);
    expect_playable_segments(*m);
    // Armed still, waiting for the game's window to come back.
    EXPECT_EQ(status().state, capture::HelperCaptureState::Armed);
}

// Hidden (unmapped, as a minimised window is) for longer than 250 ms: the
// video keeps its clock with black frames, and the clip is partial.
TEST_F(HelperRecording, PartialWhenTheWindowIsHiddenMidPull) {
    TestWindow window({"--size", "160x90"});
    std::int64_t fight_start = 0;
    ASSERT_NO_FATAL_FAILURE(begin_recorded_pull(window, "pull-hidden", fight_start));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(window.command("unmap"));
    const std::int64_t hidden_at = test::wall_ms_now();
    ASSERT_TRUE(within([&] { return status().target_presentable == std::optional<bool>(false); }));
    std::this_thread::sleep_for(700ms);
    const std::int64_t shown_at = test::wall_ms_now();
    ASSERT_TRUE(window.command("map"));
    ASSERT_TRUE(within([&] { return status().target_presentable == std::optional<bool>(true); }));
    std::this_thread::sleep_for(300ms);
    auto m = sealed(request({capture::EndPullRequest{"pull-hidden", test::wall_ms_now(), 300, capture::ClipScope::Pull}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(capture::validate_capture_manifest(*m), std::vector<std::string>{}) << joined(capture::validate_capture_manifest(*m));
    EXPECT_EQ(m->clip_coverage, capture::ClipCoverage::Partial);
    ASSERT_TRUE(m->coverage_note);
    EXPECT_NE(m->coverage_note->find("could not be recorded"), std::string::npos) << *m->coverage_note;
    expect_playable_segments(*m);
    // While the window was hidden the picture is black (for as much of the
    // stretch as the helper knew it hidden).
    const auto hidden = frames_between(*m, hidden_at - m->video_time_zero_utc_ms, shown_at - m->video_time_zero_utc_ms);
    EXPECT_TRUE(std::any_of(hidden.begin(), hidden.end(), [](const test::DecodedFrame& frame) {
        return *std::max_element(frame.gray.begin(), frame.gray.end()) < 40;
    }));
}

// The ring holds the pre-roll (and as much again for a late claim) and no
// more, except what an open pull reaches back to; a sealed clip's segment
// goes when the library marks it.
TEST_F(HelperRecording, RingHoldsThePreRollAndOpenPullsAndLetsMarkedSegmentsGo) {
    TestWindow window({"--size", "160x90"});
    ASSERT_TRUE(window.ready());
    start_helper();
    arm(1000);
    wait_buffered(1000);
    // The ring reaches back 3 s (the pre-roll and 2 s for a pull claimed
    // late), in segments of one to two and a half seconds, plus the one
    // being written: never more than five files.
    std::size_t most = 0;
    for (int i = 0; i < 16; ++i) {
        std::size_t files = 0;
        std::error_code ec;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(ring(), ec)) ++files;
        most = std::max(most, files);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_LE(most, 5u);
    EXPECT_GE(status().buffered_ms, 1000);

    // A pull held open longer than the ring reaches keeps its pre-roll.
    const std::int64_t fight_start = test::wall_ms_now();
    expect_ok(request({pull("pull-long", fight_start)}));
    std::this_thread::sleep_for(3500ms);
    auto m = sealed(request({capture::EndPullRequest{"pull-long", test::wall_ms_now(), 200, capture::ClipScope::Pull}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(capture::validate_capture_manifest(*m), std::vector<std::string>{}) << joined(capture::validate_capture_manifest(*m));
    expect_complete_unless_held_up(*m);
    EXPECT_NEAR(static_cast<double>(m->measured_pre_roll_ms), 1000.0, 60.0);
    ASSERT_GE(m->segments.size(), 2u);

    // The library marks the first segment for removal: the helper removes
    // it and the marker, and nothing else.
    const fs::path first = m->segments.front().file_path;
    const fs::path marker = first.string() + ".delete";
    ASSERT_TRUE(write_file_durable(marker, ""));
    EXPECT_TRUE(within([&] { return !fs::exists(first) && !fs::exists(marker); }));
    for (std::size_t i = 1; i < m->segments.size(); ++i) EXPECT_TRUE(fs::exists(m->segments[i].file_path));
}

// Killed in the middle of a pull: the program's next request fails and the
// helper is reaped; the pull's journal stays for the library, whose
// start-up recovery settles it as an incomplete replay; the next helper
// clears the ring of the torn segment, which no clip names.
TEST_F(HelperRecording, KilledMidPullSettlesAsAnIncompleteReplay) {
    TestWindow window({"--size", "160x90"});
    std::int64_t fight_start = 0;
    ASSERT_NO_FATAL_FAILURE(begin_recorded_pull(window, "pull-killed", fight_start, 100));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(helper_pid_, SIGKILL), 0);
    EXPECT_FALSE(request({capture::StatusRequest{}}));
    EXPECT_FALSE(capture::capture_helper_held());
    const fs::path journal = recordings() / "attempt-journal" / "pull-killed.json";
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_FALSE(fs::is_empty(ring()));

    replay::recover_interrupted_attempts(recordings());
    EXPECT_FALSE(fs::exists(journal));
    auto receipt = read_file(recordings() / "pull-killed.failure.json");
    ASSERT_TRUE(receipt) << receipt.error().full();
    auto parsed = replay::deserialize_capture_failure_receipt(*receipt);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed->recording_id, "pull-killed");
    EXPECT_EQ(parsed->encounter_label, "Ulgrax the Devourer");
    EXPECT_EQ(parsed->reason,
              "Brindlex closed before this attempt could finish. Nothing was uploaded, and the next pull can still "
              "record normally.");
    EXPECT_FALSE(fs::exists(recordings() / "pull-killed.json"));

    start_helper();
    EXPECT_TRUE(fs::is_empty(ring()));
}

// The program's end closes the channel: the helper ends, the segment it was
// writing finished (every file left decodes). SIGTERM ends it alike.
TEST_F(HelperRecording, ChannelClosedOrTerminatedEndsTheHelperWithItsFilesFinished) {
    TestWindow window({"--size", "160x90"});
    ASSERT_TRUE(window.ready());
    for (const bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "SIGTERM" : "channel closed");
        test::RawHelper helper;
        std::uint64_t id = 0;
        auto hello = helper.request(++id, {capture::HelloRequest{2, 1, helper.token()}});
        ASSERT_TRUE(hello) << hello.error().full();
        ASSERT_TRUE(helper.request(++id, {capture::ArmRequest{1000, 30, capture::CaptureQuality::Economy}}));
        ASSERT_TRUE(within(
            [&] {
                auto reply = helper.request(++id, {capture::StatusRequest{}});
                return reply && reply->tag() == CaptureResponseTag::Status &&
                       std::get<capture::StatusResponse>(reply->value).buffered_ms >= 1200;
            }));
        if (terminate) {
            ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
        } else {
            helper.close_channel();
        }
        EXPECT_EQ(helper.wait_exit(), std::optional<int>(0));
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(ring())) {
            SCOPED_TRACE(entry.path().string());
            ++files;
            auto frames = test::decode_segment(entry.path());
            EXPECT_TRUE(frames) << frames.error().full();
        }
        EXPECT_GE(files, 1u);
    }
}

// On the wire, to the program itself: a line over 1 MiB and a line of
// another protocol are refused with an error reply, and the helper goes on.
TEST_F(HelperRecording, ChannelRefusesLinesThatAreNotRequestsAndGoesOn) {
    test::RawHelper helper;
    ASSERT_TRUE(helper.send(std::string(2 * 1024 * 1024, 'x')));
    auto refused = helper.read_line();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(R"("id":0,"payload":{"result":"error","code":"bad_request")"), std::string::npos) << *refused;
    ASSERT_TRUE(helper.send(R"({"protocolVersion":3,"id":7,"payload":{"command":"status"}})"));
    auto other = helper.read_line();
    ASSERT_TRUE(other);
    EXPECT_NE(other->find(R"("id":7,"payload":{"result":"error","code":"protocol_version")"), std::string::npos) << *other;
    auto hello = helper.request(8, {capture::HelloRequest{2, 1, helper.token()}});
    ASSERT_TRUE(hello) << hello.error().full();
    EXPECT_EQ(hello->tag(), CaptureResponseTag::Hello);
}

// A client in a process namespace of its own (its _NET_WM_PID means nothing
// here) is found by its window's class; the helper follows it through a
// resize and while another window covers it.
TEST_F(HelperRecording, WindowFoundByItsClassFollowedThroughAResizeAndACover) {
    TestWindow window({"--size", "160x90", "--no-pid", "--class", "wow.exe"}, "game-client");
    ASSERT_TRUE(window.ready());
    start_helper();
    arm(1000);
    wait_buffered(1500);
    EXPECT_EQ(status().capture_target_process, std::optional<std::string>("wow.exe"));
    const std::int64_t fight_start = test::wall_ms_now() - 100;
    expect_ok(request({pull("pull-window", fight_start)}));
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(window.command("resize 320 180"));
    std::this_thread::sleep_for(600ms);
    TestWindow cover({"--size", "320x180", "--solid"}, "cover");
    ASSERT_TRUE(cover.ready());
    std::this_thread::sleep_for(600ms);
    const std::int64_t fight_end = test::wall_ms_now();
    auto m = sealed(request({capture::EndPullRequest{"pull-window", fight_end, 300, capture::ClipScope::Pull}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(capture::validate_capture_manifest(*m), std::vector<std::string>{}) << joined(capture::validate_capture_manifest(*m));
    EXPECT_EQ(m->capture_target.process_name, "wow.exe");
    EXPECT_EQ(m->capture_target.process_id, 0u);
    EXPECT_EQ(m->capture_target.width, 320u);
    EXPECT_EQ(m->capture_target.height, 180u);
    EXPECT_EQ(m->media.width, 160u);
    EXPECT_EQ(m->media.height, 90u);
    expect_playable_segments(*m);
    // At the fight's end the window is twice its size (scaled to the
    // recording's) and covered: its own picture, with its time, is recorded.
    auto last = frame_at(*m, fight_end - m->video_time_zero_utc_ms);
    ASSERT_TRUE(last);
    EXPECT_LE(std::abs(test::painted_minus(*last, fight_end, 10)), 1000 / 30 + m->clock_anchor.uncertainty_ms);
}

// Where a sound server answers, the default output's sound is recorded into
// the same files (never the microphone).
TEST_F(HelperRecording, SoundOfTheDefaultOutputGoesIntoTheSameFiles) {
    test::TestSoundServer sound;
    if (!sound.running()) GTEST_SKIP() << "PulseAudio is not installed (scripts/setup installs it)";
    test::ScopedEnv server("PULSE_SERVER", sound.address());
    TestWindow window({"--size", "160x90"});
    // The sound of a silent output starts a little after the pictures.
    std::int64_t fight_start = 0;
    ASSERT_NO_FATAL_FAILURE(begin_recorded_pull(window, "pull-sound", fight_start, 200, 2000, 3500));
    std::this_thread::sleep_for(500ms);
    auto m = sealed(request({capture::EndPullRequest{"pull-sound", test::wall_ms_now(), 300, capture::ClipScope::Pull}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(capture::validate_capture_manifest(*m), std::vector<std::string>{}) << joined(capture::validate_capture_manifest(*m));
    EXPECT_TRUE(m->system_audio_captured);
    EXPECT_FALSE(m->microphone_captured);
    expect_playable_segments(*m);
    EXPECT_EQ(test::stream_kinds(m->segments.back().file_path), (std::vector<std::string>{"video", "audio"}));
}

}  // namespace
}  // namespace brindlex::capture_helper
