/*
 * Picks encoders by asking GStreamer what is installed and, for video, by running each candidate
 * until one works. choose_video_encoder walks encoder_candidates in order, builds a tiny pipeline
 * with the settings from encoder_properties and keeps the first that reaches its end. The audio
 * encoder is chosen by its presence alone. GStreamer must be initialised before either choice is
 * made, as nothing here does it.
 */
#include "capture_helper/encoder_choice.hpp"

#include <mutex>

#include <fmt/format.h>
#include <gst/gst.h>

#include "core/log.hpp"

namespace brindlex::capture_helper {
namespace {

constexpr std::string_view kTarget = "brindlex_capture::encoder";
// A test encode that takes longer than this counts as not working.
constexpr GstClockTime kEncoderProbeTimeout = 5 * GST_SECOND;

// Runs a pipeline described in GStreamer's launch syntax to its end; true
// when it reached the end of its stream without an error in time.
bool probe_pipeline_runs(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch may set an error and still return a partly built pipeline, so both are
    // released. A property the element does not know ends up here too, which rules that encoder
    // out.
    if (error != nullptr) {
        BRX_DEBUG(kTarget, "test pipeline refused: {}", error->message);
        g_error_free(error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return false;
    }
    bool ran = false;
    // Going to PLAYING may finish later on other threads, so only an outright failure is decided
    // here; later errors arrive on the bus.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, kEncoderProbeTimeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        // No message means the timeout passed, and ran stays false.
        if (message != nullptr) {
            ran = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
            if (!ran) {
                GError* failure = nullptr;
                gst_message_parse_error(message, &failure, nullptr);
                BRX_DEBUG(kTarget, "test encode failed: {}", failure != nullptr ? failure->message : "");
                if (failure != nullptr) g_error_free(failure);
            }
            gst_message_unref(message);
        }
        gst_object_unref(bus);
    }
    // GStreamer requires an element to be in the NULL state before its last reference goes; this
    // also stops the streaming threads, after a timeout as well.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ran;
}

// Shows only that the registry knows the element, not that it can encode. The lookup returns a
// reference that must be given back.
bool factory_installed(const std::string& name) {
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (factory == nullptr) return false;
    gst_object_unref(factory);
    return true;
}

// Each pair brings its own leading space, so the text can follow the factory name directly:
// "x264enc speed-preset=ultrafast tune=zerolatency". Values are not quoted and so must not contain
// spaces.
std::string launch_properties(const std::vector<std::pair<std::string, std::string>>& properties) {
    std::string out;
    for (const auto& [key, value] : properties) out += fmt::format(" {}={}", key, value);
    return out;
}

}  // namespace

std::uint32_t quality_bitrate_bps(capture::CaptureQuality quality) {
    switch (quality) {
        case capture::CaptureQuality::Economy: return 1'500'000;
        case capture::CaptureQuality::Balanced: return 3'000'000;
        case capture::CaptureQuality::High: return 6'000'000;
    }
    // Reached only by a value outside the enumeration, which gets the balanced rate.
    return 3'000'000;
}

// The elements disagree on names and units: openh264enc takes bits a second, the others kilobits,
// so 3,000,000 is passed as 3000000 or as 3000. A mix-up would be wrong by a factor of a thousand.
// An unknown factory gets an empty list and so runs on its own defaults; a new candidate needs a
// branch here.
std::vector<std::pair<std::string, std::string>> encoder_properties(const std::string& factory,
                                                                    std::uint32_t bitrate_bps,
                                                                    int keyframe_interval) {
    const std::string kbps = std::to_string(bitrate_bps / 1000);
    const std::string keyframes = std::to_string(keyframe_interval);
    if (factory == "x264enc") {
        return {{"speed-preset", "ultrafast"}, {"tune", "zerolatency"}, {"bitrate", kbps},
                {"key-int-max", keyframes},     {"bframes", "0"}};
    }
    if (factory == "openh264enc") {
        return {{"bitrate", std::to_string(bitrate_bps)}, {"gop-size", keyframes}, {"complexity", "low"},
                {"rate-control", "bitrate"}};
    }
    if (factory == "vah264enc") {
        return {{"bitrate", kbps}, {"key-int-max", keyframes}, {"b-frames", "0"}, {"rate-control", "cbr"}};
    }
    if (factory == "vaapih264enc") {
        return {{"bitrate", kbps}, {"keyframe-period", keyframes}, {"max-bframes", "0"}, {"rate-control", "cbr"}};
    }
    if (factory == "nvh264enc") {
        return {{"bitrate", kbps}, {"gop-size", keyframes}, {"bframes", "0"}, {"rc-mode", "cbr"},
                {"preset", "low-latency-hq"}};
    }
    return {};
}

const std::vector<EncoderChoice>& encoder_candidates() {
    static const std::vector<EncoderChoice> candidates = {
        {"vah264enc", true}, {"vaapih264enc", true}, {"nvh264enc", true}, {"x264enc", false}, {"openh264enc", false},
    };
    return candidates;
}

// The lock is held while probing, so callers arriving together wait for one answer instead of
// testing side by side. With all five candidates installed and hanging, the waits add up to 25 s.
// Only success is kept: after "encoder_unavailable" the next call tests again.
Result<EncoderChoice> choose_video_encoder() {
    static std::mutex mutex;
    static std::optional<EncoderChoice> chosen;
    std::lock_guard lock(mutex);
    if (chosen) return *chosen;
    for (const auto& candidate : encoder_candidates()) {
        if (!factory_installed(candidate.factory)) continue;
        // The ten-buffer limit makes the source end its stream; without it a working encoder would
        // run into the timeout and be rejected.
        const std::string test = fmt::format(
            "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! {}{} "
            "! h264parse ! fakesink",
            candidate.factory, launch_properties(encoder_properties(candidate.factory, 1'000'000, 30)));
        if (!probe_pipeline_runs(test)) {
            BRX_INFO(kTarget, "the video encoder {} is installed but does not work here", candidate.factory);
            continue;
        }
        BRX_INFO(kTarget, "video encoder: {}{}", candidate.factory, candidate.hardware ? " (hardware)" : "");
        chosen = candidate;
        return *chosen;
    }
    return fail("encoder_unavailable");
}

// Takes the first installed name in this order, without a test encode.
std::optional<std::string> choose_audio_encoder() {
    for (const char* name : {"avenc_aac", "voaacenc", "fdkaacenc"}) {
        if (factory_installed(name)) return std::string(name);
    }
    return std::nullopt;
}

}  // namespace brindlex::capture_helper
