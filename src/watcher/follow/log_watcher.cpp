#include "watcher/follow/log_watcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "state/activity_log.hpp"
#include "state/app_handle.hpp"
#include "watcher/follow/attach.hpp"
#include "watcher/follow/forever_feed.hpp"
#include "watcher/logs/game_flavor.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/follow/poll_thread.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/sessions/session_steps.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/follow/watcher_tasks.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr int kHeaderScanLines = 100;

// Hands an open key or raid/dungeon session to the upload path.
void flush_pending_session(const WatchContext& ctx) {
    const SessionState state = ctx.pieces.session_state->snapshot();
    if (const auto* key = std::get_if<session::MythicPlus>(&state)) {
        BRX_INFO(kTarget, "Stopping watcher with pending M+ session - flushing upload for {} +{}", key->dungeon_name,
                 key->key_level);
        ctx.hooks.session_end->upload_finished_session(finished_session_upload(
            ctx, ctx.pieces.mplus_buffer,
            EndedSession{key->session_id, key->capture_session, key->dungeon_name, key->encounter_idx, false}));
    } else if (const auto* raid = std::get_if<session::Raid>(&state)) {
        BRX_INFO(kTarget, "Stopping watcher with pending {} session - flushing upload for {}",
                 kind_word(raid->is_dungeon), raid->zone_name);
        ctx.hooks.session_end->upload_finished_session(finished_session_upload(
            ctx, ctx.pieces.raid_buffer,
            EndedSession{raid->session_id, raid->capture_session, raid->zone_name, raid->encounter_idx,
                         raid->is_dungeon}));
    }
}

// Waits for a task of the watch. An exception it ended with was logged by
// the runtime when it was thrown.
void join_task(std::future<void>& task) {
    if (!task.valid()) return;
    try {
        task.get();
    } catch (...) {
    }
}

// Raises the generation and takes the running start's threads and tasks
// out, asked to end (the watcher lock is held).
std::unique_ptr<RunningWatch> detach_running_watch(LogWatcher& w) {
    w.is_running = false;
    w.stop_generation->fetch_add(1);
    std::unique_ptr<RunningWatch> running = std::move(w.running);
    if (running) running->stop.request_stop();
    return running;
}

// The file name for the player ("unknown" when there is none or it is not UTF-8).
std::string display_file_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "unknown";
    return name;
}

}  // namespace

void RunningWatch::stop_and_join() {
    // The threads may be waiting for any lock from the service client on
    // (the settings a line reads, the store a key's end writes), whose holder
    // may be waiting for the watcher: a join under one of them deadlocks.
    lock_rank::check_may_join("the watcher's threads", LockRank::Api);
    stop.request_stop();
    if (poll_thread.joinable()) {
        poll_thread.request_stop();
        poll_thread.join();
    }
    for (auto* task : {&read_loop, &new_file_task, &inactivity_task}) join_task(*task);
}

LogWatcher::LogWatcher(PendingUploadDir pending_upload_dir_slot, WatcherEnvironment environment)
    : env(std::move(environment)) {
    pending_upload_dir = std::move(pending_upload_dir_slot);
    if (!env.clock) env.clock = &system_clock();
    if (!env.runtime) env.runtime = &Runtime::shared();
    env.session_hooks = with_unbuilt_parts(std::move(env.session_hooks));
    if (!env.line_handler) env.line_handler = handle_session_line;
    if (!env.game_process_running) env.game_process_running = is_game_running;
    *last_activity->lock() = env.clock->mono();
    for (const auto* buffer : {&mplus_buffer, &encounter_buffer, &raid_buffer}) {
        (*buffer)->lock()->folder = env.buffer_folder;
    }
}

LogWatcher::~LogWatcher() = default;

HeldSessionHandles LogWatcher::held_session_handles() const {
    return watch_context(0, {}).held_session_handles();
}

WatchContext LogWatcher::watch_context(std::uint64_t generation, std::stop_token stop) const {
    WatchContext ctx;
    ctx.pieces = pieces();
    ctx.api = api;
    ctx.settings_store = settings_store;
    ctx.game_running = game_running;
    ctx.app_handle = app_handle;
    ctx.hooks = env.session_hooks;
    ctx.clock = env.clock;
    ctx.runtime = env.runtime;
    ctx.line_handler = env.line_handler;
    ctx.game_process_running = env.game_process_running;
    ctx.generation = generation;
    ctx.stop = std::move(stop);
    return ctx;
}

AttachSettings read_attach_settings(const Shared<LogWatcher>& watcher) {
    std::optional<Shared<app::SettingsStore>> settings;
    {
        auto w = watcher->lock();
        settings = w->settings_store;
    }
    if (!settings || !*settings) return {};
    auto store = (*settings)->lock();
    const app::AppSettings& s = store->settings;
    return AttachSettings{s.live_analysis_enabled, s.auto_analyze_mplus, s.record_pulls,
                          s.record_mythic_plus_full_run};
}

WatchControlGuard lock_watch_control(const Shared<LogWatcher>& watcher) {
    Shared<WatchControl> control;
    {
        auto w = watcher->lock();
        control = w->control;
    }
    return control->lock();
}

void stop_log_watcher(const Shared<LogWatcher>& watcher, const WatchControlGuard&) {
    std::unique_ptr<RunningWatch> running;
    WatchContext ctx;
    {
        auto w = watcher->lock();
        BRX_INFO(kTarget, "Stopping log watcher");
        running = detach_running_watch(*w);
        ctx = w->watch_context(0, {});
    }
    // Joined first, with no lock held; then nothing reads the log any more,
    // so no session opens between the flush and the reset below.
    if (running) running->stop_and_join();
    running.reset();

    auto w = watcher->lock();
    flush_pending_session(ctx);
    *w->session_state->lock() = session::Idle{};
    w->session_start_in_flight->store(false);
    for (const auto* buffer : {&w->mplus_buffer, &w->encounter_buffer, &w->raid_buffer}) {
        discard_buffer(*(*buffer)->lock());
    }
}

namespace {

// The start's first steps, under the watcher lock; a running watch has been
// stopped.
void begin_start(LogWatcher& w, const std::string& path_text) {
    const fs::path path(path_text);
    // A held session cannot come back in a log of another flavour.
    if (w.relog_state->lock()->held_session.has_value()) {
        const GameFlavor detected = detect_log_flavor(path);
        if (detected != w.flavor->snapshot()) w.env.session_hooks.held->complete_held_session(w.held_session_handles());
    }

    BRX_INFO(kTarget, "Starting log watcher for: {}", path_text);

    if (!w.app_handle) {
        w.app_handle = app::resolve_app_handle(std::nullopt);
        BRX_WARN(kTarget, "Log watcher starting before its app handle was set; using the startup handle ({})",
                 w.app_handle ? "found" : "missing");
    }
}

// What the start reads of the log, holding no lock (a log of gigabytes takes
// a while): where reading begins, its header, its flavour, and one read from
// its start up to there that serves the world markers and the scan of the
// attach its flavour may need.
struct StartReading {
    explicit StartReading(const Clock& clock) : key_scan(clock) {}

    std::uint64_t start = 0;
    std::optional<FileIdentity> identity;
    std::optional<std::string> header;
    bool advanced = false;
    GameFlavor flavor = GameFlavor::Retail;
    WorldMarkerScanner markers;
    ForeverRunScanner forever_scan;
    UnfinishedKeyScanner key_scan;
    ScanReach reach;
};

Status read_log_for_start(const fs::path& path, StartReading& reading) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    reading.identity = file_identity(path);
    auto line_start = find_line_start_before(path, size);
    if (!line_start) return unexpected(std::move(line_start).error());
    reading.start = *line_start;

    auto header = find_header_line(path, kHeaderScanLines);
    if (!header) return unexpected(std::move(header).error());
    reading.header = std::move(*header);
    reading.advanced = reading.header && header_has_advanced_logging(*reading.header);

    // The flavour (from the log's first lines and its path) decides which
    // scan rides along: the WoW Forever run's, or the key's (only a log with
    // advanced logging may attach a key).
    reading.flavor = detect_log_flavor(path);
    const std::uint64_t limit = reading.start;
    Result<ScanReach> reach = reading.flavor == GameFlavor::Forever
                                  ? scan_log_from_start(path, limit, reading.markers, reading.forever_scan)
                              : reading.advanced ? scan_log_from_start(path, limit, reading.markers, reading.key_scan)
                                                 : scan_log_from_start(path, limit, reading.markers);
    if (!reach) return unexpected(std::move(reach).error());
    reading.reach = std::move(*reach);
    return ok();
}

// The rest of the start, under the watcher lock, from what was read. A
// launch that fails leaves what it made in `failed`, to be joined once the
// lock is released.
Status finish_start(LogWatcher& w, const std::string& path_text, const AttachSettings& settings,
                    StartReading& reading, std::unique_ptr<RunningWatch>& failed) {
    const fs::path path(path_text);
    const std::optional<fs::path> parent =
        path.has_parent_path() ? std::optional<fs::path>(path.parent_path()) : std::nullopt;
    const std::optional<FileIdentity>& identity = reading.identity;
    std::uint64_t start = reading.start;
    const std::optional<std::string>& header = reading.header;
    const bool advanced = reading.advanced;
    if (header) {
        BRX_INFO(kTarget, "Found COMBAT_LOG_VERSION header");
        if (advanced) BRX_INFO(kTarget, "Advanced logging is ENABLED");
    }

    *w.advanced_logging->lock() = advanced;
    for (const auto* buffer : {&w.mplus_buffer, &w.encounter_buffer, &w.raid_buffer}) {
        auto b = (*buffer)->lock();
        b->header_lines.clear();
        if (header) b->header_lines.push_back(*header);
    }

    WorldMarkerScan& markers = reading.markers.result();
    const std::size_t marker_count = markers.markers.size();
    *w.world_markers->lock() = std::move(markers.markers);
    if (marker_count > 0) BRX_INFO(kTarget, "Found {} active world markers in existing log", marker_count);
    *w.raid_content_evidence->lock() = markers.evidence;

    const GameFlavor flavor = reading.flavor;
    *w.flavor->lock() = flavor;
    BRX_INFO(kTarget, "Detected WoW flavor: {}", flavor_log_name(flavor));
    if (flavor == GameFlavor::Forever) {
        forever_live_feed_bytes(path);
    } else {
        forever_live_feed_end();
    }

    AttachRequest request{path, flavor, settings, false, false, std::nullopt};
    w.forever_capture->in_instance.store(false);
    w.forever_capture->lines.lock()->reset();
    if (flavor == GameFlavor::Forever) attach_forever_run(w, request, reading.forever_scan, reading.reach);

    request.uploads_paused = w.uploads_paused->snapshot();
    {
        auto relog = w.relog_state->lock();
        relog->player_guid.reset();
        relog->return_probe.reset();
        request.has_held_session = relog->held_session.has_value();
        if (relog->held_session) request.held_at_ms = relog->held_session->held_at_ms;
    }

    if (flavor != GameFlavor::Forever) {
        if (!request.has_held_session && advanced) start = attach_key(w, request, start, reading.key_scan.result());
        if (is_idle(w.session_state->snapshot())) start = attach_instance(w, request, start);
    }

    w.log_path = path;
    *w.watched_path->lock() = path;
    *w.read_position->lock() = start;

    // Launch: the threads and tasks of this start carry its generation.
    w.is_running = true;
    const std::uint64_t generation = w.stop_generation->fetch_add(1) + 1;
    auto running = std::make_unique<RunningWatch>();
    Runtime& runtime = *w.env.runtime;
    const WatchContext ctx = w.watch_context(generation, running->stop.get_token());

    auto [changes, change_receiver] = make_change_channel();
    if (parent) {
        auto [new_files, new_file_receiver] = make_change_channel();
        new_files.reset();  // nothing in this program creates files for it
        running->new_file_task = runtime.spawn_with_result(
            [ctx, receiver = std::make_shared<ChangeReceiver>(std::move(new_file_receiver))]() mutable {
                new_log_file_task(std::move(ctx), std::move(*receiver));
            });
    }
    auto relog_carry_target = make_shared_ranked<std::optional<fs::path>>(LockRank::WatcherPiece);
    running->read_loop = runtime.spawn_with_result(
        [ctx, receiver = std::make_shared<ChangeReceiver>(std::move(change_receiver)), relog_carry_target,
         identity]() mutable { log_read_loop(std::move(ctx), std::move(*receiver), relog_carry_target, identity); });

    try {
        running->poll_thread = std::jthread(
            [ctx, ties = PollTies{std::move(changes), relog_carry_target, flavor, w.poll_interval}]() mutable {
                poll_supervisor_loop(std::move(ctx), std::move(ties));
            });
    } catch (const std::system_error& e) {
        w.running = std::move(running);
        failed = detach_running_watch(w);
        return failf("Could not start the poll thread: {}", e.what());
    }

    running->inactivity_task = runtime.spawn_with_result([ctx]() mutable { inactivity_warning_task(std::move(ctx)); });
    w.running = std::move(running);

    BRX_INFO(kTarget, "Log watcher started successfully");
    app::emit_activity_log(w.app_handle, app::ActivityLogEntry::info("Watching: " + display_file_name(path)));
    return ok();
}

}  // namespace

Result<Mutex<LogWatcher>::Guard> start_log_watcher(const Shared<LogWatcher>& watcher,
                                                   const WatchControlGuard& control, const std::string& path,
                                                   const AttachSettings& settings) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failf("Log file not found: {}", path);
    if (watcher->lock()->is_running) stop_log_watcher(watcher, control);

    std::unique_ptr<RunningWatch> failed;
    Status started = ok();
    const Clock* clock = nullptr;
    {
        auto w = watcher->lock();
        begin_start(*w, path);
        clock = w->env.clock;
    }
    // The log is read with no lock held; starts and stops wait for each
    // other on the watch control, so nothing else seeds or launches meanwhile.
    StartReading reading(*clock);
    started = read_log_for_start(fs::path(path), reading);
    if (started) {
        auto w = watcher->lock();
        started = finish_start(*w, path, settings, reading, failed);
        if (started) return w;
    }
    // What a failed launch made is joined once the lock is released.
    if (failed) failed->stop_and_join();
    return unexpected(std::move(started).error());
}

void give_watcher_app_handle(const platform::AppHandle& app, const Shared<LogWatcher>& watcher) {
    watcher->lock()->app_handle = app;
}

}  // namespace brindlex::watcher
