// Whether pull recording is ready, busy or in trouble, as the overlay, the
// settings and the replay pages poll it (`recording_readiness`, every
// second), and the helper's status alone (`capture_status`). `enabled` says
// that `recordPulls` is on where recording can run, `captureRequested` that
// the program wants the helper armed (a game runs and the watcher follows a
// raid, dungeon or key session); the rest reflects the capture thread (a
// seal being finalised, the helper's status while it is armed or a seal is
// in flight, the health record).
#pragma once

#include <optional>

#include "capture/capture_arming.hpp"
#include "capture/capture_health.hpp"
#include "core/json.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {

// The readiness answer: `enabled` and `captureRequested` from the wish,
// then `finalizing`, `status` (null or the status's JSON form) and `issue`
// (null or {code, retryable}).
Json recording_readiness_json(const capture::RecordingWish& wish, bool finalizing,
                              const std::optional<capture::CaptureStatus>& status,
                              const capture::CaptureHealth& health);

// `recording_readiness`: the status read (a failure of that read rejects
// with "Could not read recording status: {}"), then the seals in flight and
// the health.
app::CommandResult recording_readiness_command(app::CommandContext& ctx);
// `capture_status`: null, or the status's JSON form.
app::CommandResult capture_status_command(app::CommandContext& ctx);

void register_capture_readiness_commands(app::CommandTable& table);

}  // namespace brindlex::replay
