/*
 * Exercises sending a finished log to the service: a presign request first, then one gzip PUT to
 * the address it returned. Key logs start as lines in memory that are joined and compressed, while
 * raid logs start as an already compressed file that is sent unchanged. Both take the time in the
 * object name from the clock and share the wording of their errors, so one failure table runs
 * through both. Guild visibility is a separate PATCH on an existing report.
 */
#include "upload/final_log_upload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/time_util.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "upload/realtime_presign.hpp"

namespace brindlex::upload {
namespace {

using test::FakeAnswer;
using test::FakeService;

// The counter makes each line different, so a lost, repeated or reordered line shows up when the
// unpacked text is compared.
std::vector<std::string> numbered_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("6/14/2025 21:07:33.512-4  SPELL_DAMAGE," + std::to_string(i));
    return lines;
}

// Each test gets its own fake service, a signed-in API client and a clock standing at a known
// second, which makes the object names predictable.
class FinalLogUpload : public ::testing::Test {
protected:
    FinalLogUpload() {
        auto clients = api::build_api_http_clients();
        EXPECT_TRUE(clients.has_value());
        // Built in the constructor body, when all members already exist. The environment override
        // is therefore in effect before the client is created; the optional is what allows the
        // late construction.
        client.emplace(make_shared_locked<std::optional<std::string>>(),
                       make_shared_locked<std::optional<std::string>>(), *clients, std::nullopt);
        client->set_access_token("tok");
        clock.set_now(from_unix_ms(1709622489000));  // 2024-03-05 07:08:09 UTC
    }

    // The presign names report R-1 and an address on the fake storage.
    void presign_ok(const std::string& report = "R-1") {
        svc.on("POST", "/api/realtime/presign-upload",
               FakeService::json(200, R"({"data":{"reportId":")" + report + R"(","uploadUrl":")" + svc.base_url() +
                                          R"(/storage/obj?sig=x","extra":1},"meta":{}})"));
    }

    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    std::optional<api::ApiClient> client;
    ManualClock clock;
    TempDir dir{"brx-final-upload"};
};

// One hundred lines is the smallest log that is accepted, so this test and the next one together
// fix the limit.
TEST_F(FinalLogUpload, KeyLogGoesThroughThePresignAndOneGzipPut) {
    presign_ok();
    svc.on("PUT", "/storage/obj", FakeService::status(200));
    KeyLogUpload key{numbered_lines(100), "The Dawnbreaker", 12, true, false, "live-7", "guild", {"g1", "g2"}};

    auto report = upload_mplus_log(*client, key, clock);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(*report, "R-1");

    const auto presigns = svc.requests_to("POST", "/api/realtime/presign-upload");
    ASSERT_EQ(presigns.size(), 1u);
    EXPECT_EQ(presigns[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(presigns[0].body,
              R"({"contentType":"application/gzip","fileName":"mplus_The_Dawnbreaker_+12_completed_20240305_070809.txt.gz",)"
              R"("isPublic":false,"liveSessionId":"live-7","sharedGuildIds":["g1","g2"],"visibility":"guild"})");
    const auto puts = svc.requests_to("PUT", "/storage/obj");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].query, "sig=x");
    EXPECT_EQ(puts[0].header("content-type"), "application/gzip");
    EXPECT_FALSE(puts[0].header("authorization"));
    // The length is passed explicitly because the literal contains a zero byte, at which the
    // string would otherwise end. The bytes are the gzip signature, the deflate method and empty
    // flags, so no file name is stored in the header.
    EXPECT_EQ(puts[0].body.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    // Byte 9 of a gzip header names the operating system, and 0xFF stands for unknown.
    EXPECT_EQ(static_cast<unsigned char>(puts[0].body[9]), 0xFF);
    EXPECT_EQ(gzip_decompress(puts[0].body).value(), join_slice_lines(key.lines));
}

// The length check comes before the presign, so a log that is too short leaves no report behind on
// the service.
TEST_F(FinalLogUpload, KeyLogBelowAHundredLinesIsRefusedWithoutARequest) {
    KeyLogUpload key{numbered_lines(99), "Halls of Valor", 2, false, false, std::nullopt, "private", {}};
    auto report = upload_mplus_log(*client, key, clock);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "Log too short (99 lines), skipping upload");
    EXPECT_TRUE(svc.requests().empty());
}

// Blanks become underscores and nothing else changes: "Ara-Kara, City: O'Echoes" keeps its comma,
// colon and apostrophe.
TEST_F(FinalLogUpload, ObjectNamesAndPresignBodiesKeepEverythingButBlanks) {
    const WallTime at = from_unix_ms(1735787045000);  // 2025-01-02 03:04:05 UTC
    EXPECT_EQ(raid_object_name("Liberation of Undermine", at), "raid_Liberation_of_Undermine_20250102_030405.txt.gz");
    EXPECT_EQ(mplus_object_name("Ara-Kara, City: O'Echoes", 7, false, at),
              "mplus_Ara-Kara,_City:_O'Echoes_+7_incomplete_20250102_030405.txt.gz");
    // A missing live session and an empty guild list both leave their keys out of the body.
    EXPECT_EQ(to_json_compact(realtime_presign_body({"f.gz", true, std::nullopt, {}, "public"})),
              R"({"contentType":"application/gzip","fileName":"f.gz","isPublic":true,"visibility":"public"})");
    // Newlines stand between lines only, so the last line has none after it.
    EXPECT_EQ(join_slice_lines({"A", "B"}), "A\nB");
    EXPECT_EQ(gzip_decompress(gzip_slice("").value()).value(), "");
}

// Errors with an HTTP status carry the status and the answer's text, with invalid UTF-8 replaced.
// Lost connections and unusable answers give a fixed sentence.
TEST_F(FinalLogUpload, PresignAndStorageFailuresKeepTheirOwnWords) {
    struct Case {
        const char* name;
        FakeAnswer presign;
        FakeAnswer storage;
        std::string error;
    };
    const std::string bad_utf8 = "oops \xff!";
    const std::vector<Case> cases = {
        {"presign 500", FakeService::text(500, bad_utf8), FakeService::status(200),
         "Failed to get presigned URL: HTTP 500 Internal Server Error - oops \xEF\xBF\xBD!"},
        {"presign without uploadUrl", FakeService::json(200, R"({"data":{"reportId":"R"}})"), FakeService::status(200),
         "Failed to parse presign response"},
        {"presign without data", FakeService::json(200, R"({"reportId":"R"})"), FakeService::status(200),
         "Failed to parse presign response"},
        {"presign unreachable", FakeService::drop(), FakeService::status(200), "Failed to get presigned URL"},
        {"storage 403", FakeAnswer{}, FakeService::text(403, "<Error>Denied</Error>", "application/xml"),
         "Failed to upload to S3: HTTP 403 Forbidden - <Error>Denied</Error>"},
        {"storage unreachable", FakeAnswer{}, FakeService::drop(), "Failed to upload to S3"},
        // Answers are bounded: a success answer past 16 MiB is refused whole,
        // and only a few KiB of a long refusal reach the error text.
        {"presign too large", FakeService::json(200, R"({"data":{"pad":")" + std::string(17 << 20, 'p') + "\"}}"),
         FakeService::status(200), "Failed to get presigned URL"},
        {"storage 500 at length", FakeAnswer{}, FakeService::text(500, std::string(20 << 20, 'x')),
         "Failed to upload to S3: HTTP 500 Internal Server Error - " + std::string(4096, 'x') + " [...]"},
        // Credentials in a storage address would go out as Basic authorisation.
        {"storage address with a password",
         FakeService::json(200, R"({"data":{"reportId":"R-1","uploadUrl":"http://user:s3cr3t@)" +
                                    svc.base_url().substr(7) + R"(/storage/obj"}})"),
         FakeService::status(200), "Failed to upload to S3"},
    };
    const auto gz = write_file_durable(dir.path() / "s.gz", "gz");
    ASSERT_TRUE(gz);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A default FakeAnswer in the table means that the presign should succeed. The usual
        // answer is then scripted, so only the storage step can fail.
        if (c.presign.status == 200 && c.presign.body.empty() && !c.presign.drop_connection) {
            presign_ok();
        } else {
            svc.on("POST", "/api/realtime/presign-upload", c.presign);
        }
        svc.on("PUT", "/storage/obj", c.storage);
        auto key = upload_mplus_log(*client, {numbered_lines(100), "D", 2, true, false, std::nullopt, "private", {}},
                                    clock);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().message(), c.error);
        // The same case again through the file-based upload, which must fail with the same
        // message.
        auto raid = upload_raid_log(*client, {dir.path() / "s.gz", "Z", false, std::nullopt, "private", {}}, clock);
        ASSERT_FALSE(raid.has_value());
        EXPECT_EQ(raid.error().message(), c.error);
        // Checks the full error text as well, since the address with the password could surface in
        // the underlying cause.
        EXPECT_EQ(raid.error().full().find("s3cr3t"), std::string::npos);
    }
    // Covers the PUTs of all cases at once: neither the API token nor credentials from an address
    // may reach storage as a header.
    for (const auto& put : svc.requests_to("PUT", "/storage/obj")) EXPECT_FALSE(put.header("Authorization"));
}

TEST_F(FinalLogUpload, RaidLogStreamsTheFileWithItsLengthAndLeavesItInPlace) {
    presign_ok("R-9");
    svc.on("PUT", "/storage/obj", FakeService::status(201));
    std::string bytes;
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes.
    // A chunk dropped or sent twice while streaming would change the content.
    for (int i = 0; i < 20'000; ++i) bytes += static_cast<char>(i * 7919 % 251);
    const auto path = dir.path() / "session.gz";
    ASSERT_TRUE(write_file_durable(path, bytes));

    auto report = upload_raid_log(*client, {path, "Nerub-ar Palace", true, std::nullopt, "public", {}}, clock);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(*report, "R-9");
    const auto presign = svc.requests_to("POST", "/api/realtime/presign-upload").at(0);
    EXPECT_EQ(presign.body,
              R"({"contentType":"application/gzip","fileName":"raid_Nerub-ar_Palace_20240305_070809.txt.gz",)"
              R"("isPublic":true,"visibility":"public"})");
    const auto put = svc.requests_to("PUT", "/storage/obj").at(0);
    EXPECT_EQ(put.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(put.header("content-type"), "application/gzip");
    // The gzip file is itself the object, so it is described by its content type and not as an
    // encoding of something else.
    EXPECT_FALSE(put.header("content-encoding"));
    EXPECT_EQ(put.body, bytes);
    EXPECT_EQ(read_file(path).value(), bytes);

    auto missing = upload_raid_log(*client, {dir.path() / "gone.gz", "Z", false, std::nullopt, "private", {}}, clock);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Failed to get compressed file metadata");
    // One presign from the successful upload and one from the missing file: the file is looked at
    // only after the presign has been answered.
    EXPECT_EQ(svc.requests_to("POST", "/api/realtime/presign-upload").size(), 2u);
}

TEST_F(FinalLogUpload, GuildVisibilityIsOnePatchPerReportAndNoneWithoutGuilds) {
    svc.on_regex("PATCH", "/api/reports/.*/visibility", FakeService::status(204));
    // With no guilds there is nothing to share, so the call succeeds without a request.
    EXPECT_TRUE(set_report_guild_visibility(*client, "R-1", {}));
    EXPECT_TRUE(svc.requests().empty());

    EXPECT_TRUE(set_report_guild_visibility(*client, "R/1", {"b", "a"}));
    const auto patches = svc.requests();
    ASSERT_EQ(patches.size(), 1u);
    // The slash in the report id is escaped, so the id stays a single path segment and cannot
    // address another route. The guilds keep the order given by the caller.
    EXPECT_EQ(patches[0].path, "/api/reports/R%2F1/visibility");
    EXPECT_EQ(patches[0].body, R"({"sharedGuildIds":["b","a"],"visibility":"Guild"})");
    EXPECT_EQ(patches[0].header("authorization"), "Bearer tok");

    svc.on_regex("PATCH", "/api/reports/.*/visibility", FakeService::text(500, "nope"));
    auto failed = set_report_guild_visibility(*client, "R-2", {"g"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to update visibility: HTTP 500 Internal Server Error - nope");
}

}  // namespace
}  // namespace brindlex::upload
