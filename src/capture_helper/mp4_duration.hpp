// How long the video of a finished MP4 segment lasts, read from its index
// (the video track's media header), so that a segment's end is where its
// pictures end: the splitter reports a segment's end where the next one
// begins, which a pause in the frames (a window being resized) puts later.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlex::capture_helper {

// The duration of the first video track of an MP4 file given whole or from
// its "moov" box on, in nanoseconds; none when the index cannot be read.
std::optional<std::int64_t> mp4_video_duration_ns(std::string_view moov_or_file);

}  // namespace brindlex::capture_helper
