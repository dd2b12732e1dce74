/*
 * Turns the bodies of the service's upload answers into checked records and works out the byte
 * range of a part. A parser unwraps the envelope first, then names its keys on a JsonObjectReader
 * and calls finish() before it uses what it read, so a bad key or type ends the parse there.
 * Checks on the values, such as the report id and the part numbers, come after that. The first
 * failure refuses the answer, so no half-filled record gets out.
 */
#include "upload/service_answers.hpp"

#include <algorithm>
#include <set>

#include "api/api_client.hpp"
#include "core/json.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::upload {

PartRange part_range(std::uint32_t part_number, std::uint64_t file_size) noexcept {
    // This test has to come before the subtraction: 0 - 1 would wrap to 4294967295 and give a huge
    // offset.
    if (part_number == 0) return {};
    const std::uint64_t offset = std::uint64_t{part_number - 1} * kPartSize;
    if (offset >= file_size) return {offset, 0};
    // The subtraction cannot wrap, as the offset is below the file size here. For a file of 2 *
    // kPartSize + 1 bytes, part 3 has length 1 and part 4 has length 0.
    return {offset, std::min(kPartSize, file_size - offset)};
}

// A presign answer's record; `expiresAt` is read only where it is required.
Result<PresignResponse> read_presign(std::string_view body, bool with_expiry) {
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    JsonObjectReader reader(data);
    PresignResponse out;
    out.report_id = reader.required<std::string>("reportId");
    out.upload_url = reader.required<std::string>("uploadUrl");
    if (with_expiry) out.expires_at = reader.required<std::string>("expiresAt");
    BRX_TRY(reader.finish());
    BRX_TRY(report_path_segment(out.report_id));
    return out;
}

Result<PresignResponse> parse_presign_response(std::string_view body) { return read_presign(body, true); }

Result<PresignResponse> parse_realtime_presign_response(std::string_view body) { return read_presign(body, false); }

Result<InitiateMultipartResponse> parse_initiate_response(std::string_view body, std::uint64_t file_size) {
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    JsonObjectReader reader(data);
    InitiateMultipartResponse out;
    out.report_id = reader.required<std::string>("reportId");
    out.upload_id = reader.required<std::string>("uploadId");
    out.key = reader.required<std::string>("key");
    out.total_parts = reader.required<std::uint32_t>("totalParts");
    const Json parts = reader.required<Json>("partUrls");
    out.expires_at = reader.required<std::string>("expiresAt");
    BRX_TRY(reader.finish());
    // The list was read as raw JSON, so its type has to be tested by hand before the loop goes
    // through it.
    if (!parts.is_array()) return fail(json_detail::invalid_type(parts, "a sequence"));
    BRX_TRY(report_path_segment(out.report_id));

    std::set<std::uint32_t> seen;
    out.part_urls.reserve(parts.size());
    for (const Json& item : parts) {
        JsonObjectReader part(item);
        PartPresignedUrl url;
        url.part_number = part.required<std::uint32_t>("partNumber");
        url.upload_url = part.required<std::string>("uploadUrl");
        BRX_TRY(part.finish());
        if (url.part_number == 0) return fail("part number 0 has no byte range in the file");
        // The test is `>` and not `>=`: for a file of exactly kPartSize bytes, part 2 starts at
        // the end and passes, while part 3 is refused. In an empty file only part 1 passes.
        if (std::uint64_t{url.part_number - 1} * kPartSize > file_size) {
            return failf("part number {} starts past the end of the file ({} bytes)", url.part_number, file_size);
        }
        if (!seen.insert(url.part_number).second) return failf("part number {} is given twice", url.part_number);
        out.part_urls.push_back(std::move(url));
    }
    return out;
}

Result<ReportInfo> parse_report_response(std::string_view body) {
    BRX_TRY_ASSIGN(Json data, api::api_response_data(body));
    JsonObjectReader data_reader(data);
    const Json report = data_reader.required<Json>("report");
    BRX_TRY(data_reader.finish());

    JsonObjectReader reader(report);
    ReportInfo out;
    out.report_id = reader.required<std::string>("reportId");
    out.status = reader.required<std::string>("status");
    const auto metadata = reader.optional<Json>("metadata");
    out.zone_name = reader.optional<std::string>("zoneName");
    out.difficulty = reader.optional<std::string>("difficulty");
    out.keystone_level = reader.optional<std::int32_t>("keystoneLevel");
    out.instance_type = reader.optional<std::string>("instanceType");
    BRX_TRY(reader.finish());
    // Without metadata the field stays unset, while metadata that lacks a session id gives a
    // Metadata with an unset id, so the two cases can be told apart.
    if (metadata) {
        JsonObjectReader meta(*metadata);
        ReportInfo::Metadata m;
        m.upload_session_id = meta.optional<std::string>("uploadSessionId");
        BRX_TRY(meta.finish());
        out.metadata = std::move(m);
    }
    return out;
}

}  // namespace brindlex::upload
