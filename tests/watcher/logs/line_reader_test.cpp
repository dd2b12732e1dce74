#include "watcher/logs/line_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "support/combat_log_generator.hpp"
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

// The reader against a plain split of the whole file: every line as the
// reader must hand it out, worked out byte by byte (the UTF-8 check is the
// scalar one that names the bad sequence), on files whose lines cross the
// reader's blocks in every way that matters.
struct PlainLine {
    std::string bytes;
    std::uint64_t bytes_read = 0;
    bool complete = false;
    bool truncated = false;
    bool utf8 = false;
    friend bool operator==(const PlainLine&, const PlainLine&) = default;
};

std::vector<PlainLine> plain_split(std::string_view all) {
    std::vector<PlainLine> lines;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t line_feed = all.find('\n', at);
        const bool complete = line_feed != std::string_view::npos;
        const std::size_t end = complete ? line_feed : all.size();
        const std::string_view body = all.substr(at, end - at);
        PlainLine line;
        line.truncated = body.size() > kMaxLogLineBytes;
        line.bytes = std::string(body.substr(0, kMaxLogLineBytes));
        line.bytes_read = end - at + (complete ? 1 : 0);
        line.complete = complete;
        line.utf8 = !line.truncated && utf8_error_text(body).empty();
        lines.push_back(std::move(line));
        at = end + (complete ? 1 : 0);
    }
    return lines;
}

// The plain split of a file's first `limit` bytes (of all of it without one).
std::vector<PlainLine> plain_split_of(const fs::path& path, std::optional<std::uint64_t> limit) {
    std::string all = read_file(path).value();
    if (limit) all.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, all.size())));
    return plain_split(all);
}

// Every line the reader hands out, read to the end of the file (or limit).
std::vector<PlainLine> read_with_reader(const fs::path& path, std::optional<std::uint64_t> limit) {
    auto reader = LineReader::open(path).value();
    if (limit) reader.limit_to(*limit);
    std::vector<PlainLine> lines;
    for (;;) {
        auto read = reader.next_line();
        EXPECT_TRUE(read.has_value());
        if (!read || !*read) break;
        const LineView& line = **read;
        lines.push_back(PlainLine{std::string(line.bytes), line.bytes_read, line.complete, line.truncated, line.utf8});
    }
    return lines;
}

// The text read_log_line gives for a line, from the plain split.
std::optional<std::string> plain_log_text(const PlainLine& line) {
    if (line.truncated || !line.utf8) return std::nullopt;
    std::string text = line.bytes;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// A file's lines through every reading form, each against the plain split.
void expect_readers_agree(const fs::path& path, std::optional<std::uint64_t> limit = std::nullopt) {
    std::string all = read_file(path).value();
    if (limit) all.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, all.size())));
    const std::vector<PlainLine> expected = plain_split(all);

    const std::vector<PlainLine> viewed = read_with_reader(path, limit);
    ASSERT_EQ(viewed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(viewed[i], expected[i]) << "line " << i;

    // read_log_line, in both forms, and read_trimmed_line.
    auto by_view = LineReader::open(path).value();
    auto by_copy = LineReader::open(path).value();
    auto trimmed = LineReader::open(path).value();
    if (limit) {
        by_view.limit_to(*limit);
        by_copy.limit_to(*limit);
        trimmed.limit_to(*limit);
    }
    std::string scratch;
    std::string trimmed_line;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const PlainLine& line = expected[i];
        const auto text = plain_log_text(line);
        auto view = read_log_line(by_view).value();
        ASSERT_TRUE(view.has_value()) << "line " << i;
        EXPECT_EQ(view->text ? std::optional<std::string>(*view->text) : std::nullopt, text) << "line " << i;
        EXPECT_EQ(view->oversized, line.truncated) << "line " << i;
        auto copy = read_log_line(by_copy, scratch).value();
        ASSERT_TRUE(copy.has_value()) << "line " << i;
        EXPECT_EQ(copy->text ? std::optional<std::string>(*copy->text) : std::nullopt, text) << "line " << i;
        EXPECT_EQ(scratch, line.bytes + (line.complete ? "\n" : "")) << "line " << i;

        auto read = trimmed.read_trimmed_line(trimmed_line);
        if (line.truncated || !line.utf8) {
            ASSERT_FALSE(read.has_value()) << "line " << i;
            EXPECT_EQ(read.error().kind, LineReadError::Kind::InvalidUtf8);
        } else {
            ASSERT_TRUE(read.has_value() && *read) << "line " << i;
            std::string want = line.bytes;
            if (line.complete && !want.empty() && want.back() == '\r') want.pop_back();
            EXPECT_EQ(trimmed_line, want) << "line " << i;
        }
    }
    EXPECT_FALSE(read_log_line(by_view).value().has_value());
    EXPECT_FALSE(trimmed.read_trimmed_line(trimmed_line).value_or(true));
}

// A generated log with CR LF line ends, and around the reader's block
// boundaries: bad UTF-8 of every kind, a character cut by a block's end, a
// line longer than a block, one longer than the reader keeps, a bad line
// amid good ones, and a last line without its line feed.
std::string awkward_log() {
    testsupport::CombatLogGenerator generator({.seed = 5, .crlf = true});
    std::string log;
    generator.append_bytes(log, LineReader::kBufferSize - 40'000);
    for (const char* bad : {"\xff", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
        log += std::string("6/14/2025 21:07:33.512-4  SPELL_DAMAGE,\"bad ") + bad + " byte\"\r\n";
        generator.append_line(log);
    }
    // A three-byte character across the first block's end.
    log += std::string(LineReader::kBufferSize - 1 - log.size(), 'a') + "\xe2\x82\xac tail\r\n";
    generator.append_bytes(log, 20'000);
    log += std::string(LineReader::kBufferSize + 5'000, 'b') + "\xc3\xa9\n";  // longer than a block
    generator.append_bytes(log, 20'000);
    log += std::string(kMaxLogLineBytes, 'c') + "\r\n";  // as long as a line may be, and its CR
    log += std::string(kMaxLogLineBytes + 1, 'd') + "\n";  // one byte too long
    log += "\r\n\n\r\r\n";
    generator.append_bytes(log, 30'000);
    log += "last line without a line feed\r";
    return log;
}

// Every line the reader hands out block by block (`next_lines`), each
// block's offset and bytes checked against its lines.
std::vector<PlainLine> read_by_blocks(const fs::path& path, std::optional<std::uint64_t> limit) {
    auto reader = LineReader::open(path).value();
    if (limit) reader.limit_to(*limit);
    std::vector<PlainLine> lines;
    std::uint64_t offset = 0;
    for (;;) {
        auto block = reader.next_lines();
        EXPECT_TRUE(block.has_value());
        if (!block || block->empty()) break;
        EXPECT_LE(block->lines.size(), LineReader::kMaxBlockLines);
        EXPECT_EQ(block->offset, offset);
        EXPECT_EQ(block->bytes.data(), block->lines.front().bytes.data());
        // The bytes run through the last line's line feed (an oversized
        // line's dropped rest aside).
        const LineView& last = block->lines.back();
        const std::size_t last_end =
            static_cast<std::size_t>(last.bytes.data() - block->bytes.data()) + last.bytes.size();
        if (last.truncated) {
            EXPECT_GE(block->bytes.size(), last_end);
        } else {
            EXPECT_EQ(block->bytes.size(), last_end + (last.complete ? 1 : 0));
        }
        for (const LineView& line : block->lines) {
            lines.push_back(PlainLine{std::string(line.bytes), line.bytes_read, line.complete, line.truncated, line.utf8});
            offset += line.bytes_read;
        }
        EXPECT_EQ(reader.position(), offset);
    }
    return lines;
}

// The block form, and lines taken one by one in between blocks, against
// the plain split.
void expect_blocks_agree(const fs::path& path, std::optional<std::uint64_t> limit = std::nullopt) {
    const std::vector<PlainLine> expected = plain_split_of(path, limit);
    std::uint64_t total = 0;  // the bytes they span
    for (const PlainLine& line : expected) total += line.bytes_read;
    const std::vector<PlainLine> by_blocks = read_by_blocks(path, limit);
    ASSERT_EQ(by_blocks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(by_blocks[i], expected[i]) << "line " << i;

    // One line, then the rest of its block, then the next: the reader's
    // position is the next line's start throughout.
    auto reader = LineReader::open(path).value();
    if (limit) reader.limit_to(*limit);
    std::size_t at = 0;
    std::uint64_t offset = 0;
    while (at < expected.size()) {
        ASSERT_EQ(reader.position(), offset) << "line " << at;
        if (at % 3 == 0) {
            auto line = reader.next_line().value();
            ASSERT_TRUE(line.has_value()) << "line " << at;
            EXPECT_EQ(line->bytes, expected[at].bytes) << "line " << at;
            offset += line->bytes_read;
            ++at;
            continue;
        }
        auto block = reader.next_lines().value();
        ASSERT_FALSE(block.empty()) << "line " << at;
        EXPECT_EQ(block.offset, offset) << "line " << at;
        for (const LineView& line : block.lines) {
            ASSERT_LT(at, expected.size());
            EXPECT_EQ(line.bytes, expected[at].bytes) << "line " << at;
            offset += line.bytes_read;
            ++at;
        }
    }
    EXPECT_TRUE(reader.next_lines().value().empty());
    EXPECT_EQ(reader.position(), total);

    // Unsplit chunks (after a line and a block taken first), each line found
    // in them as next_line hands it out.
    auto chunks = LineReader::open(path).value();
    if (limit) chunks.limit_to(*limit);
    std::vector<PlainLine> by_chunks;
    const auto keep = [&](const LineView& line) {
        by_chunks.push_back(PlainLine{std::string(line.bytes), line.bytes_read, line.complete, line.truncated, line.utf8});
    };
    if (auto first = chunks.next_line().value()) keep(*first);
    const LineBlock second = chunks.next_lines().value();
    for (const LineView& line : second.lines) keep(line);
    offset = 0;
    for (const PlainLine& line : by_chunks) offset += line.bytes_read;
    for (;;) {
        auto chunk = chunks.next_chunk().value();
        if (chunk.empty()) break;
        EXPECT_EQ(chunk.offset, offset);
        if (chunk.single) {
            keep(*chunk.single);
            offset += chunk.single->bytes_read;
            continue;
        }
        ASSERT_EQ(chunk.bytes.back(), '\n');
        for (std::size_t at = 0; at < chunk.bytes.size();) {
            const ChunkLine found = line_in_chunk(chunk.bytes, at);
            EXPECT_EQ(found.start, at);
            // Found from its line feed as well.
            const std::size_t line_feed = at + static_cast<std::size_t>(found.line.bytes_read) - 1;
            EXPECT_EQ(line_in_chunk(chunk.bytes, line_feed).start, at);
            keep(found.line);
            at += static_cast<std::size_t>(found.line.bytes_read);
        }
        offset += chunk.bytes.size();
    }
    EXPECT_EQ(chunks.position(), total);
    ASSERT_EQ(by_chunks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(by_chunks[i], expected[i]) << "line " << i;
}

class LineReaderAgainstPlainSplit : public ::testing::Test {
protected:
    TempDir dir{"brindlex-reader"};
};

TEST_F(LineReaderAgainstPlainSplit, GeneratedLogWithEveryAwkwardLine) {
    const std::string log = awkward_log();
    const fs::path path = test::write_test_file(dir.path() / "awkward.txt", log);
    expect_readers_agree(path);
    // Cut by a limit inside a line, and by one inside a character.
    expect_readers_agree(path, log.size() / 2 + 3);
    expect_readers_agree(path, LineReader::kBufferSize);
}

TEST_F(LineReaderAgainstPlainSplit, BlocksOfTheGeneratedLogWithEveryAwkwardLine) {
    const std::string log = awkward_log();
    const fs::path path = test::write_test_file(dir.path() / "awkward.txt", log);
    expect_blocks_agree(path);
    expect_blocks_agree(path, log.size() / 2 + 3);
    expect_blocks_agree(path, LineReader::kBufferSize);
}

TEST_F(LineReaderAgainstPlainSplit, BlocksOfManyShortLines) {
    // More lines than a block holds in one read, empty ones among them, and
    // a bad line in the middle of a run.
    std::string log;
    for (int i = 0; i < 3 * static_cast<int>(LineReader::kMaxBlockLines) + 17; ++i) {
        log += i % 5 == 0 ? "" : std::to_string(i);
        if (i == 4000) log += "\xff";
        log += i % 7 == 0 ? "\r\n" : "\n";
    }
    log += "end";
    const fs::path path = test::write_test_file(dir.path() / "short.txt", log);
    expect_blocks_agree(path);
    expect_readers_agree(path);
}

TEST_F(LineReaderAgainstPlainSplit, RealLogs) {
    const auto folder = test::shared_testdata_dir();
    if (!folder) GTEST_SKIP() << "no shared test data beside the checkout";
    std::size_t logs = 0;
    for (const auto& entry : fs::directory_iterator(*folder)) {
        if (entry.path().extension() != ".txt") continue;
        SCOPED_TRACE(entry.path().filename().string());
        expect_readers_agree(entry.path());
        expect_blocks_agree(entry.path());
        ++logs;
    }
    EXPECT_GT(logs, 0u);
}

}  // namespace
}  // namespace brindlex::watcher
