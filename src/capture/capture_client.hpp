// The process-wide capture state that the rest of the program hands to the
// capture side: the capture preferences (the recording quality), the capture
// arm state with its pending capture claim, the deferred capture claim, the
// arm-wanted flag the capture thread reads, the commands of the capture
// thread's queue (capture_thread.hpp) and the count of seals in flight.
//
// Both claim slots are plain locked slots with take-out operations and no
// owner object. The watcher stores a claim in the arm state at a boss
// encounter's start (or a key's start, for a whole-key clip) and notes a
// deferred claim when it joins a key midway (capture_arming.hpp); the takes
// below keep the semantics their callers rely on.
//
// Each slot has exactly one lock. The takers take and release the deferred
// claim before they lock the arm state; only the capture thread, turning a
// deferred claim into the arm state's claim, locks the arm state while it
// holds the deferred claim (so a key's end cannot slip in between). The
// locks are held for a copy or a move only, never while waiting on anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_manifest.hpp"
#include "capture/capture_response.hpp"
#include "capture/capture_session_binding.hpp"
#include "capture/reply_channel.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace brindlex::capture {

// Recording quality codes: 0 economy, 1 balanced, 2 high.
struct CapturePreferences {
    std::uint8_t quality = 1;
};

// Blocks until it holds the process-wide capture preferences lock.
Mutex<CapturePreferences>::Guard lock_capture_preferences();

// Which pull a claim records: four values that the seal hands on unchanged.
struct PullIdentity {
    std::string client_session_id;
    std::int32_t encounter_id = 0;
    std::int32_t difficulty_id = 0;
    std::uint32_t pull_index = 0;
    friend bool operator==(const PullIdentity&, const PullIdentity&) = default;
};

// The pull recording that a pull has claimed and that waits to be sealed.
struct CaptureClaim {
    std::string recording_id;
    // Written into an incomplete-replay receipt; dropped when the claim is
    // taken for sealing.
    std::string encounter_label;
    PullIdentity pull_identity;
    // Start of the claimed pull, Unix ms (the fight's start the helper ties
    // to the video); a seal never ends before this + 1.
    std::int64_t start_ms = 0;
    // The claim covers a whole key rather than one pull (the flag byte the
    // line processor reads); only such a claim is taken by
    // `take_armed_capture_claim`.
    bool armed = false;
};

struct CaptureArmState {
    std::optional<CaptureClaim> claim;
};

// What a seal needs of a taken claim.
struct TakenCaptureClaim {
    std::string recording_id;
    PullIdentity pull_identity;
    std::int64_t start_ms = 0;
    friend bool operator==(const TakenCaptureClaim&, const TakenCaptureClaim&) = default;
};

// A claim noted while attaching to a Mythic+ key already in progress. Its
// contents are never used: takers drop it.
struct DeferredClaim {
    std::string dungeon_name;
    CaptureSessionBinding binding;
    std::int64_t time_ms = 0;
    std::uint32_t key_number = 0;
};

struct DeferredCaptureClaim {
    std::optional<DeferredClaim> claim;
};

// The guards of the two process-wide slots (made on first use).
Mutex<CaptureArmState>::Guard lock_capture_arm_state();
Mutex<DeferredCaptureClaim>::Guard lock_deferred_capture_claim();

// Takes the pending claim out (the slot becomes empty), or nothing.
std::optional<TakenCaptureClaim> take_capture_claim();
// The same, but only a claim whose armed flag is set; any other claim stays.
std::optional<TakenCaptureClaim> take_armed_capture_claim();
// Takes the deferred claim out and drops it.
void drop_deferred_capture_claim();

// Whether the capture arm state holds a pending capture claim.
bool capture_arm_has_claim();

// The armed flag of the pending capture claim (false when none is pending).
bool capture_arm_claim_flag();

// A pull recording to seal: what the session lifecycle hands the capture
// thread at the end of a pull.
struct SealCommand {
    std::string recording_id;
    // The pull's buffered combat-log lines, in log order.
    std::vector<std::string> lines;
    // The session's binding; a seal without one stores no live session id.
    std::optional<CaptureSessionBinding> capture_session;
    // Unix ms; the fight's start is the replay events' time origin.
    std::int64_t fight_end_utc_ms = 0;
    std::int64_t fight_start_utc_ms = 0;
    ClipScope clip_scope = ClipScope::Pull;
};

// The commands of the capture thread's queue, in their order. Those with an
// answer carry the sending end of a reply channel of their own; a command
// that is dropped drops it too, which closes the channel.
// Nothing: the thread only wakes.
struct WakeCommand {};
// Recomputes `capture_arm_wanted`.
struct RefreshArmCommand {};
// Drops the deferred claim and asks the helper to disarm: success, or the
// error.
struct DisarmCommand {
    ReplyChannel<Status>::Sender reply;
};
// A claim that reached the thread: the helper is armed when it is not, then
// the pull begun; a claim that cannot be begun ends as an incomplete replay.
// With `restart_stale_helper` a helper still held is stopped first. The
// session's binding gives the pull's live session id when it is known.
struct ClaimCommand {
    std::unique_ptr<CaptureClaim> claim;
    bool restart_stale_helper = false;
    std::optional<CaptureSessionBinding> capture_session;
};
// The helper's status, or none.
struct StatusCommand {
    ReplyChannel<std::optional<StatusResponse>>::Sender reply;
};
// Stops the helper and ends the thread; the answer is an acknowledgement.
struct ShutdownCommand {
    ReplyChannel<std::monostate>::Sender reply;
};

using CaptureCommand = std::variant<WakeCommand, RefreshArmCommand, DisarmCommand, ClaimCommand, SealCommand,
                                    StatusCommand, ShutdownCommand>;

// Seal commands sent and not yet handled: the sender adds one before it
// sends (and takes it back when the send fails), the capture thread takes
// it back once the seal is done. Read without a lock.
std::atomic<std::uint64_t>& seals_in_flight();

// The process-wide arm-wanted flag: written with one atomic exchange, read by
// the capture thread.
std::atomic<bool>& capture_arm_wanted();

// Sets `capture_arm_wanted` to whether a claim is pending (read under the
// arm-state lock, stored after its release).
void refresh_capture_arm_wanted();

}  // namespace brindlex::capture
