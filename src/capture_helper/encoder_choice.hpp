// Choosing the video encoder (and the audio one) at `arm`: a hardware H.264
// encoder where GStreamer offers one that works on this machine (VA-API,
// NVENC), else a software one tuned for real time. An encoder counts as
// working only when a short test encode through it succeeds.
//
// The recording is H.264 in MP4: WebKitGTK plays it (with gstreamer1.0-libav)
// and so does the page tests' chromium; the hardware encoders produce it;
// and the software encoder costs no more than VP8 at the same rate
// (docs/ARCHITECTURE.md, "The capture helper program").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_request.hpp"
#include "core/result.hpp"

namespace brindlex::capture_helper {

struct EncoderChoice {
    std::string factory;  // the GStreamer element ("x264enc", "vah264enc", ...)
    bool hardware = false;
};

// The video bit rate of a quality, in bits a second: about 1.5, 3 and 6 Mbps.
std::uint32_t quality_bitrate_bps(capture::CaptureQuality quality);

// The properties of `factory` for a constant `bitrate_bps` and a keyframe
// at least every `keyframe_interval` frames, without B-frames (so that every
// frame's presentation time is its decoding time).
std::vector<std::pair<std::string, std::string>> encoder_properties(const std::string& factory,
                                                                    std::uint32_t bitrate_bps,
                                                                    int keyframe_interval);

// The encoders tried, best first: the hardware ones, then the software ones.
const std::vector<EncoderChoice>& encoder_candidates();

// The first candidate that is installed and encodes a few test frames; the
// error "encoder_unavailable" when none does. The answer is kept for the
// process: the machine's encoders do not change while it runs.
Result<EncoderChoice> choose_video_encoder();

// The AAC encoder for the system's sound, when one is installed.
std::optional<std::string> choose_audio_encoder();

}  // namespace brindlex::capture_helper
