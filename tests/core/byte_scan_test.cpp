/*
 * Runs the byte and word searches of one table of forms through the same parameterized tests. Two
 * tests feed them seeded random text and compare the results with the plain loops in detail, so a
 * difference shows where a form strays. The third uses hand-written texts with known hits, which
 * does not lean on the plain loop being right. The fixture decides before each test body whether
 * the processor can run the form.
 */
#include "core/byte_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// Every implementation of the searches, each against the plain loop.
struct ByteScanForm {
    // Names the test instance and is what SetUp compares, so renaming "avx2" in the table alone
    // would lose the processor check.
    const char* name;
    std::size_t (*offsets)(std::string_view, char, std::uint32_t*, std::size_t) noexcept;
    std::size_t (*words)(std::string_view, const WordSet&, char, std::vector<WordHit>&);
};

const ByteScanForm kByteScanForms[] = {
    {"chosen", find_byte_offsets, find_words_counting},
    {"sse2", detail::find_byte_offsets_sse2, detail::find_words_sse2},
    {"avx2", detail::find_byte_offsets_avx2, detail::find_words_avx2},
};

// Text of the given length, the byte `dense` at about every `every`-th
// place among letters, commas and spaces.
std::string random_text(std::mt19937& random, std::size_t size, char dense, unsigned every) {
    // Holds 'Z' and '_' but no line feed, so with '\n' as the dense byte the spacing alone sets
    // how many there are.
    static constexpr std::string_view kFill = "abcXYZ_,  \"0123456789-";
    std::string text(size, ' ');
    // A spacing of 1 makes the whole text the dense byte, since any number % 1 is 0; 0 would
    // divide by zero.
    for (char& c : text) c = random() % every == 0 ? dense : kFill[random() % kFill.size()];
    return text;
}

// Gives the search room for max offsets, then cuts the vector to the count returned, so comparing
// two results checks count and offsets at once.
std::vector<std::uint32_t> offsets_by(std::size_t (*find)(std::string_view, char, std::uint32_t*, std::size_t) noexcept,
                                      std::string_view text, char byte, std::size_t max) {
    std::vector<std::uint32_t> out(max);
    out.resize(find(text, byte, out.data(), max));
    return out;
}

class ByteScanForms : public ::testing::TestWithParam<ByteScanForm> {
protected:
    void SetUp() override {
        if (std::string_view(GetParam().name) == "avx2" && !cpu_has_avx2()) {
            // Skipping in SetUp keeps the test body from running, so no AVX2 instruction is
            // reached on a processor without it.
            GTEST_SKIP() << "this processor has no AVX2";
        }
    }
};

TEST_P(ByteScanForms, OffsetsOfAByteAgreeWithThePlainLoop) {
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Lengths around the vector widths, densities from none to every byte,
    // and limits that stop the search inside a chunk.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 31u, 32u, 63u, 64u, 65u, 127u, 200u, 4099u}) {
        for (const unsigned every : {1u, 2u, 5u, 60u, 1000u}) {
            const std::string text = random_text(random, size, '\n', every);
            // Views that do not begin on a vector boundary of the buffer.
            for (const std::size_t skip : {0u, 1u, 7u}) {
                // substr throws when the start lies past the end, as with size 0 and skip 1; skip
                // equal to size is a valid empty view.
                if (skip > size) continue;
                const std::string_view part = std::string_view(text).substr(skip);
                // The last limit is one more than the bytes in the view, so it can never cut the
                // search short.
                for (const std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{70}, part.size() + 1}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " every " << every << " skip " << skip
                                                    << " max " << max);
                    EXPECT_EQ(offsets_by(GetParam().offsets, part, '\n', max),
                              offsets_by(detail::find_byte_offsets_plain, part, '\n', max));
                }
            }
        }
    }
}

TEST_P(ByteScanForms, WordsAgreeWithThePlainLoop) {
    const WordSet words{"ZONE_CHANGE", "COMBAT_LOG_VERSION", "WORLD_MARKER_", "ZZ", "ZONE_"};
    std::mt19937 random(11);
    const std::vector<std::string> pieces = {"ZONE_CHANGE", "COMBAT_LOG_VERSION", "WORLD_MARKER_PLACED", "ZZZ",
                                             "ZONE", "Z", "ZONE_CHANG", "COMBAT_LOG_VERSIO", "N", "E", "_", "\n"};
    for (int round = 0; round < 300; ++round) {
        // Words and near misses among filler, overlapping ("ZZZ" holds "ZZ"
        // twice, "ZONE_CHANGE" holds "ZONE_" too) and at both ends.
        std::string text;
        const std::size_t parts = random() % 12;
        for (std::size_t i = 0; i < parts; ++i) {
            text += random_text(random, random() % 40, 'Z', 9);
            text += pieces[random() % pieces.size()];
        }
        // Skipping 3 bytes can cut a word at the front, which must then not be found.
        for (const std::size_t skip : {0u, 3u}) {
            if (skip > text.size()) continue;
            const std::string_view part = std::string_view(text).substr(skip);
            // The line feeds counted on the way (the filler holds some).
            std::vector<WordHit> expected;
            const std::size_t expected_count = detail::find_words_plain(part, words, '\n', expected);
            std::vector<WordHit> found = {{1, 1, 1}};  // cleared by the search
            EXPECT_EQ(GetParam().words(part, words, '\n', found), expected_count) << part;
            EXPECT_EQ(found, expected) << part;
        }
    }
}

TEST_P(ByteScanForms, WordsAtTheVeryEdges) {
    const WordSet words{"COMBAT_LOG_VERSION", "AB"};
    struct Case {
        std::string text;
        std::vector<WordHit> hits;
    };
    const std::string filler(40, '.');
    const std::vector<Case> cases = {
        {"", {}},
        {"A", {}},
        {"AB", {{0, 1}}},
        {"COMBAT_LOG_VERSION", {{0, 0}}},
        {"COMBAT_LOG_VERSIO", {}},
        {filler + "COMBAT_LOG_VERSION", {{40, 0}}},
        {filler + "AB", {{40, 1}}},
        {"ABAB" + filler + "COMBAT_LOG_VERSIONAB", {{0, 1}, {2, 1}, {44, 0}, {62, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<WordHit> found;
        GetParam().words(c.text, words, '.', found);
        std::vector<WordHit> hits = c.hits;
        // The cases give only offset and word index; the count of dots before each hit is worked
        // out here. In the last case the long word starts at 4 + 40 = 44 and "AB" at 44 + 18 = 62,
        // both with 40 dots before them.
        for (WordHit& hit : hits) {
            hit.counted_before = static_cast<std::uint32_t>(std::count(c.text.begin(), c.text.begin() + hit.offset, '.'));
        }
        EXPECT_EQ(found, hits) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, ByteScanForms, ::testing::ValuesIn(kByteScanForms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlex
