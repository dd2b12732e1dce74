// Keeping a recording's guide evidence honest.
//
// A finding of a recording's review may carry a guide finding receipt whose
// rows cite moments of the fight, and a coaching moment may carry a marker
// that ties it to one such row. Only evidence that belongs to this pull and
// fight, is consistent, unambiguous and points into video really on disk is
// kept: `reconcile_recording_coaching` drops the receipts and marked moments
// that fail, and nothing else. It never fails, and its result depends on the
// record and on the segment files at the moment it runs.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replay/coaching_records.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::replay {

// Merges `added` into `moments`: marked moments first, ordered by evidence
// key, repeats dropped (the same evidence key, or for unmarked moments the
// same times, tracking key and title: the first in merge order stays), then
// the whole list in display order (by time, unmarked before marked). Also
// normalises a list when nothing is added.
void extend_coaching_moments(std::vector<CoachingMoment>& moments, const std::vector<CoachingMoment>& added = {});

// The receipt's self-consistency for the recording's fight and the review's
// player: "guide finding receipt identity is invalid", "guide finding
// receipt evidence is invalid or ambiguous", or the UUID reader's error.
Status validate_guide_finding_receipt(const GuideFindingReceiptV1& receipt, std::string_view fight_id,
                                      std::string_view player_guid);

// Whether the fight's moment `fight_time_ms` can be played from the video on
// disk: a ready, valid manifest; the clip time (moment plus the fight's
// offset) from 0 and before the post-roll; exactly one finalized segment
// covering it, whose file (links followed) is a regular file of at least its
// recorded length.
bool is_playable_moment(const LocalCaptureManifestV1& manifest, std::int64_t fight_time_ms);

// Removes from `record` every guide receipt and every marked coaching moment
// that does not hold.
void reconcile_recording_coaching(RecordingRecord& record);

}  // namespace brindlex::replay
