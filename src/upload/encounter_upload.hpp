// The upload of one finished boss encounter to its running live session:
// the gzip of its lines, a presigned address from the live session, the PUT
// to storage and the encounter-uploaded notice. Up to three attempts, each
// with a new address, waiting 1 s and then 2 s between them on the given
// clock. A failed notice does not fail the upload.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace brindlex::upload {

inline constexpr int kEncounterUploadAttempts = 3;

// The presign answer's record: the storage address and the object's key.
struct EncounterPresignResponse {
    std::string upload_url;
    std::string s3_key;
};

// {"data": {"uploadUrl", "s3Key"}}.
Result<EncounterPresignResponse> parse_encounter_presign_response(std::string_view body);

// "Upload failed after 3 attempts".
Error upload_attempts_exhausted_error();

// Gives the stored object's key. A stop request ends a request under way
// and any wait, and the upload with the last attempt's error. Holds no lock:
// callers pass a copy of the client.
Result<std::string> upload_encounter(const api::ApiClient& api, std::string_view live_session_id,
                                     std::int32_t encounter_idx, std::string_view encounter_name,
                                     const std::vector<std::string>& lines, Clock& clock = system_clock(),
                                     std::stop_token stop = {});

}  // namespace brindlex::upload
