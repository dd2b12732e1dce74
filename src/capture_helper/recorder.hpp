// The recorder: what the helper's requests do. It arms and disarms the
// capture, keeps the pre-roll ring of segment files, begins and ends pulls
// (their attempt journals, their seals), honours the library's ".delete"
// markers and reports its status. It runs on the event loop's thread only;
// the capture thread and the pipeline reach it through the descriptors it
// lists for the loop to watch.
//
// The ring: segments are written to the folder "ring" and cut every
// `segment_length_ns`; a finished segment leaves the ring once it ended more
// than `ring_length_ns` ago and no open pull reaches back to it. A sealed clip's segments move (rename, nothing is
// copied) to the video folder, where they are the library's: the helper
// removes one only for a "{file}.delete" marker the library left beside it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "capture/capture_request.hpp"
#include "capture/capture_response.hpp"
#include "capture_helper/background_work.hpp"
#include "capture_helper/clip_assembly.hpp"
#include "capture_helper/encoder_choice.hpp"
#include "capture_helper/helper_options.hpp"
#include "capture_helper/recording_pipeline.hpp"
#include "capture_helper/window_capture.hpp"
#include "core/fs.hpp"

namespace brindlex::capture_helper {

// Segment length: half the pre-roll, between 2 and 4 seconds: short enough
// that a clip wastes little of its first and last file and the ring little
// beyond the pre-roll, long enough that the replay window switches files
// seldom, and at least two keyframe intervals (a segment ends before the
// first group of frames that would make it longer than this).
std::int64_t segment_length_ns(std::int64_t pre_roll_ms);
// How far back the ring reaches: the pre-roll, and as much again (at least
// 2 s) for a pull claimed late: the program claims it when it reads its
// first line, which the game writes to its log late.
std::int64_t ring_length_ns(std::int64_t pre_roll_ms);
// The longest pre-roll and post-roll taken.
inline constexpr std::int64_t kMaxPreRollMs = 120'000;
inline constexpr std::int64_t kMaxPostRollMs = 120'000;

// A segment the muxer closed, flushed to the disk and hashed once.
struct FinishedSegmentFile {
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<std::int64_t> video_ns;  // how long its pictures last
};
Result<FinishedSegmentFile> finish_segment_file(const std::filesystem::path& path);

// A reply that had to wait (the end of a pull waits for its post-roll).
struct DeferredReply {
    std::uint64_t request_id = 0;
    capture::CaptureResponseV1 response;
};

class Recorder {
public:
    Recorder(HelperFolders folders, std::string device_id);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // At start: the ring emptied (what a killed run left there is torn or
    // unclaimed), markers honoured, the video folder's size counted.
    void prepare_folders();

    capture::CaptureResponseV1 arm(const capture::ArmRequest& request);
    capture::CaptureResponseV1 disarm();
    capture::CaptureResponseV1 begin_pull(const capture::BeginPullRequest& request);
    // The reply at once (refusals, a pull that can be sealed already), or
    // none: it comes from `service` once the post-roll is recorded.
    std::optional<capture::CaptureResponseV1> end_pull(const capture::EndPullRequest& request,
                                                       std::uint64_t request_id);
    capture::CaptureResponseV1 status() const;

    // The descriptors the loop watches for the recorder, and the monotonic
    // time by which `service` must run again (0: no timer).
    void poll_fds(std::vector<pollfd>& out) const;
    std::int64_t next_deadline_ns() const;
    // Handles what the capture thread and the pipelines reported and what is
    // due; answers the replies that became ready.
    std::vector<DeferredReply> service();

    // The end of the program: the open segment finished (within
    // `deadline_ns`, monotonic), the capture stopped. Open pulls stay open:
    // their journals are the library's to settle.
    void finish(std::int64_t deadline_ns);

private:
    struct Segment {
        std::filesystem::path path;
        std::int64_t start_ns = 0;
        std::int64_t end_ns = 0;
        bool closed = false;
        bool kept = false;           // in the video folder, named by a sealed clip
        bool delete_when_free = false;  // the library marked it while a pull still reached it
        bool audio = false;
        std::uint64_t bytes = 0;
        std::string sha256;
    };
    struct Pull {
        capture::BeginPullRequest request;
        std::int64_t wall_minus_mono_ns = 0;
        std::optional<std::int64_t> recording_end_ns;
        std::optional<std::string> failure;
        // What was recorded for it last: the window and the encoding.
        capture::CaptureTarget target;
        capture::MediaProfile media;
        // Set by end_pull.
        bool ending = false;
        std::uint64_t request_id = 0;
        std::int64_t fight_end_utc_ms = 0;
        std::int64_t post_roll_ms = 0;
        std::int64_t give_up_ns = 0;  // seal with what is there by then
    };
    struct Closing {
        std::shared_ptr<RecordingPipeline> pipeline;
        std::int64_t deadline_ns = 0;
        bool ended = false;
    };
    struct Fault {
        std::string code;
        std::string message;
    };

    void start_pipeline(const GameWindow& window);
    void adopt_pipeline(std::uint64_t generation, Result<std::shared_ptr<RecordingPipeline>> started);
    void retire_pipeline(std::shared_ptr<RecordingPipeline> pipeline);
    void end_pipeline(std::int64_t now_ns, bool finish_files);
    void handle_capture_event(const CaptureEvent& event);
    void handle_pipeline_event(RecordingPipeline& pipeline, const PipelineEvent& event);
    void take_finished_segment(const std::filesystem::path& path, const Result<FinishedSegmentFile>& finished);
    void fail_recording(const std::string& code, const std::string& message);
    void mark_recording_end(std::int64_t now_ns);
    void note_recording_for_pulls();
    void open_gap(std::int64_t now_ns);
    void close_gap(std::int64_t now_ns);
    ClipRequest clip_request(const Pull& pull) const;
    bool ready_to_seal(const Pull& pull, std::int64_t now_ns) const;
    capture::CaptureResponseV1 seal(const std::string& recording_id);
    void prune(std::int64_t now_ns);
    void honour_delete_markers();
    void watch_video_folder();
    void forget_segment(const Segment& segment);
    std::int64_t ring_reach_ns(std::int64_t now_ns) const;

    HelperFolders folders_;
    std::string device_id_;
    std::optional<capture::ArmRequest> armed_;
    std::optional<EncoderChoice> encoder_;
    std::optional<std::string> audio_device_;
    std::string audio_encoder_;
    WindowCapture capture_;
    // Declared after what its jobs' answers touch and before the pipelines,
    // so that it ends (running what is posted) before they go.
    BackgroundWork work_;
    bool starting_ = false;
    std::uint64_t start_generation_ = 0;
    std::optional<GameWindow> window_;
    bool presentable_ = false;
    std::shared_ptr<RecordingPipeline> pipeline_;
    std::int64_t pipeline_started_ns_ = 0;
    int pipeline_count_ = 0;
    std::vector<Closing> closing_;
    std::deque<Segment> segments_;
    std::vector<ClipGap> gaps_;
    std::optional<std::int64_t> open_gap_start_ns_;
    std::map<std::string, Pull> pulls_;
    std::vector<DeferredReply> abandoned_;  // answers for ends of pulls a disarm cut short
    std::optional<Fault> fault_;
    std::uint64_t kept_bytes_ = 0;
    std::int64_t next_marker_scan_ns_ = 0;
    UniqueFd folder_watch_;  // inotify on the video folder: a new marker is honoured at once
};

}  // namespace brindlex::capture_helper
