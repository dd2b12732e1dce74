// Shared pieces of the replay library's tests: the test data folder, a
// valid manifest and record, segment files and small file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "replay/recording_record.hpp"

namespace brindlex::replay::test {

inline std::filesystem::path data_dir() { return std::filesystem::path(BRINDLEX_SOURCE_DIR) / "tests/replay/data"; }

inline std::string read_data(std::string_view name) {
    auto text = read_file(data_dir() / name);
    EXPECT_TRUE(text.has_value()) << name;
    return text ? *text : std::string();
}

inline Json data_json(std::string_view name) {
    auto parsed = parse_json_strict(read_data(name));
    EXPECT_TRUE(parsed.has_value()) << name;
    return parsed ? *parsed : Json();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A sparse file of `size` bytes (takes no room on disk).
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    write_text(path, "");
    std::filesystem::resize_file(path, size);
}

// A manifest that `validate_capture_manifest` accepts: a 60 s complete clip
// of one finalized segment, the fight 10 s in, 8 s of post-roll.
inline LocalCaptureManifestV1 valid_manifest(std::string id, const std::filesystem::path& segment_file,
                                             std::uint64_t segment_bytes = 1) {
    LocalCaptureManifestV1 m;
    m.recording_id = std::move(id);
    m.schema_version = 1;
    m.device_id = "device-1";
    m.encounter_idx = 0;
    m.encounter_label = "Ulgrax the Devourer";
    m.capture_target = {"Wow.exe", 4242, 1920, 1080};
    m.capture_started_utc_ms = 900;
    m.video_time_zero_utc_ms = 1000;
    m.encounter_start_log_utc_ms = 11000;
    m.fight_start_offset_ms = 10000;
    m.duration_ms = 60000;
    m.measured_pre_roll_ms = 10000;
    m.post_roll_ms = 8000;
    m.clock_anchor = {1000, 11000, 10000, capture::CorrelationSource::CombatLogEncounterStart, 50, 0};
    m.media = {"h264", "mp4", 1920, 1080, 60, 8'000'000, "x264", false};
    m.segments = {{segment_file.string(), 0, 0, 60000, 60000, true, segment_bytes, std::string(64, 'a')}};
    m.byte_length = segment_bytes;
    m.state = capture::CaptureManifestState::ReadyLocal;
    return m;
}

inline RecordingRecord valid_record(std::string id, const std::filesystem::path& segment_file, std::int64_t stored_utc_ms,
                                    std::uint64_t segment_bytes = 1) {
    RecordingRecord r;
    r.manifest = valid_manifest(std::move(id), segment_file, segment_bytes);
    r.stored_utc_ms = stored_utc_ms;
    r.events = {ReplayEvent{-500, "ENCOUNTER_START", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, "",
                            std::nullopt, std::nullopt, "boundary"}};
    return r;
}

// Writes the record's stored form as {folder}/{id}.json.
inline std::filesystem::path store_record(const std::filesystem::path& folder, const RecordingRecord& record) {
    std::string text;
    write_recording_record(record, text);
    const auto path = folder / (record.manifest.recording_id + ".json");
    write_text(path, text);
    return path;
}

inline struct timespec modified_time(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

}  // namespace brindlex::replay::test
