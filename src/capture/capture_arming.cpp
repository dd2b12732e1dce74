/*
 * Brings a helper process in line with what recording is wanted for now. Process-wide slots hold
 * the support, the wish and the starter, each behind its own mutex, and an atomic flag publishes
 * the armed state. HelperArming compares the wish, pending claims and unfinished seals with what
 * it last did, then starts, arms, disarms or stops the helper in that order. A claim passes
 * through the same reconcile step before its pull begins, and one that cannot begin is abandoned
 * with a cause.
 */
#include "capture/capture_arming.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "capture/capture_thread.hpp"
#include "capture/capture_transport.hpp"
#include "core/log.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kArmingTarget = "brindlex_lib::capture_client";
constexpr std::string_view kArmingClaimNotArmed = "the pull claim reached a capture session that was not armed";

Mutex<RecordingSupport>& support_slot() {
    static Mutex<RecordingSupport> value(std::in_place, RecordingSupport{false, {}, "Recording is not set up in this run."});
    return value;
}

Mutex<RecordingWish>& wish_slot() {
    static Mutex<RecordingWish> value;
    return value;
}

// A copy of HelperArming's armed_ that can be read without a lock; set_armed writes both.
std::atomic<bool>& armed_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

Mutex<CaptureHelperStarter>& starter_slot() {
    static Mutex<CaptureHelperStarter> value;
    return value;
}

// Preference 0 gives Economy and 2 gives High; 1 and any other number give Balanced.
CaptureQuality preferred_quality() {
    switch (lock_capture_preferences()->quality) {
        case 0: return CaptureQuality::Economy;
        case 2: return CaptureQuality::High;
        default: return CaptureQuality::Balanced;
    }
}

// The claim's words in a log line: "pull {id}" or "key {id}".
std::string_view claim_kind(const CaptureClaim& claim) { return claim.armed ? "key" : "pull"; }

}  // namespace

RecordingSupport detect_recording_support(const std::filesystem::path& program_dir, bool display) {
    RecordingSupport support;
    const std::filesystem::path helper = program_dir / kCaptureHelperProgram;
    struct stat info {};
    // An empty folder is ruled out first, since the bare helper name would otherwise be looked up
    // in the working directory. stat follows symbolic links, so a link to a regular executable
    // file counts as found.
    const bool found = !program_dir.empty() && ::stat(helper.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                       ::access(helper.c_str(), X_OK) == 0;
    if (!found) {
        support.reason =
            "Recording needs the brindlex-capture helper, which is not installed beside Brindlex. "
            "Reinstall Brindlex to record your pulls.";
        return support;
    }
    // Set before the display test, so a result that is unsupported for want of a display still
    // names the helper.
    support.helper = helper;
    if (!display) {
        support.reason =
            "Recording needs an X11 display (XWayland on a Wayland desktop), and this session has none.";
        return support;
    }
    support.supported = true;
    return support;
}

void set_recording_support(RecordingSupport support) { *support_slot().lock() = std::move(support); }

RecordingSupport recording_support() { return *support_slot().lock(); }

bool set_recording_wish(const RecordingWish& wish) {
    // One lock covers the comparison and the store, so of two callers setting the same new wish
    // only one is told that it changed.
    auto slot = wish_slot().lock();
    if (*slot == wish) return false;
    *slot = wish;
    return true;
}

RecordingWish recording_wish() { return *wish_slot().lock(); }

bool pull_recording_wanted() {
    // Both flags come from one copy, so they belong to the same wish. The session flag is left
    // out: it decides arming, not whether pulls are claimed.
    const RecordingWish wish = recording_wish();
    return wish.enabled && wish.game_running;
}

bool capture_helper_is_armed() { return armed_flag().load(); }

void install_capture_helper_starter(CaptureHelperStarter starter) { *starter_slot().lock() = std::move(starter); }

Status start_installed_capture_helper() {
    // The starter is copied out and the lock released before it runs, so a slow start does not
    // block the slot.
    CaptureHelperStarter starter = *starter_slot().lock();
    if (!starter) return fail("the capture helper is not installed");
    return starter();
}

CaptureIssue arm_refusal_issue(std::string_view code) {
    if (const auto known = classify_fault_code(code)) return *known;
    if (code == "wayland_window") return CaptureIssue::WaylandGameWindow;
    return CaptureIssue::PipelineUnavailable;
}

HelperArming::HelperArming(Clock& clock, CaptureHelperStarter starter)
    : clock_(clock), starter_(std::move(starter)) {}

// Clears the process-wide flag, which would otherwise outlive this object; no request goes to the
// helper.
HelperArming::~HelperArming() { set_armed(false); }

void HelperArming::set_armed(bool armed) {
    armed_ = armed;
    armed_flag().store(armed);
}

// The order matters: a loss is noted first so that armed_ is true only for a helper still held,
// and disarming comes before stopping because a stop needs armed_ to be false. Example: the game
// closes while one seal is in flight. Nothing is wanted, but busy is true, so the helper stays
// armed; the first call after the seal ends disarms and stops it in one pass.
void HelperArming::reconcile() {
    if (had_helper_ && !capture_helper_held()) note_lost_helper();
    const RecordingWish wish = recording_wish();
    const bool claim_pending = capture_arm_has_claim();
    const bool busy = claim_pending || seals_in_flight().load() > 0;
    const bool helper_wanted = wish.enabled && wish.game_running;
    // A waiting claim arms the helper without an active session, but not when recording is
    // disabled or no game runs. In that case it only keeps an already armed helper from being
    // disarmed.
    const bool arm_wanted = helper_wanted && (wish.session_active || claim_pending);
    const MonoTime now = clock_.mono();
    if (helper_wanted && !capture_helper_held() && attempt_due(now)) (void)start_helper(now);
    if (arm_wanted) {
        // If the start just above failed, it moved the next attempt past this now, so no arm is
        // tried in the same pass.
        if (!armed_ && capture_helper_held() && attempt_due(now)) (void)arm(now);
    } else if (armed_ && !busy) {
        disarm();
    }
    if (!helper_wanted && !busy && !armed_ && had_helper_) stop_helper();
    if (!armed_) return;
    convert_deferred_claim();
    // The clock is read again because starting or arming may have taken time since now was read.
    if (!last_status_ || clock_.mono() - *last_status_ >= kArmedStatusEvery) (void)status();
}

bool HelperArming::start_helper(MonoTime now) {
    // Only restarts after a failure are counted. With restarts at minutes 0, 1 and 2, a fourth is
    // refused until minute 10, when the first leaves the window. A refusal sets no retry time, so
    // each pass tests the budget again, and budget_warned_ keeps the log to one warning.
    if (failing_) {
        while (!restarts_.empty() && now - restarts_.front() >= kHelperRestartWindow) restarts_.pop_front();
        if (restarts_.size() >= kHelperRestartLimit) {
            if (!budget_warned_) {
                BRX_WARN(kArmingTarget,
                         "the capture helper failed {} times in {} minutes; no new one starts until {} minutes "
                         "after the first of them",
                         restarts_.size(), kHelperRestartWindow.count(), kHelperRestartWindow.count());
                budget_warned_ = true;
            }
            set_capture_issue(CaptureIssue::HelperUnavailable);
            return false;
        }
        // Counted before the attempt, so a start that fails uses up the budget too.
        restarts_.push_back(now);
    }
    Status started = starter_ ? starter_() : start_installed_capture_helper();
    if (!started) {
        BRX_WARN(kArmingTarget, "could not start the capture helper: {}", started.error().full());
        fail_attempt(CaptureIssue::HelperUnavailable, now);
        return false;
    }
    had_helper_ = true;
    BRX_INFO(kArmingTarget, "capture helper {} started", capture_helper_pid());
    return true;
}

bool HelperArming::arm(MonoTime now) {
    // Set even if the arm fails, so a held helper that this object did not start is also noticed
    // when lost and stopped when no longer wanted.
    had_helper_ = true;
    const ArmRequest request{kArmPreRoll.count(), kArmTargetFps, preferred_quality()};
    auto reply = helper_request(CaptureRequestV1{request});
    if (!reply) {
        BRX_WARN(kArmingTarget, "capture helper could not be armed: {}", reply.error().full());
        fail_attempt(CaptureIssue::CaptureInterrupted, now);
        return false;
    }
    if (reply->tag() == CaptureResponseTag::Error) {
        const auto& error = std::get<RpcError>(reply->value);
        BRX_WARN(kArmingTarget, "capture helper refused to arm: {} ({})", error.message, error.code);
        fail_attempt(arm_refusal_issue(error.code), now);
        return false;
    }
    if (reply->tag() != CaptureResponseTag::Ok) {
        BRX_WARN(kArmingTarget, "capture arm returned an unexpected response: {}", capture_response_diagnostic(*reply));
        fail_attempt(CaptureIssue::PipelineUnavailable, now);
        return false;
    }
    set_armed(true);
    // A successful arm ends the failure state but leaves restarts_ alone, so a helper that keeps
    // arming and then dying still runs into the limit.
    failing_ = false;
    budget_warned_ = false;
    next_attempt_.reset();
    // Counts as a status just received, which puts the first poll a full interval after the arm.
    last_status_ = now;
    watch_ = NoFramesWatch{};
    clear_capture_issue();
    BRX_INFO(kArmingTarget, "capture armed: {} ms pre-roll at {} fps, {} quality", request.pre_roll_ms,
             request.target_fps, to_text(request.quality));
    return true;
}

void HelperArming::fail_attempt(CaptureIssue issue, MonoTime now) {
    set_capture_issue(issue);
    failing_ = true;
    // Starts and arms share this time, so a failed arm also holds back the next start.
    next_attempt_ = now + kArmRetryAfter;
}

void HelperArming::note_lost_helper() {
    BRX_WARN(kArmingTarget, "the capture helper stopped; a new one starts at the next arm");
    had_helper_ = false;
    set_armed(false);
    // Makes the next start count as a restart. No retry delay is added, so a helper lost while
    // armed can be replaced in the same reconcile pass.
    failing_ = true;
    last_status_.reset();
    set_capture_issue(CaptureIssue::CaptureInterrupted);
}

void HelperArming::disarm() {
    // Cleared before the request, so this side counts as disarmed whatever the reply; the reply
    // decides only what is logged.
    set_armed(false);
    // Without this, a claim deferred during this arming could be turned into a recording by a
    // later one.
    drop_deferred_capture_claim();
    auto reply = helper_request(CaptureRequestV1{DisarmRequest{}});
    if (!reply) {
        BRX_WARN(kArmingTarget, "capture not disarmed: {}", reply.error().full());
    } else if (reply->tag() == CaptureResponseTag::Error) {
        const auto& error = std::get<RpcError>(reply->value);
        BRX_WARN(kArmingTarget, "capture not disarmed: {} was rejected: {} ({})", "capture disarm", error.message,
                 error.code);
    } else if (reply->tag() != CaptureResponseTag::Ok) {
        BRX_WARN(kArmingTarget, "capture not disarmed: {} returned an unexpected response: {}", "capture disarm",
                 capture_response_diagnostic(*reply));
    } else {
        BRX_INFO(kArmingTarget, "capture disarmed");
    }
    last_status_.reset();
}

void HelperArming::stop_helper() {
    BRX_INFO(kArmingTarget, "stopping the capture helper: recording is not wanted now");
    // Cleared first, so the next reconcile does not take the intended exit for a lost helper.
    had_helper_ = false;
    shut_down_capture_helper(clock_);
}

void HelperArming::convert_deferred_claim() {
    std::optional<CaptureClaim> made;
    std::optional<CaptureSessionBinding> session;
    {
        // The deferred claim stays in its slot until the arm state holds the
        // key's claim: a key's end, which drops the deferred claim before it
        // takes the arm state's, then finds the claim and seals it.
        auto deferred = lock_deferred_capture_claim();
        if (!deferred->claim) return;
        auto state = lock_capture_arm_state();
        // A claim of the key's own (a boss) goes first; the deferred one waits.
        if (state->claim) return;
        DeferredClaim joined = std::move(*deferred->claim);
        // Moving from the value leaves the optional engaged, so it is reset explicitly; otherwise
        // the same key would be claimed again.
        deferred->claim.reset();
        CaptureClaim claim;
        claim.recording_id = uuid_v4();
        // A dungeon name "Mists" with key number 12 gives "Mists +12".
        claim.encounter_label = fmt::format("{} +{}", joined.dungeon_name, joined.key_number);
        claim.pull_identity = PullIdentity{*joined.binding.client_session_id, 0, 8, 0};
        claim.start_ms = joined.time_ms;
        // Makes begin_pull ask for a whole-run clip that is correlated with the challenge mode
        // start.
        claim.armed = true;
        state->claim = claim;
        made = std::move(claim);
        session = std::move(joined.binding);
    }
    {
        // Both claim locks are released by now, so neither is held while the session state is
        // locked or the helper is asked. The id is added to the session's list only while it has
        // no remote id.
        auto binding = session->state->lock();
        if (!binding->remote_session_id) binding->recording_ids.push_back(made->recording_id);
    }
    BRX_INFO(kArmingTarget, "capture claims the key joined midway as {} from now on", made->recording_id);
    begin_pull(*made, session);
}

void HelperArming::claim(ClaimCommand& command) {
    if (!command.claim) return;
    const CaptureClaim claim = *command.claim;
    if (command.restart_stale_helper) {
        if (auto restarted = restart_stale_capture_helper(); !restarted) {
            const std::string cause = restarted.error().full();
            abandon_capture_claim(claim.recording_id, claim.encounter_label, cause);
            BRX_WARN(kArmingTarget, "capture could not reset stale pull before {}: {}", claim.recording_id, cause);
            return;
        }
        BRX_INFO(kArmingTarget, "capture restarted a stale helper before claiming {}", claim.recording_id);
        // Forgets the replaced helper by hand, so the reconcile below neither reports it as lost
        // nor takes the new one for armed.
        had_helper_ = false;
        set_armed(false);
    }
    // Arms at once if an attempt is due. A claim that arrives 10 seconds after a failed arm finds
    // the next attempt still 20 seconds away, stays unarmed and is abandoned below.
    reconcile();
    if (!armed_) {
        abandon_capture_claim(claim.recording_id, claim.encounter_label, std::string(kArmingClaimNotArmed));
        BRX_WARN(kArmingTarget, "capture could not claim pull {}: recording buffer was not armed", claim.recording_id);
        return;
    }
    begin_pull(claim, command.capture_session);
}

void HelperArming::begin_pull(const CaptureClaim& claim, const std::optional<CaptureSessionBinding>& session) {
    BeginPullRequest begin;
    begin.recording_id = claim.recording_id;
    // Stays empty when there is no session or the session has no remote id yet; the pull begins
    // either way.
    if (session) begin.session_id = session->state->lock()->remote_session_id;
    begin.encounter_idx = static_cast<std::int32_t>(claim.pull_identity.pull_index);
    begin.encounter_label = claim.encounter_label;
    begin.fight_start_utc_ms = claim.start_ms;
    begin.correlation_source =
        claim.armed ? CorrelationSource::CombatLogChallengeModeStart : CorrelationSource::CombatLogEncounterStart;
    begin.uncertainty_ms = kClaimUncertaintyMs;
    begin.clip_scope = claim.armed ? ClipScope::Run : ClipScope::Pull;

    auto reply = helper_request(CaptureRequestV1{begin});
    // Each failing branch fills in the cause and falls through to the single abandon at the end;
    // only an Ok reply returns before it.
    std::string cause;
    if (!reply) {
        cause = reply.error().full();
        BRX_WARN(kArmingTarget, "capture could not begin {} {}: {}", claim_kind(claim), claim.recording_id, cause);
    } else if (reply->tag() == CaptureResponseTag::Error) {
        const auto& error = std::get<RpcError>(reply->value);
        cause = error.message;
        BRX_WARN(kArmingTarget, "capture refused to begin {} {}: {} ({})", claim_kind(claim), claim.recording_id,
                 error.message, error.code);
    } else if (reply->tag() != CaptureResponseTag::Ok) {
        cause = fmt::format("unexpected capture response: {}", capture_response_diagnostic(*reply));
        BRX_WARN(kArmingTarget, "unexpected reply beginning {}: {}", claim.recording_id,
                 capture_response_diagnostic(*reply));
    } else {
        BRX_INFO(kArmingTarget, "capture began {} {}: {}", claim_kind(claim), claim.recording_id,
                 claim.encounter_label);
        return;
    }
    abandon_capture_claim(claim.recording_id, claim.encounter_label, cause);
}

std::optional<StatusResponse> HelperArming::status() {
    if (!armed_ && seals_in_flight().load() == 0) return std::nullopt;
    // Stamped before the request, so a helper that fails to answer is asked again after the usual
    // interval and not on every pass.
    last_status_ = clock_.mono();
    auto reply = helper_request(CaptureRequestV1{StatusRequest{}});
    if (!reply || reply->tag() != CaptureResponseTag::Status) return std::nullopt;
    StatusResponse status = std::get<StatusResponse>(std::move(reply->value));
    // The time is taken after the reply, so the watch sees when the status arrived and not when it
    // was requested.
    observe_capture_status(watch_, status, clock_.mono());
    return status;
}

// had_helper_ stays set, because the process may still be running: its loss must still be noticed,
// and reconcile may still have to stop it.
void HelperArming::disarmed() {
    set_armed(false);
    last_status_.reset();
}

void HelperArming::stopped() {
    // With the helper gone on purpose, leaving this set would make the next reconcile report a
    // lost helper and raise a capture issue.
    had_helper_ = false;
    set_armed(false);
    last_status_.reset();
}

}  // namespace brindlex::capture
