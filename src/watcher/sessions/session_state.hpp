// What the line processor knows about the player's activity: the session
// state machine's state (idle, a Mythic+ key, or a raid or dungeon session),
// the encounter in progress, the ids an instance was seen under, a session's
// capture binding, and the record that lets a session survive a restart of
// the game client. Also the difficulty tables that decide what is tracked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "capture/capture_session_binding.hpp"
#include "core/sync.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {

// The encounter in progress. `start_line` is the read position just past its
// ENCOUNTER_START line; 0 when the encounter itself opened the session.
struct ActiveEncounter {
    std::string encounter_name;
    std::int32_t encounter_id = 0;
    std::int32_t difficulty_id = 0;
    std::int32_t group_size = 0;
    std::uint64_t start_line = 0;

    friend bool operator==(const ActiveEncounter&, const ActiveEncounter&) = default;
};

// The zone id of the ZONE_CHANGE that opened a session and the instance id of
// its ENCOUNTER_START lines.
struct InstanceIdentity {
    std::optional<std::int32_t> zone_change_id;
    std::optional<std::int32_t> encounter_instance_id;

    friend bool operator==(const InstanceIdentity&, const InstanceIdentity&) = default;
};

// A session's capture binding; copies share it. Every session has its own.
using capture::CaptureSessionBinding;
using capture::CaptureSessionBindingState;
using BindingHandle = CaptureSessionBinding;

namespace session {

struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};

struct MythicPlus {
    std::optional<std::string> session_id;
    BindingHandle capture_session;
    std::string dungeon_name;
    std::int32_t zone_id = 0;
    std::int32_t key_level = 0;
    std::uint64_t start_line = 0;
    std::int32_t encounter_idx = 0;
    std::optional<ActiveEncounter> current_boss_encounter;
    RaidContentEvidence raid_content_evidence;
};

// A raid or a dungeon session (`is_dungeon`).
struct Raid {
    std::optional<std::string> session_id;
    BindingHandle capture_session;
    std::string zone_name;
    std::int32_t zone_id = 0;
    InstanceIdentity instance_identity;
    std::int32_t difficulty_id = 0;
    std::int32_t encounter_idx = 0;
    std::optional<ActiveEncounter> current_encounter;
    bool is_dungeon = false;

    // Whether a zone id names this session's instance.
    bool is_same_instance(std::int32_t zone) const noexcept;
};

}  // namespace session

// Exactly one session at a time; copies share the binding.
using SessionState = std::variant<session::Idle, session::MythicPlus, session::Raid>;

inline bool is_idle(const SessionState& state) noexcept { return std::holds_alternative<session::Idle>(state); }

// A return decision in progress after a client restart.
struct ReturnProbe {
    std::optional<std::int64_t> line_time_ms;
    std::filesystem::path log_path;
    std::uint64_t resume_position = 0;
    std::uint32_t lines_waited = 0;
};

struct HeldSessionContents;

// The held files of a parked session: "held/{id}.json" and "held/{id}.gz" in
// the pending-upload store of `folder`.
struct HeldUpload {
    std::filesystem::path folder;
    std::string id;
};

// The session parked when the game client restarted: the fields the return
// decision reads, and what puts the session back (`contents`).
struct HeldSession {
    static constexpr std::int32_t kMythicPlus = 1;
    static constexpr std::int32_t kRaid = 2;

    std::int32_t kind = 0;
    std::int32_t zone_id = 0;
    // The difficulty id; for a key its level.
    std::int32_t difficulty_id = 0;
    std::optional<InstanceIdentity> instance_identity;
    std::optional<std::string> player_guid;
    MonoTime grace_deadline{};
    std::int64_t held_at_ms = 0;
    std::string zone_name;
    std::optional<std::string> live_session_id;
    // The session, its buffer and pull tracker, and its held files.
    std::shared_ptr<HeldSessionContents> contents;
};

struct ResumedKey {
    bool expected = false;
    std::int32_t zone_id = 0;
    std::int32_t key_level = 0;
};

struct RelogState {
    std::optional<ReturnProbe> return_probe;
    std::optional<HeldSession> held_session;
    std::optional<std::string> player_guid;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_zone_change;
    ResumedKey resumed_key;
};

// "Normal", "Heroic", ..., "Unknown".
std::string_view difficulty_name(std::int32_t difficulty_id) noexcept;
// Difficulties that count as raid content (LFR, 17, only through the zone memory).
bool is_supported_raid_difficulty(std::int32_t difficulty_id) noexcept;
// A tracked session of this difficulty is a dungeon.
bool is_dungeon_difficulty(std::int32_t difficulty_id) noexcept;
// "Dungeon" or "Raid".
std::string_view kind_word(bool is_dungeon) noexcept;

// Updates the LFR memory from the line, then answers whether the line shows
// raid content (a raid ZONE_CHANGE or ENCOUNTER_START, or an LFR encounter in
// the remembered LFR zone).
bool is_raid_content_line(RaidContentEvidence& evidence, std::string_view line);

}  // namespace brindlex::watcher
