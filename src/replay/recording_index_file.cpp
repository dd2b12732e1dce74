#include "replay/recording_index_file.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "replay/recording_listing.hpp"
#include "replay/replay_library.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

// The first line of the file.
constexpr std::string_view kRecordingIndexHeader = R"(["brindlex-recording-index",1])";

fs::path recording_index_file_path(const fs::path& folder) { return folder / kRecordingIndexFileName; }

fs::path recording_index_staging_path(const fs::path& folder) {
    fs::path staged = recording_index_file_path(folder);
    staged += ".tmp";
    return staged;
}

// The state of the file under `path` now (links followed, as the listing
// follows them): its modification time and size, and its identity.
std::optional<std::pair<std::pair<FileTime, std::uint64_t>, FileIdentity>> recording_index_file_now(
    const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{std::pair{FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                               static_cast<std::uint64_t>(st.st_size)},
                     FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  FileTime{st.st_ctim.tv_sec, static_cast<std::uint32_t>(st.st_ctim.tv_nsec)}}};
}

bool recording_index_file_unchanged(const fs::path& path, const FileTime& modified, std::uint64_t size,
                                    const FileIdentity& identity) {
    const auto now = recording_index_file_now(path);
    return now && now->first.first == modified && now->first.second == size && now->second == identity;
}

// A plain name of a listed file: "{something}.json", no folder in it.
bool recording_index_file_name_ok(const std::string& name) {
    return name.size() > 5 && name.ends_with(".json") && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// One line of the file: a JSON array of the file's name, device, inode,
// size, modification and change times (seconds, nanoseconds each), its row
// (the listing's members in their order but `mediaAvailable`, which every
// listing checks again), its segments ([path, byte length] each) and the
// tracking keys of its comparable results. Arrays, not objects: a start
// reads a thousand of them.
Json recording_index_line(const std::string& name, const RecordingIndex::Item& item) {
    const RecordingEntry& e = item.entry;
    Json segments = Json::array();
    for (const auto& [file_path, byte_length] : item.segments) segments.push_back(Json::array({file_path, byte_length}));
    return Json::array({
        name,
        item.identity->device,
        item.identity->inode,
        item.size,
        item.modified->first,
        item.modified->second,
        item.identity->changed.first,
        item.identity->changed.second,
        Json::array({e.recording_id, e.encounter_label, json_or_null(e.session_id), e.encounter_idx, e.duration_ms,
                     e.fight_start_offset_ms, e.stored_utc_ms, e.event_count, e.byte_length, e.pinned, e.valid,
                     json_or_null(e.failure_reason), json_or_null(e.failure_detail), capture::to_text(e.clip_scope),
                     capture::to_text(e.clip_coverage), json_or_null(e.coverage_note)}),
        std::move(segments),
        item.comparable_tracking_keys,
        item.review ? Json::array({json_or_null(item.review->manifest_fight_id), json_or_null(item.review->player_name),
                                   json_or_null(item.review->fight_id), item.review->progression_hydrated})
                    : Json(nullptr),
    });
}

// Reads one value strictly into `out` (the record reader's rules).
template <typename T>
bool recording_index_read(const Json& value, T& out) {
    using json_record::read_value;
    return read_value(value, out, json_record::Path{}).has_value();
}

// Reads the array `list`, which must have exactly as many elements as there
// are `out`s, element by element.
template <typename... T>
bool recording_index_read_all(const Json& list, T&... out) {
    if (!list.is_array() || list.size() != sizeof...(T)) return false;
    std::size_t i = 0;
    return (recording_index_read(list[i++], out) && ...);
}

struct SavedRecordingFile {
    std::string name;
    FileIdentity identity;
    FileTime modified;
    RecordingIndex::Item item;
};

std::optional<SavedRecordingFile> read_recording_index_line(std::string_view line) {
    auto parsed = parse_json_strict(line);
    if (!parsed || !parsed->is_array() || parsed->size() != 12) return std::nullopt;
    const Json& list = *parsed;
    SavedRecordingFile file;
    const Json& row = list[8];
    const Json& segments = list[9];
    if (!recording_index_read(list[0], file.name) || !recording_index_read(list[1], file.identity.device) ||
        !recording_index_read(list[2], file.identity.inode) || !recording_index_read(list[3], file.item.size) ||
        !recording_index_read(list[4], file.modified.first) || !recording_index_read(list[5], file.modified.second) ||
        !recording_index_read(list[6], file.identity.changed.first) ||
        !recording_index_read(list[7], file.identity.changed.second) ||
        !recording_index_read(list[10], file.item.comparable_tracking_keys)) {
        return std::nullopt;
    }
    RecordingEntry& e = file.item.entry;
    if (!recording_index_read_all(row, e.recording_id, e.encounter_label, e.session_id, e.encounter_idx,
                                  e.duration_ms, e.fight_start_offset_ms, e.stored_utc_ms, e.event_count,
                                  e.byte_length, e.pinned, e.valid, e.failure_reason, e.failure_detail, e.clip_scope,
                                  e.clip_coverage, e.coverage_note) ||
        !segments.is_array()) {
        return std::nullopt;
    }
    if (const Json& review = list[11]; !review.is_null()) {
        ListedReview& r = file.item.review.emplace();
        if (!recording_index_read_all(review, r.manifest_fight_id, r.player_name, r.fight_id, r.progression_hydrated)) {
            return std::nullopt;
        }
    }
    for (const Json& segment : segments) {
        SegmentFile one;
        if (!recording_index_read_all(segment, one.first, one.second)) return std::nullopt;
        file.item.segments.push_back(std::move(one));
    }
    return file;
}

// What the index held for each folder at its last load or save.
struct RecordingIndexSavedChanges {
    std::mutex mutex;
    std::map<fs::path, std::uint64_t> at;
};
RecordingIndexSavedChanges& recording_index_saved_changes() {
    static auto* changes = new RecordingIndexSavedChanges();  // never destroyed: saves may run at exit
    return *changes;
}

void recording_index_note_saved(const fs::path& folder, std::uint64_t changes) {
    std::lock_guard<std::mutex> lock(recording_index_saved_changes().mutex);
    recording_index_saved_changes().at[folder] = changes;
}

}  // namespace

std::size_t load_recording_index(const fs::path& folder) {
    const auto library = lock_replay_library();
    auto text = read_file_contents(recording_index_file_path(folder), kMaxRecordingIndexFileBytes);
    std::vector<std::pair<fs::path, RecordingIndex::Item>> read;
    if (text && std::string_view(*text).starts_with(std::string(kRecordingIndexHeader) + "\n")) {
        std::string_view rest = std::string_view(*text).substr(kRecordingIndexHeader.size() + 1);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // A line that does not read is passed over: its file is read again.
            auto file = read_recording_index_line(line);
            if (!file || !recording_index_file_name_ok(file->name)) continue;
            // Confirmed by the next listing, which looks at the file anyway.
            file->item.modified = file->modified;
            file->item.identity = file->identity;
            file->item.confirmed = false;
            read.emplace_back(folder / file->name, std::move(file->item));
        }
    }
    std::size_t taken = 0;
    auto index = lock_recording_index();
    for (auto& [path, item] : read) {
        if (index->contains(path)) continue;
        index->insert(path, std::move(item));
        ++taken;
    }
    recording_index_note_saved(folder, index->changes());
    return taken;
}

void save_recording_index(const fs::path& folder) {
    const auto library = lock_replay_library();
    std::vector<std::pair<fs::path, RecordingIndex::Item>> items;
    std::uint64_t changes = 0;
    {
        auto index = lock_recording_index();
        changes = index->changes();
        {
            std::lock_guard<std::mutex> lock(recording_index_saved_changes().mutex);
            const auto it = recording_index_saved_changes().at.find(folder);
            if (it != recording_index_saved_changes().at.end() && it->second == changes) return;
        }
        items = index->items_in(folder);
    }
    std::string text(kRecordingIndexHeader);
    text += '\n';
    for (const auto& [path, item] : items) {
        // Only what a load would take: the entry of the file under its name now.
        if (!item.identity || !item.modified ||
            !recording_index_file_unchanged(path, *item.modified, item.size, *item.identity)) {
            continue;
        }
        text += to_json_compact(recording_index_line(path.filename().string(), item));
        text += '\n';
    }
    DurableWriteOptions options;
    options.staging_path = recording_index_staging_path(folder);
    options.create_parents = false;
    if (write_file_durable(recording_index_file_path(folder), text, options)) recording_index_note_saved(folder, changes);
}

std::size_t remove_recording_index_staging_leftovers(const fs::path& folder) {
    return ::unlink(recording_index_staging_path(folder).c_str()) == 0 ? 1 : 0;
}

}  // namespace brindlex::replay
