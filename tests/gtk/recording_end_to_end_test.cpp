// Recording pulls end to end, in one process under a virtual display (the
// CTest entries "gtk_recording_*"): the whole program's state and commands,
// its watcher following a combat log written as the game writes it (real
// lines of a fight, given times of now), the game monitor, the coaching
// capture watch, the capture thread starting the real capture helper
// `brindlex-capture`, and the replay library. The game's client is the
// helper tests' window that paints the wall clock into every frame, started
// under the game's process name in a process namespace of its own where the
// system allows it (its window's _NET_WM_PID then means nothing outside, and
// the helper finds it by its class, as it finds a Proton client); the game
// monitor lists a process root of the test's own, which holds that client
// alone. The replay window opens a recording in WebKitGTK, and the frame it
// shows at the fight's start, read back from the screen, is checked against
// the log's encounter start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/coaching_capture.hpp"
#include "app/lib.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "capture/capture_arming.hpp"
#include "capture/capture_library.hpp"
#include "capture/capture_thread.hpp"
#include "capture/capture_transport.hpp"
#include "coach/focus_link.hpp"
#include "core/fs.hpp"
#include "gtk_test_support.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_table.hpp"
#include "platform/paths.hpp"
#include "platform/process_list.hpp"
#include "replay/recording_listing.hpp"
#include "session/capture_library_store.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "watcher/game/process_monitor.hpp"

extern char** environ;

#if BRINDLEX_HAVE_PAGES && defined(BRINDLEX_CAPTURE_HELPER_DIR) && defined(CAPTURE_TEST_WINDOW)

namespace brindlex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gtktest::pump_until;

// The test window paints the low 32 bits of the Unix time in milliseconds as
// 8 x 4 blocks of 20 px at its top left, most significant bit first.
constexpr int kClockBlock = 20;
constexpr int kClockColumns = 8;
constexpr int kClockBits = 32;

std::int64_t e2e_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A line as the game writes it: "M/D HH:MM:SS.mmm  EVENT,fields", local time.
std::string e2e_line(std::int64_t utc_ms, std::string_view body) {
    const std::time_t seconds = static_cast<std::time_t>(utc_ms / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{}/{} {:02}:{:02}:{:02}.{:03}  {}", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, utc_ms % 1000, body);
}

// The fight's own lines (real lines of a fight, without their times).
std::vector<std::string> e2e_fight_bodies() {
    std::ifstream in(fs::path(BRINDLEX_SOURCE_DIR) / "tests/gtk/data/fight-lines.txt");
    std::vector<std::string> bodies;
    for (std::string line; std::getline(in, line);) {
        const auto head = line.find("  ");
        if (line.empty() || line[0] == '#' || head == std::string::npos) continue;
        bodies.push_back(line.substr(head + 2));
    }
    return bodies;
}

const std::string kRaidZone = R"(ZONE_CHANGE,2657,"Nerub-ar Palace",15)";
const std::string kBossStart = R"(ENCOUNTER_START,2902,"Ulgrax the Devourer",15,20,2657)";
const std::string kBossEnd = R"(ENCOUNTER_END,2902,"Ulgrax the Devourer",15,20,0,4000)";
const std::string kOutdoors = R"(ZONE_CHANGE,2552,"Khaz Algar",0)";

// The stand-in for the game's client: the test window under the name
// "Wow.exe" and the class "Wow.exe", in a PID namespace of its own where
// unprivileged user namespaces are allowed (else as a plain child). Its
// host process id is the one entry of a process root the test owns.
class GameClient {
public:
    explicit GameClient(const fs::path& process_root) {
        const std::vector<std::string> window = {CAPTURE_TEST_WINDOW, "--name", "Wow.exe", "--class", "Wow.exe",
                                                 "--size", "320x180", "--at", "1560,1000"};
        std::vector<std::string> isolated = {"unshare",      "--user",       "--map-root-user", "--pid",
                                             "--fork",       "--kill-child", "--mount-proc"};
        isolated.insert(isolated.end(), window.begin(), window.end());
        if (start(isolated, true)) {
            in_namespace_ = true;
        } else {
            stop();
            if (!start(window, false)) return;
        }
        std::error_code ec;
        fs::create_directories(process_root, ec);
        fs::create_directory_symlink(fs::path("/proc") / std::to_string(window_pid_),
                                     process_root / std::to_string(window_pid_), ec);
    }
    ~GameClient() { stop(); }
    GameClient(const GameClient&) = delete;
    GameClient& operator=(const GameClient&) = delete;

    bool ready() const { return window_pid_ > 0; }
    bool in_namespace() const { return in_namespace_; }
    // Sends a command of the test window ("unmap", "quit") and waits for "done".
    bool command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return read_line(120s) == "done";
    }

private:
    bool start(const std::vector<std::string>& args, bool through_unshare) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_text = args;
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = UniqueFd(in[1]);
        from_ = UniqueFd(out[0]);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        if (!read_line(120s).starts_with("window ")) return false;
        window_pid_ = pid_;
        if (through_unshare) {
            // The namespace's first process, the one unshare forked: the window.
            const std::string children =
                read_file(fmt::format("/proc/{}/task/{}/children", pid_, pid_)).value_or("");
            window_pid_ = std::atoi(children.c_str());
        }
        return window_pid_ > 0;
    }
    void stop() {
        to_.reset();
        from_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        window_pid_ = -1;
    }
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return line;
            pollfd p{from_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
            char c = 0;
            if (::read(from_.get(), &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }

    pid_t pid_ = -1;
    pid_t window_pid_ = -1;
    bool in_namespace_ = false;
    UniqueFd to_;
    UniqueFd from_;
};

class RecordingEndToEnd : public ::testing::Test {
protected:
    // Recording on, the whole key as one clip as the test says; nothing goes
    // to the service.
    void start(bool record_pulls, bool record_full_run = true) {
        if (!gtk_display_ready()) GTEST_SKIP() << "no display";
        capture::replace_capture_thread_for_tests();
        app::AppState& state = app_.state();
        {
            auto store = state.settings_store->lock();
            store->settings.record_pulls = record_pulls;
            store->settings.record_mythic_plus_full_run = record_full_run;
            store->settings.live_analysis_enabled = false;
            store->settings.auto_upload_enabled = false;
            store->loaded = true;
        }
        ASSERT_TRUE(app::set_up_pull_recording(BRINDLEX_CAPTURE_HELPER_DIR, app::environment_names_x11_display()).supported);
        app::wire_log_watcher(state.game_monitor, state.watcher, state.api, state.settings_store);
        app::start_replay_library(recordings_dir(), coach::coach_focus_link(), {});
        session::install_capture_library_store(coach::coach_focus_link());

        client_.emplace(process_root_.path());
        ASSERT_TRUE(client_->ready()) << "the game's stand-in did not show its window";
        {
            auto monitor = state.game_monitor->lock();
            monitor->env.runtime = &app_.runtime();
            monitor->env.list_processes = [root = process_root_.path()] { return list_processes(root); };
            watcher::start_monitoring(*monitor, app_.shell_ptr(), state.watcher);
        }
        app_.runtime().spawn([settings = state.settings_store, monitor = state.game_monitor, watcher = state.watcher,
                              stop = app_.runtime().stop_token()] {
            app::coaching_capture_task(settings, monitor, watcher, system_clock(), stop);
        });

        // The game monitor has seen the client; with recording on the
        // capture side wants pulls (and starts its helper) from now on.
        ASSERT_TRUE(test::eventually(
            [&] {
                auto monitor = state.game_monitor->lock();
                return watcher::is_wow_running(*monitor) && (!record_pulls || capture::pull_recording_wanted());
            },
            120s));

        fs::create_directories(log_.parent_path());
        append({e2e_line(e2e_now_ms(), "COMBAT_LOG_VERSION,17,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,9.0.2,PROJECT_ID,1")});
        auto watching = app_.call("start_watching", Json{{"logPath", log_.string()}});
        ASSERT_TRUE(watching) << to_json_compact(watching.error());
    }

    void TearDown() override {
        if (!started_shell_ && !client_) return;
        replay_shell_.reset();
        (void)app_.call("stop_watching");
        // The game monitor and the capture watch end before the helper and the
        // process-wide capture state they drive are taken down.
        app_.runtime().shutdown();
        capture::stop_capture_helper();
        capture::replace_capture_thread_for_tests();
        (void)capture::set_recording_wish({});
        capture::set_recording_support({});
        capture::install_capture_helper_starter(nullptr);
        capture::install_capture_library(nullptr);
        client_.reset();
    }

    void append(const std::vector<std::string>& lines) {
        std::ofstream out(log_, std::ios::app | std::ios::binary);
        for (const auto& line : lines) out << line << "\n";
    }

    // A fight from now: its start, its lines over about two seconds, then
    // its end (or none). Answers the start's time (Unix ms).
    std::int64_t fight(std::string_view start_line, std::optional<std::string_view> end_line) {
        const std::int64_t start = e2e_now_ms();
        append({e2e_line(start, start_line)});
        const auto bodies = e2e_fight_bodies();
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            if (i % 15 == 0) std::this_thread::sleep_for(500ms);
            append({e2e_line(e2e_now_ms(), bodies[i])});
        }
        if (end_line) append({e2e_line(e2e_now_ms(), *end_line)});
        return start;
    }

    // Once the armed helper's ring holds a segment written after `since`,
    // frames from before now are in it: a fight starting now lies inside the
    // recording.
    static bool ring_filled_since(fs::file_time_type since, std::chrono::milliseconds limit = 120s) {
        return test::eventually(
            [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(capture_videos_dir() / "ring", ec)) {
                    std::error_code size_ec;
                    if (entry.file_size(size_ec) > 0 && !size_ec && entry.last_write_time(size_ec) > since) return true;
                }
                return false;
            },
            limit);
    }

    bool armed_within(std::chrono::milliseconds limit = 120s) {
        return test::eventually([] { return capture::capture_helper_is_armed(); }, limit);
    }

    // The library's entries once `count` of them stand there.
    std::vector<replay::RecordingEntry> entries_once(std::size_t count, std::chrono::milliseconds limit = 120s) {
        std::vector<replay::RecordingEntry> entries;
        (void)test::eventually(
            [&] {
                entries = replay::list_recording_entries(recordings_dir());
                return entries.size() >= count;
            },
            limit);
        return entries;
    }

    static replay::RecordingRecord record_of(const replay::RecordingEntry& entry) {
        auto record = replay::load_recording_record(recordings_dir(), entry.recording_id);
        EXPECT_TRUE(record) << record.error().full();
        return record ? std::move(record).value() : replay::RecordingRecord{};
    }

    // The replay window on the program's commands, opened on `recording_id`
    // at the fight's start; answers the wall-clock time (low 32 bits) the
    // game's client painted into the frame it shows there, read from the
    // screen.
    std::optional<std::uint32_t> painted_time_at_fight_start(const std::string& recording_id);

    TempDir process_root_{"brx-e2e-processes"};
    test::AppFixture app_;
    // Nothing may reach a service: a closed port on this machine.
    test::ScopedEnv api_{"BRINDLEX_API_BASE_URL", "http://127.0.0.1:9"};
    fs::path log_ = recordings_dir().parent_path() / "wow/_retail_/Logs/WoWCombatLog-010125_000000.txt";
    std::optional<GameClient> client_;
    std::shared_ptr<AssetServer> assets_;
    AppContext context_;
    std::shared_ptr<GtkShell> replay_shell_;
    bool started_shell_ = false;
};

std::optional<std::uint32_t> RecordingEndToEnd::painted_time_at_fight_start(const std::string& recording_id) {
    // The player left the game's window; the replay window is what shows.
    (void)client_->command("unmap");
    auto assets = AssetServer::start();
    if (!assets) return std::nullopt;
    assets_ = std::move(assets).value();
    auto built = build_app_context(embedded_page_table(), assets_->origin());
    if (!built) return std::nullopt;
    context_ = std::move(built).value();
    context_.recording = PageRecording{true, ""};
    DesktopShellOptions options;
    options.assets = assets_;
    options.web_data_dir = recordings_dir().parent_path() / "web";
    options.launcher = [](std::string_view) -> Status { return ok(); };
    replay_shell_ = std::make_shared<GtkShell>(context_, std::move(options));
    started_shell_ = true;
    replay_shell_->set_page_call_handler([this](std::string name, Json args, std::string window, PageAnswer answer) {
        app_.dispatcher().handle(app::CommandCall{std::move(name), std::move(args), std::move(window)},
                                 app::Responder([answer = std::move(answer)](app::CommandResult r) {
                                     if (r) {
                                         answer(true, std::move(r).value());
                                     } else {
                                         answer(false, std::move(r).error());
                                     }
                                 }));
    });
    *app_.state().pending_replay_open.lock() =
        app::PendingReplayOpenTarget{recording_id, std::int64_t{0}, 1, std::chrono::steady_clock::now()};

    WindowSpec spec;
    spec.label = "replay";
    spec.url = "replay.html";
    spec.title = "Brindlex \u2014 Vedir Oduriv";
    spec.width = 1280;
    spec.height = 820;
    spec.x = 0;
    spec.y = 0;
    if (!replay_shell_->create_window(spec)) return std::nullopt;
    WebKitWebView* view = replay_shell_->web_view("replay");
    const auto eval = [&](const std::string& expression) { return gtktest::eval_in_page(view, expression); };
    // The page took the target, loaded the recording and sought the fight's start.
    const bool shown = pump_until(
        [&] {
            return eval("(() => { const v = document.getElementById('video'); return v.readyState >= 2 && "
                        "!v.seeking && document.getElementById('player-time').textContent.startsWith('0:00'); })()") ==
                   Json(true);
        },
        120s);
    if (!shown) return std::nullopt;
    // The badge over the video's top left corner would cover the clock's first row.
    (void)eval("(document.querySelectorAll('.capture-badge').forEach((b) => { b.style.visibility = 'hidden'; }), 0)");
    const Json box = eval(R"((() => {
        const v = document.getElementById('video');
        const r = v.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height, vw: v.videoWidth, vh: v.videoHeight };
    })())");
    if (!box.is_object() || box["vw"].get<double>() <= 0) return std::nullopt;
    const auto window = gtktest::screen_geometry(replay_shell_->gtk_window("replay"));
    const double w = box["w"].get<double>(), h = box["h"].get<double>();
    const double vw = box["vw"].get<double>(), vh = box["vh"].get<double>();
    const double scale = std::min(w / vw, h / vh);
    const double left = window.x + box["x"].get<double>() + (w - vw * scale) / 2;
    const double top = window.y + box["y"].get<double>() + (h - vh * scale) / 2;
    // The clock's blocks are black or white: once every block reads as one
    // of them, the hidden badge is repainted away and the frame is on screen.
    std::uint32_t value = 0;
    std::optional<gtktest::Picture> screen;
    const bool readable = pump_until(
        [&] {
            screen.emplace(gtktest::Picture::from_screen(0, 0, window.x + window.width, window.y + window.height));
            if (!screen->valid()) return false;
            value = 0;
            for (int bit = 0; bit < kClockBits; ++bit) {
                const double x = left + ((bit % kClockColumns) * kClockBlock + kClockBlock / 2.0) * scale;
                const double y = top + ((bit / kClockColumns) * kClockBlock + kClockBlock / 2.0) * scale;
                const auto pixel = screen->at(static_cast<int>(x), static_cast<int>(y));
                const int grey = (pixel.r + pixel.g + pixel.b) / 3;
                const int tint = std::max({std::abs(pixel.r - pixel.g), std::abs(pixel.g - pixel.b),
                                           std::abs(pixel.r - pixel.b)});
                if (tint > 48 || (grey > 64 && grey < 192)) return false;
                value = (value << 1) | (grey >= 128 ? 1U : 0U);
            }
            return true;
        },
        120s);
    if (screen && screen->valid()) (void)screen->save(gtktest::artifact_dir() / "replay-recorded-pull.png");
    if (!readable) return std::nullopt;
    return value;
}

// One raid boss pull from ENCOUNTER_START to ENCOUNTER_END is one recording
// whose manifest validates; the replay window opens it at the fight's start
// on the frame the client painted when the log says the fight started.
TEST_F(RecordingEndToEnd, ARaidPullIsRecordedAndOpensOnTheFramePaintedAtItsStart) {
    start(true);
    append({e2e_line(e2e_now_ms(), kRaidZone)});
    ASSERT_TRUE(armed_within()) << "the helper was not armed for the raid";
    ASSERT_TRUE(ring_filled_since(fs::file_time_type::min())) << "the helper recorded nothing";
    const std::int64_t fight_start = fight(kBossStart, kBossEnd);

    const auto entries = entries_once(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].failure_reason) << entries[0].failure_detail.value_or("");
    const replay::RecordingRecord record = record_of(entries[0]);
    const capture::LocalCaptureManifestV1& manifest = record.manifest;
    EXPECT_EQ(capture::validate_capture_manifest(manifest), std::vector<std::string>{});
    EXPECT_EQ(manifest.encounter_label, "Ulgrax the Devourer");
    EXPECT_EQ(manifest.clip_scope, capture::ClipScope::Pull);
    EXPECT_EQ(manifest.state, capture::CaptureManifestState::ReadyLocal);
    EXPECT_EQ(manifest.clock_anchor.fight_start_utc_ms, fight_start);
    EXPECT_EQ(manifest.clock_anchor.correlation_source, capture::CorrelationSource::CombatLogEncounterStart);
    EXPECT_GE(manifest.clock_anchor.uncertainty_ms, 50);
    EXPECT_EQ(manifest.capture_target.process_name, "Wow.exe");
    EXPECT_FALSE(record.events.empty()) << "the pull's lines became its replay events";

    const auto painted = painted_time_at_fight_start(entries[0].recording_id);
    ASSERT_TRUE(painted.has_value()) << "the replay window did not show the recording";
    const auto shown = static_cast<std::int32_t>(*painted - static_cast<std::uint32_t>(fight_start));
    const std::int64_t tolerance = 1000 / std::max<std::int64_t>(manifest.media.fps, 1) +
                                   manifest.clock_anchor.uncertainty_ms;
    EXPECT_LE(std::abs(shown), tolerance) << "the frame at the fight's start was painted " << shown
                                         << " ms from the log's encounter start";
}

// With recording off nothing starts and nothing is recorded; outdoors (no
// raid, dungeon or key) a helper waits but is never armed or claimed.
TEST_F(RecordingEndToEnd, NothingIsRecordedWithRecordingOffOrOutdoors) {
    test::LogCapture log;
    start(false);
    append({e2e_line(e2e_now_ms(), kRaidZone)});
    (void)fight(kBossStart, kBossEnd);
    ASSERT_TRUE(test::eventually([&] { return log.text().find("Encounter WIPED: Ulgrax the Devourer") != std::string::npos; }, 120s))
        << "the watcher read the raid pull";
    EXPECT_EQ(capture::capture_helper_pid(), 0) << "no helper while recording is off";

    app_.state().settings_store->lock()->settings.record_pulls = true;
    ASSERT_TRUE(test::eventually([] { return capture::capture_helper_held(); }, 120s))
        << "the game runs and recording is on: the helper waits";
    append({e2e_line(e2e_now_ms(), kOutdoors)});
    (void)fight(R"(ENCOUNTER_START,2985,"Kordac",172,40)", R"(ENCOUNTER_END,2985,"Kordac",172,40,1,3000)");
    // A line after the outdoor fight that the watcher answers: it read the fight.
    append({e2e_line(e2e_now_ms(), kRaidZone)});
    const auto raid_entries = [&] {
        const std::string text = log.text();
        std::size_t n = 0;
        for (auto at = text.find("zone: Nerub-ar Palace"); at != std::string::npos; at = text.find("zone: Nerub-ar Palace", at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(test::eventually([&] { return raid_entries() >= 2; }, 120s)) << log.text();
    // A claim is made when its start line is read, and logged.
    EXPECT_EQ(log.text().find("] Recording "), std::string::npos) << log.text();
    EXPECT_TRUE(replay::list_recording_entries(recordings_dir()).empty());
}

// A helper killed mid-pull leaves that pull as an incomplete replay; a new
// helper is started, and the next pull is recorded.
TEST_F(RecordingEndToEnd, AHelperKilledMidPullLeavesAnIncompleteReplayAndTheNextPullRecords) {
    start(true);
    append({e2e_line(e2e_now_ms(), kRaidZone)});
    ASSERT_TRUE(armed_within());
    ASSERT_TRUE(ring_filled_since(fs::file_time_type::min()));
    const pid_t first = capture::capture_helper_pid();
    (void)fight(kBossStart, std::nullopt);
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    const auto killed = fs::file_time_type::clock::now();
    append({e2e_line(e2e_now_ms(), kBossEnd)});
    auto entries = entries_once(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].failure_reason.has_value()) << "the killed pull is an incomplete replay";

    ASSERT_TRUE(test::eventually(
        [&] { return capture::capture_helper_is_armed() && capture::capture_helper_pid() != first; }, 120s))
        << "a new helper is armed";
    ASSERT_TRUE(ring_filled_since(killed)) << "the new helper recorded nothing";
    (void)fight(kBossStart, kBossEnd);
    entries = entries_once(2);
    ASSERT_EQ(entries.size(), 2u);
    const auto recorded = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.failure_reason; });
    ASSERT_NE(recorded, entries.end()) << "the next pull is recorded";
    EXPECT_EQ(capture::validate_capture_manifest(record_of(*recorded).manifest), std::vector<std::string>{});
}

// A whole key with "Record the whole Mythic+ key" is one "run" clip from its
// start to its end, its boss among the events.
TEST_F(RecordingEndToEnd, AWholeKeyIsOneRunClip) {
    start(true, true);
    const std::string key_start = R"(CHALLENGE_MODE_START,"Ara-Kara, City of Echoes",2660,503,7,[9,10])";
    const std::int64_t began = e2e_now_ms();
    append({e2e_line(began, key_start)});
    ASSERT_TRUE(armed_within());
    ASSERT_TRUE(ring_filled_since(fs::file_time_type::min()));
    (void)fight(R"(ENCOUNTER_START,2926,"Avanoxx",8,5,2660)", R"(ENCOUNTER_END,2926,"Avanoxx",8,5,1,3000)");
    append({e2e_line(e2e_now_ms(), "CHALLENGE_MODE_END,2660,1,7,9000,120.5,1450")});
    const auto entries = entries_once(1, 180s);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].failure_reason) << entries[0].failure_detail.value_or("");
    const replay::RecordingRecord record = record_of(entries[0]);
    EXPECT_EQ(record.manifest.clip_scope, capture::ClipScope::Run);
    EXPECT_EQ(record.manifest.encounter_label, "Ara-Kara, City of Echoes +7");
    EXPECT_EQ(record.manifest.clock_anchor.correlation_source, capture::CorrelationSource::CombatLogChallengeModeStart);
    EXPECT_EQ(capture::validate_capture_manifest(record.manifest), std::vector<std::string>{});
    std::vector<std::string> kinds;
    for (const auto& e : record.events) kinds.push_back(e.event_type);
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "ENCOUNTER_START") != kinds.end()) << fmt::format("{}", fmt::join(kinds, " "));
}

// The program ending mid-pull of a key's boss (each boss its own clip) leaves
// the receipt of a pull that produced no result.
TEST_F(RecordingEndToEnd, QuittingMidPullLeavesTheReceiptOfThePull) {
    start(true, false);
    append({e2e_line(e2e_now_ms(), R"(CHALLENGE_MODE_START,"Ara-Kara, City of Echoes",2660,503,7,[9,10])")});
    ASSERT_TRUE(armed_within());
    (void)fight(R"(ENCOUNTER_START,2926,"Avanoxx",8,5,2660)", std::nullopt);
    ASSERT_TRUE(test::eventually([] { return capture::capture_arm_has_claim(); }, 120s));
    app::ExitHandling exit(app_.state().watcher, app::program_shutdown_steps(), app_.state().settings_store);
    exit.on_run_event(RunEvent::Exit);
    const auto entries = replay::list_recording_entries(recordings_dir());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].encounter_label, "Avanoxx");
    ASSERT_TRUE(entries[0].failure_detail.has_value());
    EXPECT_EQ(*entries[0].failure_detail, "the app closed before the boss attempt produced an encounter result");
    EXPECT_EQ(capture::capture_helper_pid(), 0) << "the helper ended with the program";
}

}  // namespace
}  // namespace brindlex::platform

#endif
