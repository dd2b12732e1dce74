/*
 * Turns a typed session event into the JSON payload the page receives, and words the desktop
 * notification for an uploaded session. Two visitors share the work: one gives the variant's tag,
 * the other writes its fields into the object that already holds the tag. The notification wording
 * is a pure function apart from the sending, so its cases can be checked without a handle.
 */
#include "state/client_events.hpp"

#include <fmt/format.h>

#include "state/activity_log.hpp"

namespace brindlex::app {
namespace {

using namespace client_event;

// There is one overload per variant and no catch-all, so a new alternative in ClientEvent does not
// compile until it gets a tag here and its fields below. The page tells events apart by these
// strings, so a changed tag must change there as well.
struct Tag {
    std::string_view operator()(const ChallengeModeStarted&) const { return "challenge_mode_started"; }
    std::string_view operator()(const ChallengeModeUploaded&) const { return "challenge_mode_uploaded"; }
    std::string_view operator()(const ChallengeModeEnded&) const { return "challenge_mode_ended"; }
    std::string_view operator()(const RaidSessionStarted&) const { return "raid_session_started"; }
    std::string_view operator()(const EncounterStarted&) const { return "encounter_started"; }
    std::string_view operator()(const EncounterEnded&) const { return "encounter_ended"; }
    std::string_view operator()(const EncounterUploaded&) const { return "encounter_uploaded"; }
    std::string_view operator()(const RaidSessionEnded&) const { return "raid_session_ended"; }
    std::string_view operator()(const PullEnded&) const { return "pull_ended"; }
    std::string_view operator()(const PullUploaded&) const { return "pull_uploaded"; }
    std::string_view operator()(const LiveSessionReady&) const { return "live_session_ready"; }
    std::string_view operator()(const Error&) const { return "error"; }
};

// Adds the variant's fields, in order, after `type`.
struct Fields {
    // Refers to the caller's object, so the visitor must not outlive it; client_event_json uses it
    // within one visit.
    Json& out;
    void operator()(const ChallengeModeStarted& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["dungeonName"] = e.dungeon_name;
        out["zoneId"] = e.zone_id;
        out["keyLevel"] = e.key_level;
    }
    void operator()(const ChallengeModeUploaded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["dungeonName"] = e.dungeon_name;
        out["keyLevel"] = e.key_level;
        out["s3Key"] = e.s3_key;
        out["reportId"] = e.report_id;
    }
    void operator()(const ChallengeModeEnded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["dungeonName"] = e.dungeon_name;
        out["keyLevel"] = e.key_level;
        out["success"] = e.success;
        out["durationMs"] = e.duration_ms;
    }
    // Despite the name, this variant can stand for a dungeon session too: the type stays
    // "raid_session_started" and isDungeon tells them apart.
    void operator()(const RaidSessionStarted& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["sessionId"] = e.session_id;
        out["zoneName"] = e.zone_name;
        out["zoneId"] = e.zone_id;
        out["isDungeon"] = e.is_dungeon;
    }
    void operator()(const EncounterStarted& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["encounterName"] = e.encounter_name;
        out["encounterId"] = e.encounter_id;
        out["difficulty"] = e.difficulty;
        out["groupSize"] = e.group_size;
    }
    // Difficulty and group size are not repeated here; only encounter_started carries them.
    void operator()(const EncounterEnded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["encounterName"] = e.encounter_name;
        out["encounterId"] = e.encounter_id;
        out["success"] = e.success;
        out["durationMs"] = e.duration_ms;
    }
    void operator()(const EncounterUploaded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["encounterIdx"] = e.encounter_idx;
        out["encounterName"] = e.encounter_name;
        out["s3Key"] = e.s3_key;
    }
    void operator()(const RaidSessionEnded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["sessionId"] = e.session_id;
        // The key is written even without a report, as null, so the payload has the same shape
        // either way.
        out["finalReportId"] = e.final_report_id ? Json(*e.final_report_id) : Json(nullptr);
        out["encounterCount"] = e.encounter_count;
        out["zoneName"] = e.zone_name;
    }
    void operator()(const PullEnded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["pullIndex"] = e.pull_index;
        out["enemyCount"] = e.enemy_count;
        out["durationMs"] = e.duration_ms;
    }
    void operator()(const PullUploaded& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["pullIndex"] = e.pull_index;
        out["encounterIdx"] = e.encounter_idx;
        out["s3Key"] = e.s3_key;
    }
    void operator()(const LiveSessionReady& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["sessionId"] = e.session_id;
        out["zoneName"] = e.zone_name;
        out["instanceType"] = e.instance_type;
    }
    void operator()(const Error& e) const {
        out["timestampMs"] = e.timestamp_ms;
        out["message"] = e.message;
    }
};

}  // namespace

std::string_view client_event_type(const ClientEvent& event) { return std::visit(Tag{}, event); }

Json client_event_json(const ClientEvent& event) {
    Json out = Json::object();
    // No visitor overload writes a "type" key, so the tag set here stays as it is. A new field
    // must not use that name.
    out["type"] = client_event_type(event);
    std::visit(Fields{out}, event);
    return out;
}

Status emit_client_event(const platform::AppHandle& app, const ClientEvent& event) {
    // A null handle becomes an error here instead of being dereferenced, so senders may call this
    // before they have one.
    if (!app) return fail("no application handle");
    return app->emit("brindlex-event", client_event_json(event));
}

std::optional<NotificationTexts> session_notification_texts(std::string_view kind_label, std::string_view zone_name,
                                                            std::int32_t encounter_count, bool uploaded,
                                                            bool announce_end, bool notify_on_success) {
    // Only exactly 1 takes the singular: 0 gives "0 encounters", 1 gives "1 encounter" and 3 gives
    // "3 encounters".
    const std::string count_text = fmt::format("{} encounter{}", encounter_count, encounter_count == 1 ? "" : "s");
    std::string title;
    if (uploaded) {
        // After an upload either flag is enough for a notification. With "Raid", a zone named Z
        // and 3 encounters, the title is "Raid uploaded" and the body "Z - 3 encounters".
        if (!announce_end && !notify_on_success) return std::nullopt;
        title = fmt::format("{} uploaded", kind_label);
    } else {
        // Without an upload notify_on_success has no say: only announce_end yields a text, and the
        // title then speaks of the end of the session.
        if (!announce_end) return std::nullopt;
        title = fmt::format("{} session ended", kind_label);
    }
    return NotificationTexts{std::move(title), fmt::format("{} - {}", zone_name, count_text)};
}

void notify_session_uploaded(const platform::AppHandle& app, std::string_view kind_label, std::string_view zone_name,
                             std::int32_t encounter_count, bool uploaded, bool notify_on_success) {
    if (!app) return;
    // With announce_end false the rules above leave one case that shows something: uploaded and
    // notify_on_success both true. A session that was not uploaded passes silently here.
    if (auto texts = session_notification_texts(kind_label, zone_name, encounter_count, uploaded,
                                                /*announce_end=*/false, notify_on_success)) {
        show_notification(app, texts->title, texts->body);
    }
}

}  // namespace brindlex::app
