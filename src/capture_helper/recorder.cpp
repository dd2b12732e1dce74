/*
 * Keeps a rolling recording of the game's window and cuts clips for pulls out of it. Capture
 * events choose the window and start a pipeline, whose fragment events fill `segments_`;
 * background work then hashes each file and marks it closed. A pull owns no video: it is a set of
 * times over the shared segments, and `seal` names those it overlaps and moves their files out of
 * the ring. `service` drives all this and must be called again and again, since background jobs
 * return closures that it runs. It prunes last, once the ready pulls are sealed.
 */
#include "capture_helper/recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gst/gst.h>

#include "capture_helper/attempt_journal.hpp"
#include "capture_helper/capture_environment.hpp"
#include "capture_helper/mp4_duration.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"

namespace brindlex::capture_helper {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_capture::recorder";
constexpr std::int64_t kRecorderNsPerMs = 1'000'000;
// How long a pipeline may take to finish its open segment.
constexpr std::int64_t kPipelineFinishNs = 3'000'000'000;
// An ending pull whose last segment has not closed this long after its
// post-roll is sealed with what is there (the program waits 12 s past it).
constexpr std::int64_t kSealGiveUpNs = 6'000'000'000;
// Markers are seen at once through the folder's watch; the scan catches
// what a watch can miss (a full event queue).
constexpr std::int64_t kMarkerScanIntervalNs = 30'000'000'000;
// The stalls of the capture near the fight's start that the tie's
// uncertainty takes in.
constexpr std::int64_t kTieStallReachNs = 1'000'000'000;
constexpr std::size_t kSegmentHashPiece = 1 << 20;

std::int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The wall clock minus the monotonic one, read back to back.
std::int64_t wall_minus_mono_now() {
    // The wall clock is compared with the midpoint of two monotonic reads, which halves the error
    // if the thread is held up in between: reads of 1000 and 1040 around a wall time of 5000 give
    // 3980.
    const std::int64_t mono_before = monotonic_ns();
    const std::int64_t wall = realtime_ns();
    const std::int64_t mono_after = monotonic_ns();
    return wall - (mono_before + (mono_after - mono_before) / 2);
}

capture::CaptureResponseV1 recorder_error(std::string code, std::string message) {
    return capture::CaptureResponseV1{capture::RpcError{std::move(code), std::move(message)}};
}

capture::CaptureResponseV1 recorder_ok() { return capture::CaptureResponseV1{capture::OkResponse{}}; }

// A file that cannot be measured counts as 0 bytes, so the totals built from this need no error
// path.
std::uint64_t file_bytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

Result<FinishedSegmentFile> finish_segment_file(const fs::path& path) {
    // `O_NOFOLLOW` refuses a symbolic link as the last part of the path, and the check below
    // refuses anything but a regular file, so only a file lying in the ring itself is hashed.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    // One pass: hashed, and kept for its index (a segment is a few MB).
    std::string contents;
    // The size is only a hint for the allocation; the size reported is that of the bytes actually
    // read and hashed.
    contents.reserve(static_cast<std::size_t>(st.st_size));
    Sha256Hasher hasher;
    std::vector<char> piece(kSegmentHashPiece);
    for (;;) {
        const ssize_t n = ::read(file.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        const std::string_view got(piece.data(), static_cast<std::size_t>(n));
        hasher.update(got);
        contents.append(got);
    }
    // `fsync` acts on the file and not just on this descriptor, so it also flushes what the
    // pipeline wrote through its own. A segment whose flush fails is never marked closed, and so
    // no clip names it.
    if (::fsync(file.get()) != 0) return fail(errno_text(errno));
    if (contents.empty()) return fail("the segment is empty");
    return FinishedSegmentFile{contents.size(), to_hex(hasher.finish()), mp4_video_duration_ns(contents)};
}

// Half the pre-roll, held between 2 and 4 seconds: a pre-roll of 6000 ms gives 3 s, 1000 ms gives
// 2 s and 10000 ms gives 4 s.
std::int64_t segment_length_ns(std::int64_t pre_roll_ms) {
    return std::clamp<std::int64_t>(pre_roll_ms / 2, 2000, 4000) * kRecorderNsPerMs;
}

// The pre-roll plus a reserve of the same length, at least 2 s: 10000 ms keeps 20 s and 1000 ms
// keeps 3 s. The reserve leaves time for a pull to be announced after its fight began, before the
// start of its pre-roll is pruned. A negative pre-roll counts as 0.
std::int64_t ring_length_ns(std::int64_t pre_roll_ms) {
    const std::int64_t pre_roll = std::max<std::int64_t>(pre_roll_ms, 0);
    return (pre_roll + std::max<std::int64_t>(pre_roll, 2000)) * kRecorderNsPerMs;
}

Recorder::Recorder(HelperFolders folders, std::string device_id)
    : folders_(std::move(folders)), device_id_(std::move(device_id)) {}

// The deadline is already reached, so pipelines still closing are halted without a wait. After an
// earlier `finish` there are none left to close.
Recorder::~Recorder() { finish(monotonic_ns()); }

void Recorder::prepare_folders() {
    std::error_code ec;
    fs::create_directories(folders_.app_support, ec);
    // Recordings of the player's screen: closed to other users.
    for (const auto& folder : {folders_.videos, folders_.ring}) {
        if (auto made = ensure_private_dir(folder); !made) {
            BRX_WARN(kTarget, "the video folder {} is not usable: {}", folder.string(), made.error().full());
        }
    }
    // Segments are known only in memory, so files an earlier run left in the ring belong to
    // nothing and are removed.
    for (const auto& entry : fs::directory_iterator(folders_.ring, ec)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
    // The watch is set before the folder is scanned: a marker that appears in between is then seen
    // by one or the other.
    watch_video_folder();
    honour_delete_markers();
    // Counted after the markers are honoured, so the total starts without the files just deleted.
    // From here on it is kept by adding in `seal` and subtracting where files are removed.
    kept_bytes_ = 0;
    for (const auto& entry : fs::directory_iterator(folders_.videos, ec)) {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && entry.path().extension() == ".mp4") kept_bytes_ += file_bytes(entry.path());
    }
    next_marker_scan_ns_ = monotonic_ns() + kMarkerScanIntervalNs;
}

// Everything that can refuse comes before `armed_` is replaced, so a refused request leaves an
// earlier arming in force. Arming again is allowed at any time and is also what clears a fault.
capture::CaptureResponseV1 Recorder::arm(const capture::ArmRequest& request) {
    if (request.pre_roll_ms < 0 || request.pre_roll_ms > kMaxPreRollMs) {
        return recorder_error("bad_request", fmt::format("The pre-roll must lie between 0 and {} ms.", kMaxPreRollMs));
    }
    // The lower limit matters beyond the encoder: `clip_request` divides by this rate.
    if (request.target_fps < 1 || request.target_fps > 120) {
        return recorder_error("bad_request", "The frame rate must lie between 1 and 120 frames a second.");
    }
    if (auto refusal = x11_capture_refusal()) return recorder_error(refusal->code, refusal->message);
    GError* init_error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &init_error)) {
        std::string message = init_error != nullptr ? init_error->message : "GStreamer could not start";
        if (init_error != nullptr) g_error_free(init_error);
        return recorder_error("pipeline_unavailable", fmt::format("Video recording could not start: {}", message));
    }
    auto encoder = choose_video_encoder();
    if (!encoder) {
        return recorder_error("encoder_unavailable",
                              "No working H.264 video encoder was found. Installing gstreamer1.0-plugins-ugly adds one.");
    }
    // A new pre-roll alone does not restart the pipeline: the ring's length follows it at once,
    // while the segment length stays until the next pipeline starts.
    const bool changed = armed_ && (armed_->target_fps != request.target_fps || armed_->quality != request.quality);
    armed_ = request;
    encoder_ = *encoder;
    audio_device_ = system_sound_device();
    audio_encoder_ = choose_audio_encoder().value_or("");
    // Sound needs both a device and an encoder; without an encoder the device is dropped and the
    // video is recorded alone.
    if (audio_encoder_.empty()) audio_device_.reset();
    const bool faulted = fault_.has_value();
    fault_.reset();
    capture_.start(static_cast<int>(request.target_fps));
    // An open pull keeps the running pipeline, so its clip is not cut in two by a change of
    // settings. With no pull open the old pipeline finishes its files and the next line starts one
    // with the new settings.
    if ((changed || faulted) && pipeline_ && pulls_.empty()) end_pipeline(monotonic_ns(), true);
    if (!pipeline_ && !starting_ && window_) start_pipeline(*window_);
    BRX_INFO(kTarget, "armed: {} ms pre-roll, {} fps, {} quality, {}{}", request.pre_roll_ms, request.target_fps,
             capture::to_text(request.quality), encoder_->factory, audio_device_ ? ", with the system's sound" : "");
    return recorder_ok();
}

// Stops recording and drops every pull, open or ending. Pipelines still closing are left to
// `service`, and with no arming and no pulls the final prune lets go of all segments that are
// closed by now.
capture::CaptureResponseV1 Recorder::disarm() {
    const std::int64_t now = monotonic_ns();
    mark_recording_end(now);
    end_pipeline(now, true);
    capture_.stop();
    window_.reset();
    presentable_ = false;
    close_gap(now);
    // An end of a pull still waiting for its post-roll gets its answer.
    for (const auto& [id, pull] : pulls_) {
        // Only a pull that is ending has a request waiting. Its reply cannot be returned from
        // here, so it is parked in `abandoned_` and the next `service` hands it out.
        if (pull.ending) abandoned_.push_back({pull.request_id, recorder_error("disarmed", "Recording was disarmed.")});
    }
    pulls_.clear();
    armed_.reset();
    fault_.reset();
    prune(now);
    return recorder_ok();
}

// Opens a pull without touching the pipeline: the video before the fight is already in the ring.
// The pull is accepted even when no window is being recorded yet, and takes its target and media
// once there is a pipeline.
capture::CaptureResponseV1 Recorder::begin_pull(const capture::BeginPullRequest& request) {
    if (!armed_) return recorder_error("not_armed", "Recording is not armed.");
    if (fault_) return recorder_error(fault_->code, fault_->message);
    // The id goes into a file name of the journal folder, so it is checked before anything is
    // written.
    if (!is_safe_attempt_id(request.recording_id)) {
        return recorder_error("bad_request", "The recording identity cannot name a file of the replay library.");
    }
    if (pulls_.count(request.recording_id) != 0) {
        return recorder_error("duplicate_pull", "This pull is being recorded already.");
    }
    if (request.fight_start_utc_ms <= 0) return recorder_error("bad_request", "The fight's start time is missing.");
    AttemptJournal journal;
    journal.recording_id = request.recording_id;
    journal.encounter_label = journal_encounter_label(request.encounter_label);
    journal.fight_start_utc_ms = request.fight_start_utc_ms;
    journal.created_utc_ms = realtime_ns() / kRecorderNsPerMs;
    // Written before the pull is registered, so a failed write leaves no pull behind and the
    // request can be sent again.
    if (auto written = write_attempt_journal(folders_.recordings, journal); !written) {
        BRX_WARN(kTarget, "could not write the attempt journal of {}: {}", request.recording_id, written.error().full());
        return recorder_error("journal_failed", "The pull's attempt journal could not be written.");
    }
    Pull pull;
    pull.request = request;
    // Fixed once for the pull: a later step of the wall clock cannot move its window against the
    // segments, which are timed by the monotonic clock.
    pull.wall_minus_mono_ns = wall_minus_mono_now();
    pulls_.emplace(request.recording_id, std::move(pull));
    note_recording_for_pulls();
    BRX_INFO(kTarget, "pull {} began ({})", request.recording_id, request.encounter_label);
    return recorder_ok();
}

// Returns a reply when the pull can be sealed or refused at once, and nothing when it must wait;
// `service` then answers under `request_id`. The wait is for the post-roll to pass and for the
// segment holding its end to be closed.
std::optional<capture::CaptureResponseV1> Recorder::end_pull(const capture::EndPullRequest& request,
                                                             std::uint64_t request_id) {
    const auto it = pulls_.find(request.recording_id);
    if (it == pulls_.end()) return recorder_error("unknown_pull", "No pull of that identity is being recorded.");
    Pull& pull = it->second;
    if (pull.ending) return recorder_error("duplicate_pull", "This pull is ending already.");
    if (request.clip_scope != pull.request.clip_scope) {
        BRX_WARN(kTarget, "pull {} began as a {} clip and ends as a {} clip; it stays a {} clip",
                 request.recording_id, capture::to_text(pull.request.clip_scope), capture::to_text(request.clip_scope),
                 capture::to_text(pull.request.clip_scope));
    }
    pull.ending = true;
    pull.request_id = request_id;
    pull.fight_end_utc_ms = request.fight_end_utc_ms;
    pull.post_roll_ms = std::clamp<std::int64_t>(request.post_roll_ms, 0, kMaxPostRollMs);
    const ClipWindow window = wanted_clip_window(clip_request(pull));
    const std::int64_t now = monotonic_ns();
    // Counted from the later of the two times, so an end that is reported late still gets the full
    // wait: with the post-roll ending 3 s from now the pull gives up after 9 s, and with one
    // already over after 6 s.
    pull.give_up_ns = std::max(window.end_ns, now) + kSealGiveUpNs;
    if (pipeline_ && !pull.recording_end_ns) {
        // Asks for a cut at the post-roll's end, so the clip need not wait for the running segment
        // to reach its full length. The pipeline counts from its own base: an end at 130 s with a
        // base of 100 s is a split at 30 s. An end already past is cut now.
        pipeline_->split_at(std::max(window.end_ns, now) - pipeline_->base_time_ns());
    }
    if (ready_to_seal(pull, now)) return seal(request.recording_id);
    return std::nullopt;
}

capture::CaptureResponseV1 Recorder::status() const {
    capture::StatusResponse s;
    // The states are tried in order of rank, so a single ending pull shows as finalizing even
    // while another is still active, and a fault hides both.
    const bool finalizing = std::any_of(pulls_.begin(), pulls_.end(), [](const auto& p) { return p.second.ending; });
    if (!armed_) {
        s.state = capture::HelperCaptureState::Disabled;
    } else if (fault_) {
        s.state = capture::HelperCaptureState::Faulted;
    } else if (finalizing) {
        s.state = capture::HelperCaptureState::Finalizing;
    } else if (!pulls_.empty()) {
        s.state = capture::HelperCaptureState::Active;
    } else if (pipeline_) {
        s.state = capture::HelperCaptureState::Buffering;
    } else {
        s.state = capture::HelperCaptureState::Armed;
    }
    if (window_) {
        s.capture_target_process = window_->process_name;
        s.target_presentable = presentable_;
    }
    if (armed_ && encoder_) {
        s.encoder_name = encoder_->factory;
        s.hardware_accelerated = encoder_->hardware;
    }
    const std::int64_t now = monotonic_ns();
    std::uint64_t ring_bytes = 0;
    std::optional<std::int64_t> earliest;
    for (const auto& segment : segments_) {
        // A segment still being written has no recorded size, so its file is measured instead.
        // Kept ones are left out because `kept_bytes_` already holds them.
        if (!segment.kept) ring_bytes += segment.closed ? segment.bytes : file_bytes(segment.path);
        if (!earliest || segment.start_ns < *earliest) earliest = segment.start_ns;
    }
    if (earliest) s.buffered_ms = std::max<std::int64_t>(0, (now - *earliest) / kRecorderNsPerMs);
    s.frames_captured = capture_.counters().frames_captured.load();
    s.frames_dropped = capture_.counters().frames_dropped.load();
    s.disk_bytes_used = kept_bytes_ + ring_bytes;
    if (fault_) {
        s.recoverable_error = fault_->message;
        s.fault_code = fault_->code;
    }
    return capture::CaptureResponseV1{std::move(s)};
}

// Only wakes the loop: `service` asks each source for news itself, so nobody reads the results of
// these entries. Closing pipelines are included because their last fragment and end of stream
// arrive on their own bus.
void Recorder::poll_fds(std::vector<pollfd>& out) const {
    out.push_back({capture_.event_fd(), POLLIN, 0});
    if (folder_watch_) out.push_back({folder_watch_.get(), POLLIN, 0});
    out.push_back({work_.finished_fd(), POLLIN, 0});
    if (pipeline_) out.push_back({pipeline_->bus_fd(), POLLIN, 0});
    for (const auto& closing : closing_) out.push_back({closing.pipeline->bus_fd(), POLLIN, 0});
}

std::int64_t Recorder::next_deadline_ns() const {
    const std::int64_t now = monotonic_ns();
    std::int64_t next = next_marker_scan_ns_;
    for (const auto& closing : closing_) next = std::min(next, closing.deadline_ns);
    for (const auto& [id, pull] : pulls_) {
        if (!pull.ending) continue;
        // Past the post-roll's end the seal waits for the pipeline's news
        // (its segment closing), or gives up.
        const std::int64_t post_roll_end = wanted_clip_window(clip_request(pull)).end_ns;
        // A deadline in the past would give the loop a timeout of 0 and make it spin, so once the
        // post-roll is over the next one is the give-up time.
        next = std::min(next, post_roll_end > now ? post_roll_end : pull.give_up_ns);
    }
    return next;
}

// The order lets one pass do the whole chain: pipeline events first, then finished background work
// that marks segments closed, then the pulls this makes ready, and pruning last, when the sealed
// pulls have secured their files.
std::vector<DeferredReply> Recorder::service() {
    for (const auto& event : capture_.take_events()) handle_capture_event(event);
    if (pipeline_) {
        // A copy of the pointer keeps the pipeline alive through the loop: an error event makes
        // `fail_recording` drop `pipeline_` while its remaining events are still being handled.
        const auto current = pipeline_;
        for (const auto& event : current->take_events()) handle_pipeline_event(*current, event);
    }
    for (std::size_t i = 0; i < closing_.size(); ++i) {
        const auto pipeline = closing_[i].pipeline;
        for (const auto& event : pipeline->take_events()) handle_pipeline_event(*pipeline, event);
    }
    const std::int64_t now = monotonic_ns();
    for (auto it = closing_.begin(); it != closing_.end();) {
        // A closing pipeline leaves the list at its end of stream, at an error or when its time is
        // up. All three go through `retire_pipeline`, because halting may take time that the loop
        // should not spend.
        if (it->ended || now >= it->deadline_ns) {
            retire_pipeline(std::move(it->pipeline));
            it = closing_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& finish : work_.take_finished()) finish();
    bool marked = false;
    if (folder_watch_) {
        alignas(inotify_event) char buffer[4096];
        // Read until nothing is left, so that old events do not wake the loop again. Their length
        // varies with the name, hence the step by header plus `len`.
        for (ssize_t n = ::read(folder_watch_.get(), buffer, sizeof buffer); n > 0;
             n = ::read(folder_watch_.get(), buffer, sizeof buffer)) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                    (event->len > 0 && std::string_view(event->name).ends_with(".delete"))) {
                    marked = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    if (marked || now >= next_marker_scan_ns_) {
        honour_delete_markers();
        next_marker_scan_ns_ = now + kMarkerScanIntervalNs;
    }
    // Taken out and left empty in one step, so each parked reply is handed over once.
    std::vector<DeferredReply> replies = std::exchange(abandoned_, {});
    // The ids are copied first because `seal` erases from `pulls_`, which would break a loop over
    // it.
    std::vector<std::string> ready;
    for (const auto& [id, pull] : pulls_) {
        if (pull.ending && ready_to_seal(pull, now)) ready.push_back(id);
    }
    for (const auto& id : ready) {
        const std::uint64_t request_id = pulls_.at(id).request_id;
        replies.push_back({request_id, seal(id)});
    }
    prune(now);
    return replies;
}

// Unlike `service`, this waits: it polls the closing pipelines until each has ended or the
// deadline passes, then lets the background work run dry so that segments just closed are hashed
// too. No pull is sealed here.
void Recorder::finish(std::int64_t deadline_ns) {
    ++start_generation_;  // a start under way is let go
    end_pipeline(monotonic_ns(), true);
    while (!closing_.empty()) {
        std::vector<pollfd> fds;
        for (const auto& closing : closing_) fds.push_back({closing.pipeline->bus_fd(), POLLIN, 0});
        const std::int64_t left = deadline_ns - monotonic_ns();
        if (left > 0) ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left / kRecorderNsPerMs, 1)));
        for (auto& closing : closing_) {
            for (const auto& event : closing.pipeline->take_events()) handle_pipeline_event(*closing.pipeline, event);
            // 0 marks a pipeline whose time is up; the loop below halts it and removes it, which
            // guarantees that the outer loop ends.
            if (monotonic_ns() >= deadline_ns) closing.deadline_ns = 0;
        }
        for (auto it = closing_.begin(); it != closing_.end();) {
            if (it->ended || it->deadline_ns == 0) {
                it->pipeline->halt();
                it = closing_.erase(it);
            } else {
                ++it;
            }
        }
    }
    work_.wait_idle();
    for (auto& finish : work_.take_finished()) finish();
    if (pipeline_) pipeline_->halt();
    capture_.stop();
}

void Recorder::start_pipeline(const GameWindow& window) {
    if (!armed_ || !encoder_ || fault_) return;
    PipelineSettings settings;
    settings.fps = static_cast<int>(armed_->target_fps);
    // The video's size is derived from the window as it is now and stays for the pipeline's life;
    // a later resize changes neither these settings nor the source size below.
    std::tie(settings.width, settings.height) =
        fitted_video_size(static_cast<int>(window.width), static_cast<int>(window.height));
    settings.encoder = *encoder_;
    settings.bitrate_bps = quality_bitrate_bps(armed_->quality);
    settings.segment_ns = segment_length_ns(armed_->pre_roll_ms);
    settings.ring = folders_.ring;
    // The prefix ties files to their pipeline: `retire_pipeline` finds a pipeline's unfinished
    // segments by it. The counter keeps two pipelines started in the same millisecond apart.
    settings.file_prefix = fmt::format("brindlex-{}-{}", realtime_ns() / kRecorderNsPerMs, ++pipeline_count_);
    settings.audio_device = audio_device_;
    settings.audio_encoder = audio_encoder_;
    settings.source_width = static_cast<int>(window.width);
    settings.source_height = static_cast<int>(window.height);
    // Started off the event loop; the loop takes the pipeline when it runs
    // (unless what it was for has changed meanwhile).
    starting_ = true;
    // Each start gets a new number, and `end_pipeline` raises it as well, so a start that finishes
    // late can be told from the one now wanted.
    const std::uint64_t generation = ++start_generation_;
    // The job works on its own copy of the settings. The closure it returns is run by the loop, so
    // `adopt_pipeline` changes the recorder's state there and not on the worker.
    work_.post([this, settings, generation]() -> BackgroundWork::Finish {
        auto started = RecordingPipeline::start(settings);
        return [this, generation, started]() mutable { adopt_pipeline(generation, std::move(started)); };
    });
}

void Recorder::adopt_pipeline(std::uint64_t generation, Result<std::shared_ptr<RecordingPipeline>> started) {
    // Only the latest start may clear the flag: an outdated one would otherwise hide that a newer
    // start is still under way, and a second pipeline could be started beside it.
    if (generation == start_generation_) starting_ = false;
    if (!started) {
        // The failure of an outdated start is dropped, since whoever ended it no longer wants its
        // pipeline and a fault would block the next one.
        if (generation == start_generation_) fail_recording("pipeline_failed", started.error().full());
        return;
    }
    // The state may have changed while the pipeline was starting: disarmed, faulted, the window
    // gone, or another pipeline in place. The new one is then closed without ever getting frames
    // from the capture.
    if (generation != start_generation_ || !armed_ || fault_ || !window_ || pipeline_) {
        (*started)->end_stream();
        retire_pipeline(std::move(*started));
        return;
    }
    pipeline_ = std::move(*started);
    pipeline_started_ns_ = monotonic_ns();
    // Frames flow from here on. Pulls opened before the pipeline ran get their target and media on
    // the next line.
    capture_.set_sink(pipeline_);
    note_recording_for_pulls();
    const auto& settings = pipeline_->settings();
    BRX_INFO(kTarget, "recording {}x{} at {} fps with {}", settings.width, settings.height, settings.fps,
             settings.encoder.factory);
}

// Stops a pipeline off the event loop; then what it left unfinished (torn,
// never named) leaves the ring.
void Recorder::retire_pipeline(std::shared_ptr<RecordingPipeline> pipeline) {
    // Copied out first because the pipeline itself is moved into the job and given up there.
    const std::string prefix = pipeline->settings().file_prefix;
    work_.post([this, pipeline = std::move(pipeline), prefix]() mutable -> BackgroundWork::Finish {
        pipeline->halt();
        pipeline.reset();
        return [this, prefix] {
            for (auto s = segments_.begin(); s != segments_.end();) {
                // Looked up when the closure runs, not when the job is posted, so a segment that
                // was closed in the meantime stays.
                if (!s->closed && !s->kept && s->path.filename().string().starts_with(prefix)) {
                    forget_segment(*s);
                    s = segments_.erase(s);
                } else {
                    ++s;
                }
            }
        };
    });
}

// Ends the current pipeline in one of two ways. With `finish_files` it gets an end of stream and
// stays in `closing_` for up to 3 s, so its last segment can still close and be used; without, it
// is halted and its unclosed segments are dropped.
void Recorder::end_pipeline(std::int64_t now_ns, bool finish_files) {
    ++start_generation_;  // a start under way is for what ends here
    starting_ = false;
    if (!pipeline_) return;
    // The capture lets go first, so no frame is offered to a pipeline after its end of stream.
    capture_.set_sink(nullptr);
    if (finish_files) {
        pipeline_->end_stream();
        closing_.push_back({pipeline_, now_ns + kPipelineFinishNs, false});
    } else {
        retire_pipeline(pipeline_);
    }
    pipeline_.reset();
}

void Recorder::handle_capture_event(const CaptureEvent& event) {
    switch (event.kind) {
        case CaptureEvent::Kind::WindowFound:
            window_ = event.window;
            presentable_ = event.window.viewable;
            if (presentable_) {
                // A gap is time in which the window could not be shown. It opens and closes with
                // the window's state while the pipeline runs on, so it becomes a mark in the clip
                // and not a cut.
                close_gap(event.mono_ns);
            } else {
                open_gap(event.mono_ns);
            }
            if (!pipeline_ && !starting_) start_pipeline(event.window);
            break;
        case CaptureEvent::Kind::WindowResized:
            if (window_) {
                window_->width = event.window.width;
                window_->height = event.window.height;
            }
            // The pipeline keeps its video size; only the target noted for the open pulls takes
            // the new window size.
            note_recording_for_pulls();
            break;
        case CaptureEvent::Kind::Presentable:
            presentable_ = true;
            close_gap(event.mono_ns);
            break;
        case CaptureEvent::Kind::NotPresentable:
            presentable_ = false;
            open_gap(event.mono_ns);
            BRX_INFO(kTarget, "{}", event.detail);
            break;
        case CaptureEvent::Kind::WindowGone:
            BRX_INFO(kTarget, "{}", event.detail);
            // With their recording ended, the pulls no longer wait for video up to the end of
            // their post-roll, only for segments still open. The pulls themselves stay until their
            // end is requested.
            mark_recording_end(event.mono_ns);
            close_gap(event.mono_ns);
            end_pipeline(event.mono_ns, true);
            window_.reset();
            presentable_ = false;
            break;
        case CaptureEvent::Kind::NoDisplay: BRX_WARN(kTarget, "{}", event.detail); break;
    }
}

void Recorder::handle_pipeline_event(RecordingPipeline& pipeline, const PipelineEvent& event) {
    switch (event.kind) {
        case PipelineEvent::Kind::FragmentOpened: {
            Segment segment;
            segment.path = event.location;
            // Running time counts from the pipeline's base, and the sum is on the monotonic clock:
            // a base of 100 s and a running time of 4 s start the segment at 104 s. This makes
            // segments of different pipelines comparable.
            segment.start_ns = pipeline.base_time_ns() + event.running_ns;
            segment.end_ns = segment.start_ns;
            segment.audio = pipeline.has_audio();
            segments_.push_back(std::move(segment));
            break;
        }
        case PipelineEvent::Kind::FragmentClosed: {
            const auto it = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) {
                return !s.closed && s.path == fs::path(event.location);
            });
            if (it == segments_.end()) break;
            // A first value that `take_finished_segment` may shorten. It never lies before the
            // start.
            it->end_ns = std::max(it->start_ns, pipeline.base_time_ns() + event.running_ns);
            // Flushed and hashed off the loop; the segment counts as finished
            // (a clip may name it) once that is done.
            work_.post([this, path = it->path]() -> BackgroundWork::Finish {
                auto finished = finish_segment_file(path);
                return [this, path, finished] { take_finished_segment(path, finished); };
            });
            break;
        }
        case PipelineEvent::Kind::Error:
            if (&pipeline == pipeline_.get()) {
                // Only an error of the current pipeline is a fault. One that was already closing
                // is just marked as ended, so a new recording is not stopped by the old one.
                fail_recording(event.fault_code, event.message);
            } else {
                for (auto& closing : closing_) {
                    if (closing.pipeline.get() == &pipeline) closing.ended = true;
                }
            }
            break;
        case PipelineEvent::Kind::Eos:
            for (auto& closing : closing_) {
                if (closing.pipeline.get() == &pipeline) closing.ended = true;
            }
            break;
    }
}

// Searches by path again, because the segment may have been dropped while its file was being
// hashed. One whose file could not be finished is removed, so pulls do not wait for it.
void Recorder::take_finished_segment(const fs::path& path, const Result<FinishedSegmentFile>& finished) {
    const auto it =
        std::find_if(segments_.begin(), segments_.end(), [&](const Segment& s) { return !s.closed && s.path == path; });
    if (it == segments_.end()) return;
    if (!finished) {
        BRX_WARN(kTarget, "segment {} could not be finished: {}", path.string(), finished.error().full());
        forget_segment(*it);
        segments_.erase(it);
        return;
    }
    it->closed = true;
    it->bytes = finished->bytes;
    it->sha256 = finished->sha256;
    // The pictures end where the file's video ends; a pause in the frames
    // before the next segment began is a hole, not picture.
    if (finished->video_ns && *finished->video_ns > 0) {
        // For a segment starting at 10 s whose successor began at 14 s, 3.5 s of video move the
        // end from 14 s to 13.5 s. The end is only ever moved earlier.
        it->end_ns = std::min(it->end_ns, it->start_ns + *finished->video_ns);
    }
}

// Puts the recorder in a fault that lasts until the next arm or disarm; until then no pipeline
// starts and no pull begins. Segments already closed remain, so open pulls can still be sealed
// from them.
void Recorder::fail_recording(const std::string& code, const std::string& message) {
    const std::string text = code == "low_disk_space" || code == "disk_write_failed"
                                 ? fmt::format("The recording could not be written to the disk: {}", message)
                                 : fmt::format("The recording stopped: {}", message);
    BRX_WARN(kTarget, "{} ({})", text, code);
    fault_ = Fault{code, text};
    const std::int64_t now = monotonic_ns();
    for (auto& [id, pull] : pulls_) {
        // The first failure is kept, since a later one may only be its consequence.
        if (!pull.failure) pull.failure = text;
    }
    mark_recording_end(now);
    end_pipeline(now, false);
}

// The window and the encoding being recorded now, for the pulls that are
// still recording: what their manifests will say was recorded.
void Recorder::note_recording_for_pulls() {
    if (!window_ || !pipeline_ || !armed_ || !encoder_) return;
    const capture::CaptureTarget target{window_->process_name, window_->pid, window_->width, window_->height};
    const capture::MediaProfile media{"h264",
                                      "mp4",
                                      static_cast<std::uint32_t>(pipeline_->settings().width),
                                      static_cast<std::uint32_t>(pipeline_->settings().height),
                                      static_cast<std::uint32_t>(pipeline_->settings().fps),
                                      pipeline_->settings().bitrate_bps,
                                      pipeline_->settings().encoder.factory,
                                      pipeline_->settings().encoder.hardware};
    for (auto& [id, pull] : pulls_) {
        // A pull whose recording has ended keeps what was noted for it, so a window found later
        // does not rewrite it. For the others the latest values win.
        if (pull.recording_end_ns) continue;
        pull.target = target;
        pull.media = media;
    }
}

void Recorder::mark_recording_end(std::int64_t now_ns) {
    for (auto& [id, pull] : pulls_) {
        // The first end stands: a disarm or fault after the window went away does not move it.
        if (!pull.recording_end_ns) pull.recording_end_ns = now_ns;
    }
}

void Recorder::open_gap(std::int64_t now_ns) {
    // A second report while a gap is open does not move its start.
    if (!open_gap_start_ns_) open_gap_start_ns_ = now_ns;
}

void Recorder::close_gap(std::int64_t now_ns) {
    if (!open_gap_start_ns_) return;
    // A gap without length, or one whose end is not after its start, is dropped.
    if (now_ns > *open_gap_start_ns_) gaps_.push_back({*open_gap_start_ns_, now_ns});
    open_gap_start_ns_.reset();
}

// Gathers the pull and the recorder's present state into what the clip code takes. It is built
// anew for each question about the pull's window, so a changed pre-roll, a gap or a stall is taken
// in until the moment of sealing.
ClipRequest Recorder::clip_request(const Pull& pull) const {
    ClipRequest r;
    r.recording_id = pull.request.recording_id;
    r.device_id = device_id_;
    r.session_id = pull.request.session_id;
    r.encounter_idx = pull.request.encounter_idx;
    r.encounter_label = pull.request.encounter_label;
    r.scope = pull.request.clip_scope;
    r.correlation_source = pull.request.correlation_source;
    r.fight_start_utc_ms = pull.request.fight_start_utc_ms;
    // Before the end is known the fight counts as having no length, which is enough for
    // `ring_reach_ns`, since that uses only the window's start.
    r.fight_end_utc_ms = pull.ending ? pull.fight_end_utc_ms : pull.request.fight_start_utc_ms;
    r.pre_roll_ms = armed_ ? armed_->pre_roll_ms : 0;
    r.post_roll_ms = pull.post_roll_ms;
    r.wall_minus_mono_ns = pull.wall_minus_mono_ns;
    // How far the frame shown at the fight's start may lie from it: what the
    // program gives, the time between frames there (one interval, or a stall
    // around the start when the machine held the capture up) and the
    // longest read of the window.
    const int fps = armed_ ? static_cast<int>(armed_->target_fps) : 30;
    // Rounded up to a whole nanosecond: 60 frames a second give 16,666,667 ns.
    std::int64_t frame_gap_ns = (1'000'000'000 + fps - 1) / fps;
    const std::int64_t fight_start_ns = pull.request.fight_start_utc_ms * kRecorderNsPerMs - pull.wall_minus_mono_ns;
    for (const auto& [from, to] : capture_.stalls_between(fight_start_ns - kTieStallReachNs,
                                                          fight_start_ns + kTieStallReachNs)) {
        frame_gap_ns = std::max(frame_gap_ns, to - from);
    }
    const std::int64_t read_ns = capture_.counters().max_read_ns.load();
    // Rounded up to whole milliseconds: a given uncertainty of 5 ms, a frame gap of 16,666,667 ns
    // and a read of 2,000,000 ns make 5 + 19 = 24 ms.
    r.uncertainty_ms = std::max<std::int64_t>(pull.request.uncertainty_ms, 0) +
                       (frame_gap_ns + read_ns + kRecorderNsPerMs - 1) / kRecorderNsPerMs;
    r.capture_started_ns = pipeline_started_ns_;
    r.recording_end_ns = pull.recording_end_ns;
    r.gaps = gaps_;
    // A gap still open is closed at the present time in this copy only; the recorder's own stays
    // open.
    if (open_gap_start_ns_) r.gaps.push_back({*open_gap_start_ns_, monotonic_ns()});
    // Stalls of the capture count as gaps (those over 250 ms make the clip partial).
    const ClipWindow wanted = wanted_clip_window(r);
    for (const auto& [from, to] : capture_.stalls_between(wanted.start_ns, wanted.end_ns)) r.gaps.push_back({from, to});
    r.target = pull.target;
    r.media = pull.media;
    r.failure = pull.failure;
    return r;
}

// Says whether the pull's clip can be cut now. While the recording runs, the window must have
// passed and a closed segment must reach its end; once the recording has ended, it is enough that
// no segment from before the end is still open.
bool Recorder::ready_to_seal(const Pull& pull, std::int64_t now_ns) const {
    if (now_ns >= pull.give_up_ns) {
        BRX_WARN(kTarget, "pull {} is sealed before its last segment was finished: the recording is behind",
                 pull.request.recording_id);
        return true;
    }
    const ClipWindow window = wanted_clip_window(clip_request(pull));
    const bool recording = pipeline_ && !pull.recording_end_ns;
    if (recording && now_ns < window.end_ns) return false;
    bool covered = !recording;
    for (const auto& segment : segments_) {
        // Later segments have no say: with a window ending at 20 s, an open segment from 21 s on
        // is ignored, while one from 19 s on makes the pull wait.
        if (segment.start_ns >= window.end_ns) continue;
        if (!segment.closed) {
            // A segment of a pipeline that is finishing closes soon; one that
            // began before the end is needed.
            return false;
        }
        if (segment.end_ns >= window.end_ns) covered = true;
    }
    return covered;
}

// Builds the clip from the closed segments that overlap the pull's window, checks it, and then
// moves the files into the video folder. The pull leaves `pulls_` first, so it is over whatever
// the outcome, and `recording_id` must not refer to the key that is erased here.
capture::CaptureResponseV1 Recorder::seal(const std::string& recording_id) {
    Pull pull = std::move(pulls_.at(recording_id));
    pulls_.erase(recording_id);
    ClipRequest request = clip_request(pull);
    const ClipWindow window = wanted_clip_window(request);
    std::vector<Segment*> named;
    for (auto& segment : segments_) {
        // Touching is not overlapping: a segment ending exactly where the window starts is left
        // out.
        if (segment.closed && segment.end_ns > window.start_ns && segment.start_ns < window.end_ns) {
            named.push_back(&segment);
        }
    }
    std::sort(named.begin(), named.end(), [](const Segment* a, const Segment* b) { return a->start_ns < b->start_ns; });
    // The clip names each file where it will lie once it is the library's.
    std::vector<ClipSource> sources;
    for (const Segment* segment : named) {
        // A segment shared with an earlier clip was already moved and keeps its path, so both
        // clips name the same file.
        const fs::path kept = segment->kept ? segment->path : folders_.videos / segment->path.filename();
        sources.push_back({kept.string(), segment->start_ns, segment->end_ns, segment->bytes, segment->sha256,
                           segment->audio});
    }
    auto manifest = assemble_clip(sources, request);
    if (!manifest) {
        BRX_WARN(kTarget, "pull {} has no video: {}", recording_id, manifest.error().full());
        return recorder_error("no_video", "No video of this pull was recorded.");
    }
    // Checked before any file moves: a refused seal leaves the ring as it was.
    const auto problems = capture::validate_capture_manifest(*manifest);
    if (!problems.empty()) {
        std::string joined;
        for (const auto& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
        BRX_WARN(kTarget, "the clip of pull {} does not hold together: {}", recording_id, joined);
        return recorder_error("invalid_clip", "The pull's clip could not be put together.");
    }
    // The segments become the library's: moved out of the ring, never copied.
    std::erase_if(named, [&](const Segment* segment) {
        const std::string kept = (segment->kept ? segment->path : folders_.videos / segment->path.filename()).string();
        return std::none_of(manifest->segments.begin(), manifest->segments.end(),
                            [&](const capture::ClipSegmentRef& ref) { return ref.file_path == kept; });
    });
    bool moved_any = false;
    for (Segment* segment : named) {
        // A marker may have asked for this file's deletion while a pull still reached it; now that
        // a new clip names it, it must stay.
        segment->delete_when_free = false;
        if (segment->kept) continue;
        const fs::path kept = folders_.videos / segment->path.filename();
        std::error_code ec;
        fs::rename(segment->path, kept, ec);
        if (ec) {
            BRX_WARN(kTarget, "could not keep segment {} for pull {}: {}", segment->path.string(), recording_id,
                     ec.message());
            return recorder_error("seal_failed", "The pull's video files could not be kept.");
        }
        segment->path = kept;
        // From here on pruning only forgets the entry and leaves the file, unless a delete marker
        // asks for it.
        segment->kept = true;
        kept_bytes_ += segment->bytes;
        moved_any = true;
    }
    // A rename is a change to the folder, so the folder is synced before the reply names the files
    // in it.
    if (moved_any) (void)sync_directory(folders_.videos);
    BRX_INFO(kTarget, "sealed {}: {} ms in {} segment(s), {}", recording_id, manifest->duration_ms,
             manifest->segments.size(), capture::to_text(manifest->clip_coverage));
    return capture::CaptureResponseV1{std::make_unique<capture::LocalCaptureManifestV1>(std::move(*manifest))};
}

// The earliest time still needed: the ring's length back from now, or further back if an open
// pull's window starts earlier. Disarmed and with no pulls, it is now, and nothing is held back.
std::int64_t Recorder::ring_reach_ns(std::int64_t now_ns) const {
    std::int64_t reach = now_ns;
    if (armed_) reach = now_ns - ring_length_ns(armed_->pre_roll_ms);
    for (const auto& [id, pull] : pulls_) reach = std::min(reach, wanted_clip_window(clip_request(pull)).start_ns);
    return reach;
}

void Recorder::prune(std::int64_t now_ns) {
    const std::int64_t reach = ring_reach_ns(now_ns);
    for (auto it = segments_.begin(); it != segments_.end();) {
        // Only closed segments go: one still being written or hashed is needed by the code that
        // will finish it, and is looked at again on a later pass.
        if (it->closed && it->end_ns < reach) {
            forget_segment(*it);
            it = segments_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(gaps_, [reach](const ClipGap& gap) { return gap.end_ns < reach; });
}

void Recorder::forget_segment(const Segment& segment) {
    // Being forgotten and being deleted differ for kept files: the entry always goes, but the file
    // belongs to the library and is removed only if a marker asked for it.
    if (segment.kept && !segment.delete_when_free) return;
    std::error_code ec;
    fs::remove(segment.path, ec);
    // Subtracted only if the removal raised no error, and never below 0, as the total is unsigned.
    if (segment.kept && !ec) kept_bytes_ -= std::min(kept_bytes_, segment.bytes);
}

void Recorder::watch_video_folder() {
    folder_watch_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!folder_watch_) return;
    // The watch reports both a marker written in place and one renamed into the folder. If it
    // cannot be set, the descriptor is dropped and markers are found by the timed scan alone.
    if (::inotify_add_watch(folder_watch_.get(), folders_.videos.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        folder_watch_.reset();
    }
}

void Recorder::honour_delete_markers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folders_.videos, ec)) {
        const fs::path marker = entry.path();
        if (marker.extension() != ".delete") continue;
        // The marker's name without its last extension is the file to delete, in the same folder:
        // `a.mp4.delete` stands for `a.mp4`.
        const fs::path target = marker.parent_path() / marker.stem();
        const auto listed = std::find_if(segments_.begin(), segments_.end(),
                                         [&](const Segment& s) { return s.kept && s.path == target; });
        std::error_code ignored;
        if (listed != segments_.end()) {
            // An open pull still reaches this file: it goes when none does,
            // unless a new clip names it again.
            listed->delete_when_free = true;
        } else {
            // Measured before the removal, when there is still a size to read. A target that is
            // already gone gives 0, counts as deleted, and its marker is cleared as well.
            const std::uint64_t bytes = file_bytes(target);
            if (fs::remove(target, ignored) || !fs::exists(fs::symlink_status(target, ignored))) {
                kept_bytes_ -= std::min(kept_bytes_, bytes);
            } else {
                continue;  // tried again at the next scan
            }
        }
        fs::remove(marker, ignored);
    }
}

}  // namespace brindlex::capture_helper
