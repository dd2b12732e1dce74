// Shared pieces of the replay library's tests: the test data folder, a
// valid manifest and record, segment files and small file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "replay/recording_record.hpp"
#include "support/capture_manifest_fixture.hpp"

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

// `doc` with the member at the JSON pointer `pointer` set to `value`, or
// removed when there is none.
inline Json with_member(Json doc, const std::string& pointer, const std::optional<Json>& value) {
    const Json::json_pointer at(pointer);
    if (value) {
        doc[at] = *value;
    } else if (doc.contains(at)) {
        doc.at(at.parent_pointer()).erase(at.back());
    }
    return doc;
}

// A read (or check) that succeeds when `error` is empty, else fails with
// exactly that message, or (a reader's error read from a text) that message
// followed by the line and column where it was met.
template <typename T>
void expect_outcome(const Result<T>& read, const std::string& error) {
    if (error.empty()) {
        EXPECT_TRUE(read.has_value()) << read.error().full();
        return;
    }
    ASSERT_FALSE(read.has_value());
    const std::string& message = read.error().message();
    static const std::regex position(R"((, | at )line [0-9]+ column [0-9]+$)");
    std::smatch found;
    if (message != error && std::regex_search(message, found, position)) {
        EXPECT_EQ(message.substr(0, static_cast<std::size_t>(found.position(0))), error) << message;
    } else {
        EXPECT_EQ(message, error);
    }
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

inline LocalCaptureManifestV1 valid_manifest(std::string id, const std::filesystem::path& segment_file,
                                             std::uint64_t segment_bytes = 1) {
    return ::brindlex::test::valid_capture_manifest(std::move(id), segment_file.string(), segment_bytes);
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
