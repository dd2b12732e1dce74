/*
 * Walks the nested boxes of an MP4 file held in memory to find the first video track's time scale
 * and length. Each level is a view into the same bytes, so nothing is copied, and the caller's
 * data must outlive the call. Boxes that are absent or too short give no duration.
 */
#include "capture_helper/mp4_duration.hpp"

namespace brindlex::capture_helper {
namespace {

std::uint64_t mp4_read_be(std::string_view data, std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    // Most significant byte first: 00 00 03 E8 gives 1000. The caller has checked that the bytes
    // are there.
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    return value;
}

// The boxes directly inside `data`: calls `visit(type, body)` for each.
template <typename Visit>
bool mp4_each_box(std::string_view data, Visit&& visit) {
    // The visitor returns false to stop early, which still counts as success; false from this
    // function means a box whose size does not fit.
    std::size_t at = 0;
    while (at + 8 <= data.size()) {
        std::uint64_t size = mp4_read_be(data, at, 4);
        const std::string_view type = data.substr(at + 4, 4);
        std::size_t header = 8;
        // A size of 1 means that the real one follows the type in 8 bytes, and 0 that the box runs
        // to the end of the data.
        if (size == 1) {
            if (at + 16 > data.size()) return false;
            size = mp4_read_be(data, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = data.size() - at;
        }
        // A box must cover at least its own header, which also makes each turn of the loop
        // advance. It is compared with what is left, so a huge size cannot wrap the sum.
        if (size < header || size > data.size() - at) return false;
        if (!visit(type, data.substr(at + header, static_cast<std::size_t>(size) - header))) return true;
        at += static_cast<std::size_t>(size);
    }
    return true;
}

std::optional<std::string_view> mp4_child(std::string_view data, std::string_view wanted) {
    std::optional<std::string_view> found;
    mp4_each_box(data, [&](std::string_view type, std::string_view body) {
        if (type != wanted) return true;
        found = body;
        return false;
    });
    return found;
}

}  // namespace

std::optional<std::int64_t> mp4_video_duration_ns(std::string_view data) {
    const auto moov = mp4_child(data, "moov");
    if (!moov) return std::nullopt;
    std::optional<std::int64_t> duration;
    mp4_each_box(*moov, [&](std::string_view type, std::string_view trak) {
        if (type != "trak") return true;
        const auto mdia = mp4_child(trak, "mdia");
        if (!mdia) return true;
        const auto hdlr = mp4_child(*mdia, "hdlr");
        // version and flags (4), pre-defined (4), then the handler type.
        if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") return true;
        const auto mdhd = mp4_child(*mdia, "mdhd");
        if (!mdhd || mdhd->empty()) return true;
        std::uint64_t timescale = 0;
        std::uint64_t length = 0;
        // Version 1 stores its two times in 8 bytes each instead of 4, which moves the time scale
        // from offset 12 to 20. Any other version or a short box leaves the time scale at 0, which
        // is refused below.
        if ((*mdhd)[0] == 1 && mdhd->size() >= 32) {
            timescale = mp4_read_be(*mdhd, 20, 4);
            length = mp4_read_be(*mdhd, 24, 8);
        } else if ((*mdhd)[0] == 0 && mdhd->size() >= 20) {
            timescale = mp4_read_be(*mdhd, 12, 4);
            length = mp4_read_be(*mdhd, 16, 4);
        }
        if (timescale == 0 || length > (std::uint64_t{1} << 40)) return false;
        duration = static_cast<std::int64_t>(length * 1'000'000'000 / timescale);
        return false;
    });
    return duration;
}

}  // namespace brindlex::capture_helper
