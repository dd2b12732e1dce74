/*
 * Reads, writes and checks the measured results of a pull and their comparison with an earlier
 * pull. JSON goes through member tables into structs and comes back through writers that share
 * helpers for identity, target, direction and evidence times. Reading checks form alone; ranges
 * and consistency are the work of the validate functions, which stop at the first broken rule.
 * validate_comparable_pull_contract is the outermost: it checks the review's identity, then each
 * metric receipt, then each result against both the review and the receipt with the same tracking
 * key. is_issue is the one test of a measurement against its target, and status and outcome are
 * both judged by it.
 */
#include "replay/comparable_pull.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::replay {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// In these five tables a text's position is the numeric value of its enumerator: to_text indexes
// by the value and match_variant casts the index back. The order therefore has to follow the enum
// declarations, and a new enumerator needs its text at the matching place.
constexpr std::array<std::string_view, 2> kDirections = {"LowerIsBetter", "HigherIsBetter"};
constexpr std::array<std::string_view, 2> kOutcomes = {"Pass", "Issue"};
constexpr std::array<std::string_view, 4> kStatuses = {"New", "StillOpen", "Improved", "Fixed"};
constexpr std::array<std::string_view, 2> kKinds = {"ResourceOvercap", "CastGap"};
constexpr std::array<std::string_view, 1> kLogics = {"AnyAxisBelowIssueThreshold"};

// Compares byte for byte, so letter case counts. For example "CastGap" is found at index 1 of
// kKinds and becomes the MetricTargetKind with value 1. A text that is not in the table gives an
// error with an empty path, as there is no JSON position to report.
template <typename E, std::size_t N>
Result<E> match_variant(std::string_view text, const std::array<std::string_view, N>& texts) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) return static_cast<E>(i);
    }
    return json_record::unknown_variant(text, texts, Path{});
}

// This record sits inside both receipts and results, and its reader refuses unknown keys. A key
// added in write_comparable_pull_identity_json therefore has to be listed here too, or both kinds
// of record stop reading back.
const std::array kIdentityMembers = {
    BRX_JSON_MEMBER(ComparablePullIdentityV1, "difficultyId", true, difficulty_id),
    BRX_JSON_MEMBER(ComparablePullIdentityV1, "focalSpecId", true, focal_spec_id),
    BRX_JSON_MEMBER(ComparablePullIdentityV1, "gameEnvironment", true, game_environment),
};

const std::array kTargetMembers = {
    BRX_JSON_MEMBER(ComparableMetricTargetV1, "kind", true, kind),
    BRX_JSON_MEMBER(ComparableMetricTargetV1, "applicabilityVersion", true, applicability_version),
    BRX_JSON_MEMBER(ComparableMetricTargetV1, "valueIssueThreshold", true, value_issue_threshold),
    BRX_JSON_MEMBER(ComparableMetricTargetV1, "countIssueThreshold", true, count_issue_threshold),
    BRX_JSON_MEMBER(ComparableMetricTargetV1, "logic", true, logic),
};

const std::array kEncounterMembers = {
    BRX_JSON_MEMBER(CoachingReviewEncounterIdentityV1, "sessionId", true, session_id),
    BRX_JSON_MEMBER(CoachingReviewEncounterIdentityV1, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(CoachingReviewEncounterIdentityV1, "encounterId", true, encounter_id),
    BRX_JSON_MEMBER(CoachingReviewEncounterIdentityV1, "encounterName", true, encounter_name),
};

using ComparablePullReceipt = CoachingMetricReceiptV1;
// The two members flagged false may be missing from the input. A missing spell is accepted by the
// checks as well, but an empty list of evidence times is refused later when the outcome is Issue.
const std::array kComparablePullReceiptMembers = {
    BRX_JSON_MEMBER(ComparablePullReceipt, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(ComparablePullReceipt, "playerName", true, player_name),
    BRX_JSON_MEMBER(ComparablePullReceipt, "playerGuid", true, player_guid),
    BRX_JSON_MEMBER(ComparablePullReceipt, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(ComparablePullReceipt, "ruleId", true, rule_id),
    BRX_JSON_MEMBER(ComparablePullReceipt, "spellId", false, spell_id),
    BRX_JSON_MEMBER(ComparablePullReceipt, "value", true, value),
    BRX_JSON_MEMBER(ComparablePullReceipt, "unit", true, unit),
    BRX_JSON_MEMBER(ComparablePullReceipt, "count", true, count),
    BRX_JSON_MEMBER(ComparablePullReceipt, "direction", true, direction),
    BRX_JSON_MEMBER(ComparablePullReceipt, "outcome", true, outcome),
    BRX_JSON_MEMBER(ComparablePullReceipt, "comparableIdentity", true, comparable_identity),
    BRX_JSON_MEMBER(ComparablePullReceipt, "target", true, target),
    BRX_JSON_MEMBER(ComparablePullReceipt, "fightDurationMs", true, fight_duration_ms),
    BRX_JSON_MEMBER(ComparablePullReceipt, "eligibleExposureMs", true, eligible_exposure_ms),
    BRX_JSON_MEMBER(ComparablePullReceipt, "opportunityCount", true, opportunity_count),
    BRX_JSON_MEMBER(ComparablePullReceipt, "evidenceFightTimeMs", false, evidence_fight_time_ms),
};

using R = ExactComparablePullResultV1;
// Most measurements come in a baseline and a current version, but evidence times exist for the
// current pull alone. The list may be missing here, yet validate_comparable_pull_result accepts an
// empty one just for the status Fixed.
const std::array kResultMembers = {
    BRX_JSON_MEMBER(R, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(R, "baselineFightId", true, baseline_fight_id),
    BRX_JSON_MEMBER(R, "currentFightId", true, current_fight_id),
    BRX_JSON_MEMBER(R, "sessionId", true, session_id),
    BRX_JSON_MEMBER(R, "encounterId", true, encounter_id),
    BRX_JSON_MEMBER(R, "baselineEncounterIdx", true, baseline_encounter_idx),
    BRX_JSON_MEMBER(R, "currentEncounterIdx", true, current_encounter_idx),
    BRX_JSON_MEMBER(R, "playerName", true, player_name),
    BRX_JSON_MEMBER(R, "playerGuid", true, player_guid),
    BRX_JSON_MEMBER(R, "comparableIdentity", true, comparable_identity),
    BRX_JSON_MEMBER(R, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(R, "ruleId", true, rule_id),
    BRX_JSON_MEMBER(R, "spellId", false, spell_id),
    BRX_JSON_MEMBER(R, "status", true, status),
    BRX_JSON_MEMBER(R, "direction", true, direction),
    BRX_JSON_MEMBER(R, "baselineValue", true, baseline_value),
    BRX_JSON_MEMBER(R, "currentValue", true, current_value),
    BRX_JSON_MEMBER(R, "unit", true, unit),
    BRX_JSON_MEMBER(R, "baselineCount", true, baseline_count),
    BRX_JSON_MEMBER(R, "currentCount", true, current_count),
    BRX_JSON_MEMBER(R, "target", true, target),
    BRX_JSON_MEMBER(R, "baselineFightDurationMs", true, baseline_fight_duration_ms),
    BRX_JSON_MEMBER(R, "currentFightDurationMs", true, current_fight_duration_ms),
    BRX_JSON_MEMBER(R, "baselineEligibleExposureMs", true, baseline_eligible_exposure_ms),
    BRX_JSON_MEMBER(R, "currentEligibleExposureMs", true, current_eligible_exposure_ms),
    BRX_JSON_MEMBER(R, "baselineOpportunityCount", true, baseline_opportunity_count),
    BRX_JSON_MEMBER(R, "currentOpportunityCount", true, current_opportunity_count),
    BRX_JSON_MEMBER(R, "currentEvidenceFightTimeMs", false, current_evidence_fight_time_ms),
};

// --- the shared field checks

constexpr double kSafeNumber = 1e15;
// Shared upper limit for counts, opportunities and the target's count threshold; the limit itself
// is still accepted.
constexpr std::int64_t kMaxCount = 10'000'000;
// 24 hours in milliseconds (24 * 60 * 60 * 1000), the longest accepted fight and the latest
// accepted evidence time.
constexpr std::int64_t kMaxFightMs = 86'400'000;
// Limits encounter indexes, difficulty and spec ids and the applicability version.
// check_comparable_identity passes it as a 32-bit value, so it has to stay within that range.
constexpr std::int64_t kMaxIndex = 1'000'000;
constexpr std::size_t kMaxEvidenceTimes = 32;
// Applies to the receipts and to the results separately, so one review can hold up to 32 of each.
constexpr std::size_t kMaxMetricItems = 32;

// Puts the common prefix before each message, so callers pass just the rest: "spell identity is
// invalid" becomes "exact comparable pull spell identity is invalid".
Unexpected<Error> refuse(std::string_view message) { return fail(fmt::format("exact comparable pull {}", message)); }

// The limit counts bytes, not characters, so a name with multi-byte UTF-8 letters reaches it with
// fewer letters.
Status check_text(std::string_view text, std::string_view label, std::size_t max_bytes) {
    if (!is_clean_text(text, max_bytes)) return refuse(fmt::format("{} is invalid", label));
    return ok();
}

Status check_safe_number(double value, std::string_view label) {
    // The test for a finite value is needed for NaN, because a comparison with NaN is false and
    // the size test alone would let it through. Negative numbers pass here; the callers refuse
    // them on their own.
    if (!std::isfinite(value) || std::fabs(value) > kSafeNumber) {
        return refuse(fmt::format("{} is outside the safe numeric range", label));
    }
    return ok();
}

Status check_count(std::int64_t count, std::string_view label) {
    if (count < 0 || count > kMaxCount) return refuse(fmt::format("{} is outside the safe count range", label));
    return ok();
}

Status check_comparable_identity(const ComparablePullIdentityV1& identity) {
    const auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
    // Difficulty and spec start at 1, so a field left at 0 is refused, while 0 is a valid game
    // environment.
    if (!in(identity.difficulty_id, 1, kMaxIndex) || !in(identity.focal_spec_id, 1, kMaxIndex) ||
        !in(identity.game_environment, 0, 3)) {
        return refuse("player/build identity is invalid");
    }
    return ok();
}

Status check_metric_target(const ComparableMetricTargetV1& target) {
    const bool version_ok = target.applicability_version >= 1 && target.applicability_version <= kMaxIndex;
    const double threshold = target.value_issue_threshold;
    // The value threshold must be above 0, and the count threshold below at least 1. Together they
    // guarantee that a measurement with value 0 or count 0 cannot be an issue in is_issue.
    const bool threshold_ok = std::isfinite(threshold) && threshold > 0 && threshold <= kSafeNumber;
    const bool count_ok = target.count_issue_threshold >= 1 && target.count_issue_threshold <= kMaxCount;
    if (!version_ok || !threshold_ok || !count_ok) return refuse("measurement target is invalid");
    return ok();
}

Status check_exposure(std::int64_t duration, std::int64_t exposure, std::int64_t opportunities, std::string_view label) {
    // The eligible time is a part of the fight: at least 1 ms and no longer than the whole. For a
    // fight of 300000 ms an exposure of 300000 passes and 300001 is refused. No opportunities at
    // all is acceptable.
    if (duration < 1 || duration > kMaxFightMs || exposure < 1 || exposure > duration || opportunities < 0 ||
        opportunities > kMaxCount) {
        return refuse(fmt::format("{} exposure is invalid", label));
    }
    return ok();
}

Status check_evidence_timestamps(const std::vector<std::int64_t>& times, std::string_view label) {
    bool valid = times.size() <= kMaxEvidenceTimes;
    for (std::size_t i = 0; valid && i < times.size(); ++i) {
        // Each time must be greater than the one before, which rules out repeats as well as
        // disorder: 1000, 2500 passes and 1000, 1000 does not. The test for i == 0 comes first so
        // that the first element is not compared with one before the list. An empty list is valid
        // here; callers that need evidence check for it themselves.
        valid = times[i] >= 0 && times[i] <= kMaxFightMs && (i == 0 || times[i] > times[i - 1]);
    }
    if (!valid) return refuse(fmt::format("{} is invalid or ambiguous", label));
    return ok();
}

Status check_spell(const std::optional<std::int32_t>& spell_id) {
    // A missing spell is fine, since not every rule concerns one; a spell that is given must have
    // a positive id.
    if (spell_id && *spell_id <= 0) return refuse("spell identity is invalid");
    return ok();
}

bool all_below(const std::vector<std::int64_t>& times, std::int64_t limit) {
    for (const auto t : times) {
        // The limit itself is already outside: with a limit of 180000, the time 179999 passes and
        // 180000 does not. An empty list passes.
        if (t >= limit) return false;
    }
    return true;
}

// Compares the parsed bytes, so two spellings that parse to the same UUID name the same fight. A
// text that does not parse matches nothing.
bool same_fight(const UuidBytes& a, std::string_view b) {
    const auto parsed = parse_uuid(b);
    return parsed && *parsed == a;
}

// The result's current side repeats its receipt.
bool matches_current_metric(const ExactComparablePullResultV1& r, const CoachingMetricReceiptV1& m) {
    // Covers the measurement and its conditions. The tracking key is missing because the receipt
    // was looked up by it, and the player because both records are compared with the review
    // instead. The value is compared by its bits, so no rounding is tolerated and 0.0 differs from
    // -0.0, which == would call equal.
    return r.rule_id == m.rule_id && r.spell_id == m.spell_id && r.direction == m.direction && r.unit == m.unit &&
           r.comparable_identity == m.comparable_identity && r.target == m.target &&
           std::bit_cast<std::uint64_t>(r.current_value) == std::bit_cast<std::uint64_t>(m.value) &&
           r.current_count == m.count && r.current_fight_duration_ms == m.fight_duration_ms &&
           r.current_eligible_exposure_ms == m.eligible_exposure_ms &&
           r.current_opportunity_count == m.opportunity_count &&
           r.current_evidence_fight_time_ms == m.evidence_fight_time_ms;
}

}  // namespace

// The value indexes the table directly and without a range check, so this and the overloads below
// need a declared enumerator, not a number cast to the enum.
std::string_view to_text(MetricDirection value) { return kDirections[static_cast<std::size_t>(value)]; }
std::string_view to_text(MetricOutcome value) { return kOutcomes[static_cast<std::size_t>(value)]; }
std::string_view to_text(ComparablePullStatus value) { return kStatuses[static_cast<std::size_t>(value)]; }
std::string_view to_text(MetricTargetKind value) { return kKinds[static_cast<std::size_t>(value)]; }
std::string_view to_text(MetricTargetLogic value) { return kLogics[static_cast<std::size_t>(value)]; }

// For callers that hold the bare text and no JSON value; it uses the same table as read_value and
// to_text, so the three agree on the spelling.
Result<MetricDirection> read_metric_direction_variant(std::string_view text) {
    return match_variant<MetricDirection>(text, kDirections);
}
Result<MetricTargetKind> read_metric_kind_variant(std::string_view text) {
    return match_variant<MetricTargetKind>(text, kKinds);
}
Result<MetricTargetLogic> read_metric_logic_variant(std::string_view text) {
    return match_variant<MetricTargetLogic>(text, kLogics);
}

// --- reading

Status read_value(const Json& value, MetricDirection& out, const Path& at) {
    // Reads against the table that to_text writes from, so a written variant reads back as the
    // same enumerator.
    return json_record::read_enum(value, out, kDirections, at);
}
Status read_value(const Json& value, MetricOutcome& out, const Path& at) {
    return json_record::read_enum(value, out, kOutcomes, at);
}
Status read_value(const Json& value, ComparablePullStatus& out, const Path& at) {
    return json_record::read_enum(value, out, kStatuses, at);
}
Status read_value(const Json& value, MetricTargetKind& out, const Path& at) {
    return json_record::read_enum(value, out, kKinds, at);
}
Status read_value(const Json& value, MetricTargetLogic& out, const Path& at) {
    return json_record::read_enum(value, out, kLogics, at);
}
Status read_value(const Json& value, ComparablePullIdentityV1& out, const Path& at) {
    // This and the other record readers here refuse unknown keys, so a record with an additional
    // member fails as a whole instead of losing that member when it is written again.
    return json_record::read_members(value, out, kIdentityMembers, UnknownKeys::Refuse, "ComparablePullIdentityV1", at);
}
Status read_value(const Json& value, ComparableMetricTargetV1& out, const Path& at) {
    return json_record::read_members(value, out, kTargetMembers, UnknownKeys::Refuse, "ComparableMetricTargetV1", at);
}
Status read_value(const Json& value, CoachingReviewEncounterIdentityV1& out, const Path& at) {
    return json_record::read_members(value, out, kEncounterMembers, UnknownKeys::Refuse,
                                     "CoachingReviewEncounterIdentityV1", at);
}
Status read_value(const Json& value, CoachingMetricReceiptV1& out, const Path& at) {
    return json_record::read_members(value, out, kComparablePullReceiptMembers, UnknownKeys::Refuse, "CoachingMetricReceiptV1", at);
}
Status read_value(const Json& value, ExactComparablePullResultV1& out, const Path& at) {
    return json_record::read_members(value, out, kResultMembers, UnknownKeys::Refuse, "ExactComparablePullResultV1",
                                     at);
}

// --- writing

void write_comparable_pull_identity_json(Json& record, const ComparablePullIdentityV1& identity) {
    // Sets the member under a fixed key in the record passed in, so receipts and results get the
    // same shape for it. The keys have to match kIdentityMembers.
    record["comparableIdentity"] = Json{{"difficultyId", identity.difficulty_id},
                                        {"focalSpecId", identity.focal_spec_id},
                                        {"gameEnvironment", identity.game_environment}};
}

void write_comparable_metric_target_json(Json& record, const ComparableMetricTargetV1& target) {
    record["target"] = Json{{"kind", to_text(target.kind)},
                            {"applicabilityVersion", target.applicability_version},
                            {"valueIssueThreshold", target.value_issue_threshold},
                            {"countIssueThreshold", target.count_issue_threshold},
                            {"logic", to_text(target.logic)}};
}

void write_metric_direction_json(Json& record, MetricDirection direction) { record["direction"] = to_text(direction); }

void write_evidence_times_json(Json& record, std::string_view key, const std::vector<std::int64_t>& times) {
    // An empty vector becomes an empty array, not null, so the list reader accepts it again.
    record[std::string(key)] = times;
}

Json review_encounter_identity_json(const CoachingReviewEncounterIdentityV1& encounter) {
    return Json{{"sessionId", encounter.session_id},
                {"encounterIdx", encounter.encounter_idx},
                {"encounterId", encounter.encounter_id},
                {"encounterName", encounter.encounter_name}};
}

Json metric_receipt_json(const CoachingMetricReceiptV1& m) {
    Json out = {
        {"schemaVersion", m.schema_version},
        {"playerName", m.player_name},
        {"playerGuid", m.player_guid},
        {"trackingKey", m.tracking_key},
        {"ruleId", m.rule_id},
        {"spellId", json_or_null(m.spell_id)},
        {"value", m.value},
        {"unit", m.unit},
        {"count", m.count},
    };
    // The literal above ends at count because the next members come partly from shared helpers.
    // The order of these calls is the order of the members in the output and follows
    // kComparablePullReceiptMembers.
    write_metric_direction_json(out, m.direction);
    out["outcome"] = to_text(m.outcome);
    write_comparable_pull_identity_json(out, m.comparable_identity);
    write_comparable_metric_target_json(out, m.target);
    out["fightDurationMs"] = m.fight_duration_ms;
    out["eligibleExposureMs"] = m.eligible_exposure_ms;
    out["opportunityCount"] = m.opportunity_count;
    write_evidence_times_json(out, "evidenceFightTimeMs", m.evidence_fight_time_ms);
    return out;
}

Json comparable_pull_result_json(const ExactComparablePullResultV1& r) {
    Json out = {
        {"schemaVersion", r.schema_version},
        {"baselineFightId", r.baseline_fight_id},
        {"currentFightId", r.current_fight_id},
        {"sessionId", r.session_id},
        {"encounterId", r.encounter_id},
        {"baselineEncounterIdx", r.baseline_encounter_idx},
        {"currentEncounterIdx", r.current_encounter_idx},
        {"playerName", r.player_name},
        {"playerGuid", r.player_guid},
    };
    // The identity follows the player here, while a receipt has it after the outcome; each record
    // keeps to the order of its own table.
    write_comparable_pull_identity_json(out, r.comparable_identity);
    out["trackingKey"] = r.tracking_key;
    out["ruleId"] = r.rule_id;
    out["spellId"] = json_or_null(r.spell_id);
    out["status"] = to_text(r.status);
    write_metric_direction_json(out, r.direction);
    out["baselineValue"] = r.baseline_value;
    out["currentValue"] = r.current_value;
    out["unit"] = r.unit;
    out["baselineCount"] = r.baseline_count;
    out["currentCount"] = r.current_count;
    write_comparable_metric_target_json(out, r.target);
    out["baselineFightDurationMs"] = r.baseline_fight_duration_ms;
    out["currentFightDurationMs"] = r.current_fight_duration_ms;
    out["baselineEligibleExposureMs"] = r.baseline_eligible_exposure_ms;
    out["currentEligibleExposureMs"] = r.current_eligible_exposure_ms;
    out["baselineOpportunityCount"] = r.baseline_opportunity_count;
    out["currentOpportunityCount"] = r.current_opportunity_count;
    write_evidence_times_json(out, "currentEvidenceFightTimeMs", r.current_evidence_fight_time_ms);
    return out;
}

void write_comparable_pull_result_json(std::string& out, const ExactComparablePullResultV1& result) {
    // Appends the compact text and leaves what the string already holds, so a caller can build a
    // larger document around it.
    out += to_json_compact(comparable_pull_result_json(result));
}

// --- checks

bool guid_equals_ignore_case(std::string_view a, std::string_view b) { return equals_ignore_ascii_case(a, b); }

bool is_clean_text(std::string_view text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    // A text that trimming would shorten has white space at one of its ends. Comparing lengths is
    // enough, because trimming takes characters from the ends alone.
    if (trim_white_space(text).size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where plain char is signed, bytes from 0x80 up are negative and would count as below
        // 0x20. Without the cast, text with any non-ASCII letter would be refused.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

bool is_issue(double value, std::int32_t count, const ComparableMetricTargetV1& target) {
    // Both limits have to be reached, and reaching them exactly counts. With a value threshold of
    // 10 and a count threshold of 3, a value of 10 with count 3 is an issue, but 50 with count 2
    // is not: falling below on either axis is enough to clear it.
    return value >= target.value_issue_threshold && count >= target.count_issue_threshold;
}

// Tells whether a stated status agrees with the numbers. A baseline that was an issue fits exactly
// one of StillOpen, Improved and Fixed. A baseline that was not fits New if the current pull is an
// issue, and otherwise no status at all, so such a pair cannot be stored as a result. The examples
// below use thresholds of 10 for the value and 3 for the count.
bool status_fits(ComparablePullStatus status, double baseline_value, std::int32_t baseline_count, double current_value,
                 std::int32_t current_count, const ComparableMetricTargetV1& target) {
    const bool baseline_issue = is_issue(baseline_value, baseline_count, target);
    const bool current_issue = is_issue(current_value, current_count, target);
    const bool value_worse = current_value > baseline_value;
    const bool count_worse = current_count > baseline_count;
    switch (status) {
        case ComparablePullStatus::New: return !baseline_issue && current_issue;
        case ComparablePullStatus::StillOpen:
            // One worse axis is enough, even if the current pull is no longer an issue: from 12
            // with count 4 to 13 with count 2 is still open. As a worse axis is already covered by
            // the first two tests, the last one is left with the case where both numbers are
            // unchanged.
            return baseline_issue && (value_worse || count_worse ||
                                      (current_issue && current_value >= baseline_value &&
                                       current_count >= baseline_count));
        case ComparablePullStatus::Improved:
            // Still an issue, nothing worse and at least one axis lower, such as from 12 with
            // count 4 to 11 with count 4. Unchanged numbers belong to StillOpen.
            return baseline_issue && current_issue && !value_worse && !count_worse &&
                   (current_value < baseline_value || current_count < baseline_count);
        // From 12 with count 4 to 12 with count 2 is fixed, because the count fell below 3 and the
        // value did not rise.
        case ComparablePullStatus::Fixed: return baseline_issue && !current_issue && !value_worse && !count_worse;
    }
    // Reached just for a value that is none of the four enumerators; it then fits nothing.
    return false;
}

// Checks a result by itself, without the review around it. The first broken rule decides the
// message, and the later steps build on the earlier ones: the status is judged last, when the
// numbers are known to be finite and the target is known to be valid.
Status validate_comparable_pull_result(const ExactComparablePullResultV1& r) {
    if (r.schema_version != 1) return refuse("result uses an unsupported schema version");
    const auto baseline = parse_uuid(r.baseline_fight_id);
    if (!baseline) return refuse("baselineFightId is not a UUID");
    const auto current = parse_uuid(r.current_fight_id);
    if (!current) return refuse("currentFightId is not a UUID");
    // Compares parsed bytes, so the same fight given in two spellings is caught too.
    if (*baseline == *current) return refuse("cannot compare a fight to itself");
    BRX_TRY(check_text(r.session_id, "session identity", 160));
    // The baseline must come strictly before the current pull in the session; equal indexes are
    // refused. With that, the upper limit on the current index also bounds the baseline.
    if (r.encounter_id < 1 || r.baseline_encounter_idx < 0 || r.baseline_encounter_idx > kMaxIndex ||
        r.current_encounter_idx < 0 || r.current_encounter_idx > kMaxIndex ||
        r.baseline_encounter_idx >= r.current_encounter_idx) {
        return refuse("encounter identity is invalid");
    }
    BRX_TRY(check_text(r.player_name, "player name", 160));
    BRX_TRY(check_text(r.player_guid, "player GUID", 160));
    BRX_TRY(check_comparable_identity(r.comparable_identity));
    BRX_TRY(check_text(r.tracking_key, "tracking key", 240));
    BRX_TRY(check_text(r.rule_id, "rule identity", 160));
    BRX_TRY(check_text(r.unit, "unit", 64));
    BRX_TRY(check_spell(r.spell_id));
    BRX_TRY(check_safe_number(r.baseline_value, "baseline value"));
    BRX_TRY(check_safe_number(r.current_value, "current value"));
    // status_fits treats a greater value as worse, which is right just for LowerIsBetter. The enum
    // and the reader know the other direction, but a result that uses it is refused here.
    if (r.baseline_value < 0 || r.current_value < 0 || r.direction != MetricDirection::LowerIsBetter) {
        return refuse("result is incompatible with its target logic");
    }
    BRX_TRY(check_count(r.baseline_count, "baseline count"));
    BRX_TRY(check_count(r.current_count, "current count"));
    BRX_TRY(check_metric_target(r.target));
    BRX_TRY(check_exposure(r.baseline_fight_duration_ms, r.baseline_eligible_exposure_ms,
                           r.baseline_opportunity_count, "baseline"));
    BRX_TRY(check_exposure(r.current_fight_duration_ms, r.current_eligible_exposure_ms, r.current_opportunity_count,
                           "current"));
    // The current pull must offer at least as much fight time, eligible time and opportunities as
    // the baseline. Otherwise a pull that ended early could look improved merely because there was
    // less time to make mistakes: with a baseline exposure of 200000 ms, a current one of 180000
    // is refused.
    if (r.current_fight_duration_ms < r.baseline_fight_duration_ms ||
        r.current_eligible_exposure_ms < r.baseline_eligible_exposure_ms ||
        r.current_opportunity_count < r.baseline_opportunity_count) {
        return refuse("current exposure does not cover its baseline");
    }
    BRX_TRY(check_evidence_timestamps(r.current_evidence_fight_time_ms, "current evidence timestamps"));
    // A fixed problem may leave nothing to point at, but the other three statuses need at least
    // one moment in the current pull.
    if (r.current_evidence_fight_time_ms.empty() && r.status != ComparablePullStatus::Fixed) {
        return refuse("result has no current evidence");
    }
    // Evidence is held to the eligible time, which can be shorter than the fight, so a time within
    // the fight can still be refused.
    if (!all_below(r.current_evidence_fight_time_ms, r.current_eligible_exposure_ms)) {
        return refuse("result evidence is outside its eligible exposure");
    }
    if (!status_fits(r.status, r.baseline_value, r.baseline_count, r.current_value, r.current_count, r.target)) {
        return refuse("status contradicts its target and measurements");
    }
    return ok();
}

// The counterpart of validate_comparable_pull_result for a single pull: the same limits on texts,
// numbers and exposure, but the outcome is checked in place of a status.
Status validate_coaching_metric_receipt(const CoachingMetricReceiptV1& m) {
    if (m.schema_version != 1) return refuse("metric uses an unsupported schema version");
    BRX_TRY(check_text(m.player_name, "metric player name", 160));
    BRX_TRY(check_text(m.player_guid, "metric player GUID", 160));
    BRX_TRY(check_text(m.tracking_key, "metric tracking key", 240));
    BRX_TRY(check_text(m.rule_id, "metric rule identity", 160));
    BRX_TRY(check_text(m.unit, "metric unit", 64));
    BRX_TRY(check_spell(m.spell_id));
    BRX_TRY(check_safe_number(m.value, "metric value"));
    // is_issue takes a high value as bad, so a metric for which higher is better would get the
    // opposite outcome; it is refused before that test.
    if (m.value < 0 || m.direction != MetricDirection::LowerIsBetter) {
        return refuse("metric is incompatible with its target logic");
    }
    BRX_TRY(check_count(m.count, "metric count"));
    BRX_TRY(check_comparable_identity(m.comparable_identity));
    BRX_TRY(check_metric_target(m.target));
    BRX_TRY(check_exposure(m.fight_duration_ms, m.eligible_exposure_ms, m.opportunity_count, "metric"));
    BRX_TRY(check_evidence_timestamps(m.evidence_fight_time_ms, "metric evidence timestamps"));
    if (!all_below(m.evidence_fight_time_ms, m.eligible_exposure_ms)) {
        return refuse("metric evidence is outside its eligible exposure");
    }
    const bool issue = is_issue(m.value, m.count, m.target);
    // Wrong in both directions: an Issue whose numbers stay below the target is refused, and so is
    // a Pass whose numbers reach it.
    if ((m.outcome == MetricOutcome::Issue) != issue) return refuse("metric outcome contradicts its target");
    // A metric that passes may come without evidence times; an issue needs at least one.
    if (m.outcome == MetricOutcome::Issue && m.evidence_fight_time_ms.empty()) {
        return refuse("issue metric has no current evidence");
    }
    return ok();
}

Status validate_comparable_pull_contract(const CoachingReview& review) {
    // Tested first, so the number of items is bounded before the loops, which search the receipts
    // once for each result.
    if (review.metric_receipts.size() > kMaxMetricItems || review.exact_comparable_pull_results.size() > kMaxMetricItems) {
        return refuse("contract contains too many metric items");
    }
    // A review without receipts and results is valid here whatever else it lacks, so the player,
    // fight and encounter are required just when there is something to compare.
    if (review.metric_receipts.empty() && review.exact_comparable_pull_results.empty()) return ok();
    if (!review.player_name) return refuse("contract has no player name");
    if (!review.player_guid) return refuse("contract has no player GUID");
    if (!review.fight_id) return refuse("contract has no current fight identity");
    // Parsed once and kept, because each result's current fight is compared with these bytes
    // below.
    const auto fight = parse_uuid(*review.fight_id);
    if (!fight) return refuse("current fight identity is not a UUID");
    BRX_TRY(check_text(*review.player_name, "player name", 160));
    BRX_TRY(check_text(*review.player_guid, "player GUID", 160));
    if (!review.encounter) return refuse("contract has no encounter identity");
    const CoachingReviewEncounterIdentityV1& encounter = *review.encounter;
    BRX_TRY(check_text(encounter.session_id, "session identity", 160));
    BRX_TRY(check_text(encounter.encounter_name, "encounter name", 160));
    if (encounter.encounter_id < 1 || encounter.encounter_idx < 0 || encounter.encounter_idx > kMaxIndex) {
        return refuse("encounter identity is invalid");
    }

    // Holds views of the keys, not copies. They point into the review, which is not changed here
    // and outlives the set.
    std::unordered_set<std::string_view> receipt_keys;
    for (const auto& m : review.metric_receipts) {
        BRX_TRY(validate_coaching_metric_receipt(m));
        // Names have to match exactly, while GUIDs may differ in the case of their ASCII letters.
        if (m.player_name != *review.player_name || !guid_equals_ignore_case(m.player_guid, *review.player_guid)) {
            return refuse("metric player does not match the review");
        }
        // The insertion reports false when the key is already there. After this loop tracking keys
        // are unique among the receipts, which the lookup for the results relies on.
        if (!receipt_keys.insert(m.tracking_key).second) return refuse("metric tracking key is duplicated");
    }

    std::unordered_set<std::string_view> result_keys;
    for (const auto& r : review.exact_comparable_pull_results) {
        BRX_TRY(validate_comparable_pull_result(r));
        // The conditions on the baseline stand inside the loop, so a review that has receipts but
        // no results passes without progression or a baseline.
        if (!review.progression_hydrated) return refuse("result was stored without evaluated progression");
        if (!review.baseline_fight_id) return refuse("result has no review baseline");
        if (!review.baseline_encounter_idx) return refuse("result has no baseline encounter index");
        const auto review_baseline = parse_uuid(*review.baseline_fight_id);
        if (!review_baseline) return refuse("review baseline fight identity is not a UUID");
        // Ties the result to the review on both sides: the two fights, the two encounter indexes,
        // the session, the encounter and the player. The encounter's name is not compared, because
        // a result does not carry one.
        const bool same_identity =
            same_fight(*review_baseline, r.baseline_fight_id) && same_fight(*fight, r.current_fight_id) &&
            r.baseline_encounter_idx == *review.baseline_encounter_idx && r.session_id == encounter.session_id &&
            r.encounter_id == encounter.encounter_id && r.current_encounter_idx == encounter.encounter_idx &&
            r.player_name == *review.player_name && guid_equals_ignore_case(r.player_guid, *review.player_guid);
        if (!same_identity) return refuse("result identity does not match its review");
        // Kept apart from the receipt keys, because a result is expected to share its key with a
        // receipt; just a second result with the same key is refused.
        if (!result_keys.insert(r.tracking_key).second) return refuse("result tracking key is duplicated");
        // Duplicate receipts were refused above, so null means here that no receipt has this key.
        // The reverse is allowed: a receipt may stand without a result.
        const CoachingMetricReceiptV1* receipt = find_unique_metric_by_tracking_key(review.metric_receipts, r.tracking_key);
        if (receipt == nullptr) return refuse("result has no unique current metric");
        if (!matches_current_metric(r, *receipt)) return refuse("result does not match its current metric");
        if ((receipt->outcome == MetricOutcome::Issue) != is_issue(r.current_value, r.current_count, r.target)) {
            return refuse("result status contradicts its current outcome");
        }
    }
    return ok();
}

const ExactComparablePullResultV1* find_unique_result_by_tracking_key(
    const std::vector<ExactComparablePullResultV1>& results, std::string_view key) {
    // Remembers the first match and goes on to the end, since a later duplicate makes the answer
    // null. The pointer refers into the caller's vector and is invalid once that vector
    // reallocates or is destroyed.
    const ExactComparablePullResultV1* found = nullptr;
    for (const auto& r : results) {
        if (r.tracking_key != key) continue;
        if (found != nullptr) return nullptr;
        found = &r;
    }
    return found;
}

// Works like the lookup above, but for receipts. A null result does not tell a missing key from a
// repeated one, so a caller that needs the difference has to check for duplicates first, as
// validate_comparable_pull_contract does.
const CoachingMetricReceiptV1* find_unique_metric_by_tracking_key(const std::vector<CoachingMetricReceiptV1>& receipts,
                                                                   std::string_view key) {
    const CoachingMetricReceiptV1* found = nullptr;
    for (const auto& m : receipts) {
        if (m.tracking_key != key) continue;
        if (found != nullptr) return nullptr;
        found = &m;
    }
    return found;
}

}  // namespace brindlex::replay
