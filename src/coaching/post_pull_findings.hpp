// The coaching card of one pull for the overlay, sent as the event
// "post-pull-findings": the payload records, their exact JSON form and the
// two report page addresses a card links to.
//
// The JSON keeps the members in the order below. Absent optional members are
// written as null, except five that are left out: the payload's
// `playerGuid` and `peerComparison`, a moment's `eventOrdinal` and
// `citationId`, and a finding's `guideFindingReceipt`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coaching/live_peer_comparison.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "replay/coaching_records.hpp"

namespace brindlex::coaching {

inline constexpr std::string_view kPostPullFindingsEvent = "post-pull-findings";

// The pull's place in the local replay library.
struct LocalReplayRef {
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::string fight_id;
    std::optional<std::int64_t> fight_time_ms;
};

struct EvidenceMoment {
    std::int64_t timestamp_ms = 0;
    std::optional<std::int64_t> end_timestamp_ms;
    std::string label;
    std::optional<std::int64_t> event_ordinal;
    std::optional<std::string> citation_id;
    friend bool operator==(const EvidenceMoment&, const EvidenceMoment&) = default;
};

struct PostPullFinding {
    std::string severity;
    std::string title;
    std::string fix;
    std::string action;
    std::optional<std::string> evidence;
    std::optional<std::string> success_criterion;
    std::optional<std::string> delta;
    std::optional<std::string> delta_note;
    std::optional<std::string> tracking_key;
    std::vector<EvidenceMoment> evidence_moments;
    std::optional<replay::GuideFindingReceiptV1> guide_finding_receipt;
    friend bool operator==(const PostPullFinding&, const PostPullFinding&) = default;
};

struct PostPullFindingsPayload {
    std::string report_id;
    std::string fight_id;
    std::optional<LocalReplayRef> local_replay;
    std::string player_name;
    std::optional<std::string> player_guid;
    std::string boss_name;
    std::int32_t pull_number = 0;
    std::optional<std::string> attempt_label;
    std::optional<std::string> headline;
    std::string report_url;
    std::string fight_url;
    std::int64_t pull_ended_at_ms = 0;
    std::optional<std::string> baseline_fight_id;
    std::optional<std::int32_t> baseline_pull_number;
    std::optional<std::int32_t> baseline_encounter_idx;
    bool progression_hydrated = false;
    std::vector<PostPullFinding> findings;
    std::optional<LivePeerComparison> peer_comparison;
};

// The payload as the event carries it; the shell writes it compact.
Json post_pull_findings_json(const PostPullFindingsPayload& payload);

// Emits the payload as "post-pull-findings" to every window.
Status emit_post_pull_findings(const platform::AppHandle& app, const PostPullFindingsPayload& payload);

// "{web}/report/{reportId}/" and "{web}/report/{reportId}?fight={fightId}",
// the ids inserted as they are.
std::string report_url(std::string_view web_base, std::string_view report_id);
std::string fight_url(std::string_view web_base, std::string_view report_id, std::string_view fight_id);

}  // namespace brindlex::coaching
