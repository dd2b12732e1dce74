// The service's answers to the whole-file uploader, read strictly: the
// envelope {"data": …} (other keys ignored, a second "data" refused), then the
// record inside it. A missing required key, a key given twice or a value of
// another JSON type refuses the whole answer. Report ids must be able to
// stand in a URL path; the parts of a multipart answer must fit the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::upload {

struct PresignResponse {
    std::string report_id;
    std::string upload_url;
    std::string expires_at;
};

struct PartPresignedUrl {
    std::uint32_t part_number = 0;
    std::string upload_url;
};

struct InitiateMultipartResponse {
    std::string report_id;
    std::string upload_id;
    std::string key;
    std::uint32_t total_parts = 0;
    std::vector<PartPresignedUrl> part_urls;
    std::string expires_at;
};

Result<PresignResponse> parse_presign_response(std::string_view body);
// The realtime presign's answer: {"data": {"reportId", "uploadUrl"}} (no
// expiry); `expires_at` stays empty.
Result<PresignResponse> parse_realtime_presign_response(std::string_view body);

// Refuses part number 0, a part that starts past the end of a file of
// `file_size` bytes (a part that starts exactly at the end is empty), and a
// part number given twice.
Result<InitiateMultipartResponse> parse_initiate_response(std::string_view body, std::uint64_t file_size);

// {"data": {"report": ReportInfo}}.
Result<ReportInfo> parse_report_response(std::string_view body);

// The byte range of part `part_number` (counted from 1) of a file.
struct PartRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
PartRange part_range(std::uint32_t part_number, std::uint64_t file_size) noexcept;

}  // namespace brindlex::upload
