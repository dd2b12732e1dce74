/*
 * Submits, polls and resumes one turn while keeping its local receipt in step with the service. A
 * submit starts from a held preparation, asks for availability, reserves the receipt, creates the
 * turn, records it and only then resumes it; a poll and a resume start from `open_saved_turn`,
 * which takes the turn's identity from the stored receipt. On success all three end in
 * `answer_view`, so a view reaches the page after it was matched with that identity and recorded.
 * Blocking steps give two layers of result: an empty outer one means the step yielded nothing, an
 * inner error has its own sentence.
 */
#include "coach/exact_moment_turn_commands.hpp"

#include "coach/exact_moment_service.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

namespace {

namespace code = exact_moment_code;
using Error = ExactMomentCoachCommandError;

constexpr std::string_view kDifferentTurn = "Coach returned a different durable turn identity.";
constexpr std::string_view kHistoryNotLoaded = "Saved Vuruv Uzadez Ivira turns could not be loaded.";

Unexpected<Error> local(std::string_view error_code, std::string message, bool retryable) {
    return unexpected(Error::local(error_code, std::move(message), retryable));
}

// Names the turn, so this is for calls made about one; the availability failure in a submit is
// converted without an id because no turn has been created yet.
Unexpected<Error> service_failure(const MomentChatApiError& error, const std::string& client_turn_id) {
    return unexpected(command_error_of(error, client_turn_id));
}

StoredTurnIdentity identity_of(const PreparedExactMomentTurn& p) {
    return StoredTurnIdentity{p.client_turn_id, p.recording_id, p.session_id, p.encounter_idx,
                              ExactMomentCoachAnchor{p.fight_time_ms, p.actor_guid}};
}

// Filled by position, with two 64-bit times side by side: swapping the fight time and the minimum
// playable time would compile and ask about the wrong moment.
MomentChatSubmitBody submit_body_of(const PreparedExactMomentTurn& p) {
    return MomentChatSubmitBody{p.client_turn_id, p.fight_time_ms, p.minimum_playable_fight_time_ms, p.actor_guid,
                                p.question};
}

// Records an accepted view on the turn's receipt, as a blocking step.
Result<void, Error> record_view(const ExactMomentCoachCall& call, const SavedTurnContext& turn,
                                const ExactMomentCoachTurnView& view, std::string_view task_failed) {
    auto saved = run_blocking_step("receipt update", [&] {
        return save_stored_turns(call.env.recordings_folder(), turn.owner, turn.identity.recording_id, view,
                                 call.env.clock->unix_ms());
    });
    // Both failures are retryable: the service has answered by now and only the local record lags
    // behind. `task_failed` is used when the step gave no result; otherwise the store's own
    // message goes out.
    if (!saved) return local(code::kReceiptUnresolved, std::string(task_failed), true);
    if (!*saved) return local(code::kReceiptUnresolved, saved->error().message(), true);
    return {};
}

// The page's answer of a service call about the turn: its failure names the
// turn; its view is checked and recorded on the receipt first.
CoachResult<Json> answer_view(const ExactMomentCoachCall& call, const SavedTurnContext& turn,
                              const MomentChatResult<ExactMomentCoachTurnView>& view, std::string_view different,
                              std::string_view task_failed) {
    // The order matters: checking first keeps a view of another turn from being written onto this
    // receipt, and recording before answering means the page is not shown a state the receipt
    // lacks.
    if (!view) return service_failure(view.error(), turn.identity.client_turn_id);
    BRX_TRY(accept_turn_view(*view, turn, different));
    BRX_TRY(record_view(call, turn, *view, task_failed));
    return write_turn_view_json(*view);
}

// The receipt reserved before the create request, or the refusal.
Result<TurnReservation, Error> reservation_outcome(std::optional<Result<TurnReservation>> reservation,
                                                   std::string_view task_failed) {
    if (!reservation) return local(code::kHistoryUnreadable, std::string(task_failed), true);
    if (!*reservation) return local(code::kHistoryUnreadable, reservation->error().message(), true);
    if (const auto& blocker = (*reservation)->blocked_by) {
        Error error = Error::local(
            code::kResumeRequired,
            "Resume the saved Vuruv Uzadez Ivira turn of this pull before starting another turn.", true);
        // The id of the turn in the way, not of the one being submitted, so the page knows which
        // turn to resume.
        error.client_turn_id = blocker->client_turn_id;
        return unexpected(std::move(error));
    }
    return std::move(*reservation).value();
}

// Gives a reserved receipt back after the service did not create the turn
// (or answered one this turn is not), so the pull is free again. A failure
// leaves the receipt "submitting": the pull waits for a resume, which
// creates the turn again while it is prepared.
void release_reservation(const ExactMomentCoachCall& call, const SavedTurnContext& turn,
                         const TurnReservation& reservation) {
    auto released = run_blocking_step("receipt release", [&] {
        return release_turn_receipt_task(call.env.recordings_folder(), turn.owner, turn.identity, reservation,
                                         call.env.clock->unix_ms());
    });
    if (released && !*released) {
        BRX_WARN(kCoachLogTarget, "Vuruv Uzadez Ivira turn {} keeps its reserved receipt: {}",
                 turn.identity.client_turn_id, released->error().message());
    }
}

}  // namespace

bool view_matches_identity(const ExactMomentCoachTurnView& view, const StoredTurnIdentity& identity) {
    // Anchor equality covers both the fight time and the actor: a view 1 ms off, or one naming an
    // actor where the identity has none, does not match.
    return view.client_turn_id == identity.client_turn_id && view.session_id == identity.session_id &&
           view.encounter_idx == identity.encounter_idx && view.anchor == identity.anchor;
}

Result<void, ExactMomentCoachCommandError> accept_turn_view(const ExactMomentCoachTurnView& view,
                                                            const SavedTurnContext& turn, std::string_view different) {
    const StoredTurnIdentity& identity = turn.identity;
    // Validity first, identity second, with different codes: an invalid view is
    // "LOCAL_VALIDATION", a valid view of another turn is "TURN_IDENTITY_CHANGED" with the
    // sentence the caller chose. `turn.prepared` may be empty here, as after an expired
    // preparation.
    if (auto valid = validate_turn_view(view, turn.replay, identity.client_turn_id, turn.prepared); !valid) {
        return local_validation(valid.error().message());
    }
    if (!view_matches_identity(view, identity)) return local(code::kIdentityChanged, std::string(different), false);
    return {};
}

CoachResult<SavedTurnContext> open_saved_turn(const ExactMomentCoachCall& call,
                                              const PollExactMomentCoachRequest& request) {
    // Read before anything else so that the expiry is judged by when the command arrived, not by
    // how long the checks took.
    const MonoTime started = call.env.clock->mono();
    BRX_TRY(check_caller_and_schema(call.window, request.schema_version));
    if (auto canonical = check_canonical_turn_id(request.client_turn_id); !canonical) {
        return local_validation(canonical.error().message());
    }
    // A preparation that expired is no error here: the receipt decides.
    auto held = check_prepared_turn_expiry(*call.env.prepared, request.client_turn_id, started);
    std::optional<PreparedExactMomentTurn> prepared;
    if (held) prepared = std::move(held).value();

    BRX_TRY_ASSIGN(replay::RecordingRecord replay, reload_replay_source(call.env, request.recording_id));
    // Applies only while a preparation is held. Polling recording B with an id prepared for
    // recording A stops here, as does a manifest that changed since; without a preparation the
    // receipt lookup decides alone.
    if (prepared && (prepared->recording_id != request.recording_id || prepared->manifest != replay.manifest)) {
        return local(code::kIdentityChanged, "This exact replay changed after preflight.", false);
    }
    BRX_TRY_ASSIGN(std::string owner, exact_moment_owner_fingerprint(call.state));
    const LiveSessionIdentity live = live_session_of(replay.manifest);
    auto loaded = run_blocking_step("receipt lookup", [&] {
        return load_stored_turns(call.env.recordings_folder(), owner, request.recording_id, live.session_id,
                                 live.encounter_idx, request.client_turn_id, call.env.clock->unix_ms());
    });
    if (!loaded) return local(code::kHistoryUnreadable, std::string(kHistoryNotLoaded), true);
    if (!*loaded) return local(code::kHistoryUnreadable, loaded->error().message(), true);
    // A third layer: the load succeeded but found no receipt for this owner, recording, pull and
    // turn. Trying again would not create one, so the error is not retryable.
    if (!**loaded) {
        return local(code::kTurnNotSaved, "This Vuruv Uzadez Ivira turn has no owner-scoped local identity receipt.",
                     false);
    }
    StoredTurnIdentity identity = ***loaded;
    return SavedTurnContext{std::move(prepared), std::move(replay), std::move(owner), std::move(identity),
                            copy_api_client(call.state)};
}

CoachResult<Json> submit_exact_moment_coach(const ExactMomentCoachCall& call,
                                            const ExactMomentCoachTurnRequest& request) {
    const MonoTime started = call.env.clock->mono();
    BRX_TRY(check_caller_and_schema(call.window, request.schema_version));
    // Unlike in `open_saved_turn`, a missing or expired preparation ends the command: the question
    // and the minimum playable time for the create request are taken from it.
    auto held = check_prepared_turn_expiry(*call.env.prepared, request.client_turn_id, started);
    if (!held) return local_validation(held.error().message());
    const PreparedExactMomentTurn prepared = std::move(held).value();

    // The recording must be exactly the one the preflight saw.
    auto reloaded = run_blocking_step("replay check", [&]() -> Result<replay::RecordingRecord> {
        BRX_TRY_ASSIGN(replay::RecordingRecord record,
                       check_exact_moment_replay_source(call.env.recordings_folder(), prepared.recording_id));
        if (record.manifest != prepared.manifest) {
            return fail("This exact replay changed after preflight; nothing was sent.");
        }
        return record;
    });
    if (!reloaded) return local(code::kReplayUnavailable, std::string(kCouldNotReloadReplay), true);
    if (!*reloaded) return local_validation(reloaded->error().message());
    BRX_TRY_ASSIGN(std::string owner, exact_moment_owner_fingerprint(call.state));
    // Put together by hand because no receipt exists yet to open; `prepared` is copied in, as it
    // is still needed for the requests below.
    const SavedTurnContext turn{prepared, std::move(*reloaded).value(), std::move(owner), identity_of(prepared),
                                copy_api_client(call.state)};

    // Asked before the receipt is reserved, so a refusal here leaves nothing to give back.
    auto availability = get_moment_chat_availability(turn.api, prepared.session_id, prepared.encounter_idx);
    if (!availability) return unexpected(command_error_of(availability.error()));
    BRX_TRY(check_moment_chat_availability(*availability));
    // `enabled` alone does not settle it: "sessionForbidden" passes the check above with enabled
    // true and stops here, and the service's reason itself becomes the error code.
    if (availability->reason != "available") {
        return local(availability->reason, "Vuruv Uzadez Ivira is not available for this signed-in pull.", false);
    }

    // The receipt first: nothing is created at the service that could not
    // get one, and a second submit of the pull meanwhile finds it open.
    BRX_TRY_ASSIGN(const TurnReservation reservation,
                   reservation_outcome(run_blocking_step("receipt reservation",
                                                         [&] {
                                                             return reserve_turn_receipt_task(
                                                                 call.env.recordings_folder(), turn.owner,
                                                                 turn.identity, call.env.clock->unix_ms());
                                                         }),
                                       kHistoryNotLoaded));
    auto created = submit_moment_chat_turn(turn.api, prepared.session_id, prepared.encounter_idx,
                                           submit_body_of(prepared));
    if (!created) {
        release_reservation(call, turn, reservation);
        return service_failure(created.error(), prepared.client_turn_id);
    }
    if (auto accepted = accept_turn_view(*created, turn, kDifferentTurn); !accepted) {
        release_reservation(call, turn, reservation);
        return unexpected(std::move(accepted).error());
    }
    constexpr std::string_view kNotUpdated = "This exact turn could not update its local identity receipt.";
    // From here the receipt is kept on failure: the service has answered with the turn, and a
    // later poll or resume needs the receipt to find it. A failed update also ends the command
    // before the turn is resumed.
    BRX_TRY(record_view(call, turn, *created, kNotUpdated));

    // Only now, with its receipt on disk, is the turn carried on.
    return answer_view(call, turn,
                       resume_moment_chat_turn(turn.api, prepared.session_id, prepared.encounter_idx,
                                               prepared.client_turn_id),
                       "Coach returned a different durable turn identity while resuming.", kNotUpdated);
}

CoachResult<Json> poll_exact_moment_coach(const ExactMomentCoachCall& call,
                                          const PollExactMomentCoachRequest& request) {
    BRX_TRY_ASSIGN(const SavedTurnContext turn, open_saved_turn(call, request));
    const LiveSessionIdentity live = live_session_of(turn.replay.manifest);
    // Reads the turn by its id and creates nothing; when the service does not know the turn, its
    // error goes to the page, and only a resume sends the turn again.
    return answer_view(call, turn, get_moment_chat_turn(turn.api, live.session_id, live.encounter_idx, request.client_turn_id),
                       kDifferentTurn, "This answer could not update its local identity receipt.");
}

CoachResult<Json> resume_exact_moment_coach(const ExactMomentCoachCall& call,
                                            const PollExactMomentCoachRequest& request) {
    BRX_TRY_ASSIGN(const SavedTurnContext turn, open_saved_turn(call, request));
    const LiveSessionIdentity live = live_session_of(turn.replay.manifest);
    auto view = resume_moment_chat_turn(turn.api, live.session_id, live.encounter_idx, request.client_turn_id);
    // A service that lost the turn gets it again, under the same identity,
    // while its preparation is held.
    if (!view && view.error().code == "SESSION_NOT_FOUND" && turn.prepared) {
        // Reserves no receipt, as `open_saved_turn` has already found one. The new outcome
        // replaces the first, so a failed create is what gets reported; with no preparation held,
        // the original "SESSION_NOT_FOUND" goes out instead.
        view = submit_moment_chat_turn(turn.api, live.session_id, live.encounter_idx, submit_body_of(*turn.prepared));
    }
    return answer_view(call, turn, view, kDifferentTurn,
                       "This recovered turn could not update its local identity receipt.");
}

}  // namespace brindlex::coach
