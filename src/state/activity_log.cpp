/*
 * Turns activity entries, notifications and boolean events into calls on the application handle,
 * with no state of its own. Only emit_activity_log checks for a missing handle; the other senders
 * use theirs at once, so their callers must pass one that is not null.
 */
#include "state/activity_log.hpp"

namespace brindlex::app {

std::string_view to_string(ActivityLevel level) {
    switch (level) {
        case ActivityLevel::Info: return "info";
        case ActivityLevel::Success: return "success";
        case ActivityLevel::Warn: return "warn";
        case ActivityLevel::Error: return "error";
        case ActivityLevel::Event: return "event";
    }
    // Reached only by a value outside the enumerators, which is then reported as "info".
    return "info";
}

Json ActivityLogEntry::to_json() const {
    Json out = Json::object();
    out["level"] = to_string(level);
    out["message"] = message;
    return out;
}

Status emit_activity_entry(const platform::AppHandle& app, const ActivityLogEntry& entry) {
    return app->emit("activity-log", entry.to_json());
}

void emit_activity_log(const std::optional<platform::AppHandle>& app, const ActivityLogEntry& entry) {
    if (app && *app) (void)emit_activity_entry(*app, entry);
}

void show_notification(const platform::AppHandle& app, std::string_view title, std::string_view body) {
    app->show_notification(title, body);
}

Status emit_bool_event(const platform::AppHandle& app, std::string_view event, bool value) {
    return app->emit(event, Json(value));
}

}  // namespace brindlex::app
