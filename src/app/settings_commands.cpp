/*
 * Serves the page's settings reads and changes and the switch for launch at login. A change runs
 * from JSON text through strict parsing, then under the store lock through set_setting_value,
 * saving, the capture update for recordQuality, and the broadcast. The key's kind, looked up with
 * find_settings_key, picks both the type check and the field to write. Each failing step before
 * the broadcast returns early, so a refused value is neither saved nor announced.
 */
#include "app/settings_commands.hpp"

#include "app/autostart.hpp"
#include "capture/capture_client.hpp"

namespace brindlex::app {
namespace {

CommandResult get_settings(CommandContext& ctx) {
    // Clones under the lock and serialises after it is released.
    const AppSettings copy = ctx.app_state().settings_store->lock()->settings.clone();
    return serialize_app_settings(copy);
}

// The lock of the store is held from the lookup of the key to the broadcast,
// so concurrent changes are applied, saved and broadcast one after the other.
CommandResult update_setting(CommandContext& ctx) {
    auto key = ctx.arg<std::string>("key");
    if (!key) return unexpected(std::move(key).error());
    auto value_text = ctx.arg<std::string>("value");
    if (!value_text) return unexpected(std::move(value_text).error());

    // The argument is JSON text inside a string, so text settings need their own quotes: true
    // parses as a boolean, while "true" with quotes parses as a string and is refused for a Bool
    // key.
    auto value = parse_json_strict(*value_text);
    if (!value) return command_error(fmt::format("Invalid JSON value: {}", value.error().message()));

    auto store = ctx.app_state().settings_store->lock();
    if (auto changed = set_setting_value(store->settings, *key, *value); !changed) {
        return command_error(changed.error());
    }
    if (auto saved = save_settings(*store); !saved) return command_error(saved.error());
    // Comes after the save, so capture is not given a quality that failed to be stored. The
    // capture preferences lock is taken here while the store lock is held; code holding them in
    // the opposite order could deadlock.
    if (*key == "recordQuality") apply_record_quality(store->settings.record_quality);
    (void)emit_settings_changed(ctx.app(), store->settings.clone());
    return Json(nullptr);
}

CommandResult set_autostart(CommandContext& ctx) {
    auto enabled = ctx.arg<bool>("enabled");
    if (!enabled) return unexpected(std::move(enabled).error());
    if (auto applied = apply_autostart(*enabled); !applied) return command_error(applied.error());
    return Json(nullptr);
}

// The field is assigned last, after both the type and the name are accepted, so a refusal leaves
// the old value.
template <typename E>
Status set_enum(E& field, const Json& value, std::string_view key, std::optional<E> (*from_name)(std::string_view)) {
    if (!value.is_string()) return failf("{} must be a string", key);
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = from_name(text);
    if (!parsed) return failf("Invalid {} value: {}", key, text);
    field = *parsed;
    return ok();
}

// Pages may send "unlisted", which is stored as Private; other names go to the ordinary lookup.
std::optional<UploadPrivacy> page_upload_privacy(std::string_view name) {
    if (name == "unlisted") return UploadPrivacy::Private;
    return upload_privacy_from_name(name);
}

}  // namespace

Status set_setting_value(AppSettings& settings, std::string_view key, const Json& value) {
    const SettingKey* found = find_settings_key(key);
    // Written by live pull sending only.
    if (found == nullptr || found->name == "foreverLiveAvailable") return failf("Unknown setting: {}", key);

    switch (found->kind) {
        case SettingKind::Bool:
            if (!value.is_boolean()) return failf("{} must be a boolean", key);
            // The flag is a pointer to member, so this one case serves each Bool key.
            settings.*found->flag = value.get<bool>();
            return ok();
        case SettingKind::RecordQuality:
            return set_enum(settings.record_quality, value, key, &record_quality_from_name);
        case SettingKind::BossCheatSheetRole:
            return set_enum(settings.boss_cheat_sheet_role, value, key, &boss_cheat_sheet_role_from_name);
        case SettingKind::UploadPrivacy: {
            BRX_TRY(set_enum(settings.upload_privacy, value, key, &page_upload_privacy));
            // Guild ids are kept only with Guild privacy. Example: "unlisted" becomes Private, so
            // the list is emptied; choosing Guild again later does not bring it back.
            if (settings.upload_privacy != UploadPrivacy::Guild) settings.shared_guild_ids.clear();
            return ok();
        }
        case SettingKind::GuildIds:
            if (!value.is_array()) return failf("{} must be an array", key);
            // Replaces the whole list and skips items that are not strings: ["a", 7, "b"] gives a
            // and b, and an empty array clears it.
            settings.shared_guild_ids = collect_shared_guild_ids(value);
            return ok();
        case SettingKind::WowDirectory:
            if (value.is_null()) {
                // Null removes the stored directory, which differs from storing an empty string.
                settings.wow_directory.reset();
            } else if (value.is_string()) {
                settings.wow_directory = value.get<std::string>();
            } else {
                return failf("{} must be a string or null", key);
            }
            return ok();
        case SettingKind::Opacity:
            // Integers pass as numbers too, so 1 is stored as 1.0.
            if (!value.is_number()) return failf("{} must be a number", key);
            settings.overlay_opacity = value.get<double>();
            return ok();
    }
    return failf("Unknown setting: {}", key);
}

std::vector<std::string> collect_shared_guild_ids(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

void apply_record_quality(RecordQuality quality) {
    {
        // The inner block ends the preferences lock before the refresh below runs.
        auto preferences = capture::lock_capture_preferences();
        preferences->quality = static_cast<std::uint8_t>(quality);
    }
    capture::refresh_capture_arm_wanted();
}

void register_settings_commands(CommandTable& table) {
    table.set_handler("get_settings", get_settings);
    table.set_handler("update_setting", update_setting);
    table.set_handler("set_autostart", set_autostart);
}

}  // namespace brindlex::app
