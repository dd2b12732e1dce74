/*
 * Checks how a tactical replay is read from JSON, how it is written for the page, and which copies
 * the validators accept. Most cases take a valid fixture, change one member with with_member, and
 * compare the outcome with a string that is either "ok" or the error's text. Reading and
 * validating are separate steps: the readers settle types, ranges and absent or repeated members,
 * and the validators then judge the values that were read. A validation case must therefore be
 * readable first, and non-finite numbers are set in memory instead of going through JSON.
 */
#include "replay/tactical_replay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "replay_test_support.hpp"
#include "tactical_test_support.hpp"

namespace brindlex::replay {
namespace {

using test::tactical_data_json;
using test::tactical_map_json;
using test::with_member;

// A reader's error without the line and column it names: the cases below
// check what was refused and where in the record, not the text's layout.
std::string tactical_refusal(const std::string& message) {
    static const std::regex position(R"((, | at )line \d+ column \d+$)");
    return std::regex_replace(message, position, "");
}

TacticalReplayData read_data(const Json& json) {
    auto read = json_record::read_document<TacticalReplayData>(to_json_compact(json));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
    // functions. After a failed read the test goes on with an empty record.
    EXPECT_TRUE(read.has_value()) << read.error().full();
    return read ? *read : TacticalReplayData{};
}

std::string check_text(const TacticalReplayData& data) {
    const Status st = validate_tactical_replay(data);
    // Takes message(), not full(), so causes chained below the error do not enter the comparison.
    return st ? "ok" : st.error().message();
}

// Each entity gets its own GUID from its index, because repeated GUIDs are refused. All samples
// stand at time 0, which passes since equal times count as sorted, and none names a floor, so a
// case built on this tests counts alone.
Json entities(std::size_t count, std::size_t samples_each) {
    Json out = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        Json positions = Json::array();
        for (std::size_t s = 0; s < samples_each; ++s) positions.push_back(Json{{"t", 0}, {"x", 1}, {"y", 2}});
        out.push_back(Json{{"guid", "Creature-" + std::to_string(i)}, {"name", "Add"}, {"isPlayer", false},
                           {"positions", std::move(positions)}});
    }
    return out;
}

// Fits samples, deaths and markers, where identical items are allowed. Entities need entities()
// instead, for their distinct GUIDs.
Json repeated(std::size_t count, const Json& item) {
    Json out = Json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(item);
    return out;
}

// Returns one map more than `count`: floor_maps(31) holds 3000 to 3030 and 2293, which makes 32.
Json floor_maps(std::size_t count) {
    Json out = Json::object();
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::int32_t>(3000 + i);
        out[std::to_string(id)] = tactical_map_json(id);
    }
    // The fixture has a sample on floor 2293. Without this map the copy would be refused for an
    // unknown floor instead of being judged on the number of floors.
    out["2293"] = tactical_map_json(2293);
    return out;
}

TEST(TacticalReplay, TheFixturePassesAndReadsBackFromItsPageForm) {
    const TacticalReplayData data = read_data(tactical_data_json());
    EXPECT_EQ(check_text(data), "ok");
    std::string page;
    write_tactical_replay_json(data, page);
    // The page text has to parse strictly and then read back equal, so a member lost or altered in
    // writing shows here.
    EXPECT_EQ(read_data(*parse_json_strict(page)), data);
    // Every member is written, none as null, in the tables' order.
    EXPECT_EQ(to_json_compact(tactical_replay_json(data)["entities"][0]),
              R"({"guid":"Player-1305-0A1B2C3D","name":"Aelwen","displayName":null,"class":"","isPlayer":true,)"
              R"("positions":[{"t":0,"x":-2000.0,"y":900.5,"f":null,"hp":null,"m":null},)"
              R"({"t":42000,"x":-1999.25,"y":901.0,"f":1.5,"hp":0.25,"m":2293}]})");
    // Members held as doubles keep a decimal point even when whole, as in 1024.0, while the
    // integer uiMapId has none. Zero offsets and false flags are written out as well.
    EXPECT_EQ(to_json_compact(tactical_replay_json(data)["mapInfo"]),
              R"({"uiMapId":2292,"mapName":"Nerub-ar Palace","mapImageUrl":"https://img.brindlex.example/maps/2292.png",)"
              R"("imageWidth":1024.0,"imageHeight":768.0,"tileGridWidth":0.0,"tileGridHeight":0.0,"minX":-3000.5,)"
              R"("maxX":-1000.0,"minY":200.0,"maxY":1700.25,"useSwappedFormula":null,"flipX":false,"flipY":false,)"
              R"("rotationDegrees":0.0,"offsetX":0.0,"offsetY":0.0,"isRaid":false,"isCalibrated":true})");
}

// How each member reads: which values are refused and what absence means.
TEST(TacticalReplay, ReadingRules) {
    struct Case {
        const char* pointer;
        // nullptr makes a JSON null that is present, which is not the same as std::nullopt;
        // several members accept one and refuse the other.
        std::optional<Json> value;  // none: the member is removed
        std::string outcome;        // "ok", or the reader's error
    };
    // Members fall into three kinds: those that may be absent but not null (class, entities,
    // isCalibrated), those that may be null (worldMarkers, floorMaps, mapInfo), and those that
    // must be there (uiMapId, mapName). A whole number is accepted for a coordinate, but 1.5 is
    // not accepted for a time. 3'000'000'000 and the key 2147483648 lie beyond the 32-bit maximum
    // of 2'147'483'647. Key -7 passes because reading checks only that a key is a number in range
    // and has no plus sign.
    const Case cases[] = {
        {"/entities/0/class", nullptr, "invalid type: null, expected a string at entities[0].class"},
        {"/entities/0/class", std::nullopt, "ok"},
        {"/entities", nullptr, "invalid type: null, expected a sequence at entities"},
        {"/entities", std::nullopt, "ok"},
        {"/worldMarkers", nullptr, "ok"},
        {"/floorMaps", nullptr, "ok"},
        {"/mapInfo", nullptr, "ok"},
        {"/mapInfo/isCalibrated", std::nullopt, "ok"},
        {"/mapInfo/flipX", nullptr, "invalid type: null, expected a boolean at mapInfo.flipX"},
        {"/mapInfo/useSwappedFormula", nullptr, "ok"},
        {"/mapInfo/mapName", std::nullopt, "missing field `mapName` at mapInfo"},
        {"/uiMapId", std::nullopt, "missing field `uiMapId`"},
        {"/entities/0/positions/0/t", 1.5, "invalid type: floating point `1.5`, expected i64 at entities[0].positions[0].t"},
        {"/entities/0/positions/0/x", 7, "ok"},
        {"/entities/0/positions/0/m", 3'000'000'000, "invalid value: integer `3000000000`, expected i32 at entities[0].positions[0].m"},
        {"/entities/0/positions/0/hp", nullptr, "ok"},
        {"/entities/0/unknownMember", Json{{"any", 1}}, "ok"},
        {"/floorMaps/abc", tactical_map_json(1), "invalid value: floor map key `abc`, expected a map identity at floorMaps"},
        {"/floorMaps/+7", tactical_map_json(7), "invalid value: floor map key `+7`, expected a map identity at floorMaps"},
        {"/floorMaps/-7", tactical_map_json(-7), "ok"},
        {"/floorMaps/2147483648", tactical_map_json(1), "invalid value: floor map key `2147483648`, expected a map identity at floorMaps"},
    };
    for (const Case& c : cases) {
        // Reads directly instead of through read_data, which would report each expected refusal as
        // a test failure.
        const auto read =
            json_record::read_document<TacticalReplayData>(to_json_compact(with_member(tactical_data_json(), c.pointer, c.value)));
        EXPECT_EQ(read ? "ok" : tactical_refusal(read.error().message()), c.outcome) << c.pointer;
    }
    const TacticalReplayData defaults = read_data(with_member(
        with_member(with_member(tactical_data_json(), "/entities/0/class", std::nullopt), "/mapInfo/isCalibrated",
                    std::nullopt),
        "/worldMarkers", nullptr));
    EXPECT_EQ(defaults.entities[0].class_name, "");
    // Absence counts as calibrated; it takes an explicit false to make the validator refuse the
    // map.
    EXPECT_TRUE(defaults.map_info->is_calibrated);
    EXPECT_FALSE(defaults.world_markers.has_value());

    // "7" and "07" name one floor: the later one stands, and floors are held in order.
    const auto folded = json_record::read_document<TacticalReplayData>(
        R"({"encounterStartMs":1,"encounterEndMs":2,"uiMapId":1,"floorMaps":{"9":)" + to_json_compact(tactical_map_json(9)) +
        R"(,"7":)" + to_json_compact(tactical_map_json(1)) + R"(,"07":)" + to_json_compact(tactical_map_json(7)) + "}}");
    ASSERT_TRUE(folded.has_value()) << folded.error().full();
    // Three keys stand in the text, "9", "7" and "07", but the last two both parse to 7. The map
    // under "7" has uiMapId 1 and the one under "07" has 7, so a uiMapId of 7 shows that the later
    // one won. Floor 7 comes first although "9" was written first.
    ASSERT_EQ(folded->floor_maps->size(), 2u);
    EXPECT_EQ(folded->floor_maps->begin()->first, 7);
    EXPECT_EQ(folded->floor_maps->at(7).ui_map_id, 7);
    // The key is written from the number, so "07" comes back as "7".
    EXPECT_EQ(to_json_compact(tactical_replay_json(*folded)["floorMaps"]).substr(0, 6), R"({"7":{)");

    EXPECT_FALSE(json_record::read_document<TacticalReplayData>(to_json_compact(tactical_data_json()) + " x"));
    // Written as text because a Json object cannot hold the same member twice.
    EXPECT_EQ(tactical_refusal(
                  json_record::read_document<TacticalReplayData>(R"({"uiMapId":1,"uiMapId":2})").error().message()),
              "duplicate field `uiMapId`");
}

// The text with `from` (which it holds once) replaced by `to`.
std::string tactical_text_with(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // A missing `from` is already reported above; replacing at npos would throw and end the test
    // before its other cases ran.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(TacticalReplay, TheServiceEnvelope) {
    const std::string data = to_json_compact(tactical_data_json());
    // Too long for any built-in integer type. The bodies below are joined as text, since Json can
    // hold neither such a number nor a repeated member.
    const std::string digits(5000, '9');
    struct Case {
        std::string body;
        std::string outcome;
    };
    // The second body puts unreadable numbers and repeated names into the envelope, an entity and
    // a sample, under names the records do not have, and still reads. The same treatment of the
    // named member `t` is refused, even when both values are 0. The message quotes only the first
    // 40 of the 5,000 digits, and its path starts at "data" because the envelope is read along
    // with the record.
    const Case cases[] = {
        {R"({"success":true,"data":)" + data + R"(,"meta":{"a":1,"a":2}})", "ok"},
        // Members the records do not name are skipped whatever they hold and
        // however often they come, at every level.
        {R"({"meta":1e999,"meta":)" + digits + R"(,"data":)" +
             tactical_text_with(tactical_text_with(data, R"("isPlayer":true)",
                                                   R"("isPlayer":true,"u":-1e400,"u":{"a":1,"a":)" + digits + "}"),
                                R"({"t":0,)", R"({"t":0,"z":[1e999],"z":null,)") +
             "}",
         "ok"},
        // A member they name is refused given twice, or beyond its range, by
        // the start of its number.
        {R"({"data":)" + tactical_text_with(data, R"({"t":0,)", R"({"t":0,"t":0,)") + "}", "duplicate field `t`"},
        {R"({"data":)" + tactical_text_with(data, R"({"t":0,)", R"({"t":)" + digits + ",") + "}",
         "invalid value: integer `" + std::string(40, '9') + "...`, expected i64 at data.entities[0].positions[0].t"},
        {R"({"success":true})", "missing field `data`"},
        {R"({"data":)" + data + R"(,"data":)" + data + "}", "duplicate field `data`"},
        {"[" + data + "]", "invalid type: sequence, expected struct ApiResponse"},
        {R"({"data":)" + data + "} {}", "trailing characters"},
    };
    for (const Case& c : cases) {
        // The bodies run to thousands of characters, so a failure prints only the first 40.
        const auto read = read_tactical_replay_response(c.body);
        EXPECT_EQ(read ? "ok" : tactical_refusal(read.error().message()), c.outcome) << c.body.substr(0, 40);
    }
    // A floor map's identity given again replaces the earlier map.
    const auto replaced = read_tactical_replay_response(
        R"({"data":)" +
        tactical_text_with(data, R"("floorMaps":{)", R"("floorMaps":{"2293":)" + to_json_compact(tactical_map_json(9)) + ",") +
        "}");
    ASSERT_TRUE(replaced.has_value()) << replaced.error().full();
    // The inserted map comes first and has uiMapId 9; the fixture's own 2293 follows and replaces
    // it. Had the first one stayed, the check of floor keys against map identities would fail as
    // well. Floor keys thus differ from named members, where a repeat is refused.
    EXPECT_EQ(replaced->floor_maps->at(2293).ui_map_id, 2293);
    EXPECT_EQ(check_text(*replaced), "ok");
}

// The 14 checks of a copy, each at its limits, in their order.
TEST(TacticalReplay, TheChecksOfACopy) {
    struct Case {
        const char* name;
        // A function, so that the two documents of about 250,000 samples are built only when their
        // case runs.
        std::function<Json()> json;
        std::string outcome;
    };
    // Copies both parameters, since the returned function is called in the loop below, after they
    // are gone.
    const auto with = [](const char* pointer, Json value) {
        return [=] { return with_member(tactical_data_json(), pointer, value); };
    };
    // From the smallest 64-bit start to an end of 1 the difference is 2^63 + 1, beyond the largest
    // signed value of 2^63 - 1, so the subtraction itself has to be checked.
    const auto data_with_duration = [](std::int64_t start, std::int64_t end) {
        return [=] { return tactical_data_json(start, end); };
    };
    const Json sample = Json{{"t", 0}, {"x", 1}, {"y", 2}};
    const Json death = Json{{"t", 0}, {"guid", "g"}, {"name", "n"}, {"x", 1}, {"y", 2}};
    // Starts and ends at 0. The case with 512 of these passes, so a window of no length is
    // allowed.
    const Json marker = Json{{"marker", 1}, {"x", 1}, {"y", 2}, {"startT", 0}, {"endT", 0}};
    // Limits are inclusive, so each is tested at the number and one above. A blank GUID counts as
    // empty, yet GUIDs are compared untrimmed, so a leading space makes a different one. Times
    // count from the encounter's start: with a length of 42'000 ms, a sample at 42'000 passes and
    // one at 42'001 does not. An entity may have no samples as long as another has some. The
    // dominant map, 2292, may be named by a sample without an entry of its own in floorMaps.
    const Case cases[] = {
        {"the fixture", with("/uiMapId", 2292), "ok"},
        {"duration overflow", data_with_duration(std::numeric_limits<std::int64_t>::min(), 1),
         "tactical replay encounter duration overflowed"},
        {"no duration", data_with_duration(11'000, 11'000), "tactical replay encounter duration is not positive"},
        {"no map", with("/mapInfo", nullptr), "tactical replay has no calibrated map"},
        {"the map's own check", with("/mapInfo/isCalibrated", false), "tactical replay map calibration is incomplete"},
        {"another dominant map", with("/uiMapId", 2291), "tactical replay dominant map identity does not match mapInfo"},
        {"no entity", with("/entities", Json::array()), "tactical replay has no tracked entities"},
        {"512 entities", with("/entities", entities(512, 1)), "ok"},
        {"513 entities", with("/entities", entities(513, 1)), "tactical replay has too many tracked entities"},
        {"4096 deaths", with("/deaths", repeated(4096, death)), "ok"},
        {"4097 deaths", with("/deaths", repeated(4097, death)), "tactical replay has too many death markers"},
        {"512 markers", with("/worldMarkers", repeated(512, marker)), "ok"},
        {"513 markers", with("/worldMarkers", repeated(513, marker)), "tactical replay has too many world markers"},
        {"32 floors", with("/floorMaps", floor_maps(31)), "ok"},
        {"33 floors", with("/floorMaps", floor_maps(32)), "tactical replay has too many floor maps"},
        {"a blank GUID", with("/entities/0/guid", "   "), "tactical replay contains an empty or duplicate entity GUID"},
        {"a repeated GUID", with("/entities/1", Json{{"guid", "Player-1305-0A1B2C3D"}, {"name", "x"}, {"isPlayer", true}}),
         "tactical replay contains an empty or duplicate entity GUID"},
        {"a GUID that differs by a space", with("/entities/1", Json{{"guid", " Player-1305-0A1B2C3D"}, {"name", "x"}, {"isPlayer", true}}),
         "ok"},
        {"20000 samples", with("/entities/0/positions", repeated(20'000, sample)), "ok"},
        {"20001 samples", with("/entities/0/positions", repeated(20'001, sample)),
         "tactical replay entity has too many position samples"},
        {"250000 samples", [&] {
             // One entity may hold at most 20'000 samples, so the total is spread: 12 x 20'000 +
             // 10'000 = 250'000. The entity taken from the second list is its last, Creature-12,
             // whose GUID does not clash with Creature-0 to Creature-11.
             Json all = entities(12, 20'000);
             all.push_back(entities(13, 10'000).back());
             return with_member(tactical_data_json(), "/entities", all);
         }, "ok"},
        {"250001 samples", [&] {
             // The same sum with 10'001 in the last entity gives 250'001, while every entity stays
             // within its own limit.
             Json all = entities(12, 20'000);
             all.push_back(entities(13, 10'001).back());
             return with_member(tactical_data_json(), "/entities", all);
         }, "tactical replay has too many position samples"},
        {"a sample before the start", with("/entities/0/positions/0/t", -1),
         "tactical replay contains an out-of-range or unsorted position"},
        {"a sample after the end", with("/entities/0/positions/1/t", 42'001),
         "tactical replay contains an out-of-range or unsorted position"},
        {"samples out of order", [] {
             // Two members have to change together, which with() cannot do. Both times lie inside
             // the encounter, so only their order is wrong.
             Json j = tactical_data_json();
             j["entities"][0]["positions"][0]["t"] = 100;
             j["entities"][0]["positions"][1]["t"] = 99;
             return j;
         }, "tactical replay contains an out-of-range or unsorted position"},
        {"two samples at one time", with("/entities/0/positions/1/t", 0), "ok"},
        {"no samples at all", with("/entities/0/positions", Json::array()), "tactical replay has no position samples"},
        {"an empty entity beside one with samples",
         with("/entities/1", Json{{"guid", "Creature-2"}, {"name", "Add"}, {"isPlayer", false}}), "ok"},
        {"a death after the end", with("/deaths/0/t", 42'001), "tactical replay contains an out-of-range death"},
        {"a death before the start", with("/deaths/0/t", -1), "tactical replay contains an out-of-range death"},
        {"a marker before the start", with("/worldMarkers/0/startT", -1),
         "tactical replay contains an invalid world marker window"},
        {"a marker that ends before it starts", with("/worldMarkers/0/startT", 100'000'000),
         "tactical replay contains an invalid world marker window"},
        {"a floor whose map fails", with("/floorMaps/2293/imageWidth", 0), "tactical replay map calibration is incomplete"},
        {"a floor under another key", with("/floorMaps/2293/uiMapId", 2294),
         "tactical replay floor key does not match its map identity"},
        {"a sample on an unknown floor", with("/entities/0/positions/0/m", 2294),
         "tactical replay references a floor without calibrated map data"},
        {"a death on an unknown floor", with("/deaths/0/m", 2294),
         "tactical replay references a floor without calibrated map data"},
        {"a sample on the dominant map named", with("/entities/0/positions/0/m", 2292), "ok"},
    };
    // read_data reports a document that does not read, so a mistake in a case's JSON is not taken
    // for a verdict of the validator.
    for (const Case& c : cases) EXPECT_EQ(check_text(read_data(c.json())), c.outcome) << c.name;
}

// Values the JSON reader never yields, from memory.
TEST(TacticalReplay, NonFiniteValuesAreRefused) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(TacticalReplayData&)> change;
        std::string outcome;
    };
    // An infinite max_x is still greater than min_x, so comparing the bounds alone would let it
    // through; finiteness needs a check of its own. The second sample is used for facing and
    // health because it is the one that carries both in the fixture.
    const Case cases[] = {
        {"a sample's x", [&](TacticalReplayData& d) { d.entities[0].positions[0].x = nan; },
         "tactical replay contains non-finite coordinates"},
        {"a sample's facing", [&](TacticalReplayData& d) { d.entities[0].positions[1].f = inf; },
         "tactical replay contains non-finite facing or health"},
        {"a sample's health", [&](TacticalReplayData& d) { d.entities[0].positions[1].hp = nan; },
         "tactical replay contains non-finite facing or health"},
        {"a death's y", [&](TacticalReplayData& d) { d.deaths[0].y = -inf; },
         "tactical replay contains non-finite coordinates"},
        {"a marker's x", [&](TacticalReplayData& d) { (*d.world_markers)[0].x = nan; },
         "tactical replay contains non-finite coordinates"},
        {"the map's rotation", [&](TacticalReplayData& d) { d.map_info->rotation_degrees = inf; },
         "tactical replay map calibration contains non-finite values"},
        {"the map's bounds", [&](TacticalReplayData& d) { d.map_info->max_x = inf; },
         "tactical replay map calibration contains non-finite values"},
    };
    for (const Case& c : cases) {
        // Read anew for each case, so that one change does not carry over into the next.
        TacticalReplayData data = read_data(tactical_data_json());
        c.change(data);
        EXPECT_EQ(check_text(data), c.outcome) << c.name;
    }
}

// The 9 checks of one map calibration.
TEST(TacticalReplay, TheChecksOfAMap) {
    struct Case {
        const char* pointer;
        Json value;
        std::string outcome;
    };
    const std::string incomplete = "tactical replay map calibration is incomplete";
    const std::string untrusted = "tactical replay map URL is not a trusted Brindlex CDN asset";
    // The host has to match as a whole: a longer name that begins with the CDN's, or the CDN's
    // name in the path, is refused. Upper case, a port, a query, a fragment and a user name do not
    // matter. A backslash matters before the host is settled, not in the path. The last address
    // holds a NUL character, so its length of 45 is given explicitly; built from the bare literal,
    // the string would end at the host.
    const Case cases[] = {
        {"/uiMapId", 0, incomplete},
        {"/imageWidth", 0, incomplete},
        {"/imageHeight", -1, incomplete},
        {"/minX", -1000, incomplete},
        {"/minY", 1800, incomplete},
        {"/isCalibrated", false, incomplete},
        {"/tileGridWidth", 512, "tactical replay map tile-grid calibration is invalid"},
        {"/tileGridHeight", 512, "tactical replay map tile-grid calibration is invalid"},
        {"/mapImageUrl", "not a url", "tactical replay map URL is invalid"},
        {"/mapImageUrl", "http://img.brindlex.example/maps/1.png", untrusted},
        {"/mapImageUrl", "ftp://img.brindlex.example/maps/1.png", untrusted},
        {"/mapImageUrl", "https://img.brindlex.example.evil.test/maps/1.png", untrusted},
        {"/mapImageUrl", "https://evil.test/img.brindlex.example/1.png", untrusted},
        {"/mapImageUrl", "https://IMG.Dev.Brindlex.Example:8443/maps/1.png?v=2#top", "ok"},
        {"/mapImageUrl", "https://user@img.brindlex.example/maps/1.png", "ok"},
        // The page reads "\\" as "/": its host would be evil.example, libcurl's the CDN's.
        {"/mapImageUrl", "https://evil.example\\@img.brindlex.example/x.png", untrusted},
        {"/mapImageUrl", "https://img.brindlex.example/maps\\1.png", "ok"},
        {"/mapImageUrl", std::string("https://img.brindlex.example\0.evil.test/1.png", 45), "tactical replay map URL is invalid"},
    };
    for (const Case& c : cases) {
        const auto map = json_record::read_document<TacticalMapInfo>(
            to_json_compact(with_member(tactical_map_json(9), c.pointer, c.value)));
        // ASSERT, because the next line dereferences the result. A map that does not read
        // therefore ends the test, including the cases after it.
        ASSERT_TRUE(map.has_value()) << c.pointer;
        const Status st = validate_tactical_map(*map);
        EXPECT_EQ(st ? "ok" : st.error().message(), c.outcome) << c.pointer << " " << c.value;
    }

    // The bounds are the image's pixel box: placeholders. A tile grid at
    // least as large as the image in both directions is fine.
    Json placeholders = tactical_map_json(9);
    // These bounds are in order and the map still says it is calibrated, so the completeness check
    // has nothing to object to; only the comparison with the image's size finds them.
    placeholders["minX"] = 0;
    placeholders["minY"] = 0;
    placeholders["maxX"] = 1024;
    placeholders["maxY"] = 768;
    EXPECT_EQ(validate_tactical_map(*json_record::read_document<TacticalMapInfo>(to_json_compact(placeholders))).error().message(),
              "tactical replay map has image placeholders instead of world calibration");
    Json grid = tactical_map_json(9);
    grid["tileGridWidth"] = 1024;
    grid["tileGridHeight"] = 768;
    EXPECT_TRUE(validate_tactical_map(*json_record::read_document<TacticalMapInfo>(to_json_compact(grid))));
    // One below the image height of 768. A width that is large enough does not make up for it.
    grid["tileGridHeight"] = 767;
    EXPECT_EQ(validate_tactical_map(*json_record::read_document<TacticalMapInfo>(to_json_compact(grid))).error().message(),
              "tactical replay map tile-grid calibration is invalid");
    // An unreadable address carries the URL reader's reason.
    Json bad = tactical_map_json(9);
    bad["mapImageUrl"] = "not a url";
    // The table above compares only the outer message, so it would not notice if the cause were
    // dropped. More than one link in the chain shows that it is kept.
    EXPECT_GT(validate_tactical_map(*json_record::read_document<TacticalMapInfo>(to_json_compact(bad))).error().chain().size(),
              1u);
}

}  // namespace
}  // namespace brindlex::replay
