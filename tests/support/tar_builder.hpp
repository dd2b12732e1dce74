// Tar archives made entry by entry for tests, including the ones a careful
// unpacker must refuse (absolute names, "..", links out, devices).
#pragma once

#include <string>
#include <vector>

namespace brindlex::test {

struct TarEntry {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, 'L', 'x', '3', ...
    std::string data;
    std::string link;
    unsigned mode = 0644;
};

// A ustar archive (POSIX magic) of `entries`, closed by two zero blocks
// unless `end_marker` is false.
std::string make_tar(const std::vector<TarEntry>& entries, bool end_marker = true);
// The same, gzip-compressed.
std::string make_tar_gz(const std::vector<TarEntry>& entries, bool end_marker = true);

// One pax extended-header record: "<length> <key>=<value>\n".
std::string pax_record(const std::string& key, const std::string& value);

}  // namespace brindlex::test
