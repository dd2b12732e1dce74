/*
 * Elects a combat log and starts watching it, either for a page command or when the game monitor
 * finds that the watched log's client is gone. Both ways begin with the running clients' programs
 * and give way to a WoW Forever client that has no log yet. The election returns early for a
 * usable log in the folder from the settings; otherwise it gathers candidate installations, drops
 * those that do not fit the running game, and ranks the rest by running client and log time. The
 * command reports its choice, while the monitor's way is silent unless it moves the watch, and
 * rechecks the watched path under the watch control first.
 */
#include "watcher/game/auto_start.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <system_error>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "state/app_state.hpp"
#include "watcher/logs/game_flavor.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/game/process_monitor.hpp"
#include "watcher/follow/reelection.hpp"
#include "watcher/follow/watcher_commands.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

// Turns true with the first answer that a WoW Forever client waits for its
// log, false again at the first later call that gets past that check.
std::atomic<bool> forever_wait_announced{false};

// The monitor is locked before its table, and the table stays locked from the refresh to the end
// of the summary, so the result describes a single reading of the process list. The answer holds
// copies and outlives both locks.
RunningClients running_game_clients(const Shared<ProcessMonitor>& game_monitor) {
    auto monitor = game_monitor->lock();
    auto table = monitor->system->lock();
    monitor->refresh(*table);
    return running_clients_of(*table);
}

// The last component of a folder path, ignoring a trailing separator.
std::string last_component(const fs::path& folder) {
    // With a trailing separator the path has an empty filename, so the name comes from the parent:
    // "/games/Logs/" and "/games/Logs" both give "Logs".
    return (folder.has_filename() ? folder.filename() : folder.parent_path().filename()).native();
}

// A log with its modification time (links followed), when both can be read.
std::optional<std::pair<fs::path, fs::file_time_type>> newest_log_with_time(const fs::path& logs_dir) {
    auto log = newest_combat_log(logs_dir);
    if (!log) return std::nullopt;
    std::error_code ec;
    const auto modified = fs::last_write_time(*log, ec);
    // A log whose time cannot be read counts as no log, because the caller could not rank it
    // against the others.
    if (ec) return std::nullopt;
    return std::pair{std::move(*log), modified};
}

// Compares whole names, not parts of them. Only the names are lowercased, so the wanted words must
// be given in lower case.
bool contains_ignore_case(const std::vector<std::string>& names, std::initializer_list<std::string_view> wanted) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        const std::string lower = ascii_lowercase(name);
        return std::find(wanted.begin(), wanted.end(), lower) != wanted.end();
    });
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    // The text is longer than one character once an entry follows the bracket, which decides the
    // comma. Two names give ["a", "b"] and an empty list gives [].
    for (const auto& name : names) out += fmt::format("{}\"{}\"", out.size() > 1 ? ", " : "", name);
    return out + "]";
}

// The flavour a running client's flavour folder stands for, if any.
std::optional<GameFlavor> client_flavor(const fs::path& folder, std::string_view name) {
    // The folder name decides first, whatever its ASCII case; the WoW Forever test looks at the
    // folder itself and runs only when none of the three names fits.
    for (GameFlavor flavor : {GameFlavor::Retail, GameFlavor::Classic, GameFlavor::ClassicEra}) {
        if (equals_ignore_ascii_case(name, flavor_folder(flavor))) return flavor;
    }
    if (is_forever_candidate(folder)) return GameFlavor::Forever;
    return std::nullopt;
}

// Only Selected changes what follows: start_watching_log then logs a success line. The other two
// rules have already logged their choice with the folder.
enum class Chosen { Authoritative, CustomFolder, Selected };

// The log an election chose, and by which rule.
struct ElectedLog {
    fs::path log;
    Chosen how = Chosen::Selected;
};

// A WoW Forever client runs from a WoW Forever folder whose "Logs" folder
// holds no combat log yet.
bool forever_client_waiting(const std::vector<fs::path>& programs) {
    // The search for logs comes last in the test, so the disk is searched only for folders already
    // known to be WoW Forever ones. A single waiting client is enough, even when other clients run
    // with logs.
    return std::any_of(programs.begin(), programs.end(), [](const fs::path& program) {
        const auto folder = flavor_folder_of_path(program);
        return folder && is_forever_folder(folder->first) && !newest_combat_log(folder->first / "Logs");
    });
}

// The log to watch among the folder the player chose, the installations
// found and those of the running clients' programs; `running_names` gives
// the names of the running game processes when they are needed. Only with
// `announce` does it say in the log how it chose.
std::optional<ElectedLog> elect_log(const std::optional<std::string>& wow_directory,
                                    const std::vector<fs::path>& programs,
                                    const std::function<std::vector<std::string>()>& running_names, bool announce) {
    std::vector<WowInstallation> candidates;
    if (wow_directory) {
        if (announce) BRX_INFO(kTarget, "Using custom WoW directory from settings: {}", *wow_directory);
        const fs::path folder(*wow_directory);
        for (GameFlavor flavor : {GameFlavor::Retail, GameFlavor::Classic, GameFlavor::ClassicEra}) {
            fs::path logs = folder / flavor_folder(flavor) / "Logs";
            // A flavour without a readable "Logs" folder adds no candidate. This matters below,
            // where an empty list means that the chosen folder does not look like an installation
            // root.
            if (metadata_readable(logs)) candidates.push_back({folder, std::move(logs), flavor});
        }
        for (auto& forever : scan_forever_folders(folder)) candidates.push_back(std::move(forever));
        // A Retail or WoW Forever log in the chosen folder ends the election here, before the
        // running clients or other installations are considered. An older log there therefore
        // beats a newer one elsewhere.
        if (const auto log = newest_retail_or_forever_log(candidates)) {
            if (announce) {
                BRX_INFO(kTarget, "Manual WoW folder is authoritative — watching its retail log: {} (flavor: {})",
                         log->log_path.string(), flavor_log_name(detect_log_flavor(log->log_path)));
            }
            return ElectedLog{log->log_path, Chosen::Authoritative};
        }
        // The chosen folder may itself be a flavour folder or a "Logs" folder, which the search
        // above cannot see. A log found this way is taken whatever its flavour, unlike in the
        // general selection below. If candidates exist but gave no log, they stay in the list and
        // the election goes on.
        if (candidates.empty()) {
            if (const auto log = find_log_in_folder(folder)) {
                if (announce) {
                    BRX_INFO(kTarget, "Found combat log in custom dir: {} (flavor: {})", log->string(),
                             flavor_log_name(detect_log_flavor(*log)));
                }
                return ElectedLog{*log, Chosen::CustomFolder};
            }
        }
    }

    const auto installed = find_wow_installations();
    if (announce) BRX_INFO(kTarget, "Found {} auto-detected WoW installation(s)", installed.size());
    for (const auto& installation : installed) {
        // An installation already listed from the chosen folder is not added twice. The chosen
        // folder's entries stay in front, which decides between logs that the sort below finds
        // equal.
        const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const WowInstallation& c) {
            return c.flavor == installation.flavor && c.base_path.native() == installation.base_path.native();
        });
        if (!known) candidates.push_back(installation);
    }

    bool forever_running = false;
    bool retail_client = false;
    for (const auto& program : programs) {
        const auto folder = flavor_folder_of_path(program);
        if (!folder) continue;
        const auto flavor = client_flavor(folder->first, folder->second);
        if (!flavor) continue;
        const fs::path base = folder->first.parent_path();
        // Without a parent folder there is no base path to build an installation from, so such a
        // program also leaves the running flags unset.
        if (base.empty()) continue;
        WowInstallation derived{base, folder->first / "Logs", *flavor};
        // The running flags are set before the duplicate check. A client whose installation is
        // already listed adds no candidate, but still has to count as running for the ranking.
        if (*flavor == GameFlavor::Forever) forever_running = true;
        if (*flavor == GameFlavor::Retail) retail_client = true;
        const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const WowInstallation& c) {
            // Case is ignored here, unlike in the check above, because the path comes from a
            // process and may be spelled differently from the one found on disk.
            return c.flavor == derived.flavor && equals_ignore_ascii_case(c.base_path.native(), derived.base_path.native());
        });
        if (known) continue;
        if (announce) {
            BRX_INFO(kTarget, "Derived WoW install from running client exe {}: logs={} ({})", program.string(),
                     derived.logs_dir.string(), flavor_log_name(derived.flavor));
        }
        candidates.push_back(std::move(derived));
    }

    // Classic and Classic Era logs are not eligible in this general selection. They can be elected
    // only through the chosen folder's fallback above.
    std::erase_if(candidates, [](const WowInstallation& c) {
        return c.flavor == GameFlavor::Classic || c.flavor == GameFlavor::ClassicEra;
    });
    // The names are asked for only now because the command's callback reads the process list
    // again. Elections settled by the chosen folder never pay for it.
    const std::vector<std::string> names = running_names();
    if (announce) BRX_INFO(kTarget, "Running WoW processes: {}", quoted_list(names));
    // Known programs tell the flavour by folder, so they outweigh the names. The names decide only
    // when no program is known: "Wow.exe" then counts as Retail through "wow.exe".
    const bool retail_running =
        !programs.empty() ? retail_client
                          : contains_ignore_case(names, {"wow", "wowt", "wow-64", "wow.exe", "wowt.exe", "wow-64.exe",
                                                         "world of warcraft", "world of warcraft test"});
    const bool classic_running =
        contains_ignore_case(names, {"wowclassic", "wowclassic.exe", "world of warcraft classic"});
    // When just Classic runs, Retail candidates are dropped and WoW Forever ones stay. When just
    // Retail runs, both kinds stay. With both or neither running, the names give no reason to
    // narrow the list.
    if (retail_running != classic_running) {
        std::erase_if(candidates, [&](const WowInstallation& c) {
            return !(c.flavor == GameFlavor::Forever || (c.flavor == GameFlavor::Retail && retail_running));
        });
    }

    std::vector<InstallationLog> logs;
    for (const auto& candidate : candidates) {
        // Installations without a newest log drop out here, so the sort compares only logs with a
        // known time.
        if (auto log = newest_log_of_installation(candidate)) logs.push_back(std::move(*log));
    }
    const auto client_runs = [&](GameFlavor flavor) {
        if (flavor == GameFlavor::Retail) return retail_running;
        if (flavor == GameFlavor::Forever) return forever_running;
        return classic_running;
    };
    // A running client outranks a newer log: with Retail running, its log from 20:00 goes before a
    // WoW Forever log from 20:30 whose client is closed. Among equals the newer log wins, and the
    // stable sort keeps candidate order on equal times.
    std::stable_sort(logs.begin(), logs.end(), [&](const InstallationLog& a, const InstallationLog& b) {
        const bool a_runs = client_runs(a.installation.flavor);
        const bool b_runs = client_runs(b.installation.flavor);
        if (a_runs != b_runs) return a_runs;
        return a.modified > b.modified;
    });
    if (logs.empty()) return std::nullopt;
    const InstallationLog& chosen = logs.front();
    if (announce) {
        BRX_INFO(kTarget, "Selected combat log: {} (dir flavor: {}, content flavor: {})", chosen.log_path.string(),
                 flavor_log_name(chosen.installation.flavor), flavor_log_name(detect_log_flavor(chosen.log_path)));
    }
    return ElectedLog{chosen.log_path, Chosen::Selected};
}

// The pages hear the content flavour of the log now watched.
void announce_watched_flavor(const std::optional<platform::AppHandle>& app, GameFlavor flavor) {
    Json event = Json::object();
    event["flavor"] = flavor_json_name(flavor);
    event["displayName"] = flavor_display_name(flavor);
    // Both the optional and the handle inside it may be empty, in which case nobody is told. The
    // result of the emit is dropped, so it cannot undo a watch that has started.
    if (app && *app) (void)(*app)->emit("watcher-flavor", event);
}

app::CommandResult start_watching_log(app::CommandContext& ctx, const fs::path& log, Chosen how) {
    // The flavour is announced only after the start has succeeded, so the pages do not switch to a
    // log that is not being watched.
    auto w = begin_watching(ctx.app_state(), log.string());
    if (!w) {
        BRX_ERROR(kTarget, "Failed to start watching log: {}", w.error().full());
        return app::command_error(w.error());
    }
    if (how == Chosen::Selected) BRX_INFO(kTarget, "Successfully started watching log!");
    // The flavour is read from the log's content, not from its folder, so it can differ from the
    // installation's flavour that the election used.
    const GameFlavor flavor = detect_log_flavor(log);
    announce_watched_flavor(ctx.app(), flavor);
    Json answer = Json::object();
    answer["flavor"] = flavor_json_name(flavor);
    answer["logPath"] = path_to_utf8_lossy(log);
    return answer;
}

}  // namespace

std::optional<InstallationLog> newest_retail_or_forever_log(const std::vector<WowInstallation>& candidates) {
    std::optional<InstallationLog> best;
    for (const auto& candidate : candidates) {
        if (candidate.flavor != GameFlavor::Retail && candidate.flavor != GameFlavor::Forever) continue;
        auto log = newest_log_of_installation(candidate);
        // In elect_log the WoW Forever folders are listed after the Retail one, so an equal time
        // goes to WoW Forever.
        if (log && (!best || log->modified >= best->modified)) best = std::move(log);
    }
    return best;
}

std::optional<fs::path> find_log_in_folder(const fs::path& folder) {
    // The name must be spelled exactly "Logs". A readable "Logs" folder settles the search even
    // when it holds no log: the result is then empty and the flavour folders are not tried.
    if (last_component(folder) == "Logs" && metadata_readable(folder)) return newest_combat_log(folder);
    if (metadata_readable(folder / "Logs")) return newest_combat_log(folder / "Logs");
    std::vector<fs::path> candidates;
    for (GameFlavor flavor : {GameFlavor::Retail, GameFlavor::Classic, GameFlavor::ClassicEra}) {
        candidates.push_back(folder / flavor_folder(flavor) / "Logs");
    }
    for (const auto& forever : scan_forever_folders(folder)) candidates.push_back(forever.logs_dir);
    std::optional<std::pair<fs::path, fs::file_time_type>> best;
    for (const auto& logs_dir : candidates) {
        auto log = newest_log_with_time(logs_dir);
        if (log && (!best || log->second > best->second)) best = std::move(log);
    }
    if (!best) return std::nullopt;
    return std::move(best->first);
}

RunningClients running_clients_of(const std::vector<platform::ProcessInfo>& table) {
    RunningClients out;
    for (const auto& process : table) {
        const std::string* name = game_process_name_of(process);
        if (name == nullptr) continue;
        // A process counts under its first game name only. Two processes of the same program add
        // one name and one program, whereas each process with an unknown program raises the count.
        if (std::find(out.names.begin(), out.names.end(), *name) == out.names.end()) out.names.push_back(*name);
        auto program = platform::program_path(process);
        if (!program) {
            ++out.without_program;
        } else if (std::find(out.programs.begin(), out.programs.end(), *program) == out.programs.end()) {
            out.programs.push_back(std::move(*program));
        }
    }
    return out;
}

app::CommandResult auto_start_log_watching_command(app::CommandContext& ctx) {
    app::AppState& state = ctx.app_state();
    BRX_INFO(kTarget, "Auto-starting log watching after auth...");
    // The setting is copied and the store's lock released within this statement, so the process
    // and disk work below runs without it.
    const std::optional<std::string> wow_directory = state.settings_store->lock()->settings.wow_directory;
    const std::vector<fs::path> programs = running_game_clients(state.game_monitor).programs;

    // A WoW Forever client that has not written a combat log yet: wait for it.
    if (forever_client_waiting(programs)) {
        // The exchange lets only the first of several waiting answers write the log line; a page
        // that asks repeatedly does not fill the log.
        if (!forever_wait_announced.exchange(true)) {
            BRX_INFO(kTarget, "WoW Forever client running without a combat log yet; waiting for its log");
        }
        Json answer = Json::object();
        answer["awaitingForeverLog"] = true;
        return answer;
    }
    forever_wait_announced.store(false);

    const auto elected = elect_log(
        wow_directory, programs, [&] { return running_game_clients(state.game_monitor).names; }, true);
    if (!elected) return Json(nullptr);
    return start_watching_log(ctx, elected->log, elected->how);
}

void reelect_across_installations(const Shared<LogWatcher>& watcher, const RunningClients& clients) {
    // A client with an unknown program might be the one writing the watched log, so nobody can say
    // that it has ended. The watch then stays where it is.
    if (clients.programs.empty() || clients.without_program > 0) return;
    std::optional<fs::path> watched;
    std::optional<Shared<app::SettingsStore>> settings;
    {
        // A start under way holds the watcher; the next look comes soon.
        auto w = watcher->try_lock();
        if (!w || !(*w)->is_running) return;
        watched = (*w)->watched_path->snapshot();
        settings = (*w)->settings_store;
    }
    // A running client in the watched log's own installation keeps the watch there, even if
    // another client writes a newer log.
    if (!watched || client_runs_in(log_flavor_folder(*watched), clients.programs)) return;
    if (forever_client_waiting(clients.programs)) return;

    std::optional<std::string> wow_directory;
    if (settings && *settings) wow_directory = (*settings)->lock()->settings.wow_directory;
    // The names come from the same snapshot as the programs, so no new process reading is needed.
    // The election is quiet because this runs at each look of the monitor.
    const auto elected = elect_log(wow_directory, clients.programs, [&] { return clients.names; }, false);
    // Only to a log that a running client writes, and that it wrote after
    // the watched one's last line: a client restarting in the watched
    // installation finds its log still watched.
    if (!elected || elected->log == *watched || !client_runs_in(log_flavor_folder(elected->log), clients.programs)) {
        return;
    }
    std::error_code ec;
    const auto elected_time = fs::last_write_time(elected->log, ec);
    if (ec) return;
    const auto watched_time = fs::last_write_time(*watched, ec);
    // An equal or older elected log leaves the watch alone: watched at 20:15:00, a log from
    // 20:14:50 is refused and one from 20:15:01 accepted. If the watched log's time cannot be
    // read, for instance because the file is gone, the move goes ahead.
    if (!ec && elected_time <= watched_time) return;

    BRX_INFO(kTarget, "The WoW client of the watched log {} has ended while another runs; watching {}",
             watched->string(), elected->log.string());
    // The control is held from the recheck through the start, because the election above ran
    // without any lock and its basis may have changed.
    const WatchControlGuard control = lock_watch_control(watcher);
    // A start meanwhile (the overlay's, or a later round's) already chose.
    if (watcher->lock()->watched_path->snapshot() != watched) return;
    const AttachSettings attach = read_attach_settings(watcher);
    auto w = start_log_watcher(watcher, control, elected->log.string(), attach);
    // A failed start ends this attempt with a warning; a later look repeats the whole check if the
    // conditions still hold.
    if (!w) {
        BRX_WARN(kTarget, "Could not follow the running WoW client to {}: {}", elected->log.string(),
                 w.error().message());
        return;
    }
    announce_watched_flavor((*w)->app_handle, detect_log_flavor(elected->log));
}

}  // namespace brindlex::watcher
