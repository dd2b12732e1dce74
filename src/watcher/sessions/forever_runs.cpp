#include "watcher/sessions/forever_runs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "core/byte_scan.hpp"
#include "core/log.hpp"
#include "state/activity_log.hpp"
#include "watcher/follow/line_processor.hpp"
#include "watcher/follow/read_loop.hpp"
#include "watcher/follow/watcher_tasks.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/parser.hpp"
#include "watcher/sessions/pull_recording.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

// The events the pass looks at.
enum class ForeverEvent { Other, ZoneChange, EncounterStart, EncounterEnd };

// One line of the pass: its text, its event and whether it is a header,
// worked out once for the tracker and the actions.
struct ForeverPassLine {
    std::string_view text;
    ForeverEvent event = ForeverEvent::Other;
    bool header = false;

    bool is(ForeverEvent kind) const noexcept { return event == kind; }
    // A line that moves nothing but the read position: no rule of the
    // tracker and no action looks at it.
    bool plain() const noexcept { return !header && event == ForeverEvent::Other; }
};

// The words that make a line more than plain: a header holds the first
// anywhere, a line of the three events begins its event with one of the
// others. A block is searched for them once; a line without any is plain.
const WordSet& forever_pass_words() {
    static const WordSet words{"COMBAT_LOG_VERSION", "ZONE_CHANGE,", "ENCOUNTER_"};
    return words;
}
constexpr std::uint32_t kForeverHeaderWord = 0;

// Plain lines are handed to the tracker together, at most this many at once
// (the sweep sees the read position move on meanwhile).
constexpr std::size_t kForeverPlainRun = 4096;

// The event of a line, read from the bytes after its separator: its name
// is one of these exactly when they begin with it and a comma.
ForeverEvent forever_event_of(std::string_view text) noexcept {
    const std::size_t separator = find_line_separator(text);
    if (separator == std::string_view::npos) return ForeverEvent::Other;
    const std::string_view rest = text.substr(separator + 2);
    if (rest.starts_with("ZONE_CHANGE,")) return ForeverEvent::ZoneChange;
    if (rest.starts_with("ENCOUNTER_START,")) return ForeverEvent::EncounterStart;
    if (rest.starts_with("ENCOUNTER_END,")) return ForeverEvent::EncounterEnd;
    return ForeverEvent::Other;
}

// Rule by rule, as one line of the log moves the tracker: the run it ends,
// if any. The line starts at byte `start`.
std::optional<EndedForeverRun> track_line(const fs::path& path, ForeverLogState& state, const ForeverPassLine& line,
                                          std::uint64_t start) {
    const std::string_view text = line.text;
    if (line.header) {
        auto ended = take_ended_forever_run(path, state, start, ForeverRunEndReason::LeftInstance);
        state.header = std::string(text);
        state.last_zone.reset();
        return ended;
    }
    if (line.is(ForeverEvent::ZoneChange)) {
        const std::optional<ZoneChange> zone = parse_zone_change_fields(text);
        if (state.run && state.run->zone && zone &&
            *state.run->zone == std::pair{zone->zone_id, zone->difficulty_id}) {
            return std::nullopt;
        }
        auto ended = take_ended_forever_run(path, state, start, ForeverRunEndReason::LeftInstance);
        state.last_zone.reset();
        if (zone && zone->difficulty_id > 0) {
            state.last_zone = std::pair{std::string(text), zone->zone_name};
            state.run = ForeverRun{zone->zone_name, std::string(text), start,
                                   std::pair{zone->zone_id, zone->difficulty_id}, 0, true};
        }
        return ended;
    }
    if (!state.run && line.is(ForeverEvent::EncounterStart)) {
        ForeverRun run;
        run.start = start;
        if (state.last_zone) {
            run.name = state.last_zone->second;
            run.zone_line = state.last_zone->first;
            run.zone = parse_zone_change_id(state.last_zone->first);
        } else if (auto fields = parse_encounter_event_fields(text)) {
            run.name = fields->encounter_name;
        }
        state.run = std::move(run);
        return std::nullopt;
    }
    if (state.run && line.is(ForeverEvent::EncounterEnd)) ++state.run->pulls;
    return std::nullopt;
}

// The pull lines kept for a recording: appended while capture is armed,
// dropped when it is not. While no pull's lines are kept (the buffer is
// absent), neither changes anything.
void keep_pull_line(ForeverCapture& capture, std::string_view text) {
    auto lines = capture.lines.lock();
    if (!*lines) return;
    if (capture::lock_capture_arm_state()->claim.has_value()) {
        (*lines)->emplace_back(text);
    } else {
        lines->reset();
    }
}

// What the player hears of a line, and the seal of a recorded pull.
void act_on_line(WatchContext& ctx, const ForeverPassLine& line) {
    ForeverCapture& capture = *ctx.pieces.forever_capture;
    const std::string_view text = line.text;
    if (line.is(ForeverEvent::ZoneChange)) {
        capture.lines.lock()->reset();
        if (auto zone = parse_zone_change_fields(text)) capture.in_instance.store(zone->difficulty_id > 0);
    } else if (line.is(ForeverEvent::EncounterStart)) {
        if (auto fields = parse_encounter_event_fields(text)) {
            ctx.emit_activity(app::ActivityLogEntry::info(fmt::format(
                "WoW Forever: {} pulled - the run uploads when you leave the instance or exit WoW",
                fields->encounter_name)));
        }
    } else if (line.is(ForeverEvent::EncounterEnd)) {
        std::optional<std::vector<std::string>> lines = std::exchange(*capture.lines.lock(), std::nullopt);
        if (auto claim = capture::take_capture_claim()) {
            seal_encounter_claim(ctx, std::move(*claim), text,
                                 lines ? std::move(*lines) : std::vector<std::string>{std::string(text)});
        }
        if (auto end = parse_encounter_end(text)) {
            ctx.emit_activity(app::ActivityLogEntry::info(
                fmt::format("WoW Forever: {} {}", end->encounter_name, end->success ? "killed" : "wipe")));
        }
    }
}

// Queues the runs a pass ended. The folder is copied out rather than held
// across the settings read (the settings come before any watcher piece).
void finalize_ended_runs(WatchContext& ctx, std::vector<EndedForeverRun> ended) {
    if (ended.empty()) return;
    const std::optional<fs::path> folder = ctx.pieces.pending_upload_dir->snapshot();
    const app::UploadSharing sharing = ctx.hooks.session_end->upload_sharing_from_settings(ctx.settings_store);
    ctx.hooks.forever->finalize_forever_runs(std::move(ended), folder, sharing.auto_upload, ctx.app_handle);
}

}  // namespace

std::string_view forever_run_end_reason_name(ForeverRunEndReason reason) noexcept {
    switch (reason) {
        case ForeverRunEndReason::LeftInstance: return "LeftInstance";
        case ForeverRunEndReason::Quiet: return "Quiet";
        case ForeverRunEndReason::WowExited: return "WowExited";
    }
    return "Quiet";
}

std::optional<EndedForeverRun> take_ended_forever_run(const fs::path& log_path, ForeverLogState& state,
                                                      std::uint64_t cut, ForeverRunEndReason reason) {
    std::optional<ForeverRun> run = std::exchange(state.run, std::nullopt);
    if (!run || run->start >= cut || run->pulls == 0) return std::nullopt;
    EndedForeverRun ended;
    ended.log_path = log_path;
    if (state.header) ended.header_lines.push_back(*state.header);
    if (run->zone_line && !run->opened_at_zone_change) ended.header_lines.push_back(std::move(*run->zone_line));
    if (run->zone_line && run->opened_at_zone_change) ended.opening_zone_line = std::move(*run->zone_line);
    ended.zone_name = std::move(run->name);
    ended.start = run->start;
    ended.cut = cut;
    ended.pulls = run->pulls;
    ended.reason = reason;
    return ended;
}

Result<EndedForeverRun> trim_forever_run_start(EndedForeverRun run, std::uint64_t from) {
    if (from <= run.start) return run;
    BRX_TRY_ASSIGN(LineReader reader, LineReader::open(run.log_path));
    BRX_TRY(reader.seek(from));
    reader.limit_to(run.cut);
    std::string scratch;
    std::uint32_t pulls = 0;
    for (;;) {
        auto read = read_log_line(reader, scratch);
        if (!read) return unexpected(std::move(read).error());
        if (!*read) break;
        if ((*read)->text && is_encounter_end(*(*read)->text)) ++pulls;
        if (!(*read)->complete) break;
    }
    if (run.opening_zone_line) run.header_lines.push_back(*std::exchange(run.opening_zone_line, std::nullopt));
    run.start = from;
    run.pulls = pulls;
    return run;
}

bool ended_run_order(const EndedForeverRun& a, const EndedForeverRun& b) {
    if (const int by_path = a.log_path.compare(b.log_path); by_path != 0) return by_path < 0;
    return a.start < b.start;
}

std::vector<EndedForeverRun> sweep_forever_runs(ForeverRuns& runs, MonoTime now, bool game_exited) {
    std::vector<EndedForeverRun> ended;
    for (auto& [path, state] : runs) {
        if (!state.run || state.run->pulls == 0) continue;
        const bool quiet = state.last_activity && *state.last_activity <= now &&
                           now - *state.last_activity >= kForeverQuietTime;
        if (!game_exited && !quiet) continue;
        const std::uint64_t cut = state.read_through;
        const auto last_zone = state.last_zone;
        if (auto run = take_ended_forever_run(path, state, cut,
                                              game_exited ? ForeverRunEndReason::WowExited : ForeverRunEndReason::Quiet)) {
            ended.push_back(std::move(*run));
        }
        if (last_zone) {
            state.run = ForeverRun{last_zone->second, last_zone->first, cut, parse_zone_change_id(last_zone->first), 0,
                                   false};
        }
    }
    std::stable_sort(ended.begin(), ended.end(), ended_run_order);
    return ended;
}

Status process_forever_lines(WatchContext& ctx, const fs::path& path) {
    // A current holder of the settings finishes first.
    if (ctx.settings_store && *ctx.settings_store) (void)(*ctx.settings_store)->lock();
    const MonoTime pass_time = ctx.clock->mono();

    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    auto file = reader->stat();
    if (!file) return unexpected(std::move(file).error());

    std::uint64_t position = ctx.pieces.read_position->snapshot();
    if (file->size < position) position = 0;  // truncated: read again from the start
    if (auto sought = reader->seek(position); !sought) return sought;
    reader->limit_to(file->size);

    std::vector<EndedForeverRun> ended;
    // This log's entry, found once: entries are never removed from the map
    // (node-based, so the entry stays where it is while others are added).
    ForeverLogState* state = nullptr;
    ForeverCapture& capture = *ctx.pieces.forever_capture;
    // A run of plain lines not yet handed to the tracker: they only move its
    // read position, so the tracker takes them in one step (before the next
    // line that is not plain, every kForeverPlainRun lines and at the end).
    // Whether pull lines are kept is looked at once per run: only this pass
    // changes the pull line buffer while it reads (nothing opens it
    // elsewhere), and a plain line leaves an absent buffer absent.
    std::uint64_t plain_through = 0;
    std::size_t plain_lines = 0;
    bool keeping_pull_lines = false;
    const auto hand_in_plain_lines = [&] {
        if (plain_lines == 0) return;
        plain_lines = 0;
        auto runs = ctx.pieces.forever_runs->lock();
        if (state == nullptr) state = &forever_run_entry(*runs, path);
        state->read_through = plain_through;
        state->last_activity = pass_time;
    };
    Status outcome = ok();
    std::vector<WordHit> hits;
    bool at_end = false;
    while (!at_end) {
        auto block = reader->next_lines();
        if (!block) {
            outcome = unexpected(std::move(block).error());
            break;
        }
        if (block->empty()) break;
        find_words(block->bytes, forever_pass_words(), hits);
        std::size_t next_hit = 0;
        for (const LineView& read_line : block->lines) {
            if (!read_line.complete) {
                at_end = true;
                break;
            }
            const std::uint64_t start = position;
            position += read_line.bytes_read;
            if (!read_line.utf8) continue;  // no text (not UTF-8, or too long): skipped
            // The hits within this line's bytes (a word never holds a line
            // end, so a hit that starts there lies within its text).
            const auto line_at = static_cast<std::size_t>(read_line.bytes.data() - block->bytes.data());
            const std::size_t line_end = line_at + read_line.bytes.size();
            while (next_hit < hits.size() && hits[next_hit].offset < line_at) ++next_hit;
            bool header = false;
            bool event_word = false;
            for (std::size_t h = next_hit; h < hits.size() && hits[h].offset < line_end; ++h) {
                (hits[h].word == kForeverHeaderWord ? header : event_word) = true;
            }
            const std::string_view text = *log_line_text(read_line);
            const ForeverPassLine line{text, event_word ? forever_event_of(text) : ForeverEvent::Other, header};
            // A line whose handling fails counts as read: the tracker has taken
            // it (or part of it), so reading it again would count it twice.
            // The runs ended before it are handed in with the others, and the
            // pass goes on with the next line.
            try {
                if (line.plain()) {
                    if (plain_lines == 0) keeping_pull_lines = capture.lines.lock()->has_value();
                    if (keeping_pull_lines) keep_pull_line(capture, text);
                    plain_through = position;
                    if (++plain_lines == kForeverPlainRun) hand_in_plain_lines();
                    continue;
                }
                plain_lines = 0;  // this line's step moves the read position past them
                {
                    auto runs = ctx.pieces.forever_runs->lock();
                    if (state == nullptr) state = &forever_run_entry(*runs, path);
                    state->read_through = position;
                    state->last_activity = pass_time;
                    if (auto run = track_line(path, *state, line, start)) ended.push_back(std::move(*run));
                }
                keep_pull_line(capture, text);
                act_on_line(ctx, line);
            } catch (const std::exception& e) {
                report_watch_step_failure(ctx, fmt::format("The WoW Forever line at byte {}", start), e.what());
            } catch (...) {
                report_watch_step_failure(ctx, fmt::format("The WoW Forever line at byte {}", start), "an unknown error");
            }
        }
    }
    try {
        hand_in_plain_lines();
    } catch (const std::exception& e) {
        report_watch_step_failure(ctx, fmt::format("The WoW Forever lines before byte {}", plain_through), e.what());
    }

    // Runs taken out before a read error are queued too: their lines are
    // read, and the position moves past them.
    *ctx.pieces.read_position->lock() = position;
    finalize_ended_runs(ctx, std::move(ended));
    return outcome;
}

}  // namespace brindlex::watcher
