#include "replay/recording_listing.hpp"

#include <algorithm>
#include <map>

#include <sys/stat.h>

#include "replay/coaching_reconcile.hpp"
#include "replay/failure_receipts.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

struct FileState {
    std::optional<FileTime> modified;
    std::uint64_t size = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

std::optional<FileState> file_state(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileState{FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                     static_cast<std::uint64_t>(st.st_size)};
}

std::vector<SegmentFile> segment_files(const LocalCaptureManifestV1& manifest) {
    std::vector<SegmentFile> out;
    out.reserve(manifest.segments.size());
    for (const auto& s : manifest.segments) out.emplace_back(s.file_path, s.byte_length);
    return out;
}

RecordingEntry entry_from_record(const RecordingRecord& record) {
    const LocalCaptureManifestV1& m = record.manifest;
    RecordingEntry e;
    e.recording_id = m.recording_id;
    e.encounter_label = m.encounter_label;
    e.session_id = m.session_id;
    e.encounter_idx = m.encounter_idx;
    e.duration_ms = m.duration_ms;
    e.fight_start_offset_ms = m.fight_start_offset_ms;
    e.stored_utc_ms = record.stored_utc_ms;
    e.event_count = record.events.size();
    e.byte_length = m.byte_length;
    e.pinned = record.pinned;
    e.valid = capture::validate_capture_manifest(m).empty();
    e.clip_scope = m.clip_scope;
    e.clip_coverage = m.clip_coverage;
    e.coverage_note = m.coverage_note;
    return e;
}

RecordingEntry entry_from_receipt(const CaptureFailureReceipt& receipt) {
    RecordingEntry e;
    e.recording_id = receipt.recording_id;
    e.encounter_label = receipt.encounter_label;
    e.stored_utc_ms = receipt.stored_utc_ms;
    e.failure_reason = receipt.reason;
    e.failure_detail = receipt.technical_detail;
    return e;
}

// The row of one listed file, from the index while the file is unchanged.
std::optional<RecordingEntry> listed_row(const fs::path& path) {
    const auto state = file_state(path);
    if (!state) return std::nullopt;
    if (auto cached = lock_recording_index()->find(path);
        cached && FileState{cached->modified, cached->size} == *state) {
        cached->entry.media_available = media_available(cached->segments);
        return std::move(cached->entry);
    }
    const bool receipt_name = path.filename().string().ends_with(".failure.json");
    auto text = read_library_text(path, receipt_name ? kMaxFailureReceiptBytes : kMaxRecordingRecordBytes);
    if (!text) return std::nullopt;
    RecordingIndex::Item item;
    if (auto record = deserialize_recording_record(*text)) {
        item.entry = entry_from_record(*record);
        item.segments = segment_files(record->manifest);
    } else if (auto receipt = deserialize_capture_failure_receipt(*text)) {
        item.entry = entry_from_receipt(*receipt);
    } else {
        return std::nullopt;
    }
    item.entry.media_available = media_available(item.segments);
    item.modified = state->modified;
    item.size = state->size;
    RecordingEntry row = item.entry;
    lock_recording_index()->insert(path, std::move(item));
    return row;
}

// The record of `id` as stored, not reconciled.
Result<RecordingRecord> read_recording_record(const fs::path& folder, std::string_view id) {
    auto text = read_library_text(recording_record_path(folder, id), kMaxRecordingRecordBytes);
    if (!text) return unexpected(std::move(text).error().context("recording not found"));
    auto record = deserialize_recording_record(*text);
    if (!record) return unexpected(std::move(record).error().context("recording record is unreadable"));
    return record;
}

std::uint64_t recording_listing_saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

StoredRecordFacts facts_of_record(const RecordingRecord& record) {
    StoredRecordFacts facts{record.pinned, {}};
    for (const auto& segment : record.manifest.segments) facts.segment_files.push_back(segment.file_path);
    return facts;
}

bool is_identity_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// "{id}{suffix}" with an identity of the library's characters.
bool named_for_identity(std::string_view name, std::string_view suffix) {
    return name.ends_with(suffix) && is_identity_text(name.substr(0, name.size() - suffix.size()));
}

// A pin's staging name: "{id}.json.pin-" and 32 lower-case hex digits.
bool is_pin_staging_name(std::string_view name) {
    constexpr std::string_view marker = ".json.pin-";
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || !is_identity_text(name.substr(0, at))) return false;
    const std::string_view hex = name.substr(at + marker.size());
    return hex.size() == 32 &&
           std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_files_named(const fs::path& folder, bool (*is_leftover)(std::string_view)) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) || !is_leftover(it->path().filename().string())) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) ++removed;
    }
    return removed;
}

}  // namespace

std::size_t remove_library_staging_leftovers(const fs::path& folder) {
    const auto library = lock_replay_library();
    const std::size_t in_folder = remove_files_named(folder, [](std::string_view name) {
        return is_pin_staging_name(name) || named_for_identity(name, ".failure.json.storing") ||
               named_for_identity(name, ".json.coaching");
    });
    const std::size_t pending = remove_files_named(
        folder / "coaching-pending", [](std::string_view name) { return named_for_identity(name, ".json.tmp"); });
    return in_folder + pending;
}

bool media_available(const std::vector<SegmentFile>& segments) {
    if (segments.empty()) return false;
    for (const auto& [file, byte_length] : segments) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) < byte_length) {
            return false;
        }
    }
    return true;
}

void sort_recording_entries(std::vector<RecordingEntry>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
        if (a.stored_utc_ms != b.stored_utc_ms) return a.stored_utc_ms > b.stored_utc_ms;
        return a.recording_id < b.recording_id;
    });
}

void sort_recording_entries_oldest_first(std::vector<RecordingEntry>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
        if (a.stored_utc_ms != b.stored_utc_ms) return a.stored_utc_ms < b.stored_utc_ms;
        return a.recording_id < b.recording_id;
    });
}

std::vector<RecordingEntry> list_recording_entries(const fs::path& folder) {
    std::vector<RecordingEntry> rows;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        if (auto row = listed_row(path)) rows.push_back(std::move(*row));
    }
    sort_recording_entries(rows);
    return rows;
}

Result<RecordingRecord> load_recording_record(const fs::path& folder, std::string_view id) {
    BRX_TRY_ASSIGN(RecordingRecord record, read_recording_record(folder, id));
    reconcile_recording_coaching(record);
    return record;
}

StorageSummary summarize_storage(const std::vector<RecordingEntry>& rows,
                                 const std::function<const StoredRecordFacts*(std::string_view id)>& facts_of) {
    struct Tally {
        std::uint64_t size = 0;
        bool pinned = false;
    };
    std::map<std::string, Tally, std::less<>> files;
    StorageSummary summary;
    for (const RecordingEntry& row : rows) {
        if (!row.valid) continue;
        const StoredRecordFacts* record = facts_of(row.recording_id);
        if (record == nullptr) continue;
        ++summary.playable_count;
        if (record->pinned) ++summary.pinned_count;
        for (const auto& file : record->segment_files) {
            auto [tally, added] = files.try_emplace(file);
            struct stat st {};
            const std::uint64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            tally->second.size = std::max(tally->second.size, size);
            tally->second.pinned = tally->second.pinned || record->pinned;
        }
    }
    for (const auto& [path, tally] : files) {
        summary.used_bytes = recording_listing_saturating_add(summary.used_bytes, tally.size);
        if (tally.pinned) summary.pinned_bytes = recording_listing_saturating_add(summary.pinned_bytes, tally.size);
    }
    summary.reclaimable_bytes =
        summary.used_bytes > summary.pinned_bytes ? summary.used_bytes - summary.pinned_bytes : 0;
    summary.over_budget = summary.used_bytes > summary.budget_bytes;
    return summary;
}

StorageSummary compute_storage_summary(const fs::path& folder) {
    // Every valid record is loaded afresh. The reconciliation of a load
    // changes neither the pin nor the segments, so the stored record counts
    // the same.
    StoredRecordFacts facts;
    return summarize_storage(list_recording_entries(folder), [&](std::string_view id) -> const StoredRecordFacts* {
        auto record = read_recording_record(folder, id);
        if (!record) return nullptr;
        facts = facts_of_record(*record);
        return &facts;
    });
}

LibrarySnapshot::LibrarySnapshot(const fs::path& recordings) : rows_(list_recording_entries(recordings)) {
    for (const RecordingEntry& row : rows_) {
        if (records_.contains(row.recording_id)) continue;
        // The listing has just parsed (or found unchanged) the file the
        // identity names, when it holds a record: its index entry is what a
        // load would give. A file that is not listed does not load either.
        const fs::path path = recording_record_path(recordings, row.recording_id);
        std::optional<StoredRecordFacts> facts;
        if (auto item = lock_recording_index()->find(path)) {
            if (!item->entry.failure_reason) {
                facts.emplace(StoredRecordFacts{item->entry.pinned, {}});
                for (auto& [file, bytes] : item->segments) facts->segment_files.push_back(std::move(file));
            }
        } else if (auto record = read_recording_record(recordings, row.recording_id)) {
            facts = facts_of_record(*record);
        }
        records_.emplace(row.recording_id, std::move(facts));
    }
}

const StoredRecordFacts* LibrarySnapshot::facts_of(std::string_view id) const {
    const auto it = records_.find(id);
    return it == records_.end() || !it->second ? nullptr : &*it->second;
}

std::set<std::string, std::less<>> LibrarySnapshot::segments_in_use_besides(std::string_view id) const {
    std::set<std::string, std::less<>> paths;
    for (const auto& [other, facts] : records_) {
        if (other != id && facts) paths.insert(facts->segment_files.begin(), facts->segment_files.end());
    }
    return paths;
}

StorageSummary LibrarySnapshot::summary() const {
    return summarize_storage(rows_, [this](std::string_view id) { return facts_of(id); });
}

void LibrarySnapshot::forget(std::string_view id) {
    if (const auto it = records_.find(id); it != records_.end()) it->second.reset();
}

Status set_recording_pinned(const fs::path& folder, std::string_view id, bool pinned) {
    const auto library = lock_replay_library();
    BRX_TRY_ASSIGN(RecordingRecord record, read_recording_record(folder, id));
    if (record.manifest.recording_id != id || !capture::validate_capture_manifest(record.manifest).empty()) {
        return fail("only a valid local replay can be pinned");
    }
    if (record.pinned == pinned) return ok();
    record.pinned = pinned;
    std::string document;
    write_recording_record(record, document);
    const fs::path path = recording_record_path(folder, id);
    fs::path staged = path;
    staged += ".pin-" + fresh_name_hex();
    return write_library_file_durable(path, staged, document, kPinWrite, /*remove_staged_on_failure=*/true);
}

Json recording_entry_json(const RecordingEntry& e) {
    return Json{
        {"recordingId", e.recording_id},
        {"encounterLabel", e.encounter_label},
        {"sessionId", json_or_null(e.session_id)},
        {"encounterIdx", e.encounter_idx},
        {"durationMs", e.duration_ms},
        {"fightStartOffsetMs", e.fight_start_offset_ms},
        {"storedUtcMs", e.stored_utc_ms},
        {"eventCount", e.event_count},
        {"byteLength", e.byte_length},
        {"pinned", e.pinned},
        {"valid", e.valid},
        {"mediaAvailable", e.media_available},
        {"failureReason", json_or_null(e.failure_reason)},
        {"failureDetail", json_or_null(e.failure_detail)},
        {"clipScope", capture::to_text(e.clip_scope)},
        {"clipCoverage", capture::to_text(e.clip_coverage)},
        {"coverageNote", json_or_null(e.coverage_note)},
    };
}

Json recording_entries_json(const std::vector<RecordingEntry>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(recording_entry_json(row));
    return out;
}

Json storage_summary_json(const StorageSummary& s) {
    return Json{
        {"usedBytes", s.used_bytes},         {"pinnedBytes", s.pinned_bytes},   {"reclaimableBytes", s.reclaimable_bytes},
        {"playableCount", s.playable_count}, {"pinnedCount", s.pinned_count},   {"budgetBytes", s.budget_bytes},
        {"overBudget", s.over_budget},
    };
}

std::vector<RecordingRecord> loaded_valid_recordings_in(const fs::path& folder, const std::vector<RecordingEntry>& rows,
                                                        const std::set<std::string, std::less<>>& ids) {
    std::vector<RecordingRecord> out;
    for (const auto& row : rows) {
        if (!row.valid || !ids.contains(row.recording_id)) continue;
        if (auto record = load_recording_record(folder, row.recording_id)) out.push_back(std::move(*record));
    }
    return out;
}

void collect_segment_paths(const std::vector<capture::ClipSegmentRef>& segments,
                           std::set<std::string, std::less<>>& paths) {
    for (const auto& s : segments) paths.insert(s.file_path);
}

}  // namespace brindlex::replay
