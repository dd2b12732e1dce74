/*
 * Gives the uploads their common steps: the request to storage, the optional sharing keys, a file
 * opened with its size, and byte progress. The steps do not call one another, and only the last
 * touches shared state, the upload map, under its lock.
 */
#include "upload/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace brindlex::upload {

HttpRequest storage_put(const std::string& url, std::string_view content_type) {
    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Type", std::string(content_type)}};
    request.max_body_bytes = kMaxStorageAnswerBytes;
    request.keep_body_head = true;
    return request;
}

void add_sharing(Json& body, const std::optional<std::string>& visibility,
                 const std::optional<std::vector<std::string>>& guild_ids) {
    if (visibility) body["visibility"] = *visibility;
    if (guild_ids) body["sharedGuildIds"] = *guild_ids;
}

Result<OpenedFile> open_for_reading(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    struct stat st {};
    // Asked of the open descriptor and not of the path, so the size belongs to this file even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    // A directory can be opened read-only, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

void update_bytes_in_place(const UploadMap& uploads, const std::string& upload_id, std::uint64_t bytes,
                           double percent, const std::optional<ProgressSender>& sender) {
    auto map = uploads->lock();
    auto it = map->find(upload_id);
    if (it == map->end()) return;
    it->second.bytes_uploaded = bytes;
    it->second.progress_percent = percent;
    // Sending while the map is still locked keeps these records in the order of their updates.
    if (sender) sender->send(it->second);
}

}  // namespace brindlex::upload
