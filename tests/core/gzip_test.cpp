/*
 * Round-trips generated log text through the gzip functions and checks header bytes, size limits
 * and refusals against the gzip format. Compression is reached four ways: one call on a buffer, an
 * encoder fed in pieces, a writer that streams to a file, and a file-to-file call. What they
 * produce is unpacked again and compared with the input, held in memory or read back from a
 * temporary directory. Encoder and writer share one order of calls: create, write, finish, and
 * after finish a further write is refused.
 */
#include "core/gzip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/fs.hpp"

namespace brindlex {
namespace {

// Builds repetitive combat-log lines until the size is reached, then cuts the last line so that
// the length is exact. A size of 0 skips the loop and gives an empty string.
std::string sample(std::size_t size) {
    std::string s;
    s.reserve(size);
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += "6/1 18:04:05.123  SPELL_DAMAGE,Player-1-" + std::to_string(i % 977) + ",\"Name\",0x511\n";
    }
    s.resize(size);
    return s;
}

// A failed read is recorded as a test failure but does not end the test: the caller goes on with
// an empty string, so it must check the size before it indexes.
std::string slurp(const std::filesystem::path& p) {
    auto r = read_file(p);
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : std::string();
}

TEST(GzipTest, RoundTripsBuffersOfManySizes) {
    // Covers empty input, a single byte, and 3 MiB plus 5 bytes, a length that is no round buffer
    // size.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3 * 1024 * 1024 + 5}}) {
        const std::string data = sample(size);
        auto gz = gzip_compress(data);
        ASSERT_TRUE(gz) << gz.error().full();
        // A gzip member has a 10-byte header and an 8-byte trailer, so even empty input gives at
        // least 18 bytes. The check also guards the indexing below.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
        auto back = gzip_decompress(*gz);
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_TRUE(*back == data) << size;
    }
}

TEST(GzipTest, EncoderTakesItsInputPieceByPieceAndStopsAtItsLimit) {
    const std::string data = sample(2 * 1024 * 1024 + 7);
    auto encoder = GzipEncoder::create();
    ASSERT_TRUE(encoder);
    // 2,097,159 bytes in steps of 300,000 make seven writes; substr shortens the last one to
    // 297,159 bytes.
    for (std::size_t at = 0; at < data.size(); at += 300'000) ASSERT_TRUE(encoder->write(std::string_view(data).substr(at, 300'000)));
    auto whole = encoder->finish();
    ASSERT_TRUE(whole) << whole.error().full();
    EXPECT_EQ(*whole, gzip_compress(data).value());  // the same stream as in one piece
    EXPECT_FALSE(encoder->write("more"));             // finished

    // The limit: output of exactly that size passes, one byte less refuses it.
    auto limited = GzipEncoder::create({}, whole->size());
    ASSERT_TRUE(limited->write(data));
    EXPECT_TRUE(limited->finish());
    auto short_limit = GzipEncoder::create({}, whole->size() - 1);
    const bool written = static_cast<bool>(short_limit->write(data));
    // The limit may be noticed during write or not until finish. If write already refused, a
    // failed result stands in, so the assertion below covers both moments.
    auto refused = written ? short_limit->finish() : Result<std::string>(fail("stopped while writing"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(short_limit->write("x"));  // nothing more after a refusal
}

TEST(GzipTest, HeaderCarriesTheLevelFlagAndTheChosenOsByte) {
    const std::string data = sample(10'000);
    struct Case {
        GzipOptions options;
        int os;
        int xfl;
    };
    // Expected values are those of header bytes 9 (OS) and 8 (XFL). An unset os_byte leaves the
    // library's own value, while a set one, even 0, is written as given.
    const Case cases[] = {
        {{}, 3, 0},                 // zlib's default OS byte on Unix, level 6
        {{6, std::uint8_t{255}}, 255, 0},
        {{6, std::uint8_t{0}}, 0, 0},
        {{1, std::uint8_t{255}}, 255, 4},  // fastest
        {{9, std::uint8_t{7}}, 7, 2},      // best
    };
    for (const auto& c : cases) {
        auto gz = gzip_compress(data, c.options);
        ASSERT_TRUE(gz);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[9]), c.os);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), c.xfl);
        EXPECT_EQ((*gz)[3], 0) << "no optional header fields";
        EXPECT_EQ(*gzip_decompress(*gz), data);
    }
    // zlib levels end at 9, so 10 has to come back as an error.
    EXPECT_FALSE(gzip_compress(data, {.level = 10}));
}

TEST(GzipTest, DefaultLevelIsSix) {
    const std::string data = sample(200'000);
    auto six = gzip_compress(data, {.level = 6});
    auto def = gzip_compress(data);
    ASSERT_TRUE(six && def);
    EXPECT_EQ(*six, *def);
}

TEST(GzipTest, DecompressRefusesDamagedInputAndReadsConcatenatedMembers) {
    const std::string data = sample(50'000);
    auto gz = *gzip_compress(data);
    EXPECT_FALSE(gzip_decompress(""));
    // The trailer is a 4-byte CRC followed by a 4-byte length. Dropping four bytes removes the
    // length, so complete data without it is still refused.
    EXPECT_FALSE(gzip_decompress(std::string_view(gz).substr(0, gz.size() - 4)));  // trailer cut
    EXPECT_FALSE(gzip_decompress(std::string_view(gz).substr(0, gz.size() / 2)));
    EXPECT_FALSE(gzip_decompress("not gzip at all"));
    std::string corrupt = gz;
    // The CRC occupies the bytes from size - 8 to size - 5, so size - 6 is inside it. XOR with a
    // non-zero value is certain to change the byte.
    corrupt[gz.size() - 6] ^= 0x55;  // CRC
    EXPECT_FALSE(gzip_decompress(corrupt));
    std::string garbage_after = gz + "xyz";
    EXPECT_FALSE(gzip_decompress(garbage_after));

    // Two members back to back unpack to their contents joined, while the three stray bytes above,
    // which start no member, make the whole input fail.
    auto two = gz + *gzip_compress("tail\n");
    auto both = gzip_decompress(two);
    ASSERT_TRUE(both) << both.error().full();
    EXPECT_EQ(*both, data + "tail\n");
}

TEST(GzipTest, WriterStreamsLinesToAFile) {
    TempDir dir;
    const auto path = dir.path() / "slice.gz";
    auto writer = GzipWriter::create(path, {.level = 6, .os_byte = std::uint8_t{255}});
    ASSERT_TRUE(writer) << writer.error().full();
    std::string expected;
    for (int i = 0; i < 100'000; ++i) {
        // The tail of x's runs from 0 to 49 characters, so line lengths keep changing.
        const std::string line = "line " + std::to_string(i) + " " + std::string(i % 50, 'x');
        ASSERT_TRUE(writer->write_line(line));
        expected += line + "\n";
    }
    ASSERT_TRUE(writer->write("no newline"));
    expected += "no newline";
    // The count is of uncompressed bytes and includes the newline that write_line adds to its
    // argument.
    EXPECT_EQ(writer->bytes_in(), expected.size());
    ASSERT_TRUE(writer->finish());
    EXPECT_FALSE(writer->write("late")) << "a finished stream takes nothing more";

    const std::string gz = slurp(path);
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
    auto back = gzip_decompress_file(path);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_TRUE(*back == expected);
}

TEST(GzipTest, EmptyWriterMakesAValidEmptyStream) {
    TempDir dir;
    const auto path = dir.path() / "empty.gz";
    auto writer = GzipWriter::create(path);
    ASSERT_TRUE(writer);
    // Finishing without one write must still leave a complete member, or the unpacking below would
    // fail.
    ASSERT_TRUE(writer->finish());
    auto back = gzip_decompress_file(path);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, "");
}

TEST(GzipTest, FileToFile) {
    TempDir dir;
    const auto in = dir.path() / "in.log";
    const auto out = dir.path() / "out.log.gz";
    const std::string data = sample(2 * 1024 * 1024 + 17);
    ASSERT_TRUE(write_file_durable(in, data));
    ASSERT_TRUE(gzip_file(in, out, {.level = 1}));
    const std::string gz = slurp(out);
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 4);  // level 1
    EXPECT_TRUE(*gzip_decompress(gz) == data);

    // The error has to name the input that could not be read, since the call takes two paths.
    auto missing = gzip_file(dir.path() / "nope.log", out);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("nope.log"), std::string::npos);
    // The writer does not create missing parent directories; create itself fails, before anything
    // is written.
    EXPECT_FALSE(GzipWriter::create(dir.path() / "no-such-dir" / "x.gz"));
}

}  // namespace
}  // namespace brindlex
