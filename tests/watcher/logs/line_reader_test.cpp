#include "watcher/logs/line_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/fs.hpp"
#include "watcher/log_test_files.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

struct ReadCase {
    const char* name;
    std::string bytes;
    std::uint64_t bytes_read;
    bool complete;
    std::optional<std::string> text;
};

class ReadLogLine : public ::testing::TestWithParam<ReadCase> {
protected:
    TempDir dir{"brindlex-reader"};
};

TEST_P(ReadLogLine, ReadsOneLine) {
    const ReadCase& c = GetParam();
    auto reader = LineReader::open(test::write_test_file(dir.path() / "log.txt", c.bytes)).value();
    std::string scratch;
    auto read = read_log_line(reader, scratch).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->bytes_read, c.bytes_read);
    EXPECT_EQ(read->complete, c.complete);
    EXPECT_EQ(read->text ? std::optional<std::string>(*read->text) : std::nullopt, c.text);
    EXPECT_FALSE(read->oversized);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLogLine,
    ::testing::Values(ReadCase{"LineFeed", "abc\nnext", 4, true, "abc"},
                      ReadCase{"CarriageReturnLineFeed", "abc\r\nnext", 5, true, "abc"},
                      ReadCase{"OnlyOneCarriageReturnGoes", "abc\r\r\n", 6, true, "abc\r"},
                      ReadCase{"UnfinishedLine", "abc", 3, false, "abc"},
                      ReadCase{"UnfinishedLineLosesItsCarriageReturn", "abc\r", 4, false, "abc"},
                      ReadCase{"EmptyLine", "\n", 1, true, ""},
                      ReadCase{"NotUtf8", "a\xff\xfe\n", 4, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class LineReaderFile : public ::testing::Test {
protected:
    fs::path file(std::string_view contents) { return test::write_test_file(dir.path() / "log.txt", contents); }
    TempDir dir{"brindlex-reader"};
};

TEST_F(LineReaderFile, EndOfFileIsNotFinal) {
    const fs::path path = file("one\n");
    auto reader = LineReader::open(path).value();
    std::string scratch;
    ASSERT_TRUE(read_log_line(reader, scratch).value().has_value());
    EXPECT_FALSE(read_log_line(reader, scratch).value().has_value());
    std::ofstream(path, std::ios::app) << "two\n";
    auto read = read_log_line(reader, scratch).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, "two");
}

TEST_F(LineReaderFile, AnOverlongLineIsConsumedWithoutBeingHeld) {
    std::string contents(3 * kMaxLogLineBytes, 'x');
    contents += "\nafter\n";
    auto reader = LineReader::open(file(contents)).value();
    std::string scratch;
    auto read = read_log_line(reader, scratch).value();
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->oversized);
    EXPECT_TRUE(read->complete);
    EXPECT_FALSE(read->text.has_value());
    EXPECT_EQ(read->bytes_read, 3 * kMaxLogLineBytes + 1);
    EXPECT_LE(scratch.size(), kMaxLogLineBytes + 1);
    EXPECT_EQ(read_log_line(reader, scratch).value()->text, "after");

    // The trimmed form skips it as a malformed line.
    auto trimmed = LineReader::open(file(contents)).value();
    std::string line;
    EXPECT_FALSE(trimmed.read_trimmed_line(line).has_value());
    ASSERT_TRUE(trimmed.read_trimmed_line(line).value());
    EXPECT_EQ(line, "after");
}

TEST_F(LineReaderFile, DevicesAndPipesAreRefusedAtOnce) {
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fs::path("/dev/zero"), fifo}) {
        auto reader = LineReader::open(path);
        ASSERT_FALSE(reader.has_value()) << path;
        EXPECT_EQ(reader.error().message(), "not a regular file");
    }
}

// One reader on a log the game keeps writing: what is appended after the
// reader has met the end is read by its next call.
class GrowingLog : public ::testing::Test {
protected:
    void append(std::string_view bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The next line's bytes, or "<end>".
    std::string next(LineReader& reader) {
        std::string out;
        auto read = reader.read_line_bytes(out);
        EXPECT_TRUE(read.has_value());
        return read.value_or(false) ? out : "<end>";
    }

    TempDir dir_{"brindlex-reader"};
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
    ASSERT_TRUE(reader->read_line_bytes(partial).value_or(false));
    EXPECT_EQ(partial, "half done\n");
    EXPECT_EQ(next(*reader), "next\n");
    EXPECT_EQ(next(*reader), "<end>");
}

TEST_F(GrowingLog, ALimitHoldsWhileTheFileGrowsAndSeekReadsAgain) {
    append("aaa\nbbb\n");
    auto reader = LineReader::open(path_);
    ASSERT_TRUE(reader.has_value());
    reader->limit_to(4);
    EXPECT_EQ(next(*reader), "aaa\n");
    append("ccc\n");
    EXPECT_EQ(next(*reader), "<end>");

    auto other = LineReader::open(path_);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->seek(8));
    EXPECT_EQ(next(*other), "ccc\n");
    append("ddd\n");
    EXPECT_EQ(next(*other), "ddd\n");
}

}  // namespace
}  // namespace brindlex::watcher
