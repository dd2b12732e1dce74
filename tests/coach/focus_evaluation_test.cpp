/*
 * Tests the judging of a focus against a stored recording, the mapping of fight times into the
 * video, and the filling in of a loaded focus from its source. The table tests build a fresh
 * Library per case, change it in memory and then call store(), which writes the records the tested
 * functions read from disk; a change made after store() would go unseen. The focus itself is
 * either passed in directly or written to its file by the test. Evaluations are compared as JSON
 * text, and file inodes show whether a load rewrote the focus file.
 */
#include "coach/focus_evaluation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "coach_test_support.hpp"
#include "core/fs.hpp"
#include "support/crash_points.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;
using replay::ComparablePullStatus;
using Status_ = ComparablePullStatus;

// The arrow goes through the parse result and the star through the optional focus, both unchecked,
// so the fixture must parse and hold a focus.
CoachFocus fixture_focus() {
    return *json_record::read_document<StoredCoachFocusState>(*read_file(test::data_dir() / "coach-focus-v1.json"))
                ->focus;
}

// A library of the session's pull 3 (the focus's source) and pull 5, each a
// record with its own segment file, and the focus taken from pull 3.
struct Library {
    // The directory has to stay the first member: the paths below are built from it, and the
    // initialisers of source and later call video(), which uses it as well.
    TempDir dir{"brindlex-evaluation"};
    fs::path folder = dir.path() / "Brindlex" / "recordings";
    fs::path focus_path = dir.path() / "Brindlex" / "coach-focus-v1.json";
    replay::RecordingRecord source = test::source_record(video("pull-3.mp4"));
    replay::RecordingRecord later = test::later_record(video("pull-5.mp4"));
    // Further recordings for a case, such as a second copy of the baseline pull; store() writes
    // them along with the two standard ones.
    std::vector<replay::RecordingRecord> others;
    // When false, the source is never stored, which stands for a deleted recording.
    bool keep_source = true;
    // Not written by store(). It matches the unchanged source, so a case that moves the source's
    // moment usually has to move it here too.
    CoachFocus focus = fixture_focus();

    // The file is one byte long, so a record whose manifest claims more no longer counts as having
    // a video.
    fs::path video(const std::string& name) {
        const fs::path path = dir.path() / "videos" / name;
        replay::test::make_sparse_file(path, 1);
        return path;
    }
    // Writes the members as they are now, so it must follow all of a case's changes.
    void store() {
        if (keep_source) test::store_record(folder, source);
        test::store_record(folder, later);
        for (const auto& r : others) test::store_record(folder, r);
    }
    // Needs a review to be present; a case that resets the review must not call this afterwards.
    replay::CoachingReview& later_review() { return *later.coaching_review; }
    // Pull 5 measured `receipt`, compared with pull 3 as `status`.
    void later_measures(const replay::CoachingMetricReceiptV1& receipt, Status_ status) {
        // Receipt and result are replaced together, so that they agree with each other. A result
        // that contradicts its receipt answers NoProgress, which would hide the reason a case is
        // after.
        later_review().metric_receipts = {receipt};
        later_review().exact_comparable_pull_results = {
            test::judgment_result(test::source_receipt(), receipt, status)};
    }
    // Throws when a case has cleared the results, so it is used only where one is expected.
    replay::ExactComparablePullResultV1& result() { return later_review().exact_comparable_pull_results.at(0); }
};

// The expected answer without a verdict. The source moment is reported as long as the source
// evidence holds; cases in which it does not pass nullopt.
CoachFocusEvaluation neutral(NeutralReason reason, std::optional<std::int64_t> source = test::kSourceMoment) {
    CoachFocusEvaluation e;
    e.neutral_reason = reason;
    e.source_evidence_fight_time_ms = source;
    return e;
}

// The defaults describe pull 5 judged against pull 3. The comparison result is left out here,
// because it depends on the case's library, and is added in the loop.
CoachFocusEvaluation verdict(Status_ status, std::optional<std::string> baseline = test::kSourceId,
                             std::optional<std::int64_t> baseline_moment = test::kSourceMoment,
                             std::optional<std::int64_t> current_moment = 1'000) {
    CoachFocusEvaluation e;
    e.verdict = status;
    e.source_evidence_fight_time_ms = test::kSourceMoment;
    e.baseline_recording_id = std::move(baseline);
    e.baseline_evidence_fight_time_ms = baseline_moment;
    e.current_evidence_fight_time_ms = current_moment;
    return e;
}

// One row per row of the decision table and per neutral reason, each on a
// fixture library changed as its name says.
TEST(CoachFocusEvaluation, TheDecisionTable) {
    using R = NeutralReason;
    // The evaluated id is a plain string, so that a case can also name a recording that was never
    // stored or an id that is not safe.
    struct Case {
        std::string name;
        std::function<void(Library&)> change;
        std::string evaluated;
        CoachFocusEvaluation expected;
    };
    // The verdicts come first, then the neutral answers by row. A case for a later row has to pass
    // the earlier ones, so its change keeps the rest of the library consistent, often by setting
    // the same value in both manifest and review.
    const Case cases[] = {
        // 20: the accepted comparison, its moments and its baseline.
        {"a later pull compared exactly", [](Library&) {}, test::kLaterId, verdict(Status_::Improved)},
        {"a fixed finding without current evidence",
         [](Library& l) {
             // With its evidence emptied, the receipt has no current moment to show. The Fixed
             // verdict stands all the same, and only the current moment is missing from the
             // answer.
             auto receipt = test::judgment_receipt(7.0, 5, 300'000, 250'000, 40);
             receipt.evidence_fight_time_ms.clear();
             l.later_measures(receipt, Status_::Fixed);
         },
         test::kLaterId, verdict(Status_::Fixed, test::kSourceId, test::kSourceMoment, std::nullopt)},
        {"a unit differing only in letter case",
         [](Library& l) {
             // The capital letter must not make the unit count as a different one from the
             // source's.
             auto receipt = test::later_receipt();
             receipt.unit = "Seconds";
             l.later_measures(receipt, Status_::Improved);
         },
         test::kLaterId, verdict(Status_::Improved)},
        {"two stored recordings of the baseline pull",
         [](Library& l) {
             // Two playable recordings now show the baseline fight, and neither is preferred: the
             // verdict stays, but the baseline recording and its moment are left empty. In the
             // next case the copy's video is missing, so it does not count and pull-3 is named
             // again.
             auto copy = l.source;
             copy.manifest.recording_id = "pull-3-copy";
             l.others.push_back(copy);
         },
         test::kLaterId, verdict(Status_::Improved, std::nullopt, std::nullopt)},
        {"a baseline recording whose video is gone",
         [](Library& l) { l.others.push_back(l.source), l.others.back().manifest.recording_id = "pull-3-gone",
                          l.others.back().manifest.segments[0].file_path = (l.dir.path() / "nowhere.mp4").string(); },
         test::kLaterId, verdict(Status_::Improved)},
        {"a baseline pull after the source",
         [](Library& l) {
             // The baseline need not be the source itself: here it is pull 4, between the source
             // (3) and the evaluated pull (5). The expected baseline moment is 1'000, from pull 4,
             // not the 20'000 of the focus.
             const std::string fight4 = "0e5b4c1a-2f6d-4a8e-9b3c-7d1e0f2a4b6c";
             auto baseline = test::judgment_receipt(10.0, 5, 290'000, 245'000, 39);
             auto pull4_review = test::review_of(4, fight4);
             pull4_review.metric_receipts = {baseline};
             l.others.push_back(test::pull_record("pull-4", 4, fight4, test::kSourceStored + 100'000,
                                                  l.video("pull-4.mp4"), pull4_review));
             // The result and the review each name their baseline, so both are pointed at pull 4.
             auto result = test::judgment_result(baseline, test::later_receipt(), Status_::Improved);
             result.baseline_fight_id = fight4;
             result.baseline_encounter_idx = 4;
             l.later_review().baseline_fight_id = fight4;
             l.later_review().baseline_encounter_idx = 4;
             l.later_review().exact_comparable_pull_results = {result};
         },
         test::kLaterId, verdict(Status_::Improved, "pull-4", 1'000)},
        // 1: the source evidence no longer holds.
        {"the source recording deleted", [](Library& l) { l.keep_source = false; }, test::kLaterId,
         neutral(R::Unrelated, std::nullopt)},
        {"the source stored again later", [](Library& l) { l.source.stored_utc_ms += 1; }, test::kLaterId,
         neutral(R::Unrelated, std::nullopt)},
        {"the source moment no longer a finding's evidence",
         [](Library& l) { l.source.coaching_review->findings[0].evidence_moments[0].fight_time_ms = 21'000; },
         test::kSourceId, neutral(R::Unrelated, std::nullopt)},
        {"the source moment at the end of the clip",
         [](Library& l) {
             // The fight starts 10 s into the clip, so 50'000 lands at 60'000, its very end. Focus
             // and finding are moved together, which leaves the unplayable moment as the only
             // thing wrong.
             l.focus.source_fight_time_ms = 50'000;
             l.focus.source_clip_time_ms = 60'000;
             l.source.coaching_review->findings[0].evidence_moments[0].fight_time_ms = 50'000;
         },
         test::kSourceId, neutral(R::Unrelated, std::nullopt)},
        // 2: the evaluated recording is not a usable replay.
        {"an evaluated recording not stored", [](Library&) {}, "pull-9", neutral(R::Unrelated)},
        {"an evaluated identity that is not safe", [](Library&) {}, "pull.5", neutral(R::Unrelated)},
        {"an evaluated record naming another recording", [](Library& l) { l.later.manifest.recording_id = "pull-6"; },
         test::kLaterId, neutral(R::Unrelated)},
        {"an evaluated recording that failed",
         [](Library& l) {
             // The video and the review are still in place; the failed state alone makes the
             // recording unusable.
             l.later.manifest.state = capture::CaptureManifestState::FailedRecoverable;
             l.later.manifest.recoverable_error = "encoder stopped";
         },
         test::kLaterId, neutral(R::Unrelated)},
        // 3
        {"the source itself", [](Library&) {}, test::kSourceId, neutral(R::Source)},
        {"the source at a pre-pull moment",
         [](Library& l) {
             // A moment 5 s before the pull lies at 5'000 in the clip and is playable. Comparison
             // is off as well, yet the answer is Source and not AwaitingIdentity, so the check for
             // the source comes before the one for readiness.
             l.focus.source_fight_time_ms = -5'000;
             l.focus.source_clip_time_ms = 5'000;
             l.focus.comparison_ready = false;
             l.source.coaching_review->findings[0].evidence_moments[0].fight_time_ms = -5'000;
         },
         test::kSourceId, neutral(R::Source, -5'000)},
        // 5: the source cannot be compared exactly (yet).
        {"a focus not comparison-ready", [](Library& l) { l.focus.comparison_ready = false; }, test::kLaterId,
         neutral(R::AwaitingIdentity)},
        {"a pre-pull source moment no receipt measures",
         [](Library& l) {
             // The same moment with comparison left on and pull 5 evaluated: no receipt of the
             // source measures -5'000, so there is nothing to compare.
             l.focus.source_fight_time_ms = -5'000;
             l.focus.source_clip_time_ms = 5'000;
             l.source.coaching_review->findings[0].evidence_moments[0].fight_time_ms = -5'000;
         },
         test::kLaterId, neutral(R::AwaitingIdentity, -5'000)},
        {"a source review without the player's GUID", [](Library& l) { l.source.coaching_review->player_guid.reset(); },
         test::kLaterId, neutral(R::AwaitingIdentity)},
        // 6
        {"an earlier pull",
         [](Library& l) {
             // Encounter 2 comes before the source's 3. Manifest and review are both changed, so
             // they do not contradict each other.
             l.later.manifest.encounter_idx = 2;
             l.later_review().encounter->encounter_idx = 2;
         },
         test::kLaterId, neutral(R::Unrelated)},
        {"a pull stored at the source's time", [](Library& l) { l.later.stored_utc_ms = test::kSourceStored; },
         test::kLaterId, neutral(R::Unrelated)},
        // 7, 8, 9
        {"a later pull without coaching", [](Library& l) { l.later.coaching_review.reset(); }, test::kLaterId,
         neutral(R::WaitingForComparablePull)},
        {"a later review without a player", [](Library& l) { l.later_review().player_name.reset(); },
         test::kLaterId, neutral(R::AwaitingIdentity)},
        {"a later review of another player", [](Library& l) { l.later_review().player_name = "Brannoc"; },
         test::kLaterId, neutral(R::Unrelated)},
        // 10, 11
        {"a later manifest without its fight", [](Library& l) { l.later.manifest.fight_id.reset(); }, test::kLaterId,
         neutral(R::AwaitingIdentity)},
        {"a later review of another fight",
         [](Library& l) { l.later_review().fight_id = "0e5b4c1a-2f6d-4a8e-9b3c-7d1e0f2a4b6c"; }, test::kLaterId,
         neutral(R::Unrelated)},
        {"a later pull that is the source's fight",
         [](Library& l) {
             // Manifest and review agree here, unlike in the case before; the pull is turned down
             // because its fight is the source's own.
             l.later.manifest.fight_id = test::kSourceFight;
             l.later_review().fight_id = test::kSourceFight;
         },
         test::kLaterId, neutral(R::Unrelated)},
        // 12, 13
        {"progress not evaluated yet", [](Library& l) { l.later_review().progression_hydrated = false; },
         test::kLaterId, neutral(R::WaitingForComparablePull)},
        {"no result for the focus's finding",
         [](Library& l) { l.later_review().exact_comparable_pull_results.clear(); }, test::kLaterId,
         neutral(R::NoProgress)},
        {"a result contradicting its measurement", [](Library& l) { l.result().current_count = 6; }, test::kLaterId,
         neutral(R::NoProgress)},
        // 14
        {"an upper-case current fight in the result",
         [](Library& l) { l.result().current_fight_id = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2"; }, test::kLaterId,
         neutral(R::Unrelated)},
        {"a later manifest of another session", [](Library& l) { l.later.manifest.session_id = "live-0000"; },
         test::kLaterId, neutral(R::Unrelated)},
        {"a baseline before the source",
         [](Library& l) {
             // Encounter 2 is earlier than the source's 3, and a baseline may be the source or a
             // later pull but not an earlier one.
             l.result().baseline_encounter_idx = 2;
             l.later_review().baseline_encounter_idx = 2;
         },
         test::kLaterId, neutral(R::Unrelated)},
        // 16
        {"another rule measured later",
         [](Library& l) {
             // The result is rebuilt from the changed receipt, so pull 5 is consistent in itself
             // and only its rule differs from the source's.
             auto receipt = test::later_receipt();
             receipt.rule_id = "cast_gap_v2";
             l.later_measures(receipt, Status_::Improved);
         },
         test::kLaterId, neutral(R::Unrelated)},
        {"another target later",
         [](Library& l) {
             // The same for the target: one differing version is enough to make the measurements
             // unrelated.
             auto receipt = test::later_receipt();
             receipt.target.applicability_version = 3;
             l.later_measures(receipt, Status_::Improved);
         },
         test::kLaterId, neutral(R::Unrelated)},
        // 18
        {"a baseline measured otherwise than the source",
         [](Library& l) {
             // Only the result's copy of the baseline value changes, so it no longer agrees with
             // what the source measured.
             l.result().baseline_value = 11.0;
         },
         test::kLaterId, neutral(R::Unrelated)},
        // 19: the segment-end rule of locating a moment.
        {"current evidence at the end of the clip",
         [](Library& l) {
             // The moments 1'000 and 20'000 can be played, but 50'000 lands at 60'000, the clip's
             // end. One moment that cannot be located is enough to refuse the whole comparison.
             auto receipt = test::later_receipt();
             receipt.evidence_fight_time_ms = {1'000, 20'000, 50'000};
             l.later_measures(receipt, Status_::Improved);
         },
         test::kLaterId, neutral(R::NoProgress)},
        {"current evidence at the end of a segment whose successor is missing",
         [](Library& l) {
             // Splits the 60 s clip into 11 s and 49 s, the second part starting at 11'000. The
             // evidence at 1'000 lands at 10'000 + 1'000 = 11'000, exactly the end of the first
             // segment. An end belongs to the segment that follows, and that one's file does not
             // exist, so the moment is not playable.
             auto& m = l.later.manifest;
             m.segments = {m.segments[0], m.segments[0]};
             m.segments[0].duration_ms = m.segments[0].file_duration_ms = 11'000;
             m.segments[1].clip_offset_ms = 11'000;
             m.segments[1].duration_ms = m.segments[1].file_duration_ms = 49'000;
             m.segments[1].file_path = (l.dir.path() / "videos" / "missing.mp4").string();
         },
         test::kLaterId, neutral(R::NoProgress)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and files, so no recording is left over from the case
        // before.
        Library library;
        c.change(library);
        library.store();
        CoachFocusEvaluation got = evaluate_coach_focus(library.folder, library.focus, c.evaluated);
        CoachFocusEvaluation expected = c.expected;
        // Taken from the library after the change, since many cases rebuild the result; a verdict
        // must carry that stored result unaltered.
        if (expected.verdict) expected.exact_comparable_pull_result = library.result();
        // As text, all the fields the JSON holds are compared at once, and a failure prints both
        // evaluations in readable form.
        EXPECT_EQ(to_json_compact(coach_focus_evaluation_json(got)), to_json_compact(coach_focus_evaluation_json(expected)));
    }
}

TEST(CoachFocusEvaluation, TheMomentOfAFightInTheVideo) {
    // The library is never stored: locating a moment works on the record in memory and the video
    // file it points to.
    Library library;
    const auto& record = library.source;
    struct Case {
        std::int64_t fight_time;
        std::optional<std::int64_t> clip;
    };
    // The fight starts 10 s into a 60 s clip.
    const Case cases[] = {{0, 10'000}, {-10'000, 0}, {-10'001, std::nullopt}, {49'999, 59'999}, {50'000, std::nullopt},
                          {INT64_MAX, std::nullopt}, {INT64_MIN, std::nullopt}};
    // The start of the clip counts and its end does not: -10'000 gives 0 and 49'999 gives 59'999,
    // while -10'001 would be -1 and 50'000 would be 60'000. The largest and smallest integers must
    // give nothing, although adding the 10 s start to INT64_MAX would overflow.
    for (const auto& c : cases) EXPECT_EQ(locate_fight_time(record, c.fight_time), c.clip) << c.fight_time;

    // A file shorter than its recorded length, or a folder, is no video.
    auto shorter = record;
    // The file holds one byte and the record now claims two. The manifest's total is raised as
    // well, so that it still matches its only segment.
    shorter.manifest.segments[0].byte_length = 2;
    shorter.manifest.byte_length = 2;
    EXPECT_EQ(locate_fight_time(shorter, 0), std::nullopt);
    auto folder = record;
    // The path exists, so a check for existence alone would accept it.
    folder.manifest.segments[0].file_path = library.dir.path().string();
    EXPECT_EQ(locate_fight_time(folder, 0), std::nullopt);
}

// Reads the file back through the real reader, so it also proves the file can be read. A failed
// read gives an "error: " text, which shows up as a mismatch.
std::string focus_file_json(const fs::path& path) {
    auto state = read_coach_focus_state(path);
    return state ? to_json_compact(coach_focus_state_json(*state)) : "error: " + state.error().message();
}

// Tells whether the file was replaced: a save that puts a new file in place changes the inode even
// when the text is the same, which comparing contents could not show.
ino_t inode_of(const fs::path& path) {
    // Zeroed first, so that a path stat cannot read gives 0 and not a random value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// Loading fills in what the focus lacks from its source record once, turns
// comparison on when the source allows it, and never turns it off.
TEST(CoachFocusEvaluation, LoadingFillsTheFocusInOnce) {
    struct Case {
        std::string name;
        std::function<void(Library&)> change;
        std::function<void(CoachFocus&)> expected;  // from the stored focus; none: not rewritten
    };
    // Removes all three identities and turns comparison off, so that a load has everything to fill
    // in. Cases add one obstacle to it and check how much is still filled.
    const auto unknown_identity = [](Library& l) {
        l.focus.player.reset();
        l.focus.source.session_id.reset();
        l.focus.source.fight_id.reset();
        l.focus.comparison_ready = false;
    };
    // Cases without an expected change must leave the file alone. One of them removes the source's
    // receipts while comparison is on: the flag stays, because loading only ever turns it on.
    const Case cases[] = {
        {"a complete focus", [](Library&) {}, nullptr},
        {"identities filled in and comparison turned on", unknown_identity,
         [](CoachFocus& f) {
             // With player, session and fight known again, the source supports an exact
             // comparison, so the flag goes on in the same load.
             f.player = test::kPlayer;
             f.source.session_id = test::kSession;
             f.source.fight_id = test::kSourceFight;
             f.comparison_ready = true;
         }},
        {"blank identities count as missing",
         [](Library& l) {
             // The session was not touched, so only the player and the fight are expected to be
             // filled in.
             l.focus.player = "  ";
             l.focus.source.fight_id = " ";
             l.focus.comparison_ready = false;
         },
         [](CoachFocus& f) {
             f.player = test::kPlayer;
             f.source.fight_id = test::kSourceFight;
             f.comparison_ready = true;
         }},
        {"a player the source review contradicts",
         [&](Library& l) {
             // One identity that contradicts the source stops the whole fill-in: the session and
             // the fight stay empty too, although the source knows them.
             unknown_identity(l);
             l.focus.player = "Brannoc";
         },
         nullptr},
        {"a fight the source contradicts",
         [&](Library& l) {
             // The same rule with the fight as the contradiction; player and session stay empty.
             unknown_identity(l);
             l.focus.source.fight_id = test::kLaterFight;
         },
         nullptr},
        {"a review encounter of another pull: no session",
         [&](Library& l) {
             // The review now speaks of encounter 4 while the manifest still has the source's 3.
             unknown_identity(l);
             l.source.coaching_review->encounter->encounter_idx = 4;
         },
         [](CoachFocus& f) {
             // Player and fight are filled in nonetheless, but the session is not, and without it
             // comparison stays off.
             f.player = test::kPlayer;
             f.source.fight_id = test::kSourceFight;
         }},
        {"a source whose moment moved in the video",
         [&](Library& l) {
             // The focus's clip time no longer equals where its fight time lands in the video. One
             // millisecond is enough for the source not to be recognised, so nothing is filled in.
             unknown_identity(l);
             l.focus.source_clip_time_ms += 1;
         },
         nullptr},
        {"comparison stays on when the source no longer allows it",
         [](Library& l) { l.source.coaching_review->metric_receipts.clear(); }, nullptr},
        {"a deleted source", [&](Library& l) { unknown_identity(l), l.keep_source = false; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        c.change(library);
        library.store();
        // store() leaves the focus out, so it is saved here, after the case has changed it; the 1
        // is the schema version.
        ASSERT_TRUE(write_coach_focus_state(library.focus_path, {1, library.focus}));
        const ino_t before = inode_of(library.focus_path);
        // Starts from the changed focus, so a case without an expected function demands exactly
        // what was stored.
        CoachFocus expected = library.focus;
        if (c.expected) c.expected(expected);

        auto loaded = load_reconciled_coach_focus(library.folder, library.focus_path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_EQ(loaded->focus, expected);
        // The returned focus and the saved one are checked separately, as a load could fill in its
        // answer without writing it back.
        EXPECT_EQ(focus_file_json(library.focus_path), to_json_compact(coach_focus_state_json({1, expected})));
        // Holds in both directions: a changed focus must be written, and an unchanged one must not
        // be.
        EXPECT_EQ(inode_of(library.focus_path) != before, bool(c.expected)) << "written back only when changed";

        // Once filled in, the next load writes nothing.
        const ino_t after = inode_of(library.focus_path);
        // Runs for the cases that could not be filled in as well: a focus that stays incomplete
        // must not be rewritten at each load.
        ASSERT_TRUE(load_reconciled_coach_focus(library.folder, library.focus_path));
        EXPECT_EQ(inode_of(library.focus_path), after);
    }
}

TEST(CoachFocusEvaluation, LoadingFailsOnlyOnTheFocusFile) {
    Library library;
    // Leaves a gap the source can fill, so that the load has something to write back; with a
    // complete focus the failing flush below would never be reached.
    library.focus.player.reset();
    library.focus.comparison_ready = false;
    library.store();
    // No file: no focus.
    auto none = load_reconciled_coach_focus(library.folder, library.focus_path);
    // A missing file is a success with an empty focus, not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->focus.has_value());
    // A write-back that fails answers its sentence and keeps the old file.
    ASSERT_TRUE(write_coach_focus_state(library.focus_path, {1, library.focus}));
    ::brindlex::test::fail_file_flush(1);
    // The failure is switched on only after the incomplete focus has been saved, so it hits the
    // load's own write, and it is switched off right after so that later writes work.
    auto failed = load_reconciled_coach_focus(library.folder, library.focus_path);
    ::brindlex::test::fail_file_flush(0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Zured Idov state could not be flushed.");
    // The old focus, still without its player, survives the failed write.
    EXPECT_EQ(read_coach_focus_state(library.focus_path)->focus, library.focus);
    // An unreadable file is the read's error.
    replay::test::write_text(library.focus_path, "{\"schemaVersion\": 2}");
    // This text has no focus key either, yet the version is what gets reported, so the version is
    // checked first.
    auto unsupported = load_reconciled_coach_focus(library.folder, library.focus_path);
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_EQ(unsupported.error().message(), "Zured Idov state uses an unsupported schema version.");
}

}  // namespace
}  // namespace brindlex::coach
