#include "replay/recording_record.hpp"

#include <array>

namespace brindlex::replay {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

const std::array kEventMembers = {
    BRX_JSON_MEMBER(ReplayEvent, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(ReplayEvent, "eventType", true, event_type),
    BRX_JSON_MEMBER(ReplayEvent, "source", true, source),
    BRX_JSON_MEMBER(ReplayEvent, "sourceGuid", false, source_guid),
    BRX_JSON_MEMBER(ReplayEvent, "sourceIsPlayer", false, source_is_player),
    BRX_JSON_MEMBER(ReplayEvent, "target", true, target),
    BRX_JSON_MEMBER(ReplayEvent, "targetGuid", false, target_guid),
    BRX_JSON_MEMBER(ReplayEvent, "targetIsPlayer", false, target_is_player),
    BRX_JSON_MEMBER(ReplayEvent, "spell", true, spell),
    BRX_JSON_MEMBER(ReplayEvent, "spellId", false, spell_id),
    BRX_JSON_MEMBER(ReplayEvent, "amount", false, amount),
    BRX_JSON_MEMBER(ReplayEvent, "severity", true, severity),
};

const std::array kRecordMembers = {
    BRX_JSON_MEMBER(RecordingRecord, "manifest", true, manifest),
    BRX_JSON_MEMBER(RecordingRecord, "events", true, events),
    BRX_JSON_MEMBER(RecordingRecord, "pinned", false, pinned),
    BRX_JSON_MEMBER(RecordingRecord, "coachingMoments", false, coaching_moments),
    BRX_JSON_MEMBER(RecordingRecord, "coachingReview", false, coaching_review),
    BRX_JSON_MEMBER(RecordingRecord, "storedUtcMs", true, stored_utc_ms),
};

Json event_json(const ReplayEvent& e) {
    return Json{
        {"fightTimeMs", e.fight_time_ms},
        {"eventType", e.event_type},
        {"source", e.source},
        {"sourceGuid", json_or_null(e.source_guid)},
        {"sourceIsPlayer", json_or_null(e.source_is_player)},
        {"target", e.target},
        {"targetGuid", json_or_null(e.target_guid)},
        {"targetIsPlayer", json_or_null(e.target_is_player)},
        {"spell", e.spell},
        {"spellId", json_or_null(e.spell_id)},
        {"amount", json_or_null(e.amount)},
        {"severity", e.severity},
    };
}

}  // namespace

Status read_value(const Json& value, ReplayEvent& out, const Path& at) {
    return json_record::read_members(value, out, kEventMembers, UnknownKeys::Skip, "ReplayEvent", at);
}

Status read_value(const Json& value, RecordingRecord& out, const Path& at) {
    return json_record::read_members(value, out, kRecordMembers, UnknownKeys::Skip, "RecordingRecord", at);
}

Result<RecordingRecord> deserialize_recording_record(std::string_view bytes) {
    return json_record::read_document<RecordingRecord>(bytes);
}

Json recording_record_json(const RecordingRecord& record) {
    Json out = {
        {"manifest", capture::write_capture_manifest(record.manifest)},
        {"events", Json::array()},
        {"pinned", record.pinned},
    };
    Json& events = out["events"];
    for (const auto& e : record.events) events.push_back(event_json(e));
    write_coaching_moments_json(out, "coachingMoments", record.coaching_moments);
    write_coaching_review_json(out, "coachingReview", record.coaching_review);
    out["storedUtcMs"] = record.stored_utc_ms;
    return out;
}

void write_recording_record(const RecordingRecord& record, std::string& buffer) {
    buffer += to_json_pretty(recording_record_json(record));
}

}  // namespace brindlex::replay
