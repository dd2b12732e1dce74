/*
 * Keeps a set of paths behind a mutex; adding and asking normalise alike, so "/a/./b" and "/a/b"
 * are one entry.
 */
#include "platform/chosen_paths.hpp"

namespace brindlex::platform {

// Works on the text alone: symlinks are not resolved, so a link and its target have different
// keys.
std::filesystem::path ChosenPaths::key(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal();
}

void ChosenPaths::remember(const std::filesystem::path& path) {
    if (path.empty()) return;
    auto k = key(path);
    std::lock_guard<std::mutex> l(mutex_);
    paths_.insert(std::move(k));
}

bool ChosenPaths::contains(const std::filesystem::path& path) const {
    if (path.empty()) return false;
    const auto k = key(path);
    std::lock_guard<std::mutex> l(mutex_);
    return paths_.contains(k);
}

}  // namespace brindlex::platform
