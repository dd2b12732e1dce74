/*
 * Checks how a request about one moment of a recorded pull becomes a prepared turn, and where it
 * is refused. The table tests start from valid input, change one thing per row and compare the
 * refusal sentence. Recordings and their video files live in temporary folders, and a hand-driven
 * clock gives turns an exact age. The capture hole, identity and expiry checks are also called
 * directly, without a recording. The last part runs the same preparation through the registered
 * command, where refusals come back as text or JSON.
 */
#include "coach/exact_moment_preflight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "coach/exact_moment_coach.hpp"
#include "core/fs.hpp"
#include "exact_moment_test_support.hpp"
#include "support/command_fixture.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds questions of an exact byte length from multi-byte characters: a three-byte piece repeated
// 120 times gives 360 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What a command answered: its value in compact JSON, or "error: {text}".
std::string exact_moment_preflight_answer_text(const app::CommandResult& r) {
    if (r) return to_json_compact(*r);
    // Argument errors are plain JSON strings and are printed without their quotes; refusals from
    // further in are objects and are printed as JSON. One text comparison can therefore tell the
    // two apart.
    return "error: " + (r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error()));
}

// The preflight over pull 7 in a library of its own.
class ExactMomentPreflightTest : public ::testing::Test {
protected:
    // This makes the video files and the record in memory, but does not save the record:
    // moment_record is given only the videos folder. A test that wants the record found must call
    // store_record first.
    void SetUp() override { record = test::moment_record(videos); }

    PrepareExactMomentCoachRequest request() const {
        return PrepareExactMomentCoachRequest{1, test::kMomentId, test::kAskedMoment, std::string(test::kActor),
                                              test::kQuestion};
    }
    // Uses the fixture's own store and clock, so turns from repeated calls pile up in `turns`. The
    // table test below passes a fresh store per row instead.
    Result<ExactMomentCoachPreparation> prepare(const PrepareExactMomentCoachRequest& r) {
        return prepare_exact_moment_coach_task(folder, r, turns, clock.mono());
    }

    TempDir dir{"brx-moment"};
    // Members are initialised in declaration order, and both folders are built from dir.path(), so
    // dir has to stay above them.
    fs::path folder = dir.path() / "recordings";
    fs::path videos = dir.path() / "videos";
    replay::RecordingRecord record;
    PreparedExactMomentTurns turns;
    ManualClock clock;
};

// One row per check of the preflight, in its order, with the edges that
// matter: each refusal names its check, and nothing is prepared.
TEST_F(ExactMomentPreflightTest, EachCheckRefusesWithItsSentence) {
    using Change = std::function<void(replay::RecordingRecord&, PrepareExactMomentCoachRequest&, const fs::path&)>;
    const std::string kInvalidId = "This exact replay identity is invalid.";
    const std::string kGone = "This exact local replay is no longer available.";
    const std::string kNotSealed = "This replay is not a sealed, playable source for Vuruv Uzadez Ivira.";
    const std::string kVideo = "This replay's sealed local video is missing or incomplete.";
    const std::string kWindow =
        "Choose a timestamp inside the captured pre-pull or fight; post-pull video is not log evidence for this turn.";
    const std::string kHole = "That timestamp sits in a capture hole; pick a frame that actually exists.";
    // This kActor and the kQuestion below are refusal sentences. The accepted actor and question
    // are test::kActor and test::kQuestion, which request() uses.
    const std::string kActor = "The selected actor has no safe combat-log identity.";
    const std::string kLong = "This Vuruv Uzadez Ivira question must fit in 360 UTF-8 bytes.";
    const std::string kQuestion = "This Vuruv Uzadez Ivira question is invalid.";
    auto at = [](std::int64_t t) -> Change { return [t](auto&, auto& q, const auto&) { q.fight_time_ms = t; }; };
    // The question limit counts UTF-8 bytes after trimming, not characters: 90 four-byte
    // characters with two blanks on each side come to 360 bytes and pass, while 91 of them make
    // 364 and are refused.
    auto asking = [](std::string text) -> Change {
        return [text](auto&, auto& q, const auto&) { q.question = text; };
    };
    // No actor and an empty actor differ: nullopt is prepared, "" is refused. A trailing blank is
    // refused too, not trimmed away as it is for the question.
    auto actor = [](std::optional<std::string> guid) -> Change {
        return [guid](auto&, auto& q, const auto&) { q.actor_guid = guid; };
    };
    struct Case {
        const char* name;
        Change change;
        std::string error;  // empty: prepared
    };
    // The clip has 10000 ms before the fight, and the fight ends at 42000, so accepted times run
    // from -10000 up to 41999; -10001 and 42000 are both refused. A time inside that window can
    // still fail: 25000 and 29999 lie between two files, while 20000, the very end of the file
    // before the gap, is accepted.
    const Case cases[] = {
        {"AsRecorded", [](auto&, auto&, const auto&) {}, ""},
        {"SchemaTwo", [](auto&, auto& q, const auto&) { q.schema_version = 2; },
         "This Vuruv Uzadez Ivira request uses an unsupported schema version."},
        {"IdentityWithADot", [](auto&, auto& q, const auto&) { q.recording_id = "pull.7"; }, kInvalidId},
        {"IdentityWithBlanks", [](auto&, auto& q, const auto&) { q.recording_id = " pull-7"; }, kInvalidId},
        {"Identity129Bytes", [](auto&, auto& q, const auto&) { q.recording_id = std::string(129, 'a'); }, kInvalidId},
        {"NoRecord", [](auto&, auto& q, const auto&) { q.recording_id = "pull-8"; }, kGone},
        {"RecordUnreadable",
         [](auto&, auto& q, const fs::path& f) {
             // The identity is well formed, so the preflight gets as far as the file. JSON cut
             // short then gives the same sentence as a record that does not exist.
             q.recording_id = "pull-9";
             replay::test::write_text(f / "pull-9.json", "{\"manifest\":");
         },
         kGone},
        {"RecordOfAnotherIdentity",
         [](auto&, auto& q, const fs::path& f) {
             // pull-70 is found by its file name, but the copied content still says pull-7. The
             // two are compared, so a copied or renamed record cannot pass for another pull.
             q.recording_id = "pull-70";
             fs::copy_file(f / "pull-7.json", f / "pull-70.json");
         },
         "This exact replay identity does not match its saved record."},
        {"ManifestProblem", [](auto& r, auto&, const auto&) { r.manifest.device_id = " "; }, kNotSealed},
        {"FailedRecoverable",
         [](auto& r, auto&, const auto&) {
             r.manifest.state = capture::CaptureManifestState::FailedRecoverable;
             r.manifest.recoverable_error = "The encoder stopped.";
         },
         kNotSealed},
        {"SegmentFileMissing", [](auto& r, auto&, const auto&) { fs::remove(r.manifest.segments[2].file_path); },
         kVideo},
        {"SegmentFileTruncated",
         [](auto& r, auto&, const auto&) { fs::resize_file(r.manifest.segments[1].file_path, 99); }, kVideo},
        {"SegmentFileAFolder",
         [](auto& r, auto&, const auto&) {
             // A folder in place of the file: the path exists, so a bare existence check would let
             // it through. The file has to go first, since a directory cannot be created where a
             // file stands.
             fs::remove(r.manifest.segments[0].file_path);
             fs::create_directories(r.manifest.segments[0].file_path);
         },
         kVideo},
        {"NoSession", [](auto& r, auto&, const auto&) { r.manifest.session_id.reset(); },
         "This older replay has no exact live-session evidence identity."},
        {"SessionWithABlank", [](auto& r, auto&, const auto&) { r.manifest.session_id = "live 8f3a"; },
         "This exact replay has no safe live-session identity."},
        {"Session161Bytes", [](auto& r, auto&, const auto&) { r.manifest.session_id = std::string(161, 's'); },
         "This exact replay has no safe live-session identity."},
        {"Session160Bytes", [](auto& r, auto&, const auto&) { r.manifest.session_id = std::string(160, 's'); }, ""},
        {"Encounter1000", [](auto& r, auto&, const auto&) { r.manifest.encounter_idx = 1000; },
         "This replay has no exact encounter identity."},
        {"Encounter999", [](auto& r, auto&, const auto&) { r.manifest.encounter_idx = 999; }, ""},
        {"FirstPrePullMillisecond", at(-10'000), ""},
        {"BeforeThePrePull", at(-10'001), kWindow},
        {"LastFightMillisecond", at(41'999), ""},
        {"FightEnd", at(42'000), kWindow},
        {"InThePostRoll", at(45'000), kWindow},
        {"EndOfAFileFollowedAtOnce", at(10'000), ""},
        {"EndOfAFileBeforeAHole", at(20'000), ""},
        {"InTheHole", at(25'000), kHole},
        {"LastMillisecondOfTheHole", at(29'999), kHole},
        {"NoActor", actor(std::nullopt), ""},
        {"ActorWithAnUnderscore", actor("Creature_0_3019"), kActor},
        {"ActorWithABlank", actor("Creature-0 "), kActor},
        {"Actor128Bytes", actor(std::string(128, 'A')), ""},
        {"Actor129Bytes", actor(std::string(129, 'A')), kActor},
        {"EmptyActor", actor(""), kActor},
        {"Question360Bytes", asking(repeat("\xE2\x82\xAC", 120)), ""},
        {"Question90FourByteCharacters", asking("  " + repeat("\xF0\x9F\x98\x80", 90) + "  "), ""},
        {"Question91FourByteCharacters", asking(repeat("\xF0\x9F\x98\x80", 91)), kLong},
        {"Question361Bytes", asking(std::string(361, 'q')), kLong},
        {"QuestionOfBlanks", asking(" \t \xE3\x80\x80 "), kQuestion},
        {"QuestionWithALineBreak", asking("Why\nthere?"), kQuestion},
        {"QuestionWithATab", asking("Why\tthere?"), kQuestion},
        {"QuestionWithAC1Control", asking("Why\xC2\x85there?"), kQuestion},
        {"QuestionWithDel", asking("Why\x7Fthere?"), kQuestion},
    };
    for (const auto& c : cases) {
        // Rows remove, cut and replace files, so everything is cleared and moment_record makes the
        // videos anew. This also deletes the files SetUp made, which is why the fixture's own
        // record is not used in this test.
        fs::remove_all(dir.path());
        replay::RecordingRecord r = test::moment_record(videos);
        PrepareExactMomentCoachRequest q = request();
        // Saved once before the change because a row may copy pull-7.json, and again after it
        // because other rows alter only r in memory. Without the first save the copy would find no
        // file; without the second the manifest changes would never reach the preflight.
        test::store_record(folder, r);
        c.change(r, q, folder);
        test::store_record(folder, r);
        // One store per row, so a size of 1 or 0 speaks for this row alone.
        PreparedExactMomentTurns fresh;
        const auto prepared = prepare_exact_moment_coach_task(folder, q, fresh, clock.mono());
        if (c.error.empty()) {
            ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().message();
            EXPECT_EQ(fresh.size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(prepared.has_value()) << c.name;
            EXPECT_EQ(prepared.error().message(), c.error) << c.name;
            EXPECT_EQ(fresh.size(), 0u) << c.name;
        }
    }
}

TEST_F(ExactMomentPreflightTest, APreparationKeepsTheCheckedTurnAndTheWholeManifest) {
    test::store_record(folder, record);
    PrepareExactMomentCoachRequest q = request();
    // Blanks on both sides, the last one a three-byte character. The stored question must equal
    // test::kQuestion, so trimming has to know more than ASCII blanks.
    q.question = "  Why did the tank drop aggro here?\xE2\x80\x83";
    const auto prepared = prepare(q);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(is_uuid_text(prepared->client_turn_id));
    // The answer carries only the identity and the anchor. Manifest, session, encounter and
    // question stay in the store, where clientTurnId finds them again.
    EXPECT_EQ(to_json_compact(exact_moment_preparation_json(*prepared)),
              R"({"schemaVersion":1,"clientTurnId":")" + prepared->client_turn_id +
                  R"(","recordingId":"pull-7","anchor":{"fightTimeMs":5000,"actorGuid":")" + test::kActor + "\"}}");

    const auto turn = turns.find(prepared->client_turn_id, clock.mono());
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->recording_id, "pull-7");
    EXPECT_EQ(turn->manifest, record.manifest);
    EXPECT_EQ(turn->session_id, test::kSession);
    EXPECT_EQ(turn->encounter_idx, 7u);
    EXPECT_EQ(turn->fight_time_ms, test::kAskedMoment);
    // The earliest playable time is the pre-pull length negated: 10000 ms of clip before the fight
    // gives -10000, the same edge the table above accepts.
    EXPECT_EQ(turn->minimum_playable_fight_time_ms, -10'000);
    EXPECT_EQ(turn->actor_guid, test::kActor);
    EXPECT_EQ(turn->question, test::kQuestion);
    EXPECT_EQ(turn->created_at, clock.mono());

    // The same request again is another turn.
    const auto again = prepare(q);
    ASSERT_TRUE(again);
    EXPECT_NE(again->client_turn_id, prepared->client_turn_id);
    EXPECT_EQ(turns.size(), 2u);
}

// The checks that a sealed recording cannot reach, on a manifest alone; and
// the capture hole at the very end of the last segment.
TEST(ExactMomentMomentChecks, FightClockPrePullClockAndTheLastSegmentsEnd) {
    capture::LocalCaptureManifestV1 m = ::brindlex::test::valid_capture_manifest("pull-1", "/nowhere");
    m.post_roll_ms = 0;  // the fight ends with the clip: clip 60000 is fight 50000
    // Fight time is clip time minus the start offset, 10000 here. The first segment covers 0 to
    // 30000 of the clip; the second starts there and lasts 60000, so it ends at clip 90000.
    m.segments = {{"/a", 0, 0, 30'000, 30'000, true, 1, ""}, {"/b", 30'000, 0, 60'000, 60'000, true, 1, ""}};
    struct Case {
        const char* name;
        std::function<void(capture::LocalCaptureManifestV1&)> change;
        std::int64_t t;
        std::string error;
    };
    const std::string kClock = "This replay has no trustworthy fight clock.";
    // A post-roll of 50000 puts the fight end at 60000 - 10000 - 50000 = 0, and a fight must end
    // after 0. The largest start offset makes the end negative without overflowing. A duration of
    // the 64-bit minimum plus 5 leaves the range once 10000 is taken off, and must be reported as
    // a clock error, not wrapped.
    const Case cases[] = {
        {"FightEndsAtTheStart", [](auto& x) { x.post_roll_ms = 50'000; }, 0, kClock},
        {"FightStartsPastTheClip", [](auto& x) { x.fight_start_offset_ms = std::numeric_limits<std::int64_t>::max(); },
         0, kClock},
        {"FightEndOverflows", [](auto& x) { x.duration_ms = std::numeric_limits<std::int64_t>::min() + 5; }, 0, kClock},
        {"OffsetNotNegatable",
         [](auto& x) {
             // The fight end has to come out valid here, or the pre-pull check is never reached:
             // -1 minus the 64-bit minimum is exactly the 64-bit maximum, which fits. Negating the
             // offset does not fit, because the minimum has no positive counterpart.
             x.fight_start_offset_ms = std::numeric_limits<std::int64_t>::min();
             x.duration_ms = -1;
         },
         0, "This replay has no trustworthy pre-pull clock."},
        // The clip's last segment ends past the clip here, so its end is a
        // fight time: it belongs to the last segment.
        {"EndOfTheLastSegment", [](auto& x) { x.duration_ms = 100'000; }, 80'000, ""},
        {"PastTheLastSegment", [](auto& x) { x.duration_ms = 100'000; }, 80'001,
         "That timestamp sits in a capture hole; pick a frame that actually exists."},
        {"NoSegments", [](auto& x) { x.segments.clear(); }, 0, ""},
    };
    // With a duration of 100000 the fight ends at 90000, so both times around the last segment's
    // end lie within the fight. 80000 is clip 90000, which is 30000 + 60000; 80001 is one past it.
    // Without segments there is nothing to compare with, and the check passes.
    for (const auto& c : cases) {
        capture::LocalCaptureManifestV1 x = m;
        c.change(x);
        const Status hole = check_capture_hole(x, c.t);
        if (c.error.empty()) {
            EXPECT_TRUE(hole) << c.name << ": " << hole.error().message();
        } else {
            ASSERT_FALSE(hole) << c.name;
            EXPECT_EQ(hole.error().message(), c.error) << c.name;
        }
    }
}

TEST(ExactMomentTurnIdentity, OnlyTheCanonicalFormIsAccepted) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string kInvalid = "This Vuruv Uzadez Ivira turn identity is invalid.";
    const std::string kNotCanonical = "This Vuruv Uzadez Ivira turn identity is not canonical.";
    // The two sentences mark two stages. Upper case, braces, missing hyphens and the urn prefix
    // are still read as a UUID but are not canonical; a leading blank is not trimmed, so that text
    // already fails as invalid.
    const Case cases[] = {
        {id, ""},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", kNotCanonical},
        {"{" + id + "}", kNotCanonical},
        {"67e5504410b1426f9247bb680e5fe0c8", kNotCanonical},
        {"urn:uuid:" + id, kNotCanonical},
        {" " + id, kInvalid},
        {"turn-1", kInvalid},
        {"", kInvalid},
    };
    for (const auto& c : cases) {
        const auto checked = check_canonical_turn_id(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.text;
        } else {
            ASSERT_FALSE(checked) << c.text;
            EXPECT_EQ(checked.error().message(), c.error) << c.text;
        }
    }
}

// Turns live 1800 s on the monotonic clock and at most 24 are held; only a
// new preparation pushes one out.
TEST(PreparedExactMomentTurnsTest, AgeAndCountLimits) {
    ManualClock clock;
    PreparedExactMomentTurns turns;
    // The number is padded to twelve digits, so turn(7) ends in 000000000007. Calling turn(n)
    // again gives the same identity with a newer creation time, which is why lines below can build
    // a turn just to look up its id.
    auto turn = [&](int n) {
        PreparedExactMomentTurn t;
        t.client_turn_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
        t.created_at = clock.mono();
        return t;
    };
    const MonoTime first = clock.mono();
    turns.insert(turn(0), first);
    clock.advance(1800s);
    ASSERT_TRUE(check_prepared_turn_expiry(turns, turn(0).client_turn_id, clock.mono())) << "kept at 1800 s";
    clock.advance(1ns);
    const auto expired = check_prepared_turn_expiry(turns, turn(0).client_turn_id, clock.mono());
    ASSERT_FALSE(expired) << "gone 1 ns later";
    EXPECT_EQ(expired.error().message(),
              "This prepared Vuruv Uzadez Ivira turn expired. Open the sheet again to prepare a new turn.");

    // Turns are one second apart, which settles which is oldest. Turn 1 is only 24 s old after the
    // loop, far below 1800 s, so its loss further down comes from the count limit and not from
    // age.
    for (int n = 1; n <= 24; ++n) {
        turns.insert(turn(n), clock.mono());
        clock.advance(1s);
    }
    EXPECT_EQ(turns.size(), 24u);
    // A lookup with 24 held keeps every one of them.
    for (int n = 1; n <= 24; ++n) EXPECT_TRUE(turns.find(turn(n).client_turn_id, clock.mono())) << n;
    EXPECT_EQ(turns.size(), 24u);
    // The 25th preparation pushes the oldest out.
    turns.insert(turn(25), clock.mono());
    EXPECT_EQ(turns.size(), 24u);
    EXPECT_FALSE(turns.find(turn(1).client_turn_id, clock.mono()));
    EXPECT_TRUE(turns.find(turn(2).client_turn_id, clock.mono()));
    EXPECT_TRUE(turns.find(turn(25).client_turn_id, clock.mono()));
    // A turn created "after" now counts as new.
    turns.insert(turn(26), clock.mono() + 1h);
    EXPECT_TRUE(turns.find(turn(26).client_turn_id, clock.mono()));
}

// The command: the bridge reads the request first (object or array), then
// the window, then the preflight; a preflight that fails as a task gives its
// own sentence.
class PrepareCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A planned failure throws once and counts itself down, so the next call works again.
        // While none is planned, a folder_reads of zero shows that the library was not asked for.
        env.recordings_folder = [this] {
            if (folder_failures > 0) {
                --folder_failures;
                throw std::runtime_error("the library folder vanished");
            }
            ++folder_reads;
            return folder;
        };
        // env holds pointers to the fixture's clock and store, so both must live as long as the
        // command can be called. It also lets a test count the turns a command left behind.
        env.clock = &clock;
        env.prepared = &turns;
        register_exact_moment_coach_commands(app.table(), env);
        test::store_record(folder, test::moment_record(app.home().home() / "videos"));
    }
    Json request() const {
        return Json{{"request", Json{{"schemaVersion", 1},
                                     {"recordingId", test::kMomentId},
                                     {"fightTimeMs", test::kAskedMoment},
                                     {"actorGuid", nullptr},
                                     {"question", test::kQuestion}}}};
    }

    ::brindlex::test::CommandFixture app;
    fs::path folder = app.home().home() / "recordings";
    ManualClock clock;
    PreparedExactMomentTurns turns;
    ExactMomentCoachEnvironment env;
    int folder_failures = 0;
    int folder_reads = 0;
};

TEST_F(PrepareCommandTest, RequestWindowAndTaskFailures) {
    // Arguments that cannot be read give a plain string with this prefix, unlike the JSON objects
    // returned by the window check and the preflight.
    const std::string prefix = "error: invalid args `request` for command `prepare_exact_moment_coach`: ";
    Json missing = request();
    missing["request"].erase("question");
    EXPECT_EQ(exact_moment_preflight_answer_text(app.call("prepare_exact_moment_coach", missing, "replay")),
              prefix + "missing field `question`");
    Json extra = request();
    extra["request"]["clipTimeMs"] = 1;
    EXPECT_TRUE(exact_moment_preflight_answer_text(app.call("prepare_exact_moment_coach", extra, "replay")).starts_with(prefix + "unknown field `clipTimeMs`"));
    EXPECT_EQ(exact_moment_preflight_answer_text(app.call("prepare_exact_moment_coach", Json{{"request", Json::array({1, "pull-7"})}}, "replay")),
              prefix + "invalid length 2, expected struct PrepareExactMomentCoachRequest with 5 elements");
    EXPECT_EQ(folder_reads, 0);

    // The requests here are well formed, so the window alone causes the refusal; an empty window
    // name is treated like a wrong one.
    for (const char* window : {"overlay", "settings", "main", ""}) {
        EXPECT_EQ(exact_moment_preflight_answer_text(app.call("prepare_exact_moment_coach", request(), window)),
                  R"(error: {"code":"LOCAL_VALIDATION","message":"Vuruv Uzadez Ivira is available only in Vedir Oduriv.","retryable":false})")
            << window;
    }
    EXPECT_EQ(folder_reads, 0) << "refused before any file is read";

    Json v2 = request();
    v2["request"]["schemaVersion"] = 2;
    EXPECT_EQ(exact_moment_preflight_answer_text(app.call("prepare_exact_moment_coach", v2, "replay")),
              R"(error: {"code":"LOCAL_VALIDATION","message":"This Vuruv Uzadez Ivira request uses an unsupported schema version.","retryable":false})");

    // An exception from the folder callback does not reach the caller and its text is not shown:
    // the answer is a fixed sentence, marked retryable. The failure is then used up, so the array
    // request below succeeds.
    folder_failures = 1;
    EXPECT_EQ(exact_moment_preflight_answer_text(app.call("prepare_exact_moment_coach", request(), "replay")),
              R"(error: {"code":"LOCAL_PREFLIGHT_FAILED","message":"Vuruv Uzadez Ivira preflight could not complete.","retryable":true})");
    EXPECT_EQ(turns.size(), 0u);

    // The array form, with no actor.
    const Json as_array = Json::array({1, test::kMomentId, test::kAskedMoment, nullptr, test::kQuestion});
    const auto prepared = app.call("prepare_exact_moment_coach", Json{{"request", as_array}}, "replay");
    ASSERT_TRUE(prepared) << exact_moment_preflight_answer_text(prepared);
    EXPECT_EQ(to_json_compact((*prepared)["anchor"]), R"({"fightTimeMs":5000,"actorGuid":null})");
    EXPECT_EQ(turns.size(), 1u);
}

TEST(ExactMomentCommandError, AbsentOptionalFieldsAreLeftOut) {
    // local() leaves the HTTP status and the turn identity unset. Each is written after the three
    // fixed members only while it holds a value, and never as null.
    ExactMomentCoachCommandError e = ExactMomentCoachCommandError::local("TURN_NOT_SAVED", "No receipt.", false);
    EXPECT_EQ(to_json_compact(exact_moment_error_json(e)),
              R"({"code":"TURN_NOT_SAVED","message":"No receipt.","retryable":false})");
    e.http_status = 503;
    EXPECT_EQ(to_json_compact(exact_moment_error_json(e)),
              R"({"code":"TURN_NOT_SAVED","message":"No receipt.","retryable":false,"httpStatus":503})");
    e.http_status.reset();
    e.client_turn_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    EXPECT_EQ(to_json_compact(exact_moment_error_json(e)),
              R"({"code":"TURN_NOT_SAVED","message":"No receipt.","retryable":false,"clientTurnId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
}

}  // namespace
}  // namespace brindlex::coach
