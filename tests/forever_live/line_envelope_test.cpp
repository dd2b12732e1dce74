// The reading of one WoW Forever line: envelope, time, offset, header and
// the five events, the field readers, and line times in local zones.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <re2/re2.h>

#include <array>

#include "core/clock.hpp"
#include "forever_live/line_envelope.hpp"
#include "forever_live_support.hpp"
#include "support/combat_log_generator.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;
using namespace brindlex::live_test;

namespace {

// Keeps the line and the scratch space the answer's views point into.
struct Reader {
    // The views of an earlier answer point into this string, and the next read() replaces it.
    // Check one ParsedLine before reading the next line.
    std::string line;
    LineScratch scratch;
    ParsedLine read(std::string text, std::uint64_t line_count = 2) {
        line = std::move(text);
        return classify_line(line, line_count, scratch);
    }
};

// `offset` is in minutes east of UTC, so "-5" is -300. `year` comes last with a default, so that
// rows without a written year can leave it out.
struct TimeCase {
    std::string head;  // what comes before the payload
    bool has_time;
    int hour, minute, second, millisecond;
    std::optional<std::int32_t> offset;
    std::optional<std::int64_t> year = std::nullopt;
};

// Whether match_envelope reads the text as the envelope pattern does: a
// match where it matches, with the pattern's own submatches as its groups.
// Counts the matches in `matched`.
::testing::AssertionResult envelope_as_the_pattern_reads_it(const std::string& text, int& matched) {
    // Eleven places: the whole match in g[0], then the pattern's ten groups in the order
    // match_envelope names them.
    std::array<re2::StringPiece, 11> g;
    const bool theirs = envelope_regex().Match(re2::StringPiece(text), 0, text.size(), RE2::ANCHOR_BOTH, g.data(), 11);
    const auto groups = match_envelope(text);
    if (groups.has_value() != theirs) return ::testing::AssertionFailure() << "the pattern matches: " << theirs;
    if (!theirs) return ::testing::AssertionSuccess();
    ++matched;
    const auto same = [&](std::optional<std::string_view> ours, const re2::StringPiece& pattern) {
        // RE2 leaves a group that took no part in the match with a null data pointer, while a
        // group that matched empty text points into the line. The first must be an absent value on
        // our side, the second an empty view.
        if (pattern.data() == nullptr) return !ours.has_value();
        // Compares addresses, not characters. Equal digits elsewhere in the line would pass a text
        // comparison although the wrong piece had been read.
        return ours && ours->data() == pattern.data() && ours->size() == pattern.size();
    };
    if (same(groups->month, g[1]) && same(groups->day, g[2]) && same(groups->year, g[3]) && same(groups->hour, g[4]) &&
        same(groups->minute, g[5]) && same(groups->second, g[6]) && same(groups->fraction, g[7]) &&
        same(groups->signed_offset, g[8]) && same(groups->offset_tail, g[9]) && same(groups->payload, g[10])) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "other groups";
}

}  // namespace

TEST(LineEnvelope, ReadsTheTimeFormsOfTheLog) {
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    // Digits after the third can be an offset in hours. In .1234-5 the written -5 counts, giving
    // -300; .1231 is one hour east, 60; .12312 is 12 hours, 720; .1235:30 is 5 hours and the tail,
    // 330. In .123456 the first three digits count and there is no offset. A lone .5 is 500 ms.
    const TimeCase cases[] = {
        {"4/20 19:15:41.123  ", true, 19, 15, 41, 123, std::nullopt},
        {"4/20 19:15:41.1234-5  ", true, 19, 15, 41, 123, -300},
        {"4/20 19:15:41.1231  ", true, 19, 15, 41, 123, 60},          // a fourth digit below 15: hours east
        {"4/20 19:15:41.12312  ", true, 19, 15, 41, 123, 720},        // five digits: 12 hours
        {"4/20 19:15:41.12345  ", true, 19, 15, 41, 123, std::nullopt},  // 45 is no offset
        {"4/20 19:15:41.1235:30  ", true, 19, 15, 41, 123, 330},      // with a minutes tail
        {"4/20 19:15:41.12345:30  ", false, 0, 0, 0, 0, std::nullopt},  // a tail without an offset
        {"4/20 19:15:41.1231:60  ", false, 0, 0, 0, 0, std::nullopt},
        {"4/20 19:15:41.123:30  ", false, 0, 0, 0, 0, std::nullopt},
        {"4/20 19:15:41.5  ", true, 19, 15, 41, 500, std::nullopt},
        {"4/20 19:15:41.123456  ", true, 19, 15, 41, 123, std::nullopt},
        {"6/14/2025 21:07:33.512-4  ", true, 21, 7, 33, 512, -240, 2025},
        {"6/14/2025 21:07:33.512+05:30  ", true, 21, 7, 33, 512, 330, 2025},
        {"6/14/2025 21:07:33.512+0530  ", true, 21, 7, 33, 512, 330, 2025},
        {"6/14/2025 21:07:33.512+530  ", true, 21, 7, 33, 512, 330, 2025},
        {"6/14/2025 21:07:33.512-12  ", true, 21, 7, 33, 512, -720, 2025},
        {"6/14 21:07:33.512+5:30  ", true, 21, 7, 33, 512, 330},
        {"4/20 19:15:41.123 SPELL", false, 0, 0, 0, 0, std::nullopt},  // one blank only (below: the payload)
        {"4/20 19:15:60.000  ", true, 19, 15, 60, 0, std::nullopt},   // second 60
        {"4/20 19:15:61.000  ", false, 0, 0, 0, 0, std::nullopt},
        {"2/29 01:00:00.000  ", true, 1, 0, 0, 0, std::nullopt},       // every year
        {"2/30 01:00:00.000  ", false, 0, 0, 0, 0, std::nullopt},
        {"13/1 01:00:00.000  ", false, 0, 0, 0, 0, std::nullopt},
        {"4/31 01:00:00.000  ", false, 0, 0, 0, 0, std::nullopt},
        {"4/20 24:00:00.000  ", false, 0, 0, 0, 0, std::nullopt},
        {"4/20 19:60:00.000  ", false, 0, 0, 0, 0, std::nullopt},
        {"4/20" + nbsp + "19:15:41.123" + nbsp + ideographic, true, 19, 15, 41, 123, std::nullopt},
        {"4/20\t19:15:41.123\t ", true, 19, 15, 41, 123, std::nullopt},
    };
    Reader reader;
    for (const auto& c : cases) {
        // The row ending in "SPELL" brings its own text, because its point is the single blank
        // before it. The other rows get a normal payload.
        const std::string payload = c.head.ends_with("SPELL") ? "" : "SPELL_DAMAGE,a,b";
        const ParsedLine parsed = reader.read(c.head + payload + "\n");
        ASSERT_EQ(parsed.time.has_value(), c.has_time) << c.head;
        // A line that is no envelope and a line with an unhandled event are both Unparsed. `time`
        // is what tells them apart, so it is checked first.
        EXPECT_EQ(parsed.kind, LineKind::Unparsed) << c.head;
        if (!c.has_time) continue;
        EXPECT_EQ(parsed.time->hour, c.hour) << c.head;
        EXPECT_EQ(parsed.time->minute, c.minute) << c.head;
        EXPECT_EQ(parsed.time->second, c.second) << c.head;
        EXPECT_EQ(parsed.time->millisecond, c.millisecond) << c.head;
        EXPECT_EQ(parsed.time->offset_minutes, c.offset) << c.head;
        EXPECT_EQ(parsed.time->year, c.year) << c.head;
        EXPECT_EQ(parsed.payload, "SPELL_DAMAGE,a,b") << c.head;
    }
}

// The groups read off a matching line are the pattern's own submatches.
TEST(LineEnvelope, GroupsAreThePatternsSubmatches) {
    // No expected groups are written down: the pattern itself is the reference. When the pattern
    // changes, match_envelope has to change with it, or these lines show the difference.
    std::vector<std::string> lines = {
        "4/20 19:15:41.123  SPELL_DAMAGE,a", "12/31/2025\t1:02:03.4-5:30 \r X", "1/2 3:04:05.123456:07  Y",
        "1/2 3:04:05.1234+0530  Z", "1/2 3:04:05.12+5  Z", "1/2 3:04:05.12-12:45\xC2\xA0\xE3\x80\x80P",
        "1/2\xE2\x80\x83 3:04:05.1  \xEF\xBB\xBFP", "1/2 3:04:05.1:99    P q r", "99/99 99:99:99.999999  x",
    };
    // Adds 3000 generated lines for each of three log flavors, so the comparison also covers
    // ordinary log text and not just odd forms.
    for (const auto flavor : {testsupport::LogFlavor::Retail, testsupport::LogFlavor::Classic, testsupport::LogFlavor::Forever}) {
        testsupport::CombatLogOptions options;
        options.flavor = flavor;
        testsupport::CombatLogGenerator generator(options);
        for (int i = 0; i < 3000; ++i) lines.push_back(generator.next_line());
    }
    int matched = 0;
    for (const auto& text : lines) EXPECT_TRUE(envelope_as_the_pattern_reads_it(text, matched)) << text;
}

// The envelope, the event prefix and the unit tokens are read by hand: on
// texts put together from every form their pieces may take (and many they
// may not), they match where the patterns match, with the same groups (on
// decoded text, which is all the reading hands them).
TEST(LineEnvelope, TheHandReadingMatchesThePatterns) {
    // In this and the next lists the allowed forms come first, and the counts handed to pick()
    // below say how many there are: 2 dates, 6 blanks, 2 clocks and so on. A new allowed form
    // belongs in that front part, with the count raised.
    const std::vector<std::string> dates = {"4/20", "12/31/2025", "1/2/25", "123/4", "4/205", "4//20", "/4", "4/20/20255", "a/1"};
    const std::vector<std::string> blanks = {" ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "",
                                             "\xEF\xBB\xBF", " \xE2\x80\x83", "\xC2\xA1", "x"};
    const std::vector<std::string> clocks = {"19:15:41", "1:02:03", "123:02:03", "19:5:41", "19:15:4", "19:15", "19::41"};
    const std::vector<std::string> fractions = {".1", ".123", ".1234", ".123456", ".1234567", ".", "", ".12a"};
    const std::vector<std::string> offsets = {"", "-4", "+10", "-0530", "+530", "-12345", "+5:30", "-12:45", "+123:45",
                                              "-5:3", "-5:", "+", ":07", ":7", ":123", "-4:30:00"};
    // Some literals are split, as in "\xA9" "b", because a hex escape takes in all hex digits that
    // follow: written together, the b would become part of the escape.
    const std::vector<std::string> payloads = {"SPELL_DAMAGE,a,b", "X", "ZONE_CHANGE ,1", "P q r", "a\xE2\x80\xA6", "", "a\rb", "a\nb", "a\xE2\x80\xA9" "b",
                                               "a\xE2\x80\xA0" "b", "\xE2\x80\xA8"};
    // A fixed seed: a run of the same build makes the same texts, so a failure can be repeated.
    std::uint32_t seed = 17;
    const auto next = [&] {
        // A linear congruential step; the unsigned overflow is its reduction modulo 2^32 and is
        // well defined.
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after a few steps, the lowest one simply
        // alternating. Dropping eight of them keeps the small remainders taken below from falling
        // into a short cycle.
        return seed >> 8;
    };
    // Mostly one of the first `good` pieces (forms the envelope allows), so
    // that many lines match and their groups are compared too.
    const auto pick = [&](const std::vector<std::string>& from, std::size_t good) -> const std::string& {
        // Three times in four the piece is from the front part; otherwise it is from the whole
        // list, which can still give an allowed one. For dates that makes 3/4 + 1/4 * 2/9, about
        // 81 percent.
        return from[next() % 4 != 0 ? next() % good : next() % from.size()];
    };
    int matched_lines = 0;
    for (int i = 0; i < 20'000; ++i) {
        const std::string text = pick(dates, 2) + pick(blanks, 6) + pick(clocks, 2) + pick(fractions, 4) +
                                 pick(offsets, 8) + pick(blanks, 6) + pick(blanks, 6) + pick(payloads, 5);
        ASSERT_TRUE(envelope_as_the_pattern_reads_it(text, matched_lines)) << text;
    }
    // Texts that both sides refuse compare no groups. This floor makes the test fail if a change
    // to the lists leaves too few matching lines for the comparison to mean anything.
    EXPECT_GT(matched_lines, 1000);

    // Unit tokens: kinds that overlap ("BattlePet-" holds "Pet-"), runs
    // longer than 120 characters, a kind without a character after its "-",
    // kinds cut by the search's start.
    const std::vector<std::string> token_pieces = {"Player-", "BattlePet-", "Pet-", "Creature-0-1", "GameObject-",
                                                   "000000000-", "Corpse", "Vehicle-x", "-", "Ab9", ",", "\"",
                                                   std::string(130, 'Z'), "layer-", " ", "Pet", "-7"};
    for (int i = 0; i < 5'000; ++i) {
        std::string text;
        const std::size_t parts = next() % 10;
        for (std::size_t k = 0; k < parts; ++k) text += token_pieces[next() % token_pieces.size()];
        // Any position from 0 to the end of the text, the end included, so a search can begin in
        // the middle of a kind or with nothing left to read.
        const std::size_t from = text.empty() ? 0 : next() % (text.size() + 1);
        const re2::StringPiece whole(text);
        std::size_t theirs_at = from;
        std::size_t ours_at = from;
        // Walks through all tokens of the text, not just the first, since callers may search on
        // from where a token ended.
        for (;;) {
            re2::StringPiece match;
            const bool theirs = theirs_at < whole.size() &&
                                guid_token_regex().Match(whole, theirs_at, whole.size(), RE2::UNANCHORED, &match, 1);
            const auto ours = ours_at < text.size() ? find_guid_token(text, ours_at) : std::nullopt;
            ASSERT_EQ(ours.has_value(), theirs) << text << " from " << from;
            if (!theirs) break;
            ASSERT_EQ(ours->data(), match.data()) << text;
            ASSERT_EQ(ours->size(), match.size()) << text;
            // One new position serves both sides, as address and length have just been found
            // equal. It lies behind the token, so each round moves on and the loop ends.
            theirs_at = ours_at = static_cast<std::size_t>(ours->data() - text.data()) + ours->size();
        }
    }

    // The names the prefix accepts, then near misses: a name cut short, two names with letters
    // added, another event, empty text, a single letter and lower case.
    const std::vector<std::string> names = {"ENCOUNTER_START", "ENCOUNTER_END", "ZONE_CHANGE", "SPELL_SUMMON",
                                            "SPELL_CAST_SUCCESS", "ENCOUNTER_", "SPELL_CAST_SUCCESSFUL", "ZONE_CHANGED",
                                            "SPELL_DAMAGE", "", "E", "zone_change"};
    const std::vector<std::string> after = {",", " ,", "\t\xC2\xA0,", "\xE2\x80\xA8,", "", " ", "x,", ";", "\xC2\xA1,"};
    for (const std::string& name : names) {
        for (const std::string& rest : after) {
            const std::string payload = name + rest + "1,2";
            // 12 names with 9 endings make 108 payloads. As above, the pattern decides what is
            // right, and the test asks for agreement alone.
            EXPECT_EQ(matches_event_prefix(payload), RE2::PartialMatch(payload, event_prefix_regex())) << payload;
        }
    }
}

TEST(LineEnvelope, LineEndsByteOrderMarksAndOverlongLines) {
    Reader reader;
    const std::string body = "4/20 19:15:41.123  SPELL_DAMAGE,a";
    // One carriage return before the newline belongs to the line end and is taken off with it. Any
    // further one is payload, which the envelope refuses.
    EXPECT_TRUE(reader.read(body + "\r\n").time);
    EXPECT_TRUE(reader.read(body).time);                     // a last line without its newline
    EXPECT_FALSE(reader.read(body + "\r\r\n").time);         // a second carriage return stays in the payload
    EXPECT_FALSE(reader.read("4/20 19:15:41.123  a\rb\n").time);
    EXPECT_TRUE(reader.read("\xEF\xBB\xBF" + body + "\n", 1).time);  // line 1 only
    EXPECT_FALSE(reader.read("\xEF\xBB\xBF" + body + "\n", 2).time);
    EXPECT_FALSE(reader.read("   \n").time);
    EXPECT_FALSE(reader.read("\n").time);

    // Invalid UTF-8 is read as U+FFFD, so the envelope still fits.
    const ParsedLine lossy = reader.read("4/20 19:15:41.123  SPELL_DAMAGE,\xFF\xFE\n");
    ASSERT_TRUE(lossy.time);
    // Each bad byte becomes a U+FFFD of its own, three bytes long, so two bytes in give six out.
    // The payload thus differs from the raw line and can only be a view of the decoded copy in the
    // scratch space.
    EXPECT_EQ(lossy.payload, "SPELL_DAMAGE,\xEF\xBF\xBD\xEF\xBF\xBD");

    // Over 1,048,576 UTF-16 units; the byte count alone does not decide.
    std::string longest = body + ",";
    // All ASCII, so bytes and UTF-16 units are equal and the text ends exactly at the limit. The
    // newline is not counted: this length still passes, and one more x is too long.
    longest.append(kMaxLineUtf16Units - longest.size(), 'x');
    EXPECT_EQ(reader.read(longest + "\n").kind, LineKind::Unparsed);
    EXPECT_EQ(reader.read(longest + "x\n").kind, LineKind::TooLong);
    // More bytes than the limit but about a third as many units, so a check of the byte count
    // alone would wrongly refuse it.
    std::string wide = body + ",";
    while (wide.size() <= kMaxLineUtf16Units) wide += "\xE2\x82\xAC";  // three bytes, one unit
    EXPECT_EQ(reader.read(wide + "\n").kind, LineKind::Unparsed);
    // Two units for every four bytes, so the loop runs to twice the limit in bytes to get just
    // over it in units.
    std::string astral = body + ",";
    while (astral.size() <= kMaxLineUtf16Units * 2) astral += "\xF0\x9F\x98\x80";  // four bytes, two units
    EXPECT_EQ(reader.read(astral + "\n").kind, LineKind::TooLong);
    EXPECT_EQ(utf16_length("a\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

TEST(LineEnvelope, HeaderLines) {
    struct Case {
        std::string payload;
        bool valid;
    };
    // A header is read as keys with values, and fields may have blanks or quotes around them. The
    // advanced flag must be 0 or 1, and the build needs at least two numeric parts, so 1.60 passes
    // while 9 and 9..2 fail. When a key comes twice the later value counts: 2 followed by 1 is
    // valid.
    const Case cases[] = {
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9.0.2,PROJECT_ID,1", true},
        {"COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.3,PROJECT_ID,18", true},
        {"COMBAT_LOG_VERSION, 22 ,ADVANCED_LOG_ENABLED,\"1\",BUILD_VERSION,\"1.60\",PROJECT_ID,18", true},
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9.0.2", false},          // no PROJECT_ID
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,2,BUILD_VERSION,9.0.2,PROJECT_ID,1", false},
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9,PROJECT_ID,1", false},  // one part
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9..2,PROJECT_ID,1", false},
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9.0.2,PROJECT_ID,x", false},
        {"COMBAT_LOG_VERSION,1a,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9.0.2,PROJECT_ID,1", false},
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9.0.2,PROJECT_ID", false},  // a key without value
        {"COMBAT_LOG_VERSION,17,advanced,0,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,9.0.2,PROJECT_ID,1", false},
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,2,BUILD_VERSION,9.0.2,PROJECT_ID,1,ADVANCED_LOG_ENABLED,1", true},
        {"COMBAT_LOG_VERSION", false},
        {"COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,(0,BUILD_VERSION,9.0.2,PROJECT_ID,1", false},
    };
    Reader reader;
    for (const auto& c : cases) {
        const ParsedLine parsed = reader.read(line(c.payload));
        // A broken header is still of kind Header, with header_valid false. Callers have to look
        // at both, or they would take a bad header for an ordinary line.
        EXPECT_EQ(parsed.kind, LineKind::Header) << c.payload;
        EXPECT_EQ(parsed.header_valid, c.valid) << c.payload;
    }
    // The event name has to end where the word ends; one more letter makes it another event.
    EXPECT_EQ(reader.read(line("COMBAT_LOG_VERSIONS,17")).kind, LineKind::Unparsed);
}

TEST(LineEnvelope, EventLines) {
    Reader reader;
    // ENCOUNTER_START
    ParsedLine p = reader.read(line(encounter_start(2423, 20, 2450)));
    ASSERT_EQ(p.kind, LineKind::EncounterStart);
    EXPECT_EQ(p.encounter_id, "2423");
    EXPECT_EQ(p.group_size, 20);
    EXPECT_EQ(p.instance_id, 2450);
    // A blank before the comma and a comma inside the quoted name must not shift the fields. The
    // instance may be absent, and then the line is still a start.
    p = reader.read(line("ENCOUNTER_START ,2423,\"Boss, the Great\",16,5"));
    ASSERT_EQ(p.kind, LineKind::EncounterStart);
    EXPECT_EQ(p.group_size, 5);
    EXPECT_FALSE(p.instance_id);
    EXPECT_EQ(reader.read(line("ENCOUNTER_START,2423,\"Boss\",16,5,-1")).instance_id, std::nullopt);
    // The encounter id decides whether this is a start at all, so 0 makes the line Unparsed. A
    // group size or instance that cannot be read merely leaves its own value empty.
    EXPECT_EQ(reader.read(line("ENCOUNTER_START,0,\"Boss\",16,5,1")).kind, LineKind::Unparsed);
    EXPECT_EQ(reader.read(line("ENCOUNTER_START,2423,\"Boss\",16")).kind, LineKind::Unparsed);
    EXPECT_EQ(reader.read(line("ENCOUNTER_START,2423,\"Boss\",16,x,1")).group_size, std::nullopt);

    // ENCOUNTER_END
    p = reader.read(line(encounter_end(2423)));
    ASSERT_EQ(p.kind, LineKind::EncounterEnd);
    EXPECT_EQ(p.encounter_id, "2423");
    EXPECT_EQ(reader.read(line("ENCOUNTER_END,nil,\"Boss\",16,20,1")).encounter_id, std::nullopt);
    // The closing field is required here: with four values after the name instead of five, the
    // line is not taken as an end.
    EXPECT_EQ(reader.read(line("ENCOUNTER_END,2423,\"Boss\",16,20")).kind, LineKind::Unparsed);

    // ZONE_CHANGE
    p = reader.read(line(zone_change(2450, 16)));
    ASSERT_EQ(p.kind, LineKind::ZoneChange);
    EXPECT_TRUE(p.zone_both_read);
    EXPECT_EQ(p.instance_id, 2450);
    EXPECT_EQ(p.difficulty, 16);
    // An unreadable difficulty keeps the line a zone change and keeps the instance. Only
    // zone_both_read says that the pair is incomplete, so check it before relying on both numbers.
    p = reader.read(line("ZONE_CHANGE,2450,\"Sanctum\",x"));
    ASSERT_EQ(p.kind, LineKind::ZoneChange);
    EXPECT_FALSE(p.zone_both_read);
    EXPECT_EQ(p.instance_id, 2450);
    EXPECT_FALSE(reader.read(line("ZONE_CHANGE,2450,\"Sanctum\"")).zone_both_read);

    // SPELL_SUMMON: in the group, outside it, and not valid.
    p = reader.read(line(summon(kHunter, kPet, "0x512")));
    ASSERT_EQ(p.kind, LineKind::Summon);
    EXPECT_TRUE(p.summon_valid);
    EXPECT_TRUE(p.summon_group);
    EXPECT_EQ(p.unit, kPet);
    // Flags that can be read and lie outside the group leave the summon valid; summon_valid and
    // summon_group answer separate questions.
    p = reader.read(line(summon(kHunter, kPet, "0x548")));
    EXPECT_TRUE(p.summon_valid);
    EXPECT_FALSE(p.summon_group);
    EXPECT_TRUE(reader.read(line(summon(kHunter, kPet, "bad"))).summon_group);  // unreadable flags count as the group
    p = reader.read(line("SPELL_SUMMON,Player-1-A,\"H\",0x512,0x0,\"Pet-0-1\",\"P\",0xa28,0x0,883,\"Call\",0x1"));
    EXPECT_EQ(p.kind, LineKind::Summon);
    EXPECT_FALSE(p.summon_valid);  // the unit was quoted
    p = reader.read(line("SPELL_SUMMON,Player-1-A,\"H\",0x512,0x0,Pet-0-1,\"P\",0xa28,0x0,0,\"Call\",0x1"));
    EXPECT_FALSE(p.summon_valid);  // no spell
    // A summoner that is not a player makes the line Unparsed, whereas a bad unit or spell above
    // keeps the kind Summon with summon_valid false.
    EXPECT_EQ(reader.read(line("SPELL_SUMMON,Creature-1-A,\"H\",0x512,0x0,Pet-0-1,\"P\",0xa28,0x0,883,\"C\",0x1")).kind,
              LineKind::Unparsed);

    // SPELL_CAST_SUCCESS of a unit that names its owning player.
    p = reader.read(line(owner_cast(kPet, kHunter)));
    // owner_cast() writes 31 fields counting the event name. The caster is field 2, the info unit
    // field 13 and the owner field 14. The refused lines below each spoil one of these or the
    // total.
    ASSERT_EQ(p.kind, LineKind::OwnerCast);
    EXPECT_EQ(p.unit, kPet);
    EXPECT_EQ(reader.read(line(owner_cast(kHunter, kHunter))).kind, LineKind::Unparsed);        // a player casting
    EXPECT_EQ(reader.read(line(owner_cast(kPet, "0000000000000000"))).kind, LineKind::Unparsed);  // no owner
    EXPECT_EQ(reader.read(line(owner_cast(kPet, kHunter, 30))).kind, LineKind::Unparsed);        // too few fields
    EXPECT_EQ(reader.read(line(owner_cast(kPet, kHunter, 31, "Creature-0-1"))).kind, LineKind::Unparsed);  // info unit differs

    // Other events cost a pattern match and stay Unparsed with their time.
    p = reader.read(line("SPELL_DAMAGE,Player-1-A,\"x\""));
    EXPECT_EQ(p.kind, LineKind::Unparsed);
    EXPECT_TRUE(p.time);
    EXPECT_EQ(reader.read(line("ENCOUNTER_STARTED,1,2,3,4,5")).kind, LineKind::Unparsed);
    EXPECT_EQ(reader.read(line("ZONE_CHANGE,(1,2")).kind, LineKind::Unparsed);  // cannot be split
}

TEST(LineEnvelope, SplitFields) {
    struct Case {
        std::string text;
        // No value means the text cannot be split at all, which is different from a single empty
        // field, the result for empty text.
        std::optional<std::vector<std::string>> fields;
    };
    using V = std::vector<std::string>;
    // A comma splits unless it is inside quotes or one of the three kinds of brackets. Brackets
    // must close in matching order, and a bracket inside quotes is plain text. A quote is escaped
    // by a backslash or by doubling. Quotes and outer blanks stay in the fields; removing them is
    // left to the readers.
    const Case cases[] = {
        {"a,(b,c)", V{"a", "(b,c)"}},
        {"a,(b", std::nullopt},
        {"a,b)", std::nullopt},
        {"a,[b,(c,d)],{e,f}", V{"a", "[b,(c,d)]", "{e,f}"}},
        {"a,(b]", std::nullopt},
        {"\"a,b\",c", V{"\"a,b\"", "c"}},
        {"\"a\\\",b\",c", V{"\"a\\\",b\"", "c"}},
        {"\"a\"\",b\",c", V{"\"a\"\",b\"", "c"}},
        {"\"(\",c", V{"\"(\"", "c"}},
        {"\"a,c", std::nullopt},
        {"", V{""}},
        {",", V{"", ""}},
        {" a , b ", V{" a ", " b "}},
    };
    for (const auto& c : cases) {
        const auto got = split_fields(c.text);
        ASSERT_EQ(got.has_value(), c.fields.has_value()) << c.text;
        if (!got) continue;
        // The fields are views into c.text, copied to strings here for the comparison.
        EXPECT_EQ(V(got->begin(), got->end()), *c.fields) << c.text;
    }
    std::string many = "x";
    for (std::size_t i = 0; i < kMaxSplittingCommas; ++i) many += ",x";
    // Commas are what is limited: the largest allowed number still splits and gives one field more
    // than that. One further comma refuses the whole text instead of cutting it short.
    EXPECT_EQ(split_fields(many)->size(), kMaxSplittingCommas + 1);
    EXPECT_FALSE(split_fields(many + ",x"));
    EXPECT_TRUE(split_fields("(" + many + ",x)"));  // commas inside brackets do not split

    std::vector<std::string_view> fields = {" a\t", "\xC2\xA0" "b" "\xE3\x80\x80", "c", "  "};
    // Trims in place and knows the wide blanks U+00A0 and U+3000 besides space and tab. A field of
    // blanks becomes empty but stays in the list, so the positions of the others do not move.
    trim_fields(fields);
    EXPECT_EQ(fields, (std::vector<std::string_view>{"a", "b", "c", ""}));
}

TEST(LineEnvelope, FieldReaders) {
    // A lone quote counts as an opened, empty text, and a missing closing quote is tolerated. Bare
    // nil and an empty field mean no value, but nil inside quotes is the word itself.
    EXPECT_EQ(unquote_field("\""), "");
    EXPECT_EQ(unquote_field("nil"), std::nullopt);
    EXPECT_EQ(unquote_field(""), std::nullopt);
    EXPECT_EQ(unquote_field("\"abc\""), "abc");
    EXPECT_EQ(unquote_field("\"abc"), "abc");
    EXPECT_EQ(unquote_field("\"nil\""), "nil");

    struct IntCase {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The range is plus or minus 2^53 - 1, the integers a double holds exactly. Leading zeros do
    // not count towards the length, so the long row ending in 42 passes while 17 real digits are
    // refused. A plus sign is not accepted, a minus sign is.
    const IntCase ints[] = {
        {"9007199254740991", kMaxSafeInteger},
        {"9007199254740992", std::nullopt},
        {"-9007199254740991", -kMaxSafeInteger},
        {"-0", 0},
        {"+1", std::nullopt},
        {"0000000000000000000000042", 42},
        {"12345678901234567", std::nullopt},  // 17 digits
        {"\"42\"", 42},
        {"-", std::nullopt},
        {"4 2", std::nullopt},
        {"nil", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : ints) EXPECT_EQ(parse_safe_int(c.text), c.value) << c.text;

    struct UintCase {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // The two notations have different limits: hex goes up to 0xFFFFFFFF, decimal up to ten
    // digits. So 9999999999 is accepted although it does not fit 32 bits; the result needs 64.
    const UintCase uints[] = {
        {"0x512", 0x512},      {"0XFFFFFFFF", 0xFFFFFFFF}, {"0x100000000", std::nullopt}, {"0x", std::nullopt},
        {"0xG1", std::nullopt}, {"9999999999", 9999999999}, {"12345678901", std::nullopt}, {"-1", std::nullopt},
        {"\"0x10\"", 16},
    };
    for (const auto& c : uints) EXPECT_EQ(parse_uint_field(c.text), c.value) << c.text;

    EXPECT_TRUE(is_unit_guid("Player-3674-0AB12C3D"));
    // A run of zeros can stand where the kind name is, provided that a dash and at least one more
    // character follow.
    EXPECT_TRUE(is_unit_guid("00000000-1"));
    EXPECT_FALSE(is_unit_guid("Player-"));
    EXPECT_FALSE(is_unit_guid("Player-1_2"));
    EXPECT_FALSE(is_unit_guid("Thing-1"));
    // An absent value passes as "no unit", as the sixteen zeros do. Fifteen zeros are neither the
    // zero form nor a unit.
    EXPECT_TRUE(is_unit_guid_or_zero(std::nullopt));
    EXPECT_TRUE(is_unit_guid_or_zero("0000000000000000"));
    EXPECT_FALSE(is_unit_guid_or_zero("000000000000000"));
}

TEST(LineTime, CivilDaysAndDayNumbers) {
    EXPECT_EQ(days_from_civil(1970, 1), 0);
    // The number of the month's first day, counted from 1 January 1970: 30 years of 365 days and 7
    // leap days make 10,957, then 31 + 29 for January and February make 11,017.
    EXPECT_EQ(days_from_civil(2000, 3), 11'017);
    EXPECT_EQ(days_from_civil(1969, 12), -31);
    EXPECT_EQ(days_from_civil(2024, 2) + 28, days_from_civil(2024, 3) - 1);  // 2024-02-29
    LineTime t;
    t.month = 3;
    t.day_of_month = 1;
    // 31 + 29 + 1 = 61. Without a year, 29 February must have a place of its own, so March always
    // starts at 61; with a year the real day number is used.
    EXPECT_EQ(line_day_number(t), 61);  // counted in a leap year
    t.year = 2025;
    EXPECT_EQ(line_day_number(t), days_from_civil(2025, 3));
}

namespace {

// Builds the time as a log line would give it. Leaving out the year or the offset brings in the
// year rule or the local zone.
LineTime at(std::optional<std::int64_t> year, int month, int day, int hour, int minute, int second, int ms = 0,
            std::optional<std::int32_t> offset = std::nullopt) {
    LineTime t;
    t.year = year;
    t.month = month;
    t.day_of_month = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.millisecond = ms;
    t.offset_minutes = offset;
    return t;
}

std::int64_t utc_ms(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    // days_from_civil() gives the first of the month, hence day - 1. Nothing is checked for range,
    // and the sums simply carry over.
    return ((days_from_civil(year, month) + day - 1) * 86'400 + hour * 3600 + minute * 60 + second) * 1000 + ms;
}

}  // namespace

TEST(LineTime, WrittenOffsetsAndTheYearRule) {
    const FixedZone utc(0, utc_ms(2025, 6, 1, 12, 0, 0));
    LineClock clock(utc);
    // The offset is subtracted: 21:07 at -240 minutes is 01:07 UTC on the next day.
    EXPECT_EQ(clock.line_time_ms(at(2025, 6, 14, 21, 7, 33, 512, -240)), utc_ms(2025, 6, 15, 1, 7, 33, 512));
    // Second 60 carries into the next minute, and 29 February 2025, a day that year does not have,
    // carries into 1 March. Neither is refused.
    EXPECT_EQ(clock.line_time_ms(at(2025, 6, 14, 21, 7, 60, 0, 0)), utc_ms(2025, 6, 14, 21, 8, 0));
    EXPECT_EQ(clock.line_time_ms(at(2025, 2, 29, 0, 0, 0, 0, 0)), utc_ms(2025, 3, 1, 0, 0, 0));
    // No year: this year, unless that lies more than 180 days ahead.
    EXPECT_EQ(clock.line_time_ms(at(std::nullopt, 4, 20, 19, 15, 41, 123)), utc_ms(2025, 4, 20, 19, 15, 41, 123));
    EXPECT_EQ(clock.line_time_ms(at(std::nullopt, 11, 27, 12, 0, 0)), utc_ms(2025, 11, 27, 12, 0, 0));  // 179 days
    EXPECT_EQ(clock.line_time_ms(at(std::nullopt, 11, 29, 12, 0, 0)), utc_ms(2024, 11, 29, 12, 0, 0));  // 181 days

    // The year is the local one: on 31 December 22:00 UTC it is already
    // the next year three hours east.
    const FixedZone east(3 * 3600, utc_ms(2025, 12, 31, 22, 0, 0));
    // The local time is already 1 January 2026, 01:00. The first line is therefore read as 2026;
    // with the UTC year it would land a year too early. The second, 31 December, would lie 364
    // days ahead in 2026, so it falls back to 2025.
    LineClock east_clock(east);
    EXPECT_EQ(east_clock.line_time_ms(at(std::nullopt, 1, 1, 0, 30, 0)), utc_ms(2025, 12, 31, 21, 30, 0));
    EXPECT_EQ(east_clock.line_time_ms(at(std::nullopt, 12, 31, 23, 0, 0)), utc_ms(2025, 12, 31, 20, 0, 0));
}

TEST(LineTime, DaylightSavingInTwoZones) {
    struct Case {
        const char* tz;
        LineTime local;
        std::int64_t expected;
    };
    // Both doubtful cases come out with the summer offset. 02:30 in New York's March gap is read
    // at -4 hours as 06:30 UTC; 01:30 in November happens twice, and the same -4 gives the earlier
    // one, 05:30 UTC.
    const Case cases[] = {
        // New York: 9 March 2025 02:00 EST becomes 03:00 EDT; 2 November 02:00 EDT becomes 01:00 EST.
        {"America/New_York", at(2025, 3, 9, 1, 59, 59), utc_ms(2025, 3, 9, 6, 59, 59)},
        {"America/New_York", at(2025, 3, 9, 2, 30, 0), utc_ms(2025, 3, 9, 6, 30, 0)},  // in the gap: EDT
        {"America/New_York", at(2025, 3, 9, 3, 0, 0), utc_ms(2025, 3, 9, 7, 0, 0)},
        {"America/New_York", at(2025, 11, 2, 1, 30, 0), utc_ms(2025, 11, 2, 5, 30, 0)},  // twice: the earlier
        {"America/New_York", at(2025, 11, 2, 2, 0, 0), utc_ms(2025, 11, 2, 7, 0, 0)},
        {"America/New_York", at(2025, 7, 1, 12, 0, 0, 250), utc_ms(2025, 7, 1, 16, 0, 0, 250)},
        // Berlin: 30 March 2025 02:00 CET becomes 03:00 CEST; 26 October 03:00 CEST becomes 02:00 CET.
        {"Europe/Berlin", at(2025, 3, 30, 2, 15, 0), utc_ms(2025, 3, 30, 0, 15, 0)},  // in the gap: CEST
        {"Europe/Berlin", at(2025, 3, 30, 3, 0, 0), utc_ms(2025, 3, 30, 1, 0, 0)},
        {"Europe/Berlin", at(2025, 10, 26, 2, 30, 0), utc_ms(2025, 10, 26, 0, 30, 0)},  // twice: the earlier
        {"Europe/Berlin", at(2025, 10, 26, 3, 0, 0), utc_ms(2025, 10, 26, 2, 0, 0)},
        {"Europe/Berlin", at(2025, 1, 15, 8, 0, 0), utc_ms(2025, 1, 15, 7, 0, 0)},
    };
    // Supplies "now" for the zone. Each row has its year written, so this date does not influence
    // the expected times.
    ManualClock now(WallTime{std::chrono::milliseconds{utc_ms(2025, 6, 1, 0, 0, 0)}});
    for (const auto& c : cases) {
        // TZ has to be set before the zone is built and used. Each pass makes its own zone and
        // clock, which are gone before TZ is put back, so nothing carries over to the next row.
        // The tzset() after the loop lets the C library take up the restored value.
        test::ScopedEnv tz("TZ", c.tz);
        const SystemLocalZone zone(now);
        LineClock clock(zone);
        EXPECT_EQ(clock.line_time_ms(c.local), c.expected) << c.tz << " " << c.local.month << "/" << c.local.day_of_month
                                                           << " " << c.local.hour << ":" << c.local.minute;
    }
    ::tzset();
}
