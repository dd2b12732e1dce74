// When the capture helper runs and records: whether recording can run here
// at all, what the program wants of it now, and the capture thread's side
// of it (starting and greeting a helper, arming and disarming it, beginning
// a claimed pull, the restarts after a lost helper).
//
// The decisions (docs/ARCHITECTURE.md, "Recording pulls"):
// - a helper runs while `recordPulls` is on where recording can run (the
//   helper found beside the program, an X11 display) and a game client runs:
//   it is started and greeted then;
// - it is armed (encoding its pre-roll ring) only while the watcher follows
//   a raid, dungeon or key session, or while a claim waits; it is disarmed
//   when none does and no seal is pending, and stopped when it is not wanted;
// - a claim (made by the watcher at a boss encounter's start, or at a key's
//   start for a whole-key clip) arms the helper when it is not, then begins
//   the pull; a claim that cannot be begun ends as an incomplete replay;
// - a helper that exits or stops answering is started again at the next arm,
//   at most three times in ten minutes; the health record says why not.
//
// The wish is set by the setup step's coaching capture watch once a second
// (app/coaching_capture); only the capture thread talks to the helper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "capture/capture_client.hpp"
#include "capture/capture_health.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

// What an arm asks for: 10 s of pre-roll at 30 frames a second, in the
// quality of the capture preferences.
inline constexpr std::chrono::milliseconds kArmPreRoll{10'000};
inline constexpr std::uint32_t kArmTargetFps = 30;
// How far off a fight's start taken from a combat-log line may be.
inline constexpr std::int64_t kClaimUncertaintyMs = 50;
// Starts of a new helper after a failure, within the window.
inline constexpr std::size_t kHelperRestartLimit = 3;
inline constexpr std::chrono::minutes kHelperRestartWindow{10};
// An armed helper is asked for its status at least this often.
inline constexpr std::chrono::seconds kArmedStatusEvery{5};
// After a failed start or arm, the next try waits this long.
inline constexpr std::chrono::seconds kArmRetryAfter{30};

// The helper's program name, beside the program's own executable.
inline constexpr const char* kCaptureHelperProgram = "brindlex-capture";

// Whether recording can run on this machine in this run, and why not.
struct RecordingSupport {
    bool supported = false;
    // The helper program, when it was found.
    std::filesystem::path helper;
    // Empty when supported: one sentence for the player.
    std::string reason;
};

// The helper "brindlex-capture" as a regular executable file in
// `program_dir`, and an X11 display (`display`: DISPLAY names one).
RecordingSupport detect_recording_support(const std::filesystem::path& program_dir, bool display);
// The process-wide support: not supported ("Recording is not set up in this
// run.") until start-up sets it.
void set_recording_support(RecordingSupport support);
RecordingSupport recording_support();

// What the program wants of recording now.
struct RecordingWish {
    // `recordPulls` is on and recording can run here.
    bool enabled = false;
    // A game client runs.
    bool game_running = false;
    // The watcher follows a raid, dungeon or key session.
    bool session_active = false;
    friend bool operator==(const RecordingWish&, const RecordingWish&) = default;
};

// Sets the wish; true when it changed.
bool set_recording_wish(const RecordingWish& wish);
RecordingWish recording_wish();
// The watcher claims pulls while recording is enabled and a game runs.
bool pull_recording_wanted();
// Whether the helper is armed (the capture thread sets it).
bool capture_helper_is_armed();

// Starts a helper into the helper slot and greets it (`hello`); fails with
// the reason otherwise, leaving the slot empty.
using CaptureHelperStarter = std::function<Status()>;
// The starter the capture thread uses when its environment names none
// (start-up installs the launcher of the helper it found).
void install_capture_helper_starter(CaptureHelperStarter starter);
// Runs the installed starter; "the capture helper is not installed" without one.
Status start_installed_capture_helper();

// The issue an `error` reply to `arm` stands for, by its code: the fault
// codes of the status replies, "wayland_window" (the game is drawn natively
// on Wayland), else "pipelineUnavailable".
CaptureIssue arm_refusal_issue(std::string_view code);

// The capture thread's side: owned by the thread, used only there.
class HelperArming {
public:
    // `starter` empty: the installed one.
    HelperArming(Clock& clock, CaptureHelperStarter starter);
    ~HelperArming();
    HelperArming(const HelperArming&) = delete;
    HelperArming& operator=(const HelperArming&) = delete;

    // Brings the helper in line with the wish: notes a helper that went
    // away, arms or disarms, stops a helper no longer wanted, turns a
    // deferred claim into a whole-key claim once armed, and asks an armed
    // helper for its status when one is due. Called before each wait of the
    // thread and after each command.
    void reconcile();

    // A claim reached the thread (the watcher stored it in the arm state):
    // a stale helper is restarted when asked, the helper armed when it is
    // not, then the pull begun; a claim that cannot be begun is abandoned as
    // an incomplete replay with its cause.
    void claim(ClaimCommand& command);

    // The helper's status while it is armed or a seal is in flight (none
    // otherwise, without a request); a reply updates the no-frames watch and
    // the health. A failed request or another reply gives none.
    std::optional<StatusResponse> status();

    // The helper was disarmed (the Disarm command) or stopped (the Shutdown
    // command): nothing of it is held any more by this side.
    void disarmed();
    void stopped();

private:
    bool attempt_due(MonoTime now) const { return !next_attempt_ || now >= *next_attempt_; }
    bool start_helper(MonoTime now);
    bool arm(MonoTime now);
    void fail_attempt(CaptureIssue issue, MonoTime now);
    void note_lost_helper();
    void disarm();
    void stop_helper();
    void convert_deferred_claim();
    void begin_pull(const CaptureClaim& claim, const std::optional<CaptureSessionBinding>& session);
    void set_armed(bool armed);

    Clock& clock_;
    CaptureHelperStarter starter_;
    // This side armed or started the helper the slot holds.
    bool had_helper_ = false;
    bool armed_ = false;
    // Since the last failure (until an arm succeeds), a start is a restart.
    bool failing_ = false;
    bool budget_warned_ = false;
    std::deque<MonoTime> restarts_;
    std::optional<MonoTime> next_attempt_;
    std::optional<MonoTime> last_status_;
    NoFramesWatch watch_;
};

}  // namespace brindlex::capture
