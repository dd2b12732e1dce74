/*
 * Looks for a newer version of the program, on request through commands and on a timer through
 * update_checker. The commands share prepare_and_check, which returns the updater with its finding
 * or a failure already worded for the reply; the timer loop drives the updater itself, since it
 * only logs failures. Findings and download progress leave as app events. The loop also opens the
 * prompt window, and holds that back while the game runs.
 */
#include "app/update.hpp"

#include <cstdint>

#include "app/updater.hpp"
#include "core/log.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";

// Text when present, null when absent.
Json json_value_from_opt_string(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Shared by check_for_updates and the periodic loop, so both send the same payload. Without
// release notes `body` is null, whereas check_for_updates_detailed puts a default text in their
// place.
void emit_update_available(const platform::AppHandle& app, const Updater& updater, const UpdateOffer& offer) {
    Json payload = Json::object();
    payload["currentVersion"] = updater.current_version().text();
    payload["newVersion"] = offer.version.text();
    payload["body"] = json_value_from_opt_string(offer.notes);
    (void)app->emit("update-available", payload);
}

// An updater and what its check found, or the command's failure: "Failed to
// get updater: {}", or "Update check failed: {}" with the check's sentence
// for the player, which "update-error" carries too; the log gets the detail
// under it (the feed's address, the fault).
struct Checked {
    Updater updater;
    std::optional<UpdateOffer> offer;
};
// `check_error` is set only when the check itself failed. Left empty it marks an updater that
// could not be prepared, for which download_and_install_update sends no "update-error" event.
struct CheckFailure {
    std::string text;
    std::optional<std::string> check_error;
};

Result<Checked, CheckFailure> prepare_and_check() {
    auto updater = Updater::prepare();
    if (!updater) {
        return unexpected(CheckFailure{fmt::format("Failed to get updater: {}", updater.error().message()), {}});
    }
    auto checked = updater->check();
    if (!checked) {
        // The message is stored twice, with and without the prefix. For the message "offline", the
        // command replies "Update check failed: offline" while the event carries just "offline".
        CheckFailure failure{fmt::format("Update check failed: {}", checked.error().message()),
                             checked.error().message()};
        BRX_ERROR(kTarget, "Update check failed: {}", checked.error().full());
        return unexpected(std::move(failure));
    }
    // The updater is handed over with its finding because callers still need it afterwards, for
    // the current version and for the download.
    return Checked{std::move(updater).value(), std::move(checked).value()};
}

// Replies with the new version as text, or null when there is none. Only a found update raises an
// event; a failure goes back in the reply alone.
CommandResult check_for_updates(CommandContext& ctx) {
    BRX_INFO(kTarget, "Manual update check triggered");
    auto checked = prepare_and_check();
    if (!checked) return command_error(checked.error().text);
    if (!checked->offer) {
        BRX_INFO(kTarget, "No updates available (current version is latest)");
        return Json(nullptr);
    }
    const UpdateOffer& offer = *checked->offer;
    BRX_INFO(kTarget, "Update available: {} -> {}", checked->updater.current_version().text(), offer.version.text());
    emit_update_available(ctx.app(), checked->updater, offer);
    return Json(offer.version.text());
}

// Sends no event and replies with an object in both successful cases. Running 1.2.0 with no offer,
// `version` and `current_version` are both 1.2.0; with 1.3.0 on offer, `version` becomes 1.3.0 and
// `current_version` stays 1.2.0.
CommandResult check_for_updates_detailed(CommandContext&) {
    BRX_INFO(kTarget, "Detailed update check triggered");
    auto checked = prepare_and_check();
    if (!checked) return command_error(checked.error().text);
    const std::string current = checked->updater.current_version().text();
    Json result = Json::object();
    if (!checked->offer) {
        BRX_INFO(kTarget, "No updates available (current: {})", current);
        result["available"] = false;
        result["version"] = current;
        result["notes"] = "";
        result["current_version"] = current;
        return result;
    }
    const UpdateOffer& offer = *checked->offer;
    BRX_INFO(kTarget, "Update available: {} -> {}", current, offer.version.text());
    result["available"] = true;
    result["version"] = offer.version.text();
    result["notes"] = offer.notes.value_or(std::string(kDefaultUpdateNotes));
    result["current_version"] = current;
    return result;
}

// Takes no version from the caller but checks again, so it installs what is on offer now, which
// may be newer than what an earlier check reported.
CommandResult download_and_install_update(CommandContext& ctx) {
    const platform::AppHandle& app = ctx.app();
    BRX_INFO(kTarget, "Starting update download...");
    auto checked = prepare_and_check();
    if (!checked) {
        if (checked.error().check_error) (void)emit_update_error(app, *checked.error().check_error);
        return command_error(checked.error().text);
    }
    // An error here, though the two check commands treat the same finding as a success: the caller
    // asked for an install and none takes place.
    if (!checked->offer) {
        BRX_INFO(kTarget, "No update available to download");
        return command_error("No update available");
    }
    const Updater& updater = checked->updater;
    const UpdateOffer& offer = *checked->offer;
    BRX_INFO(kTarget, "Downloading update {} -> {}", updater.current_version().text(), offer.version.text());

    // The callback is given the length of each piece, so the running sum is kept here. Pieces of
    // 4096, 4096 and 1000 bytes send a `progress` of 4096, 8192 and 9192.
    std::uint64_t received = 0;
    auto installed = updater.download_and_install(
        offer,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            received += length;
            Json progress = Json::object();
            progress["progress"] = received;
            // An unknown size is sent as 0, so a listener that works out a percentage has to test
            // for 0 before dividing.
            progress["total"] = total.value_or(0);
            (void)app->emit("update-progress", progress);
        },
        [&] {
            BRX_INFO(kTarget, "Download complete, installing...");
            (void)app->emit("update-status", Json("Installing update..."));
        });
    if (!installed) {
        // The player reads the plain sentence; the log keeps the detail.
        const std::string& error = installed.error().message();
        BRX_ERROR(kTarget, "Failed to install update: {}", installed.error().full());
        (void)emit_update_error(app, error);
        return command_error(fmt::format("Failed to install update: {}", error));
    }
    BRX_INFO(kTarget, "Update installed successfully");
    (void)app->emit("update-ready", Json(nullptr));
    return Json(nullptr);
}

// The monitor is locked for this one query and released on return, so the loop does not hold it
// while it sleeps, checks or opens a window.
bool game_is_running(const Shared<watcher::ProcessMonitor>& game_monitor) {
    auto monitor = game_monitor->lock();
    return watcher::is_wow_running(*monitor);
}

}  // namespace

void register_update_commands(CommandTable& table) {
    table.set_handler("check_for_updates", check_for_updates);
    table.set_handler("check_for_updates_detailed", check_for_updates_detailed);
    table.set_handler("download_and_install_update", download_and_install_update);
}

// The payload is a bare JSON string, not an object. The install command drops the returned status,
// so an event that cannot be sent does not change its reply.
Status emit_update_error(const platform::AppHandle& app, std::string_view error) {
    return app->emit("update-error", Json(std::string(error)));
}

// The loop has two states, told apart by `prompt_deferred`. Normally it checks and then sleeps for
// UPDATE_CHECK_INTERVAL. If an update turns up while the game runs, the event goes out at once but
// the window waits: the loop then looks only at the game, every UPDATE_PROMPT_DEFER_INTERVAL, and
// makes no further check until the window has been opened.
void update_checker(const platform::AppHandle& app, const Shared<watcher::ProcessMonitor>& game_monitor,
                    const OpenUpdateWindow& open_update_window, Clock& clock, std::stop_token stop) {
    // An unset callback is allowed: the prompt is skipped, and the event and the log lines remain.
    auto open_window = [&] {
        if (open_update_window) open_update_window(app);
    };
    BRX_INFO(kTarget, "Update checker starting, will check in 10 seconds...");
    // A false result ends the task, here and at each later sleep. A stop requested during a check
    // therefore takes effect at the sleep that follows it.
    if (!clock.sleep_for(stop, UPDATE_FIRST_CHECK_DELAY)) return;
    bool prompt_deferred = false;
    for (;;) {
        // One reading serves the whole pass: it decides whether a waiting prompt may open and,
        // after a check, whether a new one has to wait.
        const bool game_running = game_is_running(game_monitor);
        if (prompt_deferred) {
            if (game_running) {
                if (!clock.sleep_for(stop, UPDATE_PROMPT_DEFER_INTERVAL)) return;
                continue;
            }
            BRX_INFO(kTarget, "WoW closed — showing deferred update prompt");
            prompt_deferred = false;
            // Opened for the offer found earlier, without asking again; the next check follows
            // after a full interval.
            open_window();
            if (!clock.sleep_for(stop, UPDATE_CHECK_INTERVAL)) return;
            continue;
        }

        BRX_INFO(kTarget, "Checking for updates (periodic)...");
        if (auto updater = Updater::prepare(); !updater) {
            // A failure does not end the loop. It falls through to the long sleep below and a new
            // updater is prepared on the next pass.
            BRX_ERROR(kTarget, "Failed to get updater: {}", updater.error().message());
        } else {
            BRX_INFO(kTarget, "Updater obtained, checking for updates...");
            auto checked = updater->check();
            if (!checked) {
                BRX_ERROR(kTarget, "Failed to check for updates: {}", checked.error().full());
            } else if (!*checked) {
                BRX_INFO(kTarget, "No updates available (current version is latest)");
            } else {
                const UpdateOffer& offer = **checked;
                BRX_INFO(kTarget, "Update available: {} -> {}", updater->current_version().text(),
                         offer.version.text());
                emit_update_available(app, *updater, offer);
                if (game_running) {
                    BRX_INFO(kTarget, "WoW is running — deferring update prompt");
                    prompt_deferred = true;
                    if (!clock.sleep_for(stop, UPDATE_PROMPT_DEFER_INTERVAL)) return;
                    // Skips the long sleep at the end of the loop, so the prompt follows the
                    // game's end within about one defer interval.
                    continue;
                }
                open_window();
            }
        }
        BRX_INFO(kTarget, "Next update check in 1 hour");
        if (!clock.sleep_for(stop, UPDATE_CHECK_INTERVAL)) return;
    }
}

void start_update_checker(Runtime& runtime, const platform::AppHandle& app,
                          const Shared<watcher::ProcessMonitor>& game_monitor, OpenUpdateWindow open_update_window,
                          Clock& clock) {
    // `clock` is captured by reference and has to outlive the task; the other captures are the
    // task's own. The token comes from the runtime, so stopping the runtime ends the loop.
    runtime.spawn([app, game_monitor, open = std::move(open_update_window), &clock, stop = runtime.stop_token()] {
        update_checker(app, game_monitor, open, clock, stop);
    });
}

}  // namespace brindlex::app
