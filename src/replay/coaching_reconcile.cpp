/*
 * Merges coaching moments and strips a record of guide evidence that does not hold together.
 * Receipts sit on findings, markers on moments, and the two meet at the evidence key.
 * reconcile_recording_coaching() first collects failed receipts and keys, spreads each failure to
 * whatever shares a key, merges the moments, compares the markers with the surviving receipts, and
 * spreads again before it removes anything. The sets and maps hold views and pointers into the
 * record's receipts, so those must stay unchanged until the last lookup. The record is edited in
 * place and no error is reported.
 */
#include "replay/coaching_reconcile.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "replay/comparable_pull.hpp"

namespace brindlex::replay {
namespace {

// --- identities and keys

// The receipt identity: the four hashes, the rule, the check and the kind,
// compared in that order, each as bytes.
using ReceiptIdentity = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view,
                                   std::string_view, std::string_view, std::string_view>;

template <typename T>  // a receipt or a marker
ReceiptIdentity identity_of(const T& r) {
    // All seven parts are views of one type, so a swapped pair would compile and silently change
    // the order. The views point into `r`, which must outlive the identity.
    return {r.guide_identity_sha256,
            r.application_identity_sha256,
            r.partition_identity_sha256,
            r.applicable_contract_set_sha256,
            r.rule_id,
            r.check_id,
            r.evidence_kind};
}

// The evidence key: the application identity and the cited event.
using EvidenceKey = std::pair<std::string_view, std::int64_t>;

EvidenceKey key_of(const GuideFindingMarkerV1& marker) {
    return {marker.application_identity_sha256, marker.event_ordinal};
}

// --- the moment merge

// Moments with markers first; marked by evidence key, receipt identity,
// times, title and label; unmarked by times, tracking key and title.
bool merge_before(const CoachingMoment& a, const CoachingMoment& b) {
    const bool am = a.guide_finding_marker.has_value();
    const bool bm = b.guide_finding_marker.has_value();
    if (am != bm) return am;
    if (am) {
        const auto& ma = *a.guide_finding_marker;
        const auto& mb = *b.guide_finding_marker;
        // The evidence key leads, so moments that same_moment() treats as equal end up side by
        // side. The rest decides which of them comes first and so survives the merge: the smallest
        // receipt identity, then the earliest times.
        return std::forward_as_tuple(ma.application_identity_sha256, ma.event_ordinal, identity_of(ma),
                                     a.fight_time_ms, a.end_fight_time_ms, a.title, a.evidence_label) <
               std::forward_as_tuple(mb.application_identity_sha256, mb.event_ordinal, identity_of(mb),
                                     b.fight_time_ms, b.end_fight_time_ms, b.title, b.evidence_label);
    }
    return std::forward_as_tuple(a.fight_time_ms, a.end_fight_time_ms, a.tracking_key, a.title) <
           std::forward_as_tuple(b.fight_time_ms, b.end_fight_time_ms, b.tracking_key, b.title);
}

bool same_moment(const CoachingMoment& a, const CoachingMoment& b) {
    const bool am = a.guide_finding_marker.has_value();
    const bool bm = b.guide_finding_marker.has_value();
    if (am != bm) return false;
    // Markers with one evidence key count as the same moment even if their receipts, times or
    // titles differ. Whatever is compared here must also lead the order in merge_before(), or
    // duplicates would no longer be neighbours.
    if (am) return key_of(*a.guide_finding_marker) == key_of(*b.guide_finding_marker);
    return a.fight_time_ms == b.fight_time_ms && a.end_fight_time_ms == b.end_fight_time_ms &&
           a.tracking_key == b.tracking_key && a.title == b.title;
}

// By time; at one time unmarked moments first, marked ones by evidence key
// and receipt identity.
bool display_before(const CoachingMoment& a, const CoachingMoment& b) {
    if (std::tie(a.fight_time_ms, a.end_fight_time_ms) != std::tie(b.fight_time_ms, b.end_fight_time_ms)) {
        return std::tie(a.fight_time_ms, a.end_fight_time_ms) < std::tie(b.fight_time_ms, b.end_fight_time_ms);
    }
    const bool am = a.guide_finding_marker.has_value();
    const bool bm = b.guide_finding_marker.has_value();
    // They differ, so `bm` is true exactly when `a` is the unmarked one, which goes first.
    if (am != bm) return bm;
    // Two unmarked moments at one time count as equal, and the stable sort keeps the order the
    // merge gave them.
    if (!am) return false;
    const auto& ma = *a.guide_finding_marker;
    const auto& mb = *b.guide_finding_marker;
    return std::forward_as_tuple(ma.application_identity_sha256, ma.event_ordinal, identity_of(ma)) <
           std::forward_as_tuple(mb.application_identity_sha256, mb.event_ordinal, identity_of(mb));
}

// --- receipt checks

constexpr std::size_t kMaxCleanText = 256;
constexpr std::size_t kMaxEvidenceRows = 32;

bool is_lower_hex_digest(std::string_view text) {
    // 64 digits are the 32 bytes of a SHA-256. Upper case is refused because identities are
    // compared as text, where two spellings of one hash would count as different.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- playable evidence

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        // Overflow with a negative `b` runs past the top, otherwise past the bottom. The smallest
        // value as a playable end leaves no clip time below it, so nothing is playable then.
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Whether rows of one record point into video that is really on disk. The
// manifest check and each segment file's state are taken once.
class PlayableVideo {
public:
    // Keeps a reference, so the manifest must outlive this object and stay unchanged, as the
    // verdict on it is taken only here.
    explicit PlayableVideo(const LocalCaptureManifestV1& manifest)
        : manifest_(manifest),
          usable_(manifest.state == capture::CaptureManifestState::ReadyLocal &&
                  capture::validate_capture_manifest(manifest).empty()) {}

    bool covers(std::int64_t fight_time_ms) {
        if (!usable_) return false;
        const auto t = checked_add(fight_time_ms, manifest_.fight_start_offset_ms);
        // The clip time must lie before the post-roll. With the fight starting at 5,000 ms, a
        // duration of 60,000 and a post-roll of 10,000, fight time 20,000 is clip time 25,000 and
        // passes; fight time 45,000 is clip time 50,000 and fails.
        if (!t || *t < 0 || *t >= saturating_sub(manifest_.duration_ms, manifest_.post_roll_ms)) return false;
        int covering = 0;
        for (std::size_t i = 0; i < manifest_.segments.size(); ++i) {
            const auto& s = manifest_.segments[i];
            const auto end = checked_add(s.clip_offset_ms, s.duration_ms);
            // file_present() stands last, so only segments that span the time cost a look at the
            // disk.
            if (s.file_finalized && end && s.clip_offset_ms <= *t && *t < *end && file_present(i)) ++covering;
        }
        // None means a gap in the video; two or more means overlapping segments, where it is not
        // clear which one shows the moment.
        return covering == 1;
    }

private:
    bool file_present(std::size_t segment) {
        // The entry is made before the file is looked at, and a failure is remembered as well, so
        // each segment is examined once at most, however many rows fall into it.
        auto [it, added] = files_.try_emplace(segment, false);
        if (added) {
            const auto& s = manifest_.segments[segment];
            struct stat st {};
            it->second = ::stat(s.file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uint64_t>(st.st_size) >= s.byte_length;
        }
        return it->second;
    }

    const LocalCaptureManifestV1& manifest_;
    bool usable_;
    std::unordered_map<std::size_t, bool> files_;
};

// The data of a row that another row with the same evidence key must repeat.
struct RowData {
    // The event ordinal is missing here because it is part of the map key under which this is
    // stored.
    std::int64_t fight_time_ms;
    std::string_view label;
    std::string_view citation_id;
    friend bool operator==(const RowData&, const RowData&) = default;
};

void drop_all_guide_evidence(RecordingRecord& record) {
    // Unmarked moments stay, and so do the findings themselves; they lose only their receipts.
    std::erase_if(record.coaching_moments, [](const CoachingMoment& m) { return m.guide_finding_marker.has_value(); });
    if (record.coaching_review) {
        for (auto& finding : record.coaching_review->findings) finding.guide_finding_receipt.reset();
    }
}

}  // namespace

void extend_coaching_moments(std::vector<CoachingMoment>& moments, const std::vector<CoachingMoment>& added) {
    // Added moments go behind the present ones. Where merge_before() finds no difference, the
    // stable sort keeps that order and the present moment wins.
    moments.insert(moments.end(), added.begin(), added.end());
    if (moments.size() < 2) return;
    std::stable_sort(moments.begin(), moments.end(), merge_before);
    std::vector<CoachingMoment> kept;
    kept.reserve(moments.size());
    for (auto& m : moments) {
        // Looking at the last kept moment is enough, because the sort has put equal ones next to
        // each other.
        if (!kept.empty() && same_moment(kept.back(), m)) continue;
        kept.push_back(std::move(m));
    }
    // The merge order puts all marked moments first, so the result is sorted again by time.
    std::stable_sort(kept.begin(), kept.end(), display_before);
    moments = std::move(kept);
}

Status validate_guide_finding_receipt(const GuideFindingReceiptV1& receipt, std::string_view fight_id,
                                      std::string_view player_guid) {
    const auto identity_invalid = [] { return fail("guide finding receipt identity is invalid"); };
    if (receipt.schema_version != 1) return identity_invalid();
    // Fight ids are compared as parsed bytes, so the spelling of a UUID does not matter. An
    // unreadable one returns the parser's own error, not the general identity message.
    BRX_TRY_ASSIGN(const UuidBytes receipt_fight, read_uuid(receipt.fight_id, "guide finding receipt fightId"));
    BRX_TRY_ASSIGN(const UuidBytes recording_fight, read_uuid(fight_id, "recording fightId"));
    if (receipt_fight != recording_fight) return identity_invalid();
    if (!guid_equals_ignore_case(receipt.player_guid, player_guid)) return identity_invalid();
    for (const std::string* text : {&receipt.player_guid, &receipt.rule_id, &receipt.check_id, &receipt.evidence_kind}) {
        if (!is_clean_text(*text, kMaxCleanText)) return identity_invalid();
    }
    for (const std::string* hash : {&receipt.guide_identity_sha256, &receipt.application_identity_sha256,
                                    &receipt.partition_identity_sha256, &receipt.applicable_contract_set_sha256}) {
        if (!is_lower_hex_digest(*hash)) return identity_invalid();
    }
    // A receipt must cite something, and no more than 32 rows: 32 pass, 33 fail.
    if (receipt.evidence_rows.empty() || receipt.evidence_rows.size() > kMaxEvidenceRows) return identity_invalid();

    std::set<std::string_view> citations;
    std::optional<std::int64_t> previous;
    for (const auto& row : receipt.evidence_rows) {
        // The citation must repeat the ordinal, so event 17 needs "event:17", and ordinals must
        // rise strictly: 3, 7, 7 fails at the third row. One bad row fails the whole receipt.
        const bool valid = row.event_ordinal >= 0 && is_clean_text(row.label, kMaxCleanText) &&
                           row.citation_id == fmt::format("event:{}", row.event_ordinal) &&
                           citations.insert(row.citation_id).second && (!previous || row.event_ordinal > *previous);
        if (!valid) return fail("guide finding receipt evidence is invalid or ambiguous");
        previous = row.event_ordinal;
    }
    return ok();
}

bool is_playable_moment(const LocalCaptureManifestV1& manifest, std::int64_t fight_time_ms) {
    // Checks the manifest and looks at the files anew on each call. For many rows of one record, a
    // single PlayableVideo saves that work.
    return PlayableVideo(manifest).covers(fight_time_ms);
}

void reconcile_recording_coaching(RecordingRecord& record) {
    const LocalCaptureManifestV1& manifest = record.manifest;
    const CoachingReview* review = record.coaching_review ? &*record.coaching_review : nullptr;
    // Ties the review to this recording by session and encounter index. It also guarantees the
    // fight id and player GUID that the receipt check below reads without testing.
    const bool matches = review != nullptr && manifest.fight_id && manifest.session_id && review->player_guid &&
                         review->encounter && *manifest.session_id == review->encounter->session_id &&
                         manifest.encounter_idx == review->encounter->encounter_idx;
    if (!matches) {
        drop_all_guide_evidence(record);
        return;
    }

    // The receipts in findings order (the findings are not changed before the end).
    std::vector<const GuideFindingReceiptV1*> receipts;
    for (const auto& finding : review->findings) {
        if (finding.guide_finding_receipt) receipts.push_back(&*finding.guide_finding_receipt);
    }
    // Markers without any receipt have nothing to back them, so they go too.
    if (receipts.empty()) {
        drop_all_guide_evidence(record);
        return;
    }

    // Receipts that share an identity are all rejected, not all but one, so the order of the
    // findings cannot decide which of them would count.
    std::map<ReceiptIdentity, int> per_identity;
    for (const auto* r : receipts) ++per_identity[identity_of(*r)];

    std::set<ReceiptIdentity> rejected;
    std::set<EvidenceKey> bad_keys;
    std::map<EvidenceKey, RowData> seen_rows;
    PlayableVideo video(manifest);
    for (const auto* r : receipts) {
        const ReceiptIdentity identity = identity_of(*r);
        if (per_identity[identity] != 1 || !validate_guide_finding_receipt(*r, *manifest.fight_id, *review->player_guid)) {
            rejected.insert(identity);
        }
        // The rows of a rejected receipt are looked at too, so a contradiction between it and
        // another receipt is still found.
        for (const auto& row : r->evidence_rows) {
            const EvidenceKey key{r->application_identity_sha256, row.event_ordinal};
            const RowData data{row.fight_time_ms, row.label, row.citation_id};
            // The first playable row for a key sets its data, and later rows with that key must
            // repeat it exactly. A row without playable video is never stored; it only spoils the
            // key.
            if (auto it = seen_rows.find(key); it != seen_rows.end()) {
                if (it->second != data) bad_keys.insert(key);
            } else if (video.covers(row.fight_time_ms)) {
                seen_rows.emplace(key, data);
            } else {
                bad_keys.insert(key);
            }
        }
    }

    // A rejected receipt spoils its keys, and a spoilt key rejects every
    // receipt that cites it, through any chain of shared keys.
    const auto spread = [&] {
        // Say A cites events 5 and 9, B cites 9 and 12, C cites 12, all with one application
        // identity. If 5 is spoilt, A falls and spoils 9, B falls and spoils 12, and C falls as
        // well. The passes repeat because a receipt may come before the one that spoils it; they
        // end because both sets only grow and the receipts are finite.
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto* r : receipts) {
                const ReceiptIdentity identity = identity_of(*r);
                bool spoilt = rejected.contains(identity);
                for (std::size_t i = 0; !spoilt && i < r->evidence_rows.size(); ++i) {
                    spoilt = bad_keys.contains({r->application_identity_sha256, r->evidence_rows[i].event_ordinal});
                }
                if (!spoilt) continue;
                changed |= rejected.insert(identity).second;
                for (const auto& row : r->evidence_rows) {
                    changed |= bad_keys.insert({r->application_identity_sha256, row.event_ordinal}).second;
                }
            }
        }
    };
    // Runs before the claims are gathered, so that no rejected receipt can claim a key.
    spread();

    // Nothing is added here; the call sorts and merges what is there. Afterwards a key has one
    // marked moment at most, which the count below relies on.
    extend_coaching_moments(record.coaching_moments);

    struct Claim {
        const GuideFindingReceiptV1* receipt;
        const GuideFindingEvidenceRowV1* row;
    };
    std::map<EvidenceKey, Claim> claims;
    for (const auto* r : receipts) {
        if (rejected.contains(identity_of(*r))) continue;
        for (const auto& row : r->evidence_rows) {
            const EvidenceKey key{r->application_identity_sha256, row.event_ordinal};
            auto [it, added] = claims.try_emplace(key, Claim{r, &row});
            // Receipts may share a key when their rows agree. The smallest identity gets it, the
            // same rule by which merge_before() picks the surviving moment, so marker and claim
            // can match whatever the order of the findings.
            if (!added && identity_of(*r) < identity_of(*it->second.receipt)) it->second = Claim{r, &row};
        }
    }

    for (const auto& [key, claim] : claims) {
        const GuideFindingMarkerV1 derived = GuideFindingMarkerV1::from_receipt_row(*claim.receipt, *claim.row);
        int marked = 0;
        bool right_marker = true;
        for (const auto& m : record.coaching_moments) {
            if (!m.guide_finding_marker || key_of(*m.guide_finding_marker) != key) continue;
            ++marked;
            right_marker = right_marker && *m.guide_finding_marker == derived;
        }
        // A claimed key needs its marked moment, and the marker must equal the one derived from
        // the receipt row in every compared part. Otherwise the key is spoilt.
        if (marked != 1 || !right_marker) bad_keys.insert(key);
    }
    // A key spoilt by its marker rejects the receipts that cite it, and through them their other
    // keys, just as in the first round.
    spread();
    std::erase_if(claims, [&](const auto& entry) {
        return bad_keys.contains(entry.first) || rejected.contains(identity_of(*entry.second.receipt));
    });

    std::erase_if(record.coaching_moments, [&](const CoachingMoment& m) {
        if (!m.guide_finding_marker) return false;
        const auto it = claims.find(key_of(*m.guide_finding_marker));
        // No claim is left for this key: it was spoilt, or no receipt cites it.
        if (it == claims.end()) return true;
        const Claim& claim = it->second;
        // The marker alone is not enough: the moment's own time and label must also repeat the
        // receipt row.
        return !(*m.guide_finding_marker == GuideFindingMarkerV1::from_receipt_row(*claim.receipt, *claim.row) &&
                 m.fight_time_ms == claim.row->fight_time_ms && m.evidence_label == claim.row->label);
    });

    // Last, so that the receipts the sets point into stay in place until now.
    std::vector<bool> drop;
    // All decisions are made before the first reset. `rejected` compares text that lives inside
    // the receipts, so resetting one while others are still being looked up would leave views into
    // freed strings.
    for (const auto& finding : review->findings) {
        drop.push_back(finding.guide_finding_receipt && rejected.contains(identity_of(*finding.guide_finding_receipt)));
    }
    auto& findings = record.coaching_review->findings;
    // The flags were gathered in findings order, so index i means the same finding in both. Only
    // the receipt is cleared; the finding stays.
    for (std::size_t i = 0; i < findings.size(); ++i) {
        if (drop[i]) findings[i].guide_finding_receipt.reset();
    }
}

}  // namespace brindlex::replay
