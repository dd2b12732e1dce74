/*
 * Turns recordings into JSON and back, with a second, quicker way of reading one for listings. The
 * outline reading first walks the text with a scanner, counting the events and reading the
 * segments directly, and hands the remaining members to the strict JSON reader piece by piece.
 * Whenever the scanner meets something it does not take, the whole text goes to the strict
 * reading, whose verdict and error are final. The quick way must therefore never accept what the
 * strict one refuses, nor give a different record; refusing too much only costs time.
 */
#include "replay/recording_record.hpp"

#include <array>
#include <optional>

#include "core/json_scan.hpp"

namespace brindlex::replay {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// The third column says whether the member must be present. kOutlineEventMembers repeats this list
// for the scanner, so a member added here belongs there as well, and in the required mask if it is
// required; otherwise each record carrying the key falls back to the strict reading.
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

// outline_quickly spells out these keys and the three required ones itself, so a change to this
// table has to be made there too.
const std::array kRecordMembers = {
    BRX_JSON_MEMBER(RecordingRecord, "manifest", true, manifest),
    BRX_JSON_MEMBER(RecordingRecord, "events", true, events),
    BRX_JSON_MEMBER(RecordingRecord, "pinned", false, pinned),
    BRX_JSON_MEMBER(RecordingRecord, "coachingMoments", false, coaching_moments),
    BRX_JSON_MEMBER(RecordingRecord, "coachingReview", false, coaching_review),
    BRX_JSON_MEMBER(RecordingRecord, "storedUtcMs", true, stored_utc_ms),
};

// Optional members keep their key and go through json_or_null instead of being left out. Their
// kinds in the outline accept null for this reason.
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

// --- the outline: events checked and counted, not built

// The members of a replay event, in the order of kEventMembers, by what
// their value must be.
enum class OutlineEventValue : std::uint8_t { Integer, Text, OptionalText, OptionalFlag, OptionalInteger };
struct OutlineEventMember {
    std::string_view key;
    OutlineEventValue value;
};
// The position of an entry is also its bit number in `seen` and in the required mask below:
// "severity" stands at index 11 and owns the top bit of that mask. Reordering the entries means
// rewriting the mask.
constexpr std::array<OutlineEventMember, 12> kOutlineEventMembers = {{
    {"fightTimeMs", OutlineEventValue::Integer},
    {"eventType", OutlineEventValue::Text},
    {"source", OutlineEventValue::Text},
    {"sourceGuid", OutlineEventValue::OptionalText},
    {"sourceIsPlayer", OutlineEventValue::OptionalFlag},
    {"target", OutlineEventValue::Text},
    {"targetGuid", OutlineEventValue::OptionalText},
    {"targetIsPlayer", OutlineEventValue::OptionalFlag},
    {"spell", OutlineEventValue::Text},
    {"spellId", OutlineEventValue::OptionalInteger},
    {"amount", OutlineEventValue::OptionalInteger},
    {"severity", OutlineEventValue::Text},
}};
// Every required member of an event.
constexpr std::uint32_t kOutlineRequiredEventMembers = 0b1001'0010'0111;

// One replay event as the strict reading takes it; false also for what it
// leaves to that reading (an unknown or escaped key).
bool outline_event(JsonScanner& in) {
    if (!in.take('{')) return false;
    std::uint32_t seen = 0;
    do {
        std::string_view key;
        if (!in.key(key)) return false;
        std::size_t i = 0;
        while (i < kOutlineEventMembers.size() && kOutlineEventMembers[i].key != key) ++i;
        // The bounds test comes first, so the shift and the table access below it see a valid
        // index. A key met twice is refused here because the strict reading has to decide what a
        // duplicate means.
        if (i == kOutlineEventMembers.size() || (seen & (1u << i)) != 0) return false;
        seen |= 1u << i;
        std::int64_t number = 0;
        bool flag = false;
        // The values are checked for their type and then dropped; `number` and `flag` are only
        // places for the scanner to write to.
        switch (kOutlineEventMembers[i].value) {
            case OutlineEventValue::Integer:
                if (!in.integer(number)) return false;
                break;
            case OutlineEventValue::Text:
                if (!in.skip_string()) return false;
                break;
            case OutlineEventValue::OptionalText:
                // Null is tried first and the real type second, which relies on a failed null()
                // leaving the scanner where it was.
                if (!in.null() && !in.skip_string()) return false;
                break;
            case OutlineEventValue::OptionalFlag:
                if (!in.null() && !in.boolean(flag)) return false;
                break;
            case OutlineEventValue::OptionalInteger:
                if (!in.null() && !in.integer(number)) return false;
                break;
        }
    } while (in.take(','));
    // Comparing the masked bits with the whole mask demands every required member at once: an
    // event without "spell" lacks bit 8 and is refused, while one without "amount" passes.
    return in.take('}') && (seen & kOutlineRequiredEventMembers) == kOutlineRequiredEventMembers;
}

bool outline_events(JsonScanner& in, std::uint64_t& count) {
    if (!in.take('[')) return false;
    count = 0;
    // The empty list is settled before the loop, because the loop expects an event after the
    // bracket and after each comma. The count is then 0.
    if (in.take(']')) return true;
    do {
        if (!outline_event(in)) return false;
        ++count;
    } while (in.take(','));
    return in.take(']');
}

// One segment of a manifest as the strict reading takes it (a ClipSegmentRef:
// an unknown or escaped key is left to that reading).
bool outline_segment(JsonScanner& in, capture::ClipSegmentRef& s) {
    if (!in.take('{')) return false;
    // filePath, clipOffsetMs, clipStartInFileMs, durationMs, fileDurationMs,
    // fileFinalized, byteLength, sha256; all but the two file members required.
    constexpr std::array<std::string_view, 8> kKeys = {"filePath",       "clipOffsetMs",  "clipStartInFileMs",
                                                       "durationMs",     "fileDurationMs", "fileFinalized",
                                                       "byteLength",     "sha256"};
    // Bits 4 and 5, the two file members, are clear. A segment without them is taken and keeps the
    // defaults of a fresh ClipSegmentRef for both.
    constexpr std::uint32_t kRequired = 0b1100'1111;
    std::uint32_t seen = 0;
    do {
        std::string_view key;
        if (!in.key(key)) return false;
        std::size_t i = 0;
        while (i < kKeys.size() && kKeys[i] != key) ++i;
        if (i == kKeys.size() || (seen & (1u << i)) != 0) return false;
        seen |= 1u << i;
        bool read = false;
        // The case numbers are positions in kKeys, so the two must be changed together. An integer
        // that does not fit the member's reader leaves `read` false and ends the quick reading.
        switch (i) {
            case 0: read = in.string(s.file_path); break;
            case 1: read = in.integer(s.clip_offset_ms); break;
            case 2: read = in.integer(s.clip_start_in_file_ms); break;
            case 3: read = in.integer(s.duration_ms); break;
            case 4: read = in.integer(s.file_duration_ms); break;
            case 5: read = in.boolean(s.file_finalized); break;
            case 6: read = in.unsigned_integer(s.byte_length); break;
            case 7: read = in.string(s.sha256); break;
        }
        if (!read) return false;
    } while (in.take(','));
    return in.take('}') && (seen & kRequired) == kRequired;
}

bool outline_segments(JsonScanner& in, std::vector<capture::ClipSegmentRef>& segments) {
    if (!in.take('[')) return false;
    if (in.take(']')) return true;
    do {
        // The new element is filled in place, and its reference is used only until the next one is
        // added. A refused segment leaves a half-filled element behind, which does no harm because
        // outline_manifest drops its local vector on failure.
        if (!outline_segment(in, segments.emplace_back())) return false;
    } while (in.take(','));
    return in.take(']');
}

// Reads one member's value from its text as the whole document's reading
// reads it there.
template <typename T>
bool outline_member(std::string_view text, T& out, std::string_view key) {
    auto value = parse_json_strict(text, JsonReadOptions{.keep_wide_numbers = true});
    if (!value) return false;
    // The value was parsed on its own, so the path is rebuilt with the key it has in the full
    // document.
    const Path root;
    return read_value(*value, out, root.member(key)).has_value();
}

// The manifest from its text, its segments (thousands in a recording of a
// whole key) read by the scanner and the rest strictly; false leaves it to
// the strict reading.
bool outline_manifest(std::string_view text, LocalCaptureManifestV1& out) {
    JsonScanner in(text);
    if (!in.take('{')) return false;
    std::optional<std::pair<std::size_t, std::size_t>> segments_at;
    std::vector<capture::ClipSegmentRef> segments;
    do {
        std::string_view key;
        if (!in.key(key)) return false;
        if (key == "segments") {
            const std::size_t begin = in.position();
            // A second "segments" list is refused before it is scanned, as its elements would be
            // appended to those of the first.
            if (segments_at || !outline_segments(in, segments)) return false;
            segments_at.emplace(begin, in.position());
            continue;
        }
        std::string_view value;
        // The other values are only stepped over here; their types are judged when the shortened
        // manifest is read strictly below.
        if (!in.skip(value)) return false;
    } while (in.take(','));
    // Text after the closing brace is refused, and so is a manifest without "segments", since
    // there is no place to cut. The caller then reads the manifest text whole.
    if (!in.take('}') || !in.at_end() || !segments_at) return false;
    // The rest of the manifest, its segments an empty list.
    std::string rest(text.substr(0, segments_at->first));
    // Cutting by position keeps the text on both sides unchanged: {"a":1,"segments":[{...}],"b":2}
    // becomes {"a":1,"segments":[],"b":2}. The strict reader still sees the required key without
    // building a document of its elements.
    rest += "[]";
    rest += text.substr(segments_at->second);
    if (!outline_member(rest, out, "manifest")) return false;
    out.segments = std::move(segments);
    return true;
}

// The outline of a record whose every member the quick reading takes; none
// leaves the text to the strict reading.
std::optional<RecordingRecordOutline> outline_quickly(std::string_view bytes) {
    JsonScanner in(bytes);
    if (!in.take('{')) return std::nullopt;
    std::optional<std::string_view> manifest, pinned, moments, review, stored;
    bool events = false;
    RecordingRecordOutline outline;
    do {
        std::string_view key;
        if (!in.key(key)) return std::nullopt;
        if (key == "events") {
            if (events || !outline_events(in, outline.event_count)) return std::nullopt;
            events = true;
            continue;
        }
        // Each key other than "events" maps to the slot for its raw text, and an unknown key to
        // null. The strict reading skips unknown keys, so a record that has one is still readable,
        // only more slowly.
        std::optional<std::string_view>* member = key == "manifest"          ? &manifest
                                                  : key == "pinned"          ? &pinned
                                                  : key == "coachingMoments" ? &moments
                                                  : key == "coachingReview"  ? &review
                                                  : key == "storedUtcMs"     ? &stored
                                                                             : nullptr;
        std::string_view value;
        // The null test has to stand before the slot is looked at. A filled slot means a repeated
        // key, which is left to the strict reading.
        if (member == nullptr || member->has_value() || !in.skip(value)) return std::nullopt;
        *member = value;
    } while (in.take(','));
    // The three members tested here are the ones kRecordMembers marks as required.
    if (!in.take('}') || !in.at_end() || !manifest || !events || !stored) return std::nullopt;
    RecordingRecord& r = outline.record;
    if (!outline_manifest(*manifest, r.manifest)) {
        // A failed attempt may have filled part of the manifest, so it is emptied before the whole
        // text is read into it.
        r.manifest = {};
        if (!outline_member(*manifest, r.manifest, "manifest")) return std::nullopt;
    }
    // The members that may be missing are read only if their key was seen; otherwise they keep
    // their defaults, such as false for `pinned`.
    if (!outline_member(*stored, r.stored_utc_ms, "storedUtcMs") ||
        (pinned && !outline_member(*pinned, r.pinned, "pinned")) ||
        (moments && !outline_member(*moments, r.coaching_moments, "coachingMoments")) ||
        (review && !outline_member(*review, r.coaching_review, "coachingReview"))) {
        return std::nullopt;
    }
    return outline;
}

}  // namespace

Result<RecordingRecordOutline> read_recording_record_outline(std::string_view bytes) {
    if (auto quick = outline_quickly(bytes)) return std::move(*quick);
    // Whatever the quick reading leaves is read whole: the strict reading
    // decides, and gives its own error.
    BRX_TRY_ASSIGN(RecordingRecord record, deserialize_recording_record(bytes));
    RecordingRecordOutline outline;
    // Counted before the list is emptied, so both ways of reading report the same number.
    outline.event_count = record.events.size();
    record.events = {};
    outline.record = std::move(record);
    return outline;
}

// An unknown key is passed over, so a record with additional event members still loads. A missing
// required member or a wrong type is an error that carries the place given by `at`.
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
    // The array is filled before the coaching members are added to `out`, so this reference is not
    // used after an insertion that could move the array.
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
