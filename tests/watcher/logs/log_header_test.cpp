/*
 * Checks how a combat log is read and classified, from single lines up to the flavour of a file.
 * The tests build on one another: first the line reader, then the values of a header line, then
 * the flavour a header gives, and last detect_log_flavor, which joins the header's answer with the
 * folder names in the path. Advanced logging is checked apart, with a line limit of its own.
 * Inputs are small files in a temporary folder, and many expectations sit on both sides of a
 * limit, so a shift by one line shows up.
 */
#include "watcher/logs/log_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "watcher/log_test_files.hpp"
#include "watcher/logs/game_flavor.hpp"
#include "watcher/logs/line_reader.hpp"

namespace brindlex::watcher {
namespace {

using test::header_line;
using test::write_test_file;
namespace fs = std::filesystem;

class LogFiles : public ::testing::Test {
protected:
    // Calls that keep the default name write to the same path, so a check must finish reading
    // before the next call replaces the contents.
    fs::path file(std::string_view contents, const std::string& name = "WoWCombatLog.txt") {
        return write_test_file(dir_.path() / name, contents);
    }
    TempDir dir_{"brindlex-header"};
};

// --- the line reader

struct ReadOutcome {
    // The three ways a read can end. The text is filled only for Line; the other two leave it
    // empty so that whole lists compare equal.
    enum Kind { Line, End, InvalidUtf8 } kind;
    std::string text;
    friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;
};

// Reads a file to its end and records what each call gave, including lines that were refused.
std::vector<ReadOutcome> read_all(const fs::path& path) {
    auto reader = LineReader::open(path);
    EXPECT_TRUE(reader.has_value());
    std::vector<ReadOutcome> out;
    std::string line;
    // Bounds the loop, so a reader that never reports the end makes a test fail instead of hang.
    for (int guard = 0; guard < 100; ++guard) {
        // The result has two layers: an error means a refused line, while a value of false means
        // the end of the file.
        auto read = reader->read_trimmed_line(line);
        if (!read) {
            EXPECT_EQ(read.error().kind, LineReadError::Kind::InvalidUtf8);
            EXPECT_EQ(read.error().message, "stream did not contain valid UTF-8");
            out.push_back({ReadOutcome::InvalidUtf8, {}});
            // Goes on after a refused line, as the reader must already stand at the start of the
            // next one.
            continue;
        }
        if (!*read) {
            out.push_back({ReadOutcome::End, {}});
            break;
        }
        // Stores a copy, since the next read reuses the same string.
        out.push_back({ReadOutcome::Line, line});
    }
    return out;
}

TEST_F(LogFiles, ReadTrimmedLineRemovesOneLineFeedAndOneCarriageReturn) {
    using O = ReadOutcome;
    // Of "two cr\r\r\n" only the final "\r\n" goes, so one carriage return stays in the text. An
    // empty line is a Line with empty text, which keeps it apart from End.
    const auto lines = read_all(file("crlf\r\ntwo cr\r\r\nplain\n\nlast without feed"));
    EXPECT_EQ(lines, (std::vector<O>{{O::Line, "crlf"},
                                     {O::Line, "two cr\r"},
                                     {O::Line, "plain"},
                                     {O::Line, ""},
                                     {O::Line, "last without feed"},
                                     {O::End, {}}}));
}

TEST_F(LogFiles, ReadTrimmedLineRefusesInvalidUtf8AndGoesOnWithTheNextLine) {
    using O = ReadOutcome;
    // The refused line is consumed up to its line feed, so "after" comes next and no remainder of
    // the bad line. The final line feed adds no empty line before End.
    const auto lines = read_all(file("good\nbad \xff byte\r\nafter\n"));
    EXPECT_EQ(lines, (std::vector<O>{{O::Line, "good"}, {O::InvalidUtf8, {}}, {O::Line, "after"}, {O::End, {}}}));
}

TEST_F(LogFiles, ReadTrimmedLineCarriesLinesLongerThanTheBuffer) {
    // The extra 17 characters make the first line end in the middle of a buffer. The second line
    // then starts there and crosses the buffer's edges at other offsets.
    const std::string longer(3 * LineReader::kBufferSize + 17, 'x');
    const auto lines = read_all(file(longer + "\n" + longer));
    // Two lines and the End entry.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, longer);
    EXPECT_EQ(lines[1].text, longer);
}

TEST_F(LogFiles, OpeningAMissingFileGivesTheSystemMessage) {
    auto reader = LineReader::open(dir_.path() / "missing.txt");
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().message(), "No such file or directory");
}

// --- header values and flavours

TEST(HeaderValue, TakesTheTrimmedTextUpToTheNextComma) {
    const std::string line = header_line();
    EXPECT_EQ(header_value(line, "COMBAT_LOG_VERSION"), "22");
    EXPECT_EQ(header_value(line, "BUILD_VERSION"), "11.1.7");
    EXPECT_EQ(header_value(line, "PROJECT_ID"), "1");
    // The end of the text closes a value just as a comma does, and the spaces around it are
    // dropped.
    EXPECT_EQ(header_value("X  COMBAT_LOG_VERSION,22,PROJECT_ID,  5  ", "PROJECT_ID"), "5");
    // A key with nothing after its comma has an empty value, while a key with no comma counts as
    // absent. Callers can tell the two apart.
    EXPECT_EQ(header_value("PROJECT_ID,", "PROJECT_ID"), "");
    EXPECT_EQ(header_value("PROJECT_ID", "PROJECT_ID"), std::nullopt);
    EXPECT_EQ(header_value("COMBAT_LOG_VERSION,22", "PROJECT_ID"), std::nullopt);
    // The key must be followed by a comma; a later occurrence that is counts.
    EXPECT_EQ(header_value("PROJECT_IDX,9,PROJECT_ID,2", "PROJECT_ID"), "2");
}

struct HeaderCase {
    std::string contents;
    HeaderFlavor expected;
};

TEST_F(LogFiles, FlavorFromLogHeader) {
    const std::string other = "6/14/2025 21:07:33.512  SPELL_CAST_SUCCESS,x\n";
    // The arguments of header_line are version, advanced flag, build and project. Project 18 gives
    // Forever with version 22 but not with 21, and build 1.60.3 gives Forever even with project 1.
    // Leading digits are enough, so "1abc" reads as 1, but "x1" has none and is unmatched. An
    // empty project counts as no header. Only five lines are looked at: a header after four others
    // is found, after five it is not.
    const std::vector<HeaderCase> cases = {
        {header_line("22", "1", "11.1.7", "1") + "\n", HeaderFlavor::Retail},
        {header_line("22", "1", "11.1.7", "5") + "\n", HeaderFlavor::Classic},
        {header_line("22", "1", "11.1.7", "2") + "\n", HeaderFlavor::ClassicEra},
        {header_line("22", "1", "11.1.7", "18") + "\n", HeaderFlavor::Forever},
        {header_line("21", "1", "11.1.7", "18") + "\n", HeaderFlavor::UnmatchedProject},
        {header_line("22", "1", "11.1.7", "7") + "\n", HeaderFlavor::UnmatchedProject},
        {header_line("22", "1", "1.60.3", "7") + "\n", HeaderFlavor::Forever},
        {header_line("22", "1", "1.60.3", "1") + "\n", HeaderFlavor::Forever},
        {header_line("22", "1", "11.1.7", "1abc") + "\n", HeaderFlavor::Retail},
        {header_line("22", "1", "11.1.7", " 5 ") + "\n", HeaderFlavor::Classic},
        {header_line("22", "1", "11.1.7", "") + "\n", HeaderFlavor::NoHeader},
        {header_line("22", "1", "11.1.7", "x1") + "\n", HeaderFlavor::UnmatchedProject},
        {"1/3 19:06:32.739  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7\n",
         HeaderFlavor::NoHeader},
        {header_line("22", "1", "11.1.7", "1") + "\r\n", HeaderFlavor::Retail},
        {header_line("22", "1", "11.1.7", "5"), HeaderFlavor::Classic},  // no final line break
        {other + other + other + other + header_line() + "\n", HeaderFlavor::Retail},
        {other + other + other + other + other + header_line() + "\n", HeaderFlavor::NoHeader},
        // An unmatched header does not stop the reading; a later one decides.
        {header_line("22", "1", "11.1.7", "7") + "\n" + header_line("22", "1", "11.1.7", "5") + "\n",
         HeaderFlavor::Classic},
        // A line that is not UTF-8 ends the reading.
        {"bad \xfe\n" + header_line() + "\n", HeaderFlavor::NoHeader},
        {"", HeaderFlavor::NoHeader},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flavor_from_log_header(file(c.contents)), c.expected) << c.contents;
    }
    // A file that can't be opened gives NoHeader, not an error.
    EXPECT_EQ(flavor_from_log_header(dir_.path() / "missing.txt"), HeaderFlavor::NoHeader);
}

TEST(FlavorFolderOfPath, FindsTheNearestUnderscoredAncestor) {
    // The answer is a pair: the folder's full path, then its bare name.
    const auto found = flavor_folder_of_path("/games/World of Warcraft/_retail_/Logs/WoWCombatLog.txt");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, fs::path("/games/World of Warcraft/_retail_"));
    EXPECT_EQ(found->second, "_retail_");

    // Both folders would qualify; the search goes upwards from the file, so the inner one is met
    // first.
    const auto nearest = flavor_folder_of_path("/a/_outer_/b/_inner_/Logs/x.txt");
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->second, "_inner_");

    // The file's own name is never taken, nor a name shorter than three bytes
    // or one that is not UTF-8.
    EXPECT_EQ(flavor_folder_of_path("/games/Logs/_file_"), std::nullopt);
    EXPECT_EQ(flavor_folder_of_path("/games/__/Logs/x.txt"), std::nullopt);
    EXPECT_EQ(flavor_folder_of_path("/games/_\xff_/Logs/x.txt"), std::nullopt);
    EXPECT_EQ(flavor_folder_of_path("x.txt"), std::nullopt);
    // Three bytes is the shortest name accepted, against the two of "__" above.
    ASSERT_TRUE(flavor_folder_of_path("/games/___/x.txt").has_value());
}

TEST(FlavorHelpers, KnownFolderAndPathMarkers) {
    // The whole name must match, in upper or lower case. A name outside the set is not an error:
    // with an unmatched header detect_log_flavor falls back to Forever, as its _classic_beta_ case
    // shows.
    EXPECT_TRUE(is_known_flavor_folder("_retail_"));
    EXPECT_TRUE(is_known_flavor_folder("_RETAIL_"));
    EXPECT_TRUE(is_known_flavor_folder("_Classic_Era_"));
    EXPECT_FALSE(is_known_flavor_folder("_forever_"));
    EXPECT_FALSE(is_known_flavor_folder("_classic_beta_"));
    EXPECT_FALSE(is_known_flavor_folder("_retail"));

    // The text "_classic_era_" contains "_classic_", so a search for the shorter marker alone
    // would take this path for Classic.
    EXPECT_EQ(flavor_from_path("/x/_CLASSIC_era_/Logs/a.txt"), GameFlavor::ClassicEra);
    EXPECT_EQ(flavor_from_path("/x/_Classic_/Logs/a.txt"), GameFlavor::Classic);
    // Forever wins although _classic_ is nearer to the file, so this is not the nearest-folder
    // rule of flavor_folder_of_path.
    EXPECT_EQ(flavor_from_path("/x/_forever_/_classic_/a.txt"), GameFlavor::Forever);
    // Retail is the answer when the path holds no marker.
    EXPECT_EQ(flavor_from_path("/x/Logs/a.txt"), GameFlavor::Retail);
}

TEST(GameFlavorNames, EveryWrittenForm) {
    struct Row {
        GameFlavor flavor;
        const char* json;
        const char* display;
        const char* log;
        const char* folder;
    };
    // Retail and Classic have the same display and log names, so only the last two rows would
    // reveal a mix-up of those two functions.
    const Row rows[] = {
        {GameFlavor::Retail, "retail", "Retail", "Retail", "_retail_"},
        {GameFlavor::Classic, "classic", "Classic", "Classic", "_classic_"},
        {GameFlavor::ClassicEra, "classic_era", "Classic Era", "ClassicEra", "_classic_era_"},
        {GameFlavor::Forever, "forever", "WoW Forever", "Forever", "_forever_"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(flavor_json_name(row.flavor), Json(row.json));
        EXPECT_EQ(flavor_display_name(row.flavor), row.display);
        EXPECT_EQ(flavor_log_name(row.flavor), row.log);
        EXPECT_EQ(flavor_folder(row.flavor), row.folder);
    }
}

// --- advanced logging

std::string filler_lines(int count) {
    // These lines hold neither a header nor COMBATANT_INFO, so they only move what follows further
    // down.
    std::string out;
    for (int i = 0; i < count; ++i) out += "6/14/2025 21:07:34.000  SPELL_DAMAGE,a,b,c\n";
    return out;
}

TEST_F(LogFiles, AdvancedLoggingLooksAtTheFirstFiftyLines) {
    const std::string combatant = "6/14/2025 21:07:34.000  COMBATANT_INFO,Player-1,1\n";
    // The header has the flag off, so a true result below must come from the COMBATANT_INFO line.
    const std::string off = header_line("22", "0") + "\n";
    EXPECT_TRUE(log_has_advanced_logging(file(header_line("22", "1") + "\n")));
    EXPECT_FALSE(log_has_advanced_logging(file(off + filler_lines(60))));
    // One header, 48 fillers and the combatant line make 50, the last line looked at. One more
    // filler pushes it out of reach.
    EXPECT_TRUE(log_has_advanced_logging(file(off + filler_lines(48) + combatant)));   // line 50
    EXPECT_FALSE(log_has_advanced_logging(file(off + filler_lines(49) + combatant)));  // line 51
    // A line that is not UTF-8 still counts as one of the fifty.
    EXPECT_FALSE(log_has_advanced_logging(file(off + "\xff\n" + filler_lines(48) + combatant)));
    EXPECT_TRUE(log_has_advanced_logging(file(off + "\xff\n" + filler_lines(47) + combatant)));
    // "ADVANCED_LOG_ENABLED,1" counts only on a header line.
    EXPECT_FALSE(log_has_advanced_logging(file("x  NOTE,ADVANCED_LOG_ENABLED,1\n")));
    EXPECT_FALSE(log_has_advanced_logging(file("")));
    EXPECT_FALSE(log_has_advanced_logging(dir_.path() / "missing.txt"));
}

// --- the flavour of a log file

TEST_F(LogFiles, DetectLogFlavorPrefersTheHeaderThenThePath) {
    // Only the folder above Logs varies, so a change in the result comes from that name or from
    // the contents.
    const auto in = [&](const std::string& folder, const std::string& contents) {
        return write_test_file(dir_.path() / folder / "Logs" / "WoWCombatLog.txt", contents);
    };
    // Project 7 with this version and build is a header that names no flavour, which is handled
    // differently from having no header.
    const std::string unmatched = header_line("22", "1", "11.1.7", "7") + "\n";
    // The header's flavour wins over the folder.
    EXPECT_EQ(detect_log_flavor(in("_retail_", header_line("22", "1", "11.1.7", "5") + "\n")), GameFlavor::Classic);
    // An unknown project: the known folder's flavour, else WoW Forever.
    EXPECT_EQ(detect_log_flavor(in("_classic_era_", unmatched)), GameFlavor::ClassicEra);
    EXPECT_EQ(detect_log_flavor(in("_RETAIL_", unmatched)), GameFlavor::Retail);
    EXPECT_EQ(detect_log_flavor(in("_classic_beta_", unmatched)), GameFlavor::Forever);
    EXPECT_EQ(detect_log_flavor(in("plain", unmatched)), GameFlavor::Forever);
    // No usable header: the path's markers.
    EXPECT_EQ(detect_log_flavor(in("_classic_", "no header\n")), GameFlavor::Classic);
    EXPECT_EQ(detect_log_flavor(in("_forever_", "")), GameFlavor::Forever);
    // Without a header an unmarked path means Retail, whereas the unmatched header in "plain"
    // above gave Forever.
    EXPECT_EQ(detect_log_flavor(in("plain2", "")), GameFlavor::Retail);
    // The file need not exist: the failed reading counts as no header and the path decides.
    EXPECT_EQ(detect_log_flavor(dir_.path() / "_classic_" / "missing.txt"), GameFlavor::Classic);
}

}  // namespace
}  // namespace brindlex::watcher
