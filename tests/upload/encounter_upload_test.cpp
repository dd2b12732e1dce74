// The gzip slice, the realtime presign and the encounter upload against the
// fake service: the bytes on the wire, the strict answers, and the three
// attempts with their waits on a manual clock.
#include "upload/encounter_upload.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/sign_in_support.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "upload/realtime_presign.hpp"

namespace brindlex::upload {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeService;

// The log target under which the tests look for the upload's lines; LogCapture matches it exactly.
constexpr std::string_view kTarget = "brindlex_lib::api_client";

// --- the service calls

// A clock whose sleeps return at once and are written down.
class WaitRecorder final : public Clock {
public:
    // Both time readings stay real; only the sleeping is replaced.
    WallTime now() const override { return system_clock().now(); }
    MonoTime mono() const override { return system_clock().mono(); }
    // The wait is noted even when a stop is already requested; the false result then tells the
    // caller that it was interrupted.
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        waits.push_back(duration);
        return !stop.stop_requested();
    }
    // Not guarded by a lock, so read it only once the upload that uses this clock has returned.
    std::vector<std::chrono::nanoseconds> waits;
};

// A fake service and a signed-in client for each test. The refresh, storage and notice routes
// answer with success from the start; a test adds the presign route itself and overrides the
// others where it wants a fault.
class ServiceUploads : public ::testing::Test {
protected:
    ServiceUploads() {
        api.emplace(*parts.api->lock());
        // The client and the in-memory sign-in start with the same token, "tok". A refresh answers
        // "fresh", so a request's Authorization header shows whether it was sent before or after
        // the refresh.
        api->set_access_token("tok");
        parts.sign_in_in_memory("tok", "refresh");
        svc.on("POST", "/api/desktop/refresh-token",
               FakeService::json(200, R"({"data":{"token":"fresh","expiresIn":3600}})"));
        svc.on_regex("PUT", "/storage/.*", FakeService::status(200));
        svc.on("POST", "/api/live-sessions/ls-1/encounter-uploaded", FakeService::json(200, "{}"));
    }

    // Clients whose time-out is short, so that a time-out costs about a second.
    void use_short_time_outs() {
        api::ApiHttpClients clients;
        // All three clients get the same limits, so the time-out holds whichever of them a request
        // goes through.
        for (auto* slot : {&clients.default_client, &clients.analysis_client, &clients.upload_client}) {
            HttpClientOptions options;
            // Long enough for a first request under the sanitizers on a busy
            // machine; the fake's slow answers take twice as long.
            options.total_timeout = 3s;
            options.connect_timeout = 3s;
            *slot = HttpClient::build(options).value();
        }
        // emplace destroys the held client before it builds the new one, so the token slots are
        // taken from a copy. Passing on the same slots and parts.auth keeps the sign-in that the
        // constructor set up.
        const api::ApiClient old = *api;
        api.emplace(old.access_token_slot(), old.second_token_slot(), clients, parts.auth);
    }

    // The upload URL points back at the fake service, so the PUT is recorded there too. Its query
    // holds the word "secret" for the log check and a second parameter to show that the whole
    // query survives.
    std::string presign_answer(const std::string& key) const {
        return R"({"data":{"uploadUrl":")" + svc.base_url() + "/storage/" + key +
               R"(?X-Amz-Signature=secret&a=b","s3Key":")" + key + R"(","ttl":60},"meta":1})";
    }

    // Runs the upload; gives the result and the waits (in seconds) it asked for.
    std::pair<Result<std::string>, std::vector<int>> upload(const std::vector<std::string>& lines = kLines,
                                                            std::int32_t idx = 2) {
        // Waits of an earlier call must not count, since some tests upload several times with one
        // clock.
        clock.waits.clear();
        auto key = upload_encounter(*api, "ls-1", idx, "Ulgrax", lines, clock);
        std::vector<int> waits;
        // The division drops fractions: a wait of 1.5 s would be listed as 1.
        for (const auto w : clock.waits) waits.push_back(static_cast<int>(w / 1s));
        return {std::move(key), waits};
    }

    // Matches the path by its beginning and keeps the order of svc.requests(), so index 1 is the
    // second matching request.
    std::vector<test::RecordedRequest> sent(std::string_view method, std::string_view prefix) const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : svc.requests()) {
            if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }

    static inline const std::vector<std::string> kLines = {"6/14/2025 21:01:00.000-4  ENCOUNTER_START,1",
                                                           "6/14/2025 21:03:00.000-4  ENCOUNTER_END,1"};

    // The order of these members matters. The service must exist before `base` can take its
    // address, and the variable is set before the sign-in parts and the client are built.
    // Destruction runs the other way, so the client is gone and the variable restored before the
    // service ends.
    test::LogCapture log;
    FakeService svc;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", svc.base_url()};
    test::SignInParts parts;
    std::optional<api::ApiClient> api;
    WaitRecorder clock;
};

TEST_F(ServiceUploads, EncounterGoesPresignPutNotice) {
    svc.on("POST", "/api/live-sessions/ls-1/presign-encounter", FakeService::json(200, presign_answer("k-1")));
    auto [key, waits] = upload();
    ASSERT_TRUE(key) << key.error().full();
    EXPECT_EQ(*key, "k-1");
    // No wait means that the first attempt succeeded.
    EXPECT_TRUE(waits.empty());

    const auto all = svc.requests();
    // Exactly three requests, so neither a token refresh nor a repeated step is hidden among them.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/api/live-sessions/ls-1/presign-encounter");
    EXPECT_EQ(all[0].body, R"({"encounterIdx":2})");
    EXPECT_EQ(all[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(all[1].method, "PUT");
    EXPECT_EQ(all[1].path, "/storage/k-1");
    EXPECT_EQ(all[1].query, "X-Amz-Signature=secret&a=b");
    // The presigned URL carries its own authorisation in the query, so the bearer token must not
    // go to the storage address.
    EXPECT_EQ(all[1].header_count("Authorization"), 0u);
    EXPECT_EQ(all[1].header("Content-Type"), "application/gzip");
    EXPECT_EQ(all[1].header("Content-Encoding"), "gzip");
    // The server inflates a gzip-encoded body (and refuses one that does not inflate).
    EXPECT_EQ(all[1].body, join_slice_lines(kLines));
    EXPECT_EQ(all[2].path, "/api/live-sessions/ls-1/encounter-uploaded");
    EXPECT_EQ(all[2].body, R"({"encounterIdx":2,"s3Key":"k-1"})");

    EXPECT_TRUE(log.has("INFO", kTarget, "Uploading encounter 2 (Ulgrax) with 2 lines"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Successfully uploaded encounter 2 to k-1 (attempt 1)"));
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << "the presigned query is never logged";
}

// Neither an empty list nor a negative index is turned away: the index goes into the request as it
// is, and the PUT is still sent, with a body that inflates to nothing.
TEST_F(ServiceUploads, EmptyListsAndNegativeIndexesStillUpload) {
    svc.on("POST", "/api/live-sessions/ls-1/presign-encounter", FakeService::json(200, presign_answer("k-0")));
    auto [key, waits] = upload({}, -1);
    ASSERT_TRUE(key);
    const auto puts = sent("PUT", "/storage/");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, "");
    // The shorter prefix "/presign" also matches "/presign-encounter". Index 0 exists because the
    // upload succeeded, which takes a presign first.
    EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/presign")[0].body, R"({"encounterIdx":-1})");
}

// Each fault of the first attempt gives its text and a retry after 1 s; the
// encounter is then stored exactly once and announced exactly once.
TEST_F(ServiceUploads, FaultsAreRetriedAndNothingIsStoredTwice) {
    struct Case {
        const char* name;
        std::vector<FakeAnswer> presigns;
        std::vector<FakeAnswer> puts;
        std::string warning;  // empty: no retry expected
        std::string retry_line;
        // Counts every presign request, including the resend after a 401, which is not an attempt
        // of its own.
        std::size_t presign_count;
    };
    use_short_time_outs();
    const std::string good = presign_answer("k-2");
    // The first 10 bytes arrive at once and the rest 6 s later, past the 3 s total limit. This
    // covers a time-out while the body is being read, unlike the delayed answer of the "time-out"
    // case.
    FakeAnswer slow_body = FakeService::json(200, "");
    slow_body.chunks = {good.substr(0, 10), good.substr(10)};
    slow_body.chunk_pause = 6s;
    // The storage faults also expect two presigns: a retry starts the whole attempt again with a
    // new upload URL instead of repeating the PUT alone.
    const Case cases[] = {
        {"server error", {FakeService::text(502, "gateway"), FakeService::json(200, good)}, {},
         "Failed to get presigned URL (attempt 1): Failed to get presigned URL: HTTP 502 Bad Gateway - gateway",
         "Retrying in 1s...", 2},
        {"time-out", {FakeService::delayed(FakeService::json(200, good), 6s), FakeService::json(200, good)}, {},
         "Failed to get presigned URL (attempt 1): Failed to get presigned URL", "Retrying in 1s...", 2},
        {"malformed", {FakeService::json(200, "{\"data\":"), FakeService::json(200, good)}, {},
         "Failed to get presigned URL (attempt 1): Failed to parse presign response", "Retrying in 1s...", 2},
        {"wrong shape", {FakeService::json(200, R"({"data":{"uploadUrl":1,"s3Key":"k"}})"), FakeService::json(200, good)},
         {}, "Failed to get presigned URL (attempt 1): Failed to parse presign response", "Retrying in 1s...", 2},
        {"slow body", {slow_body, FakeService::json(200, good)}, {},
         "Failed to get presigned URL (attempt 1): Failed to get presigned URL", "Retrying in 1s...", 2},
        {"refused by storage", {FakeService::json(200, good)}, {FakeService::text(503, "busy"), FakeService::status(200)},
         "S3 upload failed (attempt 1): HTTP 503 Service Unavailable - busy", "Retrying upload in 1s...", 2},
        {"storage time-out", {FakeService::json(200, good)},
         {FakeService::delayed(FakeService::status(200), 6s), FakeService::status(200)},
         "S3 upload request failed (attempt 1): ", "Retrying upload in 1s...", 2},
        // The refresh and its resend belong to the same attempt.
        {"401 then refresh", {FakeService::status(401), FakeService::json(200, good)}, {}, "", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one service, so the requests of the case before must go or the counts
        // below would add up.
        svc.clear_requests();
        svc.on_sequence("POST", "/api/live-sessions/ls-1/presign-encounter", c.presigns);
        // A case without PUT answers gets a plain 200, which also replaces the sequence left by
        // the case before.
        svc.on_sequence("PUT", "/storage/k-2", c.puts.empty() ? std::vector<FakeAnswer>{FakeService::status(200)} : c.puts);
        // A capture for each case, because several cases expect the same retry and success lines
        // and an earlier one must not satisfy a later check.
        test::LogCapture attempt_log;
        auto [key, waits] = upload();
        ASSERT_TRUE(key) << key.error().full();
        EXPECT_EQ(*key, "k-2");
        EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/presign-encounter").size(), c.presign_count);
        EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/encounter-uploaded").size(), 1u);
        std::size_t stored = 0;
        for (const auto& put : sent("PUT", "/storage/")) {
            EXPECT_EQ(put.body, join_slice_lines(kLines));
            ++stored;
        }
        // Only the 401 case has no warning. The client refreshes its token and resends within
        // attempt 1, so there is no wait, one refresh, and a second presign that carries the new
        // token.
        if (c.warning.empty()) {
            EXPECT_TRUE(waits.empty());
            EXPECT_EQ(stored, 1u);
            EXPECT_EQ(svc.requests_to("POST", "/api/desktop/refresh-token").size(), 1u);
            EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/presign-encounter")[1].header("Authorization"),
                      "Bearer fresh");
            // The refresh left "fresh" in the client; a case placed after this one would otherwise
            // not begin with "tok".
            api->set_access_token("tok");
            continue;
        }
        EXPECT_EQ(waits, std::vector<int>{1});
        // Searched as plain text, because some warnings go on with details of the failure, while
        // has() matches a line only up to its end.
        EXPECT_NE(attempt_log.text().find(c.warning), std::string::npos) << attempt_log.text();
        EXPECT_TRUE(attempt_log.has("INFO", kTarget, c.retry_line));
        EXPECT_TRUE(attempt_log.has("INFO", kTarget, "Successfully uploaded encounter 2 to k-2 (attempt 2)"));
    }
}

// Covers a fault that lasts through all attempts, once at the presign and once at the storage.
TEST_F(ServiceUploads, ThreeFailedAttemptsGiveTheLastError) {
    struct Case {
        FakeAnswer presign;
        FakeAnswer put;
        std::string message;
        std::size_t puts;
        std::string retry_line;
    };
    // A presign that fails never yields a URL, so 0 PUTs are expected; a refusing storage is tried
    // in each attempt, so 3.
    const Case cases[] = {
        {FakeService::text(500, "down"), FakeService::status(200),
         "Failed to get presigned URL: HTTP 500 Internal Server Error - down", 0, "Retrying in 2s..."},
        {FakeService::json(200, presign_answer("k-3")), FakeService::text(403, "denied"),
         "S3 upload failed: HTTP 403 Forbidden - denied", 3, "Retrying upload in 2s..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        svc.clear_requests();
        svc.on("POST", "/api/live-sessions/ls-1/presign-encounter", c.presign);
        svc.on("PUT", "/storage/k-3", c.put);
        auto [key, waits] = upload();
        ASSERT_FALSE(key);
        // The returned error has no attempt number; only the log lines carry one.
        EXPECT_EQ(key.error().message(), c.message);
        // Waits of 1 s and 2 s lie between the three attempts, and none follows the last.
        EXPECT_EQ(waits, (std::vector<int>{1, 2}));
        EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/presign-encounter").size(), 3u);
        EXPECT_EQ(sent("PUT", "/storage/").size(), c.puts);
        EXPECT_TRUE(sent("POST", "/api/live-sessions/ls-1/encounter-uploaded").empty());
        // Both cases write into the fixture's log, but their retry lines differ in wording, so one
        // cannot stand in for the other.
        EXPECT_TRUE(log.has("INFO", kTarget, c.retry_line));
    }
}

// The encounter is already stored when the notice goes out, so a refused notice costs only a
// warning: the key is still returned, and the notice is neither repeated nor followed by a new
// attempt.
TEST_F(ServiceUploads, AFailedNoticeStillCountsAsStored) {
    svc.on("POST", "/api/live-sessions/ls-1/presign-encounter", FakeService::json(200, presign_answer("k-4")));
    svc.on("POST", "/api/live-sessions/ls-1/encounter-uploaded", FakeService::text(500, "oops"));
    auto [key, waits] = upload();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "k-4");
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/encounter-uploaded").size(), 1u);
    EXPECT_TRUE(log.has("WARN", kTarget, "Failed to notify encounter uploaded: HTTP 500 Internal Server Error - oops"));
}

// The shutdown's bound on uploads: a stop ends the PUT under way and the
// upload with it, with no further attempt.
TEST_F(ServiceUploads, AStopEndsThePutUnderWayAndTheAttempts) {
    svc.on("POST", "/api/live-sessions/ls-1/presign-encounter", FakeService::json(200, presign_answer("k-5")));
    // Held for 60 s so that the PUT is still open when the stop arrives.
    svc.on("PUT", "/storage/k-5", FakeService::delayed(FakeService::status(200), 60s));
    std::stop_source stop;
    // Everything is captured by reference. Should the check below fail, the future's destructor
    // waits for the upload to finish, and it runs before `stop` is destroyed.
    auto uploading = std::async(std::launch::async, [&] {
        return upload_encounter(*api, "ls-1", 2, "Ulgrax", kLines, clock, stop.get_token());
    });
    // The stop must wait until the service has seen the PUT; an earlier one could end the upload
    // during the presign and leave the PUT untested.
    ASSERT_TRUE(test::eventually([&] { return !sent("PUT", "/storage/k-5").empty(); }));
    stop.request_stop();
    auto key = uploading.get();
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message().find("the request was stopped"), std::string::npos) << key.error().message();
    EXPECT_EQ(sent("PUT", "/storage/").size(), 1u);
    EXPECT_EQ(sent("POST", "/api/live-sessions/ls-1/presign-encounter").size(), 1u);
    // Reading the waits is sound here because get() has returned, so the upload's thread no longer
    // touches the clock. An empty list shows that the stop was not treated as a fault to retry.
    EXPECT_TRUE(clock.waits.empty());
}

}  // namespace
}  // namespace brindlex::upload
