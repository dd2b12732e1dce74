// Shared pieces of the replay library's tests: the test data folder, a
// valid manifest and record, segment files and small file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "replay/focus_protection.hpp"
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

// The record's 60 s clip cut into one segment per file, in order, each of
// `segment_bytes` bytes (a file named twice stands for two segments).
inline RecordingRecord with_segments(RecordingRecord record, const std::vector<std::filesystem::path>& files,
                                     std::uint64_t segment_bytes = 1) {
    auto& m = record.manifest;
    const capture::ClipSegmentRef first = m.segments.front();
    const auto n = static_cast<std::int64_t>(files.size());
    m.segments.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        capture::ClipSegmentRef s = first;
        s.file_path = files[static_cast<std::size_t>(i)].string();
        s.clip_offset_ms = m.duration_ms * i / n;
        s.duration_ms = m.duration_ms * (i + 1) / n - s.clip_offset_ms;
        s.file_duration_ms = s.duration_ms;
        s.byte_length = segment_bytes;
        m.segments.push_back(std::move(s));
    }
    m.byte_length = segment_bytes * files.size();
    return record;
}

// Tonight's focus as the library sees it, scripted: no focus, a focus with
// its source and the comparisons of other recordings, or a focus file that
// cannot be read.
struct FakeFocus {
    Mutex<std::monostate> mutex{LockRank::CoachFocus, std::in_place};
    std::optional<std::string> unreadable;  // the load's error text
    std::optional<std::string> source;
    std::map<std::string, FocusComparison, std::less<>> comparisons;  // others: no exact result
    std::optional<ComparablePullShape> shape;  // what the listing may rule out
    bool none_comparable = false;
    int loads = 0;
    std::vector<std::string> evaluated;  // in order

    CoachFocusLink link() {
        CoachFocusLink l;
        l.lock = [this] { return mutex.lock(); };
        l.load_reconciled = [this](const std::filesystem::path&) -> Result<std::optional<ProtectingFocus>> {
            ++loads;
            if (unreadable) return fail(*unreadable);
            if (!source) return std::optional<ProtectingFocus>{};
            ProtectingFocus focus{*source, [this](std::string_view id) {
                                      evaluated.emplace_back(id);
                                      const auto it = comparisons.find(id);
                                      return it == comparisons.end() ? FocusComparison{} : it->second;
                                  }};
            focus.comparable_shape = shape;
            focus.none_comparable = none_comparable;
            return std::optional<ProtectingFocus>{std::move(focus)};
        };
        return l;
    }
};

// Writes the record's stored form as {folder}/{id}.json.
inline std::filesystem::path store_record(const std::filesystem::path& folder, const RecordingRecord& record) {
    std::string text;
    write_recording_record(record, text);
    const auto path = folder / (record.manifest.recording_id + ".json");
    write_text(path, text);
    return path;
}

// "LEVEL message" of each line the log holds under exactly `target`, in order.
inline std::vector<std::string> log_lines(const std::string& log_text, std::string_view target) {
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + "] ";
    std::size_t start = 0;
    while (start < log_text.size()) {
        const std::size_t end = std::min(log_text.find('\n', start), log_text.size());
        const std::string_view line(log_text.data() + start, end - start);
        if (const auto at = line.find(marker); at != std::string_view::npos) {
            // "[time] LEVEL target] message": the level is the word before the target.
            std::string_view head = line.substr(0, at);
            while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
            const auto blank = head.rfind(' ');
            const std::string_view level = blank == std::string_view::npos ? head : head.substr(blank + 1);
            out.push_back(std::string(level) + " " + std::string(line.substr(at + marker.size())));
        }
        start = end + 1;
    }
    return out;
}

inline struct timespec modified_time(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

}  // namespace brindlex::replay::test
