/*
 * Checks how a card's findings and progress items become the findings shown after a pull. Each
 * case edits a fresh JSON card, which is read by the real reader and converted for a fixed session
 * and pull; then the case inspects the result. The cases cover text and severity rules, the source
 * of evidence moments, and how progress items annotate a finding with the same key or add records
 * of their own. Receipts count just when they match the card and the pull.
 */
#include "coaching/finding_conversion.hpp"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "card_fixture.hpp"

namespace brindlex::coaching {
namespace {

using namespace test;
using Findings = std::vector<PostPullFinding>;

// Reduces the moments to their times in stored order, so a comparison checks order and repeats as
// well as values.
std::vector<std::int64_t> times(const PostPullFinding& f) {
    std::vector<std::int64_t> out;
    for (const auto& m : f.evidence_moments) out.push_back(m.timestamp_ms);
    return out;
}

// Makes a timeline whose first `negative` events lie below zero and whose first event from zero up
// has a blank label. timeline(12, 2) gives -100, -101, 200, 300 and so on up to 1100, with the
// blank label at 200.
Json timeline(int events, int negative) {
    Json list = Json::array();
    for (int i = 0; i < events; ++i) {
        const bool below = i < negative;
        list.push_back({{"timestampMs", below ? -100 - i : i * 100}, {"label", i == negative ? " " : "E"}});
    }
    return Json{{"kind", "fight_timeline"}, {"label", "Visual"}, {"events", list}};
}

// `build` changes the card before it is read and `check` looks at the converted findings. An
// ASSERT inside `check` leaves just that lambda, so the later cases still run.
struct Case {
    const char* name;
    std::function<void(Json& card)> build;
    std::function<void(const Findings&)> check;
};

// The limits and the order of filtering matter as much as the texts: several cases pass only if
// unusable entries are dropped before the limit is applied.
TEST(FindingConversion, FollowsTheCardFindingsAndTheirProgress) {
    const Case cases[] = {
        {"five findings, no progression: the first three",
         [](Json& c) {
             for (auto t : {"1", "2", "3", "4", "5"}) c["findings"].push_back(finding_json(t));
         },
         [](const Findings& f) {
             ASSERT_EQ(f.size(), 3u);
             EXPECT_EQ(f[2].title, "3");
         }},
        {"accents",
         [](Json& c) { c["findings"] = {finding_json("a", "RED"), finding_json("b", "Neutral"), finding_json("c", "green")}; },
         [](const Findings& f) {
             // The accent is matched without regard to case, so "RED" is still high.
             EXPECT_EQ(f[0].severity, "high");
             EXPECT_EQ(f[1].severity, "info");
             EXPECT_EQ(f[2].severity, "good");
         }},
        {"other accents are medium",
         [](Json& c) { c["findings"] = {finding_json("a", " red"), finding_json("b", ""), finding_json("c", "amber")}; },
         [](const Findings& f) {
             // " red" lands here because the accent is not trimmed before it is matched.
             for (const auto& x : f) EXPECT_EQ(x.severity, "medium");
         }},
        {"texts trimmed, title and key as received",
         [](Json& c) {
             Json f = finding_json(" Title ");
             f["evidence"] = " Ev ";
             // An ideographic space: trimming has to know Unicode blanks, or this would remain as
             // a criterion that looks empty.
             f["successCriterion"] = "\u3000";
             f["trackingKey"] = " key ";
             c["findings"] = Json::array({f});
         },
         [](const Findings& f) {
             EXPECT_EQ(f[0].title, " Title ");
             EXPECT_EQ(f[0].fix, "Act");
             EXPECT_EQ(f[0].action, "Act");
             EXPECT_EQ(f[0].evidence, "Ev");
             EXPECT_FALSE(f[0].success_criterion);
             EXPECT_EQ(f[0].tracking_key, " key ");
         }},
        {"a blank action takes the body",
         [](Json& c) {
             // Covers a blank action and a null one. The second also has an empty body, so the
             // fallback ends in an empty fix and not in a missing finding.
             Json a = finding_json("a");
             a["action"] = "   ";
             Json b = finding_json("b");
             b["action"] = nullptr;
             b["body"] = "";
             c["findings"] = {a, b};
         },
         [](const Findings& f) {
             EXPECT_EQ(f[0].fix, "Body");
             EXPECT_EQ(f[0].action, "Body");
             EXPECT_EQ(f[1].fix, "");
         }},
        {"a null receipt takes no moments from its timeline",
         [](Json& c) {
             Json f = finding_json("a");
             // Null here is a receipt that is held but unusable. It still blocks the timeline,
             // which would give moments if the key were absent.
             f["guideFindingReceipt"] = nullptr;
             f["evidenceVisual"] = timeline(3, 0);
             c["findings"] = Json::array({f});
         },
         [](const Findings& f) {
             EXPECT_TRUE(f[0].evidence_moments.empty());
             EXPECT_FALSE(f[0].guide_finding_receipt);
         }},
        {"twelve timeline events, two negative",
         [](Json& c) {
             Json f = finding_json("a");
             f["evidenceVisual"] = timeline(12, 2);
             Json g = finding_json("b");
             g["evidenceVisual"] = timeline(3, 0);
             // The kind, unlike the accent, must match by exact case, so this timeline gives no
             // moments.
             g["evidenceVisual"]["kind"] = "Fight_Timeline";
             c["findings"] = {f, g};
         },
         [](const Findings& f) {
             // The two negative times go first, then eight of the remaining ten are kept, so 1000
             // and 1100 fall away. Limiting first would have left just six.
             EXPECT_EQ(times(f[0]), (std::vector<std::int64_t>{200, 300, 400, 500, 600, 700, 800, 900}));
             // The event at 200 has a blank label and takes that of the visual.
             EXPECT_EQ(f[0].evidence_moments[0].label, "Visual");
             EXPECT_EQ(f[0].evidence_moments[1].label, "E");
             EXPECT_TRUE(f[1].evidence_moments.empty());
         }},
        {"a verified receipt gives one moment per row",
         [](Json& c) {
             Json f = finding_json("a");
             f["guideFindingReceipt"] = receipt_json({4, 9});
             // Present to show that the rows of a valid receipt replace the timeline: two moments
             // result, not three more.
             f["evidenceVisual"] = timeline(3, 0);
             c["findings"] = Json::array({f});
         },
         [](const Findings& f) {
             ASSERT_TRUE(f[0].guide_finding_receipt);
             ASSERT_EQ(f[0].evidence_moments.size(), 2u);
             EXPECT_EQ(f[0].evidence_moments[1],
                       (EvidenceMoment{9000, std::nullopt, "Row 9", 9, std::string("event:9")}));
         }},
        {"a receipt of another pull is dropped with its moments",
         [](Json& c) {
             // The card now names pull 4 while the conversion is asked for pull 3, so the receipt
             // no longer belongs to it.
             c["encounter"]["encounterIdx"] = kPull + 1;
             Json f = finding_json("a");
             f["guideFindingReceipt"] = receipt_json({4});
             c["findings"] = Json::array({f});
         },
         [](const Findings& f) {
             EXPECT_FALSE(f[0].guide_finding_receipt);
             EXPECT_TRUE(f[0].evidence_moments.empty());
         }},
        {"a receipt without focal GUID is dropped",
         [](Json& c) {
             // Without it the card has nothing that the receipt's `playerGuid` could match.
             c.erase("focalPlayerGuid");
             Json f = finding_json("a");
             f["guideFindingReceipt"] = receipt_json({4});
             c["findings"] = Json::array({f});
         },
         [](const Findings& f) { EXPECT_FALSE(f[0].guide_finding_receipt); }},
        {"three findings and five uncovered progress items: six records",
         [](Json& c) {
             c["progressionEvaluated"] = true;
             c["findings"] = {finding_json("1"), finding_json("2"), finding_json("3")};
             // Five different keys, none of them on a finding, so no item is used up as an
             // annotation.
             for (auto k : {"a", "b", "c", "d", "e"}) c["progress"].push_back(progress_json(k, "New", k));
         },
         [](const Findings& f) {
             // Three findings and the first three progress items, a to c; d and e are left out.
             ASSERT_EQ(f.size(), 6u);
             EXPECT_EQ(f[5].title, "c");
             EXPECT_EQ(f[3].severity, "medium");
             EXPECT_EQ(f[3].delta, "New");
             EXPECT_EQ(f[3].delta_note, "A note");
             EXPECT_EQ(f[3].evidence, "A note");
             EXPECT_EQ(f[3].success_criterion, "Win");
         }},
        {"Fixed for a new key adds a good record without moments; for a covered key nothing",
         [](Json& c) {
             c["progressionEvaluated"] = true;
             Json f = finding_json("1");
             f["trackingKey"] = "covered";
             c["findings"] = Json::array({f});
             // The blanks show that a progress record trims its key and title, although a card
             // finding keeps both as received.
             Json fixed_new = progress_json(" new ", "Fixed", " Fixed it ");
             fixed_new["evidenceTimestampsMs"] = {100};
             c["progress"] = {progress_json("covered", "Fixed"), fixed_new};
         },
         [](const Findings& f) {
             ASSERT_EQ(f.size(), 2u);
             // A fixed item leaves the finding with its key unannotated, and that key keeps it
             // from becoming a record.
             EXPECT_FALSE(f[0].delta);
             EXPECT_EQ(f[1].severity, "good");
             EXPECT_EQ(f[1].title, "Fixed it");
             EXPECT_EQ(f[1].tracking_key, "new");
             EXPECT_EQ(f[1].delta, "Fixed");
             EXPECT_TRUE(f[1].evidence_moments.empty());
         }},
        {"two items of a finding's key: no annotation, no record",
         [](Json& c) {
             c["progressionEvaluated"] = true;
             Json f = finding_json("1");
             f["trackingKey"] = "k";
             c["findings"] = Json::array({f});
             // With two items for one key neither is chosen, but the key still counts as covered.
             c["progress"] = {progress_json("k", "New"), progress_json("k", "StillOpen")};
         },
         [](const Findings& f) {
             ASSERT_EQ(f.size(), 1u);
             EXPECT_FALSE(f[0].delta);
         }},
        {"annotation merges new times in order, without repeats",
         [](Json& c) {
             c["progressionEvaluated"] = true;
             Json f = finding_json("T");
             f["trackingKey"] = "k";
             f["evidenceVisual"] = {{"kind", "fight_timeline"},
                                    {"label", "V"},
                                    {"events", {{{"timestampMs", 500}, {"label", "x"}}, {{"timestampMs", 100}, {"label", "y"}}}}};
             c["findings"] = Json::array({f});
             Json p = progress_json("k", "FirstAttempt");
             // The finding already has 500 and 100. From these, -1 is dropped, 500 and the second
             // 300 are repeats, and 300 and 50 are added; sorting gives 50, 100, 300, 500.
             p["evidenceTimestampsMs"] = {300, 500, -1, 300, 50};
             c["progress"] = Json::array({p});
         },
         [](const Findings& f) {
             EXPECT_EQ(f[0].delta, "FirstAttempt");
             EXPECT_EQ(times(f[0]), (std::vector<std::int64_t>{50, 100, 300, 500}));
             // The moment at 50 came from the progress item, which has no labels for its times, so
             // it takes the finding's title and not the visual's "V".
             EXPECT_EQ(f[0].evidence_moments[0].label, "T");
         }},
        {"a progress finding with a blank action adds nothing",
         [](Json& c) {
             c["progressionEvaluated"] = true;
             // Each item fails for its own reason: a blank action, a first attempt without a
             // finding to annotate, and a blank key.
             c["progress"] = {progress_json("k", "New", "Title", " "), progress_json("j", "FirstAttempt"),
                              progress_json(" ", "New")};
         },
         [](const Findings& f) { EXPECT_TRUE(f.empty()); }},
        {"progress records take at most eight times and keep repeats",
         [](Json& c) {
             c["progressionEvaluated"] = true;
             Json p = progress_json("k", "StillOpen");
             p["evidenceTimestampsMs"] = {9, 9, -3, 1, 2, 3, 4, 5, 6, 7};
             c["progress"] = Json::array({p});
         },
         [](const Findings& f) {
             // Dropping -3 leaves nine times, and the limit of eight cuts the 7. The order stays
             // as received and 9 appears twice, unlike the merge into an existing finding.
             EXPECT_EQ(times(f.at(0)), (std::vector<std::int64_t>{9, 9, 1, 2, 3, 4, 5, 6}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each case, since `build` changes it in place.
        Json card = card_json();
        c.build(card);
        c.check(convert_auto_coaching_findings(read_card(card), kSession, kPull));
    }
}

}  // namespace
}  // namespace brindlex::coaching
