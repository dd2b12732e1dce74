// What the watcher benchmarks share: a log watcher on a real file whose
// session state machine keeps every line in the raid buffer (as an open
// session does), one intake pass of the line processor, a follow run in
// which the watcher's own threads read a log that grows to gigabytes, a
// plain pass of the line reader, and the process's resident memory.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "support/combat_log_generator.hpp"
#include "watcher/follow/line_processor.hpp"
#include "watcher/follow/log_watcher.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/sessions/state_machine.hpp"

namespace brindlex::bench {

namespace fs = std::filesystem;

// A watcher whose state machine writes every line it is handed into the raid
// buffer, its buffer files in `buffer_folder`.
class BenchWatcher {
public:
    // With `state_machine` the lines go to the whole session state machine
    // instead (and `buffer_lines` is not used).
    BenchWatcher(const fs::path& buffer_folder, bool buffer_lines, Clock& clock = system_clock(),
                 Runtime* runtime = nullptr, bool state_machine = false) {
        watcher::WatcherEnvironment env;
        env.clock = &clock;
        if (runtime) env.runtime = runtime;
        env.buffer_folder = buffer_folder;
        env.game_process_running = [] { return false; };
        env.line_handler = [this, buffer_lines, state_machine](watcher::WatchContext& ctx,
                                                               const watcher::SessionLine& line) {
            lines_.fetch_add(1, std::memory_order_relaxed);
            if (state_machine) return watcher::handle_session_line(ctx, line);
            if (buffer_lines) {
                auto buffer = ctx.pieces.raid_buffer->lock();
                if (!buffer->path) watcher::create_buffer_file(*buffer, "raid");
                watcher::write_buffer_line(*buffer, line.text);
            }
            return watcher::LineOutcome::Continue;
        };
        watcher_ = make_shared_ranked<watcher::LogWatcher>(LockRank::Watcher, watcher::make_pending_upload_dir(),
                                                           std::move(env));
    }
    ~BenchWatcher() { watcher::stop_log_watcher(watcher_, watcher::lock_watch_control(watcher_)); }

    // One call of the line processor over `log` from `from`.
    Status intake(const fs::path& log, std::uint64_t from = 0) {
        watcher::WatchContext ctx;
        {
            auto w = watcher_->lock();
            *w->watched_path->lock() = log;
            *w->read_position->lock() = from;
            ctx = w->watch_context(w->stop_generation->load(), {});
        }
        return watcher::process_log_lines(ctx, log, &identity_);
    }

    // Discards the buffers (and their files) and the session.
    void discard() {
        auto w = watcher_->lock();
        *w->session_state->lock() = watcher::session::Idle{};
        for (const auto* buffer : {&w->mplus_buffer, &w->encounter_buffer, &w->raid_buffer}) {
            watcher::discard_buffer(*(*buffer)->lock());
        }
    }

    Status start(const fs::path& log) {
        const auto control = watcher::lock_watch_control(watcher_);
        auto started = watcher::start_log_watcher(watcher_, control, log.string(), {});
        if (!started) return unexpected(std::move(started).error());
        return ok();
    }
    std::uint64_t read_position() { return watcher_->lock()->read_position->snapshot(); }
    std::uint64_t lines() const { return lines_.load(); }

private:
    std::atomic<std::uint64_t> lines_{0};
    std::optional<watcher::FileIdentity> identity_;
    Shared<watcher::LogWatcher> watcher_;
};

// What count_lines saw of the lines' texts (kept, so the texts are made).
inline std::uint64_t g_count_lines_text_bytes = 0;

// The lines of `log` as the watcher's line reader reads them, one pass:
// each line found, its UTF-8 checked and its line end trimmed. The lines
// come a block at a time, as the watcher's scans take them.
inline Result<std::uint64_t> count_lines(const fs::path& log) {
    auto reader = watcher::LineReader::open(log);
    if (!reader) return unexpected(std::move(reader).error());
    std::uint64_t lines = 0;
    std::uint64_t text_bytes = 0;
    for (;;) {
        auto block = reader->next_lines();
        if (!block) return unexpected(std::move(block).error());
        if (block->empty()) break;
        lines += block->lines.size();
        for (const watcher::LineView& line : block->lines) {
            if (const auto text = watcher::log_line_text(line)) text_bytes += text->size();
        }
    }
    g_count_lines_text_bytes += text_bytes;
    return lines;
}

// Writes a synthetic retail log of at least `bytes` bytes to `path`.
inline void write_generated_log(const fs::path& path, std::uint64_t bytes, std::uint64_t seed = 7) {
    testsupport::CombatLogGenerator generator({.seed = seed});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (std::uint64_t written = 0; written < bytes;) {
        chunk.clear();
        generator.append_bytes(chunk, std::min<std::uint64_t>(8u << 20, bytes - written));
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
}

struct FollowPoint {
    std::uint64_t log_bytes;
    double peak_rss_mib;
};

// Starts the watcher on an empty log and lets its own threads (poll thread,
// read loop) follow the log while it grows to `total` bytes in chunks of
// `chunk` bytes; notes the peak resident memory at each of `milestones`.
inline std::vector<FollowPoint> follow_growing_log(const fs::path& folder, std::uint64_t total,
                                                   std::vector<std::uint64_t> milestones,
                                                   std::uint64_t chunk = 32u << 20) {
    ManualClock clock;
    Runtime runtime;
    std::vector<FollowPoint> points;
    {
        BenchWatcher watcher(folder / "buffers", true, clock, &runtime);
        fs::create_directories(folder / "buffers");
        const fs::path log = folder / "WoWCombatLog.txt";
        { std::ofstream create(log, std::ios::binary | std::ios::trunc); }
        if (auto started = watcher.start(log); !started) {
            std::fprintf(stderr, "cannot start the watcher: %s\n", started.error().message().c_str());
            std::exit(1);
        }
        testsupport::CombatLogGenerator generator({.seed = 11});
        std::ofstream out(log, std::ios::binary | std::ios::app);
        std::string bytes;
        std::uint64_t written = 0;
        std::size_t next = 0;
        while (written < total) {
            bytes.clear();
            generator.append_bytes(bytes, std::min<std::uint64_t>(chunk, total - written));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
            written += bytes.size();
            // One poll round, then wait until the read loop has caught up.
            clock.wait_for_sleepers(2);
            clock.advance(std::chrono::seconds{2});
            while (watcher.read_position() < written) std::this_thread::sleep_for(std::chrono::milliseconds{1});
            while (next < milestones.size() && written >= milestones[next]) {
                points.push_back({written, peak_rss_mib()});
                ++next;
            }
        }
    }
    runtime.shutdown();
    return points;
}

}  // namespace brindlex::bench
