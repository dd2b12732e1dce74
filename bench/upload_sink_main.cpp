// brindlex-upload-sink: the fake service as a stand-alone server for the
// upload benchmarks. It answers the report endpoints of the whole-file
// upload (presign, multipart initiate with one part address per 10 MiB,
// complete, abort) and takes every PUT under /storage/ as object storage
// would, reading the body as it arrives and keeping none of it. For live
// pull sending it is the live pull service too: availability, sessions, pull
// registrations (each answered with an upload address on this server) and
// the PUTs under /live/. GET /stats answers how many PUTs and body bytes
// arrived since the last look. It prints its origin on one line, then serves
// until its standard input closes.
//
//   brindlex-upload-sink
//   -> http://127.0.0.1:41234
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

    // The live pull service: every account is available, sessions get
    // numbered ids, a pull's upload address is on this server.
    int sessions = 0;
    svc.on("GET", "/v1/live/sessions", FakeService::json(200, "[]"));
    svc.on("POST", "/v1/live/sessions", [&](const RecordedRequest&) {
        return FakeService::json(201, fmt::format(R"({{"sessionId":"{:032x}"}})", ++sessions));
    });
    svc.on_regex("POST", "/v1/live/sessions/[0-9a-f]{32}/end", FakeService::json(200, "{}"));
    svc.on_regex("POST", "/v1/live/sessions/[0-9a-f]{32}/pulls", [&](const RecordedRequest& r) {
        auto body = brindlex::parse_json_strict(r.body);
        if (!body || !body->contains("idx")) return FakeService::text(400, "no idx");
        const std::string session = r.path.substr(std::string_view("/v1/live/sessions/").size(), 32);
        const std::string url =
            fmt::format("{}/live/bench/{}/{:03}.log.gz", base, session, (*body)["idx"].get<std::uint32_t>());
        return FakeService::json(201, brindlex::to_json_compact(Json{{"url", url}, {"headers", nullptr}}));
    });
    svc.on_regex("PUT", "/live/.*", FakeService::status(200));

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
