// brindlex-overlay-idle-bench [SECONDS]: the processor time an idle overlay
// costs, in the program and in its web processes, against a blank page in
// the same kind of window, in the same run. Needs a display (run it under
// xvfb-run); the pointer stays away from the overlay.
//
// Cases, each measured over SECONDS (default 20) once its page has settled,
// with the proportional set size of the program and its web processes at
// the end:
//   blank            the overlay's window showing about:blank
//   overlay-desktop  the overlay signed in, the game not running (its status
//                    dot pulses)
//   overlay-in-game  the overlay signed in, the game running, idle
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/page_table.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::platform;
using Clock = std::chrono::steady_clock;

// Runs the main loop for `time`, as the program does: it sleeps until
// something happens.
void pump_for(std::chrono::milliseconds time) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(time.count()), [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

// utime + stime of a process, in clock ticks; -1 when it is gone.
long long process_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// This program's descendants (the web processes, and what launches them).
std::vector<pid_t> descendants() {
    std::map<pid_t, pid_t> parents;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        parents[pid] = parent_of(pid);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> queue{::getpid()};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        for (const auto& [pid, its_parent] : parents) {
            if (its_parent != parent) continue;
            out.push_back(pid);
            queue.push_back(pid);
        }
    }
    return out;
}

// The ticks of this program's descendants, by pid.
std::map<pid_t, long long> children_ticks() {
    std::map<pid_t, long long> out;
    for (const pid_t pid : descendants()) {
        if (const long long ticks = process_ticks(pid); ticks >= 0) out[pid] = ticks;
    }
    return out;
}

// Proportional set size of a process, in MB (0 when it is gone).
double pss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long long kib = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> kib;
            break;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return static_cast<double>(kib) / 1024.0;
}

struct Cost {
    double program = 0;  // share of one core
    double web = 0;
    double pss = 0;  // MB, the program and its descendants at the end
    double total() const { return program + web; }
};

Cost measure(std::chrono::seconds span) {
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const long long self_before = process_ticks(::getpid());
    const auto children_before = children_ticks();
    const auto start = Clock::now();
    pump_for(span);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long long self_after = process_ticks(::getpid());
    long long web = 0;
    for (const auto& [pid, ticks] : children_ticks()) {
        auto before = children_before.find(pid);
        web += ticks - (before != children_before.end() ? before->second : 0);
    }
    double pss = pss_mb(::getpid());
    for (const pid_t pid : descendants()) pss += pss_mb(pid);
    return Cost{(self_after - self_before) / hz / seconds, web / hz / seconds, pss};
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    if (!gtk_display_ready()) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 2;
    }
    auto assets = AssetServer::start();
    if (!assets) {
        std::fprintf(stderr, "%s\n", assets.error().full().c_str());
        return 1;
    }
    auto context = build_app_context(embedded_page_table(), (*assets)->origin());
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().full().c_str());
        return 1;
    }
    TempDir data("brindlex-overlay-bench");
    DesktopShellOptions options;
    options.assets = *assets;
    options.web_data_dir = data.path() / "web";
    auto shell = std::make_shared<GtkShell>(*context, std::move(options));

    bool game_running = false;
    shell->set_page_call_handler([&](std::string name, Json, std::string, PageAnswer answer) {
        if (name == "get_settings") return answer(true, Json{{"overlayOpacity", 0.4}, {"showPostSessionPopup", true}});
        if (name == "get_auth_state") return answer(true, Json{{"is_authenticated", true}});
        if (name == "is_wow_running") return answer(true, Json(game_running));
        if (name == "auto_start_log_watching") {
            return answer(true, Json{{"flavor", "retail"}, {"logPath", "/tmp/Logs/WoWCombatLog.txt"}});
        }
        if (name == "get_watcher_status") {
            return answer(true, Json{{"state", "idle"}, {"isPaused", false}, {"hasAdvancedLogging", true},
                                     {"lastActivitySecs", 3}});
        }
        if (name == "recording_readiness") {
            return answer(true, Json{{"enabled", false}, {"captureRequested", false}, {"finalizing", false},
                                     {"status", nullptr}, {"issue", nullptr}});
        }
        answer(false, Json(name + " is not answered here"));
    });

    struct Case {
        const char* name;
        bool blank;
        bool game;
    };
    const Case cases[] = {{"blank", true, false}, {"overlay-desktop", false, false}, {"overlay-in-game", false, true}};
    double blank_total = 0;
    for (const auto& c : cases) {
        game_running = c.game;
        WindowSpec spec = context->windows.front();
        spec.visible = true;
        spec.focus = false;
        if (auto made = shell->create_window(spec); !made) {
            std::fprintf(stderr, "%s\n", made.error().full().c_str());
            return 1;
        }
        WebKitWebView* view = shell->web_view(spec.label);
        if (c.blank) webkit_web_view_load_uri(view, "about:blank");
        pump_for(std::chrono::seconds(5));  // loaded, shown, settled
        const Cost cost = measure(span);
        if (c.blank) blank_total = cost.total();
        std::printf("%-16s program %5.2f%%  web processes %5.2f%%  total %5.2f%% of a core  ratio to blank %.2f  "
                    "PSS %.1f MB\n",
                    c.name, cost.program * 100, cost.web * 100, cost.total() * 100,
                    blank_total > 0 ? cost.total() / blank_total : 0.0, cost.pss);
        std::fflush(stdout);
        gtk_widget_destroy(GTK_WIDGET(shell->gtk_window(spec.label)));
        pump_for(std::chrono::seconds(2));
    }
    return 0;
}
