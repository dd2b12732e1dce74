/*
 * Checks how coaching for one pull is merged with what is already stored and how it reaches disk.
 * The merge tests hand a stored and an incoming review to check_replay_coaching_same_pull and
 * expect either a refusal that leaves the stored review as it was, or a merged review with stated
 * contents. The staging tests build a recordings folder with Library, call
 * stage_replay_coaching_moments, and then read back the records, the pending file and the
 * recording index. The last test kills a child process during staging and looks at the files it
 * leaves behind.
 */
#include "replay/replay_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "replay/pending_coaching.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"
#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The id is repeated as plain text in the case of a pending file of another pull, which pairs it
// with encounterIdx 6. A new id must be changed there too, and kPull must stay different from 6,
// or that case no longer shows a mismatch of the pull alone.
constexpr std::string_view kReplayWindowSession = "live-8f3a";
constexpr std::int32_t kPull = 5;

// The fixture review of the comparable-pull cases: identity, one receipt,
// one comparable result.
CoachingReview base_review() {
    // Two things can fail here: the outer result when reading fails, and the inner optional when
    // it holds no review. Either records a test failure and yields an empty review, so that a
    // missing one is not dereferenced.
    auto review = read_coaching_review(data_json("comparable-pull-cases.json")["baseReview"]);
    EXPECT_TRUE(review && *review);
    return review && *review ? **review : CoachingReview{};
}

// The same review without its contract lists.
CoachingReview plain_review() {
    CoachingReview r = base_review();
    r.metric_receipts.clear();
    r.exact_comparable_pull_results.clear();
    return r;
}

// Severity and action are fixed, so two findings without a key count as the same one exactly when
// their titles agree, unless a case changes the other two by hand.
CoachingReviewFinding replay_window_finding(std::optional<std::string> key, std::string title = "Title") {
    CoachingReviewFinding f;
    f.severity = "high";
    f.title = std::move(title);
    f.action = "Act";
    f.tracking_key = std::move(key);
    return f;
}

CoachingMoment moment(std::int64_t at, std::string title = "T") {
    return CoachingMoment{.fight_time_ms = at, .title = std::move(title), .evidence_label = "L", .action = "A",
                          .severity = "high"};
}

// One row of the merge table. The change function receives two equal plain reviews and edits
// either or both. An empty error means that the merge must succeed, and check then looks at the
// result; otherwise the error is expected and check is not run, so its default that does nothing
// lets refusal rows leave it out.
struct MergeCase {
    const char* name;
    std::function<void(CoachingReview& stored, CoachingReview& incoming)> change;
    std::string error;
    std::function<void(const CoachingReview& merged)> check = [](const CoachingReview&) {};
};

TEST(ReplayCoachingSamePull, RefusesEachContradictionAndMergesTheRest) {
    const MergeCase cases[] = {
        {"incoming fightId not a UUID", [](auto&, auto& in) { in.fight_id = "fight-1"; },
         "replay coaching fightId is not a UUID"},
        {"incoming blank fightId", [](auto&, auto& in) { in.fight_id = " "; }, "replay coaching fightId is not a UUID"},
        {"stored baselineFightId not a UUID", [](auto& st, auto&) { st.baseline_fight_id = "earlier"; },
         "replay coaching baselineFightId is not a UUID"},
        {"another fight", [](auto&, auto& in) { in.fight_id = "f81d4fae-7dec-11d0-a765-00a0c91e6bf7"; },
         "replay coaching fight identity changed for the same pull"},
        {"another baseline fight", [](auto&, auto& in) { in.baseline_fight_id = "7d444840-9dc0-11d1-b245-5ffdce74fad3"; },
         "replay coaching baseline fight identity changed for the same pull"},
        {"another player", [](auto&, auto& in) { in.player_name = "Brann"; },
         "replay coaching coached player identity changed for the same pull"},
        {"another GUID", [](auto&, auto& in) { in.player_guid = "Player-1305-0A1B2C3E"; },
         "replay coaching coached player GUID changed for the same pull"},
        {"another encounter", [](auto&, auto& in) { in.encounter->encounter_name = "Other"; },
         "replay coaching encounter identity changed for the same pull"},
        {"another baseline pull", [](auto& st, auto& in) { st.baseline_pull_number = 1; in.baseline_pull_number = 2; },
         "replay coaching baseline pull changed for the same pull"},
        {"another baseline encounter",
         [](auto& st, auto& in) { st.baseline_encounter_idx = 1; in.baseline_encounter_idx = 2; },
         "replay coaching baseline encounter changed for the same pull"},
        {"a changed metric",
         [](auto& st, auto& in) {
             st = base_review();
             in = base_review();
             // With the comparable results gone on both sides, the count raised by one is the sole
             // difference, and the refusal can only be about the metric.
             st.exact_comparable_pull_results.clear();
             in.exact_comparable_pull_results.clear();
             in.metric_receipts[0].opportunity_count += 1;
         },
         "replay coaching metric changed for the same pull"},
        {"a changed comparable result",
         [](auto& st, auto& in) { st = base_review(); in = base_review(); in.exact_comparable_pull_results[0].baseline_opportunity_count -= 1; },
         "replay coaching comparable result changed for the same pull"},
        {"a changed guide receipt",
         [](auto& st, auto& in) {
             GuideFindingReceiptV1 r;
             r.rule_id = "a";
             st.findings = {replay_window_finding("k")};
             st.findings[0].guide_finding_receipt = r;
             in.findings = {replay_window_finding("k")};
             r.rule_id = "b";
             in.findings[0].guide_finding_receipt = r;
         },
         "replay guide finding receipt changed for the same pull"},
        {"a merged contract the check refuses",
         [](auto& st, auto& in) {
             // The stored side grows to 32 metrics, the fixture's one plus 31 copies with the keys
             // k0 to k30. The incoming metric has a key of its own, so it contradicts none of them
             // and is added as number 33; the refusal therefore comes from the check of the merged
             // contract.
             st = base_review();
             in = base_review();
             in.metric_receipts[0].tracking_key = "other-key";
             st.exact_comparable_pull_results.clear();
             in.exact_comparable_pull_results.clear();
             for (int i = 0; i < 31; ++i) {
                 st.metric_receipts.push_back(st.metric_receipts[0]);
                 st.metric_receipts.back().tracking_key = "k" + std::to_string(i);
             }
         },
         "exact comparable pull contract contains too many metric items"},
        // Merge rules.
        {"ids in another text form are the same; the incoming form wins",
         [](auto&, auto& in) { in.fight_id = "{7D444840-9DC0-11D1-B245-5FFDCE74FAD2}"; }, "",
         [](const CoachingReview& m) { EXPECT_EQ(m.fight_id, "{7D444840-9DC0-11D1-B245-5FFDCE74FAD2}"); }},
        {"a blank stored headline takes the incoming one", [](auto& st, auto& in) { st.headline = " "; in.headline = "New"; },
         "", [](const CoachingReview& m) { EXPECT_EQ(m.headline, "New"); }},
        {"a stored headline stays", [](auto&, auto& in) { in.headline = "New"; }, "",
         [](const CoachingReview& m) { EXPECT_EQ(m.headline, "Keep Judgment rolling"); }},
        {"an absent player name is filled", [](auto& st, auto&) { st.player_name.reset(); }, "",
         [](const CoachingReview& m) { EXPECT_EQ(m.player_name, "Aelwen"); }},
        {"GUID and encounter only when absent; GUID case ignored",
         [](auto& st, auto& in) { st.encounter.reset(); in.player_guid = "PLAYER-1305-0A1B2C3D"; }, "",
         [](const CoachingReview& m) {
             // The incoming GUID is in capitals and counts as equal, but unlike a fight id it does
             // not replace the stored spelling.
             EXPECT_EQ(m.player_guid, "Player-1305-0A1B2C3D");
             EXPECT_TRUE(m.encounter);
         }},
        {"baseline numbers replaced, progression kept true",
         [](auto& st, auto& in) { st.baseline_pull_number.reset(); in.baseline_pull_number = 4; in.progression_hydrated = false; },
         "",
         [](const CoachingReview& m) {
             EXPECT_EQ(m.baseline_pull_number, 4);
             EXPECT_TRUE(m.progression_hydrated);
         }},
        {"equal metrics and results are not added again",
         [](auto& st, auto& in) { st = base_review(); in = base_review(); }, "",
         [](const CoachingReview& m) {
             EXPECT_EQ(m.metric_receipts.size(), 1u);
             EXPECT_EQ(m.exact_comparable_pull_results.size(), 1u);
         }},
        {"a finding of the same key is merged",
         [](auto& st, auto& in) {
             // Fields of the matched pair follow different rules: title and evidence keep the
             // stored text, success_criterion is filled because it was absent, delta takes the
             // incoming value, and the guide receipt is added where there was none.
             st.findings = {replay_window_finding("k", "Stored")};
             st.findings[0].evidence = "kept";
             st.findings[0].delta = "New";
             st.findings[0].evidence_moments = {{300, std::nullopt, "x"}, {100, 200, "y"}};
             in.findings = {replay_window_finding("k", "Incoming")};
             in.findings[0].evidence = "ignored";
             in.findings[0].success_criterion = "taken";
             in.findings[0].delta = "Improved";
             in.findings[0].guide_finding_receipt = GuideFindingReceiptV1{};
             in.findings[0].evidence_moments = {{100, std::nullopt, "z"}, {300, std::nullopt, "x"}, {100, 200, "y"}};
         },
         "",
         [](const CoachingReview& m) {
             ASSERT_EQ(m.findings.size(), 1u);
             const auto& f = m.findings[0];
             EXPECT_EQ(f.title, "Stored");
             EXPECT_EQ(f.evidence, "kept");
             EXPECT_EQ(f.success_criterion, "taken");
             EXPECT_EQ(f.delta, "Improved");
             EXPECT_TRUE(f.guide_finding_receipt);
             // Two stored and three incoming moments give three, as two of them are equal. They
             // are sorted by start time, and at the shared start of 100 the moment without an end
             // comes before the one that ends at 200.
             EXPECT_EQ(f.evidence_moments, (std::vector<CoachingReviewEvidenceMoment>{
                                               {100, std::nullopt, "z"}, {100, 200, "y"}, {300, std::nullopt, "x"}}));
         }},
        {"a finding without key is the stored one of its severity, title and action",
         [](auto& st, auto& in) {
             st.findings = {replay_window_finding(std::nullopt, "Other"), replay_window_finding(std::nullopt)};
             st.findings[1].evidence_moments = {{300, std::nullopt, "x"}};
             // The blank key counts as no key: this finding is matched by severity, title and
             // action with the second stored one. The other incoming finding has a title not
             // stored yet and is appended, so two and two make three.
             in.findings = {replay_window_finding(" "), replay_window_finding(std::nullopt, "New")};
             in.findings[0].evidence_moments = {{100, std::nullopt, "z"}};
             in.findings[0].delta = "Improved";
         },
         "",
         [](const CoachingReview& m) {
             ASSERT_EQ(m.findings.size(), 3u);
             EXPECT_EQ(m.findings[0], replay_window_finding(std::nullopt, "Other"));
             EXPECT_EQ(m.findings[1].tracking_key, std::nullopt);
             EXPECT_EQ(m.findings[1].delta, "Improved");
             EXPECT_EQ(m.findings[1].evidence_moments, (std::vector<CoachingReviewEvidenceMoment>{
                                                           {100, std::nullopt, "z"}, {300, std::nullopt, "x"}}));
             EXPECT_EQ(m.findings[2], replay_window_finding(std::nullopt, "New"));
         }},
        {"a finding without key of another severity or action is appended",
         [](auto& st, auto& in) {
             st.findings = {replay_window_finding(std::nullopt)};
             in.findings = {replay_window_finding(std::nullopt), replay_window_finding(std::nullopt)};
             in.findings[0].severity = "low";
             in.findings[1].action = "Other";
         },
         "", [](const CoachingReview& m) { EXPECT_EQ(m.findings.size(), 3u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoachingReview stored = plain_review();
        CoachingReview incoming = plain_review();
        c.change(stored, incoming);
        // The merge works in place on this copy; stored stays as it was and serves as the
        // reference after a refusal.
        std::optional<CoachingReview> merged = stored;
        expect_outcome(check_replay_coaching_same_pull(merged, incoming), c.error);
        if (c.error.empty()) {
            c.check(*merged);
        } else {
            EXPECT_EQ(merged, stored);  // unchanged
        }
    }
    std::optional<CoachingReview> none;
    ASSERT_TRUE(check_replay_coaching_same_pull(none, base_review()));
    EXPECT_EQ(none, base_review());
}

// A card hydrated twice, or staged again: the same review merged into itself
// is that review, findings with and without tracking key alike (even two
// equal findings without one, and moments out of time order).
TEST(ReplayCoachingSamePull, TheSameReviewMergedAgainIsTheSameReview) {
    CoachingReview review = base_review();
    // The two equal findings titled Second must stay two: a repeated merge may neither append them
    // again nor fold them into one.
    review.findings = {replay_window_finding("cast-gap:judgment"), replay_window_finding(std::nullopt),
                       replay_window_finding(std::nullopt, "Second"), replay_window_finding(std::nullopt, "Second")};
    // These stand at 300 and then 100. Moments are put in order of time when a merge adds one, but
    // here nothing is new, so the order must survive.
    review.findings[1].evidence_moments = {{300, std::nullopt, "x"}, {100, std::nullopt, "y"}};
    review.findings[2].guide_finding_receipt = GuideFindingReceiptV1{};
    std::optional<CoachingReview> stored;
    ASSERT_TRUE(check_replay_coaching_same_pull(stored, review));
    // The first merge above filled the empty slot; these are merges two to four, hence the offset
    // in the message.
    for (int again = 0; again < 3; ++again) {
        ASSERT_TRUE(check_replay_coaching_same_pull(stored, review));
        EXPECT_EQ(stored, review) << "merge " << again + 2;
    }
}

// --- staging against fixture libraries

struct Library {
    TempDir dir;
    fs::path root() const { return dir.path(); }
    fs::path pending() const { return *pending_coaching_path(root(), kReplayWindowSession, kPull); }
    fs::path marker() const { return *deleted_coaching_marker_path(root(), kReplayWindowSession, kPull); }

    // A valid record bound to the pull (or to `session`).
    fs::path add_record(const std::string& id, std::int64_t stored, std::string_view session = kReplayWindowSession) {
        // The record and its video share the id as file name. Session and pull together bind a
        // record to coaching, so passing another session gives a record that staging must leave
        // alone.
        RecordingRecord r = valid_record(id, root() / (id + ".mp4"), stored);
        r.manifest.session_id = std::string(session);
        r.manifest.encounter_idx = kPull;
        make_sparse_file(root() / (id + ".mp4"), 1);
        return store_record(root(), r);
    }
    std::string text(const fs::path& p) const { return read_file(p).value_or("<missing>"); }
};

std::vector<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(ReplayCoachingStaging, StoresPendingOrIntoBoundRecords) {
    // prepare fills the folder before staging, and check looks at it afterwards, in failing cases
    // too. written is the expected list of rewritten record ids in order, compared only when
    // staging succeeds; it stays empty when the coaching goes to the pending file.
    struct Case {
        const char* name;
        std::function<void(Library&)> prepare;
        std::string session;
        bool with_coaching;
        std::string error;
        std::vector<std::string> written;
        std::function<void(Library&)> check;
    };
    const Case cases[] = {
        {"nothing to stage", [](Library&) {}, "un safe", false, "", {},
         [](Library& lib) { EXPECT_FALSE(fs::exists(lib.root() / "coaching-pending")); }},
        {"an unsafe session id", [](Library&) {}, "un safe", true,
         "live session identity is not safe for local coaching storage", {},
         [](Library& lib) { EXPECT_FALSE(fs::exists(lib.root() / "coaching-pending")); }},
        {"the marker of a deleted recording", [](Library& lib) { write_text(lib.marker(), ""); lib.add_record("a", 1); },
         std::string(kReplayWindowSession), true, "", {},
         [](Library& lib) {
             // The marker wins over the bound record: staging succeeds, yet writes neither the
             // pending file nor record a.
             EXPECT_FALSE(fs::exists(lib.pending()));
             EXPECT_EQ(load_recording_record(lib.root(), "a")->coaching_moments.size(), 0u);
         }},
        {"no bound record: the pending file", [](Library& lib) { lib.add_record("other", 1, "another-session"); },
         std::string(kReplayWindowSession), true, "", {},
         [](Library& lib) {
             const auto pending = load_pending_coaching(lib.pending());
             ASSERT_TRUE(pending);
             EXPECT_EQ(pending->moments.size(), 1u);
             EXPECT_EQ(pending->review, plain_review());
         }},
        {"an unreadable pending file is overwritten", [](Library& lib) { write_text(lib.pending(), "{broken"); },
         std::string(kReplayWindowSession), true, "", {}, [](Library& lib) { EXPECT_TRUE(load_pending_coaching(lib.pending())); }},
        {"a pending file of another pull",
         [](Library& lib) { write_text(lib.pending(), R"({"sessionId":"live-8f3a","encounterIdx":6})"); },
         std::string(kReplayWindowSession), true, "pending coaching identity does not match the requested pull", {},
         [](Library& lib) { EXPECT_EQ(lib.text(lib.pending()), R"({"sessionId":"live-8f3a","encounterIdx":6})"); }},
        {"a bound record that fails to load: nothing written",
         [](Library& lib) {
             // Record good could be rewritten without trouble. It must still stay untouched, so
             // all bound records have to load before the first one is written.
             lib.add_record("good", 2);
             const auto bad = lib.add_record("bad", 1);
             // Listed from the index (same time and size), unreadable when loaded.
             (void)list_recording_entries(lib.root());
             const auto before = modified_time(bad);
             write_text(bad, std::string(fs::file_size(bad), ' '));
             const struct timespec times[2] = {before, before};
             ::utimensat(AT_FDCWD, bad.c_str(), times, 0);
         },
         std::string(kReplayWindowSession), true, "recording record is unreadable", {},
         [](Library& lib) {
             EXPECT_FALSE(fs::exists(lib.pending()));
             EXPECT_TRUE(load_recording_record(lib.root(), "good")->coaching_moments.empty());
         }},
        {"two bound records rewritten, the pending file removed",
         [](Library& lib) {
             // Stored times 1000 and 2000 give the expected order newer, older. The record at 3000
             // is the newest of all but belongs to another session, so it must be neither reported
             // nor changed.
             lib.add_record("older", 1000);
             lib.add_record("newer", 2000);
             lib.add_record("elsewhere", 3000, "another-session");
             (void)list_recording_entries(lib.root());
         },
         std::string(kReplayWindowSession), true, "", ids({"newer", "older"}),
         [](Library& lib) {
             EXPECT_FALSE(fs::exists(lib.pending()));
             for (const char* id : {"newer", "older"}) {
                 const auto record = load_recording_record(lib.root(), id);
                 ASSERT_TRUE(record);
                 EXPECT_EQ(record->coaching_moments.size(), 1u);
                 ASSERT_TRUE(record->coaching_review);
                 EXPECT_EQ(record->manifest.fight_id, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
                 // The listing in prepare put the records into the index. A rewritten record must
                 // lose its entry, or a listing could go on using what was indexed before the
                 // rewrite; elsewhere was not rewritten and keeps its own.
                 EXPECT_FALSE(lock_recording_index()->find(lib.root() / (std::string(id) + ".json")));
             }
             EXPECT_TRUE(lock_recording_index()->find(lib.root() / "elsewhere.json"));
             EXPECT_TRUE(load_recording_record(lib.root(), "elsewhere")->coaching_moments.empty());
         }},
        {"a record bound to another fight",
         [](Library& lib) {
             // Built by hand instead of with add_record, because the fight id must be set before
             // the record is stored. The staged review names fight 7d444840 and this record
             // f81d4fae, and on this conflict the coaching is not parked as pending either.
             RecordingRecord r = valid_record("a", lib.root() / "a.mp4", 1);
             r.manifest.session_id = std::string(kReplayWindowSession);
             r.manifest.encounter_idx = kPull;
             r.manifest.fight_id = "f81d4fae-7dec-11d0-a765-00a0c91e6bf7";
             store_record(lib.root(), r);
         },
         std::string(kReplayWindowSession), true, "recording is already bound to a different fight", {},
         [](Library& lib) { EXPECT_FALSE(fs::exists(lib.pending())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library lib;
        c.prepare(lib);
        // Without coaching both the list and the review are empty. Staging then succeeds even for
        // the session "un safe", so whether there is anything to stage must be settled before the
        // session id is checked.
        const std::vector<CoachingMoment> moments = c.with_coaching ? std::vector{moment(12000)} : std::vector<CoachingMoment>{};
        const std::optional<CoachingReview> review = c.with_coaching ? std::optional(plain_review()) : std::nullopt;
        const auto written = stage_replay_coaching_moments(lib.root(), c.session, kPull, moments, review);
        expect_outcome(written, c.error);
        if (written) {
            EXPECT_EQ(*written, c.written);
        }
        c.check(lib);
    }
}

TEST(ReplayCoachingStaging, TheSameCoachingTwiceGivesTheSameContent) {
    Library lib;
    lib.add_record("a", 1);
    CoachingReview review = plain_review();
    review.findings = {replay_window_finding("k1"), replay_window_finding("k2")};
    review.findings[0].evidence_moments = {{12000, std::nullopt, "L"}};
    const std::vector moments = {moment(12000), moment(20000, "U")};
    ASSERT_TRUE(stage_replay_coaching_moments(lib.root(), kReplayWindowSession, kPull, moments, review));
    const std::string first = lib.text(lib.root() / "a.json");
    const auto again = stage_replay_coaching_moments(lib.root(), kReplayWindowSession, kPull, moments, review);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, ids({"a"}));
    EXPECT_EQ(lib.text(lib.root() / "a.json"), first);
    EXPECT_FALSE(fs::exists(lib.pending()));
}

TEST(ReplayCoachingStaging, AHostileReviewIsRefusedBeforeAnyFileIsWritten) {
    Library lib;
    lib.add_record("a", 1);
    const std::string before = lib.text(lib.root() / "a.json");
    CoachingReview review = base_review();
    // The same control character goes into both names, so receipt and review still agree and a
    // mismatch of names cannot be the cause of the refusal. The escape ends before the l, which is
    // not a hexadecimal digit.
    review.metric_receipts[0].player_name = "Ae\x01lwen";
    review.player_name = "Ae\x01lwen";
    EXPECT_FALSE(stage_replay_coaching_moments(lib.root(), kReplayWindowSession, kPull, {moment(1)}, review));
    EXPECT_FALSE(fs::exists(lib.pending()));
    EXPECT_EQ(lib.text(lib.root() / "a.json"), before);
}

// Killed at any moment, staging leaves every file whole: the old content or
// the new one.
TEST(ReplayCoachingStaging, AKilledStagingLeavesEveryFileWhole) {
    // The fixed seed repeats the same delays in every run of the test, though the point at which a
    // kill lands still depends on scheduling.
    std::mt19937 random(20251217);
    for (int run = 0; run < 200; ++run) {
        SCOPED_TRACE(run);
        Library lib;
        const auto older = lib.add_record("older", 1000);
        const auto newer = lib.add_record("newer", 2000);
        const std::string old_older = lib.text(older);
        const std::string old_newer = lib.text(newer);
        // A pending file that the staging merges and then removes.
        write_text(lib.pending(), to_json_pretty(pending_coaching_json(
                                      PendingCoaching{std::string(kReplayWindowSession), kPull, {moment(30000)}, std::nullopt})));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Leaves through _exit, which runs no destructors and no exit handlers; otherwise the
            // child's copy of the Library could clean up the folder that the parent still reads.
            const bool staged = stage_replay_coaching_moments(lib.root(), kReplayWindowSession, kPull, {moment(12000)}, plain_review())
                                    .has_value();
            ::_exit(staged ? 0 : 1);
        }
        // Waits 0 to 3999 microseconds, so that over 200 runs the kills can fall before, during
        // and after the writes. SIGKILL cannot be caught, so the child gets no chance to tidy up.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
        // The kill does not wait for the child to end. Only after waitpid is it certain that the
        // child no longer writes to the folder, so the files are read after it.
        int status = 0;
        ::waitpid(child, &status, 0);
        // A normal exit means that the child was done before the signal came, and then staging
        // must have succeeded. A killed child has no exit code to look at.
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }

        // Each record is judged on its own, since the kill may fall between the two writes and
        // leave one new and one old.
        for (const auto& [path, old_text] : {std::pair{older, old_older}, std::pair{newer, old_newer}}) {
            const std::string now = lib.text(path);
            if (now == old_text) continue;
            const auto record = deserialize_recording_record(now);
            ASSERT_TRUE(record) << path << ": " << now.size() << " bytes";
            // One moment from the pending file, at 30000, and the staged one at 12000. A record
            // holding just one would have lost the other.
            EXPECT_EQ(record->coaching_moments.size(), 2u);
        }
        if (fs::exists(lib.pending())) {
            const auto pending = load_pending_coaching(lib.pending());
            ASSERT_TRUE(pending) << pending.error().full();
            EXPECT_GE(pending->moments.size(), 1u);
        } else {
            // Removed only once both records hold the coaching.
            EXPECT_NE(lib.text(older), old_older);
            EXPECT_NE(lib.text(newer), old_newer);
        }
    }
}

}  // namespace
}  // namespace brindlex::replay
