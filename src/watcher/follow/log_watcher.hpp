// The combat-log watcher: its links to the rest of the program, the
// separately locked pieces that its threads and tasks share, and its start
// and stop.
//
// One start launches a poll thread (a growth check every poll interval), a
// read loop on the runtime's pool (reads the watched log's new lines in file
// order), an inactivity task and a new-file task. A stop (or the next start)
// ends all four and waits for them with no lock held (they may be waiting for
// the settings, whose holder may be waiting for the watcher), then flushes
// the open session and resets the session state and the buffers, so no
// session opens between the flush and the reset and an old read loop can
// never touch the pieces of a later watch. Starts and stops of one watcher
// are serialised by its watch control, which ranks before every other lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "platform/shell.hpp"
#include "state/settings.hpp"
#include "watcher/follow/line_processor.hpp"
#include "watcher/sessions/session_hooks.hpp"
#include "watcher/follow/watch_context.hpp"
#include "watcher/follow/watcher_pieces.hpp"

namespace brindlex::watcher {

// The watcher's collaborators. Tests replace them (a manual clock, their own
// runtime, a recording session lifecycle, a recording state machine).
struct WatcherEnvironment {
    Clock* clock = &system_clock();
    Runtime* runtime = &Runtime::shared();
    // Parts left empty are filled with the stand-in.
    SessionHooks session_hooks = make_unbuilt_session_hooks();
    // The session state machine's entry point.
    SessionLineHandler line_handler;
    // A fresh look at the process list.
    std::function<bool()> game_process_running;
    // Where the line buffers' files go; empty means this run's folder.
    std::filesystem::path buffer_folder;
};

// The threads and tasks of one start.
class RunningWatch {
public:
    RunningWatch() = default;
    RunningWatch(const RunningWatch&) = delete;
    RunningWatch& operator=(const RunningWatch&) = delete;
    ~RunningWatch() { stop_and_join(); }

    // Asks all of them to end and waits until they have (a task that ended
    // with an exception was reported by the runtime). The caller holds no lock but the watch
    // control (checked in debug builds): the threads may take any other.
    void stop_and_join();

    std::stop_source stop;
    std::jthread poll_thread;
    std::future<void> read_loop;
    std::future<void> new_file_task;
    std::future<void> inactivity_task;
};

// Serialises the starts and stops of one watcher (rank WatchControl).
struct WatchControl {};

class LogWatcher : public WatcherPieces {
public:
    explicit LogWatcher(PendingUploadDir pending_upload_dir, WatcherEnvironment env = {});
    ~LogWatcher();
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // Links, filled by start-up and the setup step.
    std::optional<platform::AppHandle> app_handle;
    std::optional<Shared<api::ApiClient>> api;
    std::optional<Shared<app::SettingsStore>> settings_store;
    std::optional<Shared<bool>> game_running;

    // The path given to the last start.
    std::optional<std::filesystem::path> log_path;
    std::chrono::milliseconds poll_interval{2000};
    bool is_running = false;

    WatcherEnvironment env;

    // Copies of every piece handle.
    WatcherPieces pieces() const { return *this; }
    HeldSessionHandles held_session_handles() const;
    // What the threads and tasks of a start with this generation hold.
    WatchContext watch_context(std::uint64_t generation, std::stop_token stop) const;

    // The threads and tasks of the running start (empty when stopped).
    std::unique_ptr<RunningWatch> running;

    // Taken (through `lock_watch_control`) before the watcher lock by every
    // start and stop; the watch's threads never take it.
    Shared<WatchControl> control = make_shared_ranked<WatchControl>(LockRank::WatchControl);
};

// The watch control of the watcher: its handle is copied under the watcher
// lock, which is released before the control is taken. No other lock may be
// held. Starts and stops ask for the guard, so none runs without it.
using WatchControlGuard = Mutex<WatchControl>::Guard;
WatchControlGuard lock_watch_control(const Shared<LogWatcher>& watcher);

// The settings the attach at start reads. Copied before the watcher is
// locked: the settings store comes before the watcher in the lock order.
struct AttachSettings {
    bool live_analysis = false;
    bool auto_analyze_mplus = false;
    // `recordPulls` and `recordMythicPlusFullRun`: a key joined midway is
    // recorded from the join when both are on.
    bool record_pulls = false;
    bool record_full_run = false;
};

// Copies the flags from the settings store that the watcher is linked
// to (both off without a link); takes the watcher lock and the settings lock
// one after the other, never together.
AttachSettings read_attach_settings(const Shared<LogWatcher>& watcher);

// Makes the watcher follow the log at `path`: a path that cannot be read
// leaves a running watch alone; a running watch is stopped
// (`stop_log_watcher`); then the pieces are seeded and the threads and tasks
// launched under the watcher lock, which the answer keeps. The caller holds
// this watcher's control and no other lock. The error text is the answer of
// `start_watching`.
Result<Mutex<LogWatcher>::Guard> start_log_watcher(const Shared<LogWatcher>& watcher, const WatchControlGuard& control,
                                                   const std::string& path, const AttachSettings& settings);

// Ends the running start's threads and tasks and waits for them, then hands
// the open session to the session lifecycle and resets the session state and
// the buffers. The caller holds this watcher's control and no other lock.
void stop_log_watcher(const Shared<LogWatcher>& watcher, const WatchControlGuard& control);

// Stores the application handle in the watcher.
void give_watcher_app_handle(const platform::AppHandle& app, const Shared<LogWatcher>& watcher);

}  // namespace brindlex::watcher
