/*
 * Turns one pull's coaching payload into the JSON of its event and sends it.
 * post_pull_findings_json builds the outer object and calls the helpers above it for the local
 * replay reference, each finding and, inside a finding, each evidence moment.
 * emit_post_pull_findings runs that conversion and hands the result to the application handle. The
 * two address builders stand apart: the event carries whatever addresses the payload already
 * holds.
 */
#include "coaching/post_pull_findings.hpp"

#include <fmt/format.h>

namespace brindlex::coaching {
namespace {

Json moment_json(const EvidenceMoment& m) {
    Json out = {
        {"timestampMs", m.timestamp_ms},
        {"endTimestampMs", json_or_null(m.end_timestamp_ms)},
        {"label", m.label},
    };
    // Left out when absent, unlike the end time above: a moment at 1500 labelled "Hit" with
    // neither id gives {"timestampMs":1500,"endTimestampMs":null,"label":"Hit"}.
    if (m.event_ordinal) out["eventOrdinal"] = *m.event_ordinal;
    if (m.citation_id) out["citationId"] = *m.citation_id;
    return out;
}

Json finding_json(const PostPullFinding& f) {
    // Started as an array so that a finding without moments carries [] and not null.
    Json moments = Json::array();
    for (const auto& m : f.evidence_moments) moments.push_back(moment_json(m));
    Json out = {
        {"severity", f.severity},
        {"title", f.title},
        {"fix", f.fix},
        {"action", f.action},
        {"evidence", json_or_null(f.evidence)},
        {"successCriterion", json_or_null(f.success_criterion)},
        {"delta", json_or_null(f.delta)},
        {"deltaNote", json_or_null(f.delta_note)},
        {"trackingKey", json_or_null(f.tracking_key)},
        {"evidenceMoments", std::move(moments)},
    };
    if (f.guide_finding_receipt) replay::write_guide_finding_receipt_field(out, f.guide_finding_receipt);
    return out;
}

Json local_replay_json(const std::optional<LocalReplayRef>& ref) {
    // Gives a null value rather than a skipped key, because the caller assigns the result to
    // localReplay either way.
    if (!ref) return nullptr;
    return Json{
        {"sessionId", ref->session_id},
        {"encounterIdx", ref->encounter_idx},
        {"fightId", ref->fight_id},
        {"fightTimeMs", json_or_null(ref->fight_time_ms)},
    };
}

}  // namespace

Json post_pull_findings_json(const PostPullFindingsPayload& p) {
    Json out = Json::object();
    // Members are added in the order the event carries them, so moving a line changes the output.
    out["reportId"] = p.report_id;
    out["fightId"] = p.fight_id;
    out["localReplay"] = local_replay_json(p.local_replay);
    out["playerName"] = p.player_name;
    if (p.player_guid) out["playerGuid"] = *p.player_guid;
    out["bossName"] = p.boss_name;
    out["pullNumber"] = p.pull_number;
    out["attemptLabel"] = json_or_null(p.attempt_label);
    out["headline"] = json_or_null(p.headline);
    out["reportUrl"] = p.report_url;
    out["fightUrl"] = p.fight_url;
    out["pullEndedAtMs"] = p.pull_ended_at_ms;
    out["baselineFightId"] = json_or_null(p.baseline_fight_id);
    out["baselinePullNumber"] = json_or_null(p.baseline_pull_number);
    out["baselineEncounterIdx"] = json_or_null(p.baseline_encounter_idx);
    out["progressionHydrated"] = p.progression_hydrated;
    Json findings = Json::array();
    for (const auto& f : p.findings) findings.push_back(finding_json(f));
    out["findings"] = std::move(findings);
    if (p.peer_comparison) out["peerComparison"] = live_peer_comparison_json(*p.peer_comparison);
    return out;
}

Status emit_post_pull_findings(const platform::AppHandle& app, const PostPullFindingsPayload& payload) {
    // A null handle becomes a failed Status before the payload is converted.
    if (!app) return fail("no application handle");
    return app->emit(kPostPullFindingsEvent, post_pull_findings_json(payload));
}

std::string report_url(std::string_view web_base, std::string_view report_id) {
    // The format supplies the slash after web_base, so a base that ends in one would give two.
    return fmt::format("{}/report/{}/", web_base, report_id);
}

std::string fight_url(std::string_view web_base, std::string_view report_id, std::string_view fight_id) {
    return fmt::format("{}/report/{}?fight={}", web_base, report_id, fight_id);
}

}  // namespace brindlex::coaching
