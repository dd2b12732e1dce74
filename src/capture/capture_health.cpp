/*
 * Turns the helper's status replies into one current capture issue, kept in a record with its own
 * lock. Each reply first updates the caller's NoFramesWatch, which times how long a presentable
 * window has given no frames, and then sets, clears or leaves the issue. The watch has no lock of
 * its own and carries the timing from one reply to the next, so the same one must be passed each
 * time.
 */
#include "capture/capture_health.hpp"

#include <array>

#include "core/log.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kHealthLogTarget = "brindlex_lib::capture_client";
constexpr std::array<std::string_view, 9> kCaptureIssueNames = {
    "helperUnavailable",  "wowWindowUnavailable", "multipleWowWindows", "pipelineUnavailable", "captureInterrupted",
    "noHardwareEncoder", "encoderUnavailable",    "lowDiskSpace",       "noFramesCaptured"};
// The state names of the no-frames warning.
constexpr std::array<std::string_view, 6> kHealthStateNames = {"Disabled", "Armed",      "Buffering",
                                                               "Active",   "Finalizing", "Faulted"};

Mutex<CaptureHealth>& health_record() {
    static Mutex<CaptureHealth> record;
    return record;
}

bool capturing(HelperCaptureState state) {
    return state == HelperCaptureState::Buffering || state == HelperCaptureState::Active ||
           state == HelperCaptureState::Finalizing;
}

// Both instants known and the later at least 20 s after the first (a later
// instant that lies before the first does not count).
bool no_frames_for_long(const std::optional<MonoTime>& since, const std::optional<MonoTime>& until) {
    return since && until && *until >= *since && *until - *since >= kNoFramesAfter;
}

}  // namespace

std::string_view to_text(CaptureIssue value) { return kCaptureIssueNames[static_cast<std::size_t>(value)]; }

Mutex<CaptureHealth>::Guard lock_capture_health() { return health_record().lock(); }

void set_capture_issue(CaptureIssue code) { lock_capture_health()->issue = CaptureHealthIssue{true, code}; }

void clear_capture_issue() { lock_capture_health()->issue.reset(); }

CaptureHealth read_capture_health() { return *lock_capture_health(); }

std::optional<CaptureIssue> classify_fault_code(std::string_view fault_code) {
    if (fault_code == "low_disk_space") return CaptureIssue::LowDiskSpace;
    if (fault_code == "no_hardware_encoder") return CaptureIssue::NoHardwareEncoder;
    if (fault_code == "encoder_unavailable") return CaptureIssue::EncoderUnavailable;
    return std::nullopt;
}

void observe_capture_status(NoFramesWatch& watch, const StatusResponse& status, MonoTime now) {
    // Judged by the previous reply's time, so it must run before last_status is overwritten. With
    // since at 0 s and replies at 19 s and 21 s, the reply at 21 s finds 19 s here and warns; one
    // at 25 s finds 21 s and stays quiet.
    const bool already_reported = no_frames_for_long(watch.since, watch.last_status);
    // A reply earlier than the last one counts as recent.
    const bool recent = watch.last_status && (now <= *watch.last_status || now - *watch.last_status <= kNoFramesGap);
    watch.last_status = now;

    // Dropped frames count as frames that arrived, and an unknown target_presentable does not
    // count as presentable; either ends the stretch.
    const bool watched = capturing(status.state) && !status.recoverable_error && status.frames_captured == 0 &&
                         status.frames_dropped == 0 && status.target_presentable == std::optional<bool>(true);
    bool no_frames = false;
    if (!watched) {
        watch.since.reset();
    } else {
        // After a gap above kNoFramesGap the silent time is not counted: replies at 0 s and 16 s
        // start the stretch again at 16 s.
        if (!watch.since || !recent) watch.since = now;
        no_frames = no_frames_for_long(watch.since, now);
    }
    if (no_frames && !already_reported) {
        BRX_WARN(kHealthLogTarget,
                 "capture is {} on a visible WoW window but has received no frames for {}s (buffered {} ms, encoder "
                 "{}); exclusive fullscreen is the usual cause",
                 kHealthStateNames[static_cast<std::size_t>(status.state)], kNoFramesAfter.count(), status.buffered_ms,
                 status.encoder_name ? fmt::format("Some({:?})", *status.encoder_name) : std::string("None"));
    }

    if (status.recoverable_error) {
        std::optional<CaptureIssue> code;
        if (status.fault_code) code = classify_fault_code(*status.fault_code);
        // A missing or unknown fault code still yields an issue, chosen by whether the helper
        // named an encoder.
        if (!code) code = status.encoder_name ? CaptureIssue::CaptureInterrupted : CaptureIssue::PipelineUnavailable;
        set_capture_issue(*code);
    } else if (capturing(status.state)) {
        if (no_frames) {
            set_capture_issue(CaptureIssue::NoFramesCaptured);
        } else {
            // Removes whatever issue stands, not only NoFramesCaptured, so an earlier LowDiskSpace
            // ends with the first fault-free reply in a capturing state.
            clear_capture_issue();
        }
    }
}

Json serialize_capture_status(const CaptureStatus& status) { return write_status_response(status); }

}  // namespace brindlex::capture
