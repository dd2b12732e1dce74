// A tactical replay that passes every check, for the tests of its format and
// of its hydration: the 42 s fight of the replay tests' standard recording
// (its encounter starts at 11000 in log time), one player on the dominant
// map and, for one sample, on a second floor.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace brindlex::replay::test {

inline Json tactical_map_json(std::int32_t id) {
    return Json{{"uiMapId", id},
                {"mapName", "Nerub-ar Palace"},
                {"mapImageUrl", "https://img.brindlex.example/maps/" + std::to_string(id) + ".png"},
                {"imageWidth", 1024},
                {"imageHeight", 768},
                {"minX", -3000.5},
                {"maxX", -1000},
                {"minY", 200},
                {"maxY", 1700.25}};
}

inline Json tactical_data_json(std::int64_t start = 11'000, std::int64_t end = 53'000) {
    Json player = {{"guid", "Player-1305-0A1B2C3D"}, {"name", "Aelwen"}, {"isPlayer", true}};
    player["positions"] = Json::array();
    player["positions"].push_back(Json{{"t", 0}, {"x", -2000}, {"y", 900.5}});
    player["positions"].push_back(Json{{"t", 42'000}, {"x", -1999.25}, {"y", 901}, {"f", 1.5}, {"hp", 0.25}, {"m", 2293}});
    Json data = {{"encounterStartMs", start}, {"encounterEndMs", end}, {"uiMapId", 2292}};
    data["mapInfo"] = tactical_map_json(2292);
    data["entities"] = Json::array();
    data["entities"].push_back(std::move(player));
    data["deaths"] = Json::array();
    data["deaths"].push_back(
        Json{{"t", 42'000}, {"guid", "Player-1305-0A1B2C3D"}, {"name", "Aelwen"}, {"x", -2000}, {"y", 900}});
    data["worldMarkers"] = Json::array();
    data["worldMarkers"].push_back(Json{{"marker", 1}, {"x", -2100}, {"y", 950}, {"startT", 0}, {"endT", 99'999'999}});
    data["floorMaps"] = Json::object();
    data["floorMaps"]["2293"] = tactical_map_json(2293);
    return data;
}

}  // namespace brindlex::replay::test
