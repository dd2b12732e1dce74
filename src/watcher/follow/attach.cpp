/*
 * Works out where, and with what state, the watcher goes on when it attaches to a log already
 * under way. The scanners take the log line by line and keep what is still open at the end: a key
 * without its end, or an instance run. attach_key and attach_instance return the byte position to
 * read on from, which is the given `start` when nothing is attached, while attach_forever_run
 * fills the log's entry in the run map. Buffers, tracker and session state are changed under their
 * own locks.
 */
#include "watcher/follow/attach.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "watcher/follow/line_buffer.hpp"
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

// The text a key scan reads of a complete line: a line that is not UTF-8
// with its bad bytes replaced (in `lossy`), an oversized one as empty text.
std::string_view key_scan_text(const ScannedLine& scanned, std::string& lossy) {
    if (scanned.text) return *scanned.text;
    if (scanned.line.truncated) return std::string_view("");
    // The returned view points into `lossy`, so it holds only until that string is next changed.
    lossy = to_utf8_lossy(trim_line_end(scanned.line.bytes));
    return lossy;
}

// Copies the key's lines, from the one at `from` (its CHALLENGE_MODE_START)
// up to `limit`, into the key's buffer; `key_start` becomes the end of that
// first line. The answer is the end of the last complete line copied.
Result<std::uint64_t> copy_key_lines(const fs::path& path, std::uint64_t from, std::uint64_t limit,
                                     LineBuffer& buffer, std::uint64_t& key_start) {
    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    if (auto sought = reader->seek(from); !sought) return unexpected(std::move(sought).error());
    reader->limit_to(limit);
    std::string lossy;
    std::uint64_t position = from;
    for (;;) {
        auto read = reader->next_line();
        if (!read) return unexpected(std::move(read).error());
        // An unfinished last line is not copied, and `position` stays at its start, so that it can
        // be read whole later.
        if (!*read || !(*read)->complete) return position;
        const LineView& line = **read;
        const ScannedLine scanned{line, position, position + line.bytes_read, log_line_text(line), std::nullopt, {}, 0};
        // True for the first line only: with `from` at 1000 and a first line of 120 bytes, both
        // key_start and `position` become 1120.
        if (position == from) key_start = scanned.end;
        position = scanned.end;
        write_buffer_line(buffer, key_scan_text(scanned, lossy));
    }
}

// The watcher's shared flag wins when there is one; only without it is the environment asked.
bool game_is_running(const LogWatcher& w) {
    if (w.game_running && *w.game_running) return (*w.game_running)->snapshot();
    return w.env.game_process_running();
}

}  // namespace

// Keeps at most one candidate: a readable start replaces it, and an end or raid content drops it,
// so what remains after the last line is the open key. An incomplete line is skipped, as its
// fields may be cut off.
void UnfinishedKeyScanner::on_line(const ScannedLine& scanned) {
    if (!scanned.line.complete) return;
    const std::string_view text = key_scan_text(scanned, lossy_);
    // A line that is not UTF-8 gets its event name from the repaired text, so a bad byte in a name
    // does not hide a start or an end.
    const std::optional<std::string_view> event = scanned.text ? scanned.event : event_name(text);
    if (!event) return;
    if (*event == "CHALLENGE_MODE_START") {
        // The evidence belongs to one key, so nothing seen before this start may count against it.
        evidence_ = RaidContentEvidence{};
        const auto start = parse_challenge_mode_start(text);
        const auto time = start ? log_line_utc_ms(text, log_clock_) : std::nullopt;
        if (start && time) {
            // The evidence is left empty here; result() fills in what was gathered by the end of
            // the scan.
            candidate_ = UnfinishedKey{start->zone_name, start->instance_id, start->key_level, scanned.number, *time,
                                       {},           scanned.start};
        }
    } else if (*event == "CHALLENGE_MODE_END") {
        candidate_.reset();
    } else if (candidate_ && (*event == "ZONE_CHANGE" || *event == "ENCOUNTER_START") &&
               is_raid_content_line(evidence_, text)) {
        // (Other lines are never raid content and leave the evidence as it is.)
        candidate_.reset();
    }
}

std::optional<UnfinishedKey> UnfinishedKeyScanner::result() const {
    std::optional<UnfinishedKey> key = candidate_;
    if (key) key->raid_content_evidence = evidence_;
    return key;
}

std::optional<UnfinishedKey> scan_for_unfinished_key(const fs::path& path, std::uint64_t limit,
                                                     const Clock& clock) {
    UnfinishedKeyScanner scanner(clock);
    (void)scan_log_from_start(path, limit, scanner);  // a read error ends the reading: what was read counts
    return scanner.result();
}

void ForeverRunScanner::on_line(const ScannedLine& scanned) {
    if (!scanned.line.complete || !scanned.text) return;
    const std::string_view text = *scanned.text;
    const std::optional<std::string_view> event = scanned.event;
    if (scanned.words.header) {
        // A header line starts the tracking afresh, so the instance and pulls of earlier lines
        // must not carry over.
        in_instance = false;
        header = std::string(text);
        instance.reset();
        encounter_ends.clear();
    } else if (event && *event == "ZONE_CHANGE") {
        const auto zone = parse_zone_change_fields(text);
        // A difficulty id above 0 counts as being in an instance. A ZONE_CHANGE that cannot be
        // parsed leaves this flag alone but ends the tracked instance below.
        if (zone) in_instance = zone->difficulty_id > 0;
        // Back into the same instance: the run goes on, as in the pass.
        if (zone && instance && zone->zone_id == instance->zone_id && zone->difficulty_id == instance->difficulty_id) {
            // Keeps the first start and the pulls so far: an instance entered at byte 400 and
            // named again at byte 900 still starts at 400.
            return;
        }
        if (zone && zone->difficulty_id > 0) {
            instance = Instance{std::string(text), zone->zone_name, zone->zone_id, zone->difficulty_id, scanned.start};
        } else {
            instance.reset();
        }
        encounter_ends.clear();
    } else if (instance && event && *event == "ENCOUNTER_END") {
        // Positions are kept and not a count, so that attach_forever_run can leave out the pulls
        // that ended before its run starts.
        encounter_ends.push_back(scanned.start);
    }
}

std::optional<UnfinishedKey> choose_key_to_attach(std::optional<UnfinishedKey> key, const fs::path& path,
                                                  std::int64_t now_ms, const Clock& clock) {
    if (!key) return std::nullopt;
    // A start time later than now gives age 0, not a negative age.
    const std::int64_t age = now_ms > key->start_ms ? now_ms - key->start_ms : 0;
    if (age <= kAttachMaxAgeMs && is_log_current(path, clock)) return key;
    BRX_INFO(kTarget, "ignoring stale unfinished key {} +{} (started {} min ago); watching from EOF instead",
             key->dungeon_name, key->key_level, age / 60'000);
    return std::nullopt;
}

void attach_forever_run(LogWatcher& w, const AttachRequest& request, const ForeverRunScanner& scan,
                        const ScanReach& reach) {
    const fs::path& path = request.path;
    // Stored before the early returns below, so that capture gets the flag even when the log
    // already has an entry or the scan met a read error.
    w.forever_capture->in_instance.store(scan.in_instance);

    if (w.forever_runs->lock()->contains(path)) return;
    std::uint64_t resume_point = 0;
    if (const auto folder = w.pending_upload_dir->snapshot()) {
        resume_point = w.env.session_hooks.forever->forever_resume_point(*folder, path);
    }
    if (reach.read_error) {
        BRX_WARN(kTarget, "Could not read the WoW Forever log to resume its run: {}", reach.read_error->message());
        return;
    }
    const std::uint64_t scan_end = reach.complete_end;
    const auto& instance = scan.instance;
    std::optional<ForeverRun> run;
    if (instance && game_is_running(w)) {
        // The later of the entry and the resume point, the latter capped at the end of the scan.
        // With an entry at 1000 and a scan end of 5000, a resume point of 0 gives 1000, 3000 gives
        // 3000 and 9000 gives 5000. Only pulls that ended from there on are counted.
        const std::uint64_t run_start = std::max(instance->start, std::min(scan_end, resume_point));
        const auto pulls = static_cast<std::uint32_t>(std::count_if(
            scan.encounter_ends.begin(), scan.encounter_ends.end(), [&](std::uint64_t at) { return at >= run_start; }));
        BRX_INFO(kTarget, "WoW Forever: attached inside {} - tracking its run from byte {}", instance->zone_name,
                 run_start);
        // The last value is true only when the run starts at the instance's entry; a later resume
        // point makes it false.
        run = ForeverRun{instance->zone_name, instance->line, run_start,
                         std::pair{instance->zone_id, instance->difficulty_id}, pulls, run_start == instance->start};
    }
    auto runs = w.forever_runs->lock();
    ForeverLogState& state = forever_run_entry(*runs, path);
    state.header = scan.header;
    // The header and this position are kept even when no run was made, for example because the
    // game is not running.
    state.read_through = scan_end;
    state.last_activity = w.env.clock->mono();
    if (run) {
        state.last_zone = std::pair{instance->line, instance->zone_name};
        state.run = std::move(run);
    }
}

std::uint64_t attach_key(LogWatcher& w, const AttachRequest& request, std::uint64_t start,
                         std::optional<UnfinishedKey> scanned) {
    const fs::path& path = request.path;
    const Clock& clock = *w.env.clock;
    const std::optional<UnfinishedKey> key =
        choose_key_to_attach(std::move(scanned), path, std::max<std::int64_t>(clock.unix_ms(), 0), clock);
    if (!key) return start;

    // This one binding goes to the session state, the live session and the clip claim, which ties
    // them to the same key.
    const BindingHandle binding;
    // The byte just after the key's CHALLENGE_MODE_START line.
    std::uint64_t key_start = 0;
    {
        auto buffer = w.mplus_buffer->lock();
        create_buffer_file(*buffer, "mplus", SessionLogNote{.kind = "mplus"});
        // `start` becomes the end of the last complete line copied. If it was 5000 and the last 50
        // bytes are a half-written line, it becomes 4950, so that line is read whole later and no
        // copied line is read twice. If the copy fails, `start` stays as it was.
        if (auto copied = copy_key_lines(path, key->start_offset, start, *buffer, key_start)) start = *copied;
    }
    {
        auto tracker = w.pull_tracker->lock();
        tracker->reset();
        // Takes the buffer's lock while the tracker's is held; the block above has let go of the
        // buffer by then. It also has to run first, as it sets up the buffer whose header lines
        // are copied here.
        tracker->header_lines = w.mplus_buffer->lock()->header_lines;
    }
    {
        auto state = w.session_state->lock();
        *state = session::MythicPlus{std::nullopt, binding,          key->dungeon_name, key->zone_id, key->key_level,
                                     key_start,    0,                std::nullopt,      key->raid_content_evidence};
        store_session_text(w.session_id_text, *binding.client_session_id);
        keep_session_log_note(*state, w.mplus_buffer, w.raid_buffer);
    }

    const bool live = request.settings.live_analysis && request.settings.auto_analyze_mplus && !request.uploads_paused;
    if (live && w.api) {
        w.env.session_hooks.live->start_key_live_session(
            KeyLiveSessionStart{KeyOpening::MidKey, *w.api, w.session_state, w.app_handle, binding, key->dungeon_name,
                                key->zone_id, w.mplus_buffer});
    } else {
        // No live session is started on this path, so the binding is marked resolved here.
        binding.mark_resolved();
        // The notice is for live analysis switched off in the settings: a missing api alone does
        // not send it, nor do paused uploads.
        if (!live && !request.uploads_paused) {
            w.env.session_hooks.capture->notify_live_cards_off(w.app_handle, request.settings.live_analysis,
                                                               request.settings.auto_analyze_mplus, true);
        }
    }
    // The rest of the key is one clip, claimed once capture is armed; it
    // starts after the key did, so it covers the key in part.
    if (request.settings.record_pulls && request.settings.record_full_run) {
        *capture::lock_deferred_capture_claim() = capture::DeferredCaptureClaim{
            capture::DeferredClaim{key->dungeon_name, binding, key->start_ms,
                                   static_cast<std::uint32_t>(std::max(key->key_level, 0))}};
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
    // Kept even when the attach is refused further down.
    if (scan->named_zone) *w.tracked_zone->lock() = *scan->named_zone;
    const std::int64_t now = clock.unix_ms();
    const bool running = game_is_running(w);
    if (!scan->quiet_since_entry) return start;

    bool attach = false;
    if (request.has_held_session) {
        // With a session held over, the log's header must be later than the moment of holding; an
        // equal or missing time refuses. The age of the entry and the running game play no part
        // here.
        const auto header_time = scan->header_line ? log_line_utc_ms(*scan->header_line, log_clock) : std::nullopt;
        attach = header_time && request.held_at_ms && *header_time > *request.held_at_ms;
    } else {
        // Without a held session, the game must be running, the entry must be within the age limit
        // that keys have, and the log must be current. An entry time ahead of the clock counts as
        // age 0.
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
    // The replay begins at the ZONE_CHANGE, past the header line, so the header has to be handed
    // to the three buffers here.
    if (scan->header_line) {
        for (const auto* buffer : {&w.mplus_buffer, &w.encounter_buffer, &w.raid_buffer}) {
            (*buffer)->lock()->header_lines = {*scan->header_line};
        }
    }
    return scan->entry_position;
}

}  // namespace brindlex::watcher
