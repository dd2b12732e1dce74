// A watcher on real files with its collaborators replaced: a manual clock
// (no test waits for the 2 s poll or the 300 s rules), its own runtime, a
// headless shell for events, a session lifecycle that records its calls and
// a state machine that records every line it is handed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_arming.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "support/eventually.hpp"
#include "watcher/log_test_files.hpp"
#include "watcher/follow/forever_feed.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::test {

namespace fs = std::filesystem;

}  // namespace brindlex::test

namespace brindlex::test {

// Records the calls of every part of the session lifecycle.
class RecordingSessionHooks final : public watcher::SessionEndHooks,
                                    public watcher::HeldSessionHooks,
                                    public watcher::ForeverRunHooks,
                                    public watcher::LiveSessionHooks,
                                    public watcher::CaptureNoticeHooks {
public:
    struct Upload {
        std::string buffer;  // "mplus" or "raid"
        watcher::EndedSession session;
        std::vector<std::string> buffer_lines;
    };

    // Keeps what the lifecycle promises: the buffer is read and discarded,
    // the state goes back to idle, no live-session start is in flight.
    void upload_finished_session(watcher::FinishedSessionUpload upload) override {
        Upload seen{upload.buffer == mplus_ ? "mplus" : "raid", upload.session, {}};
        {
            auto buffer = upload.buffer->lock();
            seen.buffer_lines = watcher::read_buffer_lines(*buffer);
            watcher::discard_buffer(*buffer);
        }
        *upload.session_state->lock() = watcher::session::Idle{};
        upload.session_start_in_flight->store(false);
        std::lock_guard<std::mutex> l(mutex_);
        uploads_.push_back(std::move(seen));
    }
    void complete_held_session(watcher::HeldSessionHandles handles) override {
        {
            std::lock_guard<std::mutex> l(mutex_);
            ++held_completions_;
        }
        if (take_held_session_) handles.relog_state->lock()->held_session.reset();
    }
    std::vector<watcher::EndedForeverRun> sweep_stale_sessions(watcher::ForeverRuns&, MonoTime, bool) override {
        std::lock_guard<std::mutex> l(mutex_);
        ++sweeps_;
        return std::exchange(runs_to_sweep_, {});
    }
    void finalize_forever_runs(std::vector<watcher::EndedForeverRun> runs, std::optional<fs::path> folder,
                               bool auto_upload, std::optional<platform::AppHandle>) override {
        std::lock_guard<std::mutex> l(mutex_);
        finalized_.push_back({std::move(runs), std::move(folder), auto_upload});
    }
    void abandon_pull_cut_by_relog(Shared<watcher::SessionState>, Shared<watcher::LineBuffer>,
                                   Shared<watcher::PullTracker>) override {
        std::lock_guard<std::mutex> l(mutex_);
        ++abandoned_pulls_;
    }
    std::uint64_t forever_resume_point(const fs::path&, const fs::path&) override { return resume_point_; }
    void set_forever_resume_point(std::uint64_t at) { resume_point_ = at; }
    app::UploadSharing upload_sharing_from_settings(const std::optional<Shared<app::SettingsStore>>&) override {
        app::UploadSharing sharing;
        sharing.auto_upload = auto_upload_;
        return sharing;
    }

    // Live-session starts ("start" or "deferred").
    struct RaidStart {
        std::string task;
        watcher::RaidSessionStart start;
    };
    void start_raid_session_task(watcher::RaidSessionStart start) override { record(raid_starts_, {"start", start}); }
    void deferred_session_start_task(watcher::RaidSessionStart start) override {
        record(raid_starts_, {"deferred", start});
    }
    void start_key_live_session(watcher::KeyLiveSessionStart start) override { record(key_starts_, start); }
    void close_live_session(watcher::LiveSessionClose close) override { record(closes_, close); }
    void spawn_boss_upload(watcher::BossUpload upload) override {
        std::lock_guard<std::mutex> l(mutex_);
        boss_uploads_.push_back(std::move(upload));
    }
    // A record named "pending-{n}" for the n-th stored key, none once the
    // store is set to fail. The record type belongs to the session lifecycle
    // (and test programs that link it see its definition), so the fake's
    // handles are opaque: each points at the fake's own name for it, which
    // `record_name` gives back.
    //
    // What it keeps is recorded with the key's lines (read from the key's
    // buffer), and, as the store does, a key kept takes the buffer's file.
    watcher::PendingKeyRecordHandle store_final_mplus_log(const std::optional<fs::path>&,
                                                          const watcher::FinalKeyLog& log) override {
        // Handed over as its buffer's file, not as lines read beforehand.
        const bool as_file = log.buffer && log.buffer->path && fs::exists(*log.buffer->path) && log.lines.empty();
        watcher::FinalKeyLog kept = log;
        if (log.buffer) {
            kept.lines = watcher::read_buffer_lines(*log.buffer);
            kept.buffer.reset();
        }
        std::lock_guard<std::mutex> l(mutex_);
        stored_keys_.push_back(kept);
        keys_handed_as_files_.push_back(as_file);
        if (!store_succeeds_) return nullptr;
        if (log.buffer) {
            if (log.buffer->path) fs::remove(*log.buffer->path);
            watcher::release_buffer_file(*log.buffer);
        }
        auto name = std::make_shared<const std::string>("pending-" + std::to_string(stored_keys_.size()));
        const auto* opaque = reinterpret_cast<const watcher::PendingKeyRecord*>(name.get());
        record_names_[opaque] = *name;
        record_lines_[opaque] = kept.lines;
        return watcher::PendingKeyRecordHandle(std::move(name), opaque);
    }
    std::string record_name(const watcher::PendingKeyRecordHandle& record) {
        std::lock_guard<std::mutex> l(mutex_);
        const auto found = record_names_.find(record.get());
        return found == record_names_.end() ? std::string() : found->second;
    }
    // Ends at once, unless final uploads are held: then it runs until
    // `finish_held_final_uploads`.
    // The recorded upload holds the lines it would read (what the store kept,
    // else its buffer's), not the buffer.
    std::shared_future<void> spawn_final_mplus_upload(watcher::FinalKeyUpload upload) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (upload.log.buffer) {
            const auto kept = record_lines_.find(upload.pending_record.get());
            upload.log.lines =
                kept != record_lines_.end() ? kept->second : watcher::read_buffer_lines(*upload.log.buffer);
            upload.log.buffer.reset();
        }
        final_uploads_.push_back(std::move(upload));
        std::promise<void> done;
        auto future = done.get_future().share();
        if (hold_final_uploads_) {
            held_final_uploads_.push_back(std::move(done));
        } else {
            done.set_value();
        }
        return future;
    }
    void hold_final_uploads() {
        std::lock_guard<std::mutex> l(mutex_);
        hold_final_uploads_ = true;
    }
    // Ends the oldest held final upload.
    void finish_held_final_upload() {
        std::lock_guard<std::mutex> l(mutex_);
        held_final_uploads_.front().set_value();
        held_final_uploads_.erase(held_final_uploads_.begin());
    }
    void deferred_encounter_dispatch_task(watcher::EncounterDispatch dispatch) override {
        std::lock_guard<std::mutex> l(mutex_);
        dispatches_.push_back(std::move(dispatch));
    }
    void enqueue_capture_command(watcher::CaptureSeal seal) override { record(seals_, seal); }
    struct Claim {
        capture::CaptureClaim claim;
        capture::CaptureSessionBinding binding;
    };
    void send_capture_claim(capture::CaptureClaim claim, capture::CaptureSessionBinding binding) override {
        record(claims_, {std::move(claim), std::move(binding)});
    }
    struct CardsOff {
        bool live_analysis;
        bool analyze_mplus;
        bool is_dungeon;
        friend bool operator==(const CardsOff&, const CardsOff&) = default;
    };
    void notify_live_cards_off(const std::optional<platform::AppHandle>&, bool live, bool analyze,
                               bool dungeon) override {
        record(cards_off_, {live, analyze, dungeon});
    }

    std::vector<RaidStart> raid_starts() { return copy(raid_starts_); }
    std::vector<watcher::KeyLiveSessionStart> key_starts() { return copy(key_starts_); }
    std::vector<watcher::LiveSessionClose> closes() { return copy(closes_); }
    std::vector<watcher::FinalKeyLog> stored_keys() { return copy(stored_keys_); }
    std::vector<bool> keys_handed_as_files() { return copy(keys_handed_as_files_); }
    // Takes the recorded boss and final key uploads (each holds its in-flight registration).
    std::vector<watcher::BossUpload> take_boss_uploads() {
        std::lock_guard<std::mutex> l(mutex_);
        return std::exchange(boss_uploads_, {});
    }
    std::vector<watcher::FinalKeyUpload> take_final_uploads() {
        std::lock_guard<std::mutex> l(mutex_);
        return std::exchange(final_uploads_, {});
    }
    void set_auto_upload(bool on) { auto_upload_ = on; }
    void set_store_succeeds(bool succeeds) { store_succeeds_ = succeeds; }
    std::vector<watcher::CaptureSeal> seals() { return copy(seals_); }
    std::vector<Claim> claims() { return copy(claims_); }
    std::vector<CardsOff> cards_off() { return copy(cards_off_); }
    // Takes the recorded encounter uploads (each holds its in-flight registration).
    std::vector<watcher::EncounterDispatch> take_dispatches() {
        std::lock_guard<std::mutex> l(mutex_);
        return std::exchange(dispatches_, {});
    }

    struct Finalized {
        std::vector<watcher::EndedForeverRun> runs;
        std::optional<fs::path> folder;
        bool auto_upload = false;
    };

    // Which buffer piece is the key's (to tell the two apart in uploads).
    void set_mplus_buffer(Shared<watcher::LineBuffer> buffer) { mplus_ = std::move(buffer); }
    void set_take_held_session(bool take) { take_held_session_ = take; }
    void queue_sweep(std::vector<watcher::EndedForeverRun> runs) {
        std::lock_guard<std::mutex> l(mutex_);
        runs_to_sweep_ = std::move(runs);
    }

    std::vector<Upload> uploads() {
        std::lock_guard<std::mutex> l(mutex_);
        return uploads_;
    }
    int held_completions() {
        std::lock_guard<std::mutex> l(mutex_);
        return held_completions_;
    }
    int abandoned_pulls() {
        std::lock_guard<std::mutex> l(mutex_);
        return abandoned_pulls_;
    }
    int sweeps() {
        std::lock_guard<std::mutex> l(mutex_);
        return sweeps_;
    }
    std::vector<Finalized> finalized() {
        std::lock_guard<std::mutex> l(mutex_);
        return finalized_;
    }

private:
    template <typename T>
    void record(std::vector<T>& list, T value) {
        std::lock_guard<std::mutex> l(mutex_);
        list.push_back(std::move(value));
    }
    template <typename T>
    std::vector<T> copy(const std::vector<T>& list) {
        std::lock_guard<std::mutex> l(mutex_);
        return list;
    }

    std::mutex mutex_;
    Shared<watcher::LineBuffer> mplus_;
    bool take_held_session_ = true;
    std::vector<Upload> uploads_;
    int held_completions_ = 0;
    int sweeps_ = 0;
    int abandoned_pulls_ = 0;
    std::vector<watcher::EndedForeverRun> runs_to_sweep_;
    std::vector<Finalized> finalized_;
    std::vector<RaidStart> raid_starts_;
    std::vector<watcher::KeyLiveSessionStart> key_starts_;
    std::vector<watcher::LiveSessionClose> closes_;
    std::vector<watcher::BossUpload> boss_uploads_;
    std::vector<watcher::FinalKeyLog> stored_keys_;
    std::vector<bool> keys_handed_as_files_;
    std::map<const watcher::PendingKeyRecord*, std::string> record_names_;
    std::map<const watcher::PendingKeyRecord*, std::vector<std::string>> record_lines_;
    std::atomic<bool> auto_upload_{true};
    std::atomic<std::uint64_t> resume_point_{0};
    std::atomic<bool> store_succeeds_{true};
    std::vector<watcher::FinalKeyUpload> final_uploads_;
    bool hold_final_uploads_ = false;
    std::vector<std::promise<void>> held_final_uploads_;
    std::vector<watcher::EncounterDispatch> dispatches_;
    std::vector<watcher::CaptureSeal> seals_;
    std::vector<Claim> claims_;
    std::vector<CardsOff> cards_off_;
};

// Every part of the lifecycle recorded by one fake.
inline watcher::SessionHooks recording_parts(const std::shared_ptr<RecordingSessionHooks>& hooks) {
    return watcher::SessionHooks{hooks, hooks, hooks, hooks, hooks};
}

// Stands in for the session state machine: records each line it is handed
// and, when asked to, keeps every line in the raid buffer as an open session
// would.
class LineRecorder {
public:
    struct Seen {
        std::uint64_t generation;
        std::string text;
        std::uint64_t start;
        std::uint64_t end;
        bool player_guid_revealed;
    };

    watcher::SessionLineHandler handler() {
        return [this](watcher::WatchContext& ctx, const watcher::SessionLine& line) {
            if (buffer_lines_) {
                auto buffer = ctx.pieces.raid_buffer->lock();
                if (!buffer->path) watcher::create_buffer_file(*buffer, "raid");
                watcher::write_buffer_line(*buffer, line.text);
            }
            {
                std::lock_guard<std::mutex> l(mutex_);
                seen_.push_back({ctx.generation, std::string(line.text), line.start, line.end,
                                 line.player_guid_revealed});
            }
            return on_line_ ? on_line_(ctx, line) : watcher::LineOutcome::Continue;
        };
    }

    void keep_lines_in_raid_buffer() { buffer_lines_ = true; }
    void on_line(watcher::SessionLineHandler f) { on_line_ = std::move(f); }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> l(mutex_);
        return seen_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : seen()) out.push_back(s.text);
        return out;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> l(mutex_);
        return seen_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        seen_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    bool buffer_lines_ = false;
    watcher::SessionLineHandler on_line_;
};

// Stands in for the live pull sender's follow channel while it lives and
// records what it is told to follow.
class ForeverFollowRecorder {
public:
    ForeverFollowRecorder() {
        watcher::set_forever_live_follow_channel([this](std::optional<fs::path> path) {
            std::lock_guard<std::mutex> l(mutex_);
            followed_.push_back(std::move(path));
            return true;
        });
    }
    ~ForeverFollowRecorder() { watcher::set_forever_live_follow_channel(nullptr); }
    ForeverFollowRecorder(const ForeverFollowRecorder&) = delete;
    ForeverFollowRecorder& operator=(const ForeverFollowRecorder&) = delete;

    std::vector<std::optional<fs::path>> followed() {
        std::lock_guard<std::mutex> l(mutex_);
        return followed_;
    }

private:
    std::mutex mutex_;
    std::vector<std::optional<fs::path>> followed_;
};

// A numbered combat-log line as the game writes it (at least 20 bytes).
inline std::string log_line(int n, std::string_view event = "SPELL_DAMAGE", std::string_view params = "0,0") {
    return "6/14/2025 21:07:33.512-4  " + std::string(event) + "," + std::to_string(n) + "," + std::string(params);
}

class WatchHarness {
public:
    // `lifecycle` replaces the recording session lifecycle (the real one, in
    // the session area's tests).
    explicit WatchHarness(std::optional<watcher::SessionHooks> lifecycle = std::nullopt) {
        fs::create_directories(logs_dir());
        fs::create_directories(buffer_dir());
        watcher::WatcherEnvironment env;
        env.clock = &clock;
        env.runtime = &runtime;
        env.session_hooks = lifecycle ? std::move(*lifecycle) : recording_parts(hooks);
        env.line_handler = lines.handler();
        env.game_process_running = [this] { return game_running.load(); };
        env.buffer_folder = buffer_dir();
        watcher = make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir(),
                                                          std::move(env));
        auto w = watcher->lock();
        w->app_handle = shell;
        hooks->set_mplus_buffer(w->mplus_buffer);
    }
    ~WatchHarness() {
        std::unique_ptr<watcher::RunningWatch> running;
        {
            auto w = watcher->lock();
            running = std::move(w->running);
        }
        running.reset();  // joined with no lock held
        runtime.shutdown();
    }

    fs::path logs_dir() const { return dir.path() / "Logs"; }
    fs::path buffer_dir() const { return dir.path() / "buffers"; }
    fs::path log_path() const { return logs_dir() / "WoWCombatLog.txt"; }

    // Writes the file anew.
    void write(std::string_view contents) { write_test_file(log_path(), contents); }
    // Appends bytes as the game does (one write).
    void append(std::string_view bytes) {
        std::ofstream out(log_path(), std::ios::binary | std::ios::app);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    Status start(const fs::path& path) {
        const auto control = watcher::lock_watch_control(watcher);
        auto started = watcher::start_log_watcher(watcher, control, path.string(), {});
        if (!started) return unexpected(std::move(started).error());
        return ok();
    }
    Status start() { return start(log_path()); }
    void stop() {
        const auto control = watcher::lock_watch_control(watcher);
        watcher::stop_log_watcher(watcher, control);
    }

    // One poll round: waits until the poll thread and the inactivity task
    // sleep, then moves the clock on by the poll interval.
    void tick() {
        ASSERT_TRUE(clock.wait_for_sleepers(2));
        clock.advance(std::chrono::seconds{2});
    }

    std::uint64_t read_position() { return watcher->lock()->read_position->snapshot(); }
    std::uint64_t file_size() { return fs::file_size(log_path()); }

    // One poll round; waits until the read loop has consumed the file up to
    // its size and the state machine has been handed `lines_seen` lines in all.
    bool catch_up(std::size_t lines_seen) {
        const std::uint64_t size = file_size();
        tick();
        return eventually([&] { return read_position() == size && lines.count() >= lines_seen; });
    }

    // A context like the threads of a start get, for driving steps directly.
    watcher::WatchContext context() {
        auto w = watcher->lock();
        return w->watch_context(w->stop_generation->load(), {});
    }

    // The buffer files ("….log") and the notes beside them ("….json").
    std::vector<fs::path> buffer_files() const { return files_ending(".log"); }
    std::vector<fs::path> note_files() const { return files_ending(".json"); }
    std::vector<fs::path> files_ending(std::string_view suffix) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(buffer_dir())) {
            if (entry.path().filename().string().ends_with(suffix)) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    TempDir dir{"brindlex-watch"};
    ManualClock clock;
    Runtime runtime;
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    std::shared_ptr<RecordingSessionHooks> hooks = std::make_shared<RecordingSessionHooks>();
    LineRecorder lines;
    std::atomic<bool> game_running{true};
    Shared<watcher::LogWatcher> watcher;
};

// What a state machine test links into the watcher, and how its log and
// the recording lifecycle are set up.
struct SessionLinks {
    bool api = true;
    bool settings = true;
    bool live_analysis = true;
    bool analyze_mplus = true;
    bool paused = false;
    // The log's header says advanced logging is on.
    bool advanced = true;
    // The sharing choice's auto upload.
    bool auto_upload = true;
    // `notificationsEnabled` (the single choices are on by default).
    bool notifications = true;
    // `recordPulls` and `recordMythicPlusFullRun`.
    bool record_pulls = false;
    bool record_full_run = true;
};

// While it lives, the capture side wants pulls recorded (recording enabled,
// a game running); the wish and the claim slots are process-wide, so it
// leaves them empty at its end.
struct PullRecordingWanted {
    explicit PullRecordingWanted(bool game_running = true) {
        (void)capture::set_recording_wish({true, game_running, false});
    }
    ~PullRecordingWanted() {
        (void)capture::set_recording_wish({});
        capture::lock_capture_arm_state()->claim.reset();
        capture::drop_deferred_capture_claim();
    }
    PullRecordingWanted(const PullRecordingWanted&) = delete;
    PullRecordingWanted& operator=(const PullRecordingWanted&) = delete;
};

// Writes the log's header line anew and links the service client and a
// loaded settings store into the watcher as `links` says.
inline void link_session(WatchHarness& h, const SessionLinks& links) {
    h.write(header_line("22", links.advanced ? "1" : "0") + "\n");
    h.hooks->set_auto_upload(links.auto_upload);
    // The settings store comes before the watcher in the lock order.
    auto settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    {
        auto store = settings->lock();
        store->settings.live_analysis_enabled = links.live_analysis;
        store->settings.auto_analyze_mplus = links.analyze_mplus;
        store->settings.notifications_enabled = links.notifications;
        store->settings.record_pulls = links.record_pulls;
        store->settings.record_mythic_plus_full_run = links.record_full_run;
        store->loaded = true;
    }
    auto w = h.watcher->lock();
    if (links.api) {
        auto token = [] { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); };
        w->api = make_shared_ranked<api::ApiClient>(LockRank::Api, token(), token(), api::ApiHttpClients{},
                                                    std::nullopt);
    }
    if (links.settings) w->settings_store = settings;
    *w->uploads_paused->lock() = links.paused;
}

}  // namespace brindlex::test
