/*
 * Follows a Mythic+ key from its start line to its end and turns its log lines into events,
 * recordings and uploads. A start from idle, from a dungeon session or during another key ends in
 * the same opening step, which sets the buffer, the session state and the pull tracker. While the
 * key runs, a line goes into the key's buffer first and then to boss handling or pull tracking,
 * which share the tracker behind its lock. The end of the key seals the recording, takes the
 * buffer over for the stored log and the upload, and sets the state back to idle. The key's
 * binding ties recordings, live session and uploads together, so it is passed along even while no
 * session id is known.
 */
#include "watcher/sessions/mplus_keys.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "capture/capture_client.hpp"
#include "capture/inflight_upload.hpp"
#include "core/log.hpp"
#include "core/time_util.hpp"
#include "state/activity_log.hpp"
#include "watcher/sessions/pull_recording.hpp"
#include "watcher/sessions/pull_tracker.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
// The difficulty of a Mythic+ key.
constexpr std::int32_t kMythicKeystoneDifficulty = 8;

using app::ActivityLogEntry;
namespace event = app::client_event;

// The view points into the optional's own string, so it may be used only while that optional lives
// and is unchanged. An absent id reads "none" in the log.
std::string_view optional_text(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view("none");
}

// A line of a key's own events whose fields do not read: it stays in the
// buffers, and the state machine goes on as if it were not there.
void warn_malformed(std::string_view event_name, std::string_view text) {
    BRX_WARN(kTarget, "Ignoring malformed {} line: {}", event_name, text);
}

// Precondition: the state holds a MythicPlus, otherwise std::get throws std::bad_variant_access.
// The reference points into the state itself, so it is dead once `*step.state` is assigned another
// session.
session::MythicPlus& key_of(StateStep& step) { return std::get<session::MythicPlus>(*step.state); }

// Emits an event and takes no tracker lock itself. Callers collect the closed pulls under the lock
// and call this after releasing it.
void emit_pull_ended(const WatchContext& ctx, const TrackedPull& pull) {
    emit_session_event(ctx, event::PullEnded{event_time_ms(ctx), static_cast<std::int32_t>(pull.number),
                                             static_cast<std::int32_t>(pull.enemy_guids.size()),
                                             pull.duration_ms()});
}

// Closes the open pulls without events and starts the tracker afresh.
void drop_key_pulls(const WatchContext& ctx) {
    // One lock covers both the closing and the reset, so no other thread sees a tracker that is
    // closed but still carries the old key's counts.
    auto tracker = ctx.pieces.pull_tracker->lock();
    (void)tracker->close_open_pulls();
    tracker->reset();
}

// Without an api this does nothing. `session_id` may be absent: the paused or no-auto-upload path
// of end_key passes it unchecked, with the binding to identify the session, while the other
// callers test it first.
void close_live_session(const WatchContext& ctx, LiveSessionClosing closing,
                        const std::optional<std::string>& session_id, const BindingHandle& binding) {
    if (ctx.api) ctx.hooks.live->close_live_session(LiveSessionClose{closing, *ctx.api, session_id, binding});
}

// The common opening of a key: buffer, binding, state, text id, pull tracker,
// then the live-session gate and the events.
void open_key(StateStep& step, const ChallengeModeStart& start, KeyOpening opening) {
    // Precondition: the caller has already sealed and discarded what the previous session left.
    // This function overwrites the state and the tracker without closing anything of theirs.
    WatchContext& ctx = step.ctx;
    // Has to come first: the tracker copies this buffer's header lines further down, and the
    // live-session hook is handed the same buffer.
    open_session_buffer(ctx.pieces.mplus_buffer, "mplus", step.line.text);
    session::MythicPlus key;
    key.capture_session = new_session_binding(ctx);
    key.dungeon_name = start.zone_name;
    key.zone_id = start.instance_id;
    key.key_level = start.key_level;
    // `end` of the start line, so the stored value refers to the end of that line and not to its
    // beginning.
    key.start_line = step.line.end;
    // Taken before the key is moved into the state. The local `key` must not be read after that
    // move, and the recording claim and the live-session gate still need the binding.
    const BindingHandle binding = key.capture_session;
    *step.state = std::move(key);
    {
        auto tracker = ctx.pieces.pull_tracker->lock();
        tracker->reset();
        // The buffer's lock is taken while the tracker's lock is held. Code that needs both must
        // take them in this order, or two threads could block each other.
        tracker->header_lines = ctx.pieces.mplus_buffer->lock()->header_lines;
    }
    // With `recordMythicPlusFullRun` the key is one clip, its bosses inside it.
    if (step.settings.record_full_run) {
        // The claim covers the whole run, so it carries encounter 0 and index 0 with the keystone
        // difficulty. A key named "Halls" at level 12 gives the title "Halls +12". start_boss
        // makes no claims of its own while this setting is on.
        claim_pull_recording(ctx, step.settings.record_pulls, step.line.text,
                             PullClaim{fmt::format("{} +{}", start.zone_name, start.key_level),
                                       {*binding.client_session_id, 0, kMythicKeystoneDifficulty, 0},
                                       true},
                             binding);
    }

    const SessionSettings& settings = step.settings;
    // The gate is tested in a fixed order: pause first, then both analysis settings with an api,
    // then live analysis alone, then everything off. A pause therefore wins over the settings, and
    // no "cards off" notice is sent for it.
    if (ctx.pieces.uploads_paused->snapshot()) {
        if (opening == KeyOpening::NewKey) {
            BRX_INFO(kTarget, "Uploads paused - skipping new M+ live session creation");
        } else {
            BRX_INFO(kTarget, "Uploads paused - skipping M+ live session creation");
        }
        // Every branch that starts no live session marks the binding resolved, since no hook will
        // do anything further with it from here. A new branch has to do the same or hand the
        // binding on.
        binding.mark_resolved();
    } else if (settings.live_analysis && settings.analyze_mplus) {
        // With the settings on but no api, no session can be requested, so the binding is resolved
        // silently, without a log line or a notice.
        if (ctx.api) {
            ctx.hooks.live->start_key_live_session(KeyLiveSessionStart{opening, *ctx.api, ctx.pieces.session_state,
                                                                  ctx.app_handle, binding, start.zone_name,
                                                                  start.instance_id, ctx.pieces.mplus_buffer});
        } else {
            binding.mark_resolved();
        }
    } else if (settings.live_analysis) {
        BRX_INFO(kTarget, "M+ auto-analyze disabled - skipping live session creation");
        ctx.hooks.capture->notify_live_cards_off(ctx.app_handle, true, false, true);
        binding.mark_resolved();
    } else {
        BRX_INFO(kTarget, "Live analysis disabled - skipping M+ live session creation");
        ctx.hooks.capture->notify_live_cards_off(ctx.app_handle, false, settings.analyze_mplus, true);
        binding.mark_resolved();
    }

    emit_session_event(ctx, event::ChallengeModeStarted{event_time_ms(ctx), start.zone_name, start.instance_id,
                                                        start.key_level});
    // A key that replaces another running key gets the event above but no activity entry.
    if (opening != KeyOpening::NewKey) {
        ctx.emit_activity(ActivityLogEntry::event(fmt::format("M+ started: {} +{}", start.zone_name, start.key_level)));
    }
}

// ---- Pulls and bosses of a key.

// The pull tracker's time of the line (0 when it has none), read once.
class LineTime {
public:
    // Holds a reference to the context and a view of the line's text, so it must not outlive the
    // line being handled.
    LineTime(const WatchContext& ctx, std::string_view text) : ctx_(ctx), text_(text) {}
    std::int64_t operator()() {
        // The timestamp is parsed on first use, so lines that concern no pull cost no parsing. A
        // failed parse is remembered as 0 as well and is not tried again for the same line.
        if (!read_) {
            value_ = parse_line_timestamp(text_, *ctx_.clock).value_or(0);
            read_ = true;
        }
        return value_;
    }

private:
    const WatchContext& ctx_;
    std::string_view text_;
    std::int64_t value_ = 0;
    bool read_ = false;
};

// The pulls a line closed are announced once the tracker is released.
void track_pulls(StateStep& step, LineTime& time) {
    const WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;
    const bool damage = is_pull_damage_event(line.event);
    // The second test is skipped for damage lines, so a line is handled as damage or as a death,
    // not both.
    const bool died = !damage && is_unit_died(line.event);
    std::vector<TrackedPull> ended;
    {
        auto tracker = ctx.pieces.pull_tracker->lock();
        // During a boss fight every line that reaches this function joins the boss pull, whatever
        // its event, because the boss upload is made from the pull's lines.
        if (tracker->has_boss_pull()) {
            // Damage and deaths leave the trash pulls alone while a boss is fought.
            tracker->record_line_in_current_pull(time(), line.text);
            return;
        }
        if (damage) {
            const auto parties = parse_damage_parties(line.params);
            // Only damage dealt to an NPC opens or extends a pull. A hit on a player has a
            // different kind of destination GUID and leaves the pulls as they are.
            if (!parties || !is_npc_guid(parties->dest_guid)) return;
            const std::int64_t t = time();
            if (tracker->add_enemy_to_pull(t, parties->dest_guid, parties->dest_name, line.text)) {
                BRX_DEBUG(kTarget, "New enemy engaged: {}", parties->dest_name);
            }
            // Idle pulls are looked for after the new hit has been added, using the same time.
            // Numbering happens even when the key has no session id, so the numbers move on
            // although no event is sent.
            auto closed = tracker->number_pulls(tracker->close_idle_pulls(t));
            // Idle pulls are announced only once the key has a live session.
            if (key_of(step).session_id) {
                for (auto& numbered : closed) ended.push_back(std::move(numbered.pull));
            }
        } else if (died) {
            const auto dead = parse_unit_died(line.params);
            if (!dead || !is_npc_guid(dead->guid)) return;
            // A pull closed by a death is announced whether or not the key has a session id,
            // unlike the idle pulls above.
            if (auto closed = tracker->on_unit_died(time(), dead->guid, line.text)) ended.push_back(std::move(*closed));
        }
    }
    for (const auto& pull : ended) emit_pull_ended(ctx, pull);
}

void start_boss(StateStep& step, LineTime& time) {
    const WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;
    const auto encounter = parse_encounter_event_fields(line.text);
    if (!encounter) return warn_malformed("ENCOUNTER_START", line.text);
    session::MythicPlus& key = key_of(step);
    BRX_INFO(kTarget, "M+ boss encounter started: {} (session_id: {}) - closing active trash pulls",
             encounter->encounter_name, optional_text(key.session_id));
    // The snapshot is taken before the tracker is locked, so the two locks are not held together.
    const WorldMarkerMap markers = ctx.pieces.world_markers->snapshot();
    std::vector<TrackedPull> ended;
    std::uint32_t boss_index = 0;
    {
        auto tracker = ctx.pieces.pull_tracker->lock();
        // The number of bosses finished before this one, read before the fight changes it.
        // end_boss counts wipes too: a first boss that wipes and is pulled again gets index 0 and
        // then 1.
        boss_index = tracker->finished_bosses;
        ended = tracker->close_open_pulls();
        tracker->start_boss_pull(time(), line.text, encounter->encounter_name);
        // Markers placed before the fight were logged before the boss pull existed. Their lines
        // are copied in after the start line, so that the pull's own log contains them.
        for (const auto& [id, marker_line] : markers) tracker->record_line_in_current_pull(time(), marker_line);
    }
    for (const auto& pull : ended) emit_pull_ended(ctx, pull);
    // Without a whole-key clip each boss pull is a clip of its own.
    if (!step.settings.record_full_run) {
        claim_pull_recording(ctx, step.settings.record_pulls, line.text,
                             PullClaim{encounter->encounter_name,
                                       {*key.capture_session.client_session_id, encounter->encounter_id,
                                        encounter->difficulty_id, boss_index},
                                       false},
                             key.capture_session);
    }
    // end_boss compares this id and difficulty with those of the end line, and ignores an end line
    // while this is empty.
    key.current_boss_encounter = ActiveEncounter{encounter->encounter_name, encounter->encounter_id,
                                                 encounter->difficulty_id, encounter->group_size, line.end};
    emit_session_event(ctx, event::EncounterStarted{event_time_ms(ctx), encounter->encounter_name,
                                                    encounter->encounter_id,
                                                    std::string(difficulty_name(encounter->difficulty_id)),
                                                    encounter->group_size});
}

void end_boss(StateStep& step, LineTime& time) {
    WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;
    const SessionSettings& settings = step.settings;
    const auto end = parse_encounter_end(line.text);
    if (!end) return warn_malformed("ENCOUNTER_END", line.text);
    session::MythicPlus& key = key_of(step);
    if (!key.current_boss_encounter) {
        BRX_WARN(kTarget, "Ignoring ENCOUNTER_END with no active M+ boss: {}", end->encounter_id);
        return;
    }
    // A reference into the key's optional, valid until `current_boss_encounter` is reset further
    // down. Nothing may use `boss` after that reset.
    const ActiveEncounter& boss = *key.current_boss_encounter;
    // Id and difficulty must both match. Group size appears in the warning but does not decide, so
    // an end line that differs only in group size is accepted.
    if (end->encounter_id != boss.encounter_id || end->difficulty_id != boss.difficulty_id) {
        BRX_WARN(kTarget,
                 "Ignoring stale M+ ENCOUNTER_END {} difficulty {} group {} while tracking {} difficulty {} group {}",
                 end->encounter_id, end->difficulty_id, end->group_size, boss.encounter_id, boss.difficulty_id,
                 boss.group_size);
        return;
    }
    // A missing fight time becomes 0 in the log message and in the event.
    const std::int64_t duration = end->fight_time_ms.value_or(0);
    BRX_INFO(kTarget, "M+ boss encounter {}: {}ms (session_id: {})", end->success ? "KILLED" : "WIPED", duration,
             optional_text(key.session_id));

    std::optional<TrackedPull> pull;
    std::uint32_t finished = 0;
    {
        auto tracker = ctx.pieces.pull_tracker->lock();
        pull = tracker->end_boss_pull(time(), line.text);
        // Counted on a kill, on a wipe and when no boss pull was open. For the first end line
        // `finished` is 1, so the upload below gets index 0, the same index start_boss used for
        // the recording.
        finished = ++tracker->finished_bosses;
    }

    // A whole-run claim stays for the key's end.
    if (!capture::capture_arm_claim_flag()) {
        // Taking the claim removes it from the shared slot. If no pull was open, the recording is
        // sealed with this end line alone.
        if (auto claim = capture::take_capture_claim()) {
            seal_encounter_claim(ctx, std::move(*claim), line.text,
                                 pull ? pull->lines : std::vector<std::string>{std::string(line.text)},
                                 key.capture_session);
        }
    }

    // Keeps the index from going backwards: with 3 already stored and a tracker count of 1 it
    // stays 3.
    key.encounter_idx = std::max(key.encounter_idx, static_cast<std::int32_t>(finished));
    key.current_boss_encounter.reset();

    if (pull) {
        BRX_INFO(kTarget, "Boss pull closed with {} lines", pull->lines.size());
        if (settings.live_analysis && !settings.analyze_mplus) {
            BRX_INFO(kTarget, "Analyze M+ disabled - skipping boss upload");
        } else if (!settings.live_analysis) {
            BRX_INFO(kTarget, "Live analysis disabled - skipping boss upload");
        }
        // Tested apart from the settings, so a pause can add its own log line to one of the two
        // above. An upload needs all of these: no pause, an api, live analysis and M+ analysis.
        if (ctx.pieces.uploads_paused->snapshot()) {
            BRX_INFO(kTarget, "Uploads paused - skipping boss upload");
        } else if (ctx.api && settings.live_analysis && settings.analyze_mplus) {
            // The first GUID of the pull's enemies, or an empty string when the pull recorded
            // none.
            const std::string enemy = pull->enemy_guids.empty() ? std::string() : *pull->enemy_guids.begin();
            // The lines are moved out here, so their count is logged earlier. The upload is
            // registered as in flight before the hook receives it.
            ctx.hooks.live->spawn_boss_upload(BossUpload{capture::register_inflight_upload(key.capture_session),
                                                    std::move(pull->lines), key.session_id, key.capture_session,
                                                    static_cast<std::int32_t>(finished - 1), *ctx.api,
                                                    ctx.settings_store, ctx.pieces.uploads_paused, ctx.app_handle,
                                                    enemy});
        }
    } else {
        BRX_WARN(kTarget, "ENCOUNTER_END received but no boss pull was active - was ENCOUNTER_START missed?");
    }

    emit_session_event(ctx, event::EncounterEnded{event_time_ms(ctx), end->encounter_name, end->encounter_id,
                                                  end->success, duration});
}

// ---- The key's end.

void notify_run_complete(const WatchContext& ctx, const SessionSettings& settings, bool success,
                         std::string_view body) {
    if (!settings.notify.on_run_complete || !ctx.app_handle || !*ctx.app_handle) return;
    app::show_notification(*ctx.app_handle, success ? "Key complete!" : "Key ended", body);
}

void end_key(StateStep& step) {
    WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;
    const SessionSettings& settings = step.settings;
    const auto end = parse_challenge_mode_end(line.params);
    if (!end) return warn_malformed("CHALLENGE_MODE_END", line.text);
    // A copy, so the key's values stay usable whatever happens to `step.state` below.
    const session::MythicPlus key = key_of(step);
    // A reset key is reported as level 0, no success and 0 ms together. It has to be recognised
    // before the level check, which would otherwise reject level 0 as stale.
    const bool reset = end->key_level == 0 && !end->success && end->total_ms == 0;
    // While a +12 is tracked, an end for the same instance at level 11 is ignored, and so is level
    // 0 with a non-zero time. A reset only has to match the instance.
    if (end->instance_id != key.zone_id || (!reset && (end->key_level < 1 || end->key_level != key.key_level))) {
        BRX_WARN(kTarget, "Ignoring stale CHALLENGE_MODE_END for instance {} +{} while tracking instance {} +{}",
                 end->instance_id, end->key_level, key.zone_id, key.key_level);
        return;
    }
    // Works on the shared buffer, so it must run before that buffer is discarded or taken over.
    // Placed ahead of the reset branch, it also seals the recording of a reset key.
    seal_run_recording(ctx, ctx.pieces.mplus_buffer, line.text, key.capture_session);

    // A reset produces no end event, activity entry, stored log or upload: the session is closed
    // if it has an id, and pulls and buffer are dropped.
    if (reset) {
        if (key.session_id) {
            close_live_session(ctx, LiveSessionClosing::CompleteResetKey, key.session_id, key.capture_session);
        }
        drop_key_pulls(ctx);
        discard_buffer(*ctx.pieces.mplus_buffer->lock());
        *step.state = session::Idle{};
        return;
    }

    BRX_INFO(kTarget, "M+ {}: {} +{} ({}ms)", end->success ? "COMPLETED" : "NOT COMPLETED", key.dungeon_name,
             key.key_level, end->total_ms);
    // These pulls are closed without PullEnded events. The tracker is not reset here; open_key
    // does that for the next key.
    const std::size_t remaining = ctx.pieces.pull_tracker->lock()->close_open_pulls().size();
    if (remaining > 0) BRX_INFO(kTarget, "Closed {} remaining pulls at M+ end", remaining);
    // The key's buffer is taken over as it is: kept by the store before
    // anything reads it, its lines read later from what the store kept. Its
    // file goes with the last holder, unless the store took it.
    const auto taken = std::shared_ptr<LineBuffer>(new LineBuffer(take_buffer_over(*ctx.pieces.mplus_buffer->lock())),
                                                   [](LineBuffer* buffer) {
                                                       // Runs when the last holder of the shared pointer
                                                       // lets go, which may be after this function has
                                                       // returned.
                                                       discard_buffer(*buffer);
                                                       delete buffer;
                                                   });

    FinalKeyLog log;
    log.dungeon_name = key.dungeon_name;
    log.session_id = key.session_id;
    log.key_level = key.key_level;
    log.success = end->success;
    log.total_ms = end->total_ms;
    log.sharing = settings.sharing;
    log.buffer = taken;
    emit_session_event(ctx, event::ChallengeModeEnded{event_time_ms(ctx), key.dungeon_name, key.key_level,
                                                      end->success, end->total_ms});
    // Reads the line count while `log` is still whole; the upload below moves it away.
    ctx.emit_activity(ActivityLogEntry::event(
        mplus_end_summary(key.dungeon_name, key.key_level, end->success, end->total_ms, log.line_count())));

    // Read once, so the notification, the messages and the choice between closing and storing all
    // follow the same answer even if the setting changes meanwhile.
    const bool paused = ctx.pieces.uploads_paused->snapshot();
    const bool auto_upload = settings.sharing.auto_upload;
    // The run notification is sent here only when no upload will start. Otherwise the upload
    // receives the notify settings instead.
    if (!(ctx.api && auto_upload && !paused)) {
        notify_run_complete(ctx, settings, end->success,
                            mplus_result_label(key.dungeon_name, key.key_level, end->success, end->total_ms));
        if (paused) {
            BRX_INFO(kTarget, "Uploads paused - skipping M+ log upload");
            ctx.emit_activity(ActivityLogEntry::info("Uploads paused - M+ log not uploaded"));
        }
        if (!auto_upload) {
            BRX_INFO(kTarget, "Auto-upload disabled, skipping M+ log upload");
            ctx.emit_activity(ActivityLogEntry::info("Auto-upload disabled - log not uploaded"));
        }
    }
    if (paused || !auto_upload) {
        close_live_session(ctx, LiveSessionClosing::CompleteKey, key.session_id, key.capture_session);
    } else {
        // Kept in the durable store first (a record and a rename, no
        // compression here), so that a failed upload is retried.
        PendingKeyRecordHandle record =
            ctx.hooks.session_end->store_final_mplus_log(ctx.pieces.pending_upload_dir->snapshot(), log);
        // Without an api the log has still been put in the store above; no upload is started for
        // it now.
        if (ctx.api) {
            auto inflight = capture::register_inflight_upload(key.capture_session);
            auto task = ctx.hooks.session_end->spawn_final_mplus_upload(FinalKeyUpload{*ctx.api, ctx.app_handle,
                                                                           ctx.settings_store, key.session_id,
                                                                           key.capture_session, std::move(inflight),
                                                                           std::move(log), std::move(record),
                                                                           settings.notify,
                                                                           ctx.pieces.uploads_paused});
            auto finishing = ctx.pieces.finishing_key_uploads->lock();
            // Uploads that have ended leave the list: the exit flush waits only for the others.
            std::erase_if(*finishing, [](const FinishingKeyUpload& u) {
                // A wait of zero seconds only asks whether the task is done, so the line processor
                // does not block. Entries without a valid future go as well.
                return !u.task.valid() || u.task.wait_for(std::chrono::seconds{0}) == std::future_status::ready;
            });
            const bool listed = std::any_of(finishing->begin(), finishing->end(), [&](const FinishingKeyUpload& u) {
                return u.binding.same_binding(key.capture_session);
            });
            if (!listed) finishing->push_back({key.capture_session, std::move(task)});
        }
    }

    // The run's log now lives in the buffer taken over above, so this clears what remains in the
    // shared one without touching the log.
    discard_buffer(*ctx.pieces.mplus_buffer->lock());
    *step.state = session::Idle{};
}

}  // namespace

// Recognises the start line the game writes again after a resumed key. The check and the clearing
// happen under one lock and the match is used up: the same instance and level a second time
// returns false and counts as a new key. A start that does not match leaves the expectation
// standing.
bool take_repeated_key_start(const WatchContext& ctx, const SessionLine& line) {
    if (line.event != "CHALLENGE_MODE_START") return false;
    const auto start = parse_challenge_mode_start(line.text);
    if (!start) return false;
    auto relog = ctx.pieces.relog_state->lock();
    ResumedKey& resumed = relog->resumed_key;
    if (!resumed.expected || resumed.zone_id != start->instance_id || resumed.key_level != start->key_level) {
        return false;
    }
    resumed.expected = false;
    return true;
}

// Ends a key that had no end line of its own. The live session is closed as abandoned and the
// local buffer discarded; no final log is stored or uploaded from here, and no ChallengeModeEnded
// event is sent.
void end_key_for_raid_content(StateStep& step) {
    const WatchContext& ctx = step.ctx;
    const session::MythicPlus key = key_of(step);
    BRX_INFO(kTarget, "Raid content while tracking {} +{} \u2014 the key is over; ending the M+ session",
             key.dungeon_name, key.key_level);
    if (key.session_id) {
        close_live_session(ctx, LiveSessionClosing::CompleteAbandonedKey, key.session_id, key.capture_session);
    }
    // Before the discard below, because the recording is sealed from the buffer's contents.
    seal_run_recording(ctx, ctx.pieces.mplus_buffer, step.line.text, key.capture_session);
    drop_key_pulls(ctx);
    discard_buffer(*ctx.pieces.mplus_buffer->lock());
    ctx.emit_activity(ActivityLogEntry::info(
        fmt::format("M+ ended: {} +{} (raid content detected)", key.dungeon_name, key.key_level)));
    *step.state = session::Idle{};
}

void idle_key_start(StateStep& step) {
    WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;
    const auto start = parse_challenge_mode_start(line.text);
    if (!start) return warn_malformed("CHALLENGE_MODE_START", line.text);
    // A rejected start leaves state, buffer and tracker untouched, so the following lines are
    // still handled as idle.
    if (!advanced_logging_gate(ctx, line)) {
        BRX_WARN(kTarget, "M+ started but advanced logging not enabled - rejecting");
        ctx.emit_activity(ActivityLogEntry::warn(
            fmt::format("M+ rejected: {} - enable advanced combat logging!", start->zone_name)));
        ctx.emit("advanced-logging-required",
                 Json{{"message", "Advanced combat logging required"}, {"dungeonName", start->zone_name}});
        return;
    }
    BRX_INFO(kTarget, "M+ started: {} +{}", start->zone_name, start->key_level);
    if (ctx.pieces.uploads_paused->snapshot()) BRX_INFO(kTarget, "Uploads paused - tracking M+ locally without upload");
    open_key(step, *start, KeyOpening::FromIdle);
}

// Precondition: the state holds a Raid session, which is also how a dungeon is tracked before its
// key starts; std::get throws otherwise. The old session is cancelled, not completed, and its
// buffer dropped before the key opens.
void dungeon_key_start(StateStep& step) {
    WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;
    const auto start = parse_challenge_mode_start(line.text);
    if (!start) return warn_malformed("CHALLENGE_MODE_START", line.text);
    const session::Raid dungeon = std::get<session::Raid>(*step.state);
    BRX_INFO(kTarget, "M+ started while in Raid state - transitioning to M+: {} +{}", start->zone_name,
             start->key_level);
    if (dungeon.session_id) {
        close_live_session(ctx, LiveSessionClosing::CancelDungeon, dungeon.session_id, dungeon.capture_session);
    }
    seal_pull_recording(ctx, ctx.pieces.raid_buffer, line.text, dungeon.capture_session);
    discard_buffer(*ctx.pieces.raid_buffer->lock());
    if (ctx.pieces.uploads_paused->snapshot()) BRX_INFO(kTarget, "Uploads paused - keeping Raid-to-M+ transition local");
    open_key(step, *start, KeyOpening::FromDungeon);
}

// Precondition: the state is a MythicPlus. `repeated_start` says that a start line belongs to the
// key already running; for other events it has no effect.
void key_line(StateStep& step, bool repeated_start) {
    WatchContext& ctx = step.ctx;
    const SessionLine& line = step.line;

    if (line.event == "CHALLENGE_MODE_START") {
        if (repeated_start) {
            BRX_INFO(kTarget, "CHALLENGE_MODE_START re-emitted after the relog - continuing the resumed key");
            // The line is kept in the log, but tracker, binding and live session continue as they
            // were.
            write_buffer_line(*ctx.pieces.mplus_buffer->lock(), line.text);
            return;
        }
        // Any other readable start replaces the running key, even one with the same dungeon and
        // level. open_key passes the line to the new buffer, so it is not written again here.
        if (const auto start = parse_challenge_mode_start(line.text)) {
            const session::MythicPlus old = key_of(step);
            BRX_INFO(kTarget, "New M+ key detected: {} +{}, ending previous session", start->zone_name,
                     start->key_level);
            if (old.session_id) {
                close_live_session(ctx, LiveSessionClosing::CompletePreviousKey, old.session_id,
                                   old.capture_session);
            }
            seal_run_recording(ctx, ctx.pieces.mplus_buffer, line.text, old.capture_session);
            discard_buffer(*ctx.pieces.mplus_buffer->lock());
            if (ctx.pieces.uploads_paused->snapshot()) {
                BRX_INFO(kTarget, "Uploads paused - tracking new M+ key locally without upload");
            }
            open_key(step, *start, KeyOpening::NewKey);
            return;
        }
        // No return here: a start line that cannot be read is still buffered below, and the
        // running key continues.
        warn_malformed("CHALLENGE_MODE_START", line.text);
    }

    // Written before the line is acted on, so that the CHALLENGE_MODE_END line is already in the
    // buffer when end_key takes it over.
    write_buffer_line(*ctx.pieces.mplus_buffer->lock(), line.text);
    LineTime time(ctx, line.text);
    if (line.event.empty()) {
        // Nothing to track, but a boss pull keeps every line of its fight.
        auto tracker = ctx.pieces.pull_tracker->lock();
        if (tracker->has_boss_pull()) tracker->record_line_in_current_pull(time(), line.text);
        return;
    }

    if (line.event == "ENCOUNTER_START") {
        start_boss(step, time);
    } else if (line.event == "ENCOUNTER_END") {
        end_boss(step, time);
    } else {
        // Tracking comes first, so a boss pull still open also records the end line. end_key goes
        // last because it can replace the state with Idle, after which key_of would throw.
        track_pulls(step, time);
        if (line.event == "CHALLENGE_MODE_END") end_key(step);
    }
}

// Reads instance, success flag, level and total time in that order: "2000,1,12,1500000" gives
// instance 2000, success, level 12 and 1500000 ms. Level 0 and time 0 are accepted because a reset
// key reports them; end_key decides what they mean.
std::optional<ChallengeModeEnd> parse_challenge_mode_end(std::string_view params) noexcept {
    std::array<std::string_view, 4> fields;
    if (leading_fields(params, fields) < 4) return std::nullopt;
    const auto instance = parse_integer<std::int32_t>(fields[0]);
    const auto level = parse_integer<std::int32_t>(fields[2]);
    const auto total = parse_integer<std::int64_t>(fields[3]);
    if (!instance || *instance < 1 || !level || *level < 0 || !total || *total < 0) return std::nullopt;
    // Compared as text, so "01" or an empty field makes the whole line unreadable and does not
    // count as a failure of the run.
    if (fields[1] != "0" && fields[1] != "1") return std::nullopt;
    return ChallengeModeEnd{*instance, fields[1] == "1", *level, *total};
}

std::string mplus_result_label(std::string_view dungeon, std::int32_t key_level, bool success, std::int64_t total_ms) {
    if (!success) return fmt::format("{} +{} not completed", dungeon, key_level);
    // When the time cannot be formatted the label falls back to the plain "complete" form below.
    // The total time plays no part for a run that was not completed.
    if (const auto time = format_minutes_seconds(total_ms)) {
        return fmt::format("{} +{} complete in {}", dungeon, key_level, *time);
    }
    return fmt::format("{} +{} complete", dungeon, key_level);
}

// Wraps the label: "Halls", level 12, no success and 5000 lines give "M+ ended: Halls +12 not
// completed (5000 lines)".
std::string mplus_end_summary(std::string_view dungeon, std::int32_t key_level, bool success, std::int64_t total_ms,
                              std::size_t line_count) {
    return fmt::format("M+ ended: {} ({} lines)", mplus_result_label(dungeon, key_level, success, total_ms),
                       line_count);
}

}  // namespace brindlex::watcher
