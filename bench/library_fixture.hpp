// Generated replay libraries for the benchmarks: records of one pull with a
// valid manifest of one segment (a sparse video file beside the library),
// `events` replay events and a four-finding coaching review.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "replay/recording_record.hpp"
#include "replay/replay_library.hpp"
#include "support/capture_manifest_fixture.hpp"

namespace brindlex::bench {

// Record `n` of a generated library: "rec-{n}", stored at 1,750,000,000,000
// + n ms, every 7th pinned.
inline replay::RecordingRecord library_record(int n, const std::filesystem::path& video, int events) {
    using namespace replay;
    RecordingRecord r;
    r.manifest = test::valid_capture_manifest("rec-" + std::to_string(n), video.string(), 1 << 20);
    auto& m = r.manifest;
    m.session_id = "live-8f3a";
    m.encounter_idx = n % 40;
    m.fight_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    r.stored_utc_ms = 1'750'000'000'000 + n;
    r.pinned = n % 7 == 0;
    static const char* kTypes[] = {"SPELL_CAST_SUCCESS", "SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED", "UNIT_DIED",
                                   "SPELL_INTERRUPT"};
    for (int i = 0; i < events; ++i) {
        r.events.push_back(ReplayEvent{i * 250 - 1000, kTypes[i % 5], "Aelwen-Draenor", "Player-1305-0A1B2C3D", true,
                                       "Ulgrax the Devourer", "Creature-0-3778-2657-12345-215657-00004F1A2B", false,
                                       "Judgment", 20271 + i % 50, std::nullopt, i % 5 == 3 ? "critical" : "minor"});
    }
    CoachingReview review;
    review.headline = "Keep Judgment rolling";
    review.player_name = "Aelwen";
    review.player_guid = "Player-1305-0A1B2C3D";
    for (int f = 0; f < 4; ++f) {
        CoachingReviewFinding finding;
        finding.severity = "medium";
        finding.title = "Finding " + std::to_string(f);
        finding.action = "Press the button sooner.";
        finding.tracking_key = "key-" + std::to_string(f);
        finding.evidence_moments = {{5000 * f, std::nullopt, "here"}, {5000 * f + 2000, 5000 * f + 2500, "and here"}};
        review.findings.push_back(finding);
        r.coaching_moments.push_back(CoachingMoment{5000 * f, std::nullopt, finding.title, "here", finding.action,
                                                    std::nullopt, "medium", finding.tracking_key, std::nullopt});
    }
    r.coaching_review = review;
    return r;
}

// A sparse file of `bytes`, made once.
inline void library_video(const std::filesystem::path& video, std::uint64_t bytes) {
    if (std::filesystem::exists(video)) return;
    std::filesystem::create_directories(video.parent_path());
    (void)write_file_durable(video, "");
    std::filesystem::resize_file(video, bytes);
}

// One generated library of `count` records in a temporary folder, the
// records "rec-{n}.json"; every `share`th record uses one video file of
// `video_bytes`.
struct Library {
    TempDir dir{"brx-bench-replay"};
    std::filesystem::path folder = dir.path() / "recordings";
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes = 0;

    explicit Library(int count, int events, std::uint64_t video_bytes = 1 << 20, int share = 50) {
        std::filesystem::create_directories(folder);
        for (int n = 0; n < count; ++n) {
            const auto video = dir.path() / "videos" / ("v" + std::to_string(n % share) + ".mp4");
            library_video(video, video_bytes);
            files.push_back(store(library_record(n, video, events)));
        }
    }
    std::filesystem::path store(const replay::RecordingRecord& record) {
        std::string text;
        replay::write_recording_record(record, text);
        const auto path = folder / (record.manifest.recording_id + ".json");
        (void)write_file_durable(path, text, {.create_parents = false});
        bytes += text.size();
        return path;
    }
    void forget_index() const {
        for (const auto& file : files) replay::forget_indexed_file(file);
    }
};

// Takes the program's own flags ("--later=N", each given with the number it
// sets) out of the arguments, leaving the rest for Google Benchmark;
// answers the new argument count.
inline int take_library_flags(int argc, char** argv, std::initializer_list<std::pair<const char*, int*>> flags) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        bool taken = false;
        for (const auto& [prefix, value] : flags) {
            const std::size_t length = std::strlen(prefix);
            if (std::strncmp(argv[i], prefix, length) == 0) {
                *value = std::atoi(argv[i] + length);
                taken = true;
            }
        }
        if (!taken) argv[kept++] = argv[i];
    }
    return kept;
}

}  // namespace brindlex::bench
