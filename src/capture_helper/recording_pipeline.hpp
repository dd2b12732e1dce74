// The recording pipeline: the captured frames (and the system's sound where
// there is some) encoded without a pause into keyframe-aligned MP4 segment
// files of the pre-roll ring:
//
//   frames ─ appsrc ─ videoscale ─ (fit, letterboxed) ─ videoconvert ─ queue ─ H.264 encoder ─ h264parse ─┐
//   pulsesrc (the default output's monitor) ─ audioconvert ─ audioresample ─ AAC encoder ─ aacparse ──────┴─ splitmuxsink (mp4mux)
//
// The pipeline runs on the monotonic system clock, so a frame's running
// time is the monotonic time it was read minus the pipeline's base time:
// segment boundaries, frames and the wall clock all meet on one clock.
// Segments are cut at the first keyframe (one a second) past `segment_ns`
// and at the running times asked for (`split_at`, the end of a pull's
// post-roll), each starting on a keyframe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_helper/encoder_choice.hpp"
#include "capture_helper/window_capture.hpp"
#include "core/result.hpp"

typedef struct _GstElement GstElement;

namespace brindlex::capture_helper {

struct PipelineSettings {
    int fps = 30;
    int width = 0;   // the encoded size (even)
    int height = 0;
    EncoderChoice encoder;
    std::uint32_t bitrate_bps = 0;
    std::int64_t segment_ns = 0;
    std::filesystem::path ring;  // where segment files are written
    std::string file_prefix;     // segment i is "{prefix}-{i:05}.mp4"
    // The system's sound: the pulse source's device and the AAC encoder.
    std::optional<std::string> audio_device;
    std::string audio_encoder;
    // The first frames' size and format (the source follows later changes).
    int source_width = 0;
    int source_height = 0;
    PixelFormat source_format = PixelFormat::Bgrx;
};

struct PipelineEvent {
    enum class Kind : std::uint8_t { FragmentOpened, FragmentClosed, Error, Eos };
    Kind kind = Kind::Eos;
    std::string location;        // the fragment's file
    std::int64_t running_ns = 0; // where the fragment starts (opened) or ends (closed)
    std::string message;         // an error's text
    std::string fault_code;      // "low_disk_space", "disk_write_failed", "encoder_failed", "pipeline_failed"
};

// The largest even size of the same shape as `width` x `height` that fits
// 1920x1080, never larger than the source.
std::pair<int, int> fitted_video_size(int width, int height);

class RecordingPipeline final : public FrameSink {
public:
    // Builds and starts the pipeline; the error names what could not be made.
    static Result<std::shared_ptr<RecordingPipeline>> start(const PipelineSettings& settings);
    ~RecordingPipeline() override;
    RecordingPipeline(const RecordingPipeline&) = delete;
    RecordingPipeline& operator=(const RecordingPipeline&) = delete;

    const PipelineSettings& settings() const { return settings_; }
    // The monotonic time of running time 0.
    std::int64_t base_time_ns() const { return base_time_ns_; }
    bool has_audio() const { return audio_source_ != nullptr; }

    // Readable when the pipeline has news; `take_events` collects it.
    int bus_fd() const { return bus_fd_; }
    std::vector<PipelineEvent> take_events();

    // Asks for a segment boundary at the running time: the encoder makes
    // the first frame there a keyframe, and the segment before closes as
    // soon as that frame is encoded.
    void split_at(std::int64_t running_ns);
    // Ends the streams: the open segment is finished and Eos follows.
    void end_stream();
    // Stops at once (an open segment stays torn: never named by a clip).
    void halt();

    bool deliver(CapturedFrame frame) override;

private:
    explicit RecordingPipeline(PipelineSettings settings);
    Status build();

    PipelineSettings settings_;
    GstElement* pipeline_ = nullptr;
    GstElement* video_source_ = nullptr;
    GstElement* audio_source_ = nullptr;
    GstElement* splitmux_ = nullptr;
    GstElement* encoder_ = nullptr;
    int bus_fd_ = -1;
    std::int64_t base_time_ns_ = 0;
    std::mutex mutex_;  // serialises pushing frames with the end of the stream
    bool accepting_ = false;
    int caps_width_ = 0;
    int caps_height_ = 0;
    PixelFormat caps_format_ = PixelFormat::Bgrx;
};

}  // namespace brindlex::capture_helper
