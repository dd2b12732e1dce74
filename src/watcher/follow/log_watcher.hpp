// The combat-log watcher: its links to the rest of the program, the
// separately locked pieces that its threads and tasks share, and its start
// and stop.
//
// One start launches a poll thread (a growth check every poll interval), a
// read loop on the runtime's pool (reads the watched log's new lines in file
// order), an inactivity task and a new-file task. A stop (or the next start)
// flushes the open session, then ends all four and waits for them before any
// piece is reset or reseeded, so an old read loop can never touch the pieces
// of a later watch.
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
    std::shared_ptr<SessionHooks> session_hooks = make_unbuilt_session_hooks();
    // The session state machine's entry point.
    SessionLineHandler line_handler;
    // A fresh look at the process list.
    std::function<bool()> game_process_running;
    // Where the line buffers' files go; empty means the private temporary folder.
    std::filesystem::path buffer_folder;
};

// The threads and tasks of one start.
class RunningWatch {
public:
    RunningWatch() = default;
    RunningWatch(const RunningWatch&) = delete;
    RunningWatch& operator=(const RunningWatch&) = delete;
    ~RunningWatch() { stop_and_join(); }

    // Asks all of them to end and waits until they have.
    void stop_and_join();

    std::stop_source stop;
    std::jthread poll_thread;
    std::future<void> read_loop;
    std::future<void> new_file_task;
    std::future<void> inactivity_task;
};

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
};

// The settings the attach at start reads. Copied before the watcher is
// locked: the settings store comes before the watcher in the lock order.
struct AttachSettings {
    bool live_analysis = false;
    bool auto_analyze_mplus = false;
};

// Copies the two flags from the settings store that the watcher is linked
// to (both off without a link); takes the watcher lock and the settings lock
// one after the other, never together.
AttachSettings read_attach_settings(const Shared<LogWatcher>& watcher);

// Makes the locked watcher follow the log at `path` (the caller holds the
// watcher lock). The error text is the answer of `start_watching`.
Status start_log_watcher(LogWatcher& watcher, const std::string& path, const AttachSettings& settings);

// Flushes the open session, ends the start's threads and tasks and resets the
// session state and the buffers (the caller holds the watcher lock).
void stop_log_watcher(LogWatcher& watcher);

// Stores the application handle in the watcher.
void give_watcher_app_handle(const platform::AppHandle& app, const Shared<LogWatcher>& watcher);

}  // namespace brindlex::watcher
