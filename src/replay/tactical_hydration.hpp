// The tactical map of one recording for the replay window: from the local
// cache (tactical/{id}.json) when that copy provably belongs to this
// recording and this service, else from the service's positions of the
// pull, proven to belong to this exact video, checked, stored and answered.
// Every way of not having trustworthy data is an answer "unavailable" with a
// sentence for the player; only a record that cannot be loaded (or a step
// that throws) fails the command.
//
// The positions request carries no Authorization header, and its answer is
// read up to 32 MiB. The cache is written without a sync (it can always be
// fetched again), read and written under the library lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "replay/recording_record.hpp"
#include "replay/tactical_replay.hpp"

namespace brindlex::replay {

// The largest answer body, and the largest cache file (32 MiB plus 64 KiB).
inline constexpr std::size_t kMaxTacticalAnswerBytes = 33'554'432;
inline constexpr std::uint64_t kMaxTacticalCacheBytes = 33'619'968;

inline constexpr std::string_view kTacticalNoSessionReason =
    "This older local replay has no live-session identity, so no trustworthy map can be attached.";
inline constexpr std::string_view kTacticalNotRecordedReason =
    "No position replay was recorded for this pull. Advanced Combat Logging may not have been enabled.";
inline constexpr std::string_view kTacticalMismatchReason =
    "The position replay did not match this exact video, so Brindlex refused to overlay it.";
inline constexpr std::string_view kTacticalUntrustedReason =
    "Brindlex does not have a trustworthy calibrated encounter map for this pull yet.";

// What the page receives: {`state`, `data`, `reason`, `fromCache`}.
struct TacticalReplayHydration {
    std::optional<TacticalReplayData> data;  // ready exactly when present
    std::optional<std::string> reason;       // when unavailable
    bool from_cache = false;

    static TacticalReplayHydration ready(TacticalReplayData data, bool from_cache);
    static TacticalReplayHydration unavailable(std::string reason);
};
Json tactical_replay_hydration_json(const TacticalReplayHydration& hydration);

// The pull a recording's tactical data must belong to, from its manifest:
// the live session, the encounter index, the encounter's start in log time
// and its length (the clip's duration less the fight's offset and the
// post-roll, saturating).
struct TacticalPull {
    std::string recording_id;
    std::string session_id;
    std::int32_t encounter_idx = 0;
    std::int64_t expected_start_ms = 0;
    std::int64_t expected_duration_ms = 0;
};
// None without a live session.
std::optional<TacticalPull> tactical_pull_of(std::string_view recording_id, const LocalCaptureManifestV1& manifest);
// The data's start equals the expected start, and its length (saturating)
// the expected length.
bool matches_video(const TacticalReplayData& data, const TacticalPull& pull);

// The cached data of the pull, when the file is trusted (schema 2; the same
// recording, session, encounter and service origin, compared exactly) and
// passes the checks; every problem is a miss. Under the library lock.
std::optional<TacticalReplayData> read_tactical_replay_cache(const std::filesystem::path& recordings,
                                                             const TacticalPull& pull, std::string_view api_origin);

// Checks the data and writes the pull's cache file through
// "tactical/{id}.json.storing" and a rename, without a sync. Errors: the
// check's, the path's, "could not create tactical replay cache directory",
// "could not stage tactical replay cache", "could not replace tactical
// replay cache", "could not persist tactical replay cache".
Status write_tactical_replay_cache(const std::filesystem::path& recordings, const TacticalPull& pull,
                                   std::string_view api_origin, const TacticalReplayData& data, Clock& clock);

// Under the library lock: stores the fetched data only while the recording
// still is the one it was fetched for (a recording deleted or replaced
// meanwhile gains no cache). True when stored.
Result<bool> load_tactical_recording_task(const std::filesystem::path& recordings, const TacticalPull& pull,
                                          std::string_view api_origin, const TacticalReplayData& data, Clock& clock);

// What the hydration needs of the service client: the origin at each moment
// of use, and the HTTP client of the request (taken only when a request is
// about to be sent).
struct TacticalService {
    std::function<std::string()> api_origin;
    std::function<std::shared_ptr<const HttpClient>()> client;
};

// The whole hydration of `recording_id`. Errors are the command's texts: the
// record load's (with its causes), "tactical replay lookup failed: {}",
// "tactical replay cache lookup failed: {}".
Result<TacticalReplayHydration> hydrate_tactical_replay(const std::filesystem::path& recordings,
                                                        std::string_view recording_id, const TacticalService& service,
                                                        Clock& clock = system_clock());

}  // namespace brindlex::replay
