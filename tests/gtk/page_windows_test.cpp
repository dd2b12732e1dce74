// The overlay, settings, upload and update windows with their real pages from
// the embedded page table, in real web views under the served content security
// policy (the CTest entry "gtk", under a virtual display). The page calls
// reach a handler that answers as the program does today; screenshots go to
// the build folder's test artefacts.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>

#include "app/windows.hpp"
#include "core/fs.hpp"
#include "core/minisign.hpp"
#include "gtk_test_support.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_table.hpp"
#include "platform/paths.hpp"
#include "support/scoped_env.hpp"

#if BRINDLEX_HAVE_PAGES

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;
using gtktest::artifact_dir;
using gtktest::pump_for;
using gtktest::pinned_to;
using gtktest::pump_until;
using gtktest::screen_geometry;
using gtktest::ScreenGeometry;

const Json kSettingsRecord = Json::parse(R"({
  "autoUploadEnabled": true, "liveAnalysisEnabled": false, "autoAnalyzeMplus": true, "postPullCoaching": true,
  "showInfoPostPullCards": false, "recordPulls": false, "recordMythicPlusFullRun": true, "recordQuality": "balanced",
  "uploadsPaused": false, "uploadPrivacy": "private", "sharedGuildIds": [], "wowDirectory": null,
  "launchAtStartup": true, "notificationsEnabled": true, "notifyOnRunComplete": true, "notifyOnUploadSuccess": true,
  "notifyOnUploadFailure": true, "showPostSessionPopup": true, "overlayOpacity": 0.4, "showBossCheatSheet": true,
  "bossCheatSheetAutoHide": true, "bossCheatSheetRole": "dps", "minimizeToTray": false, "closeToTray": true,
  "foreverLiveSending": true, "foreverLiveAvailable": false
})");

// A coaching card as the native side sends it after a pull, with a saved
// replay of that pull.
const Json kCoachingCard = Json::parse(R"({
  "reportId": "live-42", "fightId": "fight-7", "playerName": "Brindle", "playerGuid": "Player-1-0A",
  "bossName": "Sikran", "pullNumber": 3, "attemptLabel": null, "headline": "Two things cost this pull",
  "reportUrl": "https://brindlex.example/report/live-42/", "fightUrl": null, "pullEndedAtMs": 1,
  "localReplay": {"sessionId": "live-42", "encounterIdx": 3, "fightId": "fight-7", "fightTimeMs": 12000},
  "findings": [
    {"severity": "high", "title": "Dodge Phase Blade", "action": "Step sideways as the cast starts",
     "evidence": "Hit 3 times", "delta": "Improved", "deltaNote": "One fewer than pull 2"},
    {"severity": "medium", "title": "Interrupt Shattering Sweep", "action": "Kick the second cast", "delta": "still open"}
  ],
  "peerComparison": null
})");

class PageWindowsTest : public ::testing::Test {
protected:
    struct Call {
        std::string window;
        std::string name;
        Json args;
    };

    void SetUp() override {
        if (!gtk_display_ready()) GTEST_SKIP() << "no display";
        auto assets = AssetServer::start();
        ASSERT_TRUE(assets);
        assets_ = std::move(assets).value();
        auto built = build_app_context(embedded_page_table(), assets_->origin());
        ASSERT_TRUE(built) << built.error().full();
        context_ = std::move(built).value();
        context_.recording = recording_;

        DesktopShellOptions options;
        options.assets = assets_;
        options.web_data_dir = dir_.path() / "web";
        options.console_to_stdout = true;
        options.launcher = [](std::string_view) -> Status { return ok(); };
        options.on_page_served = served_.recorder();
        // The overlay shows once its page has painted, never because a time
        // limit passed on a busy machine.
        options.page_load_limit = options.first_paint_limit = std::chrono::minutes(10);
        shell_ = std::make_shared<GtkShell>(context_, std::move(options));
        shell_->set_page_call_handler([this](std::string name, Json args, std::string window, PageAnswer answer) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                calls_.push_back({window, name, args});
            }
            if (held_.count(name) != 0) {
                waiting_.emplace_back(name, std::move(answer));
                return;
            }
            auto it = answers_.find(name);
            if (it != answers_.end()) {
                answer(true, it->second);
            } else {
                // What every command not built yet answers.
                answer(false, Json(fmt::format("Command {} is not available in this build yet", name)));
            }
        });
    }

    void TearDown() override {
        if (!shell_) return;
        gtktest::destroy_windows(*shell_);
        shell_.reset();
    }

    // Opens the window and waits until its page has loaded from the page origin.
    // The window as the program opens it (app/windows).
    void open(app::WindowKind kind) {
        const app::WindowKindInfo& w = app::window_kind_info(kind);
        ASSERT_TRUE(shell_->create_window(app::window_spec(kind)));
        WebKitWebView* view = shell_->web_view(w.label);
        const std::string uri = "brindlex://localhost/" + std::string(w.page);
        ASSERT_TRUE(pump_until([&] {
            const char* now = webkit_web_view_get_uri(view);
            return now != nullptr && uri == now && !webkit_web_view_is_loading(view);
        })) << w.label;
    }

    // Opens the declared overlay window, which shows itself once its page is ready.
    void open_overlay() {
        ASSERT_EQ(context_.windows.size(), 1u);
        ASSERT_TRUE(shell_->create_window(context_.windows.front()));
        // Declared hidden, without frame, above others, kept off the taskbar.
        EXPECT_EQ(shell_->is_window_visible("overlay").value_or(true), false);
        GtkWindow* window = shell_->gtk_window("overlay");
        EXPECT_FALSE(gtk_window_get_decorated(window));
        EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
        WebKitWebView* view = shell_->web_view("overlay");
        // A new web process under a busy machine may take long to load its page.
        ASSERT_TRUE(pump_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string_view(uri) == "brindlex://localhost/overlay.html" &&
                   !webkit_web_view_is_loading(view);
        }, 60s));
        ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("overlay").value_or(false); }, 60s));
    }

    // The JSON value of `expression` evaluated in the window's page.
    Json eval(std::string_view label, const std::string& expression) {
        return gtktest::eval_in_page(shell_->web_view(label), expression);
    }

    // Waits until `expression` is true in the window's page (a busy machine
    // may take long to get there).
    bool until(std::string_view label, const std::string& expression) {
        return pump_until([&] { return eval(label, expression) == Json(true); }, 60s);
    }

    // The calls of `name` wait for their answers until `release(name)`.
    void hold(const std::string& name) { held_.insert(name); }
    void release(const std::string& name) {
        held_.erase(name);
        auto waiting = std::move(waiting_);
        for (auto& [command, answer] : waiting) {
            if (command == name) {
                answer(true, answers_.at(name));
            } else {
                waiting_.emplace_back(command, std::move(answer));
            }
        }
    }

    std::vector<Call> calls_of(std::string_view name) {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<Call> out;
        for (const auto& c : calls_) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }

    std::optional<PageResponse> served(const std::string& uri) { return served_.get(uri); }

    // Signed in, the game running, its log watched and idle; the overlay at 40 %.
    void answer_signed_in_in_game() {
        answers_["get_settings"] = Json{{"overlayOpacity", 0.4}, {"showPostSessionPopup", true}};
        answers_["get_auth_state"] = Json{{"is_authenticated", true}};
        answers_["is_wow_running"] = true;
        answers_["auto_start_log_watching"] =
            Json{{"flavor", "retail"}, {"displayName", "Retail"}, {"logPath", "/tmp/Logs/WoWCombatLog.txt"}};
        answers_["get_watcher_status"] = Json{{"state", "idle"}, {"isPaused", false}, {"hasAdvancedLogging", true}};
    }

    // What the screen shows of the overlay once its page is on screen (an
    // unpainted window shows black on this display) and the screen holds still.
    gtktest::Picture still_screen() {
        GtkWindow* window = shell_->gtk_window("overlay");
        const auto screen = [&] {
            const ScreenGeometry at = screen_geometry(window);
            return gtktest::Picture::from_screen(at.x, at.y, at.width, at.height);
        };
        const auto painted = [](const gtktest::Picture& p) {
            return p.share(4, 4, p.width() - 8, p.height() - 8,
                           [](gtktest::Picture::Rgba c) { return std::max({c.r, c.g, c.b}) >= 6; }) > 0.95;
        };
        gtktest::Picture last = screen();
        pump_until([&] {
            pump_for(150ms);
            gtktest::Picture now = screen();
            const bool still = painted(now) && now.same_pixels(last);
            last = std::move(now);
            return still;
        });
        return last;
    }

    // Whether `screen`, the overlay as the screen shows it, shows the page as
    // it stands (its snapshot) drawn at `opacity`, over the status bar away
    // from the window's rounded corners: each colour within 3 of the page's.
    ::testing::AssertionResult screen_shows_the_status_bar_at(const gtktest::Picture& screen, double opacity) {
        const auto png = artifact_dir() / "overlay-page.png";
        if (!shell_->snapshot_png("overlay", png)) return ::testing::AssertionFailure() << "no snapshot of the page";
        const auto page = gtktest::Picture::from_png(png);
        const Json bar = eval("overlay", "(() => { const r = document.getElementById('status-bar')"
                                         ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
        if (!bar.is_array()) return ::testing::AssertionFailure() << "no status bar: " << bar;
        const int left = int(bar[0].get<double>()) + 12;
        const int top = int(bar[1].get<double>()) + 2;
        const int right = std::min({int(bar[0].get<double>() + bar[2].get<double>()) - 12, screen.width(), page.width()});
        const int bottom = std::min({int(bar[1].get<double>() + bar[3].get<double>()) - 2, screen.height(), page.height()});
        long differing = 0;
        const auto near = [opacity](int shown, int drawn) { return std::abs(shown - drawn * opacity) <= 3; };
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                const auto a = screen.at(x, y);
                const auto b = page.at(x, y);
                if (!near(a.r, b.r) || !near(a.g, b.g) || !near(a.b, b.b)) ++differing;
            }
        }
        if (right <= left || bottom <= top) return ::testing::AssertionFailure() << "an empty status bar: " << bar;
        if (differing == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << differing << " pixels of the status bar differ from the page's own "
                                             << "(overlay-page.png) at " << opacity;
    }

    void snapshot(std::string_view label, std::string_view file = {}) {
        pump_for(300ms);
        const auto png = artifact_dir() / (std::string(file.empty() ? label : file) + ".png");
        ASSERT_TRUE(shell_->snapshot_png(label, png));
        EXPECT_GT(std::filesystem::file_size(png), 1000u);
    }

    TempDir dir_{"brindlex-page-windows"};
    std::shared_ptr<AssetServer> assets_;
    // What the program tells the pages of recording in this run.
    PageRecording recording_{false, "Recording needs an X11 display (XWayland on a Wayland desktop), and this "
                                    "session has none."};
    AppContext context_;
    std::shared_ptr<GtkShell> shell_;
    // Commands answered with a value; everything else is not built yet.
    std::map<std::string, Json, std::less<>> answers_;
    std::set<std::string> held_;
    std::vector<std::pair<std::string, PageAnswer>> waiting_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    gtktest::ServedPages served_;
};

TEST_F(PageWindowsTest, OverlaySignedInShowsItsStatusBarAt360x64) {
    answers_["get_settings"] = Json{{"overlayOpacity", 1.0}, {"showPostSessionPopup", true}};
    answers_["get_auth_state"] = Json{{"is_authenticated", true}};
    answers_["is_wow_running"] = true;
    answers_["auto_start_log_watching"] =
        Json{{"flavor", "retail"}, {"displayName", "Retail"}, {"logPath", "/tmp/Logs/WoWCombatLog.txt"}};
    answers_["get_watcher_status"] = Json{{"state", "raid"}, {"zoneName", "Nerub-ar Palace"},
                                          {"currentEncounter", "Queen Ansurek"}, {"lineCount", 48213},
                                          {"liveStreaming", true}, {"isPaused", false}, {"hasAdvancedLogging", true}};
    open_overlay();
    auto response = served("brindlex://localhost/overlay.html");
    ASSERT_TRUE(response);
    EXPECT_NE(response->header("Content-Security-Policy"), nullptr);

    // The page sizes its window to its status bar, and the user cannot resize it.
    GtkWindow* window = shell_->gtk_window("overlay");
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window) == ScreenGeometry{20, 20, 360, 64}; }, 10s))
        << screen_geometry(window);
    EXPECT_TRUE(pinned_to(window, 360, 64));
    ASSERT_TRUE(until("overlay", "document.getElementById('status-primary').textContent === 'Streaming'"));
    EXPECT_EQ(eval("overlay", R"({
        secondary: document.getElementById('status-secondary').textContent,
        statusBar: getComputedStyle(document.getElementById('status-bar')).display,
        login: getComputedStyle(document.getElementById('login-screen')).display,
        platform: document.documentElement.dataset.platform,
        capture: getComputedStyle(document.getElementById('capture-indicator')).display,
        close: document.getElementById('close-button').title,
    })"),
              (Json{{"secondary", "Nerub-ar Palace - Queen Ansurek \u00b7 48.2K lines"},
                    {"statusBar", "flex"},
                    {"login", "none"},
                    {"platform", "linux"},
                    {"capture", "none"},
                    {"close", "Minimize to system tray"}}));
    // Shown without taking the focus from the running game.
    EXPECT_TRUE(calls_of("show_overlay_passive").empty());
    snapshot("overlay");
}

// In game the overlay is drawn at the chosen opacity, cut to the overlay's
// column with its rounded corners: every panel must lie inside it.
// What the X server shows (not a page snapshot, which draws everything) is
// read where each panel stands.
TEST_F(PageWindowsTest, OverlayInGameDrawsEachPanelOnScreen) {
    answer_signed_in_in_game();
    answers_["show_overlay_passive"] = true;
    gtktest::fake_pointer_to(900, 900);  // away from the overlay: it stays at 40 %
    open_overlay();
    // The window draws the page at 40 %.
    ASSERT_TRUE(pump_until([&] { return std::abs(gtk_widget_get_opacity(GTK_WIDGET(shell_->web_view("overlay"))) - 0.4) < 0.01; }));
    GtkWindow* window = shell_->gtk_window("overlay");

    // The column is blue-grey; the error panel is red and the toast amber,
    // so their pixels show whether they are drawn, whatever lies under them.
    using Rgba = gtktest::Picture::Rgba;
    const auto lit = [](Rgba p) { return std::max({p.r, p.g, p.b}) >= 6; };
    const auto warm = [](Rgba p) { return p.r >= p.b + 4; };
    struct Step {
        std::string panel;
        std::string event;
        Json payload;
        std::function<bool(Rgba)> drawn;
    };
    const std::vector<Step> steps = {
        {"error-panel", "advanced-logging-required",
         Json{{"message", "Advanced combat logging required"}, {"dungeonName", "Ara-Kara, City of Echoes"}}, warm},
        {"warning-toast", "upload-failed", Json{{"instanceName", "Nerub-ar Palace"}, {"queuedForRetry", true}}, warm},
        {"post-session-popup", "brindlex-event",
         Json{{"type", "raid_session_ended"}, {"sessionId", "s1"}, {"finalReportId", "rep-1"}, {"encounterCount", 3},
              {"zoneName", "Nerub-ar Palace"}, {"timestampMs", 1}},
         lit},
        {"activity-log-panel", "", nullptr, lit},
        {"coaching-card", "post-pull-findings", kCoachingCard, lit},
    };
    for (const auto& step : steps) {
        if (step.event.empty()) {
            eval("overlay", "document.getElementById('activity-log-button').click()");
        } else {
            ASSERT_TRUE(shell_->emit(step.event, step.payload));
        }
        const std::string panel = "document.getElementById('" + step.panel + "')";
        ASSERT_TRUE(until("overlay", panel + ".classList.contains('visible')")) << step.panel;
        // The window grows to hold the column (the page measures it).
        ASSERT_TRUE(until("overlay", "Math.abs(window.innerHeight - document.getElementById('overlay-container')"
                                     ".getBoundingClientRect().height - 4) <= 1"))
            << step.panel;
        const auto rect = [&](const std::string& element) {
            return eval("overlay", "(() => { const r = " + element +
                                       ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()");
        };
        const Json box = rect(panel);
        const Json column = rect("document.getElementById('overlay-container')");
        ASSERT_TRUE(box.is_array() && column.is_array()) << box << column;
        // Drawn where it stands: an unpainted part of a transparent window
        // shows black on this display. The page paints a moment after the
        // window has its size: the screen is read until the column is drawn.
        const auto share_in = [&](const gtktest::Picture& picture, const Json& r, const std::function<bool(Rgba)>& test) {
            return picture.share(int(r[0].get<double>()) + 3, int(r[1].get<double>()) + 3,
                                 int(r[2].get<double>()) - 6, int(r[3].get<double>()) - 6, test);
        };
        std::optional<gtktest::Picture> screen;
        ScreenGeometry at;
        pump_until([&] {
            at = screen_geometry(window);
            screen = gtktest::Picture::from_screen(at.x, at.y, at.width, at.height);
            return screen->valid() && share_in(*screen, column, lit) > 0.95;
        }, 10s);
        ASSERT_TRUE(screen && screen->valid());
        EXPECT_TRUE(screen->save(artifact_dir() / ("overlay-in-game-" + step.panel + ".png")));
        EXPECT_GT(share_in(*screen, box, step.drawn), 0.9) << step.panel << " at " << box << " in " << at;
    }
}

// In game, with the pointer away, the overlay is dimmed; every status must
// show whole, as the page draws it, however the overlay came up: shown by
// its page, raised by the native side as the program starts with the game
// running (before its page has loaded), or signed in while the game runs.
// Each way ends with the start's statuses growing on a shown, dimmed
// overlay ("Looking for WoW", then "Waiting for instance", which WebKit once
// repainted only where the shorter text had stood: "Waiting for ir").
// Then a status that changes there must replace the old text on screen,
// exactly as the first paint of the same status showed it: the page's own
// pixels were once drawn at 40 %, and WebKit, drawing without the GPU,
// merged each repainted part over the old pixels ("Streaming" over
// "Logging"; the corners grew more opaque with every repaint of the status
// bar).
TEST_F(PageWindowsTest, TheDimmedOverlayShowsAChangedStatusAsItsFirstPaintShowedIt) {
    const Json streaming = Json{{"state", "raid"}, {"zoneName", "Nerub-ar Palace"}, {"currentEncounter", "Queen Ansurek"},
                                {"lineCount", 48213}, {"liveStreaming", true}, {"isPaused", false},
                                {"hasAdvancedLogging", true}};
    const Json logging = Json{{"state", "idle"}, {"isPaused", false}, {"hasAdvancedLogging", true}};
    using Rgba = gtktest::Picture::Rgba;
    const auto lit = [](Rgba c) { return std::max({c.r, c.g, c.b}) >= 6; };
    const auto primary_is = [&](const char* text) {
        return until("overlay", std::string("document.getElementById('status-primary').textContent === '") + text + "'");
    };
    const auto secondary_is = [&](const char* text) {
        return until("overlay", std::string("document.getElementById('status-secondary').textContent === '") + text + "'");
    };
    const auto dimmed = [&] {
        return pump_until([&] { return std::abs(gtk_widget_get_opacity(GTK_WIDGET(shell_->web_view("overlay"))) - 0.4) < 0.01; });
    };
    // The raise and the sign-in hold the watch's answers until the start's
    // first status is on screen, then let the longer one come.
    const auto hold_the_watch = [&] {
        hold("auto_start_log_watching");
        hold("get_watcher_status");
    };
    const auto on_screen_then_release_the_watch = [&] {
        if (!secondary_is("Looking for WoW") || !dimmed()) return false;
        still_screen();
        release("auto_start_log_watching");
        release("get_watcher_status");
        return primary_is("Logging") && secondary_is("Waiting for instance");
    };
    // Each way brings the overlay up, dimmed, to the watcher's status.
    struct Route {
        const char* name;
        const char* file;  // of its pictures
        Json status;  // the watcher's status once watching
        Json other;   // the status it changes to and back from
        std::function<bool()> come_up;
    };
    const std::vector<Route> routes = {
        {"shown by its page", "overlay-dimmed", streaming, logging,
         [&] {
             open_overlay();
             return primary_is("Streaming");
         }},
        {"raised as the program starts", "overlay-dimmed-raised", logging, streaming,
         [&] {
             hold_the_watch();
             // Asked to show while its page loads, the window waits for the
             // load; mapped, it is unseen until its page has painted.
             struct Mapped {
                 bool seen = false;
                 double opacity = -1;
             } mapped;
             EXPECT_TRUE(shell_->create_window(context_.windows.front()));
             GtkWindow* window = shell_->gtk_window("overlay");
             g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                 auto* m = static_cast<Mapped*>(p);
                 m->seen = true;
                 m->opacity = gtk_widget_get_opacity(w);
                 return FALSE;
             }), &mapped);
             EXPECT_TRUE(webkit_web_view_is_loading(shell_->web_view("overlay")));
             EXPECT_TRUE(shell_->show_window("overlay"));
             EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window))) << "shown before its page had loaded";
             const bool up = pump_until([&] { return gtk_widget_get_opacity(GTK_WIDGET(window)) == 1.0; }, 60s);
             g_signal_handlers_disconnect_by_data(window, &mapped);
             EXPECT_TRUE(mapped.seen);
             EXPECT_EQ(mapped.opacity, 0.0);
             return up && on_screen_then_release_the_watch();
         }},
        {"signed in while the game runs", "overlay-dimmed-signed-in", logging, streaming,
         [&] {
             hold_the_watch();
             answers_["get_auth_state"] = Json{{"is_authenticated", false}};
             answers_["authenticate"] = true;
             open_overlay();
             if (!until("overlay", "document.getElementById('login-screen').classList.contains('visible')")) return false;
             eval("overlay", "document.getElementById('login-button').click()");
             return on_screen_then_release_the_watch();
         }},
    };
    gtktest::fake_pointer_to(900, 900);  // away from the overlay
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        answer_signed_in_in_game();
        answers_["get_watcher_status"] = route.status;
        ASSERT_TRUE(route.come_up());
        ASSERT_TRUE(dimmed());
        // The screen shows the page as it stands (once it has painted it).
        gtktest::Picture first = still_screen();
        ::testing::AssertionResult whole = ::testing::AssertionFailure();
        pump_until([&] {
            first = still_screen();
            whole = screen_shows_the_status_bar_at(first, 0.4);
            return bool(whole);
        }, 60s);
        EXPECT_TRUE(whole);
        EXPECT_TRUE(first.save(artifact_dir() / (std::string(route.file) + "-first.png")));
        EXPECT_GT(first.share(4, 4, first.width() - 8, first.height() - 8, lit), 0.95);
        // Dimmed: no pixel as bright as the status text at full opacity.
        EXPECT_EQ(first.share(0, 0, first.width(), first.height(), [](Rgba p) { return std::max({p.r, p.g, p.b}) > 120; }),
                  0.0);

        // Another status, then the first again, all while dimmed.
        const std::string primary = eval("overlay", "document.getElementById('status-primary').textContent").get<std::string>();
        answers_["get_watcher_status"] = route.other;
        ASSERT_TRUE(until("overlay", "document.getElementById('status-primary').textContent !== '" + primary + "'"));
        answers_["get_watcher_status"] = route.status;
        ASSERT_TRUE(primary_is(primary.c_str()));
        gtktest::Picture again = still_screen();
        EXPECT_TRUE(pump_until([&] {
            again = still_screen();
            return again.same_pixels(first);
        }, 60s)) << "see " << route.file << "-first.png and -again.png";
        EXPECT_TRUE(again.save(artifact_dir() / (std::string(route.file) + "-again.png")));
        gtktest::destroy_windows(*shell_);
    }
}

// A coaching card arriving after a pull: the overlay draws it under its
// status bar and grows to 500 wide; Linux records no video, so the card
// offers no replay.
TEST_F(PageWindowsTest, OverlayShowsThePostPullCoachingCardAt500Wide) {
    answers_["get_settings"] = Json{{"overlayOpacity", 1.0}, {"showPostSessionPopup", true}};
    answers_["get_auth_state"] = Json{{"is_authenticated", true}};
    answers_["is_wow_running"] = false;
    answers_["get_watcher_status"] = Json{{"state", "idle"}, {"isPaused", false}, {"hasAdvancedLogging", true}};
    answers_["show_overlay_passive"] = true;
    open_overlay();
    GtkWindow* window = shell_->gtk_window("overlay");
    ASSERT_TRUE(pump_until([&] { return screen_geometry(window).width == 360; }, 10s)) << screen_geometry(window);

    ASSERT_TRUE(shell_->emit("post-pull-findings", kCoachingCard));
    ASSERT_TRUE(until("overlay", "document.getElementById('coaching-card').classList.contains('visible')"));
    ASSERT_TRUE(until("overlay", "Math.abs(window.innerHeight - document.getElementById('overlay-container')"
                                 ".getBoundingClientRect().height - 4) <= 1"));
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window).width == 500; }, 10s)) << screen_geometry(window);
    EXPECT_EQ(eval("overlay", R"({
        kicker: document.getElementById('card-kicker').textContent,
        title: document.getElementById('card-title').textContent,
        findings: Array.from(document.querySelectorAll('#card-findings .finding-title'), (t) => t.textContent),
        chips: Array.from(document.querySelectorAll('#card-findings .chip'), (c) => c.textContent),
        count: document.getElementById('card-count').textContent,
        replay: getComputedStyle(document.getElementById('card-replay')).display,
        breakdown: getComputedStyle(document.getElementById('card-breakdown')).display !== 'none',
    })"),
              (Json{{"kicker", "Next pull | Brindle | Pull 3"},
                    {"title", "Sikran"},
                    {"findings", {"Dodge Phase Blade", "Interrupt Shattering Sweep"}},
                    {"chips", {"High", "IMPROVING", "Medium", "STILL OPEN"}},
                    {"count", "1 / 1"},
                    {"replay", "none"},
                    {"breakdown", true}}));
    snapshot("overlay", "overlay-coaching-card");

    // Dismissed: back to the status bar alone.
    eval("overlay", "document.getElementById('card-dismiss').click()");
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window) == ScreenGeometry{20, 20, 360, 64}; }, 10s))
        << screen_geometry(window);
}

// The overlay shows itself once its page is ready: it maps at its page's
// size, unseen (opacity 0), and becomes visible once the page has painted, so
// no black box flashes over the game before the page draws.
TEST_F(PageWindowsTest, TheOverlayBecomesVisibleOnlyOnceItsPageHasPainted) {
    answer_signed_in_in_game();
    ASSERT_TRUE(shell_->create_window(context_.windows.front()));
    GtkWindow* window = shell_->gtk_window("overlay");
    struct Mapped {
        bool seen = false;
        double opacity = -1;
        ScreenGeometry at;
    } mapped;
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
        auto* m = static_cast<Mapped*>(p);
        if (m->seen) return FALSE;
        m->seen = true;
        m->opacity = gtk_widget_get_opacity(w);
        m->at = screen_geometry(GTK_WINDOW(w));
        return FALSE;
    }), &mapped);
    // A new web process under a busy machine may take long to load its page.
    ASSERT_TRUE(pump_until([&] { return mapped.seen; }, 60s));
    EXPECT_EQ(mapped.opacity, 0.0);
    EXPECT_EQ(mapped.at, (ScreenGeometry{20, 20, 360, 64}));

    // The moment it becomes visible, the screen shows the page's status bar.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_opacity(GTK_WIDGET(window)) == 1.0; }, 60s));
    const ScreenGeometry at = screen_geometry(window);
    const auto screen = gtktest::Picture::from_screen(at.x, at.y, at.width, at.height);
    ASSERT_TRUE(screen.valid());
    EXPECT_TRUE(screen.save(artifact_dir() / "overlay-first-visible.png"));
    EXPECT_GT(screen.share(4, 4, at.width - 8, 50,
                           [](gtktest::Picture::Rgba p) { return std::max({p.r, p.g, p.b}) >= 6; }),
              0.95);
    // Shown again after a hide: visible at once, the page has painted before.
    ASSERT_TRUE(shell_->hide_window("overlay"));
    ASSERT_TRUE(shell_->show_window("overlay"));
    EXPECT_EQ(gtk_widget_get_opacity(GTK_WIDGET(window)), 1.0);
}

TEST_F(PageWindowsTest, OverlaySignedOutShowsTheLoginScreen) {
    // Nothing has landed: get_auth_state fails too, which reads as signed out.
    answers_["get_settings"] = Json::object();
    open_overlay();
    GtkWindow* window = shell_->gtk_window("overlay");
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window) == ScreenGeometry{20, 20, 360, 138}; }, 10s))
        << screen_geometry(window);
    EXPECT_EQ(eval("overlay", R"({
        login: getComputedStyle(document.getElementById('login-screen')).display,
        button: document.getElementById('login-button').textContent,
    })"),
              (Json{{"login", "flex"}, {"button", "Login with Battle.net"}}));
    // The login button: the command's failure brings the button back.
    eval("overlay", "document.getElementById('login-button').click()");
    ASSERT_TRUE(pump_until([&] { return !calls_of("authenticate").empty(); }));
    EXPECT_TRUE(until("overlay", "!document.getElementById('login-button').disabled"));
    snapshot("overlay", "overlay-login");
}

TEST_F(PageWindowsTest, SettingsWindowDrawsTheStoredSettingsAndWritesAChange) {
    answers_["get_settings"] = kSettingsRecord;
    answers_["update_setting"] = nullptr;
    open(app::WindowKind::Settings);
    ASSERT_TRUE(until("settings", "document.getElementById('app-version').textContent === 'v2.6.3'"));
    ASSERT_TRUE(until("settings",
                      "document.querySelector('input[data-setting=\"closeToTray\"]').checked === true"));
    auto response = served("brindlex://localhost/settings.html");
    ASSERT_TRUE(response);
    const std::string* csp = response->header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    EXPECT_NE(csp->find("style-src 'self' 'unsafe-inline';"), std::string::npos) << *csp;

    // The style sheet and the platform layer apply: this is Linux, so no recording.
    EXPECT_EQ(eval("settings", R"({
        platform: document.documentElement.dataset.platform,
        recording: getComputedStyle(document.querySelector('section[data-requires-recording]')).display,
        note: getComputedStyle(document.querySelector('section[data-recording-note]')).display,
        sectionRadius: getComputedStyle(document.querySelector('section')).borderTopLeftRadius,
        launch: document.querySelector('[data-row="launchAtStartup"] .row-title').textContent,
        opacity: document.getElementById('opacity-value').textContent,
        onTrack: getComputedStyle(document.querySelector('input[data-setting="autoUploadEnabled"] + .track')).backgroundColor,
    })"),
              (Json{{"platform", "linux"},
                    {"recording", "none"},
                    {"note", "block"},
                    {"sectionRadius", "10px"},
                    {"launch", "Launch at login"},
                    {"opacity", "40%"},
                    {"onTrack", "rgb(108, 124, 255)"}}));

    // A click writes through the real bridge; a broadcast redraws.
    eval("settings", "document.querySelector('input[data-setting=\"closeToTray\"]').click()");
    ASSERT_TRUE(pump_until([&] { return !calls_of("update_setting").empty(); }));
    const Call write = calls_of("update_setting").front();
    EXPECT_EQ(write.window, "settings");
    EXPECT_EQ(write.args, (Json{{"key", "closeToTray"}, {"value", "false"}}));
    Json changed = kSettingsRecord;
    changed["closeToTray"] = false;
    changed["overlayOpacity"] = 0.75;
    ASSERT_TRUE(shell_->emit("settings-changed", changed));
    ASSERT_TRUE(until("settings", "document.getElementById('opacity-value').textContent === '75%'"));
    EXPECT_EQ(eval("settings", "document.querySelector('input[data-setting=\"closeToTray\"]').checked"), Json(false));
    snapshot("settings");
}

// A run that can record: the pages offer recording as they do on Windows.
class RecordingPageWindowsTest : public PageWindowsTest {
protected:
    void SetUp() override {
        recording_ = PageRecording{true, ""};
        PageWindowsTest::SetUp();
    }
};

TEST_F(RecordingPageWindowsTest, TheSettingsAndTheOverlayOfferRecording) {
    answers_["get_settings"] = kSettingsRecord;
    answers_["recording_readiness"] = Json{{"enabled", true}, {"captureRequested", true}, {"finalizing", false},
                                           {"status", nullptr}, {"issue", nullptr}};
    open(app::WindowKind::Settings);
    ASSERT_TRUE(until("settings", "document.getElementById('replay-status-title').textContent === "
                                  "'Getting Replay ready'"));
    EXPECT_EQ(eval("settings", R"({
        recording: getComputedStyle(document.querySelector('section[data-requires-recording]')).display,
        note: getComputedStyle(document.querySelector('section[data-recording-note]')).display,
        supported: window.BrindlexPlatform.recordingSupported,
    })"),
              (Json{{"recording", "block"}, {"note", "none"}, {"supported", true}}));
    snapshot("settings", "settings-recording");

    answer_signed_in_in_game();
    open_overlay();
    ASSERT_TRUE(until("overlay", "document.getElementById('capture-indicator').getAttribute('data-state') === "
                                 "'preparing'"));
    EXPECT_NE(eval("overlay", "getComputedStyle(document.getElementById('capture-indicator')).display"), Json("none"));
}

TEST_F(PageWindowsTest, UploadWindowRunsItsInlineScriptAndStyleUnderThePolicy) {
    answers_["get_settings"] = kSettingsRecord;
    open(app::WindowKind::Upload);
    // The inline script ran (allowed by its hash) and asked for the settings.
    ASSERT_TRUE(pump_until([&] { return !calls_of("get_settings").empty(); }));
    EXPECT_EQ(calls_of("get_settings").front().window, "upload");
    auto response = served("brindlex://localhost/upload.html");
    ASSERT_TRUE(response);
    const std::string* csp = response->header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    EXPECT_NE(csp->find("'nonce-"), std::string::npos) << *csp;
    EXPECT_EQ(eval("upload", R"({
        title: document.title,
        cardRadius: getComputedStyle(document.getElementById('upload-card')).borderTopLeftRadius,
        styles: Array.from(document.querySelectorAll('style')).map((s) => s.nonce !== ''),
        adoptedSheets: document.adoptedStyleSheets.length,
        uploadDisabled: document.getElementById('upload-button').disabled,
        dropZone: document.querySelector('#drop-zone .drop-title').textContent,
    })"),
              (Json{{"title", "Upload Combat Log - Brindlex"},
                    {"cardRadius", "12px"},
                    {"styles", Json::array({true})},
                    {"adoptedSheets", 1},
                    {"uploadDisabled", true},
                    {"dropZone", "Drop combat log here"}}));

    // A dropped log that the program cannot read yet says so.
    ASSERT_TRUE(shell_->emit("brindlex://drag-drop", Json{{"paths", Json::array({"/logs/WoWCombatLog.txt"})}}));
    ASSERT_TRUE(until("upload", "!document.getElementById('error').hidden"));
    EXPECT_EQ(eval("upload", "document.getElementById('error').textContent"),
              Json("Failed to read file: Command analyze_log_file is not available in this build yet"));
    ASSERT_EQ(calls_of("analyze_log_file").size(), 1u);
    EXPECT_EQ(calls_of("analyze_log_file").front().args, (Json{{"filePath", "/logs/WoWCombatLog.txt"}}));
    snapshot("upload");
}

TEST_F(PageWindowsTest, UpdateWindowOffersAnUpdateAndFollowsTheDownload) {
    answers_["check_for_updates_detailed"] =
        Json{{"available", true}, {"version", "2.7.0"}, {"notes", "Faster uploads."}, {"current_version", "2.6.3"}};
    open(app::WindowKind::Update);
    ASSERT_TRUE(until("update", "!document.getElementById('state-available').hidden"));
    EXPECT_EQ(eval("update", R"({
        title: document.getElementById('title').textContent,
        version: document.getElementById('version-line').textContent,
        notes: document.getElementById('release-notes').textContent,
    })"),
              (Json{{"title", "Update Available"}, {"version", "v2.6.3 → v2.7.0"}, {"notes", "Faster uploads."}}));
    snapshot("update");

    // The download is not built yet: the page shows its error.
    eval("update", "document.getElementById('download').click()");
    ASSERT_TRUE(until("update", "!document.getElementById('state-error').hidden"));
    EXPECT_EQ(eval("update", "document.getElementById('error-text').textContent"),
              Json("Command download_and_install_update is not available in this build yet"));

    // Progress events from the native side fill the downloading state.
    eval("update", "document.getElementById('try-again').click()");
    ASSERT_TRUE(until("update", "!document.getElementById('state-available').hidden"));
    answers_["download_and_install_update"] = nullptr;
    eval("update", "document.getElementById('download').click()");
    ASSERT_TRUE(until("update", "!document.getElementById('state-downloading').hidden"));
    ASSERT_TRUE(shell_->emit("update-progress", Json{{"progress", 1572864}, {"total", 3145728}}));
    ASSERT_TRUE(until("update", "document.getElementById('download-percent').textContent === '50%'"));
    EXPECT_EQ(eval("update", "document.getElementById('download-size').textContent"), Json("1.5 MB / 3 MB"));
    ASSERT_TRUE(shell_->emit("update-ready", nullptr));
    ASSERT_TRUE(until("update", "!document.getElementById('state-ready').hidden"));
}

TEST_F(PageWindowsTest, UpdateWindowWithoutAnUpdateClosesItself) {
    answers_["check_for_updates_detailed"] =
        Json{{"available", false}, {"version", "2.6.3"}, {"notes", nullptr}, {"current_version", "2.6.3"}};
    open(app::WindowKind::Update);
    ASSERT_TRUE(until("update", "!document.getElementById('state-up-to-date').hidden"));
    EXPECT_TRUE(shell_->window_exists("update"));
    ASSERT_TRUE(pump_until([&] { return !shell_->window_exists("update"); }, 10s));
}

// The replay window on its library in a data folder of its own: the page's
// modules load under the served policy, a WebM of the recordings folder plays
// through the loopback asset server, and the thumbnail worker reads a frame's
// pixels back from a canvas (the server's CORS answer keeps it untainted).
class ReplayWindowTest : public PageWindowsTest {
protected:
    void SetUp() override {
        recordings_ = data_.path() / "Brindlex" / "recordings";
        std::filesystem::create_directories(recordings_);
        for (const char* file : {"red.webm", "blue.webm"}) {
            std::filesystem::copy_file(std::filesystem::path(BRINDLEX_SOURCE_DIR) / "tests/renderer/fixtures/media" / file,
                                       recordings_ / file);
        }
        PageWindowsTest::SetUp();
    }

    // The window as the native side will open it: "replay", 1280 x 820.
    void open_replay() {
        WindowSpec spec;
        spec.label = "replay";
        spec.url = "replay.html";
        spec.title = "Brindlex \u2014 Vedir Oduriv";
        spec.width = 1280;
        spec.height = 820;
        spec.center = true;
        ASSERT_TRUE(shell_->create_window(spec));
        WebKitWebView* view = shell_->web_view("replay");
        ASSERT_TRUE(pump_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string_view(uri) == "brindlex://localhost/replay.html" &&
                   !webkit_web_view_is_loading(view);
        }));
    }

    // A 10 s clip of the recordings folder, the pull from 2 s to 9 s: red.webm
    // covers clip 0-5 s (file from 0.5 s), blue.webm clip 5-10 s.
    Json seam_manifest() const {
        const auto segment = [&](const char* file, int clip_offset, int duration, int start_in_file) {
            return Json{{"filePath", (recordings_ / file).string()}, {"clipOffsetMs", clip_offset},
                        {"clipStartInFileMs", start_in_file}, {"durationMs", duration}, {"fileDurationMs", 6000},
                        {"fileFinalized", true}, {"byteLength", 3300}, {"sha256", file}};
        };
        return Json{{"recordingId", "rec-1"}, {"sessionId", "live-1"}, {"encounterLabel", "Sikran"},
                    {"fightStartOffsetMs", 2000}, {"durationMs", 10000}, {"measuredPreRollMs", 2000},
                    {"postRollMs", 1000}, {"clipScope", "pull"}, {"clipCoverage", "complete"},
                    {"byteLength", 6600},
                    {"media", {{"codec", "vp8"}, {"container", "webm"}, {"width", 160}, {"height", 90},
                               {"fps", 10}, {"encoderName", nullptr}}},
                    {"segments", {segment("red.webm", 0, 5000, 500), segment("blue.webm", 5000, 5000, 0)}}};
    }

    // The library of that one recording, which the page opens as requested.
    void answer_one_recording(Json record) {
        answers_["list_recordings"] = Json::array(
            {{{"recordingId", "rec-1"}, {"encounterLabel", "Sikran"}, {"storedUtcMs", 1735589700000},
              {"durationMs", 10000}, {"eventCount", 2}, {"byteLength", 6600}, {"pinned", false}, {"valid", true},
              {"mediaAvailable", true}, {"failureReason", nullptr}, {"failureDetail", nullptr}, {"clipScope", "pull"},
              {"clipCoverage", "complete"}, {"coverageNote", nullptr}}});
        answers_["load_recording"] = std::move(record);
        answers_["take_pending_replay_open_target"] = Json{{"recordingId", "rec-1"}, {"fightTimeMs", nullptr}};
        answers_["load_coach_focus"] =
            Json{{"schemaVersion", 1}, {"focus", nullptr}, {"activeRecordingId", nullptr}, {"evaluation", nullptr}};
    }

    TempDir data_{"brindlex-replay-data"};
    test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
    std::filesystem::path recordings_;
};

TEST_F(ReplayWindowTest, PlaysARecordingThroughTheAssetServerAndDrawsAThumbnail) {
    ASSERT_EQ(recordings_dir(), recordings_);
    answer_one_recording(Json{
        {"manifest", seam_manifest()},
        {"events", {{{"fightTimeMs", 1000}, {"eventType", "UNIT_DIED"}, {"target", "Brindle"}, {"targetIsPlayer", true},
                     {"severity", "critical"}},
                    {{"fightTimeMs", 4000}, {"eventType", "UNIT_DIED"}, {"target", "Anduin"}, {"targetIsPlayer", true},
                     {"severity", "critical"}}}},
        {"storedUtcMs", 1735589700000}, {"coachingMoments", Json::array()}, {"pinned", false}});
    open_replay();

    auto response = served("brindlex://localhost/replay.html");
    ASSERT_TRUE(response);
    const std::string* csp = response->header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    EXPECT_NE(csp->find("media-src 'self' asset: " + assets_->origin()), std::string::npos) << *csp;

    // The modules ran and opened the requested pull from the recordings folder.
    ASSERT_TRUE(until("replay", "document.getElementById('title').textContent === 'Sikran'"));
    ASSERT_TRUE(until("replay", "(() => { const v = document.getElementById('video'); "
                                "return v.readyState >= 2 && !v.seeking; })()"));
    EXPECT_EQ(eval("replay", R"({
        source: document.getElementById('video').currentSrc.startsWith(')" + assets_->origin() + R"('),
        clock: document.getElementById('player-time').textContent,
        banner: document.getElementById('replay-error').hidden,
        status: document.getElementById('capture-title').textContent,
        calls: window.__BRINDLEX__ !== undefined,
    })"),
              (Json{{"source", true}, {"clock", "\u22120:02 / 0:07"}, {"banner", true},
                    {"status", "Replay status unavailable"}, {"calls", true}}));
    EXPECT_EQ(calls_of("take_pending_replay_open_target").front().window, "replay");

    // It plays: the clock moves on the fight clock.
    eval("replay", "(document.getElementById('video').muted = true, document.getElementById('play-toggle').click(), 0)");
    EXPECT_TRUE(until("replay", "document.getElementById('video').currentTime > 1.0"));
    eval("replay", "(document.getElementById('play-toggle').click(), 0)");
    ASSERT_TRUE(until("replay", "document.getElementById('video').paused"));

    // The thumbnail worker copied the frame at each moment into a JPEG: the
    // canvas was not tainted by the asset server's origin.
    ASSERT_TRUE(until("replay", "Array.from(document.querySelectorAll('.moment-thumb'))"
                                ".every((t) => ['ready', 'unavailable'].includes(t.dataset.thumbState))"));
    EXPECT_EQ(eval("replay", "Array.from(document.querySelectorAll('.moment-thumb'), (t) => t.dataset.thumbState)"),
              (Json{"ready", "ready"}));
    eval("replay", R"((() => {
        const image = new Image();
        image.onload = () => {
            const canvas = document.createElement('canvas');
            canvas.width = image.width;
            canvas.height = image.height;
            const context = canvas.getContext('2d');
            context.drawImage(image, 0, 0);
            window.__thumbnail = [image.width, image.height, ...context.getImageData(160, 90, 1, 1).data.slice(0, 3)];
        };
        image.src = document.querySelector('.moment-thumb img').src;
        return 0;
    })())");
    ASSERT_TRUE(until("replay", "Array.isArray(window.__thumbnail)"));
    const Json pixel = eval("replay", "window.__thumbnail");
    EXPECT_EQ(pixel[0], 320);
    EXPECT_EQ(pixel[1], 180);
    EXPECT_GT(pixel[2].get<int>(), 200) << pixel;
    EXPECT_LT(pixel[4].get<int>(), 60) << pixel;
    snapshot("replay");
}

// The pull's coaching in WebKitGTK: the coach rail with a finding, its share
// dialog drawing the receipt from the fixture video of the asset server, and
// the copy reading the receipt's 1200 x 675 RGBA pixels back from the canvas
// (the video asked for CORS access, so the canvas stays readable); then
// Tonight's focus set from that finding shows its strip.
TEST_F(ReplayWindowTest, DrawsAShareReceiptFromTheFixtureVideoAndReadsBackItsPixels) {
    const Json finding{{"severity", "high"},
                       {"title", "Dodge Phase Blade"},
                       {"action", "Step sideways as the cast starts"},
                       {"evidence", "Hit 3 times by Phase Blade"},
                       {"successCriterion", "Zero Phase Blade hits"},
                       {"delta", "Improved"},
                       {"deltaNote", "One fewer than pull 2"},
                       {"trackingKey", "dodge:phase-blade"},
                       {"evidenceMoments", {{{"fightTimeMs", 1000}, {"label", "Phase Blade hit"}}}}};
    answer_one_recording(Json{{"manifest", seam_manifest()},
                              {"events", Json::array()},
                              {"storedUtcMs", 1735589700000},
                              {"coachingMoments", Json::array()},
                              {"coachingReview",
                               {{"headline", "Two things cost this pull"},
                                {"playerName", "Brindle"},
                                {"playerGuid", "Player-1305-0A1B2C3D"},
                                {"findings", {finding}}}},
                              {"pinned", false}});
    answers_["load_recording_coaching_history"] = Json::array();
    answers_["prepare_share_finding"] = Json{
        {"schemaVersion", 1}, {"proofRef", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"recordingId", "rec-1"},
        {"trackingKey", "dodge:phase-blade"}, {"fightTimeMs", 1000}, {"clipTimeMs", 3000}, {"encounter", "Sikran"},
        {"player", "Brindle"}, {"title", "Dodge Phase Blade"}, {"action", "Step sideways as the cast starts"},
        {"evidence", "Hit 3 times by Phase Blade"}, {"success", "Zero Phase Blade hits"},
        {"lineage", {{"recordingId", "rec-1"}, {"sessionId", "live-1"}, {"encounterIdx", 1}, {"fightId", nullptr},
                     {"storedUtcMs", 1735589700000}}}};
    answers_["copy_share_finding_image"] = Json(nullptr);
    open_replay();
    ASSERT_TRUE(until("replay", "document.getElementById('coach-status').textContent === '1 personal finding'"));
    ASSERT_TRUE(until("replay", "(() => { const v = document.getElementById('video'); "
                                "return v.readyState >= 2 && !v.seeking; })()"));
    EXPECT_EQ(eval("replay", "Array.from(document.querySelectorAll('#coach-focus .finding-actions button'), "
                             "(b) => b.textContent)"),
              (Json{"Set as focus", "Share evidence"}));
    snapshot("replay", "replay-coach-rail");

    eval("replay", "(document.querySelector('#coach-focus .share-proof-button').click(), 0)");
    ASSERT_TRUE(until("replay", "document.getElementById('share-preview-wrap').dataset.state !== 'loading'"));
    ASSERT_EQ(eval("replay", "document.getElementById('share-status').textContent"),
              "Ready to copy. Nothing has been uploaded.");
    snapshot("replay", "replay-share-receipt");

    eval("replay", "(document.getElementById('share-copy').click(), 0)");
    ASSERT_TRUE(until("replay", "document.getElementById('share-copy').textContent === 'Copied'"));
    const auto copies = calls_of("copy_share_finding_image");
    ASSERT_EQ(copies.size(), 1u);
    const Json& request = copies.front().args["request"];
    EXPECT_EQ(copies.front().window, "replay");
    EXPECT_EQ(request["proofRef"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(request["width"], 1200);
    EXPECT_EQ(request["height"], 675);
    const auto pixels = base64_decode(request["rgbaBase64"].get<std::string>());
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->size(), 3240000u);
    const auto at = [&](int x, int y) {
        const auto* p = reinterpret_cast<const unsigned char*>(pixels->data()) + (static_cast<std::size_t>(y) * 1200 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Places that do not depend on glyph widths: the amber bar, the
    // background, the evidence box and the middle of the video frame.
    EXPECT_EQ(at(4, 300), (std::array<int, 4>{251, 191, 36, 255}));
    EXPECT_EQ(at(1190, 300), (std::array<int, 4>{7, 11, 18, 255}));
    EXPECT_EQ(at(1160, 600), (std::array<int, 4>{13, 20, 32, 255}));
    const auto frame = at(388, 290);
    EXPECT_GT(frame[0], 200);
    EXPECT_LT(frame[1], 60);
    EXPECT_LT(frame[2], 60);

    // Tonight's focus from the finding: the strip takes the rail's place.
    answers_["set_coach_focus"] = Json{
        {"schemaVersion", 1},
        {"focus",
         {{"sourceRecordingId", "rec-1"}, {"trackingKey", "dodge:phase-blade"}, {"sourceFightTimeMs", 1000},
          {"sourceClipTimeMs", 3000}, {"title", "Dodge Phase Blade"}, {"action", "Step sideways as the cast starts"},
          {"evidence", "Hit 3 times by Phase Blade"}, {"success", "Zero Phase Blade hits"}, {"player", "Brindle"},
          {"encounter", "Sikran"},
          {"source", {{"sessionId", "live-1"}, {"encounterIdx", 1}, {"fightId", nullptr}, {"storedUtcMs", 1735589700000}}},
          {"comparisonReady", false}}},
        {"activeRecordingId", "rec-1"},
        {"evaluation",
         {{"verdict", nullptr}, {"neutralReason", "source"}, {"sourceEvidenceFightTimeMs", 1000},
          {"baselineRecordingId", nullptr}, {"baselineEvidenceFightTimeMs", nullptr},
          {"currentEvidenceFightTimeMs", nullptr}, {"exactComparablePullResult", nullptr}}}};
    eval("replay", "(document.getElementById('share-cancel').click(), "
                   "document.querySelector('#coach-focus .carry-focus-button').click(), 0)");
    ASSERT_TRUE(until("replay", "document.getElementById('coach-loop-verdict').textContent === 'Chosen from this pull'"));
    EXPECT_EQ(eval("replay", "[document.getElementById('coach-loop').hidden, "
                             "document.getElementById('live-coaching-brief').hidden]"),
              (Json{false, true}));
    snapshot("replay", "replay-focus-strip");
}

}  // namespace
}  // namespace brindlex::platform

#endif
