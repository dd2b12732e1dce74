// The user settings record, its holder and its file "brindlex-settings.json"
// in the application data folder.
//
// Everyone outside the holder works on copies of the record taken under the
// lock of the shared `SettingsStore`; loading, saving and every change happen
// with that lock held by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace brindlex::app {

// The enumerations keep a code in memory; only their names reach the file
// and the pages.
enum class RecordQuality : std::uint8_t { Economy = 0, Balanced = 1, High = 2 };
enum class UploadPrivacy : std::uint8_t { Private = 0, Public = 1, Guild = 2 };
enum class BossCheatSheetRole : std::uint8_t { Tank = 0, Healer = 1, Dps = 2 };

std::string_view to_string(RecordQuality value);
std::string_view to_string(UploadPrivacy value);
std::string_view to_string(BossCheatSheetRole value);

// The names accepted when reading the file (case-sensitive). "all" is read as Dps.
std::optional<RecordQuality> record_quality_from_name(std::string_view name);
std::optional<UploadPrivacy> upload_privacy_from_name(std::string_view name);
std::optional<BossCheatSheetRole> boss_cheat_sheet_role_from_name(std::string_view name);

struct AppSettings {
    bool auto_upload_enabled = true;
    bool live_analysis_enabled = false;
    bool auto_analyze_mplus = true;
    bool post_pull_coaching = true;
    bool show_info_post_pull_cards = false;
    bool record_pulls = false;
    bool record_mythic_plus_full_run = true;
    RecordQuality record_quality = RecordQuality::Balanced;
    bool uploads_paused = false;
    UploadPrivacy upload_privacy = UploadPrivacy::Private;
    std::vector<std::string> shared_guild_ids;
    std::optional<std::string> wow_directory;
    bool launch_at_startup = true;
    bool notifications_enabled = true;
    bool notify_on_run_complete = true;
    bool notify_on_upload_success = true;
    bool notify_on_upload_failure = true;
    bool show_post_session_popup = true;
    double overlay_opacity = 0.4;
    bool show_boss_cheat_sheet = true;
    bool boss_cheat_sheet_auto_hide = true;
    BossCheatSheetRole boss_cheat_sheet_role = BossCheatSheetRole::Dps;
    bool minimize_to_tray = false;
    bool close_to_tray = true;
    bool forever_live_sending = true;
    bool forever_live_available = false;

    // An independent copy (take it under the store's lock).
    AppSettings clone() const { return *this; }

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The kinds of value a settings key holds.
enum class SettingKind { Bool, RecordQuality, UploadPrivacy, GuildIds, WowDirectory, Opacity, BossCheatSheetRole };

struct SettingKey {
    std::string_view name;
    SettingKind kind;
    bool AppSettings::*flag = nullptr;  // for SettingKind::Bool
};

// The 26 keys in file order.
const std::array<SettingKey, 26>& settings_keys();
const SettingKey* find_settings_key(std::string_view name);

inline constexpr std::string_view kSettingsFileName = "brindlex-settings.json";
// Where a settings file refused at load is kept before the defaults replace it.
inline constexpr std::string_view kRefusedSettingsFileName = "brindlex-settings.json.bad";
inline constexpr std::string_view kSettingsLogTarget = "brindlex_lib::settings";

// The whole record as one JSON object: the keys in file order, enumerations
// as their names, a null wowDirectory as null.
Json serialize_app_settings(const AppSettings& settings);

// The file's text: the pretty form, two-space indentation, no final line break.
std::string settings_file_text(const AppSettings& settings);

// Reads a settings file's text. Keys that are absent take their defaults,
// unknown keys are skipped; malformed JSON, a non-object, a duplicate key, a
// value of the wrong kind and an unknown enumeration name are refused.
Result<AppSettings> parse_app_settings(std::string_view text);

struct SettingsStore {
    AppSettings settings;
    // The file's full path; empty until the first load (a save then writes nothing).
    std::optional<std::filesystem::path> path;
    // Set once a load has completed.
    bool loaded = false;
};

// Loads the settings file of `data_dir` into the store, writing it with the
// store's record when it is missing or refused (a refused file is first kept
// as "brindlex-settings.json.bad"). Call with the store's lock held.
Status load_settings(SettingsStore& store, const std::filesystem::path& data_dir);
// The same in the application data folder.
Status load_settings(SettingsStore& store);

// Writes the store's record to its path (staged, flushed, renamed). Call with
// the store's lock held.
Status save_settings(const SettingsStore& store);

// Broadcasts "settings-changed" with the whole record.
Status emit_settings_changed(const platform::AppHandle& app, const AppSettings& settings);

}  // namespace brindlex::app
