// The durable pending-upload store. (Filled in by the session lifecycle work.)
#pragma once

#include <filesystem>

namespace brindlex::session {

class PendingUploadManager {
public:
    explicit PendingUploadManager(std::filesystem::path dir) : dir_(std::move(dir)) {}
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace brindlex::session
