/*
 * Reads, writes and checks tactical replay data. Member tables drive the conversion from JSON into
 * the records, and parallel shapes tell the strict parser which keys of a service answer matter.
 * read_tactical_replay_response parses and reads only; validate_tactical_replay judges the
 * content, and its callers must run it before they trust the data. tactical_replay_json is the one
 * writer behind both the page's data and the cache text, so a field has to appear in its table,
 * its shape and its writer to survive a fetch, a store and a later read.
 */
#include "replay/tactical_replay.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/hosts.hpp"
#include "core/http.hpp"
#include "core/whatwg_url.hpp"
#include "core/white_space.hpp"

namespace brindlex::replay {
namespace {

using json_record::Path;
using json_record::read_members;
using json_record::UnknownKeys;

// Each table ties a JSON name to the field it fills. A name added here also needs an entry in the
// matching shape, or the parser skips it in service answers, and one in map_info_json, or it is
// lost when the data is cached.
const std::array kMapMembers = {
    BRX_JSON_MEMBER(TacticalMapInfo, "uiMapId", true, ui_map_id),
    BRX_JSON_MEMBER(TacticalMapInfo, "mapName", true, map_name),
    BRX_JSON_MEMBER(TacticalMapInfo, "mapImageUrl", true, map_image_url),
    BRX_JSON_MEMBER(TacticalMapInfo, "imageWidth", true, image_width),
    BRX_JSON_MEMBER(TacticalMapInfo, "imageHeight", true, image_height),
    BRX_JSON_MEMBER(TacticalMapInfo, "tileGridWidth", false, tile_grid_width),
    BRX_JSON_MEMBER(TacticalMapInfo, "tileGridHeight", false, tile_grid_height),
    BRX_JSON_MEMBER(TacticalMapInfo, "minX", true, min_x),
    BRX_JSON_MEMBER(TacticalMapInfo, "maxX", true, max_x),
    BRX_JSON_MEMBER(TacticalMapInfo, "minY", true, min_y),
    BRX_JSON_MEMBER(TacticalMapInfo, "maxY", true, max_y),
    BRX_JSON_MEMBER(TacticalMapInfo, "useSwappedFormula", false, use_swapped_formula),
    BRX_JSON_MEMBER(TacticalMapInfo, "flipX", false, flip_x),
    BRX_JSON_MEMBER(TacticalMapInfo, "flipY", false, flip_y),
    BRX_JSON_MEMBER(TacticalMapInfo, "rotationDegrees", false, rotation_degrees),
    BRX_JSON_MEMBER(TacticalMapInfo, "offsetX", false, offset_x),
    BRX_JSON_MEMBER(TacticalMapInfo, "offsetY", false, offset_y),
    BRX_JSON_MEMBER(TacticalMapInfo, "isRaid", false, is_raid),
    BRX_JSON_MEMBER(TacticalMapInfo, "isCalibrated", false, is_calibrated),
};

// A sample without "m" counts as lying on the dominant map, the one in mapInfo;
// validate_tactical_replay fills that in when it collects the floors.
const std::array kSnapshotMembers = {
    BRX_JSON_MEMBER(TacticalPositionSnapshot, "t", true, t),
    BRX_JSON_MEMBER(TacticalPositionSnapshot, "x", true, x),
    BRX_JSON_MEMBER(TacticalPositionSnapshot, "y", true, y),
    BRX_JSON_MEMBER(TacticalPositionSnapshot, "f", false, f),
    BRX_JSON_MEMBER(TacticalPositionSnapshot, "hp", false, hp),
    BRX_JSON_MEMBER(TacticalPositionSnapshot, "m", false, m),
};

const std::array kEntityMembers = {
    BRX_JSON_MEMBER(TacticalEntity, "guid", true, guid),
    BRX_JSON_MEMBER(TacticalEntity, "name", true, name),
    BRX_JSON_MEMBER(TacticalEntity, "displayName", false, display_name),
    BRX_JSON_MEMBER(TacticalEntity, "class", false, class_name),
    BRX_JSON_MEMBER(TacticalEntity, "isPlayer", true, is_player),
    BRX_JSON_MEMBER(TacticalEntity, "positions", false, positions),
};

const std::array kDeathMembers = {
    BRX_JSON_MEMBER(TacticalDeath, "t", true, t),
    BRX_JSON_MEMBER(TacticalDeath, "guid", true, guid),
    BRX_JSON_MEMBER(TacticalDeath, "name", true, name),
    BRX_JSON_MEMBER(TacticalDeath, "displayName", false, display_name),
    BRX_JSON_MEMBER(TacticalDeath, "x", true, x),
    BRX_JSON_MEMBER(TacticalDeath, "y", true, y),
    BRX_JSON_MEMBER(TacticalDeath, "m", false, m),
};

const std::array kMarkerMembers = {
    BRX_JSON_MEMBER(TacticalWorldMarker, "marker", true, marker),
    BRX_JSON_MEMBER(TacticalWorldMarker, "x", true, x),
    BRX_JSON_MEMBER(TacticalWorldMarker, "y", true, y),
    BRX_JSON_MEMBER(TacticalWorldMarker, "startT", true, start_t),
    BRX_JSON_MEMBER(TacticalWorldMarker, "endT", true, end_t),
};

// Absent worldMarkers or floorMaps stay distinct from empty ones: the fields are optional, and the
// writer gives null for the first and an empty container for the second.
const std::array kDataMembers = {
    BRX_JSON_MEMBER(TacticalReplayData, "encounterStartMs", true, encounter_start_ms),
    BRX_JSON_MEMBER(TacticalReplayData, "encounterEndMs", true, encounter_end_ms),
    BRX_JSON_MEMBER(TacticalReplayData, "uiMapId", true, ui_map_id),
    BRX_JSON_MEMBER(TacticalReplayData, "mapInfo", false, map_info),
    BRX_JSON_MEMBER(TacticalReplayData, "entities", false, entities),
    BRX_JSON_MEMBER(TacticalReplayData, "deaths", false, deaths),
    BRX_JSON_MEMBER(TacticalReplayData, "worldMarkers", false, world_markers),
    BRX_JSON_MEMBER(TacticalReplayData, "floorMaps", false, floor_maps),
};

// Only the cache file has these members. It has no shape here because
// read_tactical_replay_response reads just the service's answer, in which the data sits directly
// under the envelope.
const std::array kCacheMembers = {
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "sessionId", true, session_id),
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "fetchedUtcMs", true, fetched_utc_ms),
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "apiOrigin", true, api_origin),
    BRX_JSON_MEMBER(TacticalReplayCacheV1, "data", true, data),
};

// What the service answer's reader reads, for the parser: a member of these
// records given twice refuses the answer; any other member is skipped
// whatever it holds and however often it is given; a floor map's identity
// given again replaces the earlier map.
const JsonShapeMember kTacticalMapShapeMembers[] = {
    {"uiMapId"}, {"mapName"}, {"mapImageUrl"}, {"imageWidth"}, {"imageHeight"}, {"tileGridWidth"},
    {"tileGridHeight"}, {"minX"}, {"maxX"}, {"minY"}, {"maxY"}, {"useSwappedFormula"}, {"flipX"}, {"flipY"},
    {"rotationDegrees"}, {"offsetX"}, {"offsetY"}, {"isRaid"}, {"isCalibrated"},
};
const JsonShape kTacticalMapShape{kTacticalMapShapeMembers};
// Floor maps are keyed by identity, so their names cannot be listed: "each" applies the map shape
// to the value under whatever key is present.
const JsonShape kTacticalFloorMapsShape{.each = &kTacticalMapShape};
const JsonShapeMember kTacticalSnapshotShapeMembers[] = {{"t"}, {"x"}, {"y"}, {"f"}, {"hp"}, {"m"}};
const JsonShape kTacticalSnapshotShape{kTacticalSnapshotShapeMembers};
// "positions" holds an array, yet it points at the shape of a single sample: a shape given for an
// array describes its elements. The same goes for entities, deaths and worldMarkers below.
const JsonShapeMember kTacticalEntityShapeMembers[] = {
    {"guid"}, {"name"}, {"displayName"}, {"class"}, {"isPlayer"}, {"positions", &kTacticalSnapshotShape},
};
const JsonShape kTacticalEntityShape{kTacticalEntityShapeMembers};
const JsonShapeMember kTacticalDeathShapeMembers[] = {{"t"}, {"guid"}, {"name"}, {"displayName"}, {"x"}, {"y"}, {"m"}};
const JsonShape kTacticalDeathShape{kTacticalDeathShapeMembers};
const JsonShapeMember kTacticalMarkerShapeMembers[] = {{"marker"}, {"x"}, {"y"}, {"startT"}, {"endT"}};
const JsonShape kTacticalMarkerShape{kTacticalMarkerShapeMembers};
const JsonShapeMember kTacticalDataShapeMembers[] = {
    {"encounterStartMs"},
    {"encounterEndMs"},
    {"uiMapId"},
    {"mapInfo", &kTacticalMapShape},
    {"entities", &kTacticalEntityShape},
    {"deaths", &kTacticalDeathShape},
    {"worldMarkers", &kTacticalMarkerShape},
    {"floorMaps", &kTacticalFloorMapsShape},
};
// The shapes are defined from the innermost outwards, because each parent takes the address of a
// child that must already be declared.
const JsonShape kTacticalDataShape{kTacticalDataShapeMembers};
const JsonShapeMember kTacticalEnvelopeShapeMembers[] = {{"data", &kTacticalDataShape}};
const JsonShape kTacticalEnvelopeShape{kTacticalEnvelopeShapeMembers};

// The service wraps its data in an outer object. Only "data" is read from it; whatever stands
// beside it is skipped.
struct Envelope {
    TacticalReplayData data;
};
const std::array kEnvelopeMembers = {BRX_JSON_MEMBER(Envelope, "data", true, data)};

Status read_value(const Json& value, Envelope& out, const Path& at) {
    return read_members(value, out, kEnvelopeMembers, UnknownKeys::Skip, "ApiResponse", at);
}

// A floor map's key: a map identity in decimal, beginning with '-' or a digit.
std::optional<std::int32_t> floor_map_identity(std::string_view key) {
    // The key must be used up to its last character and fit 32 bits. "12" gives 12 and "-3" gives
    // -3, while "+7", "12a", "-" and "2147483648" give nothing. Leading zeros are accepted, so
    // "007" and "7" are the same identity.
    if (key.empty() || !(key.front() == '-' || (key.front() >= '0' && key.front() <= '9'))) return std::nullopt;
    std::int32_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return id;
}

// Only useSwappedFormula can be null here: its absence is kept apart from false, while the other
// members are written as plain values.
Json map_info_json(const TacticalMapInfo& m) {
    return Json{
        {"uiMapId", m.ui_map_id},
        {"mapName", m.map_name},
        {"mapImageUrl", m.map_image_url},
        {"imageWidth", m.image_width},
        {"imageHeight", m.image_height},
        {"tileGridWidth", m.tile_grid_width},
        {"tileGridHeight", m.tile_grid_height},
        {"minX", m.min_x},
        {"maxX", m.max_x},
        {"minY", m.min_y},
        {"maxY", m.max_y},
        {"useSwappedFormula", json_or_null(m.use_swapped_formula)},
        {"flipX", m.flip_x},
        {"flipY", m.flip_y},
        {"rotationDegrees", m.rotation_degrees},
        {"offsetX", m.offset_x},
        {"offsetY", m.offset_y},
        {"isRaid", m.is_raid},
        {"isCalibrated", m.is_calibrated},
    };
}

Json entity_json(const TacticalEntity& e) {
    Json positions = Json::array();
    // The JSON type has no reserve of its own, so the underlying array is reached directly. An
    // entity can carry very many samples, and this avoids moving them again and again as the array
    // grows.
    positions.get_ref<Json::array_t&>().reserve(e.positions.size());
    for (const auto& p : e.positions) {
        // Values that are absent are written as null instead of being left out, so each sample has
        // the same six members.
        positions.push_back(Json{{"t", p.t},
                                 {"x", p.x},
                                 {"y", p.y},
                                 {"f", json_or_null(p.f)},
                                 {"hp", json_or_null(p.hp)},
                                 {"m", json_or_null(p.m)}});
    }
    return Json{{"guid", e.guid},
                {"name", e.name},
                {"displayName", json_or_null(e.display_name)},
                {"class", e.class_name},
                {"isPlayer", e.is_player},
                {"positions", std::move(positions)}};
}

// The maker's image CDN hosts, as the URL reader gives them (lower case).
bool is_image_cdn_host(std::string_view host) {
    const auto host_of = [](std::string_view origin) { return origin.substr(origin.find("://") + 3); };
    return host == host_of(hosts::kImages) || host == host_of(hosts::kDevImages);
}

bool all_finite(std::initializer_list<double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

// The overloads from here on share one pattern: a table, the type's name and the path to the
// value. Unknown members are skipped, so data that gains new fields stays readable.
Status read_value(const Json& value, TacticalMapInfo& out, const Path& at) {
    return read_members(value, out, kMapMembers, UnknownKeys::Skip, "TacticalMapInfo", at);
}
Status read_value(const Json& value, TacticalPositionSnapshot& out, const Path& at) {
    return read_members(value, out, kSnapshotMembers, UnknownKeys::Skip, "TacticalPositionSnapshot", at);
}
Status read_value(const Json& value, TacticalEntity& out, const Path& at) {
    return read_members(value, out, kEntityMembers, UnknownKeys::Skip, "TacticalEntity", at);
}
Status read_value(const Json& value, TacticalDeath& out, const Path& at) {
    return read_members(value, out, kDeathMembers, UnknownKeys::Skip, "TacticalDeath", at);
}
Status read_value(const Json& value, TacticalWorldMarker& out, const Path& at) {
    return read_members(value, out, kMarkerMembers, UnknownKeys::Skip, "TacticalWorldMarker", at);
}
Status read_value(const Json& value, TacticalReplayData& out, const Path& at) {
    return read_members(value, out, kDataMembers, UnknownKeys::Skip, "TacticalReplayData", at);
}
// Reads the schema version like any other number. Whether the version and the identities are the
// right ones is decided by read_tactical_replay_cache.
Status read_value(const Json& value, TacticalReplayCacheV1& out, const Path& at) {
    return read_members(value, out, kCacheMembers, UnknownKeys::Skip, "TacticalReplayCacheV1", at);
}

// Reads an object with free keys, which the member tables cannot describe. A failure can leave out
// partly filled, so a caller must not use it after an error.
Status read_value(const Json& value, TacticalFloorMaps& out, const Path& at) {
    if (!value.is_object()) return json_record::error_at(at, json_detail::invalid_type(value, "a map"));
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto id = floor_map_identity(it.key());
        if (!id) {
            // A single unreadable key refuses the whole answer rather than dropping that floor
            // without a word. The key is shortened for the message, since it comes from outside
            // and may be long.
            return json_record::error_at(
                at, fmt::format("invalid value: floor map key `{}`, expected a map identity", json_excerpt(it.key())));
        }
        TacticalMapInfo map;
        BRX_TRY(read_value(*it, map, at.member(it.key())));
        // Distinct texts can name one identity, such as "7" and "07"; the one visited later
        // replaces the earlier one.
        out.insert_or_assign(*id, std::move(map));
    }
    return ok();
}

// Takes the body by value so that it can be released in here. A caller has to move its string in,
// otherwise its own copy stays alive throughout.
Result<TacticalReplayData> read_tactical_replay_response(std::string body) {
    BRX_TRY_ASSIGN(const Json document, parse_json_strict(body, JsonReadOptions{.shape = &kTacticalEnvelopeShape}));
    // The text is not needed once parsed: 32 MiB less while the records are read.
    std::string().swap(body);
    Envelope envelope;
    BRX_TRY(read_value(document, envelope, Path{}));
    // A member of a local object is not moved implicitly on return; without std::move all entities
    // and samples would be copied.
    return std::move(envelope.data);
}

// Builds the form that the page receives and that the cache stores, so a change here affects both,
// and cache files already written still have to be readable.
Json tactical_replay_json(const TacticalReplayData& d) {
    Json entities = Json::array();
    entities.get_ref<Json::array_t&>().reserve(d.entities.size());
    for (const auto& e : d.entities) entities.push_back(entity_json(e));
    Json deaths = Json::array();
    for (const auto& death : d.deaths) {
        deaths.push_back(Json{{"t", death.t},
                              {"guid", death.guid},
                              {"name", death.name},
                              {"displayName", json_or_null(death.display_name)},
                              {"x", death.x},
                              {"y", death.y},
                              {"m", json_or_null(death.m)}});
    }
    Json markers(nullptr);
    if (d.world_markers) {
        markers = Json::array();
        for (const auto& w : *d.world_markers) {
            markers.push_back(
                Json{{"marker", w.marker}, {"x", w.x}, {"y", w.y}, {"startT", w.start_t}, {"endT", w.end_t}});
        }
    }
    Json floors(nullptr);
    if (d.floor_maps) {
        floors = Json::object();
        // JSON keys are strings, so the identity is written in decimal, the form
        // floor_map_identity reads back. A key that arrived as "007" is therefore stored as "7".
        for (const auto& [id, map] : *d.floor_maps) floors[std::to_string(id)] = map_info_json(map);
    }
    return Json{{"encounterStartMs", d.encounter_start_ms},
                {"encounterEndMs", d.encounter_end_ms},
                {"uiMapId", d.ui_map_id},
                {"mapInfo", d.map_info ? map_info_json(*d.map_info) : Json(nullptr)},
                {"entities", std::move(entities)},
                {"deaths", std::move(deaths)},
                {"worldMarkers", std::move(markers)},
                {"floorMaps", std::move(floors)}};
}

// Appends to out and leaves what it already holds in place.
void write_tactical_replay_json(const TacticalReplayData& data, std::string& out) {
    out += to_json_compact(tactical_replay_json(data));
}

// Embeds the data as a nested object, not as a string, so the cache table reads the whole file in
// one pass.
std::string tactical_replay_cache_text(const TacticalReplayCacheV1& cache) {
    return to_json_compact(Json{{"schemaVersion", cache.schema_version},
                                {"recordingId", cache.recording_id},
                                {"sessionId", cache.session_id},
                                {"encounterIdx", cache.encounter_idx},
                                {"fetchedUtcMs", cache.fetched_utc_ms},
                                {"apiOrigin", cache.api_origin},
                                {"data", tactical_replay_json(cache.data)}});
}

// Used for the dominant map and for each floor map alike. The page needs world bounds to place
// positions on the image, so a map that lacks them or does not declare itself calibrated is
// refused whole.
Status validate_tactical_map(const TacticalMapInfo& m) {
    constexpr const char* kIncomplete = "tactical replay map calibration is incomplete";
    if (m.ui_map_id < 1) return fail(kIncomplete);
    if (m.image_width <= 0 || m.image_height <= 0) return fail(kIncomplete);
    // Written as a negated "less than" so that a NaN bound fails here too: each comparison with
    // NaN is false. Equal bounds are refused as well, since they span no width or height.
    if (!(m.min_x < m.max_x) || !(m.min_y < m.max_y)) return fail(kIncomplete);
    if (!m.is_calibrated) return fail(kIncomplete);
    // Bounds that merely repeat the picture's size are not world coordinates. An image of 1000 by
    // 800 with x from 0 to 1000 and y from 0 to 800 is refused; all four bounds must coincide, so
    // a world range that just starts at 0 passes.
    if (m.min_x == 0 && m.min_y == 0 && m.max_x == m.image_width && m.max_y == m.image_height) {
        return fail("tactical replay map has image placeholders instead of world calibration");
    }
    constexpr const char* kTileGrid = "tactical replay map tile-grid calibration is invalid";
    // The grid needs both sides or neither, and a value of 0 or less counts as no side. A grid of
    // 1024 by 0 is refused, 0 by 0 means no grid, and with 1024 by 768 an image of 1002 by 668
    // passes while one 1100 wide does not.
    if ((m.tile_grid_width > 0) != (m.tile_grid_height > 0)) return fail(kTileGrid);
    if (m.tile_grid_width > 0 && (m.image_width > m.tile_grid_width || m.image_height > m.tile_grid_height)) {
        return fail(kTileGrid);
    }
    // The comparisons above cannot replace this. A NaN width is not "<= 0" and passes them, and so
    // does an infinite upper bound; rotation and offsets have not been looked at until here.
    if (!all_finite({m.image_width, m.image_height, m.min_x, m.max_x, m.min_y, m.max_y, m.rotation_degrees, m.offset_x,
                     m.offset_y, m.tile_grid_width, m.tile_grid_height})) {
        return fail("tactical replay map calibration contains non-finite values");
    }
    auto url = read_url_with_curl(m.map_image_url);
    if (!url) return unexpected(std::move(url).error().context("tactical replay map URL is invalid"));
    // The page loads the image from the address as it reads it: that reading
    // must name the same https CDN host as libcurl's.
    const auto page_url = parse_whatwg_url(m.map_image_url);
    // The order protects the dereferences: the host is tested before it is read, and page_url
    // before same_origin uses it. The host is lowered first because is_image_cdn_host compares
    // exactly.
    if (!url->host || !is_image_cdn_host(ascii_lowercase(*url->host)) || url->scheme != "https" || !page_url ||
        !same_origin(*url, *page_url)) {
        return fail("tactical replay map URL is not a trusted Brindlex CDN asset");
    }
    return ok();
}

// Goes from cheap checks to costly ones: times, map and list sizes first, then one pass over the
// samples, and last the floors gathered on the way. The first problem found is the one returned,
// so the order also decides which message appears.
Status validate_tactical_replay(const TacticalReplayData& d) {
    std::int64_t duration = 0;
    // The times come from outside and may lie at opposite ends of the range, where a plain
    // subtraction would overflow.
    if (__builtin_sub_overflow(d.encounter_end_ms, d.encounter_start_ms, &duration)) {
        return fail("tactical replay encounter duration overflowed");
    }
    if (duration < 1) return fail("tactical replay encounter duration is not positive");
    if (!d.map_info) return fail("tactical replay has no calibrated map");
    BRX_TRY(validate_tactical_map(*d.map_info));
    if (d.map_info->ui_map_id != d.ui_map_id) return fail("tactical replay dominant map identity does not match mapInfo");
    if (d.entities.empty()) return fail("tactical replay has no tracked entities");
    if (d.entities.size() > kMaxTacticalEntities) return fail("tactical replay has too many tracked entities");
    if (d.deaths.size() > kMaxTacticalDeaths) return fail("tactical replay has too many death markers");
    if (d.world_markers && d.world_markers->size() > kMaxTacticalWorldMarkers) {
        return fail("tactical replay has too many world markers");
    }
    if (d.floor_maps && d.floor_maps->size() > kMaxTacticalFloorMaps) return fail("tactical replay has too many floor maps");

    // Samples and deaths without a floor of their own fall on this map, which has already been
    // validated.
    const std::int32_t dominant = d.map_info->ui_map_id;
    std::unordered_set<std::int32_t> floors;
    // The views point into d's own strings, which outlive this set, so no GUID is copied.
    std::unordered_set<std::string_view> guids;
    std::size_t samples = 0;
    for (const auto& entity : d.entities) {
        // Trimming serves only the test for emptiness. Duplicates are compared on the full text,
        // so "a" and " a" count as two entities.
        if (trim_white_space(entity.guid).empty() || !guids.insert(entity.guid).second) {
            return fail("tactical replay contains an empty or duplicate entity GUID");
        }
        if (entity.positions.size() > kMaxTacticalSamplesPerEntity) {
            return fail("tactical replay entity has too many position samples");
        }
        // The entity's own limit was checked just before, so each step adds a bounded amount and
        // the total is refused as soon as it passes its limit.
        samples += entity.positions.size();
        if (samples > kMaxTacticalSamples) return fail("tactical replay has too many position samples");
        // Starts empty for each entity, so the order is required within one entity and not across
        // them.
        std::optional<std::int64_t> previous;
        for (const auto& p : entity.positions) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return fail("tactical replay contains non-finite coordinates");
            // Times count from the start of the encounter, both ends included. For an encounter
            // from 20,000 to 50,000 the duration is 30,000, so 0 and 30,000 are allowed and 30,001
            // is not. Equal neighbours pass: 100, 100, 250 is fine, 250, 100 is not.
            if ((previous && p.t < *previous) || p.t < 0 || p.t > duration) {
                return fail("tactical replay contains an out-of-range or unsorted position");
            }
            if ((p.f && !std::isfinite(*p.f)) || (p.hp && !std::isfinite(*p.hp))) {
                return fail("tactical replay contains non-finite facing or health");
            }
            previous = p.t;
            // Floors are only gathered here and looked up once each at the end, instead of once
            // per sample.
            floors.insert(p.m.value_or(dominant));
        }
    }
    // A single entity may have no samples; only a replay in which none has any is refused.
    if (samples == 0) return fail("tactical replay has no position samples");
    for (const auto& death : d.deaths) {
        if (!std::isfinite(death.x) || !std::isfinite(death.y)) {
            return fail("tactical replay contains non-finite coordinates");
        }
        // Deaths need no order among themselves, and their GUID is not matched against the
        // entities.
        if (death.t < 0 || death.t > duration) return fail("tactical replay contains an out-of-range death");
        floors.insert(death.m.value_or(dominant));
    }
    if (d.world_markers) {
        for (const auto& w : *d.world_markers) {
            if (!std::isfinite(w.x) || !std::isfinite(w.y)) return fail("tactical replay contains non-finite coordinates");
            // The end may lie beyond the encounter, and a window of no length is allowed. Only a
            // negative start or an end before the start is refused.
            if (w.start_t < 0 || w.end_t < w.start_t) return fail("tactical replay contains an invalid world marker window");
        }
    }
    if (d.floor_maps) {
        for (const auto& [id, map] : *d.floor_maps) {
            // Each floor map has to pass, including one that no sample or death refers to.
            BRX_TRY(validate_tactical_map(map));
            if (id != map.ui_map_id) return fail("tactical replay floor key does not match its map identity");
        }
    }
    for (const std::int32_t floor : floors) {
        // The dominant floor is covered by mapInfo and needs no entry in floorMaps. With a
        // dominant map 10 and samples on 10 and 11, floorMaps must contain 11; without floorMaps,
        // a sample on any other floor fails.
        if (floor != dominant && !(d.floor_maps && d.floor_maps->contains(floor))) {
            return fail("tactical replay references a floor without calibrated map data");
        }
    }
    return ok();
}

}  // namespace brindlex::replay
