// The pull cutter and its owner book: where pulls end, their prefix, their
// limits, the zone and encounter memory, and the owner lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "forever_live/cutter.hpp"
#include "forever_live_support.hpp"
#include "support/combat_log_generator.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;
using namespace brindlex::live_test;

namespace {

// Builds one complete log line: the time head, the payload and the newline. The newline matters
// because the tests below compare pull bytes with these strings joined together.
std::string at(int hour, int minute, int second, int ms, std::string_view payload) {
    return head_at(hour, minute, second, ms) + std::string(payload) + "\n";
}

// Reduces the pulls to their reasons in the order they were cut, so that one comparison checks
// both how many pulls there were and why each ended. An empty result means that nothing was cut.
std::vector<CutReason> reasons(const std::vector<CutPull>& pulls) {
    std::vector<CutReason> out;
    for (const auto& p : pulls) out.push_back(p.reason);
    return out;
}

const std::string kHeaderLine = line(kValidHeader);
// Encounter 2423 with a group of 20 in instance 2450, started at 19:00:00.000. The cases below
// count their gaps from this time and choose matching or differing ids against these numbers.
const std::string kStart = at(19, 0, 0, 0, encounter_start(2423, 20, 2450));

}  // namespace

// Each case feeds its lines in order and then checks two things: the reasons of the pulls cut so
// far, and whether a pull is still open. Both are needed, because a new start cuts the old pull
// and opens another at once, while a header or another zone cuts and leaves nothing open.
TEST(PullCutter, WhereAPullEnds) {
    using R = CutReason;
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<CutReason> cut;
        bool open_after;
    };
    const std::string hit = std::string(damage(kHunter));
    // The gap limit is exclusive: a line at 19:03:00.000 is 180,000 ms after the start and stays
    // in, one at 19:03:00.001 cuts. The gap counts from the latest time seen, not from the
    // previous line: after 19:02 and then 19:01, a line at 19:05 is 180 s from 19:02 and does not
    // cut. The gap also has a rank: it wins over a late zone change or a late end, but a late
    // start or header keeps its own reason.
    const Case cases[] = {
        {"its end", {kHeaderLine, kStart, at(19, 0, 5, 0, hit), at(19, 1, 0, 0, encounter_end(2423))}, {R::EncounterEnd}, false},
        {"another encounter's end", {kHeaderLine, kStart, at(19, 1, 0, 0, encounter_end(9999))}, {}, true},
        {"the next start", {kHeaderLine, kStart, at(19, 2, 0, 0, encounter_start(2424, 20, 2450))}, {R::NextStart}, true},
        {"a header", {kHeaderLine, kStart, at(19, 0, 1, 0, kValidHeader)}, {R::NewHeader}, false},
        {"another zone", {kHeaderLine, kStart, at(19, 0, 1, 0, zone_change(2451, 16))}, {R::ZoneChange}, false},
        {"its own zone", {kHeaderLine, kStart, at(19, 0, 1, 0, zone_change(2450, 16))}, {}, true},
        {"a zone without difficulty", {kHeaderLine, kStart, at(19, 0, 1, 0, "ZONE_CHANGE,2451,\"x\",y")}, {}, true},
        {"exactly 180 s", {kHeaderLine, kStart, at(19, 3, 0, 0, hit)}, {}, true},
        {"just over 180 s", {kHeaderLine, kStart, at(19, 3, 0, 1, hit)}, {R::Gap}, false},
        {"from the latest line", {kHeaderLine, kStart, at(19, 2, 0, 0, hit), at(19, 1, 0, 0, hit), at(19, 5, 0, 0, hit)}, {}, true},
        {"a late zone change", {kHeaderLine, kStart, at(19, 3, 1, 0, zone_change(2451, 16))}, {R::Gap}, false},
        {"a late end", {kHeaderLine, kStart, at(19, 3, 1, 0, encounter_end(2423))}, {R::Gap}, false},
        {"a late start", {kHeaderLine, kStart, at(23, 0, 0, 0, encounter_start(2424, 20, 2450))}, {R::NextStart}, true},
        {"a late header", {kHeaderLine, kStart, at(23, 0, 0, 0, kValidHeader)}, {R::NewHeader}, false},
        {"lines without a time", {kHeaderLine, kStart, "not a log line\n", at(19, 1, 0, 0, hit)}, {}, true},
        {"without a header", {kStart, at(19, 1, 0, 0, encounter_end(2423))}, {R::EncounterEnd}, false},
    };
    for (const auto& c : cases) {
        // A new harness for each case, so that an open pull, a header or a remembered time cannot
        // leak into the next one.
        CutterHarness h;
        h.feed_all(c.lines);
        EXPECT_EQ(reasons(h.cut), c.cut) << c.name;
        EXPECT_EQ(h.cutter.has_open_pull(), c.open_after) << c.name;
    }
}

// The line that ends an encounter belongs to its pull, while a line that comes after a gap does
// not. Junk and the end of another encounter are kept in between, byte for byte.
TEST(PullCutter, APullHoldsItsLinesAndNotTheOneThatCutIt) {
    CutterHarness h;
    const std::string hit = at(19, 0, 5, 0, damage(kHunter));
    const std::string other_end = at(19, 0, 6, 0, encounter_end(9999));
    const std::string end = at(19, 1, 0, 0, encounter_end(2423));
    h.feed_all({kHeaderLine, kStart, hit, "junk\n", other_end, end});
    ASSERT_EQ(h.cut.size(), 1u);
    EXPECT_EQ(h.cut[0].bytes.str(), kHeaderLine + kStart + hit + "junk\n" + other_end + end);
    EXPECT_TRUE(h.cut[0].has_end);
    // The end offset lies just behind the closing line, which here is everything fed so far.
    EXPECT_EQ(h.cut[0].end_offset, h.offset);
    EXPECT_EQ(h.cut[0].group_size, 20);
    EXPECT_EQ(h.cut[0].number, 1u);

    // A gap: the late line is not part of the pull, and an end after a gap
    // is one without an open pull.
    h.feed(kStart);
    // This is 300 s after the start, so the gap closes the pull first. The end then finds nothing
    // open, which is why has_end stays false although the ids match, and it still clears the
    // current encounter.
    h.feed(at(19, 5, 0, 0, encounter_end(2423)));
    ASSERT_EQ(h.cut.size(), 2u);
    EXPECT_EQ(h.cut[1].reason, CutReason::Gap);
    EXPECT_FALSE(h.cut[1].has_end);
    // The header was fed once, before the first pull, and is put in front of the second one too.
    EXPECT_EQ(h.cut[1].bytes.str(), kHeaderLine + kStart);
    EXPECT_FALSE(h.cutter.current_encounter());
    EXPECT_EQ(h.cut[1].number, 2u);
}

// Six reasons have a value of their own; the six that concern the file or the session all become
// "end-of-log". Whoever reads only this value cannot tell a truncated log from a replaced one.
TEST(PullCutter, EndedByValues) {
    using R = CutReason;
    const std::pair<CutReason, std::string_view> cases[] = {
        {R::Gap, "gap"},
        {R::Idle, "idle"},
        {R::NextStart, "encounter-start"},
        {R::NewHeader, "header"},
        {R::ZoneChange, "zone-change"},
        {R::EncounterEnd, "encounter-end"},
        {R::Start, "end-of-log"},
        {R::FileSwitched, "end-of-log"},
        {R::Truncated, "end-of-log"},
        {R::Replaced, "end-of-log"},
        {R::FileGone, "end-of-log"},
        {R::SessionEnd, "end-of-log"},
    };
    // The reason's text is printed on failure because the expected value alone fits six rows.
    for (const auto& [reason, expected] : cases) EXPECT_EQ(ended_by(reason), expected) << reason_text(reason);
}

TEST(PullCutter, ThePrefixMakesAPullReadableOnItsOwn) {
    CutterHarness h;
    // Whether a summon enters the prefix depends on its summoner: this one, with flags 0x512, is
    // kept, while the one with 0x548 below is left out.
    const std::string pet_summon = at(18, 59, 0, 0, summon(kHunter, kPet, "0x512"));
    const std::string zone = at(18, 59, 30, 0, zone_change(2450, 16));
    const std::string outsider = at(18, 59, 40, 0, summon("Player-1-2", "Pet-0-1-2-3-4-5", "0x548"));
    h.feed_all({"4/20 18:58:00.000  SPELL_DAMAGE,before,the,header\n", kHeaderLine, pet_summon, zone, outsider, kStart});
    ASSERT_TRUE(h.cutter.open_pull());
    // The line before the header and the outsider's summon are missing. The start follows the
    // prefix but is not part of it, so four lines give prefix_lines 3.
    EXPECT_EQ(h.cutter.open_pull()->bytes.str(), kHeaderLine + pet_summon + zone + kStart);
    EXPECT_EQ(h.cutter.open_pull()->prefix_lines, 3u);
    EXPECT_EQ(h.cutter.open_pull()->zone, 2450);

    // A reset forgets the header: a log read on without a new one gives
    // pulls without a prefix, and the pull counter goes on.
    h.cutter.close_open_pull(CutReason::FileSwitched, h.cut);
    EXPECT_FALSE(h.cutter.header());
    EXPECT_EQ(h.cutter.line_count(), 0u);
    EXPECT_TRUE(h.cutter.owner_book().pet_owners().empty());
    // The zone line is fed again but does not reach the pull, since without a header there is no
    // prefix at all.
    h.feed_all({zone, kStart});
    EXPECT_EQ(h.cutter.open_pull()->bytes.str(), kStart);
    EXPECT_EQ(h.cutter.open_pull()->prefix_lines, 0u);
    EXPECT_EQ(h.cutter.open_pull()->number, 2u);
}

// The prefix is not simply in log order. An owner cast from the zone line's own day is moved in
// front of that line, as cast_b is (19:00:04, zone at 19:00:01). A cast from after midnight,
// cast_d, stays behind it, and its unit is listed as stale.
TEST(PullCutter, AFreshInstancePutsTheSameDaysOwnerCastsBeforeItsZoneLine) {
    CutterHarness h;
    const std::string guardian_b = "Creature-0-4233-2450-1-2222-0000000001";
    const std::string unit_d = "Creature-0-4233-2450-1-4444-0000000002";
    const std::string pet_cast = at(19, 0, 0, 0, owner_cast(kPet, kHunter));
    const std::string zone = at(19, 0, 1, 0, zone_change(2450, 0));
    const std::string cast_b = at(19, 0, 4, 0, owner_cast(guardian_b, kHunter));
    const std::string cast_d = "4/21 00:00:05.000  " + owner_cast(unit_d, kHunter) + "\n";
    const std::string second_start = "4/21 00:00:06.000  " + encounter_start(2424, 20, 2450) + "\n";
    h.feed_all({kHeaderLine, pet_cast, zone});
    // Difficulty 0 in an instance without a remembered encounter makes it fresh.
    EXPECT_TRUE(h.cutter.fresh_instance());
    // While the instance is fresh and no encounter runs, owner casts are not kept.
    h.feed(at(19, 0, 1, 500, owner_cast("Creature-0-1-2-3-5555-1", kHunter)));
    EXPECT_EQ(h.cutter.owner_book().unit_owners().size(), 0u);
    // One whole encounter in the zone's own instance ends the fresh state and puts 2450 into the
    // memory. From here on owner casts are recorded again, which cast_b and cast_d rely on.
    h.feed_all({at(19, 0, 2, 0, encounter_start(2423, 20, 2450)), at(19, 0, 3, 0, encounter_end(2423))});
    EXPECT_FALSE(h.cutter.fresh_instance());
    EXPECT_EQ(h.cutter.instance_ids(), (std::set<std::int64_t>{2450}));
    h.feed_all({cast_b, cast_d, second_start});
    ASSERT_TRUE(h.cutter.open_pull());
    EXPECT_EQ(h.cutter.open_pull()->bytes.str(), kHeaderLine + pet_cast + cast_b + zone + cast_d + second_start);
    EXPECT_EQ(h.cutter.open_pull()->owners.stale_owner_units, (TextSet{unit_d}));
    // Having a stale unit in the book is not enough to mark the pull; a line of the pull has to
    // name it.
    EXPECT_FALSE(h.cutter.open_pull()->owners.owners_lost);
    // The stale unit acting in the pull marks it.
    h.feed("4/21 00:00:07.000  " + damage(unit_d) + "\n");
    EXPECT_TRUE(h.cutter.open_pull()->owners.owners_lost);
}

// An encounter on a continent is tracked as the current one, but the continent's id is not
// remembered. The zone therefore stays fresh even after the encounter has started.
TEST(PullCutter, ContinentsAndTheInstanceMemory) {
    for (const std::int64_t continent : kContinentIds) {
        CutterHarness h;
        const int id = static_cast<int>(continent);
        h.feed_all({kHeaderLine, at(19, 0, 0, 0, zone_change(id, 0)), at(19, 0, 1, 0, encounter_start(2423, 20, id))});
        EXPECT_TRUE(h.cutter.instance_ids().empty()) << continent;
        EXPECT_TRUE(h.cutter.fresh_instance()) << continent;
        EXPECT_EQ(h.cutter.current_encounter(), "2423") << continent;
    }
    CutterHarness h;
    h.feed(kHeaderLine);
    // Seventy different instances, each with an encounter, fill the memory up to its limit. Each
    // zone change also ends the pull left open by the round before.
    for (int id = 3000; id < 3070; ++id) {
        h.feed_all({at(19, 0, 0, 0, zone_change(id, 16)), at(19, 0, 1, 0, encounter_start(2423, 20, id))});
    }
    EXPECT_EQ(h.cutter.instance_ids().size(), kMaxInstanceIds);
    // An encounter in another instance than the zone's is not remembered.
    h.feed_all({at(19, 0, 0, 0, zone_change(4000, 16)), at(19, 0, 1, 0, encounter_start(2423, 20, 4001))});
    EXPECT_EQ(h.cutter.instance_ids().count(4001), 0u);
    // A zone already seen with an encounter is not fresh at difficulty 0.
    h.feed(at(19, 0, 0, 0, zone_change(3000, 0)));
    EXPECT_FALSE(h.cutter.fresh_instance());
}

// A missing line and an overlong line both count as lines of the pull, but only the overlong one
// leaves bytes in it. After either, the pull can still be closed, while zone and encounter memory
// stand still until a header comes.
TEST(PullCutter, UnreadableLinesStayInThePullAndStopTheContextUntilTheNextHeader) {
    CutterHarness h;
    h.feed_all({kHeaderLine, at(19, 0, 0, 0, zone_change(2450, 16)), kStart});
    h.missing(5'000'000);
    EXPECT_TRUE(h.cutter.unreadable_since_header());
    // This counter leaves out the prefix: the start and the missing line make 2, the header and
    // the zone line are not counted.
    EXPECT_EQ(h.cutter.open_pull()->lines, 2u);
    std::string too_long = head_at(19, 0, 2) + "SPELL_DAMAGE,";
    // The x's alone reach the limit, and the time head in front takes the line over it.
    too_long.append(kMaxLineUtf16Units, 'x');
    too_long += "\n";
    h.feed(too_long);
    EXPECT_EQ(h.cutter.open_pull()->lines, 3u);
    h.feed(at(19, 0, 3, 0, zone_change(2450, 16)));  // the pull's zone: it stays open
    // The end still cuts the pull here, but unlike a normal end it does not clear the current
    // encounter.
    h.feed(at(19, 0, 4, 0, encounter_end(2423)));
    ASSERT_EQ(h.cut.size(), 1u);
    EXPECT_EQ(h.cut[0].bytes.str(), kHeaderLine + at(19, 0, 0, 0, zone_change(2450, 16)) + kStart + too_long +
                                        at(19, 0, 3, 0, zone_change(2450, 16)) + at(19, 0, 4, 0, encounter_end(2423)));
    // The encounter memory is not updated while the context is unreadable.
    EXPECT_EQ(h.cutter.current_encounter(), "2423");
    h.feed(at(19, 0, 5, 0, zone_change(2999, 16)));
    EXPECT_EQ(h.cutter.zone(), 2450);
    // A header is what makes the context readable again: it drops the encounter that was held
    // over, and the next zone change is followed once more.
    h.feed(kHeaderLine);
    EXPECT_FALSE(h.cutter.unreadable_since_header());
    EXPECT_FALSE(h.cutter.current_encounter());
    h.feed(at(19, 0, 6, 0, zone_change(2999, 16)));
    EXPECT_EQ(h.cutter.zone(), 2999);
}

TEST(PullCutter, LineAndByteLimits) {
    // Prefix lines count: the header, then the start; the 1,500,001st line overflows.
    CutterHarness lines;
    lines.feed_all({kHeaderLine, kStart});
    for (std::uint64_t i = 0; i < kMaxPullLines - 3; ++i) lines.missing(10);
    const std::string hit = at(19, 0, 1, 0, damage(kHunter));
    lines.feed(hit);  // line 1,500,000
    EXPECT_FALSE(lines.cutter.open_pull()->overflowed);
    lines.feed(hit);
    EXPECT_TRUE(lines.cutter.open_pull()->overflowed);
    lines.feed(at(19, 0, 2, 0, encounter_end(2423)));
    ASSERT_EQ(lines.cut.size(), 1u);
    EXPECT_TRUE(lines.cut[0].overflowed);
    // The end still closes an overflowed pull, but neither the second hit nor the end itself is in
    // the bytes.
    EXPECT_EQ(lines.cut[0].bytes.str(), kHeaderLine + kStart + hit);

    // 128 MiB: the line that would pass it is not kept, nor any after it.
    CutterHarness bytes;
    bytes.feed_all({kHeaderLine, kStart});
    std::string big = head_at(19, 0, 1) + "SPELL_DAMAGE,";
    // Very long lines reach the byte limit in few steps and stay far from the line limit. They all
    // carry the same time, so no gap can end the pull first.
    big.append(2 * kMaxLineUtf16Units, 'x');
    big += "\n";
    while (!bytes.cutter.open_pull()->overflowed) bytes.feed(big);
    EXPECT_LE(bytes.cutter.open_pull()->bytes.size(), kMaxPullBytes);
    // Together with the check above this pins the limit from both sides: what is kept fits, and
    // one more such line would not.
    EXPECT_GT(bytes.cutter.open_pull()->bytes.size() + big.size(), kMaxPullBytes);
    const auto kept = bytes.cutter.open_pull()->bytes.size();
    // A much shorter line is refused as well, because an overflowed pull takes no more bytes even
    // if there were room.
    bytes.feed(hit);
    EXPECT_EQ(bytes.cutter.open_pull()->bytes.size(), kept);
}

TEST(OwnerBook, EvictsTheLeastRecentlyUsedIntoTheLostUnits) {
    CutterHarness h;
    h.feed(kHeaderLine);
    // Zero-padded numbers give all the pets ids of equal length.
    const auto pet = [](int n) { return fmt::format("Pet-0-1-2-3-4-{:010}", n); };
    for (int n = 1; n <= 128; ++n) h.feed(at(19, 0, 0, 0, summon(kHunter, pet(n), "0x512")));
    EXPECT_EQ(h.cutter.owner_book().pet_owners().size(), kMaxPetOwners);
    // Pet 1 acts, so pet 2 is now the least recently used.
    h.feed(at(19, 0, 1, 0, damage(pet(1))));
    h.feed(at(19, 0, 2, 0, summon(kHunter, pet(129), "0x512")));
    EXPECT_EQ(h.cutter.owner_book().pet_owners().size(), kMaxPetOwners);
    EXPECT_TRUE(h.cutter.owner_book().owner_known(pet(1)));
    EXPECT_FALSE(h.cutter.owner_book().owner_known(pet(2)));
    EXPECT_EQ(h.cutter.owner_book().lost_units().units(), (std::list<std::string>{pet(2)}));
    // A pull that meets the lost unit is marked; a second summon brings it back.
    h.feed(kStart);
    // The lost pet is the second unit of this line, not the one acting; being named there is
    // enough to mark the pull.
    h.feed(at(19, 0, 3, 0, damage(kHunter, pet(2))));
    EXPECT_TRUE(h.cutter.open_pull()->owners.owners_lost);
    h.feed(at(19, 0, 4, 0, encounter_end(2423)));
    // The summon takes pet 2 off the lost list and puts it into a map that already holds 128 pets,
    // so another one has to leave.
    h.feed(at(19, 0, 5, 0, summon(kHunter, pet(2), "0x512")));
    // Known again; the full map now gives up its oldest, pet 3.
    EXPECT_EQ(h.cutter.owner_book().lost_units().units(), (std::list<std::string>{pet(3)}));
    h.feed(at(19, 0, 6, 0, encounter_start(2424, 20, 2450)));
    // The same line as in the first pull no longer marks anything, since the owner is known again.
    // The earlier mark stayed with its own pull.
    h.feed(at(19, 0, 7, 0, damage(kHunter, pet(2))));
    EXPECT_FALSE(h.cutter.open_pull()->owners.owners_lost);
}

// An owner is lost only if the pet was seen with a summoner outside the group and has no known
// owner. A later summon in the group repairs it, an earlier one is not undone by a stranger, and a
// pet without any record is not reported.
TEST(OwnerBook, SummonsInAndOutOfTheGroup) {
    const std::string stranger_pet = "Pet-0-9-9-9-9-0000000077";
    struct Case {
        std::string name;
        std::vector<std::string> before;  // lines before the pull
        bool owners_lost;
    };
    const Case cases[] = {
        {"summoned outside the group", {at(18, 0, 0, 0, summon("Player-1-2", stranger_pet, "0x548"))}, true},
        {"then in the group",
         {at(18, 0, 0, 0, summon("Player-1-2", stranger_pet, "0x548")), at(18, 0, 1, 0, summon(kHunter, stranger_pet, "0x514"))},
         false},
        {"known first, then outside",
         {at(18, 0, 0, 0, summon(kHunter, stranger_pet, "0x511")), at(18, 0, 1, 0, summon("Player-1-2", stranger_pet, "0x548"))},
         false},
        {"never summoned", {}, false},
    };
    for (const auto& c : cases) {
        CutterHarness h;
        h.feed(kHeaderLine);
        h.feed_all(c.before);
        h.feed(kStart);
        // The pet has to act inside the pull; the summons before it only prepare the book.
        h.feed(at(19, 0, 1, 0, damage(stranger_pet)));
        EXPECT_EQ(h.cutter.open_pull()->owners.owners_lost, c.owners_lost) << c.name;
    }
}

TEST(OwnerBook, AFullLostListMarksEveryLaterPull) {
    OwnerBook book;
    // Fills the list exactly to its limit, which is not yet an overflow.
    for (std::size_t n = 0; n < kMaxLostUnits; ++n) book.mark_owner_lost(fmt::format("Pet-0-{}", n));
    EXPECT_FALSE(book.lost_overflow());
    book.mark_owner_lost("Pet-0-0");  // already there: moved to the newest end
    EXPECT_FALSE(book.lost_overflow());
    EXPECT_EQ(book.lost_units().units().back(), "Pet-0-0");
    // One unit too many pushes out the oldest. "Pet-0-0" was moved to the newest end just before,
    // so "Pet-0-1" goes and "Pet-0-2" becomes the front.
    book.mark_owner_lost("Pet-0-new");
    EXPECT_TRUE(book.lost_overflow());
    EXPECT_EQ(book.lost_units().size(), kMaxLostUnits);
    EXPECT_EQ(book.lost_units().units().front(), "Pet-0-2");  // "Pet-0-1" was the oldest

    CutterHarness h;
    h.feed(kHeaderLine);
    // The <= makes one summon more than the list can hold.
    for (std::size_t n = 0; n <= kMaxLostUnits; ++n) {
        h.feed(at(18, 0, 0, 0, summon("Player-1-2", fmt::format("Pet-0-1-2-3-{}", n), "0x548")));
    }
    EXPECT_TRUE(h.cutter.owner_book().lost_overflow());
    h.feed(kStart);
    // Only the start has been fed, and it names none of the lost units. The mark comes from the
    // overflow alone, since a unit dropped from the list can no longer be recognised.
    EXPECT_TRUE(h.cutter.open_pull()->owners.owners_lost);
    h.cutter.close_open_pull(CutReason::SessionEnd, h.cut);  // counts from the reset
    h.feed_all({kHeaderLine, kStart});
    EXPECT_FALSE(h.cutter.open_pull()->owners.owners_lost);
}

TEST(OwnerBook, OwnerLinesOverTheTextLimitAreKeptWithoutText) {
    OwnerBook book;
    // One byte over the limit: the pet counts as known, but without a text it has no line to give
    // to a prefix. The guardian's line, exactly at the limit, is kept whole.
    book.record_owner_line(kPet, std::string(kMaxOwnerLineBytes + 1, 'x'), 1, 1, RecordedFrom::Summon);
    book.record_owner_line(kGuardian, std::string(kMaxOwnerLineBytes, 'y'), 2, 1, RecordedFrom::Cast);
    book.record_owner_line(kGuardian, "a later line", 3, 1, RecordedFrom::Cast);  // the first line stays
    EXPECT_TRUE(book.owner_known(kPet));
    const auto entries = book.owner_prefix_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->unit, kGuardian);
    EXPECT_EQ(entries[0]->text->size(), kMaxOwnerLineBytes);
}

TEST(PullCutter, NeverLogs) {
    // Captures from the lowest level up and is set up before the cutter, so a message from its
    // construction would be caught too.
    test::LogCapture log("trace");
    CutterHarness h;
    // Bytes that are not UTF-8, an impossible time and a broken start line: the inputs most likely
    // to tempt a parser into a message. The whole input still gives one pull.
    h.feed_all({"\xFF\xFE garbage\n", kHeaderLine, kStart, "4/20 99:99:99.999  X\n", line("ENCOUNTER_START,(,"),
                line(std::string(owner_cast(kPet, kHunter, 40)))});
    h.missing(10);
    h.cutter.close_open_pull(CutReason::SessionEnd, h.cut);
    EXPECT_EQ(h.cut.size(), 1u);
    EXPECT_EQ(log.text(), "");
}

namespace {

// Looks for the shared folder one and then two levels above the source directory. Without it the
// result is empty and the test is skipped instead of failing.
std::optional<std::filesystem::path> testdata_dir() {
    const std::filesystem::path source(BRINDLEX_SOURCE_DIR);
    for (const auto& candidate : {source / ".." / "shared" / "testdata", source / ".." / ".." / "shared" / "testdata"}) {
        if (std::filesystem::is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}

// Each line keeps its newline, so the pieces can be fed or compared as they are. Text after the
// last newline is dropped: "a\nb" gives just "a\n".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.push_back(text.substr(from, nl + 1 - from));
        from = nl + 1;
    }
    return out;
}

// The event name follows the first double space, which separates it from the time. This compares
// the beginning only, so a longer name with the same start would match as well.
bool has_event(const std::string& text, std::string_view event) {
    const auto at = text.find("  ");
    return at != std::string::npos && text.compare(at + 2, event.size(), event) == 0;
}

}  // namespace

TEST(PullCutter, RealLogsGiveNoPullAndASplicedRaidNightGivesExactlyItsPulls) {
    const auto dir = testdata_dir();
    if (!dir) GTEST_SKIP() << "no shared test data";
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
        if (entry.path().extension() == ".txt") logs.push_back(entry.path());
    }
    // The number is fixed on purpose: a log added to or removed from the folder has to be noticed
    // here.
    ASSERT_EQ(logs.size(), 2u);

    testsupport::CombatLogOptions options;
    options.flavor = testsupport::LogFlavor::Forever;
    // The fixed seed gives the same night on each run.
    options.seed = 7;
    const std::vector<std::string> night = lines_of(testsupport::generate_combat_log(options, 6 << 20));
    std::size_t starts = 0;
    for (const auto& l : night) starts += has_event(l, "ENCOUNTER_START") ? 1 : 0;
    ASSERT_GT(starts, 4u);

    for (const auto& path : logs) {
        const std::vector<std::string> real = lines_of(read_file(path).value());
        CutterHarness alone;
        alone.feed_all(real);
        // Closes whatever might still be open, so a pull that started without ending would show up
        // in the list. The counter below also rules out that one was opened.
        alone.cutter.close_open_pull(CutReason::SessionEnd, alone.cut);
        EXPECT_TRUE(alone.cut.empty()) << path;
        EXPECT_EQ(alone.cutter.pull_counter(), 0u) << path;

        CutterHarness spliced;
        // The night is put into the middle of the real log. The cutter arrives with the real log's
        // header and zone in memory, and afterwards reads the second half without a header of its
        // own.
        const std::size_t middle = real.size() / 2;
        spliced.feed_all(std::vector<std::string>(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(middle)));
        spliced.feed_all(night);
        spliced.feed_all(std::vector<std::string>(real.begin() + static_cast<std::ptrdiff_t>(middle), real.end()));
        spliced.cutter.close_open_pull(CutReason::SessionEnd, spliced.cut);
        // Stops here on a difference, as the checks below assume one pull for each start of the
        // night.
        ASSERT_EQ(spliced.cut.size(), starts) << path;
        for (const CutPull& pull : spliced.cut) {
            EXPECT_EQ(pull.reason, CutReason::EncounterEnd);
            const std::vector<std::string> pulled = lines_of(pull.bytes.str());
            ASSERT_GE(pulled.size(), 3u);
            EXPECT_TRUE(has_event(pulled[0], "COMBAT_LOG_VERSION")) << pulled[0];
            // The prefix: the header, the zone line and owner lines, then the start.
            std::size_t i = 1;
            bool zone_seen = false;
            // Walks over the prefix up to the start. Anything else than a zone or owner line in it
            // fails; reaching the end of the pull without a start fails at the check on i.
            for (; i < pulled.size() && !has_event(pulled[i], "ENCOUNTER_START"); ++i) {
                zone_seen = zone_seen || has_event(pulled[i], "ZONE_CHANGE");
                EXPECT_TRUE(has_event(pulled[i], "ZONE_CHANGE") || has_event(pulled[i], "SPELL_SUMMON") ||
                            has_event(pulled[i], "SPELL_CAST_SUCCESS"))
                    << pulled[i];
            }
            EXPECT_TRUE(zone_seen);
            EXPECT_LT(i, pulled.size());
            EXPECT_TRUE(has_event(pulled.back(), "ENCOUNTER_END"));
        }
    }
}
