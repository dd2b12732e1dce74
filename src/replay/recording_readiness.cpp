/*
 * Answers the two capture polls and registers their handlers. The readiness handler gathers the
 * recording wish, the helper's status, the count of seals in flight and the health record, then
 * hands them to a function that only shapes its arguments into JSON and reads no capture state
 * itself. The other handler gives the status alone, in the same form as the `status` member.
 */
#include "replay/recording_readiness.hpp"

#include <exception>

#include "capture/capture_arming.hpp"
#include "capture/capture_client.hpp"
#include "capture/capture_thread.hpp"

namespace brindlex::replay {

Json recording_readiness_json(const capture::RecordingWish& wish, bool finalizing,
                              const std::optional<capture::CaptureStatus>& status,
                              const capture::CaptureHealth& health) {
    Json out = Json::object();
    out["enabled"] = wish.enabled;
    // Needs all three parts of the wish, so it is never true while `enabled` is false.
    out["captureRequested"] = wish.enabled && wish.game_running && wish.session_active;
    out["finalizing"] = finalizing;
    out["status"] = status ? capture::serialize_capture_status(*status) : Json(nullptr);
    if (health.issue) {
        Json issue = Json::object();
        issue["code"] = std::string(capture::to_text(health.issue->code));
        issue["retryable"] = health.issue->retryable;
        out["issue"] = std::move(issue);
    } else {
        out["issue"] = nullptr;
    }
    return out;
}

app::CommandResult recording_readiness_command(app::CommandContext&) {
    std::optional<capture::CaptureStatus> status;
    // A throw from the status read becomes the command's error; the reads further down stand
    // outside this try.
    try {
        status = capture::read_capture_status();
    } catch (const std::exception& e) {
        return app::command_error(fmt::format("Could not read recording status: {}", exception_text(e)));
    }
    const bool finalizing = capture::seals_in_flight().load() > 0;
    return recording_readiness_json(capture::recording_wish(), finalizing, status, capture::read_capture_health());
}

app::CommandResult capture_status_command(app::CommandContext&) {
    const auto status = capture::read_capture_status();
    return status ? capture::serialize_capture_status(*status) : Json(nullptr);
}

void register_capture_readiness_commands(app::CommandTable& table) {
    table.set_handler("recording_readiness", recording_readiness_command);
    table.set_handler("capture_status", capture_status_command);
}

}  // namespace brindlex::replay
