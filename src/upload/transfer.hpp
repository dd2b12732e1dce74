// What the uploads share: the storage PUT (also of the key, raid and
// encounter logs), opening the file, and the in-place byte progress of an
// upload's map entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::upload {

inline constexpr std::string_view kContentType = "text/plain";
inline constexpr std::string_view kGzipContentType = "application/gzip";
// Storage answers a PUT with a few bytes; only an error text reads them.
inline constexpr std::size_t kMaxStorageAnswerBytes = 64 * 1024;

// A PUT to a presigned storage address, used exactly as given: the given
// Content-Type and no Authorization. Only the first
// `kMaxStorageAnswerBytes` of its answer are read.
HttpRequest storage_put(const std::string& url, std::string_view content_type = kContentType);

// The caller's visibility and guild ids, added to a request body only when
// given (an empty list given is sent as []).
void add_sharing(Json& body, const std::optional<std::string>& visibility,
                 const std::optional<std::vector<std::string>>& guild_ids);

// A file opened for reading, with its size at that moment.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
Result<OpenedFile> open_for_reading(const std::string& path);

// Sets bytes and percent of the upload's map entry in place (nothing else)
// and sends a copy of the entry; nothing when there is no entry.
void update_bytes_in_place(const UploadMap& uploads, const std::string& upload_id, std::uint64_t bytes,
                           double percent, const std::optional<ProgressSender>& sender);

}  // namespace brindlex::upload
