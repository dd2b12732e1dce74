/*
 * Checks the line parser from the bottom up: splitting a log line into event name, parameters and
 * fields, then the records built on those, the integer and white space rules beneath them, and the
 * timestamps. Tables of lines with expected results pin down the edge cases, where an empty
 * optional means the line is rejected. Fast versions of a search or a split are compared with a
 * plain one over many positions and pseudo-random texts with fixed seeds. At the end whole
 * generated logs run through the parsers, and the generator's own record of each line serves as
 * the expected result.
 */
#include "watcher/logs/parser.hpp"

#include <gtest/gtest.h>

#include "support/combat_log_generator.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::watcher {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A complete line start including the two spaces that separate the time from the event. Without
// both of them no event name would be found.
constexpr std::string_view kHead = "6/14/2025 21:07:33.512-4  ";

// Puts the event text right after the separator, so a case needs to spell out only the part it is
// about.
std::string with_head(std::string_view rest) { return std::string(kHead) + std::string(rest); }

// 2025-06-14 21:07:33.512 counted as UTC.
constexpr std::int64_t kJune14Wall = 1'749'935'253'512;

// Gives a clock standing at a chosen moment, so that results that depend on the current year do
// not change with the day the tests run.
ManualClock clock_at_ms(std::int64_t unix_ms) {
    return ManualClock{WallTime{std::chrono::milliseconds{unix_ms}}};
}

// --- event name and parameters ----------------------------------------------

struct EventCase {
    std::string line;
    // Empty optional and empty string differ here: the first means the line has no event at all,
    // the second that nothing stands between the separator and the comma.
    std::optional<std::string> name;
    std::optional<std::string> params;
};

TEST(ParserEventName, SplitsTheLineIntoNameAndParameters) {
    // The name runs from the first pair of spaces to the first comma after it, and the rest is
    // parameters. In "a b  EV  2,x  y" the pair after "b" separates, so the name is "EV  2", and
    // later pairs are plain text. With three spaces the third becomes part of the name.
    const std::vector<EventCase> cases = {
        {with_head(R"(ZONE_CHANGE,812,"Cinder Hall",8)"), "ZONE_CHANGE", R"(812,"Cinder Hall",8)"},
        {with_head("ENCOUNTER_END,"), "ENCOUNTER_END", ""},
        {with_head(",1,2"), "", "1,2"},  // comma right after the separator
        {with_head("COMBAT_LOG_VERSION"), std::nullopt, std::nullopt},  // no comma after the name
        {"6/14/2025 21:07:33.512-4 ZONE_CHANGE,812", std::nullopt, std::nullopt},  // no separator
        {"", std::nullopt, std::nullopt},
        {"  ", std::nullopt, std::nullopt},
        {"  ,", "", ""},
        {"6/14 21:07:33.512   SPELL_CAST,1", " SPELL_CAST", "1"},  // the first two spaces separate
        {"a b  EV  2,x  y", "EV  2", "x  y"},
        {with_head(R"(SPELL_DAMAGE,"Mal, the Foe",1)"), "SPELL_DAMAGE", R"("Mal, the Foe",1)"},
        {"1/3 19:06:32.739  \xC3\x9C" "BER,\xE2\x80\x83x", "\xC3\x9C" "BER", "\xE2\x80\x83x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Both functions find the same split, so they succeed or fail together on a line.
        EXPECT_EQ(event_name(c.line), c.name);
        EXPECT_EQ(line_params(c.line), c.params);
    }
}

TEST(ParserEventName, ReturnsViewsIntoTheLine) {
    // The line is a named string because the results only point into it. Views into a temporary
    // would dangle after the statement.
    const std::string line = with_head("UNIT_DIED,0000000000000000,nil");
    const auto name = event_name(line);
    const auto params = line_params(line);
    ASSERT_TRUE(name && params);
    // Comparing addresses and not just text shows that nothing was copied: the name begins right
    // behind the head, and the parameters end at the line's last byte.
    EXPECT_EQ(name->data(), line.data() + kHead.size());
    EXPECT_EQ(params->data() + params->size(), line.data() + line.size());
}

TEST(ParserEventName, ComparesNamesExactly) {
    // The name must match as a whole and in the same case. A longer name with the same beginning
    // is another event, and without a comma there is no name to compare.
    EXPECT_TRUE(is_challenge_mode_start(with_head(R"(CHALLENGE_MODE_START,"Cinder Hall",812,501,12,[9])")));
    EXPECT_FALSE(is_challenge_mode_start(with_head("challenge_mode_start,1")));
    EXPECT_FALSE(is_challenge_mode_start(with_head("CHALLENGE_MODE_START_X,1")));
    EXPECT_FALSE(is_challenge_mode_start(with_head("CHALLENGE_MODE_START")));
}

TEST(ParserTrimLineEnd, RemovesEveryTrailingCarriageReturnAndLineFeed) {
    EXPECT_EQ(trim_line_end("abc\r\n"), "abc");
    // The whole run at the end goes, in whatever order the two characters come. Those inside the
    // text stay, and so do trailing spaces.
    EXPECT_EQ(trim_line_end("abc\n\r\r\n"), "abc");
    EXPECT_EQ(trim_line_end("a\rb\nc"), "a\rb\nc");
    EXPECT_EQ(trim_line_end("abc "), "abc ");
    EXPECT_EQ(trim_line_end("\r\n"), "");
    EXPECT_EQ(trim_line_end(""), "");
}

// --- fields ----------------------------------------------------------------------

struct FieldsCase {
    std::string params;
    std::vector<std::string> fields;
};

// The words the scans look for, anywhere in a line: the same answer as a
// plain substring search, wherever a word or its anchor byte falls (the
// search walks sixteen bytes at a time, then byte by byte).
TEST(ParserLineWords, AgreeWithAPlainSearchWhereverTheWordsFall) {
    // The reference answer, from the standard library's search. The four flags have the same order
    // as in `found`, since the arrays are compared element by element.
    const auto plain = [](std::string_view line) {
        const auto has = [&](std::string_view word) { return line.find(word) != std::string_view::npos; };
        return std::array<bool, 4>{has("COMBAT_LOG_VERSION"), has("WORLD_MARKER_PLACED"),
                                   has("WORLD_MARKER_REMOVED"), has("ZONE_CHANGE")};
    };
    const auto found = [](std::string_view line) {
        const LineWords words = find_line_words(line);
        return std::array<bool, 4>{words.header, words.world_marker_placed, words.world_marker_removed,
                                   words.zone_change};
    };
    // Whole words, cut words, anchors without their words, and near misses.
    const std::vector<std::string> pieces = {
        "COMBAT_LOG_VERSION", "WORLD_MARKER_PLACED", "WORLD_MARKER_REMOVED", "ZONE_CHANGE", "COMBAT_LOG_VERSIO",
        "OMBAT_LOG_VERSION",  "WORLD_MARKER_PLACE",  "ORLD_MARKER_REMOVED",  "ZONE_CHANG",  "V",
        "K",                  "Z",                   "WORLD_MARKER_",        "MAP_CHANGE",  "ZONE_CHANGEZONE_CHANGE"};
    for (const std::string& piece : pieces) {
        // Up to 40 bytes of lead move each piece through more than two blocks of sixteen, so it
        // starts at every offset within a block and also straddles block edges.
        for (std::size_t before = 0; before <= 40; ++before) {
            // With nothing after it the word ends at the line's last byte, where reading on would
            // leave the text. Seventeen bytes put more than a whole block behind it.
            for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
                const std::string line = std::string(before, 'x') + piece + std::string(after, 'y');
                EXPECT_EQ(found(line), plain(line)) << line;
            }
        }
    }
    // Realistic lines follow the constructed ones. The fixed seed makes a failing line appear
    // again on the next run.
    testsupport::CombatLogGenerator generator({.seed = 3});
    for (int i = 0; i < 3000; ++i) {
        const std::string& line = generator.next_line();
        ASSERT_EQ(found(line), plain(line)) << line;
    }
    // The number 11 is the index of the anchor byte in the word: the V of COMBAT_LOG_VERSION.
    EXPECT_TRUE(contains_word("a COMBAT_LOG_VERSION", "COMBAT_LOG_VERSION", 11));
    EXPECT_FALSE(contains_word("COMBAT_LOG_VERSIO", "COMBAT_LOG_VERSION", 11));
    // The V is the first byte here, so the word would have to begin 11 bytes before the text. That
    // has to be ruled out before comparing.
    EXPECT_FALSE(contains_word("VERSION", "COMBAT_LOG_VERSION", 11));
}

TEST(ParserSplitFields, FollowsQuotesAndTrimsWhiteSpace) {
    // A comma splits only where the number of quotes before it is even. An empty text has no
    // fields, while a lone comma has two empty ones and a lone space has one. Quotes stay in the
    // fields; white space at the ends is removed after splitting.
    const std::vector<FieldsCase> cases = {
        {R"(a, "b,c" ,d,)", {"a", R"("b,c")", "d", ""}},
        {"", {}},
        {",", {"", ""}},
        {" ", {""}},
        {R"(x,"open,never,closed)", {"x", R"("open,never,closed)"}},
        {"[9,147],(1,2)", {"[9", "147]", "(1", "2)"}},  // brackets and parentheses group nothing
        {R"(""Doubled"",1)", {R"(""Doubled"")", "1"}},
        {R"(""Doubled""",1)", {R"(""Doubled""",1)"}},  // an odd quote count leaves the quote open
        {R"(a"b,c"d,e)", {R"(a"b,c"d)", "e"}},  // quotes inside a field still protect commas
        {"\xC2\xA0" "a\xE3\x80\x80,\t b \xE2\x80\xA8", {"a", "b"}},  // Unicode white space
        {"\xC3\xA9t\xC3\xA9 ,\xE2\x80\x8B", {"\xC3\xA9t\xC3\xA9", "\xE2\x80\x8B"}},  // U+200B is no white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(split_log_fields(c.params), c.fields);
    }
}

TEST(ParserSplitFields, QuotedRunsCrossingLongTexts) {
    // Long texts are scanned in blocks: quoted runs must carry across them.
    std::string quoted = "\"";
    for (int i = 0; i < 9; ++i) quoted += "Ash, Ember";  // 90 bytes with commas inside the quotes
    // The run is now 92 bytes long, more than one block of 64, so wherever it starts it crosses at
    // least one block edge.
    quoted += "\"";
    // The padding moves the quotes and commas through every position of a block, more than twice
    // over. With no padding the first field is empty.
    for (std::size_t pad = 0; pad < 140; ++pad) {
        SCOPED_TRACE(pad);
        const std::string lead(pad, 'a');
        EXPECT_EQ(split_log_fields(lead + "," + quoted + ",z,"), (std::vector<std::string>{lead, quoted, "z", ""}));
        // Never closed: everything after the quote is one field.
        const std::string open = lead + "," + quoted.substr(0, quoted.size() - 1) + ",x,y";
        // The lone quote makes the closing part and both later commas text. The expected field is
        // therefore everything after the first comma, which stands at index `pad`.
        EXPECT_EQ(split_log_fields(open), (std::vector<std::string>{lead, open.substr(pad + 1)}));
    }
}

TEST(ParserSplitFields, ReusedBuffersGiveTheSameFieldsLineAfterLine) {
    // Long, short and empty texts alternate on purpose: fields left over from a longer line would
    // show up in the shorter one after it.
    const std::vector<std::string> texts = {
        R"(Player-1-0A,"Long Enough Name-Realm",0x511,0x0,Creature-0-1-2-3-4-5,"Target, with comma",0xa48,0x0,1,2,3)",
        "1,2",
        "",
        R"(x,"unclosed, tail)",
        R"(Player-1-0A,"Another Name-Realm",0x511,0x0,Player-1-0B,"\xC3\x9Cber",0x511,0x0,9,"Spell",0x1,BUFF)",
    };
    // The three kinds of output the split can fill: strings of their own, views into the text, and
    // a record. They live outside the loop so that each call meets what the line before left
    // behind.
    std::vector<std::string> owned;
    std::vector<std::string_view> views;
    LogFields record;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto expected = split_log_fields(text);
        split_log_fields(text, owned);
        split_log_fields(text, views);
        split_log_fields(text, record);
        EXPECT_EQ(owned, expected);
        // The sizes are asserted first, because the loop indexes both lists and a mismatch would
        // read past the end of one.
        ASSERT_EQ(views.size(), expected.size());
        for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(views[i], expected[i]);
        ASSERT_EQ(record.size(), expected.size());
        for (std::size_t i = 0; i < record.size(); ++i) EXPECT_EQ(record[i], expected[i]);
    }
    // The record owns its copy: the fields outlive the text they came from.
    {
        std::string text = "a, b ,\"c,d\"";
        split_log_fields(text, record);
        // Overwriting at the same length reuses the string's memory. Fields that still pointed
        // there would now read "#" instead of their text.
        text.assign(text.size(), '#');
    }
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[1], "b");
    EXPECT_EQ(record[2], "\"c,d\"");
}

// The record's split, with SSE2 and with AVX2 (where the processor has it),
// against the plain split into strings: texts of every length around the
// 64-byte blocks, with commas, quotes (some never closed), white space of
// both kinds at the fields' ends and non-ASCII letters.
TEST(ParserSplitFields, TheRecordsSplitAgreesWithThePlainSplit) {
    // The comma is listed twice so that it is drawn more often, which gives many short and empty
    // fields. A single quote among the pieces leaves some texts with an unclosed run.
    static constexpr std::string_view kPieces[] = {",", ",", "\"", "a", "Player-1-0A", " ", "\t", "\xC2\xA0", "\xC3\x9C",
                                                   "0x511", "\"Name, Realm\"", ",,", "nil"};
    std::uint32_t seed = 9;
    const auto next = [&] {
        // A simple generator whose unsigned arithmetic wraps around by definition, so the texts
        // are the same on every platform. The shift in the next step drops the lowest bits, which
        // repeat after few steps in generators of this kind.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Both records are reused through all rounds, so leftovers from a longer text would be noticed
    // here too.
    LogFields sse2;
    LogFields avx2;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // The target lies between 0 and 299. Whole pieces are added until it is reached, so a text
        // can end up to 12 bytes longer.
        const std::size_t target = next() % 300;
        while (text.size() < target) text += kPieces[next() % std::size(kPieces)];
        SCOPED_TRACE(text);
        const auto expected = split_log_fields(text);
        detail::split_log_fields_sse2(text, sse2);
        detail::split_log_fields_avx2(text, avx2);
        for (const LogFields* record : {&sse2, &avx2}) {
            ASSERT_EQ(record->size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*record)[i], expected[i]) << "field " << i;
        }
    }
}

// --- record parsers ------------------------------------------------------------------

TEST(ParserZoneChange, ReadsTheWorkedExamples) {
    EXPECT_EQ(parse_zone_change_fields(with_head(R"(ZONE_CHANGE,812,"Cinder Hall",8)")),
              (ZoneChange{"Cinder Hall", 812, 8}));
    // Zone 0 is accepted together with difficulty 0. With difficulty 14 it is rejected, and so is
    // a negative zone id.
    EXPECT_EQ(parse_zone_change_fields(with_head(R"(ZONE_CHANGE,0,"Nowhere",0)")), (ZoneChange{"Nowhere", 0, 0}));
    EXPECT_EQ(parse_zone_change_fields(with_head(R"(ZONE_CHANGE,0,"Nowhere",14)")), std::nullopt);
    EXPECT_EQ(parse_zone_change_fields(with_head(R"(ZONE_CHANGE,-5,"Nowhere",1)")), std::nullopt);
}

TEST(ParserZoneChange, EdgeCases) {
    struct Case {
        // The line after the common head, from the event name on.
        std::string rest;
        std::optional<ZoneChange> expected;
    };
    // Fields beyond the third are ignored, but a missing one rejects the line. Numbers must fill
    // their field and fit 32 bits: 2147483647 passes, 2147483648 does not. Doubled quotes around
    // the name are removed like single ones, and the comma in "The Maw, Lower" does not split.
    const std::vector<Case> cases = {
        {R"(ZONE_CHANGE,+812, ""Cinder Hall"" ,8,extra,[1,2])", ZoneChange{"Cinder Hall", 812, 8}},
        {R"(ZONE_CHANGE,812,"Cinder Hall")", std::nullopt},  // fewer than three fields
        {R"(ZONE_CHANGE,812,"Cinder Hall",-8)", std::nullopt},
        {R"(ZONE_CHANGE,812,"Cinder Hall",8x)", std::nullopt},
        {R"(ZONE_CHANGE,2147483648,"Cinder Hall",8)", std::nullopt},  // out of range
        {R"(ZONE_CHANGE,2147483647,"Cinder Hall",8)", ZoneChange{"Cinder Hall", 2147483647, 8}},
        {R"(ZONE_CHANGE,812,"Cinder Hall",+)", std::nullopt},
        {R"(ZONE_CHANGE,812,"Cinder Hall",)", std::nullopt},
        {R"(ZONE_CHANGE,812,"The Maw, Lower",0)", ZoneChange{"The Maw, Lower", 812, 0}},
        {"ZONE_CHANGE,931,\"T\xC3\xBCrme\",17", ZoneChange{"T\xC3\xBCrme", 931, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        const std::string line = with_head(c.rest);
        EXPECT_EQ(parse_zone_change_fields(line), c.expected);
        // The shorter parser that reads just the two ids has to accept and reject the same lines
        // as the full one. The pair holds the zone first, then the difficulty.
        const auto ids = parse_zone_change_id(line);
        if (c.expected) {
            EXPECT_EQ(ids, std::pair(c.expected->zone_id, c.expected->difficulty_id));
        } else {
            EXPECT_EQ(ids, std::nullopt);
        }
    }
    EXPECT_EQ(parse_zone_change_fields("no separator here"), std::nullopt);
    EXPECT_EQ(parse_zone_change_fields(with_head("ZONE_CHANGE")), std::nullopt);
}

TEST(ParserChallengeModeStart, ReadsKeyStarts) {
    struct Case {
        std::string rest;
        std::optional<ChallengeModeStart> expected;
    };
    // The name and three numbers are enough; the bracketed list after them may be missing. Zone
    // and challenge ids have to be positive in these cases and the key level at least 1. All
    // quotes at the ends of the name go, but doubled ones inside stay as written, so `Hall, of
    // ""Cinders` keeps its pair.
    const std::vector<Case> cases = {
        {R"(CHALLENGE_MODE_START,"Cinder Hall",812,501,12,[9,147])", ChallengeModeStart{"Cinder Hall", 812, 501, 12}},
        {R"(CHALLENGE_MODE_START,"Cinder Hall",812,501,0,[9])", std::nullopt},  // key level below 1
        {R"(CHALLENGE_MODE_START,"Cinder Hall",812,501,12)", ChallengeModeStart{"Cinder Hall", 812, 501, 12}},
        {R"(CHALLENGE_MODE_START,"Cinder Hall",812,501)", std::nullopt},
        {R"(CHALLENGE_MODE_START,"Cinder Hall",0,501,12,[9])", std::nullopt},
        {R"(CHALLENGE_MODE_START,"Cinder Hall",812,-501,12,[9])", std::nullopt},
        {R"(CHALLENGE_MODE_START,"Cinder Hall",812,501,twelve,[9])", std::nullopt},
        {R"(CHALLENGE_MODE_START,"Hall, of ""Cinders""",812,501,+7,[])", ChallengeModeStart{R"(Hall, of ""Cinders)", 812, 501, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(parse_challenge_mode_start(with_head(c.rest)), c.expected);
    }
}

TEST(ParserEncounterEnd, ReadsEncounterEnds) {
    struct Case {
        std::string rest;
        std::optional<EncounterEnd> expected;
    };
    // The fight time may be left out, which gives an empty optional. A trailing comma is
    // different: it makes an empty sixth field, and that is no number. Success must be the single
    // character 0 or 1 once white space is trimmed, so "+1" and "01" fail although they are valid
    // integers. The fight time has 64 bits and may reach 9223372036854775807.
    const std::vector<Case> cases = {
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,1,245678)",
         EncounterEnd{301, "The Ember Warden", 16, 20, true, 245678}},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,0)",
         EncounterEnd{301, "The Ember Warden", 16, 20, false, std::nullopt}},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,yes,1)", std::nullopt},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,1,-3)", std::nullopt},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,1,0,ignored,more)",
         EncounterEnd{301, "The Ember Warden", 16, 20, true, 0}},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,1,9223372036854775807)",
         EncounterEnd{301, "The Ember Warden", 16, 20, true, INT64_MAX}},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,1,9223372036854775808)", std::nullopt},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,1,)", std::nullopt},  // empty fight time
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,+1,1)", std::nullopt},  // success is one character
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20,01)", std::nullopt},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,20)", std::nullopt},
        {R"(ENCOUNTER_END,301,"The Ember Warden",16,0,1)", std::nullopt},
        {R"(ENCOUNTER_END,301,"The Ember Warden",0,20,1)", std::nullopt},
        {R"(ENCOUNTER_END,0,"The Ember Warden",16,20,1)", std::nullopt},
        {R"(ENCOUNTER_END,301,"Ember, the ""Warden""",16,20, 1 , 5 )",
         EncounterEnd{301, "Ember, the \"\"Warden", 16, 20, true, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(parse_encounter_end(with_head(c.rest)), c.expected);
    }
}

TEST(ParserWorldMarkers, ReadsPlacedAndRemovedMarkers) {
    const std::string placed = with_head("WORLD_MARKER_PLACED,812,3,-123.50,567.25");
    // The result keeps the whole line beside the marker's number, so the text is still at hand
    // after parsing.
    EXPECT_EQ(parse_world_marker_placed(placed), (WorldMarkerPlaced{3, placed}));
    // White space around the number is trimmed for reading, yet the kept line is unchanged. The
    // coordinates are not needed for a result.
    EXPECT_EQ(parse_world_marker_placed(with_head("WORLD_MARKER_PLACED,812, 7 ")),
              (WorldMarkerPlaced{7, with_head("WORLD_MARKER_PLACED,812, 7 ")}));
    EXPECT_EQ(parse_world_marker_placed(with_head("WORLD_MARKER_PLACED,812")), std::nullopt);
    EXPECT_EQ(parse_world_marker_placed(with_head("WORLD_MARKER_PLACED,812,x,1,2")), std::nullopt);
    // Quotes are not considered: the comma inside them cuts the pieces.
    EXPECT_EQ(parse_world_marker_placed(with_head(R"(WORLD_MARKER_PLACED,"8,12",3)")), std::nullopt);

    EXPECT_EQ(parse_world_marker_removed(with_head("WORLD_MARKER_REMOVED,3")), 3);
    // The range of marker numbers is not checked: any integer passes, even a negative one.
    EXPECT_EQ(parse_world_marker_removed(with_head("WORLD_MARKER_REMOVED, -2 ")), -2);
    // A removal takes exactly one parameter. A placement, by contrast, ignores what follows the
    // marker number.
    EXPECT_EQ(parse_world_marker_removed(with_head("WORLD_MARKER_REMOVED,3,4")), std::nullopt);
    EXPECT_EQ(parse_world_marker_removed(with_head("WORLD_MARKER_REMOVED,")), std::nullopt);
    EXPECT_EQ(parse_world_marker_removed(with_head("WORLD_MARKER_REMOVED")), std::nullopt);
}

TEST(ParserObserveZoneChange, RemembersOnlyLookingForRaidZones) {
    RaidContentEvidence evidence;
    // Difficulty 17 is the value that sets the memory; the zone id is what gets remembered.
    observe_zone_change(evidence, with_head(R"(ZONE_CHANGE,931,"Gloomspire",17)"));
    EXPECT_EQ(evidence.lfr_zone_id, 931);

    // Other events leave the memory alone.
    observe_zone_change(evidence, with_head(R"(ENCOUNTER_START,2,"Boss",17,25,931)"));
    observe_zone_change(evidence, "no separator");
    EXPECT_EQ(evidence.lfr_zone_id, 931);

    observe_zone_change(evidence, with_head(R"(ZONE_CHANGE,931,"Gloomspire",14)"));
    // A zone change with another difficulty clears the memory, even for the same zone id.
    EXPECT_EQ(evidence.lfr_zone_id, std::nullopt);

    // A zone 0 line, an unreadable difficulty and a missing field also clear it. An unreadable
    // zone change still means the player moved, so keeping the old zone would be wrong.
    for (const std::string rest : {R"(ZONE_CHANGE,0,"Nowhere",0)", R"(ZONE_CHANGE,931,"Gloomspire",x)",
                                   R"(ZONE_CHANGE,931)"}) {
        // Set anew for each line; otherwise the first clearing would make the later checks pass by
        // themselves.
        evidence.lfr_zone_id = 5;
        observe_zone_change(evidence, with_head(rest));
        EXPECT_EQ(evidence.lfr_zone_id, std::nullopt) << rest;
    }
}

TEST(ParserSupportedDifficulty, FollowsTheFlavourTables) {
    const std::vector<std::int32_t> retail = {1, 2, 8, 14, 15, 16, 17, 23, 24, 233};
    const std::vector<std::int32_t> classic = {1, 2, 3, 4, 5, 6, 14, 15, 16};
    // Besides the listed ids these are neighbours such as 7 and 9, ids found in neither table, and
    // the extremes -1 and 2147483647.
    for (std::int32_t id : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17, 23, 24, 33, 205, 233, 2147483647}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_supported_difficulty(id, GameFlavor::Retail), std::count(retail.begin(), retail.end(), id) == 1);
        EXPECT_EQ(is_supported_difficulty(id, GameFlavor::Classic),
                  std::count(classic.begin(), classic.end(), id) == 1);
        // ClassicEra shares the classic table. Forever has none and accepts every id tried, even
        // -1.
        EXPECT_EQ(is_supported_difficulty(id, GameFlavor::ClassicEra),
                  std::count(classic.begin(), classic.end(), id) == 1);
        EXPECT_TRUE(is_supported_difficulty(id, GameFlavor::Forever));
    }
}

// --- the integer rule and white space -------------------------------------------------

TEST(ParserIntegerRule, AcceptsAPlusSignAndDigitsOnly) {
    // The whole text has to be the number: one optional sign, then digits. Leading zeros are
    // allowed and do not mean octal.
    EXPECT_EQ(parse_integer<std::int32_t>("+42"), 42);
    EXPECT_EQ(parse_integer<std::int32_t>("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_integer<std::int32_t>("2147483647"), INT32_MAX);
    EXPECT_EQ(parse_integer<std::int32_t>("-2147483649"), std::nullopt);
    EXPECT_EQ(parse_integer<std::int32_t>("007"), 7);
    EXPECT_EQ(parse_integer<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(parse_integer<std::uint32_t>("4294967296"), std::nullopt);
    // Minus zero would fit the value range, but an unsigned type takes no minus sign at all.
    EXPECT_EQ(parse_integer<std::uint32_t>("-0"), std::nullopt);
    // White space is rejected here and not skipped, so callers that allow it, as the world marker
    // parsers do, have to trim first.
    for (std::string_view bad : {""sv, "+"sv, "-"sv, "+-1"sv, "-+1"sv, "1 "sv, " 1"sv, "1.0"sv, "0x10"sv, "1e3"sv}) {
        EXPECT_EQ(parse_integer<std::int64_t>(bad), std::nullopt) << bad;
    }
}

TEST(ParserWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    // White space is removed at both ends, whether it takes one, two or three bytes in UTF-8. The
    // space between x and y stays.
    EXPECT_EQ(trim_white_space("\u2000\u3000 x y\u00A0\u0085\u205F"), "x y");
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");  // zero width space is not white space
    // These are the first two bytes of a three-byte sequence such as U+2000. Without the third it
    // is not white space, and removing part of it would damage the text.
    EXPECT_EQ(trim_white_space("\xE2\x80"), "\xE2\x80");  // a cut sequence stays
    EXPECT_EQ(trim_white_space(" \t\r\n"), "");
}

// --- line timestamps (pull timing) -------------------------------------------------------

TEST(ParserLineTimestamp, CountsTheWallClockTimeAsUtc) {
    // The clock matters only for lines without a year, which take it from here: 2026 in this
    // table.
    const ManualClock clock = clock_at_ms(1'782'864'000'000);  // 2026-07-01 00:00:00 UTC
    struct Case {
        std::string line;
        std::optional<std::int64_t> expected;
    };
    // The offset after the time is ignored, so "-4" and "+05:30" give the same result. The
    // fraction is read as a decimal part cut to three digits: .51 means 510 ms, 2 less than .512,
    // and .5 means 500 ms, 12 less. Dates must exist in the calendar, so February 29 passes in
    // 2000 and fails in 2025. Times before 1970 are negative.
    const std::vector<Case> cases = {
        {"6/14/2025 21:07:33.512-4  X,1", kJune14Wall},
        {"6/14/2025 21:07:33.512+05:30  X,1", kJune14Wall},
        {"6/14/2025 21:07:33.5123  X,1", kJune14Wall},
        {"6/14/2025 21:07:33.51  X,1", kJune14Wall - 2},
        {"6/14/2025 21:07:33.5  X,1", kJune14Wall - 12},
        {"6/14/2025 21:07:33  X,1", kJune14Wall - 512},
        {"6/14/2025 21:07:33.512.7  X,1", kJune14Wall},  // a third piece is ignored
        {"6/14 21:07:33.5-4  X,1", 1'781'471'253'500},   // the current UTC year
        {"6/14/2025\xE3\x80\x80\t21:07:33.512  X,1", kJune14Wall},  // a run of Unicode white space
        {" 6/14/2025 21:07:33.512  X,1", kJune14Wall},
        {"2/29/2000 00:00:00  X,1", 951'782'400'000},
        {"12/31/1969 23:59:59  X,1", -1'000},
        {"6/14/2025 24:00:00.000  X,1", std::nullopt},
        {"2/30/2025 10:00:00.000  X,1", std::nullopt},
        {"2/29/2025 10:00:00.000  X,1", std::nullopt},
        {"13/1/2025 10:00:00  X,1", std::nullopt},
        {"6/0/2025 10:00:00  X,1", std::nullopt},
        {"6/14/2025 21:60:00  X,1", std::nullopt},
        {"6/14/2025 21:07:60  X,1", std::nullopt},
        {"6/14/2025 21:07:33. X  X,1", std::nullopt},  // a third token
        {"6/14/2025 21:07:33.  X,1", std::nullopt},    // empty fraction
        {"6/14/2025 21:07  X,1", std::nullopt},
        {"6/14/2025/1 21:07:33  X,1", std::nullopt},
        {"6 21:07:33  X,1", std::nullopt},
        {"6/14/2025 21:07:-33  X,1", std::nullopt},  // the sign is the first character: no offset
        {"6/14/2025 21:07:33.512-4 ZONE_CHANGE,1", std::nullopt},  // no separator
        {"6/14/2147483647 21:07:33  X,1", std::nullopt},  // does not fit in milliseconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_line_timestamp(c.line, clock), c.expected);
    }
}

TEST(ParserLineTimestamp, YearlessDecemberLineReadInJanuaryBelongsToTheYearBefore) {
    // Half a minute into the new year, just when lines from both sides of midnight are read
    // together.
    const ManualClock new_year = clock_at_ms(1'798'761'630'000);  // 2027-01-01 00:00:30 UTC
    // With the clock's year this line would lie almost twelve months in the future, so it is given
    // 2026. The January line is 20 seconds old and keeps 2027.
    const auto december = parse_line_timestamp("12/31 23:59:59.999-5  X,1", new_year);
    const auto january = parse_line_timestamp("1/1 00:00:10.000-5  X,1", new_year);
    EXPECT_EQ(december, 1'798'761'599'999);  // 2026-12-31 23:59:59.999
    EXPECT_EQ(january, 1'798'761'610'000);   // 2027-01-01 00:00:10
    ASSERT_TRUE(december && january);
    // One millisecond to midnight plus ten seconds. Without the year correction the difference
    // would be about a year below zero, and a pull across midnight could not be timed.
    EXPECT_EQ(*january - *december, 10'001);
}

// --- whole generated logs ------------------------------------------------------------

TEST(ParserGeneratedLogs, ReadsEveryLineOfEachFlavour) {
    using testsupport::CombatLogGenerator;
    using testsupport::CombatLogOptions;
    using testsupport::LogFlavor;
    // Supplies the year for any line that carries none, so the moment must suit the dates the
    // generator writes.
    const ManualClock clock = clock_at_ms(1'751'328'000'000);  // 2025-07-01 00:00:00 UTC
    for (const LogFlavor flavor : {LogFlavor::Retail, LogFlavor::Classic, LogFlavor::Forever}) {
        SCOPED_TRACE(static_cast<int>(flavor));
        CombatLogGenerator generator(CombatLogOptions{.flavor = flavor, .seed = 7});
        // The parser counts the wall clock as UTC, so its result differs from the true time by the
        // local offset. At -240 minutes that is 14,400,000 ms less than the generator's value.
        const std::int64_t offset_ms = std::int64_t{generator.options().utc_offset_minutes} * 60'000;
        std::map<std::string, std::uint64_t> seen;
        // One buffer serves all 20,000 lines, which also tries out its reuse.
        std::vector<std::string> fields;
        for (int i = 0; i < 20'000; ++i) {
            const std::string line = generator.next_line();
            SCOPED_TRACE(line);
            const auto name = event_name(line);
            // Asserted before the name is dereferenced. A name also means a comma was found, so
            // line_params below has a value too.
            ASSERT_TRUE(name.has_value());
            ASSERT_EQ(*name, generator.last_event());
            ++seen[std::string(*name)];
            ASSERT_EQ(parse_line_timestamp(line, clock), generator.last_unix_ms() + offset_ms);
            split_log_fields(*line_params(line), fields);
            ASSERT_FALSE(fields.empty());

            if (*name == "ZONE_CHANGE") {
                ASSERT_TRUE(parse_zone_change_fields(line).has_value());
            } else if (*name == "CHALLENGE_MODE_START") {
                ASSERT_TRUE(is_challenge_mode_start(line));
                ASSERT_TRUE(parse_challenge_mode_start(line).has_value());
            } else if (*name == "ENCOUNTER_END") {
                const auto end = parse_encounter_end(line);
                ASSERT_TRUE(end.has_value());
                ASSERT_TRUE(end->fight_time_ms.has_value());
                // A name made of nothing but spaces would satisfy the parser, so it is ruled out
                // separately.
                ASSERT_NE(end->encounter_name.find_first_not_of(' '), std::string::npos);
            } else if (*name == "WORLD_MARKER_PLACED") {
                ASSERT_TRUE(parse_world_marker_placed(line).has_value());
            } else if (*name == "WORLD_MARKER_REMOVED") {
                ASSERT_TRUE(parse_world_marker_removed(line).has_value());
            }
        }
        // Comparing the full maps catches an event that was read under a wrong name as well as one
        // counted too often or not at all.
        EXPECT_EQ(seen, generator.event_counts());
        // Makes sure the branches above really ran. This has to follow the map comparison, because
        // looking up a missing event with [] adds it with a count of 0.
        for (const char* event : {"COMBAT_LOG_VERSION", "ZONE_CHANGE", "ENCOUNTER_START", "ENCOUNTER_END",
                                  "COMBATANT_INFO", "WORLD_MARKER_PLACED", "WORLD_MARKER_REMOVED"}) {
            EXPECT_GT(seen[event], 0u) << event;
        }
        // Key starts must occur in the retail log and must be absent from the other two.
        EXPECT_EQ(seen["CHALLENGE_MODE_START"] > 0, flavor == LogFlavor::Retail);
    }
}

}  // namespace
}  // namespace brindlex::watcher
