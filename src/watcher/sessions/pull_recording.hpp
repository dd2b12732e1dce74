// Sealing pull recordings: when a pull or a key ends, the pending capture
// claim (if any) is taken out and the capture thread is asked to seal its
// recording with the combat-log lines of the pull or the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_client.hpp"
#include "watcher/follow/watch_context.hpp"

namespace brindlex::watcher {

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
