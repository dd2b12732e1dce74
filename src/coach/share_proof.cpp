/*
 * Proves that a coaching finding, its evidence moment and the video behind it still agree on disk,
 * and later trades that proof for a clipboard image. Preparing builds a proof and stores it under
 * a fresh reference; copying looks the reference up, builds the proof again and compares the two
 * before it looks at the pixels. Each build reads the record under the library lock, hashes the
 * segment without it, then takes the lock again to compare. The first check that fails picks the
 * sentence the player reads, so the order of checks is part of the behaviour.
 */
#include "coach/share_proof.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "capture/capture_manifest.hpp"
#include "coach/coach_text.hpp"
#include "coach/focus_evaluation.hpp"
#include "coach/focus_store.hpp"
#include "core/ascii.hpp"
#include "core/minisign.hpp"
#include "core/sha256.hpp"
#include "replay/comparable_pull.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::coach {
namespace fs = std::filesystem;

namespace {

// Also the size of the one read buffer, so the memory a hash takes does not grow with the segment.
constexpr std::size_t kHashPieceBytes = 1 << 20;
constexpr std::size_t kShareProofMaxTrackingKeyBytes = 240;
// Base64 turns 3 bytes into 4 characters: 3,240,000 / 3 * 4 = 4,320,000. The byte count divides
// evenly by 3, so a full image needs no padding.
constexpr std::size_t kShareImageBase64Chars = 4'320'000;
// 1200 * 675 * 4 = 3,240,000. The first factor is widened so that the whole product is computed in
// `std::size_t`.
constexpr std::size_t kShareImageBytes = std::size_t{kShareImageWidth} * kShareImageHeight * 4;

constexpr std::string_view kVideoGone = "The video for this coaching timestamp is no longer available.";
constexpr std::string_view kNotVerified = "The saved video could not be verified for sharing.";
constexpr std::string_view kLengthChangedWhileChecked =
    "The video for this coaching timestamp changed length while it was checked.";

using ShareProofPrepare = PrepareShareFindingRequest;
const std::array kShareProofPrepareMembers = {
    BRX_JSON_MEMBER(ShareProofPrepare, "schemaVersion", true, schema_version),
    BRX_JSON_MEMBER(ShareProofPrepare, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(ShareProofPrepare, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(ShareProofPrepare, "fightTimeMs", true, fight_time_ms),
};

using Copy = CopyShareFindingImageRequest;
const std::array kCopyMembers = {
    BRX_JSON_MEMBER(Copy, "proofRef", true, proof_ref),
    BRX_JSON_MEMBER(Copy, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(Copy, "trackingKey", true, tracking_key),
    BRX_JSON_MEMBER(Copy, "fightTimeMs", true, fight_time_ms),
    BRX_JSON_MEMBER(Copy, "width", true, width),
    BRX_JSON_MEMBER(Copy, "height", true, height),
    BRX_JSON_MEMBER(Copy, "rgbaBase64", true, rgba_base64),
};

// The cast matters where `char` is signed: byte 0xC3 would be -61 there and pass as smaller than
// 0x80.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The evidence moment of the finding at `fight_time_ms`: the first of them,
// when every moment there agrees on its end and label.
const replay::CoachingReviewEvidenceMoment* unique_frame(const replay::CoachingReviewFinding& finding,
                                                         std::int64_t fight_time_ms) {
    // Repeated moments are harmless while they say the same thing: two at 5000 with equal end and
    // label count as one. If their labels differ the result is null, the same answer as for no
    // moment at all, so the caller has a single refusal for both.
    const replay::CoachingReviewEvidenceMoment* first = nullptr;
    for (const auto& moment : finding.evidence_moments) {
        if (moment.fight_time_ms != fight_time_ms) continue;
        if (first == nullptr) {
            first = &moment;
        } else if (moment.end_fight_time_ms != first->end_fight_time_ms || moment.label != first->label) {
            return nullptr;
        }
    }
    return first;
}

}  // namespace

Status read_value(const Json& value, PrepareShareFindingRequest& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kShareProofPrepareMembers, json_record::UnknownKeys::Refuse,
                                     "PrepareShareFindingRequest", at);
}

Status read_value(const Json& value, CopyShareFindingImageRequest& out, const json_record::Path& at) {
    return json_record::read_members(value, out, kCopyMembers, json_record::UnknownKeys::Refuse,
                                     "CopyShareFindingImageRequest", at);
}

// --- the text rules

Result<std::string> normalize_proof_text(std::string_view text, std::string_view name, std::size_t max_chars) {
    return checked_text(text, max_chars, fmt::format("This coaching proof has no safe {}.", name));
}

Result<std::optional<std::string>> normalize_optional_proof_text(const std::optional<std::string>& text,
                                                                 std::string_view name, std::size_t max_chars) {
    return checked_optional_text(text, max_chars, fmt::format("This coaching proof has no safe {}.", name));
}

Result<std::optional<std::string>> normalize_proof_fight_identity(const std::optional<std::string>& text,
                                                                  std::string_view name) {
    return checked_optional_fight_identity(text, fmt::format("This coaching proof has an invalid {}.", name));
}

Result<std::optional<std::string>> normalize_proof_session_identity(const std::optional<std::string>& text) {
    return checked_optional_identity(text, "This coaching proof has an invalid session identity.");
}

// --- the video segment

namespace {

// Which file a path or a descriptor leads to, and its size and modification
// time: a file renamed over, rewritten or grown since has another.
struct ShareFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    // Inode numbers are unique only within one device, so both have to match.
    bool same_file(const ShareFileIdentity& other) const { return device == other.device && inode == other.inode; }
    // Nanoseconds are compared too, so that a rewrite to the same length within the same second
    // can still show.
    bool unchanged(const ShareFileIdentity& other) const {
        return same_file(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

ShareFileIdentity share_file_identity(const struct stat& st) {
    return ShareFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// stat(2) follows links, so a link is described by its target. A failed call gives nothing, which
// the segment check takes as a changed file and `build_share_proof` as a reason to read the record
// again.
std::optional<ShareFileIdentity> share_path_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return share_file_identity(st);
}

// Asks the descriptor and not a path, so the answer stays about the opened file even after it has
// been renamed or unlinked.
std::optional<ShareFileIdentity> share_open_file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return share_file_identity(st);
}

constexpr std::string_view kShareVideoChanged = "The saved video changed while it was being verified.";

// Whether `file_path` still resolves to the canonical path it had and leads
// to the very file that is open, unchanged since it was hashed.
bool share_segment_still_the_one(const fs::path& file_path, const VerifiedShareSegment& verified) {
    std::error_code ec;
    const fs::path again = fs::canonical(file_path, ec);
    // Catches a link or directory on the way that now leads elsewhere, even if an identical file
    // lies there.
    if (ec || again != verified.canonical_path) return false;
    const auto at_path = share_path_identity(again);
    const auto open_now = share_open_file_identity(verified.file.get());
    // Two separate questions: does the path lead to the open file, and has the open file kept its
    // size and time. The second compares with the state from before the hash, so a write during
    // the reading counts as well as one after it.
    return at_path && open_now && at_path->same_file(*open_now) &&
           open_now->unchanged(share_file_identity(verified.hashed));
}

}  // namespace

Result<VerifiedShareSegment> verify_share_video_segment(const fs::path& file_path, std::uint64_t byte_length,
                                                        std::string_view sha256,
                                                        const std::function<void()>& before_second_resolve) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(file_path, ec);
    if (ec) return fail(std::string(kVideoGone));
    // Not waited for: a FIFO under the name opens at once and is refused below.
    UniqueFd file(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return fail("The video for this coaching timestamp could not be safely opened.");
    struct stat st {};
    // The descriptor is examined, not the path, so the file that passes here is the very one read
    // below.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kVideoGone));
    // A wrong length is refused before the costly read, and gets its own sentence, apart from a
    // change during the check.
    if (static_cast<std::uint64_t>(st.st_size) != byte_length) {
        return fail("The video for this coaching timestamp changed length after it was saved.");
    }
    // Kept aside because `st` is overwritten by the second fstat(2) after the read.
    const struct stat before = st;

    Sha256Hasher hasher;
    std::vector<char> piece(kHashPieceBytes);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), piece.data(), piece.size());
        if (n < 0) {
            // An interrupted read has transferred nothing and left the file position alone, so
            // trying again loses no bytes.
            if (errno == EINTR) continue;
            return fail(std::string(kNotVerified));
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Stops at the first surplus byte; a file that keeps growing would otherwise keep this
        // loop going.
        if (total > byte_length) return fail(std::string(kLengthChangedWhileChecked));
        hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    if (::fstat(file.get(), &st) != 0) return fail(std::string(kNotVerified));
    // The two counts catch different changes: `total` falls short when the file was truncated
    // while it was read, and `st_size` shows bytes added after the read had met the end.
    if (total != byte_length || static_cast<std::uint64_t>(st.st_size) != byte_length) {
        return fail(std::string(kLengthChangedWhileChecked));
    }
    const std::string digest = to_hex(hasher.finish());
    // The digest is of the bytes actually read, so it also catches an edit that kept the length.
    // Case is ignored because the recorded hash may be in either.
    if (!equals_ignore_ascii_case(digest, sha256)) {
        return fail("The video for this coaching timestamp no longer matches the saved recording.");
    }

    if (before_second_resolve) before_second_resolve();
    // The path must still lead to the file that was hashed: resolved to the
    // same place, and that place the same device and inode as the open file
    // (a file renamed over the path keeps the path, not the inode), which was
    // not written while it was read.
    VerifiedShareSegment verified{canonical, std::move(file), before};
    if (!share_segment_still_the_one(file_path, verified)) return fail(std::string(kShareVideoChanged));
    return verified;
}

// --- the proof

namespace {

// What a proof takes from its record, before its video is verified: the
// segment to verify, and the rest of the proof or the refusal that comes
// after the video's.
struct ShareRecordPart {
    capture::ClipSegmentRef segment;
    Result<ShareProof> proof;  // without its canonical segment path
    // Empty when the record file could not be examined; the proof is then checked against a fresh
    // read of the record.
    std::optional<ShareFileIdentity> record_file;
};

// Loads the record and takes from it all that a proof needs. Run under the
// library lock.
Result<ShareRecordPart> share_record_part(const fs::path& recordings_folder, std::string_view recording_id,
                                         std::string_view tracking_key, std::int64_t fight_time_ms) {
    // Loading the record and examining its file belong under one hold of the lock: the identity
    // must describe the bytes that were loaded, or a later comparison would vouch for another
    // record.
    auto record = replay::load_recording_record(recordings_folder, recording_id);
    if (!record) return fail("This local replay is no longer available.");
    const auto record_file = share_path_identity(replay::recording_record_path(recordings_folder, recording_id));
    const auto& m = record->manifest;
    // The manifest must name the recording that was asked for, validate without a complaint (an
    // empty result) and be in the ready state.
    if (m.recording_id != recording_id || !capture::validate_capture_manifest(m).empty() ||
        m.state != capture::CaptureManifestState::ReadyLocal) {
        return fail("This local replay is not safe to use as proof.");
    }
    if (!record->coaching_review) return fail("This replay has no personal coaching proof to share.");
    const replay::CoachingReview& review = *record->coaching_review;
    const replay::CoachingReviewFinding* finding = find_unique_finding_by_tracking_key(review, tracking_key);
    if (finding == nullptr) return fail("This coaching proof identity is missing or ambiguous.");
    // A finding without a delta passes; only one marked "fixed", in any letter case, is turned
    // away.
    if (finding->delta && equals_ignore_ascii_case(*finding->delta, "fixed")) {
        return fail("A fixed finding has no current mistake frame to share.");
    }
    const replay::CoachingReviewEvidenceMoment* moment = unique_frame(*finding, fight_time_ms);
    if (moment == nullptr) return fail("This coaching finding has no unique evidence frame.");
    // A moment without an end is a single point and needs no range check. With a fight offset of
    // 10000 and an end of 25000, the range ends at 35000 in the clip, which may equal the duration
    // but not exceed it. An overflowing sum is refused like a range that is too long.
    if (moment->end_fight_time_ms) {
        std::int64_t end_clip = 0;
        if (*moment->end_fight_time_ms < moment->fight_time_ms ||
            __builtin_add_overflow(m.fight_start_offset_ms, *moment->end_fight_time_ms, &end_clip) ||
            end_clip > m.duration_ms) {
            return fail("This coaching finding has an invalid evidence range.");
        }
    }
    // Turns fight time into clip time: offset 12000 plus fight time 30500 gives 42500. The sum is
    // checked for overflow and for a negative result, and must lie below the duration, since no
    // frame starts at the very end.
    std::int64_t clip_time = 0;
    if (__builtin_add_overflow(m.fight_start_offset_ms, fight_time_ms, &clip_time) || clip_time < 0 ||
        clip_time >= m.duration_ms) {
        return fail("This coaching timestamp is outside the saved video.");
    }
    // Segments are half-open: if one covers 0 to 60000 and the next starts at 60000, clip time
    // 60000 belongs to the second. A segment whose end overflows is passed over, and the first
    // that covers the time wins.
    const auto covering = std::find_if(m.segments.begin(), m.segments.end(), [&](const auto& s) {
        std::int64_t end = 0;
        return !__builtin_add_overflow(s.clip_offset_ms, s.duration_ms, &end) && s.clip_offset_ms <= clip_time &&
               clip_time < end;
    });
    if (covering == m.segments.end()) return fail("This coaching timestamp has no playable video segment.");

    // The steps after the video's check; their refusal waits for it.
    auto rest = [&]() -> Result<ShareProof> {
        BRX_TRY_ASSIGN(const std::optional<std::string> fight,
                       normalize_proof_fight_identity(m.fight_id, "fight identity"));
        BRX_TRY_ASSIGN(const std::optional<std::string> review_fight,
                       normalize_proof_fight_identity(review.fight_id, "coaching fight identity"));
        // Both identities are normalized first, so they are compared in one form. Two absent ones
        // count as equal; an absent and a present one do not.
        if (fight != review_fight) return fail("The coaching proof no longer matches this exact fight.");
        ShareProof proof;
        BRX_TRY_ASSIGN(proof.encounter, normalize_proof_text(m.encounter_label, "encounter", 160));
        BRX_TRY_ASSIGN(proof.player, normalize_optional_proof_text(review.player_name, "player", 160));
        BRX_TRY_ASSIGN(proof.title, normalize_proof_text(finding->title, "title", 200));
        BRX_TRY_ASSIGN(proof.action, normalize_proof_text(finding->action, "next-pull action", 1200));
        BRX_TRY_ASSIGN(proof.evidence, normalize_optional_proof_text(finding->evidence, "evidence", 2000));
        BRX_TRY_ASSIGN(proof.success,
                       normalize_optional_proof_text(finding->success_criterion, "success criterion", 1200));
        BRX_TRY_ASSIGN(proof.lineage.session_id, normalize_proof_session_identity(m.session_id));
        BRX_TRY_ASSIGN(proof.evidence_label, normalize_proof_text(moment->label, "evidence label", 240));
        proof.recording_id = std::string(recording_id);
        proof.tracking_key = std::string(tracking_key);
        proof.fight_time_ms = fight_time_ms;
        proof.clip_time_ms = clip_time;
        proof.lineage.recording_id = std::string(recording_id);
        proof.lineage.encounter_idx = m.encounter_idx;
        proof.lineage.fight_id = fight;
        proof.lineage.stored_utc_ms = record->stored_utc_ms;
        // The canonical path stays empty until the video is verified. Two proofs fresh from this
        // function can therefore be compared without it.
        proof.segment = ShareVideoSegment{{},
                                          covering->clip_offset_ms,
                                          covering->clip_start_in_file_ms,
                                          covering->duration_ms,
                                          covering->byte_length,
                                          covering->sha256};
        return proof;
    };
    // The inner refusal is carried in the result, not returned: with both the video gone and an
    // unusable title, the player reads about the video. The segment and texts are copies, so
    // nothing here refers to `record`, which ends with this call.
    return ShareRecordPart{*covering, rest(), record_file};
}

// Compares the path as the record states it. The proofs compared beside this call have no
// canonical path yet, so a record that now names another file shows up only here.
bool same_share_segment(const capture::ClipSegmentRef& a, const capture::ClipSegmentRef& b) {
    return a.file_path == b.file_path && a.byte_length == b.byte_length && a.sha256 == b.sha256 &&
           a.clip_offset_ms == b.clip_offset_ms && a.clip_start_in_file_ms == b.clip_start_in_file_ms &&
           a.duration_ms == b.duration_ms;
}

}  // namespace

Result<BuiltShareProof> build_share_proof(const fs::path& recordings_folder, std::string_view recording_id,
                                          std::string_view tracking_key, std::int64_t fight_time_ms,
                                          std::uint32_t schema_version, const std::function<void()>& after_hash) {
    // The request's own values are checked before the lock is taken or the disk is touched.
    if (schema_version != 1) return fail("This Share Proof request is from an unsupported version.");
    if (!replay::is_safe_recording_id(recording_id)) return fail("This local replay identity is invalid.");
    if (!replay::is_clean_text(tracking_key, kShareProofMaxTrackingKeyBytes)) {
        return fail("This coaching finding has no safe proof identity.");
    }
    if (fight_time_ms < 0) return fail("This coaching finding has no playable evidence timestamp.");

    // The record is read under the library lock; the segment is hashed
    // outside it (retention, pins, stores and deletions need not wait for a
    // hash of gigabytes), and the lock is taken again to make sure the record
    // and the file are still the ones hashed.
    std::optional<ShareRecordPart> part;
    {
        // Released at the end of this block, while `part` lives on outside it for the hash and the
        // comparison.
        const auto library = replay::lock_replay_library();
        BRX_TRY_ASSIGN(part, share_record_part(recordings_folder, recording_id, tracking_key, fight_time_ms));
    }
    const capture::ClipSegmentRef& segment = part->segment;
    // A refusal by the video check returns here, ahead of the one that may wait in `part->proof`.
    BRX_TRY_ASSIGN(VerifiedShareSegment verified,
                   verify_share_video_segment(segment.file_path, segment.byte_length, segment.sha256, after_hash));
    // Moves the proof out of `part`, so the comparison below has to use `proof`.
    BRX_TRY_ASSIGN(ShareProof proof, std::move(part->proof));

    // Held until the function returns, so the record and segment checks below see one state of the
    // library.
    const auto library = replay::lock_replay_library();
    const auto record_file = share_path_identity(replay::recording_record_path(recordings_folder, recording_id));
    if (!record_file || !part->record_file || !record_file->unchanged(*part->record_file)) {
        // The record was written meanwhile (a pin, attached coaching): the
        // proof stands when the record still gives exactly the same one.
        BRX_TRY_ASSIGN(ShareRecordPart again,
                       share_record_part(recordings_folder, recording_id, tracking_key, fight_time_ms));
        // `proof` must still lack its canonical path here, as `again.proof` does, or the two could
        // not be equal.
        if (!again.proof || !same_share_segment(again.segment, segment) || *again.proof != proof) {
            return fail(std::string(kShareVideoChanged));
        }
    }
    // The verification made this same check, but without the lock, and time may have passed while
    // waiting for it; a file replaced in between is caught here.
    if (!share_segment_still_the_one(segment.file_path, verified)) return fail(std::string(kShareVideoChanged));
    // Set only after the comparison above. Since it is then part of the stored proof, a copy is
    // also refused when the segment resolves to another place than it did for the preview.
    proof.segment.canonical_path = verified.canonical_path;
    return BuiltShareProof{std::move(proof), std::move(verified.file)};
}

// --- the prepared proofs

void PreparedShareProofs::prune_expired(std::map<UuidBytes, Entry>& entries, MonoTime now) {
    // Callers read `now` before the map is locked, so another thread may already have stored an
    // entry with a later time.
    std::erase_if(entries, [now](const auto& item) {
        // A proof stored "after" now counts as new.
        return item.second.stored < now && now - item.second.stored > kLifetime;
    });
}

void PreparedShareProofs::insert(const UuidBytes& ref, ShareProof proof, MonoTime now) {
    auto entries = entries_.lock();
    // Expired proofs go first, so that a live one is not pushed out while dead ones still take up
    // room.
    prune_expired(*entries, now);
    // With 32 entries one is erased, leaving 31, and the new one brings the map back to 32.
    while (entries->size() >= kCapacity) {
        const auto oldest = std::min_element(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
            return a.second.stored < b.second.stored;
        });
        entries->erase(oldest);
    }
    (*entries)[ref] = Entry{std::move(proof), now};
}

std::optional<ShareProof> PreparedShareProofs::find(const UuidBytes& ref, MonoTime now) {
    auto entries = entries_.lock();
    prune_expired(*entries, now);
    const auto it = entries->find(ref);
    if (it == entries->end()) return std::nullopt;
    // Copied because the caller goes on to rebuild the proof without this lock, while another
    // thread may evict the entry.
    return it->second.proof;
}

// Does not prune, so expired proofs count until the next insert or lookup.
std::size_t PreparedShareProofs::size() { return entries_.lock()->size(); }

PreparedShareProofs& prepared_share_proofs() {
    // Never destroyed: commands may run on any thread until the process ends.
    static auto* proofs = new PreparedShareProofs();
    return *proofs;
}

// --- the two tasks

Json share_proof_preview_json(const PreparedShareProof& prepared) {
    // The segment's path, hash and offsets are left out along with the evidence label; the page
    // gets the clip time instead. Absent texts keep their keys.
    const ShareProof& p = prepared.proof;
    return Json{
        {"schemaVersion", 1},
        {"proofRef", prepared.proof_ref},
        {"recordingId", p.recording_id},
        {"trackingKey", p.tracking_key},
        {"fightTimeMs", p.fight_time_ms},
        {"clipTimeMs", p.clip_time_ms},
        {"encounter", p.encounter},
        {"player", json_or_null(p.player)},
        {"title", p.title},
        {"action", p.action},
        {"evidence", json_or_null(p.evidence)},
        {"success", json_or_null(p.success)},
        {"lineage",
         Json{
             {"recordingId", p.lineage.recording_id},
             {"sessionId", json_or_null(p.lineage.session_id)},
             {"encounterIdx", p.lineage.encounter_idx},
             {"fightId", json_or_null(p.lineage.fight_id)},
             {"storedUtcMs", p.lineage.stored_utc_ms},
         }},
    };
}

Result<PreparedShareProof> prepare_share_task(const fs::path& recordings_folder,
                                              const PrepareShareFindingRequest& request, PreparedShareProofs& proofs,
                                              const Clock& clock) {
    BRX_TRY_ASSIGN(BuiltShareProof built, build_share_proof(recordings_folder, request.recording_id,
                                                             request.tracking_key, request.fight_time_ms,
                                                             request.schema_version));
    // Read after the build, so the time spent hashing does not shorten the proof's life.
    const MonoTime now = clock.mono();
    const std::string ref = uuid_v4();
    // The map is keyed by the UUID's bytes while the page receives its text. The proof is copied
    // into the map here because the next line moves it into the answer.
    proofs.insert(*parse_uuid(ref), built.proof, now);
    return PreparedShareProof{ref, std::move(built.proof)};
}

Result<ShareImage> copy_share_image_task(const fs::path& recordings_folder,
                                         const CopyShareFindingImageRequest& request, PreparedShareProofs& proofs,
                                         const Clock& clock) {
    const auto ref = parse_uuid(request.proof_ref);
    // The text must survive parsing and formatting unchanged, so each reference has a single
    // accepted spelling.
    if (!ref || format_uuid(*ref) != request.proof_ref) return fail("This Share Proof reference is invalid.");
    // Expired, evicted and unknown references look the same from here and share one sentence.
    const std::optional<ShareProof> stored = proofs.find(*ref, clock.mono());
    if (!stored) return fail("This Share Proof preview expired. Open it again to copy.");
    // The request must name the finding the reference was issued for; a mismatch is refused before
    // the rebuild costs a hash.
    if (stored->recording_id != request.recording_id || stored->tracking_key != request.tracking_key ||
        stored->fight_time_ms != request.fight_time_ms) {
        return fail("This Share Proof no longer matches its preview.");
    }
    // A copy request carries no schema version, so the one supported version is passed.
    BRX_TRY_ASSIGN(BuiltShareProof built, build_share_proof(recordings_folder, request.recording_id,
                                                             request.tracking_key, request.fight_time_ms, 1));
    // Compares every field, also those the page never sees, such as the evidence label and the
    // segment's hash. A changed title refuses the copy, while a rewritten record that yields the
    // same proof does not.
    if (built.proof != *stored) return fail("This Share Proof changed after preview. Open it again to copy.");
    if (request.width != kShareImageWidth || request.height != kShareImageHeight) {
        return fail("Share Proof images must be exactly 1200 by 675 pixels.");
    }
    // The length is settled before decoding, so the decoder works on exactly 4,320,000 characters.
    if (request.rgba_base64.size() != kShareImageBase64Chars || !is_ascii(request.rgba_base64)) {
        return fail("Share Proof image data has an invalid size.");
    }
    const std::optional<std::string> pixels = base64_decode(request.rgba_base64);
    if (!pixels) return fail("Share Proof image data is invalid.");
    // The right number of characters does not yet mean the right number of bytes: text ending in
    // one "=" has the full length but encodes only 3,239,999.
    if (pixels->size() != kShareImageBytes) return fail("Share Proof image data has an invalid decoded size.");
    ShareImage out;
    out.image.width = kShareImageWidth;
    out.image.height = kShareImageHeight;
    out.image.pixels.assign(pixels->begin(), pixels->end());
    // Only the descriptor is taken over from `built`; without the move the segment file would be
    // closed on return.
    out.segment_file = std::move(built.segment_file);
    return out;
}

}  // namespace brindlex::coach
