/*
 * Decodes the service's answers for the report flow and converts their findings for the overlay
 * card. Each public reader passes the body and a record reader to read_answer, which takes the
 * data out of its envelope first. The record readers collect problems in a JsonObjectReader while
 * they fill the struct, and finish() turns these into a failure, so a half-filled record is not
 * returned. The choice of the fight and the conversion of findings work on the decoded structs
 * alone.
 */
#include "coaching/personal_play.hpp"

#include <utility>

#include "api/api_client.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"

namespace brindlex::coaching {
namespace {

constexpr std::size_t kMaxPlayMoments = 8;

// A member that takes `fallback` when absent (null is refused).
template <typename T>
T with_default(JsonObjectReader& reader, std::string_view key, T fallback) {
    // Tests for the key, not for a usable value: a key that is present with the wrong kind of
    // value goes on to `required` and is an error there, not a case for the fallback.
    if (!reader.has(key)) return fallback;
    return reader.required<T>(key);
}

// Reads `data` of the answer as a record with `read`.
template <typename Record, typename Read>
Result<Record> read_answer(std::string_view body, const Read& read) {
    // A body whose envelope cannot be opened returns its error here, before `read` runs.
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    return read(data);
}

// Reads each element of a list member (absent: empty) with `read`.
template <typename Record, typename Read>
std::vector<Record> read_list(JsonObjectReader& reader, std::string_view key, const Read& read) {
    std::vector<Record> out;
    const Json* list = reader.find(key);
    if (list == nullptr) return out;
    if (!list->is_array()) {
        // The problem is left with the caller's reader and an empty list goes back, so the result
        // means nothing until the caller's finish() has succeeded.
        reader.add_error(json_detail::invalid_type(*list, "a sequence"));
        return out;
    }
    for (const auto& item : *list) {
        auto record = read(item);
        // The first bad element drops the whole list, including elements already read, and its
        // message moves to the outer reader. One malformed fight or finding therefore refuses the
        // whole answer.
        if (!record) {
            reader.add_error(record.error().message());
            return {};
        }
        out.push_back(std::move(*record));
    }
    return out;
}

Result<FightData> read_fight(const Json& value) {
    JsonObjectReader reader(value);
    FightData fight;
    fight.id = reader.required<std::string>("id");
    fight.name = reader.required<std::string>("name");
    fight.pull = with_default<std::int32_t>(reader, "pull", 0);
    fight.index = with_default<std::int32_t>(reader, "index", 0);
    fight.encounter_id = reader.required<std::int32_t>("encounterId");
    fight.attempt_label = reader.required<std::optional<std::string>>("attemptLabel");
    BRX_TRY(reader.finish());
    return fight;
}

Result<ReportData> read_report(const Json& value) {
    JsonObjectReader reader(value);
    ReportData data;
    if (const Json* info = reader.find("report")) {
        // The nested object has a reader of its own, whose problems must be copied to the outer
        // one. Without that copy a missing `status` would leave an empty text and finish() below
        // would not know of it.
        JsonObjectReader report(*info);
        data.report.status = report.required<std::string>("status");
        for (const auto& problem : report.errors()) reader.add_error(problem);
    } else {
        reader.add_error("missing field `report`");
    }
    data.fights = read_list<FightData>(reader, "fights", read_fight);
    BRX_TRY(reader.finish());
    return data;
}

Result<PersonalPlayPendingResult> read_pending(const Json& value) {
    JsonObjectReader reader(value);
    PersonalPlayPendingResult pending;
    pending.status = reader.required<std::string>("status");
    pending.retry_after_ms = reader.required<std::uint64_t>("retryAfterMs");
    pending.attempt = reader.required<std::int32_t>("attempt");
    BRX_TRY(reader.finish());
    return pending;
}

Result<PlayFinding> read_play_finding(const Json& value) {
    JsonObjectReader reader(value);
    PlayFinding finding;
    // An absent rule id, category or observed text reads as empty, and the conversion below then
    // treats it as not given.
    finding.rule_id = with_default<std::string>(reader, "ruleId", {});
    finding.category = with_default<std::string>(reader, "category", {});
    finding.severity = reader.required<std::string>("severity");
    finding.spell_name = reader.required<std::optional<std::string>>("spellName");
    finding.observed = with_default<std::string>(reader, "observed", {});
    finding.fix = with_default<std::string>(reader, "fix", {});
    finding.value_lost = reader.required<std::optional<std::string>>("valueLost");
    finding.delta = reader.required<std::optional<std::string>>("delta");
    finding.delta_note = reader.required<std::optional<std::string>>("deltaNote");
    finding.suppressed = reader.required<std::optional<bool>>("suppressed");
    finding.evidence_timestamps_ms = with_default<std::vector<std::int64_t>>(reader, "evidenceTimestampsMs", {});
    BRX_TRY(reader.finish());
    return finding;
}

Result<PlayFindingsResult> read_play_findings(const Json& value) {
    JsonObjectReader reader(value);
    PlayFindingsResult result;
    result.fight_id = reader.required<std::string>("fightId");
    result.focal_player = reader.required<std::string>("focalPlayer");
    result.findings = read_list<PlayFinding>(reader, "findings", read_play_finding);
    result.headline = reader.required<std::optional<std::string>>("headline");
    result.baseline_fight_id = reader.required<std::optional<std::string>>("baselineFightId");
    result.baseline_pull_number = reader.required<std::optional<std::int32_t>>("baselinePullNumber");
    BRX_TRY(reader.finish());
    return result;
}

}  // namespace

Result<ReportData> read_report_response(std::string_view body) {
    return read_answer<ReportData>(body, read_report);
}

Result<PersonalPlayPendingResult> read_pending_personal_play_response(std::string_view body) {
    return read_answer<PersonalPlayPendingResult>(body, read_pending);
}

Result<PlayFindingsResult> read_completed_personal_play_response(std::string_view body) {
    return read_answer<PlayFindingsResult>(body, read_play_findings);
}

std::optional<FightData> select_latest_fight(const std::vector<FightData>& fights) {
    const FightData* chosen = nullptr;
    for (const auto& fight : fights) {
        if (fight.encounter_id <= 0) continue;
        // The `>=` on the pull lets the later of two equal fights win. For (index 4, pull 9), (5,
        // 1), (5, 1), the second replaces the first on its index despite the lower pull, and the
        // third replaces the second on the tie.
        if (chosen == nullptr || fight.index > chosen->index ||
            (fight.index == chosen->index && fight.pull >= chosen->pull)) {
            // Points into the caller's list, which stays unchanged during the loop; the fight is
            // copied only on return.
            chosen = &fight;
        }
    }
    if (chosen == nullptr) return std::nullopt;
    return *chosen;
}

PostPullFinding post_pull_finding_from_play_finding(const PlayFinding& finding) {
    PostPullFinding out;
    std::optional<std::string> title = trimmed_or_none(finding.spell_name);
    // A blank spell name counts as none, so the category gets its turn.
    if (!title) title = trimmed_or_none(finding.category);
    out.title = title.value_or("Finding");
    out.severity = finding.severity;
    out.fix = finding.fix;
    // The card finding has both a fix and an action, and both get the same text.
    out.action = finding.fix;
    out.evidence = trimmed_or_none(finding.observed);
    if (!out.evidence) out.evidence = trimmed_or_none(finding.value_lost);
    // Passed on as it came, whereas the note below is trimmed and dropped when blank.
    out.delta = finding.delta;
    out.delta_note = trimmed_or_none(finding.delta_note);
    out.tracking_key = trimmed_or_none(finding.rule_id);
    for (const std::int64_t at : finding.evidence_timestamps_ms) {
        // Counts the moments kept, not the times looked at: with one negative time followed by
        // nine valid ones, the first eight valid ones are kept.
        if (out.evidence_moments.size() == kMaxPlayMoments) break;
        if (at < 0) continue;
        // Each moment carries the finding's title, so the title has to be settled before this
        // loop.
        out.evidence_moments.push_back(EvidenceMoment{at, std::nullopt, out.title, std::nullopt, std::nullopt});
    }
    return out;
}

std::vector<PostPullFinding> collect_unsuppressed_findings(const std::vector<PlayFinding>& findings) {
    std::vector<PostPullFinding> out;
    for (const auto& finding : findings) {
        // A finding without the flag counts as not suppressed.
        if (finding.suppressed.value_or(false)) continue;
        out.push_back(post_pull_finding_from_play_finding(finding));
    }
    return out;
}

}  // namespace brindlex::coaching
