// Sharing a finding: the checked proof that one coaching finding of a
// recording, its evidence moment and the video frame of that moment exist
// exactly once and unchanged on disk, kept in memory for a short while under
// a random reference, so that the picture the replay page draws from it can
// be copied to the clipboard once the proof has been built again and found
// the same. Nothing is written and nothing is sent anywhere.
//
// A proof reads its record under the replay library's lock and hashes the
// video segment outside it; under the lock again it makes sure that the
// record and the file are still the ones hashed, so that retention or
// deletion in the middle of it refuse the proof and nobody waits for the
// hash. Every failure is one sentence for the player; no failure leaves a
// file open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "platform/shell.hpp"

namespace brindlex::coach {

// The argument `request` of `prepare_share_finding`: every key required,
// unknown keys refused.
struct PrepareShareFindingRequest {
    std::uint32_t schema_version = 0;
    std::string recording_id;
    std::string tracking_key;
    std::int64_t fight_time_ms = 0;
};
Status read_value(const Json& value, PrepareShareFindingRequest& out, const json_record::Path& at);

// The argument `request` of `copy_share_finding_image`: every key required,
// unknown keys refused.
struct CopyShareFindingImageRequest {
    std::string proof_ref;
    std::string recording_id;
    std::string tracking_key;
    std::int64_t fight_time_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string rgba_base64;  // 4 bytes a pixel (red, green, blue, alpha), rows top to bottom
};
Status read_value(const Json& value, CopyShareFindingImageRequest& out, const json_record::Path& at);

// The image a copy takes: exactly this size.
inline constexpr std::uint32_t kShareImageWidth = 1200;
inline constexpr std::uint32_t kShareImageHeight = 675;

struct ShareProofLineage {
    std::string recording_id;
    std::optional<std::string> session_id;
    std::int32_t encounter_idx = 0;
    std::optional<std::string> fight_id;  // canonical UUID text
    std::int64_t stored_utc_ms = 0;
    friend bool operator==(const ShareProofLineage&, const ShareProofLineage&) = default;
};

// The segment of the recording's video that holds the frame.
struct ShareVideoSegment {
    std::filesystem::path canonical_path;
    std::int64_t clip_offset_ms = 0;
    std::int64_t clip_start_in_file_ms = 0;
    std::int64_t duration_ms = 0;
    std::uint64_t byte_length = 0;
    std::string sha256;
    friend bool operator==(const ShareVideoSegment&, const ShareVideoSegment&) = default;
};

// One checked proof (its reference is the key it is kept under). The texts
// are trimmed and checked; the evidence label is compared, never sent.
struct ShareProof {
    std::string recording_id;
    std::string tracking_key;
    std::int64_t fight_time_ms = 0;
    std::int64_t clip_time_ms = 0;  // the frame's position in the recording's clip
    std::string encounter;
    std::optional<std::string> player;
    std::string title;
    std::string action;
    std::optional<std::string> evidence;
    std::optional<std::string> success;
    std::string evidence_label;
    ShareProofLineage lineage;
    ShareVideoSegment segment;
    friend bool operator==(const ShareProof&, const ShareProof&) = default;
};

// A proof as built, with its segment file opened and verified (closed when
// this goes away).
struct BuiltShareProof {
    ShareProof proof;
    UniqueFd segment_file;
};

// The segment file at its canonical path, opened, verified and left open,
// with what fstat(2) said of it before it was hashed.
struct VerifiedShareSegment {
    std::filesystem::path canonical_path;
    UniqueFd file;
    struct stat hashed {};
};

// Resolves `file_path` (links followed), opens it, checks that it is a
// regular file of exactly `byte_length` bytes whose SHA-256 is `sha256`
// (hexadecimal in either case), reading it in pieces of at most 1 MiB, and
// that the path still resolves to the same place afterwards, where the very
// file that was hashed (device and inode) lies, unchanged (size and
// modification time) since. `before_second_resolve` runs once the bytes are
// hashed, before the path is looked at again (tests change the path there).
Result<VerifiedShareSegment> verify_share_video_segment(const std::filesystem::path& file_path,
                                                        std::uint64_t byte_length, std::string_view sha256,
                                                        const std::function<void()>& before_second_resolve = {});

// Builds the proof of the finding `tracking_key` of the recording
// `recording_id` at its evidence moment `fight_time_ms`. The record is read
// under the replay library's lock, the segment hashed outside it, and under
// the lock again the record (its file's device, inode, size and
// modification time, or else the proof it gives) and the segment (the
// open file is still the one at its path, unchanged) must be the ones
// hashed: otherwise "The saved video changed while it was being verified.".
// `after_hash` runs once the segment is hashed, before that check (tests
// change the library there).
Result<BuiltShareProof> build_share_proof(const std::filesystem::path& recordings_folder,
                                          std::string_view recording_id, std::string_view tracking_key,
                                          std::int64_t fight_time_ms, std::uint32_t schema_version,
                                          const std::function<void()>& after_hash = {});

// The text rules of a proof: "This coaching proof has no safe {name}." and
// "This coaching proof has an invalid {name}.".
Result<std::string> normalize_proof_text(std::string_view text, std::string_view name, std::size_t max_chars);
Result<std::optional<std::string>> normalize_optional_proof_text(const std::optional<std::string>& text,
                                                                 std::string_view name, std::size_t max_chars);
Result<std::optional<std::string>> normalize_proof_fight_identity(const std::optional<std::string>& text,
                                                                  std::string_view name);
Result<std::optional<std::string>> normalize_proof_session_identity(const std::optional<std::string>& text);

// The proofs prepared for copying: at most 32, none older than 900 s on the
// monotonic clock once the map is looked at again (an age of exactly 900 s
// is kept). The count limit applies when a proof is stored: at 32, the
// oldest go first. Locked only to prune, store and look up.
class PreparedShareProofs {
public:
    static constexpr std::chrono::seconds kLifetime{900};
    static constexpr std::size_t kCapacity = 32;

    void insert(const UuidBytes& ref, ShareProof proof, MonoTime now);
    // A copy of the proof stored under `ref`, which stays stored.
    std::optional<ShareProof> find(const UuidBytes& ref, MonoTime now);
    std::size_t size();

private:
    struct Entry {
        ShareProof proof;
        MonoTime stored;
    };
    static void prune_expired(std::map<UuidBytes, Entry>& entries, MonoTime now);
    Mutex<std::map<UuidBytes, Entry>> entries_{LockRank::PreparedShareProofs, std::in_place};
};

// The process-wide map.
PreparedShareProofs& prepared_share_proofs();

// A proof prepared and stored under its reference (canonical UUID text).
struct PreparedShareProof {
    std::string proof_ref;
    ShareProof proof;
};

// The preview the page draws from: `schemaVersion` 1, `proofRef`,
// `recordingId`, `trackingKey`, `fightTimeMs`, `clipTimeMs`, `encounter`,
// `player`, `title`, `action`, `evidence`, `success`, `lineage`.
Json share_proof_preview_json(const PreparedShareProof& prepared);

// Builds the proof of a request, stores it in `proofs` under a new random
// reference at `clock`'s monotonic time, and closes its segment file.
Result<PreparedShareProof> prepare_share_task(const std::filesystem::path& recordings_folder,
                                              const PrepareShareFindingRequest& request, PreparedShareProofs& proofs,
                                              const Clock& clock);

// The image of a copy with the segment file of the proof built again for
// it, left open until the image is on the clipboard.
struct ShareImage {
    platform::RgbaImage image;
    UniqueFd segment_file;
};

// Checks a copy against its stored proof, the proof built again from disk,
// and the image itself (1200 × 675, 4,320,000 base64 characters decoding to
// 3,240,000 bytes).
Result<ShareImage> copy_share_image_task(const std::filesystem::path& recordings_folder,
                                         const CopyShareFindingImageRequest& request, PreparedShareProofs& proofs,
                                         const Clock& clock);

}  // namespace brindlex::coach
