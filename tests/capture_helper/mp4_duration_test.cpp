/*
 * Builds small MP4 files as byte strings and checks the duration mp4_video_duration_ns reads from
 * each. The builders nest: `be` writes numbers, `box` puts a header before a body, and `track`
 * joins boxes into one track. The test sets files with a usable video track against files that
 * must give no duration.
 */
#include "capture_helper/mp4_duration.hpp"

#include <gtest/gtest.h>

namespace brindlex::capture_helper {
namespace {

// The highest byte goes first, as MP4 stores numbers: be(12, 4) is 00 00 00 0c.
std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// The size includes the eight header bytes, so the body "isom" gives 12.
std::string box(std::string_view type, const std::string& body) {
    return be(body.size() + 8, 4) + std::string(type) + body;
}

std::string track(std::string_view handler, std::uint64_t timescale, std::uint64_t duration, int version = 0) {
    const std::string hdlr = box("hdlr", be(0, 4) + be(0, 4) + std::string(handler) + std::string(12, '\0'));
    // Version 1 widens both times and the duration to eight bytes.
    const std::string mdhd = version == 0
                                 ? box("mdhd", be(0, 4) + be(0, 4) + be(0, 4) + be(timescale, 4) + be(duration, 4) +
                                                   be(0, 4))
                                 : box("mdhd", be(0x01000000, 4) + be(0, 8) + be(0, 8) + be(timescale, 4) +
                                                   be(duration, 8) + be(0, 4));
    return box("trak", box("tkhd", std::string(84, '\0')) + box("mdia", mdhd + hdlr));
}

TEST(Mp4Duration, ReadsTheVideoTracksDurationFromTheIndex) {
    const std::string mdat = box("mdat", std::string(1000, 'x'));
    const std::string ftyp = box("ftyp", "isom");
    // Durations are cut to whole nanoseconds: 31000 units at 30000 a second give 1'033'333'333. A
    // timescale of 0 gives none.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {ftyp + mdat + box("moov", box("mvhd", std::string(100, '\0')) + track("vide", 90000, 180000)),
         2'000'000'000},
        {ftyp + mdat + box("moov", track("soun", 48000, 96000) + track("vide", 30000, 31000, 1)), 1'033'333'333},
        {ftyp + mdat + box("moov", track("soun", 48000, 96000)), std::nullopt},
        {ftyp + mdat, std::nullopt},
        {ftyp + mdat + box("moov", track("vide", 0, 1)), std::nullopt},
        // A box that claims more than the file holds (a torn file).
        {ftyp + be(5000, 4) + "mdat" + std::string(10, 'x'), std::nullopt},
        {"", std::nullopt},
    };
    int n = 0;
    for (const auto& [file, duration] : cases) {
        SCOPED_TRACE(++n);
        EXPECT_EQ(mp4_video_duration_ns(file), duration);
    }
}

}  // namespace
}  // namespace brindlex::capture_helper
