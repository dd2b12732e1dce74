/*
 * Turns the start of a pull or key into a capture claim, and that claim into a seal command for
 * the capture thread once the fight is over. claim_pull_recording seals a claim still pending,
 * then stores the new one in the shared arm state and announces it. The sealing functions take the
 * claim out of that state, so a second call finds nothing to send. The command carries the
 * combat-log lines, the clip kind and the session binding, if one was given.
 */
#include "watcher/sessions/pull_recording.hpp"

#include <limits>

#include "capture/capture_arming.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/sessions/session_hooks.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kPullRecordingTarget = "brindlex_lib::log_watcher";

void seal(const WatchContext& ctx, capture::TakenCaptureClaim claim, std::int64_t end_ms,
          std::vector<std::string> lines, ClipKind kind, std::optional<capture::CaptureSessionBinding> binding) {
    ctx.hooks.capture->enqueue_capture_command(CaptureSeal{std::move(claim.recording_id), std::move(claim.pull_identity),
                                                           end_ms, std::move(lines), claim.start_ms, kind,
                                                           std::move(binding)});
}

// The buffer's guard is a temporary inside the call, so the buffer stays locked until the command
// is queued. Callers pass the buffer without holding its lock.
void seal_buffer(const WatchContext& ctx, capture::TakenCaptureClaim claim, const Shared<LineBuffer>& buffer,
                 std::optional<std::string_view> current_line, ClipKind kind,
                 std::optional<capture::CaptureSessionBinding> binding) {
    ctx.hooks.capture->enqueue_capture_command(claim_seal(*ctx.clock, std::move(claim),
                                                          read_buffer_lines(*buffer->lock()), kind, current_line,
                                                          std::move(binding)));
}

}  // namespace

void claim_pull_recording(const WatchContext& ctx, bool recording_wanted, std::string_view line, PullClaim claim,
                          const capture::CaptureSessionBinding& binding, const Shared<LineBuffer>* stale_lines) {
    if (!recording_wanted || !capture::pull_recording_wanted()) return;
    const auto start = log_line_utc_ms(line, *ctx.clock);
    // This return comes before the pending claim is touched, so a start line without a time leaves
    // an older claim where it is.
    if (!start) {
        BRX_WARN(kPullRecordingTarget, "Not recording {}: its start line has no readable time", claim.label);
        return;
    }
    // A claim still pending never got its end: it is sealed here, as far as it goes.
    const bool stale_whole_key = capture::capture_arm_claim_flag();
    // Taking the claim out empties the slot for the new one. The whole-key flag is read before
    // this because it decides the clip kind of the claim taken here.
    if (auto stale = capture::take_capture_claim()) {
        std::vector<std::string> lines;
        if (stale_lines != nullptr) lines = read_buffer_lines(*(*stale_lines)->lock());
        std::optional<capture::CaptureSessionBinding> stale_binding;
        // The binding is that of the session starting the new pull. A claim left by another
        // session is sealed with none, so its recording is not tied to the wrong session.
        if (stale->pull_identity.client_session_id == *binding.client_session_id) stale_binding = binding;
        BRX_INFO(kPullRecordingTarget, "Sealing recording {} that never saw its end before the next pull",
                 stale->recording_id);
        // The new pull's first line sets the end: a stale claim from 1000 ms and a line at 5000 ms
        // give an end of 5000 ms.
        ctx.hooks.capture->enqueue_capture_command(claim_seal(*ctx.clock, std::move(*stale), std::move(lines),
                                                              stale_whole_key ? ClipKind::Run : ClipKind::Pull, line,
                                                              std::move(stale_binding)));
    }

    capture::CaptureClaim made;
    made.recording_id = uuid_v4();
    made.encounter_label = std::move(claim.label);
    made.pull_identity = std::move(claim.identity);
    made.start_ms = *start;
    made.armed = claim.whole_key;
    capture::lock_capture_arm_state()->claim = made;
    {
        // Recordings are listed here only while the live session id is unknown; once there is one,
        // the list is left alone.
        auto state = binding.state->lock();
        if (!state->remote_session_id) state->recording_ids.push_back(made.recording_id);
    }
    BRX_INFO(kPullRecordingTarget, "Recording {} as {}", made.encounter_label, made.recording_id);
    ctx.hooks.capture->send_capture_claim(std::move(made), binding);
}

std::int64_t seal_end_time_ms(const Clock& clock, std::int64_t claim_start_ms,
                              std::optional<std::string_view> current_line, const std::vector<std::string>& lines) {
    std::optional<std::int64_t> end;
    if (current_line) end = log_line_utc_ms(*current_line, clock);
    // Searches back from the newest line and stops at the first readable time, so unreadable lines
    // at the end are passed over.
    for (auto it = lines.rbegin(); !end && it != lines.rend(); ++it) end = log_line_utc_ms(*it, clock);
    if (!end) end = line_time_ms_at_least(current_line.value_or(std::string_view{}), claim_start_ms, clock);
    // Adding 1 to the largest int64 would overflow, which is undefined. In the usual case, a start
    // of 10000 ms with a last readable line at 9500 ms ends at 10001 ms.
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
    // Only this line is consulted, not the buffered ones. If its time cannot be read, the
    // recording ends where it started, with a length of 0 ms.
    const std::int64_t end = log_line_utc_ms(line, *ctx.clock).value_or(claim.start_ms);
    seal(ctx, std::move(claim), end, std::move(lines), ClipKind::Pull, std::move(binding));
}

}  // namespace brindlex::watcher
