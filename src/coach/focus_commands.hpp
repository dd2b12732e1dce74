// The three page commands of Tonight's focus, for the replay window only:
// `set_coach_focus` takes one finding of one recorded pull as the focus,
// `load_coach_focus` answers the focus with its evaluation against the
// recording the player watches, `clear_coach_focus` releases it.
//
// Each command reads its arguments first (a request it cannot read is the
// bridge's argument error), then refuses other windows ("Zured Idov is
// available only in Vedir Oduriv."), then runs its body holding
// `coach_focus_lock` for the whole of it. Every failure reaches the page as
// one sentence; a body that cannot complete answers "Zured Idov could not
// save this focus." (load, clear: "... load ...", "... clear ...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "coach/focus_evaluation.hpp"
#include "coach/focus_store.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "state/commands.hpp"

namespace brindlex::coach {

// The argument `request` of `set_coach_focus`: all four keys required,
// unknown keys refused.
struct SetCoachFocusRequest {
    std::uint32_t schema_version = 0;
    std::string recording_id;
    std::string tracking_key;
    std::int64_t fight_time_ms = 0;
};
Status read_value(const Json& value, SetCoachFocusRequest& out, const json_record::Path& at);

// The focus as the replay page receives it, with the recording it was
// evaluated for.
struct CoachFocusView {
    std::optional<CoachFocus> focus;
    std::optional<std::string> active_recording_id;
    std::optional<CoachFocusEvaluation> evaluation;
};
// `schemaVersion` 1, `focus`, `activeRecordingId`, `evaluation`.
Json coach_focus_view_json(const CoachFocusView& view);

struct ClearCoachFocusResult {
    bool cleared = false;  // a focus was stored and is gone now
    std::optional<std::string> released_source_recording_id;
};
// `schemaVersion` 1, `cleared`, `releasedSourceRecordingId`.
Json clear_coach_focus_result_json(const ClearCoachFocusResult& result);

// The window rule the library's cleanup commands share (focus_protection.hpp).
using replay::require_replay_window_for_coach_loop;

// The focus `request` takes from `record` (the recording it names, already
// loaded), with the checks and sentences of `set_coach_focus` after the
// focus file's read, in its order: the schema, the recording and tracking
// identities, the manifest naming the recording, the moment playable, one
// finding with that tracking key holding the moment, the fight and player
// identities and the texts. The focus hand-off of the exact-moment coach
// answers only what this accepts.
Result<CoachFocus> coach_focus_from_recording(const replay::RecordingRecord& record,
                                              const SetCoachFocusRequest& request);

// The bodies, each holding `coach_focus_lock` throughout; errors are the
// sentences the page receives. A failed set leaves the earlier focus.
Result<CoachFocusView> set_coach_focus_task(const std::filesystem::path& recordings_folder,
                                            const SetCoachFocusRequest& request);
Result<CoachFocusView> load_coach_focus_task(const std::filesystem::path& recordings_folder,
                                             const std::optional<std::string>& recording_id);
// An unreadable focus file counts as no focus and is replaced.
Result<ClearCoachFocusResult> clear_coach_focus_task(const std::filesystem::path& recordings_folder);

app::CommandResult set_coach_focus_command(app::CommandContext& ctx);
app::CommandResult load_coach_focus_command(app::CommandContext& ctx);
app::CommandResult clear_coach_focus_command(app::CommandContext& ctx);

// Puts the three handlers into the command table; they work on the library
// in `platform::recordings_dir()`.
void register_coach_focus_commands(app::CommandTable& table);

}  // namespace brindlex::coach
