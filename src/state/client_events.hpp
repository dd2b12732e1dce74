// The session events the overlay hears: one typed record, sent as the page
// event "brindlex-event" whose payload names its variant in `type`. The
// watcher's line processor sends the start, end and pull events; the upload
// and live-session tasks send the others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace brindlex::app {

// Every variant carries `timestamp_ms`: the wall-clock time at which the
// sender built the event (Unix ms, UTC), not the time of a log line.
namespace client_event {

struct ChallengeModeStarted {
    std::int64_t timestamp_ms = 0;
    std::string dungeon_name;
    std::int32_t zone_id = 0;
    std::int32_t key_level = 0;
};
struct ChallengeModeUploaded {
    std::int64_t timestamp_ms = 0;
    std::string dungeon_name;
    std::int32_t key_level = 0;
    std::string s3_key;
    std::string report_id;
};
struct ChallengeModeEnded {
    std::int64_t timestamp_ms = 0;
    std::string dungeon_name;
    std::int32_t key_level = 0;
    bool success = false;
    std::int64_t duration_ms = 0;
};
struct RaidSessionStarted {
    std::int64_t timestamp_ms = 0;
    std::string session_id;
    std::string zone_name;
    std::int32_t zone_id = 0;
    bool is_dungeon = false;
};
struct EncounterStarted {
    std::int64_t timestamp_ms = 0;
    std::string encounter_name;
    std::int32_t encounter_id = 0;
    std::string difficulty;  // the difficulty's display name
    std::int32_t group_size = 0;
};
struct EncounterEnded {
    std::int64_t timestamp_ms = 0;
    std::string encounter_name;
    std::int32_t encounter_id = 0;
    bool success = false;
    std::int64_t duration_ms = 0;
};
struct EncounterUploaded {
    std::int64_t timestamp_ms = 0;
    std::int32_t encounter_idx = 0;
    std::string encounter_name;
    std::string s3_key;
};
struct RaidSessionEnded {
    std::int64_t timestamp_ms = 0;
    std::string session_id;  // the live session's id, empty without one
    std::optional<std::string> final_report_id;
    std::int32_t encounter_count = 0;
    std::string zone_name;
};
struct PullEnded {
    std::int64_t timestamp_ms = 0;
    std::int32_t pull_index = 0;
    std::int32_t enemy_count = 0;
    std::int64_t duration_ms = 0;
};
struct PullUploaded {
    std::int64_t timestamp_ms = 0;
    std::int32_t pull_index = 0;
    std::int32_t encounter_idx = 0;
    std::string s3_key;
};
struct LiveSessionReady {
    std::int64_t timestamp_ms = 0;
    std::string session_id;
    std::string zone_name;
    std::string instance_type;
};
struct Error {
    std::int64_t timestamp_ms = 0;
    std::string message;  // a user-facing sentence
};

}  // namespace client_event

using ClientEvent =
    std::variant<client_event::ChallengeModeStarted, client_event::ChallengeModeUploaded,
                 client_event::ChallengeModeEnded, client_event::RaidSessionStarted, client_event::EncounterStarted,
                 client_event::EncounterEnded, client_event::EncounterUploaded, client_event::RaidSessionEnded,
                 client_event::PullEnded, client_event::PullUploaded, client_event::LiveSessionReady,
                 client_event::Error>;

// The variant's tag: "challenge_mode_started", ..., "error".
std::string_view client_event_type(const ClientEvent& event);

// {"type": tag, then the variant's fields in order, camelCase keys}; an
// absent finalReportId is null.
Json client_event_json(const ClientEvent& event);

// Emits the event as "brindlex-event" to every window. Senders ignore the
// error and drop the event.
Status emit_client_event(const platform::AppHandle& app, const ClientEvent& event);

// The desktop notification the final raid upload shows beside
// raid_session_ended: title and body, or nothing.
struct NotificationTexts {
    std::string title;
    std::string body;
    friend bool operator==(const NotificationTexts&, const NotificationTexts&) = default;
};
// `kind_label` is "Raid" or "Dungeon".
std::optional<NotificationTexts> session_notification_texts(std::string_view kind_label, std::string_view zone_name,
                                                            std::int32_t encounter_count, bool uploaded,
                                                            bool announce_end, bool notify_on_success);
// The same texts with the announce-end flag cleared, shown when there are any.
void notify_session_uploaded(const platform::AppHandle& app, std::string_view kind_label, std::string_view zone_name,
                             std::int32_t encounter_count, bool uploaded, bool notify_on_success);

}  // namespace brindlex::app
