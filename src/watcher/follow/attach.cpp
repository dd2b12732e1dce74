#include "watcher/follow/attach.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "watcher/follow/line_processor.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/log_header.hpp"
#include "watcher/logs/log_scans.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/session_steps.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";

bool is_challenge_mode_end(std::string_view line) noexcept {
    const auto event = event_name(line);
    return event && *event == "CHALLENGE_MODE_END";
}

// What a scan hands on of a line that is not UTF-8 (or too long to hold).
enum class BadLines {
    Replaced,  // as text with the bad bytes replaced (an oversized line as empty text)
    Skipped,   // not at all, as the WoW Forever pass reads the log
};

// Reads the log from its start, never at or past `limit`, and hands each
// complete line (its line end removed) with its start and end offsets to
// `on_line`. Reading stops at the end, at a final line without a line feed,
// or at a read error (the error). One line is held at a time.
template <typename OnLine>
Result<std::uint64_t> scan_lines(const fs::path& path, std::uint64_t limit, OnLine&& on_line,
                                 BadLines bad_lines = BadLines::Replaced) {
    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    reader->limit_to(limit);
    std::string scratch;
    std::string lossy;
    std::uint64_t position = 0;
    for (;;) {
        auto read = read_log_line(*reader, scratch);
        if (!read) return unexpected(std::move(read).error());
        if (!*read || !(*read)->complete) return position;
        const LineRead& line = **read;
        const std::uint64_t start = position;
        position += line.bytes_read;
        std::string_view text;
        if (line.text) {
            text = *line.text;
        } else if (bad_lines == BadLines::Skipped) {
            continue;
        } else if (!line.oversized) {
            std::string_view bytes = scratch;
            while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
            lossy = to_utf8_lossy(bytes);
            text = lossy;
        }
        on_line(text, start, position);
    }
}

bool game_is_running(const LogWatcher& w) {
    if (w.game_running && *w.game_running) return (*w.game_running)->snapshot();
    return w.env.game_process_running();
}

}  // namespace

std::optional<UnfinishedKey> scan_for_unfinished_key(const fs::path& path, std::uint64_t limit,
                                                     const Clock& clock) {
    std::optional<UnfinishedKey> candidate;
    RaidContentEvidence evidence;
    std::uint64_t number = 0;
    const LogClock log_clock(clock);
    auto scanned = scan_lines(path, limit, [&](std::string_view text, std::uint64_t, std::uint64_t) {
        ++number;
        if (is_challenge_mode_start(text)) {
            evidence = RaidContentEvidence{};
            const auto start = parse_challenge_mode_start(text);
            const auto time = start ? log_line_utc_ms(text, log_clock) : std::nullopt;
            if (start && time) {
                candidate = UnfinishedKey{start->zone_name, start->instance_id, start->key_level, number, *time, {}};
            }
        } else if (is_challenge_mode_end(text)) {
            candidate.reset();
        } else if (candidate && is_raid_content_line(evidence, text)) {
            candidate.reset();
        }
    });
    (void)scanned;  // a read error ends the reading: what was read counts
    if (candidate) candidate->raid_content_evidence = evidence;
    return candidate;
}

std::optional<UnfinishedKey> choose_key_to_attach(std::optional<UnfinishedKey> key, const fs::path& path,
                                                  std::int64_t now_ms, const Clock& clock) {
    if (!key) return std::nullopt;
    const std::int64_t age = now_ms > key->start_ms ? now_ms - key->start_ms : 0;
    if (age <= kAttachMaxAgeMs && is_log_current(path, clock)) return key;
    BRX_INFO(kTarget, "ignoring stale unfinished key {} +{} (started {} min ago); watching from EOF instead",
             key->dungeon_name, key->key_level, age / 60'000);
    return std::nullopt;
}

void attach_forever_run(LogWatcher& w, const AttachRequest& request, std::uint64_t start) {
    const fs::path& path = request.path;
    bool in_instance = false;
    struct Instance {
        std::string line;
        std::string zone_name;
        std::int32_t zone_id = 0;
        std::int32_t difficulty_id = 0;
        std::uint64_t start = 0;
    };
    std::optional<std::string> header;
    std::optional<Instance> instance;
    std::vector<std::uint64_t> ends;
    auto scanned = scan_lines(path, start, [&](std::string_view text, std::uint64_t at, std::uint64_t) {
        if (is_header_line(text)) {
            in_instance = false;
            header = std::string(text);
            instance.reset();
            ends.clear();
        } else if (is_zone_change(text)) {
            const auto zone = parse_zone_change_fields(text);
            if (zone) in_instance = zone->difficulty_id > 0;
            // Back into the same instance: the run goes on, as in the pass.
            if (zone && instance && zone->zone_id == instance->zone_id && zone->difficulty_id == instance->difficulty_id) {
                return;
            }
            if (zone && zone->difficulty_id > 0) {
                instance = Instance{std::string(text), zone->zone_name, zone->zone_id, zone->difficulty_id, at};
            } else {
                instance.reset();
            }
            ends.clear();
        } else if (instance && is_encounter_end(text)) {
            ends.push_back(at);
        }
    }, BadLines::Skipped);
    w.forever_capture->in_instance.store(in_instance);

    if (w.forever_runs->lock()->contains(path)) return;
    std::uint64_t resume_point = 0;
    if (const auto folder = w.pending_upload_dir->snapshot()) {
        resume_point = w.env.session_hooks.forever->forever_resume_point(*folder, path);
    }
    if (!scanned) {
        BRX_WARN(kTarget, "Could not read the WoW Forever log to resume its run: {}", scanned.error().message());
        return;
    }
    const std::uint64_t scan_end = *scanned;
    std::optional<ForeverRun> run;
    if (instance && game_is_running(w)) {
        const std::uint64_t run_start = std::max(instance->start, std::min(scan_end, resume_point));
        const auto pulls = static_cast<std::uint32_t>(
            std::count_if(ends.begin(), ends.end(), [&](std::uint64_t at) { return at >= run_start; }));
        BRX_INFO(kTarget, "WoW Forever: attached inside {} - tracking its run from byte {}", instance->zone_name,
                 run_start);
        run = ForeverRun{instance->zone_name, instance->line, run_start,
                         std::pair{instance->zone_id, instance->difficulty_id}, pulls, run_start == instance->start};
    }
    auto runs = w.forever_runs->lock();
    ForeverLogState& state = forever_run_entry(*runs, path);
    state.header = header;
    state.read_through = scan_end;
    state.last_activity = w.env.clock->mono();
    if (run) {
        state.last_zone = std::pair{instance->line, instance->zone_name};
        state.run = std::move(run);
    }
}

std::uint64_t attach_key(LogWatcher& w, const AttachRequest& request, std::uint64_t start) {
    const fs::path& path = request.path;
    const Clock& clock = *w.env.clock;
    const std::optional<UnfinishedKey> key =
        choose_key_to_attach(scan_for_unfinished_key(path, start, clock), path, std::max<std::int64_t>(clock.unix_ms(), 0),
                             clock);
    if (!key) return start;

    const BindingHandle binding;
    // The byte just after the key's CHALLENGE_MODE_START line.
    std::uint64_t key_start = 0;
    {
        auto buffer = w.mplus_buffer->lock();
        create_buffer_file(*buffer, "mplus");
        std::uint64_t number = 0;
        auto copied = scan_lines(path, start, [&](std::string_view text, std::uint64_t, std::uint64_t end) {
            if (++number < key->start_line_number) return;
            if (number == key->start_line_number) key_start = end;
            write_buffer_line(*buffer, text);
        });
        if (copied) start = *copied;
    }
    {
        auto tracker = w.pull_tracker->lock();
        tracker->reset();
        tracker->header_lines = w.mplus_buffer->lock()->header_lines;
    }
    {
        auto state = w.session_state->lock();
        *state = session::MythicPlus{std::nullopt, binding,          key->dungeon_name, key->zone_id, key->key_level,
                                     key_start,    0,                std::nullopt,      key->raid_content_evidence};
        store_session_text(w.session_id_text, *binding.client_session_id);
    }

    const bool live = request.settings.live_analysis && request.settings.auto_analyze_mplus && !request.uploads_paused;
    if (live && w.api) {
        w.env.session_hooks.live->start_key_live_session(
            KeyLiveSessionStart{KeyOpening::MidKey, *w.api, w.session_state, w.app_handle, binding, key->dungeon_name,
                                key->zone_id});
    } else {
        binding.mark_resolved();
        if (!live && !request.uploads_paused) {
            w.env.session_hooks.capture->notify_live_cards_off(w.app_handle, request.settings.live_analysis,
                                                               request.settings.auto_analyze_mplus, true);
        }
    }
    BRX_INFO(kTarget,
             "Attached mid-key to {} +{} \u2014 seeded the key buffer and deferred the video claim until capture is "
             "armed",
             key->dungeon_name, key->key_level);
    return start;
}

std::uint64_t attach_instance(LogWatcher& w, const AttachRequest& request, std::uint64_t start) {
    const fs::path& path = request.path;
    const Clock& clock = *w.env.clock;
    const LogClock log_clock(clock);
    auto scan = scan_back_for_instance_state(path, start, request.flavor, log_clock);
    if (!scan) {
        BRX_WARN(kTarget, "Could not scan for the current instance on attach: {}", scan.error().message());
        return start;
    }
    if (scan->named_zone) *w.tracked_zone->lock() = *scan->named_zone;
    const std::int64_t now = clock.unix_ms();
    const bool running = game_is_running(w);
    if (!scan->quiet_since_entry) return start;

    bool attach = false;
    if (request.has_held_session) {
        const auto header_time = scan->header_line ? log_line_utc_ms(*scan->header_line, log_clock) : std::nullopt;
        attach = header_time && request.held_at_ms && *header_time > *request.held_at_ms;
    } else {
        attach = running && scan->entry_time_ms &&
                 (now > *scan->entry_time_ms ? now - *scan->entry_time_ms : 0) <= kAttachMaxAgeMs &&
                 is_log_current(path, clock);
    }
    if (!attach) {
        BRX_INFO(kTarget,
                 "Log ends inside an instance, but it is not current (WoW closed or the log is stale); watching from "
                 "EOF");
        return start;
    }
    BRX_INFO(kTarget, "Attached inside a supported instance - replaying its ZONE_CHANGE from byte {}",
             scan->entry_position);
    if (scan->header_line) {
        for (const auto* buffer : {&w.mplus_buffer, &w.encounter_buffer, &w.raid_buffer}) {
            (*buffer)->lock()->header_lines = {*scan->header_line};
        }
    }
    return scan->entry_position;
}

}  // namespace brindlex::watcher
