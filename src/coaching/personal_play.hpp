// What the report flow reads from the service (the report's status and
// fights, a fight's personal-play coaching, pending or completed), the
// choice of the boss fight a card is about, and the conversion of the
// personal-play findings into the overlay card's findings.
//
// Records are objects with camelCase keys: unknown keys are skipped; a
// missing required key, a key given twice, a value of the wrong kind or
// width refuses the whole answer. Every answer is the object {"data": record}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coaching/post_pull_findings.hpp"
#include "core/result.hpp"

namespace brindlex::coaching {

struct ReportInfo {
    std::string status;
};

struct FightData {
    std::string id;
    std::string name;
    std::int32_t pull = 0;
    std::int32_t index = 0;
    std::int32_t encounter_id = 0;  // above 0 for a boss fight
    std::optional<std::string> attempt_label;
    friend bool operator==(const FightData&, const FightData&) = default;
};

struct ReportData {
    ReportInfo report;
    std::vector<FightData> fights;
};

// Generation still running (HTTP 202).
struct PersonalPlayPendingResult {
    std::string status;
    std::uint64_t retry_after_ms = 0;
    std::int32_t attempt = 0;
};

struct PlayFinding {
    std::string rule_id;
    std::string category;
    std::string severity;
    std::optional<std::string> spell_name;
    std::string observed;
    std::string fix;
    std::optional<std::string> value_lost;
    std::optional<std::string> delta;
    std::optional<std::string> delta_note;
    std::optional<bool> suppressed;
    std::vector<std::int64_t> evidence_timestamps_ms;
};

struct PlayFindingsResult {
    std::string fight_id;
    std::string focal_player;
    std::vector<PlayFinding> findings;
    std::optional<std::string> headline;
    std::optional<std::string> baseline_fight_id;
    std::optional<std::int32_t> baseline_pull_number;
};

// The records from a whole answer body.
Result<ReportData> read_report_response(std::string_view body);
Result<PersonalPlayPendingResult> read_pending_personal_play_response(std::string_view body);
Result<PlayFindingsResult> read_completed_personal_play_response(std::string_view body);

// The boss fight (encounter id above 0) with the greatest index, then the
// greatest pull; of two equal ones the later in the list. None without a
// boss fight.
std::optional<FightData> select_latest_fight(const std::vector<FightData>& fights);

// The findings that are not suppressed, converted, in the service's order.
std::vector<PostPullFinding> collect_unsuppressed_findings(const std::vector<PlayFinding>& findings);

// One personal-play finding as a card finding: title from the spell name,
// else the category, else "Finding"; evidence from what was observed, else
// the value lost; at most 8 moments from the non-negative evidence times.
PostPullFinding post_pull_finding_from_play_finding(const PlayFinding& finding);

}  // namespace brindlex::coaching
