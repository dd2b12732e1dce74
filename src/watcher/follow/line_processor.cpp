/*
 * Turns newly appended log bytes into session lines. process_log_lines opens the log, decides
 * whether the saved read position still fits the file, then walks the complete lines up to the
 * size seen when the call began. A usable line updates the shared pieces in ctx, such as zones,
 * world markers and the player's GUID, before ctx.line_handler gets it; a header line resets part
 * of that state and is not passed on. The pieces are locked one at a time, and the next call
 * resumes at the saved position.
 */
#include "watcher/follow/line_processor.hpp"

#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/parser.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr std::string_view kUnknownArea = "UNKNOWN AREA";

bool has_event(std::string_view line, std::string_view name) noexcept {
    const auto event = event_name(line);
    return event && *event == name;
}

// The markers of a header and of advanced logging in one pass: both begin
// with "COMBAT", which few other lines contain.
struct CombatMarkers {
    bool header = false;
    bool combatant_info = false;
};

// Matches the markers anywhere in the text, not just in the event field.
CombatMarkers find_combat_markers(std::string_view text) noexcept {
    // Searched by their "O", which is rare in combat-log lines (no GUID,
    // number or flag holds one), then compared whole.
    CombatMarkers found;
    const char* data = text.data();
    // Starts at 1 so that data[at - 1] below stays in range; an "O" at index 0 has no "C" before
    // it anyway.
    std::size_t from = 1;
    while (from < text.size()) {
        const void* hit = std::memchr(data + from, 'O', text.size() - from);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (data[at - 1] == 'C') {
            const std::string_view rest = text.substr(at - 1);
            if (rest.starts_with("COMBAT_LOG_VERSION")) found.header = true;
            if (rest.starts_with("COMBATANT_INFO")) found.combatant_info = true;
        }
        from = at + 1;
    }
    return found;
}

// "0x" and hexadecimal digits ("0x+511" accepted); none otherwise.
std::optional<std::uint64_t> parse_unit_flags(std::string_view text) noexcept {
    if (!text.starts_with("0x")) return std::nullopt;
    text.remove_prefix(2);
    if (text.starts_with("+")) text.remove_prefix(1);
    // Sixteen hexadecimal digits fill 64 bits exactly, so the loop below cannot overflow. "0x511"
    // gives 5, then 5 * 16 + 1 = 81, then 81 * 16 + 1 = 1297.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

struct LineState {
    bool player_guid_known = false;
};

// A new header means the client began logging afresh: raid evidence and the player's GUID are
// dropped, and all three buffers get this header for later slices. A header without
// ADVANCED_LOG_ENABLED,1 leaves the advanced flag as it was.
void handle_header_line(WatchContext& ctx, std::string_view text, LineState& state) {
    *ctx.pieces.raid_content_evidence->lock() = RaidContentEvidence{};
    if (text.find("ADVANCED_LOG_ENABLED,1") != std::string_view::npos) *ctx.pieces.advanced_logging->lock() = true;
    for (const auto* buffer : {&ctx.pieces.mplus_buffer, &ctx.pieces.encounter_buffer, &ctx.pieces.raid_buffer}) {
        set_header_lines(*(*buffer)->lock(), {std::string(text)});
    }
    ctx.pieces.relog_state->lock()->player_guid.reset();
    // The cached flag must fall with the GUID, or the reading loop would stop looking for the
    // player.
    state.player_guid_known = false;
    BRX_INFO(kTarget, "Updated buffer headers from COMBAT_LOG_VERSION in stream");
}

// Logs and reports only on the change from false to true. The inner block frees the lock before
// emit_activity runs.
void note_advanced_logging(WatchContext& ctx) {
    {
        auto advanced = ctx.pieces.advanced_logging->lock();
        if (*advanced) return;
        *advanced = true;
    }
    BRX_INFO(kTarget, "Advanced logging detected");
    ctx.emit_activity(app::ActivityLogEntry::success("Advanced combat logging enabled"));
}

// Keeps the newest placement line for each marker id, as raw text; a removal drops the entry, so
// the map holds the markers that currently stand.
void note_world_marker(WatchContext& ctx, std::string_view event, std::string_view text) {
    if (event == "WORLD_MARKER_PLACED") {
        if (auto placed = parse_world_marker_placed(text)) {
            ctx.pieces.world_markers->lock()->insert_or_assign(placed->marker_id, std::string(text));
        }
    } else if (event == "WORLD_MARKER_REMOVED") {
        if (auto removed = parse_world_marker_removed(text)) ctx.pieces.world_markers->lock()->erase(*removed);
    }
}

void note_zone_change(WatchContext& ctx, std::string_view text, GameFlavor flavor) {
    // Sees the raw text even when the fields cannot be parsed below.
    observe_zone_change(*ctx.pieces.raid_content_evidence->lock(), text);
    const auto zone = parse_zone_change_fields(text);
    if (!zone) return;
    // An unknown area gives no usable name, so it touches neither the outdoor names nor the
    // tracked zone; its ids still count as the last zone change.
    if (zone->zone_name != kUnknownArea) {
        if (zone->difficulty_id == 0) ctx.pieces.outdoor_zone_names->lock()->insert(zone->zone_name);
        if (is_supported_difficulty(zone->difficulty_id, flavor)) *ctx.pieces.tracked_zone->lock() = *zone;
    }
    ctx.pieces.relog_state->lock()->last_zone_change = std::pair{zone->zone_id, zone->difficulty_id};
}

// The identity of the open file; its first bytes are left out when they
// cannot be read.
FileIdentity identity_of(LineReader& reader, const fs::path& path, const LineReader::FileStat& file) {
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kIdentityHeadBytes)), '\0');
    // An empty head matches any other in same_file, so an unreadable start leaves device and inode
    // to decide.
    if (!head.empty() && !reader.read_exact_at(0, head.data(), head.size())) head.clear();
    return FileIdentity{path, file.device, file.inode, std::move(head)};
}

// Whether the grace window of a held session has run out.
bool held_session_expired(WatchContext& ctx) {
    auto relog = ctx.pieces.relog_state->lock();
    // The lock ends with this function, so the caller completes the session without holding the
    // relog state.
    return relog->held_session && ctx.clock->mono() >= relog->held_session->grace_deadline;
}

}  // namespace

bool FileIdentity::same_file(const FileIdentity& now) const {
    if (device != now.device || inode != now.inode) return false;
    // Only the shared length is compared because a log grows: a head of 40 bytes saved early is
    // checked against the first 40 bytes of the longer one. A difference there shows new content
    // behind a reused inode.
    const std::size_t common = std::min(head.size(), now.head.size());
    return head.compare(0, common, now.head, 0, common) == 0;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    auto reader = LineReader::open(path);
    if (!reader) return std::nullopt;
    auto file = reader->stat();
    if (!file) return std::nullopt;
    return identity_of(*reader, path, *file);
}

bool is_zone_change(std::string_view line) noexcept { return has_event(line, "ZONE_CHANGE"); }
bool is_encounter_start(std::string_view line) noexcept { return has_event(line, "ENCOUNTER_START"); }
bool is_encounter_end(std::string_view line) noexcept { return has_event(line, "ENCOUNTER_END"); }

std::optional<std::string_view> player_guid_of_line(std::string_view params) noexcept {
    if (!params.starts_with("Player-")) return std::nullopt;
    std::array<std::string_view, 3> fields;
    if (leading_fields(params, fields) < 3) return std::nullopt;
    const auto flags = parse_unit_flags(fields[2]);
    // Both bits must be set. 0x511 has them (0x400 + 0x100 + 0x10 + 0x1), while 0x512 lacks 0x1
    // and yields nothing.
    if (!flags || (*flags & 0x1) == 0 || (*flags & 0x400) == 0) return std::nullopt;
    // A view into the caller's line, to be copied if it is kept.
    return fields[0];
}

Status process_log_lines(WatchContext& ctx, const fs::path& path, std::optional<FileIdentity>* identity) {
    // Read once, so all lines of one call are judged by the same flavor.
    const GameFlavor flavor = ctx.pieces.flavor->snapshot();

    auto reader = LineReader::open(path);
    if (!reader) return unexpected(std::move(reader).error());
    auto file = reader->stat();
    if (!file) return unexpected(std::move(file).error());

    // Another file under the watched name (the old one was replaced).
    bool replaced = false;
    if (identity) {
        // Compared with the earlier identity before that is overwritten. A different path is a
        // change of watched log and not a replacement, so it does not reset the position here.
        FileIdentity now = identity_of(*reader, path, *file);
        replaced = identity->has_value() && (*identity)->path == path && !(*identity)->same_file(now);
        *identity = std::move(now);
    }

    std::uint64_t position = 0;
    {
        auto saved = ctx.pieces.read_position->lock();
        // A file shorter than the saved position cannot be continued: with 9000 saved and a size
        // of 400, reading starts again at 0.
        if (file->size < *saved) {
            BRX_INFO(kTarget, "File was truncated (size {} < position {}), resetting to start", file->size, *saved);
            *saved = 0;
        } else if (replaced && *saved > 0) {
            BRX_INFO(kTarget, "File was replaced by a new file (position {}), resetting to start", *saved);
            *saved = 0;
        }
        position = *saved;
    }

    // Done before any new line is handled, so lines arriving after the deadline do not meet a
    // session that should be over.
    if (held_session_expired(ctx)) {
        BRX_INFO(kTarget, "The player did not return within the grace window");
        ctx.hooks.held->complete_held_session(ctx.held_session_handles());
    }

    if (auto sought = reader->seek(position); !sought) return sought;
    // What was there when the call began; later lines wait for the next change.
    reader->limit_to(file->size);

    LineState state;
    // Cached so that the relog lock is not needed for every line once the GUID is known.
    state.player_guid_known = ctx.pieces.relog_state->lock()->player_guid.has_value();
    for (;;) {
        // A stop or a new start ends the reading at a line boundary.
        if (ctx.superseded()) return ok();
        auto read = reader->next_line();
        if (!read) {
            // The position still stands at the line that failed, so the next call tries it again;
            // the limit keeps a lasting fault from flooding the log.
            if (std::uint64_t held = 0; ctx.pieces.log_limits->read_failure.admit(ctx.clock->mono(), held)) {
                BRX_WARN(kTarget, "Error reading combat log at position {}: {} (kind: {}){}", position,
                         read.error().message(), io_error_kind_name(reader->last_errno()), held_back_note(held));
            }
            return ok();
        }
        if (!*read) return ok();
        const LineView& line = **read;
        // The position has not moved yet, so the next call starts at this line's first byte again.
        if (!line.complete) return ok();  // still being written: read whole later

        const std::uint64_t line_start = position;
        // Advanced and saved before the line is examined, so a line that is skipped below is not
        // read twice. A line at 5000 with bytes_read 120 leaves 5120.
        position += line.bytes_read;
        *ctx.pieces.read_position->lock() = position;

        const std::optional<std::string_view> line_text = log_line_text(line);
        // No text means the line was too long or is not valid UTF-8. It is skipped either way; the
        // limit only decides whether that is logged.
        if (!line_text) {
            std::uint64_t held = 0;
            if (!ctx.pieces.log_limits->bad_line.admit(ctx.clock->mono(), held)) continue;
            if (line.truncated) {
                BRX_WARN(kTarget, "Skipping combat-log line at byte {}: longer than {} bytes{}", line_start,
                         kMaxLogLineBytes, held_back_note(held));
                continue;
            }
            std::string_view bytes = line.bytes;
            if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
            BRX_WARN(kTarget, "Skipping malformed combat-log line at byte {}: {}{}", line_start,
                     utf8_error_text(bytes), held_back_note(held));
            continue;
        }

        const std::string_view text = trim_white_space(*line_text);
        // A log line begins with its timestamp, so text that is short or does not start with a
        // digit is no event.
        if (text.size() < 20 || text[0] < '0' || text[0] > '9') continue;
        const auto parts = event_and_params(text);
        // A line that has the separator but no parsable event still goes on, with an empty event
        // and empty parameters.
        if (!parts && find_line_separator(text) == std::string_view::npos) continue;

        const CombatMarkers markers = find_combat_markers(text);
        // Handled ahead of everything else, so the lines after it are judged against the reset
        // state.
        if (markers.header) {
            handle_header_line(ctx, text, state);
            continue;
        }
        if (markers.combatant_info) note_advanced_logging(ctx);

        bool guid_revealed = false;
        if (parts) {
            note_world_marker(ctx, parts->event, text);
            if (parts->event == "ZONE_CHANGE") note_zone_change(ctx, text, flavor);
            if (!state.player_guid_known) {
                if (auto guid = player_guid_of_line(parts->params)) {
                    auto relog = ctx.pieces.relog_state->lock();
                    // Checked again under the lock, as the GUID may have been set elsewhere
                    // meanwhile; guid_revealed is true only for the line that filled it in.
                    if (!relog->player_guid) {
                        relog->player_guid = std::string(*guid);
                        guid_revealed = true;
                    }
                    state.player_guid_known = true;
                }
            }
        }

        // Holds views of the current line and a pointer to path, so a handler must copy what it
        // keeps beyond the call. line_start and position bound the line's bytes in the file.
        const SessionLine session_line{text,     parts ? parts->event : std::string_view{},
                                       parts ? parts->params : std::string_view{},
                                       line_start, position, guid_revealed, &path, flavor};
        // Ending here loses nothing: the saved position is already past this line, and the next
        // call takes up the one after it.
        if (ctx.line_handler(ctx, session_line) == LineOutcome::EndCall) return ok();
    }
}

}  // namespace brindlex::watcher
