/*
 * Runs the settings start-up task against a headless shell, a settings store and a log watcher,
 * and checks what it leaves on disk, in the store, in the watcher and in the captured log. Each
 * test first puts files in the temporary home and then calls run(), because the task acts on what
 * it finds there. Two tests put a plain file where a folder is needed, to show how far the task
 * gets when the settings or the login item fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "state/settings.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "app/settings_init.hpp"
#include "capture/capture_client.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/headless_shell.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_installation.hpp"

using namespace brindlex;
using namespace brindlex::app;
namespace fs = std::filesystem;

namespace {

using test::LogCapture;

constexpr std::string_view kSettingsTarget = "brindlex_lib::settings";

// The settings file is compared with this text byte for byte, so key order, the two-space indent
// and the missing newline at the end all count. A new setting or a changed default has to be
// entered here too.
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

// ASSERT_TRUE returns from the function it stands in, so this helper must be void, and a failed
// write ends the helper but not the test that called it.
void write_text(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(write_file_durable(path, text));
}

// A file that cannot be read is reported here and then yields empty text, so the caller's own
// comparison still runs.
std::string slurp(const fs::path& path) {
    auto text = read_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

}  // namespace

// ---- Start-up task ---------------------------------------------------------

class SettingsInitTask : public ::testing::Test {
protected:
    fs::path settings_file() const { return home_.data_home() / "com.brindlex.desktop" / "brindlex-settings.json"; }
    fs::path autostart_file() const { return home_.config_home() / "autostart" / "Brindlex.desktop"; }
    // The tests look at the results straight after this call without polling, so the task has to
    // finish its work before it returns.
    void run() { init_settings_task(shell_, store_, watcher_); }

    // Members are built in this order and destroyed in reverse, so the temporary home is set up
    // before the store and the watcher and outlives them.
    test::TestHome home_;
    // As a program the player installed: it keeps the login item in line.
    test::ScopedInstallation installed_{platform::Installation::UpdatePackage};
    LogCapture log_;
    std::shared_ptr<platform::HeadlessShell> shell_ = std::make_shared<platform::HeadlessShell>();
    Shared<SettingsStore> store_ = make_shared_locked<SettingsStore>();
    Shared<watcher::LogWatcher> watcher_ =
        make_shared_locked<watcher::LogWatcher>(make_shared_locked<std::optional<fs::path>>());
};

TEST_F(SettingsInitTask, AFreshStartWritesTheDefaultsAndTheAutostartEntry) {
    run();
    EXPECT_EQ(slurp(settings_file()), kDefaultFile);
    EXPECT_TRUE(store_->lock()->loaded);
    ASSERT_TRUE(fs::exists(autostart_file()));
    // The leading newline ties Exec to the start of a line, and the quote after it requires the
    // program's path to be quoted.
    EXPECT_NE(slurp(autostart_file()).find("\nExec=\""), std::string::npos);
    EXPECT_FALSE(*watcher_->lock()->uploads_paused->lock());
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Settings initialized successfully"));
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Added Brindlex to login startup"));
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Autostart setting applied: true"));
    EXPECT_FALSE(log_.has("INFO", "brindlex_lib", "Restoring paused upload state from settings"));
}

TEST_F(SettingsInitTask, RestoresPausedUploadsQualityAndLaunchAtLogin) {
    // Keys left out of the file are allowed; the three given here each differ from the default.
    write_text(settings_file(), R"({"uploadsPaused": true, "launchAtStartup": false, "recordQuality": "high"})");
    // An entry has to exist beforehand, or its absence after the run would not prove that the task
    // removed it.
    write_text(autostart_file(), "[Desktop Entry]\n");
    // Starting from 1 makes the later 2 evidence that the task carried "high" over from the file.
    capture::lock_capture_preferences()->quality = 1;
    run();
    EXPECT_TRUE(*watcher_->lock()->uploads_paused->lock());
    EXPECT_EQ(capture::lock_capture_preferences()->quality, 2);
    EXPECT_FALSE(capture::capture_arm_wanted().load());
    EXPECT_FALSE(fs::exists(autostart_file()));
    const auto restoring = log_.find("INFO", "brindlex_lib", "Restoring paused upload state from settings");
    const auto paused = log_.find("INFO", "brindlex_lib::log_watcher", "Uploads paused");
    // Both positions must be found before they are compared: npos is the largest value, so a
    // missing "Uploads paused" line would otherwise satisfy the less-than check.
    ASSERT_NE(restoring, std::string::npos) << log_.text();
    ASSERT_NE(paused, std::string::npos) << log_.text();
    EXPECT_LT(restoring, paused);
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Removed Brindlex from login startup"));
    EXPECT_TRUE(log_.has("INFO", "brindlex_lib", "Autostart setting applied: false"));
    // These preferences are shared by the whole process and not rebuilt by the fixture, so the
    // value is put back for the tests that follow.
    capture::lock_capture_preferences()->quality = 1;
}

TEST_F(SettingsInitTask, ASettingsErrorSkipsTheRest) {
    // A plain file takes the name of the settings folder, so the store cannot keep its file there.
    write_text(home_.data_home() / "com.brindlex.desktop", "a file where the folder belongs");
    run();
    EXPECT_FALSE(store_->lock()->loaded);
    EXPECT_FALSE(fs::exists(autostart_file()));
    // Only the fixed front of the message is matched; the error text that follows is left open.
    EXPECT_NE(log_.text().find("ERROR brindlex_lib] Failed to initialize settings: "), std::string::npos)
        << log_.text();
    EXPECT_FALSE(log_.has("INFO", "brindlex_lib", "Settings initialized successfully"));
}

TEST_F(SettingsInitTask, AnAutostartErrorIsLoggedAfterTheSettingsLoaded) {
    // The autostart folder's parent is a file: the entry cannot be written.
    write_text(home_.config_home(), "not a folder");
    run();
    // The settings are loaded before the login item is touched, so a failure there leaves the
    // store loaded.
    EXPECT_TRUE(store_->lock()->loaded);
    EXPECT_NE(log_.text().find("ERROR brindlex_lib] Failed to apply autostart setting: "), std::string::npos)
        << log_.text();
    EXPECT_FALSE(log_.has("INFO", "brindlex_lib", "Added Brindlex to login startup"));
}
