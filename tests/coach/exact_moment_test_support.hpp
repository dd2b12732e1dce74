// Shared pieces of the exact-moment coach's tests: one recorded pull of the
// fixture session with a hole in its video, and the service's views of a
// turn about it.
//
// Pull 7 ("pull-7"): a 60 s clip whose fight starts 10 s in and ends 8 s
// before the clip does, so fight times -10000 to 41999 are playable. Its
// video is three sparse files: clip [0, 20 s), [20 s, 30 s), a 10 s hole,
// then [40 s, 60 s); fight time 25000 falls in the hole. Its coaching review
// holds one finding ("cast-gap:judgment") with an evidence moment at 12000.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "coach_test_support.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace brindlex::coach::test {

inline constexpr char kMomentId[] = "pull-7";
inline constexpr std::int32_t kMomentEncounter = 7;
inline constexpr char kMomentFight[] = "0f8b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
inline constexpr std::int64_t kMomentStored = 1'750'000'700'000;
// The finding's evidence moment (inside the second file).
inline constexpr std::int64_t kFindingMoment = 12'000;
// The moment the tests ask about, and the actor picked there.
inline constexpr std::int64_t kAskedMoment = 5'000;
inline constexpr char kActor[] = "Creature-0-3019-2657-1234-000012AB34";
inline constexpr char kQuestion[] = "Why did the tank drop aggro here?";

inline std::filesystem::path moment_video(const std::filesystem::path& folder, int part) {
    return folder / ("pull-7-part" + std::to_string(part) + ".mp4");
}

// Pull 7's record, its segment files under `video_folder` (written sparse
// when `write_files`).
inline RecordingRecord moment_record(const std::filesystem::path& video_folder, bool write_files = true) {
    CoachingReview review = review_of(kMomentEncounter, kMomentFight);
    review.findings = {judgment_finding({{kFindingMoment, 15'000, "Judgment ready, not cast"}})};
    RecordingRecord r = pull_record(kMomentId, kMomentEncounter, kMomentFight, kMomentStored,
                                    moment_video(video_folder, 1), std::move(review));
    auto& m = r.manifest;
    m.clip_coverage = capture::ClipCoverage::Partial;
    m.coverage_note = "The capture paused for 10 s.";
    auto segment = [&](int part, std::int64_t offset, std::int64_t duration) {
        capture::ClipSegmentRef s = m.segments.front();
        s.file_path = moment_video(video_folder, part).string();
        s.clip_offset_ms = offset;
        s.duration_ms = duration;
        s.file_duration_ms = duration;
        s.byte_length = 100;
        if (write_files) replay::test::make_sparse_file(s.file_path, 100);
        return s;
    };
    m.segments = {segment(1, 0, 20'000), segment(2, 20'000, 10'000), segment(3, 40'000, 20'000)};
    m.byte_length = 300;
    return r;
}

inline constexpr char kCreatedUtc[] = "2025-06-01T18:04:05Z";
inline constexpr char kUpdatedUtc[] = "2025-06-01T18:04:06.250Z";

// A completed answer citing one event, with a focus candidate naming the
// fixture's finding.
inline Json completed_answer() {
    return Json{
        {"schemaVersion", 1},
        {"headline", "Aggro slipped while Taunt was on cooldown"},
        {"whatHappened", Json::array({Json{{"text", "The boss turned to the healer."}, {"citationIds", {"event:41"}}}})},
        {"evidence", Json::array({Json{{"citationId", "event:41"},
                                       {"eventOrdinal", 41},
                                       {"fightTimeMs", 4'800},
                                       {"label", "SPELL_CAST_SUCCESS Taunt"}}})},
        {"nextPull", "Keep Taunt ready for the second stack."},
        {"focusCandidate", Json{{"trackingKey", kKey},
                                {"evidenceFightTimeMs", kFindingMoment},
                                {"title", "Keep Judgment rolling"},
                                {"action", nullptr},
                                {"successCriterion", nullptr}}},
    };
}

// The service's view of the fixture turn `id` at `status` (with an answer
// when completed, an error when it ended without one).
inline Json turn_view(const std::string& id, const std::string& status = "queued",
                      std::optional<std::string> actor = std::string(kActor)) {
    Json view{
        {"schemaVersion", 1},
        {"clientTurnId", id},
        {"sessionId", kSession},
        {"encounterIdx", kMomentEncounter},
        {"status", status},
        {"question", kQuestion},
        {"anchor", Json{{"fightTimeMs", kAskedMoment}, {"actorGuid", json_or_null(actor)}}},
        {"answer", nullptr},
        {"error", nullptr},
        {"createdUtc", kCreatedUtc},
        {"updatedUtc", kUpdatedUtc},
    };
    if (status == "completed") view["answer"] = completed_answer();
    if (status == "failed" || status == "evidenceUnavailable" || status == "dispatchUnresolved") {
        view["error"] = Json{{"code", "COACH_FAILED"}, {"message", "The coach could not answer."}, {"retryable", false}};
    }
    return view;
}

// The success envelope of the service.
inline std::string data_envelope(const Json& record) { return to_json_compact(Json{{"data", record}}); }

}  // namespace brindlex::coach::test
