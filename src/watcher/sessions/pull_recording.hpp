// Claiming and sealing pull recordings: when a boss encounter starts inside
// a raid, dungeon or key session (or a key starts, for a whole-key clip)
// while pull recording is wanted, a capture claim is stored in the capture
// arm state and the capture thread is told to begin it; when a pull or a key
// ends, the pending claim (if any) is taken out and the capture thread is
// asked to seal its recording with the combat-log lines of the pull or the
// key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_client.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

// What a new claim records: the label the player sees, the pull's identity
// (`pull_index`: the encounter's index in its session, which coaching of the
// pull is filed under) and whether it covers a whole key.
struct PullClaim {
    std::string label;
    capture::PullIdentity identity;
    bool whole_key = false;
};

// Claims the recording of the pull (or key) that starts with `line`, when
// `recording_wanted` (the `recordPulls` setting) and the capture side wants
// pulls (`capture::pull_recording_wanted`: recording can run and a game
// runs). The fight's start is the line's log time (no claim without one). A
// claim still pending is sealed first, ending at this line, with the lines
// of `stale_lines` when given. The new claim's recording joins the
// binding's recordings waiting for their live session id, and the capture
// thread is told of it. Called under `session_state`.
void claim_pull_recording(const WatchContext& ctx, bool recording_wanted, std::string_view line, PullClaim claim,
                          const capture::CaptureSessionBinding& binding,
                          const Shared<LineBuffer>* stale_lines = nullptr);

// The end time of a seal: the current line's time, else that of the last
// buffered line with a readable time, else the current time raised past the
// claim's start; never earlier than the start + 1 ms.
std::int64_t seal_end_time_ms(const Clock& clock, std::int64_t claim_start_ms,
                              std::optional<std::string_view> current_line, const std::vector<std::string>& lines);

// The seal of a taken claim with these lines; its end as seal_end_time_ms.
// `binding` is the session's (none when it is not at hand).
CaptureSeal claim_seal(const Clock& clock, capture::TakenCaptureClaim claim, std::vector<std::string> lines,
                       ClipKind kind, std::optional<std::string_view> current_line = std::nullopt,
                       std::optional<capture::CaptureSessionBinding> binding = std::nullopt);

// The claim a session's end seals: for a key the deferred claim is dropped
// and only a whole-run claim is taken (a run clip); otherwise any pending
// claim (a pull clip).
std::optional<capture::TakenCaptureClaim> take_session_end_claim(bool is_key);

// Takes any pending claim and seals it with the buffer's lines as a pull clip.
// `binding` is the session's, as for every seal below.
void seal_pull_recording(const WatchContext& ctx, const Shared<LineBuffer>& buffer,
                         std::optional<std::string_view> current_line,
                         std::optional<capture::CaptureSessionBinding> binding = std::nullopt);

// Drops the deferred claim, then takes a whole-run claim only and seals it
// with the key's lines as a run clip.
void seal_run_recording(const WatchContext& ctx, const Shared<LineBuffer>& mplus_buffer, std::string_view line,
                        std::optional<capture::CaptureSessionBinding> binding = std::nullopt);

// Seals a taken claim as a pull clip at the end of an encounter: its end is
// the line's log time, else the claim's start.
void seal_encounter_claim(const WatchContext& ctx, capture::TakenCaptureClaim claim, std::string_view line,
                          std::vector<std::string> lines,
                          std::optional<capture::CaptureSessionBinding> binding = std::nullopt);

}  // namespace brindlex::watcher
