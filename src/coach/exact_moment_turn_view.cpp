/*
 * Turns the service's JSON for one exact-moment turn into typed records, decides whether that view
 * may be accepted, and writes an accepted one back out for the page. The member tables drive the
 * strict readers, which settle shape alone. `validate_turn_view` then settles identity, times and
 * status, and hands a completed answer to `validate_turn_answer`. Reading and writing check no
 * meaning, so a caller has to validate between the two. A focus candidate takes a separate step,
 * in which it is matched against the recording's own findings before it becomes a focus request.
 */
#include "coach/exact_moment_turn_view.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

namespace brindlex::coach {

namespace {

// Both bounds are inclusive. The upper one is the largest integer a JavaScript number holds
// without losing neighbours, so an ordinal written to the page as a JSON number stays exact.
constexpr std::int64_t kMinEventOrdinal = -100'000;
constexpr std::int64_t kMaxEventOrdinal = 9'007'199'254'740'991;  // 2^53 - 1

// The order must follow `ExactMomentTurnStatus` exactly, because `to_text` indexes this array with
// the enum value and `turn_status_from_text` casts the index back. "queued" sits at index 3, which
// is `Queued`; swapping two entries would still compile and silently exchange two statuses.
constexpr std::array<std::string_view, 9> kStatusTexts = {
    "resolving", "evidenceReady",       "dispatching", "queued",
    "processing", "completed", "evidenceUnavailable", "failed", "dispatchUnresolved",
};

using Statement = ExactMomentCoachStatement;
// In these tables the flag after the JSON name says whether the member is required. A member
// marked false is held in a `std::optional` field.
const std::array kStatementMembers = {
    BRX_JSON_MEMBER(Statement, "text", true, text),
    BRX_JSON_MEMBER(Statement, "citationIds", true, citation_ids),
};

using Evidence = ExactMomentCoachEvidence;
const std::array kEvidenceMembers = {
    BRX_JSON_MEMBER(Evidence, "citationId", true, citation_id),
    BRX_JSON_MEMBER(Evidence, "eventOrdinal", true, event_ordinal),
    BRX_JSON_MEMBER(Evidence, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(Evidence, "label", true, label),
};

using Candidate = ExactMomentCoachFocusCandidate;
const std::array kCandidateMembers = {
    BRX_JSON_MEMBER(Candidate, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(Candidate, "evidenceFightTimeMs", true, evidence_fight_time_ms),
    BRX_JSON_MEMBER(Candidate, "title", true, title),
    BRX_JSON_MEMBER(Candidate, "action", false, action),
    BRX_JSON_MEMBER(Candidate, "successCriterion", false, success_criterion),
};

using Answer = ExactMomentCoachAnswer;
const std::array kAnswerMembers = {
    BRX_JSON_MEMBER(Answer, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Answer, "headline", true, headline),
    BRX_JSON_MEMBER(Answer, "whatHappened", true, what_happened),
    BRX_JSON_MEMBER(Answer, "evidence", true, evidence),
    BRX_JSON_MEMBER(Answer, "nextPull", true, next_pull),
    BRX_JSON_MEMBER(Answer, "focusCandidate", false, focus_candidate),
};

using TurnError = ExactMomentCoachError;
const std::array kErrorMembers = {
    BRX_JSON_MEMBER(TurnError, "code", true, code),
    BRX_JSON_MEMBER(TurnError, "message", true, message),
    BRX_JSON_MEMBER(TurnError, "retryable", true, retryable),
};

using View = ExactMomentCoachTurnView;
// `answer` and `error` are optional here because their presence depends on `status`, which a table
// cannot express. `check_statuses_coherent` enforces that dependency after reading.
const std::array kViewMembers = {
    BRX_JSON_MEMBER(View, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(View, "clientTurnId", true, client_turn_id),
    BRX_JSON_MEMBER(View, "sessionId", true, session_id),
    BRX_JSON_MEMBER(View, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(View, "status", true, status),
    BRX_JSON_MEMBER(View, "question", true, question),
    BRX_JSON_MEMBER(View, "anchor", true, anchor),
    BRX_JSON_MEMBER(View, "answer", false, answer),
    BRX_JSON_MEMBER(View, "error", false, error),
    BRX_JSON_MEMBER(View, "createdUtc", true, created_utc),
    BRX_JSON_MEMBER(View, "updatedUtc", true, updated_utc),
};

// `DispatchUnresolved` belongs here because it must carry an error, although the turn store still
// lets it block a new turn of the pull. The two groupings answer different questions and must not
// be merged.
bool has_ended_with_error(ExactMomentTurnStatus status) {
    return status == ExactMomentTurnStatus::EvidenceUnavailable || status == ExactMomentTurnStatus::Failed ||
           status == ExactMomentTurnStatus::DispatchUnresolved;
}

// Keeps only the pass or failure of `check_coach_text` and drops its success value, so the view's
// own text is left as it was received.
Status check_text(std::string_view text, std::string_view field, std::size_t max_bytes, bool multi_line = false) {
    BRX_TRY(check_coach_text(text, field, max_bytes, multi_line));
    return ok();
}

// An absent text passes, but a present one gets the full check, so an optional member is not a way
// around the limits.
Status check_optional_text(const std::optional<std::string>& text, std::string_view field, std::size_t max_bytes,
                           bool multi_line) {
    if (!text) return ok();
    return check_text(*text, field, max_bytes, multi_line);
}

// Whether the prepared turn still is the turn of this view on this recording.
bool is_same_prepared_turn(const PreparedExactMomentTurn& p, const ExactMomentCoachTurnView& view,
                           const replay::RecordingRecord& recording, std::string_view expected) {
    // The whole manifest is compared, not just the recording id, so a manifest that changed after
    // the turn was prepared refuses the view even when every id still agrees.
    return p.recording_id == recording.manifest.recording_id && p.manifest == recording.manifest &&
           p.session_id == view.session_id && p.encounter_idx == view.encounter_idx &&
           p.client_turn_id == expected && p.question == view.question &&
           p.fight_time_ms == view.anchor.fight_time_ms && p.actor_guid == view.anchor.actor_guid;
}

// Ties the payload to the status: completed needs an answer and no error, the three error endings
// need an error and no answer, and the five running states must have neither. A "processing" view
// that already carries an answer is therefore refused, however good the answer is.
Status check_statuses_coherent(const ExactMomentCoachTurnView& view, const replay::RecordingRecord& recording) {
    constexpr std::string_view kContradictory = "Coach returned a contradictory exact-turn state.";
    if (view.status == ExactMomentTurnStatus::Completed) {
        if (!view.answer || view.error) return fail(std::string(kContradictory));
        return validate_turn_answer(*view.answer, recording);
    }
    if (has_ended_with_error(view.status)) {
        if (!view.error || view.answer) return fail(std::string(kContradictory));
        BRX_TRY(check_text(view.error->code, "error code", 96));
        return check_text(view.error->message, "error message", 800);
    }
    if (view.answer || view.error) return fail(std::string(kContradictory));
    return ok();
}

}  // namespace

// The status must be one of the nine enumerators, since the index is not range-checked.
std::string_view to_text(ExactMomentTurnStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

// The match is exact and case-sensitive: "failed" gives `Failed`, while "Failed" gives nothing.
std::optional<ExactMomentTurnStatus> turn_status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
        if (kStatusTexts[i] == text) return static_cast<ExactMomentTurnStatus>(i);
    }
    return std::nullopt;
}

// --- reading

Status read_value(const Json& value, ExactMomentTurnStatus& out, const json_record::Path& at) {
    return json_record::read_enum(value, out, kStatusTexts, at);
}
Status read_value(const Json& value, ExactMomentCoachStatement& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kStatementMembers, "ExactMomentCoachStatement", at);
}
Status read_value(const Json& value, ExactMomentCoachEvidence& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kEvidenceMembers, "ExactMomentCoachEvidence", at);
}
Status read_value(const Json& value, ExactMomentCoachFocusCandidate& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kCandidateMembers, "ExactMomentCoachFocusCandidate", at);
}
Status read_value(const Json& value, ExactMomentCoachAnswer& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kAnswerMembers, "ExactMomentCoachAnswer", at);
}
Status read_value(const Json& value, ExactMomentCoachError& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kErrorMembers, "ExactMomentCoachError", at);
}
Status read_value(const Json& value, ExactMomentCoachTurnView& out, const json_record::Path& at) {
    return read_exact_moment_record(value, out, kViewMembers, "ExactMomentCoachTurnView", at);
}

// --- the checks

Status validate_turn_view(const ExactMomentCoachTurnView& view, const replay::RecordingRecord& recording,
                          std::string_view expected_client_turn_id,
                          const std::optional<PreparedExactMomentTurn>& prepared) {
    if (view.schema_version != 1) return fail("Coach returned an unsupported exact-turn schema.");
    // The caller's own id is checked first, so that a malformed expected id cannot be accepted
    // merely because the view repeats it.
    BRX_TRY(check_canonical_turn_id(expected_client_turn_id));
    if (view.client_turn_id != expected_client_turn_id) {
        return fail("Coach returned a different turn than the one requested.");
    }
    const capture::LocalCaptureManifestV1& m = recording.manifest;
    // The sign test has to come before the cast. A manifest index of -1 would become 4294967295
    // and could equal a view that sent that number. A manifest without a session id matches no
    // view, and testing for it first keeps the dereference valid.
    if (!m.session_id || view.session_id != *m.session_id || m.encounter_idx < 0 ||
        view.encounter_idx != static_cast<std::uint32_t>(m.encounter_idx)) {
        return fail("Coach returned evidence for a different pull.");
    }
    BRX_TRY(check_question(view.question));
    BRX_TRY(check_actor_guid(view.anchor.actor_guid));
    BRX_TRY(check_capture_hole(m, view.anchor.fight_time_ms));
    BRX_TRY_ASSIGN(const Rfc3339Time created, check_utc_timestamp(view.created_utc, "creation timestamp"));
    BRX_TRY_ASSIGN(const Rfc3339Time updated, check_utc_timestamp(view.updated_utc, "update timestamp"));
    // Parsed instants are compared because the texts do not sort by time: "00:00:00.5Z" sorts
    // before "00:00:00Z" ('.' is less than 'Z') although it is half a second later. Equal times
    // pass.
    if (updated < created) return fail("Coach returned an update before this exact turn was created.");
    // Without a prepared turn this comparison is skipped. The question and the anchor have then
    // passed their own checks above, but have not been compared with what was originally asked.
    if (prepared && !is_same_prepared_turn(*prepared, view, recording, expected_client_turn_id)) {
        return fail("This exact turn changed identity while it was in progress.");
    }
    return check_statuses_coherent(view, recording);
}

// Evidence is checked before the statements because it fills the set of citations the statements
// may use. The sets work one way only: a statement must cite listed evidence, but listed evidence
// that no statement cites is still accepted.
Status validate_turn_answer(const ExactMomentCoachAnswer& answer, const replay::RecordingRecord& recording) {
    const capture::LocalCaptureManifestV1& m = recording.manifest;
    if (answer.schema_version != 1) return fail("Coach returned an unsupported exact-answer schema.");
    BRX_TRY(check_text(answer.headline, "answer headline", 96));
    BRX_TRY(check_text(answer.next_pull, "next-pull action", 320));
    if (answer.what_happened.empty() || answer.what_happened.size() > 4) {
        return fail("Coach returned an invalid What happened section.");
    }
    if (answer.evidence.empty() || answer.evidence.size() > 8) return fail("Coach returned an invalid evidence set.");

    std::set<std::string, std::less<>> citations;
    std::set<std::int64_t> ordinals;
    for (const ExactMomentCoachEvidence& item : answer.evidence) {
        // The citation id must be the ordinal's own decimal text: ordinal 42 needs "event:42" and
        // -7 needs "event:-7", while "event:042" is refused. Later checks can therefore compare
        // ids as plain strings.
        if (item.event_ordinal < kMinEventOrdinal || item.event_ordinal > kMaxEventOrdinal ||
            item.citation_id != fmt::format("event:{}", item.event_ordinal)) {
            return fail("Coach returned an invalid exact-event citation identity.");
        }
        // `insert` answers false in `second` for a value already present. The id is derived from
        // the ordinal, so listing one event twice is refused even if the two labels differ.
        if (!citations.insert(item.citation_id).second || !ordinals.insert(item.event_ordinal).second) {
            return fail("Coach returned duplicate exact-event citations.");
        }
        // Every evidence time is checked against this recording's manifest, as is the candidate's
        // time below; a well-formed citation id alone says nothing about the pull.
        BRX_TRY(check_moment_window(m, item.fight_time_ms));
        BRX_TRY(check_text(item.label, "evidence label", 120));
    }
    for (const ExactMomentCoachStatement& statement : answer.what_happened) {
        BRX_TRY(check_text(statement.text, "factual statement", 320));
        if (statement.citation_ids.empty() || statement.citation_ids.size() > 8) {
            return fail("Coach returned a factual statement without exact citations.");
        }
        // The set is new for each statement, so two statements may cite the same event but one
        // statement may not cite it twice. A repeat gets the same sentence as an unknown id. The
        // views point into `citation_ids`, which outlives the set.
        std::set<std::string_view> cited;
        for (const std::string& id : statement.citation_ids) {
            if (!cited.insert(id).second || !citations.contains(id)) {
                return fail("Coach returned a factual statement with an unknown citation.");
            }
        }
    }
    // Only the form and the time are checked here. Whether the candidate names a real local
    // finding is left to `map_focus_candidate_to_finding`, so an answer can pass with a candidate
    // that later cannot be taken as focus.
    if (const auto& candidate = answer.focus_candidate) {
        BRX_TRY(check_text(candidate->tracking_key, "focus tracking identity", 240));
        BRX_TRY(check_text(candidate->title, "focus title", 200));
        BRX_TRY(check_optional_text(candidate->action, "focus action", 1200, true));
        BRX_TRY(check_optional_text(candidate->success_criterion, "focus success criterion", 1200, true));
        BRX_TRY(check_moment_window(m, candidate->evidence_fight_time_ms));
    }
    return ok();
}

Result<Rfc3339Time> check_utc_timestamp(std::string_view text, std::string_view field) {
    BRX_TRY(check_text(text, field, 80));
    auto invalid = [&] { return failf("Coach returned an invalid {}.", field); };
    // UTC must be spelled with a capital Z. An offset of "+00:00" names the same instant but is
    // refused, and so is a lower-case "z".
    if (!text.ends_with('Z')) return invalid();
    auto instant = parse_rfc3339(text);
    // A leap second (":60") names no instant of its own.
    if (!instant || instant->nanos >= 1'000'000'000) return invalid();
    return *instant;
}

// --- the focus candidate

Result<SetCoachFocusRequest> map_focus_candidate_to_finding(const replay::RecordingRecord& recording,
                                                            const ExactMomentCoachFocusCandidate& candidate) {
    // Counts matching moments over all findings, not matching findings. One finding that lists the
    // same time twice counts 2 and is refused, as are two findings sharing key and time; 0 means
    // the candidate has no local counterpart. Findings without a tracking key are passed over.
    if (!recording.coaching_review) return fail("This replay has no local typed coaching finding for that focus.");
    std::size_t matches = 0;
    for (const replay::CoachingReviewFinding& finding : recording.coaching_review->findings) {
        if (!finding.tracking_key || *finding.tracking_key != candidate.tracking_key) continue;
        for (const auto& moment : finding.evidence_moments) {
            if (moment.fight_time_ms == candidate.evidence_fight_time_ms) ++matches;
        }
    }
    if (matches != 1) return fail("This answer does not map to one unique local typed coaching finding.");
    // Only identities go into the request. The candidate's title and action are left behind,
    // because setting the focus takes its texts from the local finding.
    return SetCoachFocusRequest{1, recording.manifest.recording_id, candidate.tracking_key,
                                candidate.evidence_fight_time_ms};
}

Json coach_focus_request_json(const SetCoachFocusRequest& request) {
    return Json{
        {"schemaVersion", request.schema_version},
        {"recordingId", request.recording_id},
        {"trackingKey", request.tracking_key},
        {"fightTimeMs", request.fight_time_ms},
    };
}

// --- the page's form

Json write_turn_view_json(const ExactMomentCoachTurnView& view) {
    // Each optional part starts as null and is replaced only when present, so the page finds the
    // same keys in every view.
    Json answer(nullptr);
    if (const auto& a = view.answer) {
        // Starting from an explicit array keeps an empty list an array instead of null.
        Json what_happened = Json::array();
        for (const auto& s : a->what_happened) {
            what_happened.push_back(Json{{"text", s.text}, {"citationIds", s.citation_ids}});
        }
        Json evidence = Json::array();
        for (const auto& e : a->evidence) {
            evidence.push_back(Json{{"citationId", e.citation_id},
                                    {"eventOrdinal", e.event_ordinal},
                                    {"fightTimeMs", e.fight_time_ms},
                                    {"label", e.label}});
        }
        Json candidate(nullptr);
        if (const auto& c = a->focus_candidate) {
            candidate = Json{{"trackingKey", c->tracking_key},
                             {"evidenceFightTimeMs", c->evidence_fight_time_ms},
                             {"title", c->title},
                             {"action", json_or_null(c->action)},
                             {"successCriterion", json_or_null(c->success_criterion)}};
        }
        answer = Json{{"schemaVersion", a->schema_version},
                      {"headline", a->headline},
                      {"whatHappened", std::move(what_happened)},
                      {"evidence", std::move(evidence)},
                      {"nextPull", a->next_pull},
                      {"focusCandidate", std::move(candidate)}};
    }
    Json error(nullptr);
    if (const auto& e = view.error) error = Json{{"code", e->code}, {"message", e->message}, {"retryable", e->retryable}};
    return Json{
        {"schemaVersion", view.schema_version},
        {"clientTurnId", view.client_turn_id},
        {"sessionId", view.session_id},
        {"encounterIdx", view.encounter_idx},
        {"status", to_text(view.status)},
        {"question", view.question},
        {"anchor", exact_moment_anchor_json(view.anchor)},
        {"answer", std::move(answer)},
        {"error", std::move(error)},
        {"createdUtc", view.created_utc},
        {"updatedUtc", view.updated_utc},
    };
}

}  // namespace brindlex::coach
