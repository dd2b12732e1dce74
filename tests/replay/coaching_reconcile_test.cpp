/*
 * Checks which guide receipts and marked moments of a recording survive when they are compared
 * with its manifest, its review and the video files on disk. A case starts from one valid record,
 * adds receipts with the moments that belong to them, breaks a single thing and compares what is
 * left. Receipts and moments depend on each other: a receipt needs a matching marker for its rows,
 * and a marked moment needs a surviving receipt. The last two tests look at the parts alone,
 * namely the validation of one receipt and the merging of moment lists.
 */
#include "replay/coaching_reconcile.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;

const std::string kCoachingReconcileFight = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kGuid = "Player-1305-0A1B2C3D";

// The digit has to be a lower-case hexadecimal one for the receipt to be valid; one case passes an
// upper-case C to get a refusal.
std::string hash(char c) { return std::string(64, c); }

// A receipt of rule `rule` citing `ordinals` at fight times ordinal * 1000.
GuideFindingReceiptV1 receipt(const std::string& rule, std::vector<std::int64_t> ordinals, char app = 'b') {
    GuideFindingReceiptV1 r;
    r.fight_id = kCoachingReconcileFight;
    r.player_guid = kGuid;
    r.rule_id = rule;
    r.check_id = "check";
    r.evidence_kind = "cast";
    r.guide_identity_sha256 = hash('a');
    r.application_identity_sha256 = hash(app);
    r.partition_identity_sha256 = hash('c');
    r.applicable_contract_set_sha256 = hash('d');
    for (const auto ordinal : ordinals) {
        // Ordinal 2 gives time 2000, label "row 2" and citation "event:2". The citation has to
        // repeat the ordinal, so a case that changes one of them alone makes the receipt invalid.
        r.evidence_rows.push_back({ordinal, ordinal * 1000, fmt::format("row {}", ordinal), fmt::format("event:{}", ordinal)});
    }
    return r;
}

CoachingMoment unmarked(std::int64_t time, std::string title) {
    CoachingMoment m;
    m.fight_time_ms = time;
    m.title = std::move(title);
    m.evidence_label = "unmarked";
    m.action = "act";
    m.severity = "info";
    return m;
}

// The marked moments the builder makes for every row of a receipt.
std::vector<CoachingMoment> marked(const GuideFindingReceiptV1& r) {
    std::vector<CoachingMoment> out;
    for (const auto& row : r.evidence_rows) {
        CoachingMoment m = unmarked(row.fight_time_ms, r.rule_id);
        m.evidence_label = row.label;
        // The marker is taken from the receipt as it is now. A case that alters a receipt and then
        // calls this gets moments that agree with the altered receipt, so only the receipt's own
        // fault is tested.
        m.guide_finding_marker = GuideFindingMarkerV1::from_receipt_row(r, row);
        out.push_back(m);
    }
    return out;
}

CoachingReviewFinding finding(std::optional<GuideFindingReceiptV1> r) {
    CoachingReviewFinding f;
    f.severity = "high";
    f.title = r ? r->rule_id : "plain";
    f.action = "act";
    f.guide_finding_receipt = std::move(r);
    return f;
}

// A record of a valid local clip whose review matches its manifest, with
// the findings and moments a case gives it.
class ReconcileTest : public ::testing::Test {
protected:
    void SetUp() override {
        video = dir.path() / "a.mp4";
        // The size equals the byte length put in the manifest below; a difference makes the clip
        // unusable.
        test::make_sparse_file(video, 100);
        base = test::valid_record("rec", video, 1, 100);
        base.manifest.fight_id = kCoachingReconcileFight;
        base.manifest.session_id = "live-1";
        base.manifest.encounter_idx = 5;
        CoachingReview review;
        review.player_guid = kGuid;
        // Session and encounter index repeat the manifest values set above. Reconciling compares
        // the two, so both places must change together to keep the base record valid.
        review.encounter = CoachingReviewEncounterIdentityV1{"live-1", 5, 2902, "Ulgrax"};
        base.coaching_review = review;
    }

    RecordingRecord with(std::vector<std::optional<GuideFindingReceiptV1>> receipts,
                         std::vector<CoachingMoment> moments) const {
        // Works on a copy, so the base record stays valid for the next case.
        RecordingRecord r = base;
        for (auto& receipt : receipts) r.coaching_review->findings.push_back(finding(std::move(receipt)));
        r.coaching_moments = std::move(moments);
        return r;
    }

    TempDir dir;
    fs::path video;
    RecordingRecord base;
};

// Which findings keep their receipts and which moments stay (by label), in order.
struct Outcome {
    std::vector<bool> receipts;
    std::vector<std::string> moments;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Takes the record by value because reconciling changes it in place.
Outcome outcome_of(RecordingRecord record) {
    reconcile_recording_coaching(record);
    Outcome out;
    // Without a review the list stays empty, which differs from a review whose findings have all
    // lost their receipts.
    if (record.coaching_review) {
        for (const auto& f : record.coaching_review->findings) out.receipts.push_back(f.guide_finding_receipt.has_value());
    }
    for (const auto& m : record.coaching_moments) out.moments.push_back(m.evidence_label);
    return out;
}

// Appends the lists in argument order and does not sort, so the order seen in an outcome comes
// from reconciling.
template <typename... Lists>
std::vector<CoachingMoment> join(Lists... lists) {
    std::vector<CoachingMoment> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

TEST_F(ReconcileTest, KeepsOnlyEvidenceThatHolds) {
    const auto a = receipt("rule-a", {1, 2});
    const auto b = receipt("rule-b", {3, 4});
    const auto plain = std::vector<CoachingMoment>{unmarked(2500, "plain")};
    // The unmarked moment at 2500 stands last here but is expected between row 2 and row 3, so the
    // moments must come out sorted by time.
    const auto moments = join(marked(a), marked(b), plain);
    const std::vector<std::string> all = {"row 1", "row 2", "unmarked", "row 3", "row 4"};
    const std::vector<std::string> only_b = {"unmarked", "row 3", "row 4"};
    const std::vector<std::string> none = {"unmarked"};

    struct Case {
        const char* name;
        // A function and not a finished record, so each case builds its own just before it is
        // checked.
        std::function<RecordingRecord()> make;
        Outcome expected;
    };
    const Case cases[] = {
        {"everything holds", [&] { return with({a, b}, moments); }, {{true, true}, all}},
        {"no review",
         [&] {
             auto r = with({a, b}, moments);
             // Marked moments cannot outlive the review that holds their receipts, while the
             // unmarked one stays.
             r.coaching_review.reset();
             return r;
         },
         {{}, none}},
        {"the review names another session",
         [&] {
             auto r = with({a, b}, moments);
             // A review of another session says nothing about this recording, so every receipt
             // falls, however valid it is in itself.
             r.coaching_review->encounter->session_id = "live-2";
             return r;
         },
         {{false, false}, none}},
        {"the review names another pull",
         [&] {
             auto r = with({a, b}, moments);
             // The session still matches here, so the encounter index has to be compared as well.
             r.coaching_review->encounter->encounter_idx = 6;
             return r;
         },
         {{false, false}, none}},
        {"the manifest has no fight",
         [&] {
             auto r = with({a, b}, moments);
             // With no fight in the manifest there is nothing to hold the receipts against, and
             // that counts as a mismatch.
             r.manifest.fight_id.reset();
             return r;
         },
         {{false, false}, none}},
        {"the manifest has no session",
         [&] {
             auto r = with({a, b}, moments);
             r.manifest.session_id.reset();
             return r;
         },
         {{false, false}, none}},
        {"the review has no player",
         [&] {
             auto r = with({a, b}, moments);
             // The receipts still name a player, but they are checked against the player of the
             // review, which is now absent.
             r.coaching_review->player_guid.reset();
             return r;
         },
         {{false, false}, none}},
        {"the review has no receipts", [&] { return with({std::nullopt}, moments); }, {{false}, none}},
        {"two receipts of one identity",
         [&] { return with({a, a, b}, moments); },
         {{false, false, true}, only_b}},
        {"33 rows",
         [&] {
             std::vector<std::int64_t> ordinals;
             for (int i = 1; i <= 33; ++i) ordinals.push_back(i + 10);
             const auto big = receipt("rule-c", ordinals);
             return with({big, b}, join(marked(big), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"32 rows",
         [&] {
             std::vector<std::int64_t> ordinals;
             // Gives ordinals 10 to 41. The last row is at 41000 ms, still before the fight ends
             // at 42000, so the number of rows is the only limit this case touches.
             for (int i = 0; i < 32; ++i) ordinals.push_back(i + 10);
             const auto big = receipt("rule-c", ordinals);
             return with({big}, marked(big));
         },
         {{true}, [] {
              std::vector<std::string> labels;
              for (int i = 0; i < 32; ++i) labels.push_back(fmt::format("row {}", i + 10));
              return labels;
          }()}},
        {"an upper-case hash",
         [&] {
             auto upper = a;
             // The same digits in lower case are accepted, so the letter case alone causes the
             // refusal.
             upper.partition_identity_sha256 = hash('C');
             return with({upper, b}, join(marked(upper), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"a citation of another ordinal",
         [&] {
             auto bad = a;
             // The row has ordinal 2 but now cites event 7. One bad row rejects the whole receipt,
             // and its good first row goes too.
             bad.evidence_rows[1].citation_id = "event:7";
             return with({bad, b}, join(marked(bad), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"falling ordinals",
         [&] {
             // The other application hash matters here: row 3 also occurs in rule-b, and with the
             // same hash the rejected receipt would pull rule-b down with it.
             const auto falling = receipt("rule-a", {3, 2}, 'e');
             return with({falling, b}, join(marked(falling), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"a receipt of another fight",
         [&] {
             auto other = a;
             // A well-formed id of a different fight, so the refusal comes from the comparison and
             // not from the format.
             other.fight_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
             return with({other, b}, join(marked(other), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"the same fight and player in other text forms",
         [&] {
             auto other = a;
             // Fight ids are compared as UUIDs, so the URN prefix and upper case make no
             // difference. The player id below differs only in letter case.
             other.fight_id = "URN:UUID:" + std::string("7D444840-9DC0-11D1-B245-5FFDCE74FAD2");
             other.player_guid = "player-1305-0a1b2c3d";
             return with({other, b}, join(marked(other), marked(b), plain));
         },
         {{true, true}, all}},
        {"a label with a control character",
         [&] {
             auto bad = a;
             // U+0085 is a control character outside ASCII, so a check for bytes below 0x20 would
             // miss it. The escape takes exactly four digits, and the 1 after it is ordinary text.
             bad.evidence_rows[0].label = "row\u00851";
             return with({bad, b}, join(marked(bad), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"a row in the post-roll",
         [&] {
             // Ordinal 42 puts the row at 42000 ms. The fight runs from 10000 to 52000 ms of a
             // 60000 ms video, so this is the first moment of the post-roll.
             auto late = receipt("rule-a", {1, 42});
             return with({late, b}, join(marked(late), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"a row just before the post-roll",
         [&] {
             // At 41000 ms the row is inside the fight, and the receipt holds.
             auto late = receipt("rule-a", {1, 41});
             return with({late}, join(marked(late), plain));
         },
         {{true}, {"row 1", "unmarked", "row 41"}}},
        {"a row before the video starts",
         [&] {
             auto early = receipt("rule-a", {1, 2});
             // The fight starts 10000 ms into the video, so this time lands at -1 ms, just before
             // the first frame.
             early.evidence_rows[0].fight_time_ms = -10001;
             return with({early, b}, join(marked(early), marked(b), plain));
         },
         {{false, true}, only_b}},
        {"a row in no segment",
         [&] {
             auto r = with({a, b}, moments);
             r.manifest.clip_coverage = capture::ClipCoverage::Partial;
             // The segments leave a gap from 11500 to 13000 ms. Row 1 at 11000 is covered and row
             // 2 is not, which rejects rule-a. Row 3 of rule-b is at 13000, exactly where the
             // second segment starts, and counts as covered.
             r.manifest.segments = {{video.string(), 0, 0, 11500, 11500, true, 100, hash('f')},
                                    {video.string(), 13000, 0, 47000, 47000, true, 100, hash('f')}};
             return r;  // row 2 is at 12000 ms of video
         },
         {{false, true}, only_b}},
        {"rows in two segments (an invalid manifest)",
         [&] {
             auto r = with({a, b}, moments);
             // Both segments cover the whole video, so no row belongs to just one of them. The
             // fault lies in the manifest, so both receipts fall and not just one.
             r.manifest.segments = {{video.string(), 0, 0, 60000, 60000, true, 100, hash('f')},
                                    {video.string(), 0, 0, 60000, 60000, true, 100, hash('f')}};
             return r;
         },
         {{false, false}, none}},
        {"a short segment file",
         [&] {
             auto r = with({a, b}, moments);
             // The file on disk has 100 bytes. A length that disagrees counts against the clip as
             // a whole, even though the file exists.
             r.manifest.segments[0].byte_length = 101;
             return r;
         },
         {{false, false}, none}},
        {"a missing segment file",
         [&] {
             auto r = with({a, b}, moments);
             r.manifest.segments[0].file_path = (dir.path() / "gone.mp4").string();
             return r;
         },
         {{false, false}, none}},
        {"a failed clip",
         [&] {
             auto r = with({a, b}, moments);
             r.manifest.state = capture::CaptureManifestState::FailedRecoverable;
             // The failed state comes with an error text, as in a real failed clip; the file and
             // the receipts are still in order.
             r.manifest.recoverable_error = "stalled";
             return r;
         },
         {{false, false}, none}},
        {"a chain of shared keys from a rejected receipt",
         [&] {
             auto bad = receipt("rule-a", {1, 2});
             // Only this receipt is wrong in itself. The second shares event 2 with it, the third
             // shares event 3 with the second, and rule-b also cites event 3. Rejection spreads
             // along shared keys until none is left, so a single pass over direct neighbours would
             // not be enough.
             bad.schema_version = 2;
             const auto second = receipt("rule-d", {2, 3});
             const auto third = receipt("rule-c", {3, 5});
             return with({bad, second, third, b}, join(marked(bad), marked(second), marked(third), marked(b), plain));
         },
         {{false, false, false, false}, none}},
        {"two receipts of one key, the smaller identity's marker",
         [&] {
             const auto first = receipt("rule-a", {1, 2});
             const auto second = receipt("rule-b", {2, 3});
             // Both receipts cite event 2, but one marked moment is enough for it, and it has to
             // carry the marker of the smaller identity, here rule-a. The findings are passed in
             // reverse to show that their order does not decide this.
             return with({second, first}, join(marked(first), std::vector{marked(second)[1]}, plain));
         },
         {{true, true}, {"row 1", "row 2", "unmarked", "row 3"}}},
        {"two receipts of one key, the larger identity's marker",
         [&] {
             const auto first = receipt("rule-a", {1, 2});
             const auto second = receipt("rule-b", {2, 3});
             // Event 2 is now marked only for rule-b. That leaves rule-a without the marker it
             // needs, and rule-b falls with it through the shared key.
             return with({first, second}, join(std::vector{marked(first)[0]}, marked(second), plain));
         },
         {{false, false}, none}},
        {"two receipts that describe one key differently",
         [&] {
             const auto first = receipt("rule-a", {1, 2});
             auto second = receipt("rule-b", {2, 3});
             // Event 2 now has two labels. Neither receipt can be preferred, so both go, although
             // each is valid alone and has all its moments.
             second.evidence_rows[0].label = "another view of row 2";
             return with({first, second}, join(marked(first), marked(second), plain));
         },
         {{false, false}, none}},
        {"a row without its marked moment",
         [&] { return with({a, b}, join(std::vector{marked(a)[0]}, marked(b), plain)); },
         {{false, true}, only_b}},
        {"a moment with the right marker at another time",
         [&] {
             auto moved = marked(a);
             // The receipt asks only for the marker, so it stays. The moment has to agree with the
             // row in time as well, and at 2001 instead of 2000 it is dropped.
             moved[1].fight_time_ms += 1;
             return with({a, b}, join(moved, marked(b), plain));
         },
         {{true, true}, {"row 1", "unmarked", "row 3", "row 4"}}},
        {"a moment with the right marker and another label",
         [&] {
             auto relabelled = marked(a);
             // The same split as with the time: the marker keeps the receipt, and the wrong label
             // costs only the moment.
             relabelled[0].evidence_label = "row one";
             return with({a, b}, join(relabelled, marked(b), plain));
         },
         {{true, true}, {"row 2", "unmarked", "row 3", "row 4"}}},
        {"a moment whose marker counts other rows",
         [&] {
             auto wrong = marked(a);
             // The receipt has two rows, so a marker that counts three is not its marker. Row 1
             // then has none, and the whole receipt falls, taking row 2 with it.
             wrong[0].guide_finding_marker->evidence_row_count = 3;
             return with({a, b}, join(wrong, marked(b), plain));
         },
         {{false, true}, only_b}},
        {"a marked moment of no receipt",
         [&] {
             // No finding holds this receipt, so its moment goes. The other hash keeps it apart
             // from the receipts that stay.
             auto stray = marked(receipt("rule-z", {9}, 'e'));
             return with({a, b}, join(moments, stray));
         },
         {{true, true}, all}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_of(c.make()), c.expected);
    }
}

TEST_F(ReconcileTest, LeavesEverythingElseAlone) {
    const auto a = receipt("rule-a", {1, 2});
    RecordingRecord record = with({a, std::nullopt}, join(marked(a), std::vector{unmarked(5, "plain")}));
    record.coaching_review->findings[0].evidence_moments = {{1000, std::nullopt, "row 1"}};
    record.coaching_review->headline = "Headline";
    // The wrong session is what makes the receipt fall. It is set before the copy is taken, so the
    // expected record keeps it too: reconciling must not correct the review.
    record.coaching_review->encounter->session_id = "live-2";
    RecordingRecord expected = record;
    reconcile_recording_coaching(record);
    // Only the receipt goes. The finding, its evidence moments and the headline stay as they were.
    expected.coaching_review->findings[0].guide_finding_receipt.reset();
    expected.coaching_moments = {unmarked(5, "plain")};
    EXPECT_EQ(record, expected);
}

TEST(GuideFindingReceipt, SelfConsistency) {
    const auto identity = "guide finding receipt identity is invalid";
    const auto evidence = "guide finding receipt evidence is invalid or ambiguous";
    struct Case {
        const char* name;
        std::function<void(GuideFindingReceiptV1&)> change;
        std::string error;
    };
    // An empty error means valid. Faults in the receipt's own fields, and a receipt without rows,
    // give the identity error; faults inside a row give the evidence error. Text fields may have
    // 256 bytes but not 257. A repeated row is refused because ordinals must rise strictly.
    const Case cases[] = {
        {"valid", [](auto&) {}, ""},
        {"schema 2", [](auto& r) { r.schema_version = 2; }, identity},
        {"a fight that is not a UUID", [](auto& r) { r.fight_id = "fight"; }, "guide finding receipt fightId is not a UUID"},
        {"another fight", [](auto& r) { r.fight_id = "0f8fad5b-d9cb-469f-a165-70867728950e"; }, identity},
        {"the fight in braces", [](auto& r) { r.fight_id = "{" + kCoachingReconcileFight + "}"; }, ""},
        {"another player", [](auto& r) { r.player_guid = "Player-1"; }, identity},
        {"an empty rule", [](auto& r) { r.rule_id = ""; }, identity},
        {"a check of 257 bytes", [](auto& r) { r.check_id = std::string(257, 'c'); }, identity},
        {"a check of 256 bytes", [](auto& r) { r.check_id = std::string(256, 'c'); }, ""},
        {"a kind with a leading space", [](auto& r) { r.evidence_kind = " cast"; }, identity},
        {"a 63-digit hash", [](auto& r) { r.guide_identity_sha256 = hash('a').substr(1); }, identity},
        {"no rows", [](auto& r) { r.evidence_rows.clear(); }, identity},
        {"a negative ordinal",
         [](auto& r) {
             r.evidence_rows[0].event_ordinal = -1;
             // The citation follows the negative ordinal, so the two agree and the sign alone is
             // refused.
             r.evidence_rows[0].citation_id = "event:-1";
         },
         evidence},
        {"a repeated ordinal", [](auto& r) { r.evidence_rows[1] = r.evidence_rows[0]; }, evidence},
        {"a citation with a plus", [](auto& r) { r.evidence_rows[0].citation_id = "event:+1"; }, evidence},
        {"an empty label", [](auto& r) { r.evidence_rows[0].label = ""; }, evidence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuideFindingReceiptV1 r = receipt("rule", {1, 2});
        c.change(r);
        // The player is given in upper case while the receipt has mixed case, so even the valid
        // case depends on a comparison that ignores case.
        test::expect_outcome(validate_guide_finding_receipt(r, kCoachingReconcileFight, "PLAYER-1305-0A1B2C3D"), c.error);
    }
}

std::vector<std::string> titles(const std::vector<CoachingMoment>& moments) {
    std::vector<std::string> out;
    for (const auto& m : moments) out.push_back(m.title + "/" + m.evidence_label);
    return out;
}

TEST(MomentMerge, OrdersDropsRepeatsAndIsStableUnderItself) {
    const auto r = receipt("rule", {1, 2});
    auto marked_moments = marked(r);  // row 1 at 1000, row 2 at 2000
    auto late_copy = marked_moments[0];
    // Keeps the marker of row 1 and changes only time and title, so both copies have one evidence
    // key.
    late_copy.fight_time_ms = 1500;
    late_copy.title = "later copy";
    auto action_only = unmarked(1000, "same");
    // Action and label differ while time and title stay equal, which still makes it a repeat.
    action_only.action = "another action";
    action_only.evidence_label = "added";
    auto with_end = unmarked(1000, "ended");
    with_end.end_fight_time_ms = 1200;
    auto keyed = unmarked(1000, "keyed");
    keyed.tracking_key = "k";

    struct Case {
        const char* name;
        std::vector<CoachingMoment> list;
        std::vector<CoachingMoment> added;
        std::vector<std::string> expected;
    };
    // Order goes by time, then unmarked before marked, then end, key and title. The third step
    // shows in the case with absent values: keyed has no end and comes before ended, although
    // ended has no key. Titles compare by bytes, so B precedes b. Of two copies with one evidence
    // key the one at 1000 beats the stored one at 1500, so being stored first does not help there.
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"one", {unmarked(5, "x")}, {}, {"x/unmarked"}},
        {"by time, then unmarked before marked",
         {marked_moments[1], marked_moments[0]},
         {unmarked(1000, "same"), unmarked(-5, "early")},
         {"early/unmarked", "same/unmarked", "rule/row 1", "rule/row 2"}},
        {"an unmarked repeat differing in action keeps the stored one",
         {unmarked(1000, "same")},
         {action_only},
         {"same/unmarked"}},
        {"equal times and key with other titles both stay, in byte order",
         {unmarked(1000, "b"), unmarked(1000, "B")},
         {},
         {"B/unmarked", "b/unmarked"}},
        {"an absent end and an absent key sort first",
         {with_end, keyed, unmarked(1000, "plain")},
         {},
         {"plain/unmarked", "keyed/unmarked", "ended/unmarked"}},
        {"of one evidence key the first in merge order stays",
         {late_copy},
         {marked_moments[0]},
         {"rule/row 1"}},
        {"a marked and an unmarked moment are never the same",
         {marked_moments[0]},
         {unmarked(1000, "rule")},
         {"rule/unmarked", "rule/row 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CoachingMoment> list = c.list;
        // The list is changed in place and is normalised even when nothing is added, as the cases
        // with an empty second list show.
        extend_coaching_moments(list, c.added);
        EXPECT_EQ(titles(list), c.expected);
        // Merging a normalised list into itself changes nothing.
        std::vector<CoachingMoment> again = list;
        extend_coaching_moments(again, list);
        EXPECT_EQ(again, list);
    }
}

}  // namespace
}  // namespace brindlex::replay
