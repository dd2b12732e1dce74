// The small outward channels of the shell: the user-visible activity log
// ("activity-log" events), system notifications and events whose payload is
// a bare boolean ("auth-state-changed").
//
// All three may be called from any thread; nothing here holds a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace brindlex::app {

enum class ActivityLevel { Info, Success, Warn, Error, Event };

std::string_view to_string(ActivityLevel level);

// One line of the activity log. "event" marks the starts and ends of keys and
// sessions; the other levels are used by every reporting part.
struct ActivityLogEntry {
    ActivityLevel level = ActivityLevel::Info;
    std::string message;

    static ActivityLogEntry info(std::string message) { return {ActivityLevel::Info, std::move(message)}; }
    static ActivityLogEntry success(std::string message) { return {ActivityLevel::Success, std::move(message)}; }
    static ActivityLogEntry warn(std::string message) { return {ActivityLevel::Warn, std::move(message)}; }
    static ActivityLogEntry error(std::string message) { return {ActivityLevel::Error, std::move(message)}; }
    static ActivityLogEntry event(std::string message) { return {ActivityLevel::Event, std::move(message)}; }

    // {"level": ..., "message": ...}
    Json to_json() const;

    friend bool operator==(const ActivityLogEntry&, const ActivityLogEntry&) = default;
};

// Broadcasts "activity-log" with the entry; the shell's failure is returned.
Status emit_activity_entry(const platform::AppHandle& app, const ActivityLogEntry& entry);

// The same for senders that may not have a handle yet: nothing is sent
// without one, and a failure is dropped.
void emit_activity_log(const std::optional<platform::AppHandle>& app, const ActivityLogEntry& entry);

// Shows one system notification; it checks no setting, and a failure to show
// is silent.
void show_notification(const platform::AppHandle& app, std::string_view title, std::string_view body);

// Broadcasts `event` with the payload true or false.
Status emit_bool_event(const platform::AppHandle& app, std::string_view event, bool value);

}  // namespace brindlex::app
