// The tactical replay of one live-session pull: every tracked unit's
// positions over the encounter, its deaths and world markers, on calibrated
// map images of the maker's image CDN. The service sends it, the library
// caches it (tactical/{id}.json) and the replay page draws it.
//
// Reading (service answer, cache file, page form alike): members the record
// does not define are skipped; a repeated or missing required member refuses
// the whole record; integers must be integers of their width, numbers any
// JSON number; only members marked "or null" take null. `floorMaps` keys are
// map identities in decimal ("-7", "12"; anything else is refused), held in
// ascending order, a later key of the same identity replacing an earlier one.
//
// Checking fails closed: `validate_tactical_replay` refuses incomplete,
// inconsistent or oversized data and maps that are not calibrated or not
// served from the maker's image CDN over https; the first failed check is
// the answer. Pure: nothing is read or written, nothing logs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::replay {

// The limits of one copy.
inline constexpr std::size_t kMaxTacticalEntities = 512;
inline constexpr std::size_t kMaxTacticalSamplesPerEntity = 20'000;
inline constexpr std::size_t kMaxTacticalSamples = 250'000;
inline constexpr std::size_t kMaxTacticalDeaths = 4'096;
inline constexpr std::size_t kMaxTacticalWorldMarkers = 512;
inline constexpr std::size_t kMaxTacticalFloorMaps = 32;

struct TacticalMapInfo {
    std::int32_t ui_map_id = 0;
    std::string map_name;
    std::string map_image_url;
    double image_width = 0;
    double image_height = 0;
    double tile_grid_width = 0;
    double tile_grid_height = 0;
    double min_x = 0;
    double max_x = 0;
    double min_y = 0;
    double max_y = 0;
    std::optional<bool> use_swapped_formula;
    bool flip_x = false;
    bool flip_y = false;
    double rotation_degrees = 0;
    double offset_x = 0;
    double offset_y = 0;
    bool is_raid = false;
    bool is_calibrated = true;  // true when absent
    friend bool operator==(const TacticalMapInfo&, const TacticalMapInfo&) = default;
};

// Times below are milliseconds from the encounter's start.
struct TacticalPositionSnapshot {
    std::int64_t t = 0;
    double x = 0;
    double y = 0;
    std::optional<double> f;  // facing
    std::optional<double> hp;
    std::optional<std::int32_t> m;  // the floor's map; none: the dominant map
    friend bool operator==(const TacticalPositionSnapshot&, const TacticalPositionSnapshot&) = default;
};

struct TacticalEntity {
    std::string guid;
    std::string name;
    std::optional<std::string> display_name;
    std::string class_name;  // "class"
    bool is_player = false;
    std::vector<TacticalPositionSnapshot> positions;
    friend bool operator==(const TacticalEntity&, const TacticalEntity&) = default;
};

struct TacticalDeath {
    std::int64_t t = 0;
    std::string guid;
    std::string name;
    std::optional<std::string> display_name;
    double x = 0;
    double y = 0;
    std::optional<std::int32_t> m;
    friend bool operator==(const TacticalDeath&, const TacticalDeath&) = default;
};

struct TacticalWorldMarker {
    std::int32_t marker = 0;
    double x = 0;
    double y = 0;
    std::int64_t start_t = 0;
    std::int64_t end_t = 0;
    friend bool operator==(const TacticalWorldMarker&, const TacticalWorldMarker&) = default;
};

using TacticalFloorMaps = std::map<std::int32_t, TacticalMapInfo>;

struct TacticalReplayData {
    std::int64_t encounter_start_ms = 0;  // Unix time
    std::int64_t encounter_end_ms = 0;
    std::int32_t ui_map_id = 0;  // the encounter's dominant map
    std::optional<TacticalMapInfo> map_info;
    std::vector<TacticalEntity> entities;
    std::vector<TacticalDeath> deaths;
    std::optional<std::vector<TacticalWorldMarker>> world_markers;
    std::optional<TacticalFloorMaps> floor_maps;
    friend bool operator==(const TacticalReplayData&, const TacticalReplayData&) = default;
};

// The cache file of one recording; written with `schemaVersion` 2.
struct TacticalReplayCacheV1 {
    std::uint32_t schema_version = 2;
    std::string recording_id;
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::int64_t fetched_utc_ms = 0;
    std::string api_origin;
    TacticalReplayData data;
};

Status read_value(const Json& value, TacticalMapInfo& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalPositionSnapshot& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalEntity& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalDeath& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalWorldMarker& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalFloorMaps& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalReplayData& out, const json_record::Path& at);
Status read_value(const Json& value, TacticalReplayCacheV1& out, const json_record::Path& at);

// The service's answer: an object whose member `data` holds the data; other
// members are skipped whatever they hold; trailing text is refused. The
// text is released as soon as it is parsed.
Result<TacticalReplayData> read_tactical_replay_response(std::string body);

// The page form: every member in order, none as null, numbers that are not
// finite as null, floor maps in ascending order of their identity.
Json tactical_replay_json(const TacticalReplayData& data);
// Appends the page form's compact text.
void write_tactical_replay_json(const TacticalReplayData& data, std::string& out);
// The cache file's compact text, `data` in page form.
std::string tactical_replay_cache_text(const TacticalReplayCacheV1& cache);

// The first failed check of the whole copy ("tactical replay has no
// calibrated map", ...), or of one map calibration.
Status validate_tactical_replay(const TacticalReplayData& data);
Status validate_tactical_map(const TacticalMapInfo& map);

}  // namespace brindlex::replay
