// Small helpers for tests on real temporary folders of combat logs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlex::test {

// Writes `contents` to `path` (parents created), replacing what was there.
inline std::filesystem::path write_test_file(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// Sets a file's modification time to a Unix time in seconds (the entry
// itself when `own_entry`, so a symbolic link keeps its target's time).
inline void set_mtime(const std::filesystem::path& path, std::int64_t unix_seconds, bool own_entry = false,
                      long nanoseconds = 0) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unix_seconds);
    times[0].tv_nsec = nanoseconds;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, own_entry ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        throw std::runtime_error("cannot set the time of " + path.string());
    }
}

// A retail header line as the game writes it.
inline std::string header_line(std::string_view version = "22", std::string_view advanced = "1",
                               std::string_view build = "11.1.7", std::string_view project = "1") {
    return "6/14/2025 21:07:33.512-4  COMBAT_LOG_VERSION," + std::string(version) + ",ADVANCED_LOG_ENABLED," +
           std::string(advanced) + ",BUILD_VERSION," + std::string(build) + ",PROJECT_ID," + std::string(project);
}

// A line of the log at "6/14/2025 {time}-4" (UTC-4).
inline std::string timed_line(std::string_view time, std::string_view body) {
    return "6/14/2025 " + std::string(time) + "-4  " + std::string(body);
}

// Exactly `bytes` bytes of untimed text lines, the last one ended by a line
// feed (nothing when `bytes` is 0).
inline std::string filler_lines(std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        const std::size_t line = std::min<std::size_t>(bytes - out.size(), 100);
        out.append(line - 1, 'x');
        out.push_back('\n');
    }
    return out;
}

#ifdef BRINDLEX_SOURCE_DIR
// The shared folder of real combat logs beside the checkout (a fresh clone
// has none: the tests that read it skip themselves then).
inline std::optional<std::filesystem::path> shared_testdata_dir() {
    const std::filesystem::path source(BRINDLEX_SOURCE_DIR);
    for (const std::filesystem::path& candidate :
         {source / ".." / "shared" / "testdata", source / ".." / ".." / "shared" / "testdata"}) {
        if (std::filesystem::is_directory(candidate)) return candidate;
    }
    return std::nullopt;
}
#endif

}  // namespace brindlex::test
