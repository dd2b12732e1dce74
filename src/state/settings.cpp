/*
 * Converts the settings record to and from JSON and keeps it in a file. One key table drives both
 * directions: parsing looks each member up in it and converts by kind, and serializing walks it in
 * order, so the file and the change broadcast carry the same names. Loading must come first,
 * because it creates the folder and sets the store's path, which saving relies on. A file that is
 * missing or does not parse is rewritten from the store's record, while one that cannot be read or
 * is not UTF-8 ends the load with an error.
 */
#include "state/settings.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/paths.hpp"

namespace brindlex::app {
namespace fs = std::filesystem;
namespace {

// In these three tables the position is the enumerator's code, so the order must match the enum
// declarations; reordering one side alone would silently change the meaning of saved names.
constexpr std::array<std::string_view, 3> kRecordQualityNames = {"economy", "balanced", "high"};
constexpr std::array<std::string_view, 3> kUploadPrivacyNames = {"private", "public", "guild"};
constexpr std::array<std::string_view, 3> kBossCheatSheetRoleNames = {"tank", "healer", "dps"};

// The index of the match becomes the enumerator: "high" sits at 2 in kRecordQualityNames and gives
// RecordQuality::High. The comparison is exact, so "High" finds nothing.
template <typename E>
std::optional<E> enum_from_name(const std::array<std::string_view, 3>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// For the name "ultra" and the quality names this gives: unknown variant `ultra`, expected one of
// `economy`, `balanced`, `high`.
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
    std::string list;
    for (auto e : expected) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", e);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

// Converts one member of the file; the error names the key.
Status read_member(AppSettings& out, const SettingKey& key, const Json& value) {
    auto wrap = [&](const Error& e) { return failf("`{}`: {}", key.name, e.message()); };
    // Shared by the three enumerations. The field is assigned only after both the string
    // conversion and the name lookup succeed; the names list serves only the error text, so it has
    // to be kept in step with what from_name accepts.
    auto read_enum = [&](auto from_name, std::initializer_list<std::string_view> names, auto& field) -> Status {
        auto text = json_as<std::string>(value);
        if (!text) return wrap(text.error());
        auto parsed = from_name(*text);
        if (!parsed) return failf("`{}`: {}", key.name, unknown_variant(*text, names));
        field = *parsed;
        return ok();
    };
    switch (key.kind) {
        case SettingKind::Bool: {
            auto v = json_as<bool>(value);
            if (!v) return wrap(v.error());
            // The flag pointer is dereferenced unchecked, so every Bool row of the key table must
            // supply one.
            out.*key.flag = *v;
            return ok();
        }
        case SettingKind::RecordQuality:
            return read_enum(record_quality_from_name, {"economy", "balanced", "high"}, out.record_quality);
        case SettingKind::UploadPrivacy:
            return read_enum(upload_privacy_from_name, {"private", "public", "guild"}, out.upload_privacy);
        case SettingKind::BossCheatSheetRole:
            return read_enum(boss_cheat_sheet_role_from_name, {"tank", "healer", "dps", "all"},
                             out.boss_cheat_sheet_role);
        case SettingKind::GuildIds: {
            auto v = json_as<std::vector<std::string>>(value);
            if (!v) return wrap(v.error());
            out.shared_guild_ids = std::move(v).value();
            return ok();
        }
        // Null is a legal value here and means no directory, which is how serialize_app_settings
        // writes an unset one.
        case SettingKind::WowDirectory: {
            auto v = json_as<std::optional<std::string>>(value);
            if (!v) return wrap(v.error());
            out.wow_directory = std::move(v).value();
            return ok();
        }
        case SettingKind::Opacity: {
            auto v = json_as<double>(value);
            if (!v) return wrap(v.error());
            out.overlay_opacity = *v;
            return ok();
        }
    }
    return ok();
}

}  // namespace

// The bounds-checked at() makes a code outside the table throw std::out_of_range instead of
// reading past its end.
std::string_view to_string(RecordQuality value) { return kRecordQualityNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(UploadPrivacy value) { return kUploadPrivacyNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(BossCheatSheetRole value) {
    return kBossCheatSheetRoleNames.at(static_cast<std::size_t>(value));
}

std::optional<RecordQuality> record_quality_from_name(std::string_view name) {
    return enum_from_name<RecordQuality>(kRecordQualityNames, name);
}
std::optional<UploadPrivacy> upload_privacy_from_name(std::string_view name) {
    return enum_from_name<UploadPrivacy>(kUploadPrivacyNames, name);
}
std::optional<BossCheatSheetRole> boss_cheat_sheet_role_from_name(std::string_view name) {
    // Handled ahead of the table because "all" has no enumerator of its own. The name does not
    // survive a round trip: a file holding "all" loads as Dps and is next saved as "dps".
    if (name == "all") return BossCheatSheetRole::Dps;
    return enum_from_name<BossCheatSheetRole>(kBossCheatSheetRoleNames, name);
}

// Built once, on first use, and kept until the program ends, so pointers to its rows stay valid. A
// new Bool setting needs only a field and a row here, plus the larger array size; a new kind also
// needs a case in read_member and in serialize_app_settings.
const std::array<SettingKey, 26>& settings_keys() {
    using K = SettingKind;
    using S = AppSettings;
    static const std::array<SettingKey, 26> keys = {{
        {"autoUploadEnabled", K::Bool, &S::auto_upload_enabled},
        {"liveAnalysisEnabled", K::Bool, &S::live_analysis_enabled},
        {"autoAnalyzeMplus", K::Bool, &S::auto_analyze_mplus},
        {"postPullCoaching", K::Bool, &S::post_pull_coaching},
        {"showInfoPostPullCards", K::Bool, &S::show_info_post_pull_cards},
        {"recordPulls", K::Bool, &S::record_pulls},
        {"recordMythicPlusFullRun", K::Bool, &S::record_mythic_plus_full_run},
        {"recordQuality", K::RecordQuality},
        {"uploadsPaused", K::Bool, &S::uploads_paused},
        {"uploadPrivacy", K::UploadPrivacy},
        {"sharedGuildIds", K::GuildIds},
        {"wowDirectory", K::WowDirectory},
        {"launchAtStartup", K::Bool, &S::launch_at_startup},
        {"notificationsEnabled", K::Bool, &S::notifications_enabled},
        {"notifyOnRunComplete", K::Bool, &S::notify_on_run_complete},
        {"notifyOnUploadSuccess", K::Bool, &S::notify_on_upload_success},
        {"notifyOnUploadFailure", K::Bool, &S::notify_on_upload_failure},
        {"showPostSessionPopup", K::Bool, &S::show_post_session_popup},
        {"overlayOpacity", K::Opacity},
        {"showBossCheatSheet", K::Bool, &S::show_boss_cheat_sheet},
        {"bossCheatSheetAutoHide", K::Bool, &S::boss_cheat_sheet_auto_hide},
        {"bossCheatSheetRole", K::BossCheatSheetRole},
        {"minimizeToTray", K::Bool, &S::minimize_to_tray},
        {"closeToTray", K::Bool, &S::close_to_tray},
        {"foreverLiveSending", K::Bool, &S::forever_live_sending},
        {"foreverLiveAvailable", K::Bool, &S::forever_live_available},
    }};
    return keys;
}

// Returns null for an unknown name, which the parser uses both to filter members and to skip them.
const SettingKey* find_settings_key(std::string_view name) {
    for (const auto& key : settings_keys()) {
        if (key.name == name) return &key;
    }
    return nullptr;
}

Json serialize_app_settings(const AppSettings& s) {
    Json out = Json::object();
    for (const auto& key : settings_keys()) {
        const std::string name(key.name);
        switch (key.kind) {
            case SettingKind::Bool: out[name] = s.*key.flag; break;
            case SettingKind::RecordQuality: out[name] = to_string(s.record_quality); break;
            case SettingKind::UploadPrivacy: out[name] = to_string(s.upload_privacy); break;
            case SettingKind::BossCheatSheetRole: out[name] = to_string(s.boss_cheat_sheet_role); break;
            case SettingKind::GuildIds: out[name] = s.shared_guild_ids; break;
            case SettingKind::WowDirectory:
                // Both branches are made Json explicitly so that the conditional has a single
                // type.
                out[name] = s.wow_directory ? Json(*s.wow_directory) : Json(nullptr);
                break;
            case SettingKind::Opacity: out[name] = s.overlay_opacity; break;
        }
    }
    return out;
}

std::string settings_file_text(const AppSettings& settings) {
    return to_json_pretty(serialize_app_settings(settings));
}

Result<AppSettings> parse_app_settings(std::string_view text) {
    // Unknown members are skipped whatever they hold.
    BRX_TRY_ASSIGN(Json doc, parse_json_strict(text, [](std::string_view key) {
                       return find_settings_key(key) != nullptr;
                   }));
    // Text such as [] or null is well-formed JSON and gets past the parser, so the shape is
    // checked separately.
    if (!doc.is_object()) return fail(json_detail::invalid_type(doc, "struct AppSettings"));
    // Starting from the member defaults is what fills in absent keys: {"recordPulls": true}
    // changes one field and leaves the other 25 at their defaults.
    AppSettings out;
    for (const auto& [name, value] : doc.items()) {
        const SettingKey* key = find_settings_key(name);
        if (key == nullptr) continue;
        // The first bad member abandons the whole record, so a caller never receives a half-read
        // one.
        BRX_TRY(read_member(out, *key, value));
    }
    return out;
}

Status load_settings(SettingsStore& store, const fs::path& data_dir) {
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(data_dir, ec);
    if (ec) return failf("failed to create folder {}: {}", data_dir.string(), ec.message());

    const fs::path path = data_dir / kSettingsFileName;
    // Set before the file is looked at, because save_settings below writes nothing while the path
    // is empty.
    store.path = path;

    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        BRX_INFO(kSettingsLogTarget, "No settings file found, creating with defaults");
        // If this write fails the function returns here, and loaded is not set.
        BRX_TRY(save_settings(store));
        store.loaded = true;
        return ok();
    }

    BRX_TRY_ASSIGN(std::string text, read_file(path));
    // Checked before parsing, and returned as an error without setting a copy aside or rewriting
    // the file.
    if (!is_valid_utf8(text)) return failf("stream did not contain valid UTF-8: {}", path.string());

    auto parsed = parse_app_settings(text);
    if (parsed) {
        store.settings = std::move(parsed).value();
        BRX_INFO(kSettingsLogTarget, "Loaded settings from {}", path.string());
    } else {
        BRX_INFO(kSettingsLogTarget, "Failed to parse settings ({}), using defaults", parsed.error().message());
        // Keep what the user had before the defaults replace it.
        const fs::path refused = data_dir / kRefusedSettingsFileName;
        auto kept = write_file_durable(refused, text, {.staging_suffix = ".tmp", .create_parents = false});
        if (!kept) {
            // The file on disk is the only copy: leave it alone and run on
            // the defaults in memory.
            BRX_ERROR(kSettingsLogTarget,
                      "Could not keep the refused settings file as {}: {}; the file is left as it is and the "
                      "defaults are used for now",
                      refused.string(), kept.error().message());
            store.loaded = true;
            // Returning before save_settings is what leaves the file untouched; the load still
            // counts as completed.
            return ok();
        }
        BRX_WARN(kSettingsLogTarget, "The refused settings file was kept as {}", refused.string());
        // Runs only once the copy has been written, since it replaces the refused file.
        BRX_TRY(save_settings(store));
    }
    store.loaded = true;
    return ok();
}

Status load_settings(SettingsStore& store) { return load_settings(store, platform::app_data_dir()); }

Status save_settings(const SettingsStore& store) {
    // A store that has not been given a path reports success, so callers need no special case for
    // it.
    if (!store.path) return ok();
    const std::string text = settings_file_text(store.settings);
    // Parent folders are not created here; load_settings has already made the one that holds the
    // file.
    BRX_TRY(write_file_durable(*store.path, text,
                               {.staging_suffix = ".tmp", .mode = 0666, .create_parents = false}));
    BRX_INFO(kSettingsLogTarget, "Settings saved to {}", store.path->string());
    return ok();
}

// The payload comes from the same serializer as the file, so listeners see the same key and
// enumeration names.
Status emit_settings_changed(const platform::AppHandle& app, const AppSettings& settings) {
    return app->emit("settings-changed", serialize_app_settings(settings));
}

}  // namespace brindlex::app
