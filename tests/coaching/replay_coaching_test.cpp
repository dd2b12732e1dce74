/*
 * Follows a coaching card on its way into replay: first into a review, then into moments on the
 * fight's timeline, and finally to disk. The review tests start from a card whose receipts and
 * progress agree and break one thing at a time, to show which list is lost while findings stay.
 * The moments tests check when an evidence moment gets a guide marker. The persistence tests run
 * the storage step with and without matching recordings and compare the stored text and the update
 * events. Storage finishes through a callback, so those tests wait for it before they look at
 * files or events.
 */
#include "coaching/replay_coaching.hpp"
#include "coaching/coaching_review.hpp"

#include <functional>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "coaching/finding_conversion.hpp"
#include "core/fs.hpp"
#include "support/log_capture.hpp"
#include "platform/headless_shell.hpp"
#include "replay/pending_coaching.hpp"
#include "replay/recording_paths.hpp"
#include "replay/recording_record.hpp"
#include "support/capture_manifest_fixture.hpp"

namespace brindlex::coaching {
namespace {

using namespace test;

// A receipt that is admitted as it stands. Value 7 and count 3 both lie above the thresholds 5 and
// 2, in line with the outcome Issue. The evidence times are out of order on purpose: distinct
// times are accepted in any order and sorted later.
Json metric_json(std::string key, Json evidence = {5000, 3000}) {
    return Json{{"playerName", "Ayla"},
                {"playerGuid", "player-1-0001"},
                {"trackingKey", std::move(key)},
                {"ruleId", "rule"},
                {"spellId", 100},
                {"value", 7.0},
                {"unit", "pct"},
                {"count", 3},
                {"direction", "LowerIsBetter"},
                {"evaluationCoverage", "Complete"},
                {"outcome", "Issue"},
                {"target",
                 {{"kind", "CastGap"},
                  {"applicabilityVersion", 1},
                  {"valueIssueThreshold", 5},
                  {"countIssueThreshold", 2},
                  {"logic", "AnyAxisBelowIssueThreshold"}}},
                {"comparableIdentity", {{"difficultyId", 15}, {"focalSpecId", 62}, {"gameEnvironment", 1}}},
                {"fightDurationMs", 60000},
                {"eligibleExposureMs", 10000},
                {"opportunityCount", 4},
                {"exposureCoverage", "Complete"},
                {"evidenceTimestampsMs", std::move(evidence)}};
}

// The current side repeats the numbers of metric_json: value 7, count 3, 60000 ms of fight, 10000
// ms of exposure and 4 opportunities. The result is admitted only while they agree, so change both
// helpers together. The value falls from 8 to 7 where lower is better, which makes Improved the
// right status.
Json comparable_progress_json(std::string key) {
    Json p = progress_json(std::move(key), "Improved");
    p["spellId"] = 100;
    p["baselineValue"] = 8.0;
    p["currentValue"] = 7.0;
    p["baselineCount"] = 3;
    p["currentCount"] = 3;
    p["baselineFightDurationMs"] = 50000;
    p["currentFightDurationMs"] = 60000;
    p["baselineEligibleExposureMs"] = 9000;
    p["currentEligibleExposureMs"] = 10000;
    p["baselineOpportunityCount"] = 3;
    p["currentOpportunityCount"] = 4;
    // Copied from the receipt so that both targets are equal; the key "x" plays no part, as only
    // the target is read.
    p["target"] = metric_json("x")["target"];
    p["evidenceTimestampsMs"] = {3000, 5000};
    return p;
}

// A card whose contract holds: one receipt and one comparable result.
Json contract_card() {
    // The key "k" ties the receipt, the progress item and the finding together. The baseline fight
    // and its index are needed as well, since a comparable result must name the earlier pull.
    Json c = card_json();
    c["progressionEvaluated"] = true;
    c["baselineFightId"] = kBaselineFight;
    c["baselineEncounterIdx"] = 1;
    c["metricReceipts"] = Json::array({metric_json("k")});
    c["progress"] = Json::array({comparable_progress_json("k")});
    Json f = finding_json("Finding");
    f["trackingKey"] = "k";
    c["findings"] = Json::array({f});
    return c;
}

// build damages one part of a good card; receipts and results are the list sizes expected
// afterwards.
struct Case {
    const char* name;
    std::function<void(Json&)> build;
    std::size_t receipts;
    std::size_t results;
};

// Faults in the card's identity or in its only receipt give 0 and 0, because a result cannot stand
// without its receipt. Faults on the progress or baseline side give 1 and 0: the receipt survives
// alone. The value case uses the next double above 7.0, so the comparison allows no tolerance.
// Evidence 5000, 3000, 3000 is refused for the repeated time, not for its order.
TEST(ReplayCoachingReview, AdmitsOnlyAContractThatAgreesExactly) {
    const Case cases[] = {
        {"the whole contract", [](Json&) {}, 1, 1},
        {"no comparable identity", [](Json& c) { c.erase("comparableIdentity"); }, 0, 0},
        {"fightId not a UUID", [](Json& c) { c["fightId"] = "fight-1"; }, 0, 0},
        {"focal GUID of 161 bytes", [](Json& c) { c["focalPlayerGuid"] = std::string(161, 'g'); }, 0, 0},
        {"focal GUID with a trailing space", [](Json& c) { c["focalPlayerGuid"] = std::string(kGuid) + " "; }, 0, 0},
        {"encounter id 0", [](Json& c) { c["encounter"]["encounterId"] = 0; }, 0, 0},
        {"two receipts of one key", [](Json& c) { c["metricReceipts"].push_back(metric_json("k")); }, 0, 0},
        {"receipt of unknown outcome", [](Json& c) { c["metricReceipts"][0]["outcome"] = "Unknown"; }, 0, 0},
        {"receipt with evidence 5,3,3", [](Json& c) { c["metricReceipts"][0]["evidenceTimestampsMs"] = {5000, 3000, 3000}; },
         0, 0},
        {"receipt of incomplete exposure", [](Json& c) { c["metricReceipts"][0]["exposureCoverage"] = "Incomplete"; }, 0, 0},
        {"receipt of another spec", [](Json& c) { c["metricReceipts"][0]["comparableIdentity"]["focalSpecId"] = 63; }, 0, 0},
        {"progress FirstAttempt", [](Json& c) { c["progress"][0]["status"] = "FirstAttempt"; }, 1, 0},
        {"current value off by its last bit",
         [](Json& c) { c["progress"][0]["currentValue"] = std::nextafter(7.0, 8.0); }, 1, 0},
        {"a status that contradicts the values", [](Json& c) { c["progress"][0]["status"] = "Fixed"; }, 1, 0},
        {"33 progress items",
         [](Json& c) {
             // One item is already there, so 32 more make 33, one over the limit. The whole
             // progress list is then refused, including the good item, but the receipt stays.
             for (int i = 0; i < 32; ++i) c["progress"].push_back(progress_json("p" + std::to_string(i), "New"));
         },
         1, 0},
        {"32 progress items",
         [](Json& c) {
             // With 31 more the list holds exactly 32 and is accepted. The added items have the
             // status New and yield no results, so the count remains 1.
             for (int i = 0; i < 31; ++i) c["progress"].push_back(progress_json("p" + std::to_string(i), "New"));
         },
         1, 1},
        {"33 admitted receipts: the contract refuses both lists",
         [](Json& c) {
             // Each of the 33 receipts has its own key and would pass alone; it is their number
             // that empties both lists.
             for (int i = 0; i < 32; ++i) c["metricReceipts"].push_back(metric_json("m" + std::to_string(i)));
         },
         0, 0},
        {"baseline not a UUID", [](Json& c) { c["baselineFightId"] = "earlier"; }, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The card is rebuilt for each case, so one fault never adds to another.
        Json card_text = contract_card();
        c.build(card_text);
        const auto review = build_coaching_review_from_card(read_card(card_text), kSession, kPull);
        EXPECT_EQ(review.metric_receipts.size(), c.receipts);
        EXPECT_EQ(review.exact_comparable_pull_results.size(), c.results);
        // Findings and identity stay whatever the contract does.
        EXPECT_EQ(review.findings.at(0).title, "Finding");
        // The headline keeps its outer spaces: the review does not trim it.
        EXPECT_EQ(review.headline, " Keep casting ");
    }
}

// The first half checks the records formed from an intact card, the second what remains of the
// identity when parts of the card are unusable.
TEST(ReplayCoachingReview, FillsTheIdentityAndTheFormedRecords) {
    const auto review = build_coaching_review_from_card(read_card(contract_card()), kSession, kPull);
    EXPECT_EQ(review.player_name, "Ayla");
    EXPECT_EQ(review.player_guid, kGuid);
    ASSERT_TRUE(review.encounter);
    EXPECT_EQ(review.encounter->encounter_id, 2902);
    EXPECT_EQ(review.fight_id, kFight);
    // The card gives the baseline's encounter index but no pull number, and the review leaves the
    // number unset instead of deriving it from the index.
    EXPECT_FALSE(review.baseline_pull_number);
    EXPECT_EQ(review.baseline_encounter_idx, 1);
    EXPECT_TRUE(review.progression_hydrated);
    ASSERT_EQ(review.metric_receipts.size(), 1u);
    // The card lists 5000 before 3000; the receipt holds them in ascending order.
    EXPECT_EQ(review.metric_receipts[0].evidence_fight_time_ms, (std::vector<std::int64_t>{3000, 5000}));
    EXPECT_EQ(review.metric_receipts[0].player_guid, kGuid);
    ASSERT_EQ(review.exact_comparable_pull_results.size(), 1u);
    const auto& result = review.exact_comparable_pull_results[0];
    EXPECT_EQ(result.status, replay::ComparablePullStatus::Improved);
    EXPECT_EQ(result.current_fight_id, kFight);
    // The current pull's index comes from the argument passed to the builder, the same kPull that
    // names the pull in the storage tests.
    EXPECT_EQ(result.current_encounter_idx, kPull);
    ASSERT_EQ(review.findings.size(), 1u);
    EXPECT_EQ(review.findings[0].action, "Act");
    EXPECT_EQ(review.findings[0].delta, "Improved");

    Json loose = card_json();
    // Outside the contract the fight id is only trimmed, not checked for its form, so this text is
    // kept without its spaces.
    loose["fightId"] = " not-a-uuid ";
    // A name of nothing but a space and a no-break space counts as blank and gives no name at all.
    loose["focalPlayerName"] = " \u00a0";
    // Without its id the encounter is dropped whole, even though its other fields are still there.
    loose["encounter"].erase("encounterId");
    const auto partial = build_coaching_review_from_card(read_card(loose), kSession, kPull);
    EXPECT_EQ(partial.fight_id, "not-a-uuid");
    EXPECT_FALSE(partial.player_name);
    EXPECT_FALSE(partial.encounter);
}

// Three findings with two, zero and three evidence moments give five moments in the order of the
// findings: indexes 0 and 1 belong to Two, 2 to 4 to Three, and None adds nothing.
TEST(ReplayCoachingMoments, OneMomentPerEvidenceMomentWithItsMarker) {
    Json card = card_json();
    Json two = finding_json("Two");
    // The receipt has rows for ordinals 4 and 9. Both rows count towards evidence_row_count, even
    // for a marker that points to only one of them.
    two["guideFindingReceipt"] = receipt_json({4, 9});
    Json none = finding_json("None");
    Json three = finding_json("Three");
    // These moments come from the visual's events and not from a receipt. The first has ordinal 4,
    // which shows that an ordinal alone earns no marker.
    three["evidenceVisual"] = {{"kind", "fight_timeline"},
                               {"label", "V"},
                               {"events",
                                {{{"timestampMs", 1}, {"label", "a"}, {"eventOrdinal", 4}},
                                 {{"timestampMs", 2}, {"label", "b"}},
                                 {{"timestampMs", 3}, {"label", "c"}}}}};
    card["findings"] = {two, none, three};
    auto findings = convert_auto_coaching_findings(read_card(card), kSession, kPull);
    // The receipt's moments: ordinals 9 (a row) and 5 (none).
    findings[0].evidence_moments[0].event_ordinal = 9;
    // Ordinal 5 matches no row of the receipt, so this moment stays in the list but carries no
    // marker.
    findings[0].evidence_moments[1].event_ordinal = 5;
    const auto moments = collect_coaching_moments(findings);
    ASSERT_EQ(moments.size(), 5u);
    EXPECT_EQ(moments[0].title, "Two");
    ASSERT_TRUE(moments[0].guide_finding_marker);
    EXPECT_EQ(moments[0].guide_finding_marker->event_ordinal, 9);
    EXPECT_EQ(moments[0].guide_finding_marker->evidence_row_count, 2u);
    EXPECT_FALSE(moments[1].guide_finding_marker);
    EXPECT_EQ(moments[2].title, "Three");
    EXPECT_EQ(moments[2].evidence_label, "a");
    EXPECT_FALSE(moments[2].guide_finding_marker);  // no receipt, though it has an ordinal
    EXPECT_EQ(moments[4].fight_time_ms, 3);
    EXPECT_EQ(moments[4].action, "Act");
    EXPECT_EQ(moments[4].severity, "high");
}

// Leaves the optional fields unset; they appear as null in the stored text below.
replay::CoachingMoment moment(std::int64_t at) {
    return replay::CoachingMoment{.fight_time_ms = at, .title = "T", .evidence_label = "L", .action = "A", .severity = "high"};
}

// The folder holds no recording of this pull, so the coaching is kept in a pending file named
// after the session and encounter.
TEST(ReplayCoachingPersistence, WithoutRecordingTheCoachingWaitsAndNothingIsEmitted) {
    TempDir dir;
    auto shell = std::make_shared<platform::HeadlessShell>();
    Runtime runtime;
    // Storage runs on the runtime and reports back through the callback. Reading the file before
    // the promise is set could find it missing or incomplete.
    std::promise<void> done;
    persist_replay_coaching(runtime, shell, dir.path(), kSession, kPull, {moment(10)}, std::nullopt,
                            [&] { done.set_value(); });
    done.get_future().wait();
    const auto path = replay::pending_coaching_path(dir.path(), kSession, kPull);
    const auto text = read_file(*path);
    ASSERT_TRUE(text);
    // Compares the whole file, including the two-space indentation and the explicit nulls. A
    // missing review is written as null too, so the key is always present in this layout.
    EXPECT_EQ(*text, R"({
  "sessionId": "sess-1",
  "encounterIdx": 3,
  "moments": [
    {
      "fightTimeMs": 10,
      "endFightTimeMs": null,
      "title": "T",
      "evidenceLabel": "L",
      "action": "A",
      "evidence": null,
      "severity": "high",
      "trackingKey": null,
      "guideFindingMarker": null
    }
  ],
  "review": null
})");
    EXPECT_TRUE(shell->events().empty());
}

// Runs the last step with an error result, an exception and a success. The first two must end in a
// debug line each, with different wording, and must not let the exception escape.
TEST(ReplayCoachingPersistence, AFailureIsOneDebugLineAndNoEvent) {
    ::brindlex::test::LogCapture log("debug");
    auto shell = std::make_shared<platform::HeadlessShell>();
    finish_replay_coaching_storage(shell, [] {
        return Result<std::vector<std::string>>(
            unexpected(Error("disk full").context("could not stage pending replay coaching")));
    });
    // An exception takes another path than a returned error: it is caught and logged as a failed
    // task with the text of what().
    finish_replay_coaching_storage(shell, []() -> Result<std::vector<std::string>> { throw std::runtime_error("boom"); });
    // The ids are given as b, a and must be announced in that order, which shows that this step
    // does not sort them.
    finish_replay_coaching_storage(shell, [] { return Result<std::vector<std::string>>(std::vector<std::string>{"b", "a"}); });
    EXPECT_TRUE(log.has("DEBUG", "brindlex_lib::post_pull_coaching",
                        "could not persist replay coaching: could not stage pending replay coaching: disk full"));
    EXPECT_TRUE(log.has("DEBUG", "brindlex_lib::post_pull_coaching", "replay coaching storage task failed: boom"));
    const auto events = shell->events();
    // Two events for three calls: both come from the successful one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "recording-coaching-updated");
    EXPECT_EQ(to_json_compact(events[0].payload), R"({"recordingId":"b"})");
    EXPECT_EQ(to_json_compact(events[1].payload), R"({"recordingId":"a"})");
}

// A valid record of the pull above, stored in `folder`.
void store_bound_record(const std::filesystem::path& folder, const std::string& id, std::int64_t stored_utc_ms) {
    replay::RecordingRecord record;
    // The fixture supplies a valid manifest, and the session and encounter set next tie the record
    // to the pull that is being stored. Without them the recording would not be matched and its
    // coaching would wait in the pending file.
    record.manifest = ::brindlex::test::valid_capture_manifest(id, (folder / (id + ".mp4")).string());
    record.manifest.session_id = kSession;
    record.manifest.encounter_idx = kPull;
    record.stored_utc_ms = stored_utc_ms;
    std::string text;
    replay::write_recording_record(record, text);
    // A failed assertion here leaves only this helper, not the test that called it, so the test
    // would go on without the record.
    ASSERT_TRUE(write_file_durable(folder / (id + ".json"), text));
}

// Both records belong to the same pull, so one storage run updates both and sends an event for
// each. The record stored at 2000 comes before the one stored at 1000, although it was written to
// disk second.
TEST(ReplayCoachingPersistence, EachBoundRecordingIsAnnouncedInListingOrder) {
    TempDir dir;
    store_bound_record(dir.path(), "older", 1000);
    store_bound_record(dir.path(), "newer", 2000);
    auto shell = std::make_shared<platform::HeadlessShell>();
    Runtime runtime;
    std::promise<void> done;
    persist_replay_coaching(runtime, shell, dir.path(), kSession, kPull, {moment(10)}, std::nullopt,
                            [&] { done.set_value(); });
    // The callback comes after the events have been sent, so they can be counted right after this
    // wait.
    done.get_future().wait();
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "recording-coaching-updated");
    EXPECT_EQ(to_json_compact(events[0].payload), R"({"recordingId":"newer"})");
    EXPECT_EQ(to_json_compact(events[1].payload), R"({"recordingId":"older"})");
    // With recordings to attach to, no pending file may remain for this pull.
    EXPECT_FALSE(std::filesystem::exists(*replay::pending_coaching_path(dir.path(), kSession, kPull)));
}

}  // namespace
}  // namespace brindlex::coaching
