/*
 * Sets, loads and clears the one coaching focus a player practices, kept in a state file in the
 * recordings folder. Each command handler checks that the calling window is a replay window and
 * runs a task; each task holds the focus lock from before it reads the state until it returns, so
 * that no other task changes the file between its read and its write. A new focus is built from
 * the saved recording, with the request supplying only the identities and the moment. The file is
 * written before the answer is returned, so a failed write is reported as an error.
 */
#include "coach/focus_commands.hpp"

#include <algorithm>
#include <array>

#include "coach/command_support.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

namespace {

using Request = SetCoachFocusRequest;
const std::array kRequestMembers = {
    BRX_JSON_MEMBER(Request, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(Request, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(Request, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(Request, "fightTimeMs", true, fight_time_ms),
};

// The focus a finding of a record gives, taken at `request`'s moment,
// whose clip time is `clip_time_ms`.
Result<CoachFocus> focus_from_record(const replay::RecordingRecord& record, const SetCoachFocusRequest& request,
                                     std::int64_t clip_time_ms) {
    // Builds the focus whole or not at all: each failing step returns its sentence, and nothing
    // has been stored by then. The caller has already matched the record to the request and found
    // the clip time.
    const auto& m = record.manifest;
    if (!record.coaching_review) return fail("This replay has no personal coaching focus to practice.");
    const replay::CoachingReview& review = *record.coaching_review;
    const replay::CoachingReviewFinding* finding = find_unique_finding_by_tracking_key(review, request.tracking_key);
    if (finding == nullptr) return fail("This coaching tracking identity is missing or ambiguous.");
    // The time must equal an evidence moment to the millisecond; for a moment at 12000, a request
    // for 12001 fails. One match is enough here, whereas `map_focus_candidate_to_finding` insists
    // on exactly one.
    if (std::none_of(finding->evidence_moments.begin(), finding->evidence_moments.end(),
                     [&](const auto& moment) { return moment.fight_time_ms == request.fight_time_ms; })) {
        return fail("This coaching focus has no exact evidence timestamp.");
    }
    BRX_TRY_ASSIGN(const std::optional<std::string> fight,
                   normalize_optional_fight_identity(m.fight_id, "fight identity"));
    BRX_TRY_ASSIGN(const std::optional<std::string> review_fight,
                   normalize_optional_fight_identity(review.fight_id, "coaching fight identity"));
    // Both identities are normalized first so that only a real difference counts. Two absent
    // identities are equal and pass, while one present and one absent are refused.
    if (fight != review_fight) return fail("This coaching focus does not match the replay's exact fight.");
    BRX_TRY_ASSIGN(const std::optional<std::string> player,
                   normalize_optional_identity_text(review.player_name, "player"));

    CoachFocus focus;
    // A false result does not refuse the focus; it is only recorded in it. The normalized player
    // and fight are passed, the same values the focus stores below.
    focus.comparison_ready = is_comparison_ready(record, request.tracking_key, request.fight_time_ms, player, fight);
    BRX_TRY_ASSIGN(focus.title, normalize_focus_text(finding->title, "title", kMaxFocusTitleChars));
    BRX_TRY_ASSIGN(focus.action, normalize_focus_text(finding->action, "next-pull action", kMaxFocusActionChars));
    BRX_TRY_ASSIGN(focus.evidence,
                   normalize_optional_focus_text(finding->evidence, "evidence", kMaxFocusEvidenceChars));
    BRX_TRY_ASSIGN(focus.success, normalize_optional_focus_text(finding->success_criterion, "success criterion",
                                                                kMaxFocusSuccessChars));
    BRX_TRY_ASSIGN(focus.encounter, normalize_focus_text(m.encounter_label, "encounter", kMaxFocusEncounterChars));
    BRX_TRY_ASSIGN(focus.source.session_id, normalize_optional_identity_text(m.session_id, "session identity"));
    focus.source_recording_id = request.recording_id;
    focus.tracking_key = request.tracking_key;
    focus.source_fight_time_ms = request.fight_time_ms;
    focus.source_clip_time_ms = clip_time_ms;
    focus.player = player;
    focus.source.encounter_idx = m.encounter_idx;
    focus.source.fight_id = fight;
    focus.source.stored_utc_ms = record.stored_utc_ms;
    return focus;
}

// What `set_coach_focus` checks of a request before it loads the recording.
Status focus_commands_check_request(const SetCoachFocusRequest& request) {
    // The recording id is validated here because the set task uses it to load a record straight
    // afterwards.
    if (request.schema_version != 1) return fail("This Zured Idov request uses an unsupported schema version.");
    BRX_TRY(validate_coach_loop_recording_id(request.recording_id));
    return validate_tracking_key(request.tracking_key);
}

}  // namespace

// Repeats the request check, so it can be called without the task in front of it. The clip time is
// looked up before the focus is built, since a moment outside the saved video cannot be played
// back as evidence.
Result<CoachFocus> coach_focus_from_recording(const replay::RecordingRecord& record,
                                              const SetCoachFocusRequest& request) {
    BRX_TRY(focus_commands_check_request(request));
    // Compares the id stored inside the record with the one asked for, so that a record saved
    // under another recording's id does not become the source of this focus.
    if (record.manifest.recording_id != request.recording_id) {
        return fail("This local replay identity does not match its saved record.");
    }
    const std::optional<std::int64_t> clip_time = locate_fight_time(record, request.fight_time_ms);
    if (!clip_time) return fail("This coaching timestamp is not playable in the saved video.");
    return focus_from_record(record, request, *clip_time);
}

Status read_value(const Json& value, SetCoachFocusRequest& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kRequestMembers, json_record::UnknownKeys::Refuse,
                                     "SetCoachFocusRequest", at);
}

Json coach_focus_view_json(const CoachFocusView& view) {
    return Json{
        {"schemaVersion", 1},
        {"focus", view.focus ? coach_focus_json(*view.focus) : Json(nullptr)},
        {"activeRecordingId", json_or_null(view.active_recording_id)},
        {"evaluation", view.evaluation ? coach_focus_evaluation_json(*view.evaluation) : Json(nullptr)},
    };
}

Json clear_coach_focus_result_json(const ClearCoachFocusResult& result) {
    return Json{
        {"schemaVersion", 1},
        {"cleared", result.cleared},
        {"releasedSourceRecordingId", json_or_null(result.released_source_recording_id)},
    };
}

Result<CoachFocusView> set_coach_focus_task(const fs::path& recordings_folder, const SetCoachFocusRequest& request) {
    const auto focus_lock = coach_focus_lock();
    BRX_TRY_ASSIGN(const fs::path path, coach_focus_state_path(recordings_folder));
    // An unreadable focus file blocks a new focus.
    BRX_TRY(read_coach_focus_state(path));
    // This check comes after the state is read, so an unreadable focus file is reported even when
    // the request is bad too. It must stay ahead of the load, which uses the recording id.
    BRX_TRY(focus_commands_check_request(request));
    auto record = replay::load_recording_record(recordings_folder, request.recording_id);
    // Every load failure gets this one sentence, and the loader's own error is dropped.
    if (!record) return fail("This local replay is no longer available.");
    BRX_TRY_ASSIGN(CoachFocus focus, coach_focus_from_recording(*record, request));
    // The state takes a copy of the focus because the original is moved into the answer below.
    BRX_TRY(write_coach_focus_state(path, StoredCoachFocusState{1, focus}));

    // The recording shown is the focus's own source, so there is nothing to compare it with. The
    // evaluation is filled in directly with the `Source` reason instead of calling
    // `evaluate_coach_focus`.
    CoachFocusEvaluation source;
    source.neutral_reason = NeutralReason::Source;
    source.source_evidence_fight_time_ms = request.fight_time_ms;
    return CoachFocusView{std::move(focus), request.recording_id, source};
}

Result<CoachFocusView> load_coach_focus_task(const fs::path& recordings_folder,
                                             const std::optional<std::string>& recording_id) {
    const auto focus_lock = coach_focus_lock();
    BRX_TRY_ASSIGN(const fs::path path, coach_focus_state_path(recordings_folder));
    BRX_TRY_ASSIGN(StoredCoachFocusState state, load_reconciled_coach_focus(recordings_folder, path));
    // Without a stored focus the answer is empty even when a recording id was given, and that id
    // is then not validated. With a focus but no id, the focus is returned without an evaluation.
    if (!state.focus) return CoachFocusView{};
    if (!recording_id) return CoachFocusView{std::move(state.focus), std::nullopt, std::nullopt};
    BRX_TRY(validate_coach_loop_recording_id(*recording_id));
    // Must run before the next line, which moves the focus out of `state`.
    CoachFocusEvaluation evaluation = evaluate_coach_focus(recordings_folder, *state.focus, *recording_id);
    return CoachFocusView{std::move(state.focus), recording_id, std::move(evaluation)};
}

Result<ClearCoachFocusResult> clear_coach_focus_task(const fs::path& recordings_folder) {
    const auto focus_lock = coach_focus_lock();
    // The read result is kept rather than passed on with `BRX_TRY`, because clearing has to work
    // on a file that cannot be read.
    BRX_TRY_ASSIGN(const fs::path path, coach_focus_state_path(recordings_folder));
    // An unreadable file is replaced as if it held no focus.
    auto stored = read_coach_focus_state(path);
    BRX_TRY(write_coach_focus_state(path, StoredCoachFocusState{}));
    // Judged by what was read before the write. An unreadable file has been replaced by now, yet
    // it gives the default result, because no source recording id could be learned from it.
    if (!stored || !stored->focus) return ClearCoachFocusResult{};
    return ClearCoachFocusResult{true, stored->focus->source_recording_id};
}

app::CommandResult set_coach_focus_command(app::CommandContext& ctx) {
    // The request is read before the window is checked, so a malformed request is refused for its
    // form whichever window sent it.
    BRX_TRY_ASSIGN(const SetCoachFocusRequest request, read_request<SetCoachFocusRequest>(ctx));
    if (auto allowed = require_replay_window_for_coach_loop(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    return run_command_body(ctx, "Zured Idov could not save this focus.", [&] {
        return answer_from(set_coach_focus_task(platform::recordings_dir(), request), coach_focus_view_json);
    });
}

app::CommandResult load_coach_focus_command(app::CommandContext& ctx) {
    // The id is optional: without it the page gets the stored focus alone, with it also the
    // evaluation of that recording.
    BRX_TRY_ASSIGN(const std::optional<std::string> recording_id,
                   ctx.arg<std::optional<std::string>>("recordingId"));
    if (auto allowed = require_replay_window_for_coach_loop(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    return run_command_body(ctx, "Zured Idov could not load this focus.", [&] {
        return answer_from(load_coach_focus_task(platform::recordings_dir(), recording_id), coach_focus_view_json);
    });
}

app::CommandResult clear_coach_focus_command(app::CommandContext& ctx) {
    if (auto allowed = require_replay_window_for_coach_loop(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    return run_command_body(ctx, "Zured Idov could not clear this focus.", [&] {
        return answer_from(clear_coach_focus_task(platform::recordings_dir()), clear_coach_focus_result_json);
    });
}

void register_coach_focus_commands(app::CommandTable& table) {
    // Handlers are found by these exact names, so renaming one breaks its callers without a
    // compile error.
    table.set_handler("set_coach_focus", set_coach_focus_command);
    table.set_handler("load_coach_focus", load_coach_focus_command);
    table.set_handler("clear_coach_focus", clear_coach_focus_command);
}

}  // namespace brindlex::coach
