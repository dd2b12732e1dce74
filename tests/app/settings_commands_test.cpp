/*
 * Drives the update_setting and get_settings commands through an in-process app and compares the
 * places where a change shows: the answer, the record in memory, the settings file and the
 * settings-changed events. The value travels as JSON text, is parsed first, then checked against
 * its key, applied, saved and broadcast. A refusal stops before anything is applied, while a
 * failed save stops only the broadcast and leaves the new value in memory. The fixture loads the
 * settings before each test, because changes made before a load are not written to disk.
 */
#include <gtest/gtest.h>

#include <thread>

#include "state/settings.hpp"
#include "app/settings_commands.hpp"
#include "capture/capture_client.hpp"
#include "core/fs.hpp"
#include "support/app_fixture.hpp"

using namespace brindlex;
using namespace brindlex::app;
namespace fs = std::filesystem;

namespace {

// A success where an error is expected fails the test without stopping it and gives an empty text.
// String errors come back without JSON quotes, so they compare directly with the plain messages in
// the tables.
std::string error_text(const CommandResult& r) {
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

// GoogleTest builds a new fixture for each test, so the record starts from the defaults and no
// test sees another's changes to it.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings file exists as after start-up.
        ASSERT_TRUE(load_settings(*app.state().settings_store->lock()));
        // Event counts in the tests start from here, so nothing sent during loading can be
        // mistaken for a change.
        app.shell().clear_events();
    }

    // The value is JSON text inside a string argument, so a string setting needs quotes of its
    // own: "\"high\"" is the string high, while a bare high would not parse.
    CommandResult update(std::string_view key, std::string_view value_text) {
        return app.call("update_setting", Json{{"key", key}, {"value", value_text}});
    }
    // A failed call is reported and yields a null record, so the comparison that follows fails too
    // instead of throwing.
    Json settings() {
        auto r = app.call("get_settings");
        EXPECT_TRUE(r.has_value());
        return r.value_or(Json());
    }
    fs::path settings_file() { return app.home().data_home() / "com.brindlex.desktop" / "brindlex-settings.json"; }
    std::string file_text() { return read_file(settings_file()).value_or(""); }
    // The payloads keep the order in which the shell lists the events; several tests take back()
    // as the latest change.
    std::vector<Json> changed_payloads() {
        std::vector<Json> out;
        for (auto& e : app.shell().events_named("settings-changed")) out.push_back(e.payload);
        return out;
    }

    test::AppFixture app;
};

}  // namespace

TEST_F(SettingsCommands, GetSettingsAnswersTheWholeRecord) {
    EXPECT_EQ(settings(), serialize_app_settings(AppSettings{}));
}

TEST_F(SettingsCommands, EveryBooleanKeyTakesOnlyTrueOrFalse) {
    for (const auto& key : settings_keys()) {
        // foreverLiveAvailable is left out because update_setting answers "Unknown setting" for
        // it.
        if (key.kind != SettingKind::Bool || key.name == "foreverLiveAvailable") continue;
        // The flag is a member pointer read from a default record. Sending its opposite makes sure
        // that an ignored change would show.
        const bool flipped = !(AppSettings{}.*key.flag);
        ASSERT_TRUE(update(key.name, flipped ? "true" : "false").has_value()) << key.name;
        EXPECT_EQ(settings()[std::string(key.name)], Json(flipped)) << key.name;

        const std::string message = fmt::format("{} must be a boolean", key.name);
        // Each text is valid JSON of the wrong type, so the answer comes from the boolean check
        // and not from the parser.
        for (std::string_view wrong : {"1", "\"true\"", "null", "[]", "{}"}) {
            EXPECT_EQ(error_text(update(key.name, wrong)), message) << key.name << " " << wrong;
        }
        EXPECT_EQ(settings()[std::string(key.name)], Json(flipped)) << key.name;
    }
    // 19 changes, 19 broadcasts, the last one the record as saved.
    const auto payloads = changed_payloads();
    // The 19 keys also had 5 refused values each; had those 95 refusals been broadcast, the count
    // would be 114.
    ASSERT_EQ(payloads.size(), 19u);
    EXPECT_EQ(payloads.back(), settings());
    EXPECT_EQ(file_text(), to_json_pretty(settings()));
}

TEST_F(SettingsCommands, AcceptedValuesOfTheOtherKeys) {
    struct Case {
        std::string key;
        std::string value;
        Json stored;
    };
    // Some values are stored differently from how they were sent: "all" becomes "dps", "unlisted"
    // becomes "private", and non-string guild ids are dropped. Opacity has no range check, so -7.5
    // and 250 are kept, and the directory is not checked for existence.
    const Case cases[] = {
        {"recordQuality", "\"economy\"", "economy"},
        {"recordQuality", "\"high\"", "high"},
        {"recordQuality", "\"balanced\"", "balanced"},
        {"bossCheatSheetRole", "\"tank\"", "tank"},
        {"bossCheatSheetRole", "\"healer\"", "healer"},
        {"bossCheatSheetRole", "\"all\"", "dps"},
        {"bossCheatSheetRole", "\"dps\"", "dps"},
        {"uploadPrivacy", "\"public\"", "public"},
        {"uploadPrivacy", "\"guild\"", "guild"},
        {"uploadPrivacy", "\"unlisted\"", "private"},
        {"uploadPrivacy", "\"private\"", "private"},
        {"sharedGuildIds", R"(["a", 5, "b", null, ["c"]])", Json{"a", "b"}},
        {"sharedGuildIds", "[]", Json::array()},
        {"wowDirectory", R"("/games/World of Warcraft")", "/games/World of Warcraft"},
        {"wowDirectory", R"("not checked at all")", "not checked at all"},
        {"wowDirectory", "null", nullptr},
        {"overlayOpacity", "0.85", 0.85},
        {"overlayOpacity", "1", 1.0},
        {"overlayOpacity", "-7.5", -7.5},
        {"overlayOpacity", "250", 250.0},
    };
    for (const auto& c : cases) {
        // Clearing in each round lets the size check below prove one broadcast per change, even
        // where the value is the one already stored.
        app.shell().clear_events();
        auto r = update(c.key, c.value);
        ASSERT_TRUE(r.has_value()) << c.key << " " << c.value << ": " << error_text(r);
        EXPECT_EQ(*r, Json(nullptr));
        const Json now = settings();
        EXPECT_EQ(now[c.key], c.stored) << c.key << " " << c.value;
        const auto payloads = changed_payloads();
        ASSERT_EQ(payloads.size(), 1u) << c.key << " " << c.value;
        EXPECT_EQ(payloads[0], now);
        EXPECT_EQ(file_text(), to_json_pretty(now));
    }
    // An integral opacity is stored as a floating-point number.
    ASSERT_TRUE(update("overlayOpacity", "1").has_value());
    // The trailing comma is part of the search, so 1.0 has to be the whole number as written.
    EXPECT_NE(file_text().find("\"overlayOpacity\": 1.0,"), std::string::npos);
}

TEST_F(SettingsCommands, RefusalsChangeNothing) {
    struct Case {
        std::string key;
        std::string value;
        std::string message;
    };
    // Wrong types answer "must be", while unknown words answer "Invalid" and repeat the text as
    // sent. Words and key names are matched exactly, without trimming or case folding, so " high"
    // gives two spaces after the colon.
    const Case cases[] = {
        {"recordQuality", "1", "recordQuality must be a string"},
        {"recordQuality", "null", "recordQuality must be a string"},
        {"recordQuality", "\"ultra\"", "Invalid recordQuality value: ultra"},
        {"recordQuality", "\"High\"", "Invalid recordQuality value: High"},
        {"recordQuality", "\" high\"", "Invalid recordQuality value:  high"},
        {"uploadPrivacy", "true", "uploadPrivacy must be a string"},
        {"uploadPrivacy", "\"friends\"", "Invalid uploadPrivacy value: friends"},
        {"bossCheatSheetRole", "[\"tank\"]", "bossCheatSheetRole must be a string"},
        {"bossCheatSheetRole", "\"Tank\"", "Invalid bossCheatSheetRole value: Tank"},
        {"sharedGuildIds", "\"a\"", "sharedGuildIds must be an array"},
        {"sharedGuildIds", "null", "sharedGuildIds must be an array"},
        {"wowDirectory", "{}", "wowDirectory must be a string or null"},
        {"wowDirectory", "false", "wowDirectory must be a string or null"},
        {"overlayOpacity", "\"0.85\"", "overlayOpacity must be a number"},
        {"overlayOpacity", "null", "overlayOpacity must be a number"},
        {"foreverLiveAvailable", "true", "Unknown setting: foreverLiveAvailable"},
        {"AutoUploadEnabled", "true", "Unknown setting: AutoUploadEnabled"},
        {"autoUploadEnabled ", "true", "Unknown setting: autoUploadEnabled "},
        {"", "true", "Unknown setting: "},
    };
    const std::string before = file_text();
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(update(c.key, c.value)), c.message) << c.key << " " << c.value;
    }
    EXPECT_EQ(settings(), serialize_app_settings(AppSettings{}));
    EXPECT_EQ(file_text(), before);
    // Events are not cleared between rows, so this covers every refusal in the table.
    EXPECT_TRUE(changed_payloads().empty());
}

TEST_F(SettingsCommands, TheValueIsParsedBeforeTheKeyIsLookedAt) {
    for (std::string_view key : {"autoUploadEnabled", "noSuchKey"}) {
        // The texts are a cut-off literal, nothing at all, an unclosed object, two values in a row
        // and a malformed number.
        for (std::string_view text : {"tru", "", "{\"a\":1", "1 2", "0.85.1"}) {
            const std::string answer = error_text(update(key, text));
            EXPECT_TRUE(answer.starts_with("Invalid JSON value: ")) << key << " " << text << ": " << answer;
            // Some reason must follow the prefix, but its wording is left open.
            EXPECT_GT(answer.size(), std::string_view("Invalid JSON value: ").size());
        }
    }
    // With text that parses, the same unknown key now gets the key's own error.
    EXPECT_EQ(error_text(update("noSuchKey", "true")), "Unknown setting: noSuchKey");
}

TEST_F(SettingsCommands, ArgumentsAreCheckedByTheCommandLayer) {
    EXPECT_EQ(error_text(app.call("update_setting", Json{{"value", "true"}})),
              "invalid args `key` for command `update_setting`: command update_setting missing required key key");
    EXPECT_EQ(error_text(app.call("update_setting", Json{{"key", "recordPulls"}})),
              "invalid args `value` for command `update_setting`: command update_setting missing required key value");
    // A JSON boolean is refused here although the text "true" is accepted: the argument itself
    // must be a string.
    EXPECT_EQ(error_text(app.call("update_setting", Json{{"key", "recordPulls"}, {"value", true}})),
              "invalid args `value` for command `update_setting`: invalid type: boolean `true`, expected a string");
    EXPECT_TRUE(changed_payloads().empty());
}

TEST_F(SettingsCommands, PrivacyDecidesWhetherTheGuildListStays) {
    ASSERT_TRUE(update("sharedGuildIds", R"(["g1", "g2"])").has_value());
    ASSERT_TRUE(update("uploadPrivacy", "\"guild\"").has_value());
    EXPECT_EQ(settings()["sharedGuildIds"], (Json{"g1", "g2"}));

    for (std::string_view privacy : {"\"public\"", "\"unlisted\"", "\"private\""}) {
        // The previous round emptied the list, so it is filled again; otherwise the later rounds
        // would pass without anything being cleared.
        ASSERT_TRUE(update("sharedGuildIds", R"(["g1"])").has_value());
        app.shell().clear_events();
        ASSERT_TRUE(update("uploadPrivacy", privacy).has_value());
        const auto payloads = changed_payloads();
        // One broadcast carries both the new privacy and the emptied list, so listeners get no
        // state in between.
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0]["sharedGuildIds"], Json::array()) << privacy;
        EXPECT_NE(payloads[0]["uploadPrivacy"], Json("guild"));
    }
}

TEST_F(SettingsCommands, RecordQualityReachesTheCaptureSideEvenWhenUnchanged) {
    // Economy, balanced and high map to 0, 1 and 2. Starting at 0 while the setting is already
    // balanced shows that an unchanged value is still passed on.
    capture::lock_capture_preferences()->quality = 0;
    capture::capture_arm_wanted().store(true);
    ASSERT_TRUE(update("recordQuality", "\"balanced\"").has_value());  // the value it already has
    EXPECT_EQ(capture::lock_capture_preferences()->quality, 1);
    EXPECT_FALSE(capture::capture_arm_wanted().load());  // no claim is pending
    EXPECT_EQ(changed_payloads().size(), 1u);

    ASSERT_TRUE(update("recordQuality", "\"high\"").has_value());
    EXPECT_EQ(capture::lock_capture_preferences()->quality, 2);
    ASSERT_TRUE(update("recordQuality", "\"economy\"").has_value());
    EXPECT_EQ(capture::lock_capture_preferences()->quality, 0);

    // Other keys leave the capture preferences alone.
    capture::lock_capture_preferences()->quality = 1;
    // The stored setting is still economy, so a needless push of the quality would turn the 1 into
    // 0.
    ASSERT_TRUE(update("recordPulls", "true").has_value());
    EXPECT_EQ(capture::lock_capture_preferences()->quality, 1);
}

TEST_F(SettingsCommands, AFailedSaveAnswersTheErrorKeepsTheValueAndSendsNothing) {
    // The file's name is taken by a folder with entries, so the staged write
    // cannot be moved into place.
    fs::remove(settings_file());
    fs::create_directories(settings_file() / "x");
    const std::string answer = error_text(update("overlayOpacity", "0.5"));
    EXPECT_NE(answer.find("brindlex-settings.json"), std::string::npos) << answer;
    // The change stays in memory although the command answered an error, so memory and disk differ
    // at this point.
    EXPECT_EQ(settings()["overlayOpacity"], Json(0.5));
    EXPECT_TRUE(fs::is_directory(settings_file() / "x"));
    // The staged file is removed when the move fails.
    EXPECT_FALSE(fs::exists(settings_file().string() + ".tmp"));
    EXPECT_TRUE(changed_payloads().empty());
}

TEST_F(SettingsCommands, AFailedBroadcastStillAnswersNull) {
    app.shell().fail_operation("emit", "no window");
    auto r = update("closeToTray", "false");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Json(nullptr));
    // The change stands, since a broadcast that fails does not undo it or turn the answer into an
    // error.
    EXPECT_EQ(settings()["closeToTray"], Json(false));
}

TEST_F(SettingsCommands, BeforeTheFirstLoadChangesStayInMemory) {
    // SetUp has already loaded the fixture's own app, so a second one without a load is needed.
    test::AppFixture fresh;
    auto r = fresh.call("update_setting", Json{{"key", "recordPulls"}, {"value", "true"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(fs::exists(fresh.home().data_home() / "com.brindlex.desktop" / "brindlex-settings.json"));
    // Listeners are told even though nothing was written.
    EXPECT_EQ(fresh.shell().events_named("settings-changed").size(), 1u);
}

// Concurrent changes are applied, saved and broadcast one after the other:
// each broadcast holds every earlier change, and the last one is the file.
TEST_F(SettingsCommands, ConcurrentChangesAreBroadcastInTheOrderTheyWereSaved) {
    std::vector<std::string> keys;
    for (const auto& key : settings_keys()) {
        if (key.kind == SettingKind::Bool && key.name != "foreverLiveAvailable") keys.emplace_back(key.name);
    }
    std::vector<std::thread> threads;
    for (const auto& key : keys) {
        const bool flipped = !(AppSettings{}.*find_settings_key(key)->flag);
        // The key and the flag are captured by copy because both go out of scope before the
        // threads are joined.
        threads.emplace_back([this, key, flipped] {
            EXPECT_TRUE(update(key, flipped ? "true" : "false").has_value());
        });
    }
    for (auto& t : threads) t.join();

    const Json defaults = serialize_app_settings(AppSettings{});
    // Counts how many of the flipped keys differ from their defaults in one payload, which is the
    // number of changes it contains.
    auto changed_count = [&](const Json& payload) {
        int n = 0;
        for (const auto& key : keys) n += payload[key] != defaults[key];
        return n;
    };
    const auto payloads = changed_payloads();
    ASSERT_EQ(payloads.size(), keys.size());
    // The first payload must hold 1 change, the second 2, and so on. If another change slipped in
    // between applying and broadcasting, a payload would count too many, such as 3 in second
    // place.
    for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(changed_count(payloads[i]), int(i) + 1);
    EXPECT_EQ(payloads.back(), settings());
    EXPECT_EQ(file_text(), to_json_pretty(payloads.back()));
}

TEST(CollectSharedGuildIds, KeepsOnlyStringsInOrder) {
    // Duplicates are kept, so "a" appears twice, and an object is skipped whole without looking
    // inside it.
    EXPECT_EQ(collect_shared_guild_ids(Json::parse(R"(["a", 5, "b", {"c": 1}, true, "a"])")),
              (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(collect_shared_guild_ids(Json::array()).empty());
}
