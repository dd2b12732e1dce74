/*
 * Exercises the commands that set, load and clear a coach focus, calling them through a command
 * table as an app window would. For the fixture tests, SetUp registers the commands and stores
 * pull-3 and pull-5, but no focus file, so a test that needs a focus first sets one or writes the
 * file itself. A call's answer is flattened to text and compared with a literal, and the focus
 * file is read back to show whether the call wrote to it. The last test leaves the table out and
 * checks how a throwing command body is answered.
 */
#include "coach/focus_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "coach/command_support.hpp"
#include "coach_test_support.hpp"
#include "core/fs.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;

// The fixture serves as expected file content down to its whitespace and last byte, and as a valid
// focus to start from. The read is dereferenced unchecked, so the file must exist in the test data
// folder.
std::string fixture_text() { return *read_file(test::data_dir() / "coach-focus-v1.json"); }

// What a command answered: its value in compact JSON, or "error: {text}".
std::string focus_commands_answer_text(const app::CommandResult& r) {
    // A success has no prefix, so an expected value can never match a refusal by accident.
    if (r) return to_json_compact(*r);
    // A string error is taken without its JSON quotes, so that cases can state the plain sentence.
    // An error of another shape is printed as JSON and still shows up in a failed comparison.
    return "error: " + (r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error()));
}

// The defaults form a request that succeeds on the stored pull 3, so a case passes only the part
// it wants to be wrong.
Json set_request(std::string id = test::kSourceId, std::string key = test::kKey,
                 std::int64_t time = test::kSourceMoment) {
    // The fields sit under one "request" key because the command takes a single argument of that
    // name.
    return Json{{"request", Json{{"schemaVersion", 1}, {"recordingId", id}, {"trackingKey", key}, {"fightTimeMs", time}}}};
}

// The tail of the answer when the active recording is the focus's own source, used for set and for
// loading pull-3. It begins after the focus and its comma, and its two closing braces end the
// evaluation and then the whole answer. The 20000 is the moment set_request asks for by default.
const std::string kSourceView =
    R"("activeRecordingId":"pull-3","evaluation":{"verdict":null,"neutralReason":"source",)"
    R"("sourceEvidenceFightTimeMs":20000,"baselineRecordingId":null,"baselineEvidenceFightTimeMs":null,)"
    R"("currentEvidenceFightTimeMs":null,"exactComparablePullResult":null}})";

// The three commands on the library of the test's data folder, holding
// pulls 3 and 5 of the fixture session.
class FocusCommandsTest : public ::testing::Test {
protected:
    // The videos are created while the records are built, and the records are stored last, so that
    // every stored record points at a file that exists.
    void SetUp() override {
        register_coach_focus_commands(app.table());
        folder = platform::recordings_dir();
        // The focus file lies beside the recordings folder, not in it.
        focus_path = folder.parent_path() / "coach-focus-v1.json";
        source = test::source_record(video("pull-3.mp4"));
        later = test::later_record(video("pull-5.mp4"));
        test::store_record(folder, source);
        test::store_record(folder, later);
    }
    // One byte is enough, because a video is judged by its file's presence and length, not its
    // content. A record that claims two bytes for such a file would count as having no video.
    fs::path video(const std::string& name) {
        const fs::path path = app.home().home() / "videos" / name;
        replay::test::make_sparse_file(path, 1);
        return path;
    }
    // Calls from "replay", the one window the commands accept; tests of other windows go to
    // app.call directly.
    app::CommandResult call(const std::string& name, Json args = Json::object()) {
        return app.call(name, std::move(args), "replay");
    }
    // A missing file reads as "(none)", which keeps it apart from one that exists but is empty.
    std::string focus_file() { return fs::exists(focus_path) ? *read_file(focus_path) : "(none)"; }

    ::brindlex::test::CommandFixture app;
    fs::path folder;
    fs::path focus_path;
    // Both records stay at hand after storing: tests copy and change the source, and read the
    // expected comparison out of the later pull's review.
    replay::RecordingRecord source;
    replay::RecordingRecord later;
};

// The arguments are read first (the bridge's argument error, from any
// window), then every window but "replay" is refused.
TEST_F(FocusCommandsTest, ArgumentsAreReadFirstThenOtherWindowsAreRefused) {
    // These arguments can be read, so the refusal can only come from the window. Clear gets a
    // request of the wrong type and still reaches the window check, since it reads no arguments.
    const std::pair<const char*, Json> readable[] = {
        {"set_coach_focus", set_request()},
        {"load_coach_focus", Json{{"recordingId", "pull-3"}}},
        {"clear_coach_focus", Json{{"request", 1}}},  // takes no arguments
    };
    // Each entry has exactly one key, with a value of the wrong type, so args.begin().key() below
    // is the name the message must carry.
    const std::pair<const char*, Json> unreadable[] = {
        {"set_coach_focus", Json{{"request", 1}}},
        {"load_coach_focus", Json{{"recordingId", 1}}},
    };
    // "Replay" and the empty name show that the window is matched exactly, letter case included.
    for (const char* window : {"overlay", "settings", "main", "Replay", ""}) {
        for (const auto& [command, args] : readable) {
            EXPECT_EQ(focus_commands_answer_text(app.call(command, args, window)),
                      "error: Zured Idov is available only in Vedir Oduriv.")
                << command << " from " << window;
        }
        for (const auto& [command, args] : unreadable) {
            // Only the start of the message is fixed here; the words after the colon may differ by
            // argument.
            EXPECT_TRUE(focus_commands_answer_text(app.call(command, args, window))
                            .starts_with(fmt::format("error: invalid args `{}` for command `{}`: ",
                                                     args.begin().key(), command)))
                << command << " from " << window;
        }
    }
    // None of the refused calls, the well-formed set included, may have created the file.
    EXPECT_EQ(focus_file(), "(none)");
}

// A focus is written as the file's format shows (the hand-written fixture),
// answered with its view, and judged against a later pull.
TEST_F(FocusCommandsTest, SetLoadAndClear) {
    // The expected focus is parsed out of the fixture and printed compactly, so answer and file
    // are held to the same source.
    const std::string focus = to_json_compact((*parse_json_strict(fixture_text()))["focus"]);
    EXPECT_EQ(focus_commands_answer_text(call("set_coach_focus", set_request())),
              R"({"schemaVersion":1,"focus":)" + focus + "," + kSourceView);
    EXPECT_EQ(focus_file(), fixture_text());

    // A null recordingId and a missing one mean the same: the focus is returned with no active
    // recording, and so without an evaluation.
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", nullptr}})),
              R"({"schemaVersion":1,"focus":)" + focus + R"(,"activeRecordingId":null,"evaluation":null})");
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus")),
              R"({"schemaVersion":1,"focus":)" + focus + R"(,"activeRecordingId":null,"evaluation":null})");
    // Pull 5 is judged against pull 3: the baseline moment is 20000, the current one 1000, and the
    // comparison is the result stored in pull 5's own review, passed on unchanged.
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", "pull-5"}})),
              R"({"schemaVersion":1,"focus":)" + focus +
                  R"(,"activeRecordingId":"pull-5","evaluation":{"verdict":"Improved","neutralReason":null,)"
                  R"("sourceEvidenceFightTimeMs":20000,"baselineRecordingId":"pull-3",)"
                  R"("baselineEvidenceFightTimeMs":20000,"currentEvidenceFightTimeMs":1000,)"
                  R"("exactComparablePullResult":)" +
                  to_json_compact(replay::comparable_pull_result_json(
                      later.coaching_review->exact_comparable_pull_results[0])) +
                  "}}");
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", "pull-3"}})),
              R"({"schemaVersion":1,"focus":)" + focus + "," + kSourceView);
    // While a focus exists, the identity is checked, and one with a slash is refused. The same
    // call succeeds further down, once the focus is cleared.
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", "a/b"}})),
              "error: This Zured Idov recording identity is invalid.");
    EXPECT_EQ(focus_file(), fixture_text()) << "loading a complete focus writes nothing";

    // Clear names the recording it let go, here the source of the focus.
    EXPECT_EQ(focus_commands_answer_text(call("clear_coach_focus")),
              R"({"schemaVersion":1,"cleared":true,"releasedSourceRecordingId":"pull-3"})");
    // Clearing leaves a file with a null focus rather than deleting it.
    EXPECT_EQ(focus_file(), "{\n  \"schemaVersion\": 1,\n  \"focus\": null\n}");
    // A second clear is a success too; cleared is false because there was nothing to release.
    EXPECT_EQ(focus_commands_answer_text(call("clear_coach_focus")),
              R"({"schemaVersion":1,"cleared":false,"releasedSourceRecordingId":null})");
    // Without a focus, the recording identity is not looked at.
    const std::string empty = R"({"schemaVersion":1,"focus":null,"activeRecordingId":null,"evaluation":null})";
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", "a/b"}})), empty);
    // A missing file must answer just like a file whose focus is null.
    fs::remove(focus_path);
    EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", "pull-5"}})), empty);
}

// Each refusal of a set is one sentence, and the earlier focus stays.
TEST_F(FocusCommandsTest, EachRefusalOfASetKeepsTheEarlierFocus) {
    // Without a stored focus the cases would have nothing to preserve, so a failure here ends the
    // test.
    ASSERT_TRUE(call("set_coach_focus", set_request()));
    const std::string earlier = focus_file();
    using Change = std::function<void(replay::RecordingRecord&)>;
    // With a null change no pull-7 is stored and the request goes against the records of SetUp.
    // The error is written without the "error: " prefix, which the loop adds.
    struct Case {
        std::string name;
        Json args;
        Change change;  // applied to a copy of pull 3 stored as "pull-7"
        std::string error;
    };
    // A request for the altered copy, with a valid key and moment unless a case passes others.
    const auto pull7 = [](std::string key = test::kKey, std::int64_t time = test::kSourceMoment) {
        return set_request("pull-7", std::move(key), time);
    };
    // Works on its own copy of the arguments; the key is overwritten if present and added if not,
    // which is how the unknown field "note" gets in.
    const auto with = [](Json args, const std::string& key, Json value) {
        args["request"][key] = std::move(value);
        return args;
    };
    // Each case breaks one thing, so its sentence points to one check. For example, the fight
    // starts 10 s into a 60 s clip, so the moment 50'000 lands at 60'000, the clip's end, which is
    // no longer playable. The lengths 1201 and 161 are refused; the cases do not settle the
    // longest text accepted.
    const Case cases[] = {
        {"schema version 2", with(set_request(), "schemaVersion", 2), nullptr,
         "This Zured Idov request uses an unsupported schema version."},
        {"an unsafe recording identity", set_request("../pull-3"), nullptr,
         "This Zured Idov recording identity is invalid."},
        {"a tracking key with a line feed", set_request(test::kSourceId, "cast-gap\n"), nullptr,
         "This coaching finding has no safe tracking identity."},
        {"an unknown recording", set_request("pull-9"), nullptr, "This local replay is no longer available."},
        {"a record naming another recording", pull7(), [](auto& r) { r.manifest.recording_id = "pull-8"; },
         "This local replay identity does not match its saved record."},
        {"a moment at the end of the clip", set_request(test::kSourceId, test::kKey, 50'000), nullptr,
         "This coaching timestamp is not playable in the saved video."},
        {"a recording without coaching", pull7(), [](auto& r) { r.coaching_review.reset(); },
         "This replay has no personal coaching focus to practice."},
        {"an unknown tracking key", set_request(test::kSourceId, "cast-gap:other"), nullptr,
         "This coaching tracking identity is missing or ambiguous."},
        {"a tracking key two findings carry", pull7(),
         [](auto& r) { r.coaching_review->findings.push_back(r.coaching_review->findings[0]); },
         "This coaching tracking identity is missing or ambiguous."},
        {"a moment of another finding only", pull7(test::kKey, 1'000),
         [](auto& r) {
             // The copy is a second finding with its own key and the moment 1'000. The request
             // pairs that moment with the first finding's key, so evidence somewhere in the review
             // is not enough: the named finding must carry it.
             auto other = r.coaching_review->findings[0];
             other.tracking_key = "cast-gap:other";
             other.evidence_moments[0].fight_time_ms = 1'000;
             r.coaching_review->findings.push_back(other);
         },
         "This coaching focus has no exact evidence timestamp."},
        {"a manifest fight that is no UUID", pull7(), [](auto& r) { r.manifest.fight_id = "123"; },
         "This Zured Idov focus has an invalid fight identity."},
        {"a review fight that is no UUID", pull7(), [](auto& r) { r.coaching_review->fight_id = "f81d4fae"; },
         "This Zured Idov focus has an invalid coaching fight identity."},
        {"a review of another fight", pull7(), [](auto& r) { r.coaching_review->fight_id = test::kLaterFight; },
         "This coaching focus does not match the replay's exact fight."},
        {"a review without its fight", pull7(), [](auto& r) { r.coaching_review->fight_id.reset(); },
         "This coaching focus does not match the replay's exact fight."},
        {"an unsafe player", pull7(), [](auto& r) { r.coaching_review->player_name = "Aelwen\x7F"; },
         "This Zured Idov focus has an invalid player."},
        {"a blank title", pull7(), [](auto& r) { r.coaching_review->findings[0].title = " \t "; },
         "This Zured Idov focus has no safe title."},
        {"an action too long", pull7(),
         [](auto& r) { r.coaching_review->findings[0].action = std::string(1201, 'a'); },
         "This Zured Idov focus has no safe next-pull action."},
        {"evidence with a control", pull7(),
         [](auto& r) { r.coaching_review->findings[0].evidence = "a\x01"; },
         "This Zured Idov focus has no safe evidence."},
        {"a success criterion too long", pull7(),
         [](auto& r) { r.coaching_review->findings[0].success_criterion = std::string(1201, 's'); },
         "This Zured Idov focus has no safe success criterion."},
        {"an encounter label too long", pull7(),
         [](auto& r) { r.manifest.encounter_label = std::string(161, 'e'); },
         "This Zured Idov focus has no safe encounter."},
        {"an unsafe session", pull7(), [](auto& r) { r.manifest.session_id = "live 8f3a "; },
         "This Zured Idov focus has an invalid session identity."},
        {"no request", Json::object(), nullptr,
         "invalid args `request` for command `set_coach_focus`: command set_coach_focus missing required key request"},
        {"a request without its moment", Json{{"request", Json{{"schemaVersion", 1}, {"recordingId", "pull-3"},
                                                               {"trackingKey", test::kKey}}}},
         nullptr, "invalid args `request` for command `set_coach_focus`: missing field `fightTimeMs`"},
        {"a request with a key too many", with(set_request(), "note", "x"), nullptr,
         "invalid args `request` for command `set_coach_focus`: unknown field `note`, expected one of "
         "`schemaVersion`, `recordingId`, `trackingKey`, `fightTimeMs`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before stored, so that a case without a change cannot meet an old
        // pull-7.
        fs::remove(folder / "pull-7.json");
        if (c.change) {
            auto record = source;
            record.manifest.recording_id = "pull-7";
            c.change(record);
            // Read after the change, because a case may rename the recording. The record is stored
            // under the name it carries, so the "pull-8" case is then moved to pull-7.json, giving
            // a file whose name and content disagree.
            const std::string id = record.manifest.recording_id;
            test::store_record(folder, record);
            if (id != "pull-7") fs::rename(folder / (id + ".json"), folder / "pull-7.json");
        }
        EXPECT_EQ(focus_commands_answer_text(call("set_coach_focus", c.args)), "error: " + c.error);
        // Comparing the full text also catches a rewrite that would only reorder or reformat the
        // earlier focus.
        EXPECT_EQ(focus_file(), earlier);
    }
}

// A pull whose manifest and review both lack a fight can be a focus, but
// no later pull can be compared with it.
TEST_F(FocusCommandsTest, AFocusWithoutAFightIsNotComparisonReady) {
    // Both fights are removed because a manifest and review that disagree are refused: the table
    // above has a review without its fight failing while the manifest keeps one. The copy keeps
    // the id pull-3 and so takes the place of the stored source.
    auto record = source;
    record.manifest.fight_id.reset();
    record.coaching_review->fight_id.reset();
    test::store_record(folder, record);
    auto view = call("set_coach_focus", set_request());
    ASSERT_TRUE(view.has_value()) << focus_commands_answer_text(view);
    EXPECT_EQ((*view)["focus"]["source"]["fightId"], nullptr);
    EXPECT_EQ((*view)["focus"]["comparisonReady"], false);
    // The source is recognised before readiness matters, so its own view is the usual one.
    EXPECT_EQ((*view)["evaluation"]["neutralReason"], "source");
    // For any pull other than the source, the missing fight now decides, though pull 5 itself is
    // unchanged and would otherwise be judged Improved.
    auto later_view = call("load_coach_focus", Json{{"recordingId", "pull-5"}});
    ASSERT_TRUE(later_view.has_value());
    EXPECT_EQ((*later_view)["evaluation"]["neutralReason"], "awaitingIdentity");
}

// An unreadable focus file blocks set and load; clear replaces it.
TEST_F(FocusCommandsTest, AnUnreadableFileBlocksSetAndLoadButNotClear) {
    // One file has a version that is not supported, the other the right version with a focus that
    // lacks its fields; the two get different sentences.
    const struct {
        std::string text;
        std::string error;
    } files[] = {
        {"{\"schemaVersion\": 2, \"focus\": null}", "Zured Idov state uses an unsupported schema version."},
        {"{\"schemaVersion\": 1, \"focus\": {}}", "Zured Idov state is unreadable."},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.text);
        test::write_text(focus_path, f.text);
        EXPECT_EQ(focus_commands_answer_text(call("set_coach_focus", set_request())), "error: " + f.error);
        EXPECT_EQ(focus_commands_answer_text(call("load_coach_focus", Json{{"recordingId", "pull-5"}})), "error: " + f.error);
        // Neither refused command may replace the file, so its text is still there for clear to
        // deal with.
        EXPECT_EQ(focus_file(), f.text);
        // Clear succeeds but reports nothing released, since no recording could be read from the
        // file.
        EXPECT_EQ(focus_commands_answer_text(call("clear_coach_focus")),
                  R"({"schemaVersion":1,"cleared":false,"releasedSourceRecordingId":null})");
        EXPECT_EQ(focus_file(), "{\n  \"schemaVersion\": 1,\n  \"focus\": null\n}");
    }
    // A folder in the file's place cannot be replaced: clear answers the
    // write's sentence.
    fs::remove(focus_path);
    // The file left by the loop is removed first, as no directory can be created where a file
    // stands. The inner folder keeps the directory from being empty, so a plain remove of it would
    // fail too.
    fs::create_directories(focus_path / "inside");
    EXPECT_EQ(focus_commands_answer_text(call("clear_coach_focus")), "error: Zured Idov state could not be saved atomically.");
}

// Loading fills a focus's missing identities in from its source once.
TEST_F(FocusCommandsTest, LoadingWritesTheBackFillOnce) {
    // The gap is made by writing the state directly, because a focus made by the set command would
    // already have its player.
    auto stored = *json_record::read_document<StoredCoachFocusState>(fixture_text());
    stored.focus->player.reset();
    stored.focus->comparison_ready = false;
    ASSERT_TRUE(write_coach_focus_state(focus_path, stored));
    auto view = call("load_coach_focus", Json{{"recordingId", "pull-5"}});
    ASSERT_TRUE(view.has_value()) << focus_commands_answer_text(view);
    // The answer shows the filled-in focus at once, and the Improved verdict follows from
    // comparison having been turned on in the same load.
    EXPECT_EQ((*view)["focus"]["player"], test::kPlayer);
    EXPECT_EQ((*view)["evaluation"]["verdict"], "Improved");
    // The file ends up byte for byte as set would have written it.
    EXPECT_EQ(focus_file(), fixture_text());
}

// An exception out of a command body becomes the fixed sentence given by the caller; the
// exception's own text must not reach the answer.
TEST(FocusCommandBody, AFailingBodyAnswersTheFixedSentence) {
    app::CommandContext ctx(nullptr, nullptr, "set_coach_focus", "replay", Json::object());
    auto answer = run_command_body(ctx, "Zured Idov could not save this focus.",
                                   []() -> app::CommandResult { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(focus_commands_answer_text(answer), "error: Zured Idov could not save this focus.");
}

}  // namespace
}  // namespace brindlex::coach
