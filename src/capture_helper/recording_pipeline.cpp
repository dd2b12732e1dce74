/*
 * Encodes captured frames, and sound where a device is set, into numbered MP4 segments through a
 * GStreamer graph. `start` builds the graph, fixes its base time, sets it playing and only then
 * lets `deliver` push frames, each stamped with its read time minus that base. `split_at` asks for
 * extra boundaries, and `take_events` drains the bus, where opened and closed segments, errors and
 * the end of the stream are reported. `end_stream` lets the last segment finish, while `halt`
 * stops without waiting for it. `mutex_` guards the accepting flag and the source, so no frame is
 * pushed after the stream has ended.
 */
#include "capture_helper/recording_pipeline.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "core/log.hpp"

namespace brindlex::capture_helper {
namespace {

constexpr std::string_view kTarget = "brindlex_capture::pipeline";
constexpr int kMaxVideoWidth = 1920;
constexpr int kMaxVideoHeight = 1080;
// Frames waiting in the source for the encoder; one more is dropped.
constexpr guint64 kMaxQueuedFrames = 6;
// Sound is resampled to this rate in stereo, so the AAC encoder sees the same input whatever the
// device delivers.
constexpr int kAudioRate = 48000;

// The element comes back with a floating reference, which `gst_bin_add` takes over. A null is only
// logged here: `build` gives up when a video element is missing and records without sound when an
// audio one is.
GstElement* make_element(const char* factory, const char* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (element == nullptr) BRX_WARN(kTarget, "GStreamer element {} is not installed", factory);
    return element;
}

const char* caps_format_name(PixelFormat format) { return format == PixelFormat::Rgbx ? "RGBx" : "BGRx"; }

// The caller owns the returned caps and must unref them. `build` and `deliver` both use this, so a
// resized window changes only size and format, never the shape of the description.
GstCaps* source_caps(int width, int height, PixelFormat format, int fps) {
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, caps_format_name(format), "width", G_TYPE_INT,
                               width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, fps, 1,
                               "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

// A copy owned by the signal connection, so the callback doesn't depend on the settings object.
struct SegmentNaming {
    std::string ring;
    std::string prefix;
};

// With prefix "a" and fragment 7 the file is "{ring}/a-00007.mp4". Numbering restarts with each
// pipeline, so pipelines that share a ring folder need different prefixes or they would write over
// each other's files. The splitter frees the returned string with `g_free`, hence the `g_strdup`.
gchar* pipeline_fragment_location(GstElement*, guint fragment_id, GstSample*, gpointer data) {
    const auto* naming = static_cast<const SegmentNaming*>(data);
    const std::string path = fmt::format("{}/{}-{:05}.mp4", naming->ring, naming->prefix, fragment_id);
    return g_strdup(path.c_str());
}

void free_segment_naming(gpointer data, GClosure*) { delete static_cast<SegmentNaming*>(data); }

// The encoder announces each keyframe it was asked for downstream; the
// splitter would start a segment at each of them. Segments begin where the
// splitter itself decides (its length, `split_at`) and nowhere else.
GstPadProbeReturn drop_keyframe_announcements(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_DROP;
    return GST_PAD_PROBE_OK;
}

// Runs when GStreamer lets go of the frame's memory, on whichever thread that is. Deleting the
// holder drops the frame's keepalive.
void release_frame_memory(gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); }

// The order of the tests decides the code: resource errors first, then where the message came
// from, then stream errors. A stream error raised inside the splitter is therefore
// "disk_write_failed", and only one from elsewhere can become "encoder_failed".
std::string fault_code_of(GstMessage* message, const GError* error, GstElement* splitmux) {
    if (error != nullptr && error->domain == GST_RESOURCE_ERROR) {
        if (error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT) return "low_disk_space";
        if (error->code == GST_RESOURCE_ERROR_WRITE || error->code == GST_RESOURCE_ERROR_OPEN_WRITE ||
            error->code == GST_RESOURCE_ERROR_CLOSE) {
            return "disk_write_failed";
        }
    }
    // The splitter is a bin with the muxer and file sink inside it, so its children are recognised
    // by ancestry rather than by name. The source pointer is borrowed from the message and isn't
    // unreffed.
    GstObject* source = GST_MESSAGE_SRC(message);
    if (source != nullptr && GST_IS_ELEMENT(source) && splitmux != nullptr &&
        gst_object_has_as_ancestor(source, GST_OBJECT(splitmux))) {
        return "disk_write_failed";
    }
    if (error != nullptr && error->domain == GST_STREAM_ERROR &&
        (error->code == GST_STREAM_ERROR_ENCODE || error->code == GST_STREAM_ERROR_FORMAT)) {
        return "encoder_failed";
    }
    return "pipeline_failed";
}

}  // namespace

std::pair<int, int> fitted_video_size(int width, int height) {
    // Guards the divisions below; an empty window yields {0, 0}, not the 2x2 minimum.
    if (width <= 0 || height <= 0) return {0, 0};
    // The smallest of the three factors wins, and 1.0 prevents enlarging. 2560x1440 gives 0.75 and
    // so 1920x1080, while 1367x769 keeps factor 1 and is only trimmed to 1366x768.
    double scale = std::min({1.0, static_cast<double>(kMaxVideoWidth) / width,
                             static_cast<double>(kMaxVideoHeight) / height});
    int w = static_cast<int>(width * scale);
    int h = static_cast<int>(height * scale);
    w -= w % 2;
    h -= h % 2;
    // A very flat window can scale to nothing: 4000x1 gives a height of 0, which becomes 2.
    return {std::max(w, 2), std::max(h, 2)};
}

RecordingPipeline::RecordingPipeline(PipelineSettings settings) : settings_(std::move(settings)) {}

RecordingPipeline::~RecordingPipeline() {
    // GStreamer wants an element in the NULL state before its last reference goes. The other
    // element pointers are borrowed from the pipeline and end with it.
    halt();
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
}

Result<std::shared_ptr<RecordingPipeline>> RecordingPipeline::start(const PipelineSettings& settings) {
    // The constructor is private, so `make_shared` can't be used. If `build` fails, this pointer
    // is the only owner and the destructor takes down what was built so far.
    auto pipeline = std::shared_ptr<RecordingPipeline>(new RecordingPipeline(settings));
    BRX_TRY(pipeline->build());
    return pipeline;
}

Status RecordingPipeline::build() {
    const PipelineSettings& s = settings_;
    pipeline_ = gst_pipeline_new("brindlex-recording");
    GstClock* clock = gst_system_clock_obtain();  // monotonic: CLOCK_MONOTONIC
    // Forcing the clock matters once sound is present: the pulse source offers a clock of its own,
    // which the pipeline could otherwise choose, and frame times taken from the monotonic clock
    // would no longer match running time.
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
    gst_object_unref(clock);

    video_source_ = make_element("appsrc", "frames");
    GstElement* scale = make_element("videoscale", nullptr);
    GstElement* fit = make_element("capsfilter", nullptr);
    GstElement* convert = make_element("videoconvert", nullptr);
    GstElement* queue = make_element("queue", nullptr);
    GstElement* encoder = make_element(s.encoder.factory.c_str(), "encoder");
    encoder_ = encoder;
    GstElement* parse = make_element("h264parse", nullptr);
    splitmux_ = make_element("splitmuxsink", "segments");
    GstElement* video[] = {video_source_, scale, fit, convert, queue, encoder, parse};
    for (GstElement* element : video) {
        if (element == nullptr) return fail("the recording pipeline could not be built");
        gst_bin_add(GST_BIN(pipeline_), element);
    }
    if (splitmux_ == nullptr) return fail("the recording pipeline could not be built");
    gst_bin_add(GST_BIN(pipeline_), splitmux_);

    GstCaps* caps = source_caps(s.source_width, s.source_height, s.source_format, s.fps);
    // `deliver` stamps the buffers, so the source must not. It also must not block, since that
    // would hold up the capture thread; the byte limit is off because `deliver` counts waiting
    // buffers itself.
    g_object_set(video_source_, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
                 "block", FALSE, "max-bytes", guint64{0}, nullptr);
    gst_caps_unref(caps);
    caps_width_ = s.source_width;
    caps_height_ = s.source_height;
    caps_format_ = s.source_format;
    // Together with the fixed caps below, this keeps the encoded size constant for the pipeline's
    // life: a window resized to another shape gets black borders instead of a new video size.
    g_object_set(scale, "add-borders", TRUE, nullptr);
    GstCaps* fitted = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, s.width, "height", G_TYPE_INT, s.height,
                                          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(fit, "caps", fitted, nullptr);
    gst_caps_unref(fitted);
    // The queue gives encoding its own thread, apart from scaling and conversion. Only the count
    // of two limits it (0 turns a limit off), so a slow encoder makes frames back up into the
    // source, where `deliver` starts refusing them.
    g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
    // The values are text, and GStreamer parses each into the property's own type, so encoders
    // with different options go through the same loop.
    for (const auto& [key, value] : encoder_properties(s.encoder.factory, s.bitrate_bps, s.fps)) {
        gst_util_set_object_arg(G_OBJECT(encoder), key.c_str(), value.c_str());
    }
    // Segments end at the first keyframe past their length (one a second)
    // and where `split_at` asks. The splitter's own keyframe requests are
    // left off: one it asked for before a split would cut a sliver of a
    // segment right after it.
    // Half a second over the length, so that the length's worth of
    // one-second groups fits despite their frames' jitter.
    g_object_set(splitmux_, "max-size-time", static_cast<guint64>(s.segment_ns + GST_SECOND / 2), "max-size-bytes",
                 guint64{0},
                 "send-keyframe-requests", FALSE, nullptr);
    // The connection takes ownership of the naming record and frees it through
    // `free_segment_naming` when the handler goes.
    g_signal_connect_data(splitmux_, "format-location-full", G_CALLBACK(pipeline_fragment_location),
                          new SegmentNaming{s.ring.string(), s.file_prefix}, &free_segment_naming, GConnectFlags{});

    // The probe sits on the encoder's output, ahead of the parser and splitter, so forced-keyframe
    // events are dropped before either sees them.
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &drop_keyframe_announcements, nullptr, nullptr);
    gst_object_unref(encoded);
    if (!gst_element_link_many(video_source_, scale, fit, convert, queue, encoder, parse, nullptr) ||
        !gst_element_link_pads(parse, "src", splitmux_, "video")) {
        return fail("the recording pipeline could not be linked");
    }

    // Sound is optional up to a point: a missing element means a recording without sound, but once
    // the elements are in the pipeline a failed link fails the whole build.
    if (s.audio_device) {
        GstElement* pulse = make_element("pulsesrc", "sound");
        GstElement* aconvert = make_element("audioconvert", nullptr);
        GstElement* resample = make_element("audioresample", nullptr);
        GstElement* rate = make_element("capsfilter", nullptr);
        GstElement* aencoder = make_element(s.audio_encoder.c_str(), nullptr);
        GstElement* aparse = make_element("aacparse", nullptr);
        GstElement* aqueue = make_element("queue", nullptr);
        GstElement* audio[] = {pulse, aconvert, resample, rate, aencoder, aparse, aqueue};
        bool made = true;
        for (GstElement* element : audio) made = made && element != nullptr;
        if (made) {
            for (GstElement* element : audio) gst_bin_add(GST_BIN(pipeline_), element);
            g_object_set(pulse, "device", s.audio_device->c_str(), nullptr);
            GstCaps* audio_caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kAudioRate, "channels",
                                                      G_TYPE_INT, 2, nullptr);
            g_object_set(rate, "caps", audio_caps, nullptr);
            gst_caps_unref(audio_caps);
            // The splitter creates its audio input on request. The reference returned here is ours
            // to drop, while the pad itself stays with the splitter.
            GstPad* request = gst_element_request_pad_simple(splitmux_, "audio_%u");
            GstPad* out = gst_element_get_static_pad(aqueue, "src");
            const bool linked = gst_element_link_many(pulse, aconvert, resample, rate, aencoder, aparse, aqueue,
                                                      nullptr) &&
                                request != nullptr && gst_pad_link(out, request) == GST_PAD_LINK_OK;
            if (out != nullptr) gst_object_unref(out);
            if (request != nullptr) gst_object_unref(request);
            if (!linked) return fail("the recording pipeline's sound could not be linked");
            // Set only after linking succeeded, because `has_audio` and `end_stream` take a
            // non-null pointer to mean a running sound branch.
            audio_source_ = pulse;
        } else {
            for (GstElement* element : audio) {
                // These elements never reached a bin, so their reference is still floating.
                // Sinking it first makes it an ordinary one, which the unref then releases.
                if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
            }
        }
    }

    GstBus* bus = gst_element_get_bus(pipeline_);
    GPollFD poll_fd{};
    // The descriptor belongs to the bus, which the pipeline keeps alive. It is only lent to the
    // event loop and must not be closed.
    gst_bus_get_pollfd(bus, &poll_fd);
    bus_fd_ = poll_fd.fd;
    gst_object_unref(bus);

    // The base time is ours, not chosen when the pipeline gets round to
    // playing: frames are stamped from the start, on the pipeline's clock.
    GstClock* pipeline_clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline_));
    const GstClockTime base = gst_clock_get_time(pipeline_clock);
    gst_object_unref(pipeline_clock);
    // Without this the pipeline would work out a new base time on its way to playing and overwrite
    // the one set next, shifting all running times against `base_time_ns_`.
    gst_element_set_start_time(pipeline_, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(pipeline_, base);
    base_time_ns_ = static_cast<std::int64_t>(base);
    // Only an immediate failure shows here. One that arises while the state change is still under
    // way arrives on the bus as an error message.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return fail("the recording pipeline did not start");
    }
    std::lock_guard lock(mutex_);
    accepting_ = true;
    return ok();
}

// Pops until the bus is empty without waiting. Messages of no interest are taken off too, since
// the descriptor would otherwise stay readable and wake the loop again and again.
std::vector<PipelineEvent> RecordingPipeline::take_events() {
    std::vector<PipelineEvent> out;
    if (pipeline_ == nullptr) return out;
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (GstMessage* message = gst_bus_pop(bus)) {
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ELEMENT: {
                const GstStructure* structure = gst_message_get_structure(message);
                const bool opened = gst_structure_has_name(structure, "splitmuxsink-fragment-opened");
                const bool closed = gst_structure_has_name(structure, "splitmuxsink-fragment-closed");
                if (opened || closed) {
                    PipelineEvent event;
                    event.kind = opened ? PipelineEvent::Kind::FragmentOpened : PipelineEvent::Kind::FragmentClosed;
                    if (const gchar* location = gst_structure_get_string(structure, "location")) {
                        event.location = location;
                    }
                    // A message without a running time leaves 0.
                    guint64 running = 0;
                    gst_structure_get_uint64(structure, "running-time", &running);
                    event.running_ns = static_cast<std::int64_t>(running);
                    out.push_back(std::move(event));
                }
                break;
            }
            case GST_MESSAGE_ERROR: {
                GError* error = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &error, &debug);
                PipelineEvent event;
                event.kind = PipelineEvent::Kind::Error;
                event.message = error != nullptr ? error->message : "unknown error";
                // Must come before the error is freed below, as the code is worked out from its
                // domain and number.
                event.fault_code = fault_code_of(message, error, splitmux_);
                BRX_WARN(kTarget, "recording pipeline error from {}: {} ({})", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                         event.message, debug != nullptr ? debug : "");
                if (error != nullptr) g_error_free(error);
                g_free(debug);
                out.push_back(std::move(event));
                break;
            }
            case GST_MESSAGE_EOS: out.push_back({PipelineEvent::Kind::Eos, {}, 0, {}, {}}); break;
            default: break;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return out;
}

// A boundary needs both halves: the splitter is told where to cut, and the encoder is asked for a
// keyframe there, because a segment can only start on one.
void RecordingPipeline::split_at(std::int64_t running_ns) {
    if (splitmux_ == nullptr || encoder_ == nullptr) return;
    // A negative time cast to unsigned would lie centuries ahead, so it is raised to 0.
    const auto at = static_cast<GstClockTime>(std::max<std::int64_t>(running_ns, 0));
    g_signal_emit_by_name(splitmux_, "split-at-running-time", static_cast<guint64>(at));
    GstPad* pad = gst_element_get_static_pad(encoder_, "src");
    if (pad == nullptr) return;
    const GstClockTime frame = GST_SECOND / static_cast<GstClockTime>(settings_.fps);
    // At 30 fps a split at 10 s asks for keyframes at 10.000 s and 10.033 s, so the frame after
    // the boundary is covered as well. TRUE asks for the stream headers to be repeated with the
    // keyframe. Sending the event gives it away.
    for (GstClockTime keyframe : {at, at + frame}) {
        gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(keyframe, TRUE, 0));
    }
    gst_object_unref(pad);
}

void RecordingPipeline::end_stream() {
    {
        std::lock_guard lock(mutex_);
        // A second call, or one after `halt`, does nothing.
        if (!accepting_) return;
        accepting_ = false;
        gst_app_src_end_of_stream(GST_APP_SRC(video_source_));
    }
    // The splitter finishes only when both inputs have ended, so the sound source needs its own
    // end of stream.
    if (audio_source_ != nullptr) gst_element_send_event(audio_source_, gst_event_new_eos());
}

void RecordingPipeline::halt() {
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
    }
    // Done after the lock is released: stopping waits for the streaming threads, and a concurrent
    // `deliver` should be refused at once rather than wait for that.
    if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

// Never waits for the encoder. False means the frame was not taken; its keepalive then goes with
// the argument, or with the buffer if the push itself failed.
bool RecordingPipeline::deliver(CapturedFrame frame) {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    const std::int64_t pts = frame.mono_ns - base_time_ns_;
    // A frame read before this pipeline's base time has no place on its timeline.
    if (pts < 0 || frame.data == nullptr) return false;
    GstAppSrc* source = GST_APP_SRC(video_source_);
    // New caps apply to the buffers pushed from here on; those already waiting keep the old size.
    if (frame.width != caps_width_ || frame.height != caps_height_ || frame.format != caps_format_) {
        GstCaps* caps = source_caps(frame.width, frame.height, frame.format, settings_.fps);
        gst_app_src_set_caps(source, caps);
        gst_caps_unref(caps);
        caps_width_ = frame.width;
        caps_height_ = frame.height;
        caps_format_ = frame.format;
    }
    if (gst_app_src_get_current_level_buffers(source) >= kMaxQueuedFrames) return false;
    // The C callback takes a plain pointer, so the shared pointer travels in a heap holder. No
    // pixels are copied. The memory is marked read-only because several buffers may share it, as
    // the black filler frames do, and an element writing in place would spoil the others.
    auto* holder = new std::shared_ptr<const void>(std::move(frame.keepalive));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame.data),
                                                    frame.size, 0, frame.size, holder, &release_frame_memory);
    // GStreamer assumes rows of width times 4 bytes, 5464 for 1366 pixels. Other row lengths must
    // be stated, or the picture would come out slanted.
    if (frame.stride != frame.width * 4) {
        gsize offset[GST_VIDEO_MAX_PLANES] = {0};
        gint stride[GST_VIDEO_MAX_PLANES] = {frame.stride};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE,
                                       frame.format == PixelFormat::Rgbx ? GST_VIDEO_FORMAT_RGBx : GST_VIDEO_FORMAT_BGRx,
                                       static_cast<guint>(frame.width), static_cast<guint>(frame.height), 1, offset,
                                       stride);
    }
    // The time is when the frame was really read, so uneven capture keeps its true timing; the
    // duration is just the nominal interval.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(GST_SECOND / settings_.fps);
    // The push takes the buffer even when it fails, so there is nothing to unref.
    return gst_app_src_push_buffer(source, buffer) == GST_FLOW_OK;
}

}  // namespace brindlex::capture_helper
