// Unpacking a gzip-compressed tar archive (ustar, with the GNU long-name and
// the pax path records) into a folder, strictly: the archive is refused
// whole at the first entry that could reach outside the folder or that is
// not a plain file, folder or link.
//
// Refused: absolute names, names with a ".." part, names that pass through a
// link, a name that appears twice (folders excepted), symbolic links whose
// target is absolute, leads outside the folder or climbs ("..") after a
// name, hard links to anything but
// an earlier file of the archive, devices, FIFOs and every other special
// entry, a bad header checksum, a truncated archive, anything but zero bytes
// after the end marker, and more data or entries than the limits allow.
//
// Files are created with mode 0755 when the archive gives them any
// execute bit and 0644 otherwise, folders with 0755; owners, times and other
// mode bits are not taken over. Every file is flushed to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace brindlex {

struct TarLimits {
    // The sum of the file sizes.
    std::uint64_t max_total_bytes = std::uint64_t{2} * 1024 * 1024 * 1024;
    std::size_t max_entries = 100'000;
};

// Unpacks `archive` (a .tar.gz held in memory) into `dest`, an existing empty
// folder. On an error, what was written so far stays in `dest`: the caller
// unpacks into a private staging folder and removes it.
Status extract_tar_gz(std::string_view archive, const std::filesystem::path& dest, const TarLimits& limits = {});

}  // namespace brindlex
