/*
 * Pins down the settings file from record to text and back, and what loading and saving leave on
 * disk. The format and parse tests work on strings alone. The load tests use a temporary folder, a
 * captured log and a SettingsStore, which carries the path, the loaded flag and the record from
 * load_settings to save_settings. The last test sends a record through a headless shell as an
 * event. Keys, defaults and messages are written out literally, so a change to one of them has to
 * be made here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "state/settings.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/headless_shell.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::app;
namespace fs = std::filesystem;

namespace {

using test::LogCapture;

// Log lines are looked up by level, this target and message together.
constexpr std::string_view kSettingsTarget = "brindlex_lib::settings";

// The complete text for untouched defaults: two spaces of indent, an empty list on one line, an
// unset folder written as null, and no newline after the closing brace.
const std::string kDefaultFile = R"({
  "autoUploadEnabled": true,
  "liveAnalysisEnabled": false,
  "autoAnalyzeMplus": true,
  "postPullCoaching": true,
  "showInfoPostPullCards": false,
  "recordPulls": false,
  "recordMythicPlusFullRun": true,
  "recordQuality": "balanced",
  "uploadsPaused": false,
  "uploadPrivacy": "private",
  "sharedGuildIds": [],
  "wowDirectory": null,
  "launchAtStartup": true,
  "notificationsEnabled": true,
  "notifyOnRunComplete": true,
  "notifyOnUploadSuccess": true,
  "notifyOnUploadFailure": true,
  "showPostSessionPopup": true,
  "overlayOpacity": 0.4,
  "showBossCheatSheet": true,
  "bossCheatSheetAutoHide": true,
  "bossCheatSheetRole": "dps",
  "minimizeToTray": false,
  "closeToTray": true,
  "foreverLiveSending": true,
  "foreverLiveAvailable": false
})";

// ASSERT_TRUE needs a function that returns void, and it leaves only this helper: after a failed
// write the calling test still goes on. Several tests write into a folder that does not exist yet
// and rely on write_file_durable to create it.
void write_text(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(write_file_durable(path, text));
}

// An unreadable file comes back as an empty text so that the test can go on; the recorded failure
// keeps that text from passing for real content.
std::string slurp(const fs::path& path) {
    auto text = read_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

}  // namespace

// ---- File format -----------------------------------------------------------

TEST(SettingsFile, DefaultsAreWrittenByteForByte) {
    EXPECT_EQ(settings_file_text(AppSettings{}), kDefaultFile);
    ASSERT_EQ(settings_keys().size(), 26u);
    // Walks the serialized record alongside settings_keys(), so both must give the same names in
    // the same order. A new setting needs its place in both, and a new count above.
    const Json record = serialize_app_settings(AppSettings{});
    std::size_t i = 0;
    for (const auto& [key, value] : record.items()) {
        EXPECT_EQ(key, settings_keys()[i++].name);
    }
}

TEST(SettingsFile, ListsOneStringPerLineAndNumbersInTheirShortestForm) {
    AppSettings s;
    s.shared_guild_ids = {"g-1", "quote\"d"};
    s.wow_directory = "/games/World of Warcraft";
    s.record_quality = RecordQuality::High;
    s.upload_privacy = UploadPrivacy::Guild;
    s.boss_cheat_sheet_role = BossCheatSheetRole::Healer;
    s.overlay_opacity = 1.0;
    const std::string text = settings_file_text(s);
    // The search text includes the line breaks and indents, so the layout is checked along with
    // the values. The quote inside the second id must be written with a backslash before it.
    EXPECT_NE(text.find("\n  \"sharedGuildIds\": [\n    \"g-1\",\n    \"quote\\\"d\"\n  ],\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  \"wowDirectory\": \"/games/World of Warcraft\",\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"overlayOpacity\": 1.0,\n"), std::string::npos);
    EXPECT_NE(text.find("\"recordQuality\": \"high\""), std::string::npos);
    EXPECT_NE(text.find("\"uploadPrivacy\": \"guild\""), std::string::npos);
    EXPECT_NE(text.find("\"bossCheatSheetRole\": \"healer\""), std::string::npos);
    EXPECT_EQ(text.back(), '}');

    // A whole number keeps a fraction, so 3 is written as 3.0. The comma in the search text ends
    // the number, so 0.850000 would not pass for 0.85. Values below 0 or above 1 are written as
    // they are, not clamped.
    for (auto [value, form] : {std::pair{0.85, "0.85"}, {3.0, "3.0"}, {0.0, "0.0"}, {-0.25, "-0.25"}}) {
        s.overlay_opacity = value;
        EXPECT_NE(settings_file_text(s).find(fmt::format("\"overlayOpacity\": {},", form)), std::string::npos) << form;
    }
}

TEST(SettingsFile, EverySerializedRecordReadsBackTheSame) {
    AppSettings s;
    s.auto_upload_enabled = false;
    s.shared_guild_ids = {"a", "b"};
    // A path with backslashes has to survive escaping and unescaping, and the opacity below has
    // more digits than a fixed six-digit format would keep.
    s.wow_directory = "C:\\Games\\WoW";
    s.overlay_opacity = 0.123456789;
    s.forever_live_available = true;
    s.boss_cheat_sheet_role = BossCheatSheetRole::Tank;
    auto back = parse_app_settings(settings_file_text(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
}

// ---- Reading ---------------------------------------------------------------

TEST(SettingsParse, AcceptedFiles) {
    struct Case {
        std::string text;
        std::function<void(AppSettings&)> expect;  // applied to the defaults
    };
    // No key is required, so "{}" gives the defaults. AutoUploadEnabled with a capital A counts as
    // an unknown key, which is why its 5 is no type error. The opacity takes integers and
    // exponents and has no range check: -1.5e2 is read as -150.
    const Case cases[] = {
        {"{}", [](AppSettings&) {}},
        {R"({"notAKey": {"x": [1, 2]}, "AutoUploadEnabled": 5})", [](AppSettings&) {}},
        // An unknown member is skipped whatever it holds, repeated keys included.
        {R"({"futureKey": {"a": 1, "a": 2}, "recordPulls": true})", [](AppSettings& s) { s.record_pulls = true; }},
        {R"({"bossCheatSheetRole": "all"})", [](AppSettings& s) { s.boss_cheat_sheet_role = BossCheatSheetRole::Dps; }},
        {R"({"bossCheatSheetRole": "tank"})", [](AppSettings& s) { s.boss_cheat_sheet_role = BossCheatSheetRole::Tank; }},
        {R"({"overlayOpacity": 3})", [](AppSettings& s) { s.overlay_opacity = 3.0; }},
        {R"({"overlayOpacity": -1.5e2})", [](AppSettings& s) { s.overlay_opacity = -150.0; }},
        {R"({"wowDirectory": null})", [](AppSettings&) {}},
        {R"({"wowDirectory": "/x"})", [](AppSettings& s) { s.wow_directory = "/x"; }},
        {R"({"sharedGuildIds": ["1", "2"], "uploadPrivacy": "guild"})",
         [](AppSettings& s) {
             s.shared_guild_ids = {"1", "2"};
             s.upload_privacy = UploadPrivacy::Guild;
         }},
        {R"({"recordQuality": "economy", "foreverLiveAvailable": true, "uploadsPaused": true})",
         [](AppSettings& s) {
             s.record_quality = RecordQuality::Economy;
             s.forever_live_available = true;
             s.uploads_paused = true;
         }},
    };
    for (const auto& c : cases) {
        // Starts from the defaults and changes just what the row's function sets, so a parse that
        // touched another field would not compare equal.
        AppSettings expected;
        c.expect(expected);
        auto parsed = parse_app_settings(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, expected) << c.text;
    }
    // "all" is written back as "dps", an integral opacity with its fraction.
    auto s = parse_app_settings(R"({"bossCheatSheetRole": "all", "overlayOpacity": 3})");
    ASSERT_TRUE(s);
    EXPECT_NE(settings_file_text(*s).find("\"bossCheatSheetRole\": \"dps\""), std::string::npos);
    EXPECT_NE(settings_file_text(*s).find("\"overlayOpacity\": 3.0,"), std::string::npos);
}

// A refusal names the key first and then the reason; where the document is not an object there is
// no key to name. Enum names are matched by exact case, and one wrong list element refuses the
// file. Null, which wowDirectory accepts, is refused for a boolean, a list and a number.
TEST(SettingsParse, RefusedFiles) {
    struct Case {
        std::string text;
        std::string error;
    };
    // In the row with the repeated key, column 23 is the opening quote of the second recordPulls,
    // counted from 1: the brace is column 1, the first key 2 to 14, true 17 to 20, the comma 21
    // and the space 22. Unlike a repeat inside an unknown member, this one is an error.
    const Case cases[] = {
        {R"({"recordPulls": "yes"})", "`recordPulls`: invalid type: string \"yes\", expected a boolean"},
        {R"({"recordPulls": null})", "`recordPulls`: invalid type: null, expected a boolean"},
        {R"({"closeToTray": 1})", "`closeToTray`: invalid type: integer `1`, expected a boolean"},
        {R"({"recordQuality": "ultra"})",
         "`recordQuality`: unknown variant `ultra`, expected one of `economy`, `balanced`, `high`"},
        {R"({"recordQuality": "Balanced"})",
         "`recordQuality`: unknown variant `Balanced`, expected one of `economy`, `balanced`, `high`"},
        {R"({"uploadPrivacy": "unlisted"})",
         "`uploadPrivacy`: unknown variant `unlisted`, expected one of `private`, `public`, `guild`"},
        {R"({"bossCheatSheetRole": "ALL"})",
         "`bossCheatSheetRole`: unknown variant `ALL`, expected one of `tank`, `healer`, `dps`, `all`"},
        {R"({"uploadPrivacy": 2})", "`uploadPrivacy`: invalid type: integer `2`, expected a string"},
        {R"({"sharedGuildIds": ["a", 5]})", "`sharedGuildIds`: invalid type: integer `5`, expected a string"},
        {R"({"sharedGuildIds": null})", "`sharedGuildIds`: invalid type: null, expected a sequence"},
        {R"({"wowDirectory": 5})", "`wowDirectory`: invalid type: integer `5`, expected a string"},
        {R"({"overlayOpacity": "0.5"})", "`overlayOpacity`: invalid type: string \"0.5\", expected f64"},
        {R"({"overlayOpacity": null})", "`overlayOpacity`: invalid type: null, expected f64"},
        {R"({"recordPulls": true, "recordPulls": false})", "duplicate field `recordPulls` at line 1 column 23"},
        {"[]", "invalid type: sequence, expected struct AppSettings"},
        {"\"x\"", "invalid type: string \"x\", expected struct AppSettings"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_app_settings(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
    // Only the refusal counts here, not its wording: an empty text, an unclosed object, a trailing
    // comma, two documents in a row, and a number beyond the range of a double, which ends near
    // 1.8e308.
    for (std::string_view malformed : {"", "{", "{\"a\": 1,}", "{} {}", "{\"overlayOpacity\": 1e400}"}) {
        EXPECT_FALSE(parse_app_settings(malformed)) << malformed;
    }
}

// ---- Loading and saving ----------------------------------------------------

class SettingsLoad : public ::testing::Test {
protected:
    // Neither folder below the temporary one exists at the start of a test; load_settings or
    // write_text has to create them.
    fs::path dir() const { return tmp_.path() / "data" / "com.brindlex.desktop"; }
    fs::path file() const { return dir() / "brindlex-settings.json"; }
    // Where the text of a refused file is kept.
    fs::path bad() const { return dir() / "brindlex-settings.json.bad"; }

    TempDir tmp_{"brx-settings"};
    LogCapture log_;
    SettingsStore store_;
};

TEST_F(SettingsLoad, FirstStartCreatesTheFolderAndWritesTheDefaults) {
    ASSERT_TRUE(load_settings(store_, dir()));
    EXPECT_TRUE(store_.loaded);
    EXPECT_EQ(store_.path, file());
    EXPECT_EQ(slurp(file()), kDefaultFile);
    // The text is staged under this name and then moved into place, so nothing may be left of it.
    EXPECT_FALSE(fs::exists(dir() / "brindlex-settings.json.tmp"));
    EXPECT_TRUE(log_.has("INFO", kSettingsTarget, "No settings file found, creating with defaults"));
    EXPECT_TRUE(log_.has("INFO", kSettingsTarget, fmt::format("Settings saved to {}", file().string())));
}

TEST_F(SettingsLoad, AnEmptyObjectLoadsAsDefaultsAndIsNotRewritten) {
    write_text(file(), "{}");
    store_.settings.auto_upload_enabled = false;  // replaced by the file's record
    ASSERT_TRUE(load_settings(store_, dir()));
    EXPECT_TRUE(store_.loaded);
    EXPECT_EQ(store_.settings, AppSettings{});
    // The defaults are filled in only in memory; an accepted file keeps its own text until the
    // next save.
    EXPECT_EQ(slurp(file()), "{}");
    EXPECT_TRUE(log_.has("INFO", kSettingsTarget, fmt::format("Loaded settings from {}", file().string())));
    EXPECT_FALSE(fs::exists(bad()));

    // An unknown key is dropped at the next save.
    write_text(file(), R"({"futureKey": 1, "recordPulls": true})");
    // Loads into the same store again and so replaces its record. The save after it needs no path
    // argument, because the load has put the path into the store.
    ASSERT_TRUE(load_settings(store_, dir()));
    EXPECT_TRUE(store_.settings.record_pulls);
    ASSERT_TRUE(save_settings(store_));
    EXPECT_EQ(slurp(file()).find("futureKey"), std::string::npos);
}

// One wrong member discards the whole file: the folder and the opacity of 0.9 are valid, yet they
// are not taken over. They survive only in the copy.
TEST_F(SettingsLoad, ARefusedFileIsKeptAsBadAndReplacedByTheDefaults) {
    const std::string refused = R"({"recordPulls": "yes", "wowDirectory": "/my/wow", "overlayOpacity": 0.9})";
    // An older copy is already there and must give way, so the .bad file holds the latest refused
    // text.
    write_text(bad(), "an older refused file");
    write_text(file(), refused);
    ASSERT_TRUE(load_settings(store_, dir()));
    EXPECT_TRUE(store_.loaded);
    EXPECT_EQ(store_.settings, AppSettings{});
    EXPECT_EQ(slurp(file()), kDefaultFile);
    EXPECT_EQ(slurp(bad()), refused);
    EXPECT_FALSE(fs::exists(dir() / "brindlex-settings.json.bad.tmp"));

    const auto parse_line = log_.find(
        "INFO", kSettingsTarget,
        "Failed to parse settings (`recordPulls`: invalid type: string \"yes\", expected a boolean), using defaults");
    const auto kept_line =
        log_.find("WARN", kSettingsTarget, fmt::format("The refused settings file was kept as {}", bad().string()));
    // The positions in the log text show which line came first. A missing line gives npos, the
    // largest value, so without these checks a lost second line would pass the comparison below.
    ASSERT_NE(parse_line, std::string::npos) << log_.text();
    ASSERT_NE(kept_line, std::string::npos) << log_.text();
    EXPECT_LT(parse_line, kept_line);
}

// Writing the defaults would destroy the only copy of the refused text if that text could not be
// put aside first. The load therefore still succeeds, but the file stays as it is.
TEST_F(SettingsLoad, ARefusedFileThatCannotBeKeptIsLeftAloneAndTheDefaultsRunInMemory) {
    const std::string refused = R"({"recordPulls": "yes", "wowDirectory": "/my/wow"})";
    write_text(file(), refused);
    // The copy's name is taken by a folder with entries: the copy cannot be
    // moved into place.
    fs::create_directories(bad() / "x");
    ASSERT_TRUE(load_settings(store_, dir()));
    EXPECT_TRUE(store_.loaded);
    EXPECT_EQ(store_.settings, AppSettings{});
    EXPECT_EQ(slurp(file()), refused);
    EXPECT_TRUE(fs::is_directory(bad() / "x"));
    // The staged copy is removed even though moving it into place failed.
    EXPECT_FALSE(fs::exists(dir() / "brindlex-settings.json.bad.tmp"));
    // Matches the line only up to the path, so any reason that follows it is left open.
    EXPECT_NE(log_.text().find(fmt::format("ERROR brindlex_lib::settings] Could not keep the refused settings file as {}",
                                           bad().string())),
              std::string::npos)
        << log_.text();
}

// The bytes 0xff and 0xfe do not occur in UTF-8. In contrast to a text that merely fails to parse,
// this makes the load itself fail, with no copy and no defaults written. The path is set all the
// same.
TEST_F(SettingsLoad, ATextThatIsNotUtf8FailsAndLeavesTheFileAlone) {
    const std::string text = "{\"wowDirectory\": \"\xff\xfe\"}";
    write_text(file(), text);
    auto loaded = load_settings(store_, dir());
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(store_.loaded);
    EXPECT_EQ(store_.path, file());
    EXPECT_EQ(slurp(file()), text);
    EXPECT_FALSE(fs::exists(bad()));
}

// A plain file takes the name of the parent folder. The path stays unset here but is set after a
// failed read, so it is stored once the folder exists and before the file is read.
TEST_F(SettingsLoad, AFolderThatCannotBeCreatedFails) {
    write_text(tmp_.path() / "data", "a file where the folder belongs");
    ASSERT_FALSE(load_settings(store_, dir()));
    EXPECT_FALSE(store_.loaded);
    EXPECT_FALSE(store_.path.has_value());
}

// A save without a path counts as a success, so a store that has not been loaded can be saved
// without an error.
TEST_F(SettingsLoad, SaveWithoutAPathWritesNothing) {
    ASSERT_TRUE(save_settings(store_));
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsLoad, AFailedSaveLeavesThePreviousFile) {
    ASSERT_TRUE(load_settings(store_, dir()));
    // The staged write fails on the file size limit (in a child, since
    // limits are per process).
    EXPECT_TRUE(test::passes_in_child([&] {
        // The record's text is far longer than 16 bytes, so the staged write cannot finish. The
        // lambda returns true when the save reports the failure.
        test::limit_file_size(16);
        store_.settings.record_pulls = true;
        return !save_settings(store_);
    })) << "the save did not report its failure";
    // The old file is complete because the staged one takes its place only after it has been
    // written in full.
    EXPECT_EQ(slurp(file()), kDefaultFile);
    EXPECT_FALSE(fs::exists(dir() / "brindlex-settings.json.tmp"));
}

TEST_F(SettingsLoad, AFileThatCannotBeReadFailsWithoutReplacingIt) {
    fs::create_directories(file());  // examinable, but not readable as text
    // Something exists under the file's name, so this must not be treated as a first start, which
    // would write the defaults there.
    ASSERT_FALSE(load_settings(store_, dir()));
    EXPECT_FALSE(store_.loaded);
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST(SettingsEvent, BroadcastsTheWholeRecord) {
    auto shell = std::make_shared<platform::HeadlessShell>();
    AppSettings s;
    s.overlay_opacity = 0.85;
    s.shared_guild_ids = {"x"};
    ASSERT_TRUE(emit_settings_changed(shell, s));
    auto events = shell->events_named("settings-changed");
    ASSERT_EQ(events.size(), 1u);
    // Compared as compact text, so the order of the keys counts as well as the values.
    EXPECT_EQ(to_json_compact(events[0].payload), to_json_compact(serialize_app_settings(s)));
    EXPECT_EQ(events[0].payload["overlayOpacity"], Json(0.85));

    // The shell's emit now fails with this text, and the caller must get the same message back.
    shell->fail_operation("emit", "window gone");
    auto failed = emit_settings_changed(shell, s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "window gone");
}
