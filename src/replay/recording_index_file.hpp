// The recording index kept on disk between runs, so that a start does not
// read and parse every record of a large library again: the setup step's
// retention (and every later listing) then costs one metadata read per
// file and per segment.
//
// One file in the recordings folder, ".recording-index-v2.cache" (its name
// has no extension "json": the listing never shows it). Its first line is
// ["brindlex-recording-index",2]; every other line is the CRC-32 of the rest
// of the line (8 lower-case hexadecimal digits), a blank, and a compact JSON
// array:
//
//   ["s",FIRST,[SHARED,"REST",BYTES,...]]   segment files FIRST, FIRST+1, ...:
//       each a path (the first SHARED bytes of the path before it in the
//       line, then REST) and the byte length records give it; each
//       (path, byte length) stands once in the file, however many records
//       name it (a whole key's recording and its pulls share thousands)
//   ["r",NAME,DEVICE,INODE,SIZE,MTIME_S,MTIME_NS,CTIME_S,CTIME_NS,[ROW...],
//    [START,COUNT,...],[KEYS...],REVIEW]      one listed file: its row (the
//       listing's members in their order but `mediaAvailable`, which every
//       listing checks again), its segments as runs of segment file numbers,
//       the tracking keys of its comparable results and its review's
//       identity facts (null: none)
//
// It is a cache: a saved entry is used only while the file under its name
// is the very file it was read from (same device, inode, size, modification
// time and inode change time, which every rewrite and rename moves). A line
// whose checksum or form is wrong is dropped (and a record naming a segment
// file of a dropped line with it): those files are read again. A file of
// another form is ignored. The file has no size limit; it is read as a
// stream, line by line. The next save replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brindlex::replay {

inline constexpr std::string_view kRecordingIndexFileName = ".recording-index-v2.cache";
// The name the index had before it named each segment file once; a save
// removes a file left under it.
inline constexpr std::string_view kOlderRecordingIndexFileName = ".recording-index-v1.cache";

// Puts the saved entries of `folder` into the process's index (an entry it
// holds already is kept), each to be confirmed by the next listing, which
// uses it only while its file is unchanged; answers how many. A file that
// cannot be used (unreadable, of another form, with damaged lines) is named
// in one log line. Takes the library lock.
std::size_t load_recording_index(const std::filesystem::path& folder);

// Saves the index entries of `folder`'s files that still match their file,
// when the index changed since this folder's last load or save (staged
// "{name}.tmp", synced, renamed); a failure leaves the old file, which the
// next load checks entry by entry. Takes the library lock.
void save_recording_index(const std::filesystem::path& folder);

// Removes the staging files a killed save left (this form's and the older
// one's). The caller holds the library lock.
std::size_t remove_recording_index_staging_leftovers(const std::filesystem::path& folder);

}  // namespace brindlex::replay
