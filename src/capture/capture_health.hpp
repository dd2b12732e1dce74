// Whether recording works, and why not: the process-wide capture health
// record (one current issue or none), its issue codes, and how the capture
// thread derives it from the helper's status replies (fault codes and the
// watch for a visible game window that gives no frames). The pages read the
// health through `recording_readiness`, the status itself through
// `capture_status` and the JSON form here.
//
// The capture thread is the only writer; readers take the record's own lock
// for one copy. Besides the status replies, the thread's arming sets the
// issues of a helper that cannot start, stopped, or refused to arm
// (capture_arming.hpp), and a successful arm clears them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "capture/capture_response.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace brindlex::capture {

// In this order: helperUnavailable, wowWindowUnavailable, multipleWowWindows,
// pipelineUnavailable, captureInterrupted, noHardwareEncoder,
// encoderUnavailable, lowDiskSpace, noFramesCaptured, and, on Linux,
// waylandGameWindow (the game draws its window natively on Wayland, out of
// reach of X11 capture).
enum class CaptureIssue : std::uint8_t {
    HelperUnavailable,
    WowWindowUnavailable,
    MultipleWowWindows,
    PipelineUnavailable,
    CaptureInterrupted,
    NoHardwareEncoder,
    EncoderUnavailable,
    LowDiskSpace,
    NoFramesCaptured,
    WaylandGameWindow,
};
// The page's name of an issue ("lowDiskSpace").
std::string_view to_text(CaptureIssue value);

struct CaptureHealthIssue {
    bool retryable = true;
    CaptureIssue code = CaptureIssue::HelperUnavailable;
    friend bool operator==(const CaptureHealthIssue&, const CaptureHealthIssue&) = default;
};

// The current issue, none when recording is healthy (the start).
struct CaptureHealth {
    std::optional<CaptureHealthIssue> issue;
    friend bool operator==(const CaptureHealth&, const CaptureHealth&) = default;
};

Mutex<CaptureHealth>::Guard lock_capture_health();
// The health becomes a retryable issue with `code`.
void set_capture_issue(CaptureIssue code);
// The health becomes no issue.
void clear_capture_issue();
// A copy of the health record.
CaptureHealth read_capture_health();

// "low_disk_space", "no_hardware_encoder" and "encoder_unavailable" (exact
// case and length) give their issues; any other code none.
std::optional<CaptureIssue> classify_fault_code(std::string_view fault_code);

// When a visible window was first seen giving no frames, and when the last
// status reply was handled (monotonic).
struct NoFramesWatch {
    std::optional<MonoTime> since;
    std::optional<MonoTime> last_status;
};

inline constexpr std::chrono::seconds kNoFramesAfter{20};
// A longer gap between two replies starts the count again.
inline constexpr std::chrono::seconds kNoFramesGap{15};

// Folds one status reply handled at `now` into the watch and then into the
// health record: a fault sets its issue; in a capturing state (buffering,
// active, finalizing) 20 s of a presentable window without frames sets
// "noFramesCaptured" (warned once per stretch), anything else clears the
// issue; other states leave it as it is.
void observe_capture_status(NoFramesWatch& watch, const StatusResponse& status, MonoTime now);

// The helper status as the pages receive it ("CaptureStatus"): the eleven
// keys in order, absent values as null.
using CaptureStatus = StatusResponse;
Json serialize_capture_status(const CaptureStatus& status);

}  // namespace brindlex::capture
