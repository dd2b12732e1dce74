/*
 * Reads and builds the JSON of coaching that waits for its recording, and ties a recording to the
 * fight its review names. Loading reads the file up to a size limit, then parses it through the
 * member table. The binding check changes the record in memory only, so its caller has to store
 * the record.
 */
#include "replay/pending_coaching.hpp"

#include <array>

#include "core/fs.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace {

using json_record::Path;

// `moments` and `review` may be absent; the two keys that identify the pull may not.
const std::array kPendingMembers = {
    BRX_JSON_MEMBER(PendingCoaching, "sessionId", true, session_id),
    BRX_JSON_MEMBER(PendingCoaching, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(PendingCoaching, "moments", false, moments),
    BRX_JSON_MEMBER(PendingCoaching, "review", false, review),
};

}  // namespace

Status read_value(const Json& value, PendingCoaching& out, const Path& at) {
    return json_record::read_members(value, out, kPendingMembers, json_record::UnknownKeys::Skip, "PendingCoaching",
                                     at);
}

Json pending_coaching_json(const PendingCoaching& pending) {
    Json out = {
        {"sessionId", pending.session_id},
        {"encounterIdx", pending.encounter_idx},
    };
    write_coaching_moments_json(out, "moments", pending.moments);
    write_coaching_review_json(out, "review", pending.review);
    return out;
}

Result<PendingCoaching> load_pending_coaching(const std::filesystem::path& path) {
    auto text = read_file_contents(path, kMaxPendingCoachingBytes);
    if (!text) return unexpected(std::move(text).error().context("pending replay coaching not found"));
    auto pending = json_record::read_document<PendingCoaching>(*text);
    if (!pending) return unexpected(std::move(pending).error().context("pending replay coaching is unreadable"));
    return std::move(pending).value();
}

Status check_coaching_fight_binding(RecordingRecord& record, const std::optional<CoachingReview>& review) {
    if (!review || !review->fight_id || is_blank(*review->fight_id)) return ok();
    const auto fight = parse_uuid(*review->fight_id);
    if (!fight) {
        return unexpected(Error("the text is not a UUID in one of its standard forms")
                              .context("replay coaching fightId is not a UUID"));
    }
    // A reference into the manifest, so the assignment below changes the caller's record. Each
    // failure returns before that assignment and leaves the record as it was.
    auto& bound = record.manifest.fight_id;
    if (bound) {
        // Parsed values are compared, not texts, so the same UUID in capitals and in small letters
        // matches. A bound text that is no UUID is refused like a different fight.
        const auto current = parse_uuid(*bound);
        if (!current || *current != *fight) return fail("recording is already bound to a different fight");
    }
    bound = format_uuid(*fight);
    return ok();
}

}  // namespace brindlex::replay
