/*
 * Resolves a requested pull to one saved recording and hands it to the replay window through a
 * single pending slot in the application state. The open command takes a request id, empties the
 * slot, resolves the pull from the recording listing, stores the target and only then raises or
 * creates the window, so the target is in place before the page can ask for it. The take command
 * empties the slot as it reads it, while the plain open command raises or creates the window
 * without touching the slot. Refusals travel as codes and become JSON through one table.
 */
#include "replay/replay_open.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "core/white_space.hpp"
#include "platform/paths.hpp"
#include "replay/coaching_reconcile.hpp"
#include "replay/comparable_pull.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReplayOpenLogTarget = "brindlex_lib";
constexpr std::size_t kMaxSessionIdBytes = 160;
// A pull is looked for at most 8 times: 7 waits of 150 ms for a recording
// that is still being sealed.
constexpr int kMaxNotSavedRetries = 7;
constexpr auto kRetryWait = 150ms;
constexpr auto kTargetLifetime = 120s;

using Request = PostPullReplayOpenRequest;
const std::array kRequestMembers = {
    BRX_JSON_MEMBER(Request, "sessionId", true, session_id),
    BRX_JSON_MEMBER(Request, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(Request, "fightId", true, fight_id),
    BRX_JSON_MEMBER(Request, "fightTimeMs", false, fight_time_ms),
};

struct CodeText {
    std::string_view code;
    std::string_view message;
};
// Indexed by the numeric value of ReplayOpenCode, so the rows must stay in the order of the enum
// and there must be one for each code. NotSaved is the third enumerator, value 2, and so reads the
// "not_saved" row.
constexpr std::array<CodeText, 7> kCodes = {{
    {"invalid_caller", "This replay action is not available from this window."},
    {"invalid_identity", "This coaching card is missing a valid exact replay identity."},
    {"not_saved", "No playable saved video matches this exact pull."},
    {"ambiguous", "More than one saved video claims this pull, so Vedir Oduriv refused to guess."},
    {"checkpoint_unavailable", "This coaching moment is outside the playable fight window."},
    {"window_unavailable", "Vedir Oduriv could not open its review window."},
    {"internal", "Vedir Oduriv could not prepare this exact pull."},
}};

Unexpected<app::CommandError> refuse(ReplayOpenCode code) { return unexpected(replay_open_error_json(code)); }

// UINT64_MAX stays where it is instead of wrapping to 0, so the counter never moves backwards.
std::uint64_t saturating_next(std::uint64_t id) { return id == UINT64_MAX ? id : id + 1; }

// The request's id: the counter's value, which moves on by 1 in the same
// atomic step (saturating).
std::uint64_t take_request_id(std::atomic<std::uint64_t>& generation) {
    std::uint64_t id = generation.load();
    // A failed exchange reloads `id` with the counter's current value, which is why the loop body
    // can be empty. If two requests both read 7, one returns 7 and leaves 8; the other fails, sees
    // 8, returns 8 and leaves 9.
    while (!generation.compare_exchange_weak(id, saturating_next(id))) {
    }
    return id;
}

// The record of a listing row that claims the request's pull, when it does.
std::optional<RecordingRecord> match_saved_replay_identity(const fs::path& recordings, const RecordingEntry& row,
                                                           const Request& request, std::string_view fight) {
    // These checks need only the listing row, so they come before the record is loaded from disk.
    if (!row.valid || !row.media_available || row.session_id != request.session_id ||
        row.encounter_idx != request.encounter_idx) {
        return std::nullopt;
    }
    auto record = load_recording_record(recordings, row.recording_id);
    // A record that cannot be loaded counts as no match rather than ending the search. The id
    // checked here is the manifest's own, which is the one the resolver returns.
    if (!record || !is_safe_recording_id(record->manifest.recording_id)) return std::nullopt;
    // The saved id goes through the same canonical form as `fight`, so a plain string comparison
    // is enough. `fight` must therefore already come from `parse_replay_fight_uuid`.
    const auto saved_fight = parse_replay_fight_uuid(record->manifest.fight_id, "saved replay fight identity");
    if (!saved_fight || *saved_fight != fight) return std::nullopt;
    return std::move(*record);
}

// Goes through the whole listing instead of stopping at the first hit, because the caller has to
// tell one match from several.
std::vector<RecordingRecord> collect_saved_replay_matches(const fs::path& recordings, const Request& request,
                                                          std::string_view fight) {
    std::vector<RecordingRecord> matches;
    for (const RecordingEntry& row : list_recording_entries(recordings)) {
        if (auto record = match_saved_replay_identity(recordings, row, request, fight)) {
            matches.push_back(std::move(*record));
        }
    }
    return matches;
}

// Shows, focuses and tells an open replay window, or creates one.
Status deliver_to_replay_window(const platform::AppHandle& shell) {
    if (!shell) return fail("no window shell");
    if (shell->window_exists(kReplayWindowLabel)) {
        // A failure at any step returns at once, and the caller then withdraws the stored target.
        // The event goes out last, after the window is shown and focused.
        BRX_TRY(shell->show_window(kReplayWindowLabel));
        BRX_TRY(shell->focus_window(kReplayWindowLabel));
        return shell->emit(kReplayOpenTargetPendingEvent, Json(nullptr));
    }
    return shell->create_window(replay_window_spec());
}

// Withdraws the target of request `id`, when the slot still holds it.
void clear_pending_replay_open_target(app::AppState& state, std::uint64_t id) {
    auto slot = state.pending_replay_open.lock();
    // Between storing the target and a failed delivery, a newer request may have put its own
    // target in the slot; without the id check this would erase it.
    if (*slot && (*slot)->request_id == id) slot->reset();
}

// The resolution, looked at again while no recording of the pull is saved
// yet. A resolution that throws, or a wait that is stopped, is `Internal`.
Result<ResolvedReplayTarget, ReplayOpenCode> resolve_with_retries(const app::CommandContext& ctx, Clock& clock,
                                                                  const Request& request) {
    for (int retries = 0;; ++retries) {
        // The optional lets the result be built inside the try block and still be used after it.
        std::optional<Result<ResolvedReplayTarget, ReplayOpenCode>> resolved;
        try {
            resolved.emplace(resolve_post_pull_replay_target(platform::recordings_dir(), request));
        } catch (const std::exception& e) {
            BRX_WARN(kReplayOpenLogTarget, "Exact replay resolver worker failed: {}", exception_text(e));
            return unexpected(ReplayOpenCode::Internal);
        }
        // Only NotSaved is worth another look; success and the other refusals return at once. With
        // `retries` at 7 the eighth NotSaved is returned without a further wait, so the waits add
        // up to at most 7 × 150 = 1050 ms.
        if (*resolved || resolved->error() != ReplayOpenCode::NotSaved || retries >= kMaxNotSavedRetries) {
            return std::move(*resolved);
        }
        if (!clock.sleep_for(ctx.stop_token(), kRetryWait)) {
            BRX_WARN(kReplayOpenLogTarget, "Exact replay resolver worker failed: {}", "stopped");
            return unexpected(ReplayOpenCode::Internal);
        }
    }
}

app::CommandResult open_post_pull_replay_command(app::CommandContext& ctx, Clock& clock) {
    BRX_TRY_ASSIGN(const Request request, ctx.record_arg<Request>("request"));
    if (ctx.window() != "overlay") return refuse(ReplayOpenCode::InvalidCaller);
    app::AppState& state = ctx.app_state();
    // The id is taken before the slot is cleared. An older request still at work has then either
    // stored its target already, which the next line removes, or will find the counter moved on
    // when it comes to store.
    const std::uint64_t id = take_request_id(state.replay_open_generation);
    state.pending_replay_open.lock()->reset();

    auto resolved = resolve_with_retries(ctx, clock, request);
    if (!resolved) return refuse(resolved.error());
    {
        // The counter is compared and the target stored under one lock, and the block ends before
        // the window step so that the lock is not held across it. A request with id 7 left the
        // counter at 8; if it now reads 9, another request has begun, and this one ends with null
        // without raising the window.
        auto slot = state.pending_replay_open.lock();
        // A newer request has begun: its target is the one to keep.
        if (state.replay_open_generation.load() != saturating_next(id)) return Json(nullptr);
        *slot = app::PendingReplayOpenTarget{resolved->recording_id, resolved->fight_time_ms, id, clock.mono()};
    }
    if (auto delivered = deliver_to_replay_window(ctx.app()); !delivered) {
        BRX_WARN(kReplayOpenLogTarget, "Could not deliver exact post-pull replay target: {}", delivered.error().full());
        // The caller is about to be told that opening failed, so the target must not wait for a
        // window opened later.
        clear_pending_replay_open_target(state, id);
        return refuse(ReplayOpenCode::WindowUnavailable);
    }
    return Json(nullptr);
}

app::CommandResult take_pending_replay_open_target_command(app::CommandContext& ctx, const Clock& clock) {
    if (ctx.window() != kReplayWindowLabel) return refuse(ReplayOpenCode::InvalidCaller);
    // The temporary lock lasts until the end of this statement, so reading and emptying are one
    // step and a second call finds nothing.
    std::optional<app::PendingReplayOpenTarget> target = std::exchange(*ctx.app_state().pending_replay_open.lock(),
                                                                       std::nullopt);
    // An expired target has already left the slot, so it is dropped for good. An age of exactly
    // 120 s is still accepted.
    if (!target || clock.mono() - target->stored_at > kTargetLifetime) return Json(nullptr);
    return Json{{"recordingId", target->recording_id}, {"fightTimeMs", json_or_null(target->fight_time_ms)}};
}

app::CommandResult open_replay_window_command(app::CommandContext& ctx) {
    const platform::AppHandle& shell = ctx.app();
    if (!shell) return app::command_error("no window shell");
    if (shell->window_exists(kReplayWindowLabel)) {
        // Raising an open window is best effort: focus is tried only after a successful show, and
        // the answer is null either way. A failed creation below is reported.
        if (shell->show_window(kReplayWindowLabel)) (void)shell->focus_window(kReplayWindowLabel);
        return Json(nullptr);
    }
    if (auto created = shell->create_window(replay_window_spec()); !created) {
        return app::command_error(created.error().full());
    }
    return Json(nullptr);
}

}  // namespace

Status read_value(const Json& value, PostPullReplayOpenRequest& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kRequestMembers, json_record::UnknownKeys::Refuse,
                                     "PostPullReplayOpenRequest", at);
}

std::string_view to_text(ReplayOpenCode code) { return kCodes[static_cast<std::size_t>(code)].code; }
std::string_view replay_open_message(ReplayOpenCode code) { return kCodes[static_cast<std::size_t>(code)].message; }

Json replay_open_error_json(ReplayOpenCode code) {
    return Json{{"code", to_text(code)}, {"message", replay_open_message(code)}};
}

Result<std::string> parse_replay_fight_uuid(const std::optional<std::string>& text, std::string_view label) {
    const std::string_view trimmed = text ? trim_white_space(*text) : std::string_view();
    if (trimmed.empty()) return failf("{} is not a UUID", label);
    BRX_TRY_ASSIGN(const UuidBytes bytes, read_uuid(trimmed, label));
    // Formatting from the parsed bytes gives different spellings of one UUID the same text, which
    // the matching relies on.
    return format_uuid(bytes);
}

bool check_replay_checkpoint(std::int64_t fight_time_ms, const RecordingRecord& record) {
    return fight_time_ms >= 0 && is_playable_moment(record.manifest, fight_time_ms);
}

Result<ResolvedReplayTarget, ReplayOpenCode> resolve_post_pull_replay_target(const fs::path& recordings,
                                                                             const PostPullReplayOpenRequest& request) {
    // The identity is checked before the listing is read, so a malformed request costs no disk
    // access. Encounter index 0 is valid.
    if (!is_clean_text(request.session_id, kMaxSessionIdBytes) || request.encounter_idx < 0) {
        return unexpected(ReplayOpenCode::InvalidIdentity);
    }
    const auto fight = parse_replay_fight_uuid(request.fight_id, "replay handoff fight identity");
    if (!fight) return unexpected(ReplayOpenCode::InvalidIdentity);
    const std::vector<RecordingRecord> matches = collect_saved_replay_matches(recordings, request, *fight);
    if (matches.empty()) return unexpected(ReplayOpenCode::NotSaved);
    if (matches.size() > 1) return unexpected(ReplayOpenCode::Ambiguous);
    // Without a moment there is nothing to check, and the target carries none. The check comes
    // after the count, so two matches are Ambiguous even if the moment is unplayable in both.
    if (request.fight_time_ms && !check_replay_checkpoint(*request.fight_time_ms, matches.front())) {
        return unexpected(ReplayOpenCode::CheckpointUnavailable);
    }
    return ResolvedReplayTarget{matches.front().manifest.recording_id, request.fight_time_ms};
}

platform::WindowSpec replay_window_spec() {
    platform::WindowSpec spec;
    spec.label = std::string(kReplayWindowLabel);
    spec.url = "replay.html";
    // The three escaped bytes are the UTF-8 form of the em dash. The space after them also ends
    // the last escape, which would otherwise take in any hex digit that followed.
    spec.title = "Brindlex \xE2\x80\x94 Vedir Oduriv";
    spec.width = 1280;
    spec.height = 820;
    spec.min_width = 900;
    spec.min_height = 600;
    spec.resizable = true;
    spec.center = true;
    return spec;
}

// The handlers keep a reference to `clock`, so it must outlive their use in the table.
void register_replay_open_commands(app::CommandTable& table, Clock& clock) {
    table.set_handler("open_post_pull_replay",
                      [&clock](app::CommandContext& ctx) { return open_post_pull_replay_command(ctx, clock); });
    table.set_handler("take_pending_replay_open_target", [&clock](app::CommandContext& ctx) {
        return take_pending_replay_open_target_command(ctx, clock);
    });
    table.set_handler("open_replay_window", open_replay_window_command);
}

}  // namespace brindlex::replay
