/*
 * Checks the text of the findings event byte for byte, then how it is emitted and how page
 * addresses are formed. A small payload is built first, a case changes some of its fields, and the
 * serialized result is compared with a complete expected string. Helpers hold the parts of that
 * string that stay the same, so a change of key order or of a default in the writer shows up in
 * many cases at once. Some absent values are written as null while others drop their key, and the
 * cases keep these two groups apart.
 */
#include "coaching/post_pull_findings.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/headless_shell.hpp"

namespace brindlex::coaching {
namespace {

// Sets the fields whose values appear in text_with and leaves the others at their defaults, so the
// two must be changed together. The negative end time shows that the number is written with its
// sign.
PostPullFindingsPayload minimal_payload() {
    PostPullFindingsPayload p;
    p.report_id = "r1";
    p.fight_id = "f1";
    p.player_name = "Ayla";
    p.boss_name = "Ulgrax";
    p.pull_number = 4;
    p.report_url = "https://w/report/r1/";
    p.fight_url = "https://w/report/r1?fight=f1";
    p.pull_ended_at_ms = -5;
    return p;
}

// The payload text with `findings` and what follows it given.
std::string text_with(std::string_view local_replay, std::string_view guid, std::string_view tail) {
    // The guid fragment sits between two keys and must bring its own trailing comma, or be empty
    // to leave the key out. The tail follows a comma written here and must not begin with one; the
    // closing brace of the payload is added at the end.
    return std::string(R"({"reportId":"r1","fightId":"f1","localReplay":)") + std::string(local_replay) +
           R"(,"playerName":"Ayla",)" + std::string(guid) +
           R"("bossName":"Ulgrax","pullNumber":4,"attemptLabel":null,"headline":null,)"
           R"("reportUrl":"https://w/report/r1/","fightUrl":"https://w/report/r1?fight=f1","pullEndedAtMs":-5,)"
           R"("baselineFightId":null,"baselinePullNumber":null,"baselineEncounterIdx":null,"progressionHydrated":false,)" +
           std::string(tail) + "}";
}

// Fills the required texts and leaves the optional ones unset, which the expected strings show as
// null. Only the title varies between cases.
PostPullFinding finding(std::string title) {
    PostPullFinding f;
    f.severity = "high";
    f.title = std::move(title);
    f.fix = "Do it";
    f.action = "Do it";
    return f;
}

// Stops right after the evidenceMoments key, so whoever uses it must append the array and close
// the finding object. It has the title T built in; a case with another title has to spell out the
// finding in full.
constexpr std::string_view kFindingHead = R"({"severity":"high","title":"T","fix":"Do it","action":"Do it",)"
                                          R"("evidence":null,"successCriterion":null,"delta":null,"deltaNote":null,)"
                                          R"("trackingKey":null,"evidenceMoments":)";

// The matched, kill and claims flags are not set here, and the expected text has false for each of
// them.
LivePeerComparison comparison() {
    LivePeerComparison c;
    c.schema_version = 1;
    c.fight_id = "f1";
    c.session_id = "s";
    c.encounter_idx = 3;
    c.player_name = "Ayla";
    c.player_guid = "G";
    c.spec_id = 62;
    c.spec_name = "Arcane";
    c.encounter_id = 9;
    c.encounter_name = "U";
    c.difficulty = "Heroic";
    c.patch = "11.0.7";
    c.player_active_ms = 120000;
    c.pull_duration_ms = 120000;
    c.normalization = "n";
    c.cast_window = "w";
    c.cohort = "c";
    c.rank_metric = "dps";
    c.window_start_utc = "a";
    c.benchmark_updated_utc = "b";
    c.cohort_parses = 200;
    c.top_decile_parses = 20;
    c.top_decile_players = 8;
    // The not-a-number rate must come out as null, since JSON has no notation for it. The whole
    // numbers 7 and 1 land in floating-point fields and are therefore written as 7.0 and 1.0,
    // while the spell id 7 stays an integer.
    c.abilities.push_back(LivePeerAbility{7, "Bolt", 10, std::numeric_limits<double>::quiet_NaN(), 6.5, 0.1, 7, 1, "k"});
    return c;
}

// One row of the table: fill changes a fresh minimal payload in place, and expected is the full
// text, not a fragment of it.
struct PostPullFindingsCase {
    const char* name;
    std::function<void(PostPullFindingsPayload&)> fill;
    std::string expected;
};

// Compares strings instead of parsed JSON, because parsing would hide key order, the difference
// between 7 and 7.0, and a key that is null rather than absent.
TEST(PostPullFindingsEvent, WritesExactlyThePayloadText) {
    // The receipt on its own, to be inserted after its key in the finding. Its single row has to
    // match the one pushed in the receipt case: ordinal 4 at 1200 ms.
    const std::string receipt_text =
        R"({"schemaVersion":1,"fightId":"f","playerGuid":"g","ruleId":"r","checkId":"c","evidenceKind":"k",)"
        R"("guideIdentitySha256":"a","applicationIdentitySha256":"b","partitionIdentitySha256":"c",)"
        R"("applicableContractSetSha256":"d","evidenceRows":[{"eventOrdinal":4,"fightTimeMs":1200,"label":"L","citationId":"event:4"}]})";
    const PostPullFindingsCase cases[] = {
        {"no GUID, no comparison, no findings", [](auto&) {}, text_with("null", "", R"("findings":[])")},
        {"GUID and the optional texts",
         [](PostPullFindingsPayload& p) {
             // These fields lie in the middle of the payload, where text_with has fixed nulls, so
             // this case writes its expected text out in full. The GUID key now appears between
             // playerName and bossName.
             p.player_guid = "Player-1";
             p.attempt_label = "Pull 4";
             p.headline = "Good";
             p.baseline_fight_id = "f0";
             p.baseline_pull_number = 2;
             p.baseline_encounter_idx = 1;
             p.progression_hydrated = true;
         },
         R"({"reportId":"r1","fightId":"f1","localReplay":null,"playerName":"Ayla","playerGuid":"Player-1",)"
         R"("bossName":"Ulgrax","pullNumber":4,"attemptLabel":"Pull 4","headline":"Good",)"
         R"("reportUrl":"https://w/report/r1/","fightUrl":"https://w/report/r1?fight=f1","pullEndedAtMs":-5,)"
         R"("baselineFightId":"f0","baselinePullNumber":2,"baselineEncounterIdx":1,"progressionHydrated":true,"findings":[]})"},
        {"local replay without fight time",
         [](PostPullFindingsPayload& p) { p.local_replay = LocalReplayRef{"s", -1, "f1", std::nullopt}; },
         text_with(R"({"sessionId":"s","encounterIdx":-1,"fightId":"f1","fightTimeMs":null})", "", R"("findings":[])")},
        {"local replay with fight time",
         [](PostPullFindingsPayload& p) { p.local_replay = LocalReplayRef{"s", 2, "f1", 9000}; },
         text_with(R"({"sessionId":"s","encounterIdx":2,"fightId":"f1","fightTimeMs":9000})", "", R"("findings":[])")},
        {"finding without receipt and moments", [](PostPullFindingsPayload& p) { p.findings.push_back(finding("T")); },
         text_with("null", "", std::string(R"("findings":[)") + std::string(kFindingHead) + "[]}]")},
        {"moment without ordinal and citation, and one with both",
         [](PostPullFindingsPayload& p) {
             // The first moment lacks an end time, an ordinal and a citation. The end time is
             // still written, as null, but the other two keys disappear. The second moment has all
             // three, so all its keys are present.
             auto f = finding("T");
             f.evidence_moments.push_back(EvidenceMoment{1200, std::nullopt, "Cast", std::nullopt, std::nullopt});
             f.evidence_moments.push_back(EvidenceMoment{1300, 1500, "Hit", 4, "event:4"});
             p.findings.push_back(f);
         },
         text_with("null", "",
                   std::string(R"("findings":[)") + std::string(kFindingHead) +
                       R"([{"timestampMs":1200,"endTimestampMs":null,"label":"Cast"},)"
                       R"({"timestampMs":1300,"endTimestampMs":1500,"label":"Hit","eventOrdinal":4,"citationId":"event:4"}]}])")},
        {"finding with a receipt",
         [](PostPullFindingsPayload& p) {
             // The receipt key comes last in the finding, after an empty moments array. Without a
             // receipt the key is absent, as the earlier finding cases show.
             auto f = finding("T");
             replay::GuideFindingReceiptV1 r;
             r.schema_version = 1;
             r.fight_id = "f";
             r.player_guid = "g";
             r.rule_id = "r";
             r.check_id = "c";
             r.evidence_kind = "k";
             r.guide_identity_sha256 = "a";
             r.application_identity_sha256 = "b";
             r.partition_identity_sha256 = "c";
             r.applicable_contract_set_sha256 = "d";
             r.evidence_rows.push_back({4, 1200, "L", "event:4"});
             f.guide_finding_receipt = r;
             p.findings.push_back(f);
         },
         text_with("null", "",
                   std::string(R"("findings":[)") + std::string(kFindingHead) + R"([],"guideFindingReceipt":)" +
                       receipt_text + "}]")},
        {"escaped and non-Latin titles",
         [](PostPullFindingsPayload& p) {
             p.findings.push_back(finding("Say \"stop\"\nnow\\\x01"));
             p.findings.push_back(finding("Фаза два 第二阶段"));
         },
         text_with("null", "",
                   std::string(R"("findings":[)") +
                       R"({"severity":"high","title":"Say \"stop\"\nnow\\\u0001","fix":"Do it","action":"Do it",)"
                       R"("evidence":null,"successCriterion":null,"delta":null,"deltaNote":null,"trackingKey":null,"evidenceMoments":[]},)"
                       R"({"severity":"high","title":"Фаза два 第二阶段","fix":"Do it","action":"Do it",)"
                       R"("evidence":null,"successCriterion":null,"delta":null,"deltaNote":null,"trackingKey":null,"evidenceMoments":[]}])")},
        {"comparison with a rate that is not finite",
         [](PostPullFindingsPayload& p) { p.peer_comparison = comparison(); },
         text_with("null", "",
                   R"("findings":[],"peerComparison":{"schemaVersion":1,"fightId":"f1","sessionId":"s","encounterIdx":3,)"
                   R"("playerName":"Ayla","playerGuid":"G","specId":62,"specName":"Arcane","encounterId":9,"encounterName":"U",)"
                   R"("difficulty":"Heroic","patch":"11.0.7","playerActiveMs":120000,"pullDurationMs":120000,"pullIsKill":false,)"
                   R"("normalization":"n","castWindow":"w","cohort":"c","rankMetric":"dps","windowStartUtc":"a",)"
                   R"("benchmarkUpdatedUtc":"b","cohortParses":200,"topDecileParses":20,"topDecilePlayers":8,)"
                   R"("buildMatched":false,"durationMatched":false,"buttonPressClaimsAllowed":false,)"
                   R"("missedOpportunityClaimsAllowed":false,"performanceCausationClaimsAllowed":false,)"
                   R"("abilities":[{"spellId":7,"spellName":"Bolt","playerCastEvents":10,"playerCastsPerMinute":null,)"
                   R"("topMedianCastsPerMinute":6.5,"topP25CastsPerMinute":0.1,"topP75CastsPerMinute":7.0,)"
                   R"("topDecileUsageShare":1.0,"castEventKind":"k"}]})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new payload, so nothing filled by one row can leak into the
        // next.
        PostPullFindingsPayload payload = minimal_payload();
        c.fill(payload);
        EXPECT_EQ(to_json_compact(post_pull_findings_json(payload)), c.expected);
    }
}

// Emitting must produce exactly one event whose payload is the same text the serializer gives for
// the minimal payload.
TEST(PostPullFindingsEvent, GoesToEveryWindowUnderItsName) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    ASSERT_TRUE(emit_post_pull_findings(shell, minimal_payload()));
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "post-pull-findings");
    EXPECT_EQ(to_json_compact(events[0].payload), text_with("null", "", R"("findings":[])"));
}

// Ids are joined in without percent-encoding: the space in "a b", the slash in "r/1" and the
// second question mark in "f?2" all survive. A report address ends in a slash, while a fight
// address has none before its query.
TEST(PostPullFindingsEvent, PageAddressesTakeTheIdsAsTheyAre) {
    EXPECT_EQ(report_url("https://brindlex.example", "a b"), "https://brindlex.example/report/a b/");
    EXPECT_EQ(fight_url("https://brindlex.example", "r/1", "f?2"), "https://brindlex.example/report/r/1?fight=f?2");
}

}  // namespace
}  // namespace brindlex::coaching
