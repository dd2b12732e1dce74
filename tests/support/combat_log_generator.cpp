/*
 * Writes an endless, repeatable combat log from a seed: the constructor draws the units and queues
 * the header with a first outdoor stretch, and each next_line call then yields one line. A phase
 * is a script of entries, each saying how many random combat lines come before its own event, and
 * plan_next_phase refills the script when it runs out. One random state and one clock are shared
 * by planning and writing, so an added, removed or moved draw changes all the text after it. A
 * line is built in a single buffer, begin_line first and then the put functions in field order.
 */
#include "support/combat_log_generator.hpp"

#include <array>
#include <charconv>

namespace brindlex::testsupport {
namespace {

struct Spell {
    std::uint32_t id;
    std::string_view name;  // quoted
    std::string_view school;
};

// Names go into the line as they stand, quotes included. Some hold commas inside the quotes or
// letters outside ASCII, so a reader that splits at every comma gets too many fields.
constexpr std::array<Spell, 20> kSpells = {{
    {11366, R"("Pyroblast")", "0x4"},
    {12654, R"("Ignite")", "0x4"},
    {589, R"("Shadow Word: Pain")", "0x20"},
    {145109, R"("Ysera's Gift")", "0x8"},
    {116858, R"("Chaos Bolt")", "0x7c"},
    {116, R"("Frostbolt")", "0x10"},
    {119611, R"("Renewing Mist")", "0x8"},
    {772, R"("Rend")", "0x1"},
    {401233, R"("Flame, Reborn")", "0x4"},
    {402771, R"("Gloom, Eternal and Unending")", "0x20"},
    {403118, R"("Sœur's Mending")", "0x8"},
    {5143, R"("Arcane Missiles")", "0x40"},
    {1, R"("Melee")", "0x1"},
    {403522, R"("Cinder Strike")", "0x4"},
    {404011, R"("Ashen Cleave")", "0x1"},
    {17, R"("Power Word: Shield")", "0x2"},
    {1459, R"("Arcane Intellect")", "0x40"},
    {404912, R"("Ébranlement")", "0x8"},
    {405120, R"("Всполох")", "0x4"},
    {405331, R"("灰烬之触")", "0x20"},
}};

// The order matters: the constructor makes one unit per name, the first gets flags of its own, and
// queue_combatant_infos takes its units from the front.
constexpr std::array<std::string_view, 20> kPlayerNames = {
    "Maelwyn-Silverpine", "Zürnak-Silverpine", "Ørjan-Emberreach", "Лисандра-Гордеон", "Kāiri-Silverpine",
    "Saoirse-Emberreach", "Tæmon-Silverpine",  "Élodie-Brumeval",  "Hanako-Emberreach", "Brønd-Silverpine",
    "Ixchel-Emberreach",  "Dvořák-Brumeval",   "Nuñez-Silverpine", "Oğuz-Emberreach",  "Łucja-Brumeval",
    "Ştefan-Silverpine",  "Fenwick-Emberreach", "Quillon-Brumeval", "Yrsa-Silverpine",  "雪见-Emberreach",
};

constexpr std::array<std::string_view, 10> kEnemyNames = {
    "Cinderbound Acolyte", "Vexa, the Ashen Herald", "Gloomspire Sentinel", "Mawlurker", "Shade of Ol'tharis",
    "Ember-Touched Hound", "Nöldra the Unbroken",   "Ashen Thrall",        "Grim, the Lesser", "Смотритель пепла",
};

struct Zone {
    std::int32_t id;
    std::string_view name;  // quoted
};
struct Boss {
    std::int32_t id;
    std::string_view name;  // quoted
};

constexpr std::array<Zone, 3> kOutdoor = {{
    {2222, R"("Ardenvale")"},
    {1543, R"("The Hollow, Upper Reaches")"},
    {2371, R"("Kéthra Plains")"},
}};
constexpr Zone kDungeon{812, R"("Cinder Hall")"};
constexpr std::array<Boss, 3> kDungeonBosses = {{
    {301, R"("The Ember Warden")"},
    {302, R"("Ashvane, Tide Caller")"},
    {303, R"("Vorthûn")"},
}};
constexpr Zone kRaid{931, R"("Gloomspire, the Sunken Spire")"};
constexpr std::array<Boss, 4> kRaidBosses = {{
    {2901, R"("Nöldra the Unbroken")"},
    {2902, R"("The Council of Ash, Ember and Smoke")"},
    {2903, R"("Grimmaw")"},
    {2904, R"("Sæla, Last Light")"},
}};

// One field of the CHALLENGE_MODE_START line although it holds commas; the brackets keep it
// together.
constexpr std::string_view kAffixes = "[9,147,10,152]";

// The longest 64-bit value, with its sign, takes 20 characters, so the conversion can't run out of
// room and its error code needs no check.
void append_int(std::string& out, std::int64_t value) {
    std::array<char, 24> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

// Writes exactly the given number of low hex digits, high digit first, with leading zeros; higher
// bits are dropped. 0x1A2B with 6 digits gives 001A2B.
void append_hex(std::string& out, std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(value >> (i * 4)) & 0xF]);
}

// Civil date of a day count from 1970-01-01.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0, so that a leap day is the last day of a counted year. Day
    // 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, which
    // comes out as 1 January 1970.
    days += 719468;
    // Division rounds toward zero, so a negative count is first lowered to land in the era below
    // it.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // Months are counted from March here: 0 to 9 are March to December, 10 and 11 are January and
    // February, which belong to the next civil year and so add 1 below.
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Holds for 0 to 99 only; a larger or negative value would give characters that are not digits.
void append_two(std::string& out, std::int64_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

// Matches the exact lower-case names; for any other text it returns false and leaves the output
// value as it was.
bool parse_log_flavor(std::string_view text, LogFlavor& out) {
    if (text == "retail") {
        out = LogFlavor::Retail;
    } else if (text == "classic") {
        out = LogFlavor::Classic;
    } else if (text == "forever") {
        out = LogFlavor::Forever;
    } else {
        return false;
    }
    return true;
}

// The draws here come in a fixed order, players, then enemies, then the first script. Reordering
// them gives other units and another log for the same seed. The seed is mixed with constants, so
// seed 0 doesn't start from state 0.
CombatLogGenerator::CombatLogGenerator(CombatLogOptions options)
    : options_(options), state_(options.seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL), now_ms_(options.start_unix_ms) {
    // Room to start with, not a limit; the buffer keeps its capacity from line to line.
    line_.reserve(4096);
    for (std::size_t i = 0; i < kPlayerNames.size(); ++i) {
        Unit unit;
        unit.guid = "Player-1305-";
        append_hex(unit.guid, random(), 8);
        unit.name = "\"" + std::string(kPlayerNames[i]) + "\"";
        unit.flags = i == 0 ? "0x511" : "0x514";  // the first one is the logging player
        players_.push_back(std::move(unit));
    }
    for (std::size_t i = 0; i < 40; ++i) {
        Unit unit;
        unit.guid = "Creature-0-4230-2162-25709-";
        append_int(unit.guid, 150000 + below(20000));
        unit.guid += "-0000";
        append_hex(unit.guid, random(), 6);
        // Forty enemies share ten names, so units 0, 10, 20 and 30 are called the same and differ
        // by their guid. A reader has to tell units apart by guid.
        unit.name = "\"" + std::string(kEnemyNames[i % kEnemyNames.size()]) + "\"";
        unit.flags = "0x10a48";
        enemies_.push_back(std::move(unit));
    }
    queue_header();
}

// Each call moves the state on by one fixed step, so a result depends only on the seed and on how
// many draws came before it.
std::uint64_t CombatLogGenerator::random() {
    // splitmix64: the same sequence on every platform.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Scales the upper 32 bits of a draw to 0 up to bound - 1 without a division: a draw of 0x80000000
// with bound 100 gives 50. The product of two 32-bit values fits in 64 bits. A bound of 0 gives 0,
// yet still uses up a draw.
std::uint32_t CombatLogGenerator::below(std::uint32_t bound) {
    return static_cast<std::uint32_t>((random() >> 32) * bound >> 32);
}

// True for 0 percent never and for 100 percent always; one draw is spent either way.
bool CombatLogGenerator::chance(std::uint32_t percent) { return below(100) < percent; }

// Copies the counts into a map that owns its keys and is sorted by name, so the result stays valid
// without the generator.
std::map<std::string, std::uint64_t> CombatLogGenerator::event_counts() const {
    return {counts_.begin(), counts_.end()};
}

// --- the script of scripted lines --------------------------------------------

void CombatLogGenerator::queue_header() {
    std::string params;
    switch (options_.flavor) {
    case LogFlavor::Retail:
        params = "22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.7,PROJECT_ID,1";
        break;
    case LogFlavor::Classic:
        params = "22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,4.4.2,PROJECT_ID,5";
        break;
    case LogFlavor::Forever:
        params = "22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.3,PROJECT_ID,18";
        break;
    }
    // No combat lines before it and no time step, so the first line carries the start time itself.
    // The outdoor entries join the same script, and since plan_next_phase clears the script, the
    // header is written once.
    script_.push_back({0, "COMBAT_LOG_VERSION", std::move(params), 0});
    queue_outdoor();
}

void CombatLogGenerator::plan_next_phase() {
    script_.clear();
    // Has to go with the clear above; an old position would skip entries of the new script.
    script_pos_ = 0;
    ++phase_count_;
    switch (phase_) {
    case Phase::Outdoor:
        // The count rises by one per phase, also on the way back outdoors. Counts 1, 2, 3 and 4
        // give dungeon, outdoor, raid and outdoor, then the round starts again.
        if (phase_count_ % 4 == 1) {
            queue_dungeon();
        } else if (phase_count_ % 4 == 3) {
            queue_raid();
        } else {
            queue_outdoor();
        }
        break;
    case Phase::Dungeon:
    case Phase::Raid:
        queue_outdoor();
        break;
    }
}

void CombatLogGenerator::queue_outdoor() {
    phase_ = Phase::Outdoor;
    const Zone& zone = kOutdoor[below(kOutdoor.size())];
    std::string zone_params;
    append_int(zone_params, zone.id);
    zone_params += ",";
    zone_params += zone.name;
    zone_params += ",0";
    script_.push_back({0, "ZONE_CHANGE", zone_params, 20'000 + below(60'000)});
    std::string map_params;
    // Derived from the zone id so that each zone has a map id of its own: 2222 gives 1565.
    append_int(map_params, zone.id - 657);
    map_params += ",";
    map_params += zone.name;
    map_params += ",-4358.330078,-9118.750000,4318.750000,-2820.830078";
    script_.push_back({0, "MAP_CHANGE", std::move(map_params), 0});
    // In about three of ten stretches. The spoken text at the end has no quotes and holds commas,
    // so it can't be read by counting fields.
    if (chance(30)) script_.push_back({50 + below(200), "EMOTE", R"(Creature-0-4230-2162-25709-164549-0000F27B1F,"Spectral Key",0000000000000000,nil,A lock has opened, somewhere, in this level.)", 100});
    // The next zone change ends the outdoor stretch.
    script_.push_back({300 + below(600), "", "", 0});
}

// Queues a dungeon run: zone and map, then three bosses with 400 to 999 combat lines before each.
// Only the Retail flavor wraps the run in a challenge mode start and end, with difficulty 8;
// Classic uses 2 and Forever 1.
void CombatLogGenerator::queue_dungeon() {
    phase_ = Phase::Dungeon;
    const bool key = options_.flavor == LogFlavor::Retail;
    const std::int32_t difficulty = key ? 8 : (options_.flavor == LogFlavor::Classic ? 2 : 1);
    // From 2 to 15, and drawn for every flavor although only the challenge mode lines show it.
    // Both of those lines must carry the same level.
    const std::int32_t level = 2 + static_cast<std::int32_t>(below(14));

    std::string zone_params;
    append_int(zone_params, kDungeon.id);
    zone_params += ",";
    zone_params += kDungeon.name;
    zone_params += ",";
    append_int(zone_params, difficulty);
    script_.push_back({0, "ZONE_CHANGE", zone_params, 30'000 + below(90'000)});
    script_.push_back({0, "MAP_CHANGE", "1670,\"Cinder Hall\",1200.000000,-300.000000,2400.000000,900.000000", 0});
    if (key) {
        std::string start;
        start += kDungeon.name;
        start += ",";
        append_int(start, kDungeon.id);
        start += ",501,";
        append_int(start, level);
        start += ",";
        start += kAffixes;
        script_.push_back({5 + below(20), "CHALLENGE_MODE_START", std::move(start), 10'000});
        queue_combatant_infos(5);
    }
    for (const Boss& boss : kDungeonBosses) {
        std::string encounter;
        append_int(encounter, boss.id);
        encounter += ",";
        encounter += boss.name;
        encounter += ",";
        append_int(encounter, difficulty);
        encounter += ",5";
        // Start and end share the fields id, name, difficulty and group size. The start adds the
        // zone id, the end adds the outcome, so the copy has to be made before the shared text is
        // moved away.
        std::string start = encounter;
        start += ",";
        append_int(start, kDungeon.id);
        script_.push_back({400 + below(600), "ENCOUNTER_START", std::move(start), 2'000});
        queue_combatant_infos(5);
        std::string end = std::move(encounter);
        end += ",1";  // the fight time follows when the line is written
        script_.push_back({600 + below(900), "ENCOUNTER_END", std::move(end), 300});
    }
    if (key) {
        std::string end;
        append_int(end, kDungeon.id);
        end += ",1,";
        append_int(end, level);
        script_.push_back({100 + below(200), "CHALLENGE_MODE_END", std::move(end), 1'000});
    }
    script_.push_back({50, "", "", 0});
}

void CombatLogGenerator::queue_raid() {
    phase_ = Phase::Raid;
    // Each case below replaces this value; it would stand only for a flavor outside the three.
    // Retail and Classic spend a draw here and Forever doesn't, so the flavors diverge from this
    // point even with equal seeds.
    std::int32_t difficulty = 16;
    switch (options_.flavor) {
    case LogFlavor::Retail: {
        constexpr std::array<std::int32_t, 4> kRetail = {14, 15, 16, 17};
        difficulty = kRetail[below(kRetail.size())];
        break;
    }
    case LogFlavor::Classic: {
        constexpr std::array<std::int32_t, 4> kClassic = {3, 4, 5, 6};
        difficulty = kClassic[below(kClassic.size())];
        break;
    }
    case LogFlavor::Forever:
        difficulty = 9;
        break;
    }
    std::string zone_params;
    append_int(zone_params, kRaid.id);
    zone_params += ",";
    zone_params += kRaid.name;
    zone_params += ",";
    append_int(zone_params, difficulty);
    script_.push_back({0, "ZONE_CHANGE", zone_params, 60'000 + below(120'000)});
    script_.push_back({0, "MAP_CHANGE", "2166,\"Gloomspire, the Sunken Spire\",3500.000000,-1200.000000,4100.000000,-800.000000", 0});

    // Two to four pulls. The boss is drawn anew for each, so the same boss can come up more than
    // once in a raid.
    const std::size_t pulls = 2 + below(3);
    for (std::size_t pull = 0; pull < pulls; ++pull) {
        const Boss& boss = kRaidBosses[below(kRaidBosses.size())];
        const std::size_t markers = 1 + below(3);
        for (std::size_t m = 0; m < markers; ++m) {
            std::string placed;
            append_int(placed, kRaid.id);
            placed += ",";
            append_int(placed, static_cast<std::int64_t>(m));
            placed += ",";
            // Keeps the marker inside the rectangle of the MAP_CHANGE line above: 3500 to 4099 on
            // the first axis, -800.25 to -1199.25 on the second. The fraction starts at 10 so that
            // it has two digits.
            append_int(placed, 3500 + below(600));
            placed += ".";
            append_int(placed, 10 + below(89));
            placed += ",-";
            append_int(placed, 800 + below(400));
            placed += ".25";
            // The first marker waits for 200 to 599 combat lines, the others follow after two
            // each, so the markers of a pull stand close together.
            script_.push_back({m == 0 ? std::size_t{200} + below(400) : std::size_t{2}, "WORLD_MARKER_PLACED", std::move(placed), 1'500});
        }
        std::string encounter;
        append_int(encounter, boss.id);
        encounter += ",";
        encounter += boss.name;
        encounter += ",";
        append_int(encounter, difficulty);
        encounter += ",20";
        std::string start = encounter;
        start += ",";
        append_int(start, kRaid.id);
        script_.push_back({5, "ENCOUNTER_START", std::move(start), 5'000});
        queue_combatant_infos(20);
        std::string end = std::move(encounter);
        // About 40 percent of the pulls end in success; the bosses in queue_dungeon always do.
        end += chance(40) ? ",1" : ",0";
        script_.push_back({1500 + below(2500), "ENCOUNTER_END", std::move(end), 300});
        // Takes away the same indexes that were placed before the pull, so the next pull starts
        // again at marker 0.
        for (std::size_t m = 0; m < markers; ++m) {
            std::string removed;
            append_int(removed, static_cast<std::int64_t>(m));
            script_.push_back({m == 0 ? std::size_t{10} + below(50) : std::size_t{0}, "WORLD_MARKER_REMOVED", std::move(removed), 700});
        }
    }
    script_.push_back({100, "", "", 0});
}

// Queues one long line for each of the first units, at most as many as there are players. A group
// of five is therefore the same five players in every dungeon, with the logging player among them.
void CombatLogGenerator::queue_combatant_infos(std::size_t count) {
    for (std::size_t i = 0; i < count && i < players_.size(); ++i) {
        std::string p = players_[i].guid;
        p += ",";
        append_int(p, below(2));
        for (int stat = 0; stat < 22; ++stat) {
            p += ",";
            append_int(p, stat < 4 ? 400 + below(9000) : below(3000));
        }
        p += ",";
        append_int(p, 62 + below(200));  // specialization
        // Forty triples in brackets inside one pair of parentheses, such as [80000,100000,1], so
        // commas at this depth don't separate the fields of the line.
        p += ",(";
        for (int t = 0; t < 40; ++t) {
            if (t) p += ",";
            p += "[";
            append_int(p, 80000 + below(30000));
            p += ",";
            append_int(p, 100000 + below(20000));
            p += ",";
            append_int(p, 1 + below(2));
            p += "]";
        }
        p += "),(0,";
        append_int(p, 198000 + below(100));
        p += ",";
        append_int(p, 203000 + below(300));
        p += "),[";
        // Eighteen items, each with three inner lists that may be empty. An item with none of the
        // optional parts reads (170000,580,(),(),()), and the parentheses must be written even
        // then.
        for (int item = 0; item < 18; ++item) {
            if (item) p += ",";
            p += "(";
            append_int(p, 170000 + below(40000));
            p += ",";
            append_int(p, 580 + below(60));
            p += ",(";
            if (chance(30)) append_int(p, 6000 + below(1000));
            p += "),(";
            const int bonuses = static_cast<int>(below(6));
            for (int b = 0; b < bonuses; ++b) {
                if (b) p += ",";
                append_int(p, 1400 + below(9000));
            }
            p += "),(";
            if (chance(20)) {
                append_int(p, 192900 + below(100));
                p += ",";
                append_int(p, 580 + below(60));
            }
            p += "))";
        }
        p += "],[";
        // Six pairs in a flat list, guid and number in turn, without brackets around a pair. The
        // guids are drawn from all players, not just from this group.
        for (int aura = 0; aura < 6; ++aura) {
            if (aura) p += ",";
            p += players_[below(players_.size())].guid;
            p += ",";
            append_int(p, 1000 + below(400000));
        }
        p += "],0,0,(0,0,0,0)";
        // One combat line comes between the start event and the first of these lines. The rest
        // follow with no combat lines and no time step, so the whole group has one timestamp.
        script_.push_back({i == 0 ? std::size_t{1} : std::size_t{0}, "COMBATANT_INFO", std::move(p), 0});
    }
}

// --- writing lines ----------------------------------------------------------------

void CombatLogGenerator::begin_line(std::string_view event, std::int64_t advance_ms) {
    // The clock moves before the stamp is written, and every caller passes zero or more, so times
    // never run backwards.
    now_ms_ += advance_ms;
    line_.clear();
    const std::int64_t local = now_ms_ + std::int64_t{options_.utc_offset_minutes} * 60'000;
    std::int64_t days = local / 86'400'000;
    std::int64_t in_day = local % 86'400'000;
    // Before 1970 the remainder is negative. A local time of -1 ms becomes day -1 with 86399999
    // ms, written as 23:59:59.999 on 12/31; without this the digits would come out wrong.
    if (in_day < 0) {
        in_day += 86'400'000;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    // Month and day have no leading zero, while the time of day does. Forever leaves out the year.
    append_int(line_, month);
    line_ += '/';
    append_int(line_, day);
    if (options_.flavor != LogFlavor::Forever) {
        line_ += '/';
        append_int(line_, year);
    }
    line_ += ' ';
    append_two(line_, in_day / 3'600'000);
    line_ += ':';
    append_two(line_, in_day / 60'000 % 60);
    line_ += ':';
    append_two(line_, in_day / 1'000 % 60);
    line_ += '.';
    const std::int64_t millis = in_day % 1'000;
    line_.push_back(static_cast<char>('0' + millis / 100));
    append_two(line_, millis % 100);
    // Only Retail shows the offset from UTC, with minutes just when there are some: 330 gives
    // +5:30, -120 gives -2 and 0 gives +0.
    if (options_.flavor == LogFlavor::Retail) {
        const std::int32_t offset = options_.utc_offset_minutes;
        line_ += offset < 0 ? '-' : '+';
        const std::int32_t magnitude = offset < 0 ? -offset : offset;
        append_int(line_, magnitude / 60);
        if (magnitude % 60 != 0) {
            line_ += ':';
            append_two(line_, magnitude % 60);
        }
    }
    // The stamp holds a single space, so the first double space marks where the event begins.
    // next_line searches for exactly that.
    line_ += "  ";
    line_ += event;
    ++lines_;
}

void CombatLogGenerator::put(std::string_view text) { line_ += text; }

// Brings its own comma in front, as do put_fixed, put_unit and put_spell. Text given to put is
// added as it is and must start with its comma.
void CombatLogGenerator::put_int(std::int64_t value) {
    line_ += ',';
    append_int(line_, value);
}

void CombatLogGenerator::put_fixed(std::int64_t hundredths) {
    line_ += ',';
    // The sign is written apart because the division would lose it: -5 becomes -0.05, where -5 /
    // 100 alone is plain 0.
    if (hundredths < 0) {
        line_ += '-';
        hundredths = -hundredths;
    }
    append_int(line_, hundredths / 100);
    line_ += '.';
    append_two(line_, hundredths % 100);
}

void CombatLogGenerator::put_unit(const Unit& unit) {
    line_ += ',';
    line_ += unit.guid;
    line_ += ',';
    line_ += unit.name;
    line_ += ',';
    line_ += unit.flags;
    line_ += ",0x0";
}

void CombatLogGenerator::put_spell(std::uint32_t index) {
    // The argument is a place in the table, not a spell id, and wraps at the table size.
    const Spell& spell = kSpells[index % kSpells.size()];
    put_int(spell.id);
    line_ += ',';
    line_ += spell.name;
    line_ += ',';
    line_ += spell.school;
}

// Adds the block of advanced fields for one unit. Callers choose whose it is: the target for spell
// damage, the source for casts, swings and energize, the healer for heals.
void CombatLogGenerator::put_advanced(const Unit& unit) {
    line_ += ',';
    line_ += unit.guid;
    line_ += ",0000000000000000";
    const std::int64_t max_hp = 200'000 + below(2'000'000);
    // The draw is below the maximum, so current health lies between 1 and the maximum and never
    // reads 0.
    put_int(max_hp - below(static_cast<std::uint32_t>(max_hp)));
    put_int(max_hp);
    put_int(below(20000));  // attack power
    put_int(below(20000));  // spell power
    put_int(below(9000));   // armor
    put_int(below(50000));  // absorb
    put_int(below(4));      // power type
    put_int(below(100000));
    put_int(100000);
    put_int(0);
    put_fixed(-200000 + static_cast<std::int64_t>(below(400000)));
    put_fixed(-200000 + static_cast<std::int64_t>(below(400000)));
    put_int(2166);
    line_ += ',';
    append_int(line_, below(6));
    line_ += '.';
    // Starting at 1000 gives four digits after the point in every case; a smaller number would
    // need leading zeros.
    append_int(line_, 1000 + below(9000));
    put_int(70 + below(11));
}

const CombatLogGenerator::Unit& CombatLogGenerator::random_player() { return players_[below(players_.size())]; }
const CombatLogGenerator::Unit& CombatLogGenerator::random_enemy() { return enemies_[below(enemies_.size())]; }

// Writes one random combat event. Time step, kind, source, target and spell are drawn first for
// every kind, also where a branch leaves some of them out. The roll of 0 to 999 sets the shares:
// 180 to 499 are auras, for example, about 32 percent of the lines.
void CombatLogGenerator::combat_line() {
    const std::int64_t step = below(100) < 70 ? below(60) : below(400);
    const std::uint32_t roll = below(1000);
    const bool player_source = chance(70);
    const Unit& source = player_source ? random_player() : random_enemy();
    const Unit& target = player_source ? (chance(80) ? random_enemy() : random_player()) : random_player();
    const std::uint32_t spell = below(kSpells.size());

    // Misses sit at 900 to 919 and are taken here, ahead of the chain below. That leaves only 920
    // to 929 for UNIT_DIED, although its test reads as below 930.
    if (roll < 180 || (roll >= 900 && roll < 920)) {
        const bool periodic = roll >= 100 && roll < 180;
        const bool missed = roll >= 900;
        begin_line(missed ? "SPELL_MISSED" : (periodic ? "SPELL_PERIODIC_DAMAGE" : "SPELL_DAMAGE"), step);
        put_unit(source);
        put_unit(target);
        put_spell(spell);
        if (missed) {
            put(",ABSORB,nil");
            put_int(below(5000));
            put_int(5000);
            put(",nil");
            return;
        }
        put_advanced(target);
        // At least 100, so the second amount, up to 99 lower, stays above zero.
        const std::int64_t amount = 100 + below(90000);
        put_int(amount);
        put_int(amount - below(100));
        put(",-1");
        put_int(1 << below(7));
        put(",0,0,0");
        put(chance(25) ? ",1" : ",nil");
        put(",nil,nil,nil");
    } else if (roll < 500) {
        const bool removed = roll >= 340;
        const bool refresh = roll >= 470;
        // Refresh has to be tested first, since a roll of 470 or more also counts as removed.
        begin_line(refresh ? "SPELL_AURA_REFRESH" : (removed ? "SPELL_AURA_REMOVED" : "SPELL_AURA_APPLIED"), step);
        put_unit(source);
        put_unit(target);
        put_spell(spell);
        put(chance(60) ? ",BUFF" : ",DEBUFF");
        if (chance(20)) put_int(below(300000));
    } else if (roll < 600) {
        begin_line("SPELL_CAST_SUCCESS", step);
        put_unit(source);
        put_unit(target);
        put_spell(spell);
        put_advanced(source);
    } else if (roll < 690) {
        const bool periodic = roll >= 660;
        begin_line(periodic ? "SPELL_PERIODIC_HEAL" : "SPELL_HEAL", step);
        // Drawn anew because the source may be an enemy; healer and healed are both players and
        // can be the same one.
        const Unit& healer = random_player();
        put_unit(healer);
        put_unit(random_player());
        put_spell(spell);
        put_advanced(healer);
        const std::int64_t amount = below(60000);
        put_int(amount);
        put_int(amount);
        // Runs from 0 to the full amount. The added 1 makes the full amount possible and keeps the
        // bound above zero when the amount is 0.
        put_int(below(static_cast<std::uint32_t>(amount) + 1));
        put(",0");
        put(chance(20) ? ",1" : ",nil");
    } else if (roll < 740) {
        begin_line("SPELL_CAST_START", step);
        put_unit(source);
        put(",0000000000000000,nil,0x80000000,0x80000000");
        put_spell(spell);
    } else if (roll < 830) {
        const bool landed = roll >= 790;
        begin_line(landed ? "SWING_DAMAGE_LANDED" : "SWING_DAMAGE", step);
        put_unit(source);
        put_unit(target);
        put_advanced(source);
        const std::int64_t amount = 100 + below(30000);
        put_int(amount);
        put_int(amount);
        put(",-1,1,0,0,0,nil,nil,nil,nil");
    } else if (roll < 880) {
        begin_line("SPELL_ENERGIZE", step);
        put_unit(source);
        put_unit(source);
        put_spell(spell);
        put_advanced(source);
        put_int(below(50));
        put(",0.0000,0");
        put_int(100000);
    } else if (roll < 900) {
        begin_line("SPELL_ABSORBED", step);
        put_unit(source);
        put_unit(target);
        put_spell(spell);
        put_unit(random_player());
        // Table place 15, which is the spell with id 17. It belongs to the second unit, while the
        // first spell belongs to the source.
        put_spell(15);
        put_int(below(20000));
        put_int(below(20000));
        put(",nil");
    } else if (roll < 930) {
        begin_line("UNIT_DIED", step);
        // There is no source for a death, so the four source fields hold the empty guid, nil and
        // two fixed flags. The dead unit is an enemy in every case.
        put(",0000000000000000,nil,0x80000000,0x80000000");
        put_unit(random_enemy());
        put(",0");
    } else if (roll < 940) {
        begin_line("SPELL_SUMMON", step);
        put_unit(source);
        put_unit(random_enemy());
        put_spell(spell);
    } else {
        begin_line("SPELL_AURA_APPLIED_DOSE", step);
        put_unit(source);
        put_unit(target);
        put_spell(spell);
        put(",DEBUFF");
        put_int(1 + below(10));
    }
}

// Gives a reference to the one line buffer, so the text holds only until the next call; copy it to
// keep it.
const std::string& CombatLogGenerator::next_line() {
    while (true) {
        if (script_pos_ >= script_.size()) plan_next_phase();
        Scripted& next = script_[script_pos_];
        if (next.combat_before > 0) {
            // Counts down in the script entry itself, across calls: an entry with 5 yields five
            // combat lines in five calls and its own event on the sixth.
            --next.combat_before;
            combat_line();
            break;
        }
        ++script_pos_;
        if (next.event.empty()) continue;  // the end of a phase
        begin_line(next.event, next.gap_ms);
        line_ += ',';
        line_ += next.params;
        // The start time is noted when the line is written, not when it is queued, because the
        // random steps in between aren't known before. The fight time is then the clock
        // difference, added as the last field of the end line.
        if (next.event == "ENCOUNTER_START") {
            encounter_start_ms_ = now_ms_;
        } else if (next.event == "ENCOUNTER_END") {
            put_int(now_ms_ - encounter_start_ms_);  // the fight time
        } else if (next.event == "CHALLENGE_MODE_END") {
            put_int(1'200'000 + below(900'000));
            put(",135.5,2814.3");
        }
        break;
    }
    const std::string_view event = std::string_view(line_).substr(line_.find("  ") + 2);
    last_event_ = event.substr(0, event.find(','));
    // Count under a name that outlives the line.
    static constexpr std::array<std::string_view, 28> kNames = {
        "COMBAT_LOG_VERSION", "ZONE_CHANGE", "MAP_CHANGE", "EMOTE", "CHALLENGE_MODE_START", "CHALLENGE_MODE_END",
        "ENCOUNTER_START", "ENCOUNTER_END", "COMBATANT_INFO", "WORLD_MARKER_PLACED", "WORLD_MARKER_REMOVED",
        "SPELL_DAMAGE", "SPELL_PERIODIC_DAMAGE", "SPELL_MISSED", "SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED",
        "SPELL_AURA_REFRESH", "SPELL_CAST_SUCCESS", "SPELL_HEAL", "SPELL_PERIODIC_HEAL", "SPELL_CAST_START",
        "SWING_DAMAGE", "SWING_DAMAGE_LANDED", "SPELL_ENERGIZE", "SPELL_ABSORBED", "UNIT_DIED", "SPELL_SUMMON",
        "SPELL_AURA_APPLIED_DOSE",
    };
    // The name in this table has static storage, whereas the one cut from the line dies with the
    // next line. An event that isn't listed in kNames goes uncounted, so a new kind of line needs
    // an entry there.
    for (std::string_view name : kNames) {
        if (name == last_event_) {
            last_event_ = name;
            ++counts_[name];
            break;
        }
    }
    return line_;
}

void CombatLogGenerator::append_line(std::string& out) {
    out += next_line();
    out += options_.crlf ? "\r\n" : "\n";
}

// Adds whole lines until at least this many bytes are appended, so the result usually runs over by
// part of a line. Zero bytes adds nothing.
void CombatLogGenerator::append_bytes(std::string& out, std::size_t bytes) {
    const std::size_t target = out.size() + bytes;
    while (out.size() < target) append_line(out);
}

// Equal options and size give equal text. The spare room in the reserve is for the last line,
// which may pass the size asked for.
std::string generate_combat_log(const CombatLogOptions& options, std::size_t bytes) {
    CombatLogGenerator generator(options);
    std::string out;
    out.reserve(bytes + 4096);
    generator.append_bytes(out, bytes);
    return out;
}

}  // namespace brindlex::testsupport
