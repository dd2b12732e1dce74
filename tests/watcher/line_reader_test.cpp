// One reader on a log the game keeps writing: what is appended after the
// reader has met the end is read by its next call.
#include "watcher/line_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/fs.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

// The log file does not exist until the first append, so each test appends before it opens a
// reader.
class GrowingLog : public ::testing::Test {
protected:
    // The stream is closed on return, so the bytes have left its buffer before the next read looks
    // for them.
    void append(std::string_view bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The next line's bytes, or "<end>".
    std::string next(LineReader& reader) {
        std::string out;
        // A failed read would also come out as "<end>", so the expectation below keeps an error
        // from passing as the end of the file.
        auto read = reader.read_line_bytes(out);
        EXPECT_TRUE(read.has_value());
        return read.value_or(false) ? out : "<end>";
    }

    TempDir dir_{"brindlex-reader"};
    // Built from dir_, so it has to stay declared after it: members are initialised in declaration
    // order.
    fs::path path_ = dir_.path() / "WoWCombatLog.txt";
};

TEST_F(GrowingLog, LinesAppendedAfterTheEndAreRead) {
    append("one\n");
    auto reader = LineReader::open(path_);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(next(*reader), "one\n");
    EXPECT_EQ(next(*reader), "<end>");
    EXPECT_EQ(next(*reader), "<end>");

    append("two\nthree\n");
    EXPECT_EQ(next(*reader), "two\n");
    EXPECT_EQ(next(*reader), "three\n");
    EXPECT_EQ(next(*reader), "<end>");
    // 4 bytes of "one\n", 4 of "two\n" and 6 of "three\n" make 14; the calls that met the end add
    // nothing.
    EXPECT_EQ(reader->position(), 14u);

    // Trimmed lines follow the growth the same way.
    append("four\r\n");
    std::string line;
    auto trimmed = reader->read_trimmed_line(line);
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_TRUE(*trimmed);
    EXPECT_EQ(line, "four");
}

TEST_F(GrowingLog, ALastLineWrittenInTwoPartsIsCompletedByTheNextCall) {
    append("first\nhal");
    auto reader = LineReader::open(path_);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(next(*reader), "first\n");

    std::string partial;
    ASSERT_TRUE(reader->read_line_bytes(partial).value_or(false));
    EXPECT_EQ(partial, "hal") << "the bytes so far, without a line feed";
    EXPECT_FALSE(reader->read_line_bytes(partial).value_or(true)) << "nothing more yet";

    append("f done\nnext\n");
    // The same string goes into all three calls, and this one must leave the whole line in it,
    // "hal" plus "f done\n", not just the appended bytes.
    ASSERT_TRUE(reader->read_line_bytes(partial).value_or(false));
    EXPECT_EQ(partial, "half done\n");
    EXPECT_EQ(next(*reader), "next\n");
    EXPECT_EQ(next(*reader), "<end>");
}

TEST_F(GrowingLog, ALimitHoldsWhileTheFileGrowsAndSeekReadsAgain) {
    append("aaa\nbbb\n");
    auto reader = LineReader::open(path_);
    ASSERT_TRUE(reader.has_value());
    // 4 is the length of "aaa\n", so "bbb\n", already in the file, and the later "ccc\n" both lie
    // past the limit.
    reader->limit_to(4);
    EXPECT_EQ(next(*reader), "aaa\n");
    append("ccc\n");
    EXPECT_EQ(next(*reader), "<end>");

    auto other = LineReader::open(path_);
    ASSERT_TRUE(other.has_value());
    // Offset 8 skips "aaa\n" and "bbb\n" and lands on the start of "ccc\n".
    ASSERT_TRUE(other->seek(8));
    EXPECT_EQ(next(*other), "ccc\n");
    append("ddd\n");
    EXPECT_EQ(next(*other), "ddd\n");
}

}  // namespace
}  // namespace brindlex::watcher
