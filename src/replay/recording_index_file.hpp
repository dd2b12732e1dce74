// The recording index kept on disk between runs, so that a start does not
// read and parse every record of a large library again: the setup step's
// retention (and every later listing) then costs one metadata read per
// file and per segment.
//
// One file in the recordings folder, ".recording-index-v1.cache" (its name
// has no extension "json": the listing never shows it): the line
// ["brindlex-recording-index",1], then one line per listed file of the
// folder, a compact JSON array of what its index entry holds (name, device,
// inode, size, modification and inode change time, the row, the segments,
// the comparable results' tracking keys; arrays, one per line, because a
// start reads a thousand of them). It is a cache: a saved entry is used
// only while the file under its name is the very file it was read from
// (same device, inode, size, modification time and inode change time, which
// every rewrite and rename moves); a line that does not read is passed
// over, a file of another form ignored, and the next save replaces both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brindlex::replay {

inline constexpr std::string_view kRecordingIndexFileName = ".recording-index-v1.cache";
// Far above what 10,000 records' entries take.
inline constexpr std::uint64_t kMaxRecordingIndexFileBytes = 64ull << 20;

// Puts the saved entries of `folder` into the process's index (an entry it
// holds already is kept), each to be confirmed by the next listing, which
// uses it only while its file is unchanged; answers how many. Takes the
// library lock.
std::size_t load_recording_index(const std::filesystem::path& folder);

// Saves the index entries of `folder`'s files that still match their file,
// when the index changed since this folder's last load or save (staged
// "{name}.tmp", synced, renamed); a failure leaves the old file, which the
// next load checks entry by entry. Takes the library lock.
void save_recording_index(const std::filesystem::path& folder);

// Removes the staging file a killed save left. The caller holds the
// library lock.
std::size_t remove_recording_index_staging_leftovers(const std::filesystem::path& folder);

}  // namespace brindlex::replay
