// Opening the replay window on exactly one saved pull.
//
// A coaching card in the overlay asks `open_post_pull_replay` for its pull
// (live session, encounter index, fight, optionally a moment). The pull is
// resolved to exactly one valid recording with its video on disk (retried
// while the recording may still be sealing: at most 8 looks, 150 ms apart on
// the clock), left as the one pending target of `AppState`, and the window
// "replay" is raised and told ("replay-open-target-pending"), or created
// (its page takes the target when it starts). The replay page collects the
// target once, within 120 s, with `take_pending_replay_open_target`. Nothing
// is ever guessed: no match, two matches or an unplayable moment is a coded
// refusal {`code`, `message`}.
//
// The slot's lock is held for constant-time steps only, never across the
// resolution or a window step; of overlapping requests the newest one's
// target is the one left (`replay_open_generation`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "replay/recording_record.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {

inline constexpr std::string_view kReplayWindowLabel = "replay";
inline constexpr std::string_view kReplayOpenTargetPendingEvent = "replay-open-target-pending";

// The argument `request` of `open_post_pull_replay`: unknown keys refused.
struct PostPullReplayOpenRequest {
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::string fight_id;
    std::optional<std::int64_t> fight_time_ms;
};
Status read_value(const Json& value, PostPullReplayOpenRequest& out, const json_record::Path& at);

enum class ReplayOpenCode : std::uint8_t {
    InvalidCaller,
    InvalidIdentity,
    NotSaved,
    Ambiguous,
    CheckpointUnavailable,
    WindowUnavailable,
    Internal,
};

// `invalid_caller`, `invalid_identity`, ...
std::string_view to_text(ReplayOpenCode code);
// The sentence the page shows.
std::string_view replay_open_message(ReplayOpenCode code);
// {`code`, `message`}.
Json replay_open_error_json(ReplayOpenCode code);

struct ResolvedReplayTarget {
    std::string recording_id;
    std::optional<std::int64_t> fight_time_ms;
    friend bool operator==(const ResolvedReplayTarget&, const ResolvedReplayTarget&) = default;
};

// The trimmed text as a UUID in its canonical form; blank or missing text is
// no identity ("{label} is not a UUID" for both).
Result<std::string> parse_replay_fight_uuid(const std::optional<std::string>& text, std::string_view label);

// Whether `fight_time_ms` (0 or more) of the recording's fight can be played
// from its video on disk (`is_playable_moment`).
bool check_replay_checkpoint(std::int64_t fight_time_ms, const RecordingRecord& record);

// The one saved recording of the request's pull, from the listing's valid
// rows with their media (rows of other pulls are never opened): the request's
// identity checks first (`InvalidIdentity`), then no match (`NotSaved`), two
// or more (`Ambiguous`), an unplayable moment (`CheckpointUnavailable`).
Result<ResolvedReplayTarget, ReplayOpenCode> resolve_post_pull_replay_target(const std::filesystem::path& recordings,
                                                                             const PostPullReplayOpenRequest& request);

// The replay window as it is created: "replay", "replay.html", "Brindlex —
// Vedir Oduriv", 1280 × 820, at least 900 × 600, resizable.
platform::WindowSpec replay_window_spec();

// The three page commands; resolutions read the library in
// `platform::recordings_dir()`, retries wait and targets age on `clock`.
void register_replay_open_commands(app::CommandTable& table, Clock& clock = system_clock());

}  // namespace brindlex::replay
