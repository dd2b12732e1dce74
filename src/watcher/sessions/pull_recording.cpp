#include "watcher/sessions/pull_recording.hpp"

#include <limits>

#include "watcher/logs/log_clock.hpp"
#include "watcher/sessions/session_hooks.hpp"

namespace brindlex::watcher {
namespace {

void seal(const WatchContext& ctx, capture::TakenCaptureClaim claim, std::int64_t end_ms,
          std::vector<std::string> lines, ClipKind kind, std::optional<capture::CaptureSessionBinding> binding) {
    ctx.hooks.capture->enqueue_capture_command(CaptureSeal{std::move(claim.recording_id), std::move(claim.pull_identity),
                                                           end_ms, std::move(lines), claim.start_ms, kind,
                                                           std::move(binding)});
}

void seal_buffer(const WatchContext& ctx, capture::TakenCaptureClaim claim, const Shared<LineBuffer>& buffer,
                 std::optional<std::string_view> current_line, ClipKind kind,
                 std::optional<capture::CaptureSessionBinding> binding) {
    ctx.hooks.capture->enqueue_capture_command(claim_seal(*ctx.clock, std::move(claim),
                                                          read_buffer_lines(*buffer->lock()), kind, current_line,
                                                          std::move(binding)));
}

}  // namespace

std::int64_t seal_end_time_ms(const Clock& clock, std::int64_t claim_start_ms,
                              std::optional<std::string_view> current_line, const std::vector<std::string>& lines) {
    std::optional<std::int64_t> end;
    if (current_line) end = log_line_utc_ms(*current_line, clock);
    for (auto it = lines.rbegin(); !end && it != lines.rend(); ++it) end = log_line_utc_ms(*it, clock);
    if (!end) end = line_time_ms_at_least(current_line.value_or(std::string_view{}), claim_start_ms, clock);
    if (claim_start_ms == std::numeric_limits<std::int64_t>::max()) return std::max(*end, claim_start_ms);
    return std::max(*end, claim_start_ms + 1);
}

CaptureSeal claim_seal(const Clock& clock, capture::TakenCaptureClaim claim, std::vector<std::string> lines,
                       ClipKind kind, std::optional<std::string_view> current_line,
                       std::optional<capture::CaptureSessionBinding> binding) {
    const std::int64_t end = seal_end_time_ms(clock, claim.start_ms, current_line, lines);
    return CaptureSeal{std::move(claim.recording_id), std::move(claim.pull_identity), end, std::move(lines),
                       claim.start_ms, kind, std::move(binding)};
}

std::optional<capture::TakenCaptureClaim> take_session_end_claim(bool is_key) {
    if (!is_key) return capture::take_capture_claim();
    capture::drop_deferred_capture_claim();
    return capture::take_armed_capture_claim();
}

void seal_pull_recording(const WatchContext& ctx, const Shared<LineBuffer>& buffer,
                         std::optional<std::string_view> current_line,
                         std::optional<capture::CaptureSessionBinding> binding) {
    auto claim = capture::take_capture_claim();
    if (!claim) return;
    seal_buffer(ctx, std::move(*claim), buffer, current_line, ClipKind::Pull, std::move(binding));
}

void seal_run_recording(const WatchContext& ctx, const Shared<LineBuffer>& mplus_buffer, std::string_view line,
                        std::optional<capture::CaptureSessionBinding> binding) {
    auto claim = take_session_end_claim(true);
    if (!claim) return;
    seal_buffer(ctx, std::move(*claim), mplus_buffer, line, ClipKind::Run, std::move(binding));
}

void seal_encounter_claim(const WatchContext& ctx, capture::TakenCaptureClaim claim, std::string_view line,
                          std::vector<std::string> lines, std::optional<capture::CaptureSessionBinding> binding) {
    const std::int64_t end = log_line_utc_ms(line, *ctx.clock).value_or(claim.start_ms);
    seal(ctx, std::move(claim), end, std::move(lines), ClipKind::Pull, std::move(binding));
}

}  // namespace brindlex::watcher
