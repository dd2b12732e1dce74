// The files the user handed the program in this run: picked in a native file
// dialog or dropped on a window. The shells fill it; code that is about to
// send a local file somewhere asks it whether the user chose that file, so a
// page cannot name just any file of the user on its own.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace brindlex::platform {

class ChosenPaths {
public:
    // Remembers a file the user chose (made absolute and lexically normal).
    void remember(const std::filesystem::path& path);
    // Whether the user chose exactly this file (compared in the same form).
    bool contains(const std::filesystem::path& path) const;

private:
    static std::filesystem::path key(const std::filesystem::path& path);

    mutable std::mutex mutex_;
    std::set<std::filesystem::path> paths_;
};

}  // namespace brindlex::platform
