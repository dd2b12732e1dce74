// brindlex-upload-sink: the fake service as a stand-alone server for the
// upload benchmark. It answers the report endpoints of the whole-file
// upload (presign, multipart initiate with one part address per 10 MiB,
// complete, abort) and takes every PUT under /storage/ as object storage
// would, reading the body as it arrives and keeping none of it. GET /stats
// answers how many PUTs and body bytes arrived since the last look. It
// prints its origin on one line, then serves until its standard input
// closes.
//
//   brindlex-upload-sink
//   -> http://127.0.0.1:41234
#include <cstdio>
#include <iostream>
#include <string>

#include "core/json.hpp"
#include "support/fake_service.hpp"
#include "upload/file_uploader.hpp"

using brindlex::Json;
using brindlex::test::FakeAnswer;
using brindlex::test::FakeService;
using brindlex::test::RecordedRequest;

int main() {
    FakeService svc;
    svc.keep_bodies_up_to(64 * 1024, /*hash=*/false);
    const std::string base = svc.base_url();
    const std::string expires = "2099-01-01T00:00:00Z";

    svc.on("POST", "/api/reports/presign", [&](const RecordedRequest&) {
        Json data = {{"reportId", "bench"}, {"uploadUrl", base + "/storage/single?X-Amz-Signature=s"},
                     {"expiresAt", expires}};
        return FakeService::json(200, brindlex::to_json_compact(Json{{"data", data}}));
    });
    svc.on("POST", "/api/reports/multipart/initiate", [&](const RecordedRequest& r) {
        auto body = brindlex::parse_json_strict(r.body);
        if (!body) return FakeService::text(400, body.error().message());
        const std::uint64_t size = (*body)["fileSizeBytes"].get<std::uint64_t>();
        const std::uint64_t parts = (size + brindlex::upload::kPartSize - 1) / brindlex::upload::kPartSize;
        Json urls = Json::array();
        for (std::uint64_t n = 1; n <= parts; ++n) {
            urls.push_back(Json{{"partNumber", n}, {"uploadUrl", base + "/storage/part/" + std::to_string(n) + "?s=1"}});
        }
        Json data = {{"reportId", "bench"}, {"uploadId", "u"},   {"key", "k"},
                     {"totalParts", parts}, {"partUrls", urls}, {"expiresAt", expires}};
        return FakeService::json(200, brindlex::to_json_compact(Json{{"data", data}}));
    });
    svc.on("POST", "/api/reports/multipart/complete", FakeService::json(200, "{}"));
    svc.on("POST", "/api/reports/multipart/abort", FakeService::json(200, "{}"));
    svc.on_regex("PUT", "/storage/.*", [](const RecordedRequest& r) {
        FakeAnswer a = FakeService::status(200);
        a.headers.emplace_back("ETag", "\"" + std::to_string(r.body_size) + "\"");
        return a;
    });

    // What the PUTs since the last look carried, then forgotten.
    svc.on("GET", "/stats", [&](const RecordedRequest&) {
        std::uint64_t bytes = 0;
        std::uint64_t puts = 0;
        for (const auto& r : svc.requests()) {
            if (r.method != "PUT") continue;
            bytes += r.body_size;
            ++puts;
        }
        svc.clear_requests();
        return FakeService::json(200, brindlex::to_json_compact(Json{{"putBytes", bytes}, {"puts", puts}}));
    });

    std::cout << base << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
