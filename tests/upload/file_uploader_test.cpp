// The whole-file uploader against the fake service: the single presigned
// PUT, the multipart upload with its parts, retries, complete and abort, and
// the progress records each publishes.
#include "upload/file_uploader.hpp"

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "upload/service_answers.hpp"
#include "upload_support.hpp"

namespace brindlex::upload {
namespace {

using test::FakeAnswer;
using test::FakeService;
namespace fs = std::filesystem;

// Passed to the log checks below together with the level and the message, so a line logged with
// the right words but under another target does not count.
constexpr std::string_view kTarget = "brindlex_lib::file_uploader";

// Shared by the single-upload and multipart tests. One fake service plays both the API and the
// storage host, so its request list shows which calls an upload made and which it left out.
class FileUploaderTest : public ::testing::Test {
protected:
    // Small bodies stay readable for direct comparison. Larger ones, such as 10 MiB parts, are
    // checked by size and SHA-256, which keeps a 100 MiB upload from being held in the recorded
    // requests.
    FileUploaderTest() { svc.keep_bodies_up_to(64 * 1024); }

    // Runs one upload with a progress queue and returns the result and
    // every record the queue carried.
    std::pair<Result<std::string>, std::vector<UploadProgress>> upload(const fs::path& path, bool is_public = false,
                                                                     std::optional<std::string> visibility = {},
                                                                     std::optional<std::vector<std::string>> guilds = {}) {
        auto [sender, receiver] = make_progress_queue();
        // Placeholder failure, overwritten by the call below. If it ever shows up in a test, the
        // upload was not reached.
        Result<std::string> result = fail("not run");
        {
            // The queue's sender lives only in this inner scope. It has to be gone before the
            // receiver is drained, because a holder that is still alive keeps the channel open and
            // the drain waiting.
            std::optional<ProgressSender> progress(std::move(sender));
            result = uploader.upload_file(path.string(), is_public, visibility, guilds, progress);
        }
        // Records come back in the order they were queued, which is why tests may address them by
        // index.
        return {std::move(result), test::drain(receiver)};
    }

    std::string presign_url() const { return svc.base_url() + "/api/reports/presign"; }
    // Scripts a successful presign whose upload address points back at the fake service. The
    // signature in the query is a recognisable marker: tests look for it in the PUT and check that
    // it stays out of the log.
    void presign_to(const std::string& report_id, const std::string& path = "/storage/single") {
        svc.on("POST", "/api/reports/presign",
               FakeService::json(200, test::presign_answer(report_id, svc.base_url() + path +
                                                                          "?X-Amz-Signature=single-secret")));
    }
    // Collects the PUTs to every storage path in the order recorded, so an empty result means that
    // no file content was sent at all.
    std::vector<test::RecordedRequest> puts() const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : svc.requests()) {
            if (r.method == "PUT") out.push_back(r);
        }
        return out;
    }

    // Declaration order matters from here on. The storage and the environment override need the
    // running service, and the uploader takes the token, runtime and clock. Members are destroyed
    // in reverse, so the uploader goes first, while everything it was given still exists.
    test::LogCapture logs;
    FakeService svc;
    test::FakeStorage storage{svc};
    // In place before the uploader is constructed and until after it is destroyed, so API calls go
    // to the fake service throughout a test.
    test::ScopedEnv api{"BRINDLEX_API_BASE_URL", svc.base_url()};
    TempDir dir{"brx-upload"};
    // Retry waits go through this clock, and slept() gives them back for checking.
    test::InstantClock clock;
    Runtime runtime;
    // The slot is shared with the uploader, not a one-time value: tests write a new token into it
    // between uploads and the next upload uses that one. It may hold no token or an empty string,
    // and both count as signed out.
    TokenSlot token = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot, std::string("tok-1"));
    FileUploader uploader{token, FileUploader::build_client().value(), nullptr, runtime, clock};
};

// --- single upload

TEST_F(FileUploaderTest, SmallFileGoesInOnePresignedPut) {
    const std::string contents = "6/14/2025 21:07:33.512-4  COMBAT_LOG_VERSION,22\nline two\n";
    const auto path = test::write_file(dir.path() / "WoWCombatLog-061425.txt", contents);
    presign_to("rep-7");

    auto [result, records] = upload(path, true, "guild", std::vector<std::string>{"g1", "g2"});
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, "rep-7");

    const auto presign = svc.requests_to("POST", "/api/reports/presign");
    ASSERT_EQ(presign.size(), 1u);
    // Compared as raw text, so the order of the keys and the absence of extra fields are pinned
    // along with the values.
    EXPECT_EQ(presign[0].body,
              R"({"fileName":"WoWCombatLog-061425.txt","contentType":"text/plain","isPublic":true,)"
              R"("visibility":"guild","sharedGuildIds":["g1","g2"]})");
    EXPECT_EQ(presign[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(presign[0].header("content-type"), "application/json");

    const auto sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/storage/single");
    EXPECT_EQ(sent[0].query, "X-Amz-Signature=single-secret");
    EXPECT_EQ(sent[0].body, contents);
    EXPECT_EQ(sent[0].header("content-type"), "text/plain");
    EXPECT_EQ(sent[0].header("content-length"), std::to_string(contents.size()));
    // The presigned address carries its own signature. The bearer token belongs to the API and
    // must not be sent on to the storage host.
    EXPECT_FALSE(sent[0].header("authorization"));

    // queued, requesting, uploading, the map entry at 100 % (still
    // uploading), complete; one upload id throughout.
    EXPECT_EQ(test::statuses(records),
              (std::vector<std::string>{"queued", "requesting", "uploading", "uploading", "complete"}));
    // The report id comes from the presign answer, so the queued record has none yet. The first
    // uploading record is the earliest one checked to carry it.
    EXPECT_EQ(records[0].report_id, "");
    EXPECT_EQ(records[2].report_id, "rep-7");
    EXPECT_EQ(records[2].bytes_uploaded, 0u);
    EXPECT_EQ(records[3].bytes_uploaded, contents.size());
    EXPECT_EQ(records[3].progress_percent, 100.0);
    // Identity and size are fixed from the first record on. A reader of the queue can match
    // records by upload id without waiting for the service to answer.
    for (const auto& r : records) {
        EXPECT_EQ(r.upload_id, records[0].upload_id);
        EXPECT_EQ(r.file_name, "WoWCombatLog-061425.txt");
        EXPECT_EQ(r.total_bytes, contents.size());
    }
    EXPECT_EQ(records[0].upload_id.size(), 36u);
    // The uploader keeps its entry after the upload ends, and that entry equals the last record
    // sent through the queue.
    EXPECT_EQ(uploader.get_upload_progress(records[0].upload_id), records.back());
    EXPECT_TRUE(logs.has("INFO", kTarget, "Using simple presigned URL upload"));
    EXPECT_TRUE(logs.has("INFO", kTarget, "Upload complete: WoWCombatLog-061425.txt (Report: rep-7)"));
    // The presigned address never reaches the log with its signature.
    EXPECT_EQ(logs.text().find("single-secret"), std::string::npos);
}

// An option that was not given leaves its key out, while one that was given but is empty is still
// written. The third upload passes an empty guild list and gets "sharedGuildIds":[], whereas the
// first passes none and gets no such key.
TEST_F(FileUploaderTest, PresignBodyLeavesOutWhatTheCallerDidNotGive) {
    const auto path = test::write_file(dir.path() / "WoWCombatLog.txt", "x\n");
    presign_to("rep-1");
    ASSERT_TRUE(upload(path).first);
    ASSERT_TRUE(upload(path, false, "private").first);
    ASSERT_TRUE(upload(path, false, std::nullopt, std::vector<std::string>{}).first);
    const auto presign = svc.requests_to("POST", "/api/reports/presign");
    ASSERT_EQ(presign.size(), 3u);
    EXPECT_EQ(presign[0].body, R"({"fileName":"WoWCombatLog.txt","contentType":"text/plain","isPublic":false})");
    EXPECT_EQ(presign[1].body,
              R"({"fileName":"WoWCombatLog.txt","contentType":"text/plain","isPublic":false,"visibility":"private"})");
    EXPECT_EQ(presign[2].body,
              R"({"fileName":"WoWCombatLog.txt","contentType":"text/plain","isPublic":false,"sharedGuildIds":[]})");
}

// With a total of zero, uploaded over total would be 0/0, which is not a number in floating point.
// A finished empty upload must report 100 percent all the same.
TEST_F(FileUploaderTest, EmptyFileIsPutEmptyAndCompletes) {
    const auto path = test::write_file(dir.path() / "WoWCombatLog.txt", "");
    presign_to("rep-0");
    auto [result, records] = upload(path);
    ASSERT_TRUE(result) << result.error().full();
    const auto sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body_size, 0u);
    // The length is stated even when it is zero, so storage receives a definite empty object.
    EXPECT_EQ(sent[0].header("content-length"), "0");
    const UploadProgress& last = records.back();
    EXPECT_EQ(last.status, UploadStatus::Complete);
    EXPECT_EQ(last.bytes_uploaded, 0u);
    EXPECT_EQ(last.total_bytes, 0u);
    EXPECT_EQ(last.progress_percent, 100.0);
}

// The byte 0xFF never occurs in valid UTF-8, and JSON text has to be valid UTF-8. The bad byte is
// replaced by U+FFFD, the bytes EF BF BD, in the name that is sent, while the file on disk is
// still opened by its real path.
TEST_F(FileUploaderTest, FileNameWithInvalidUtf8IsSentWithReplacementCharacters) {
    const auto path = test::write_file(dir.path() / "WoWCombatLog-\xff.txt", "x\n");
    presign_to("rep-1");
    ASSERT_TRUE(upload(path).first);
    const auto presign = svc.requests_to("POST", "/api/reports/presign");
    ASSERT_EQ(presign.size(), 1u);
    EXPECT_EQ(parse_json_strict(presign[0].body).value()["fileName"], "WoWCombatLog-\xEF\xBF\xBD.txt");
}

// These paths are refused before the upload gets an entry, so the caller learns of the failure
// from the returned error alone.
TEST_F(FileUploaderTest, PathsThatAreNoFileFailBeforeAnyRecord) {
    // Creates the directory "sub", so that the path through ".." below leads to something that
    // exists and is refused for its name, not for being missing.
    test::write_file(dir.path() / "sub" / "WoWCombatLog.txt", "x\n");
    const std::string missing = (dir.path() / "sub" / "gone.txt").string();
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {missing, "File not found: " + missing},
        {(dir.path() / "sub" / "..").string(), "Invalid file name"},
        {"/", "Invalid file name"},
    };
    for (const auto& c : cases) {
        // Called directly, without the helper and without a progress queue, which also shows that
        // the queue is optional.
        auto result = uploader.upload_file(c.path, false, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().message(), c.error);
    }
    // No entry and no request: the path checks come before both the queued state and the first
    // call to the service.
    EXPECT_TRUE(uploader.get_all_uploads().empty());
    EXPECT_TRUE(svc.requests().empty());
}

// One failure appears in three places with different wording: the returned error is bare, the
// record puts "Failed to request upload: " before it, and the log line puts "Failed to get
// presigned URL: " before it.
TEST_F(FileUploaderTest, PresignFailuresEndTheUploadWithTheirText) {
    const auto path = test::write_file(dir.path() / "WoWCombatLog.txt", "x\n");
    struct Case {
        std::string name;
        std::optional<std::string> token;
        FakeAnswer answer;
        std::string error;
    };
    // Complete except for expiresAt, so the case that wraps it in "data" fails for that one
    // missing field.
    const std::string ok_data = R"({"reportId":"r","uploadUrl":"http://127.0.0.1:1/s"})";
    // The cases cover a missing token, refusals by status, a lost connection and answers of the
    // wrong shape. An answer with status 200 is still refused when a field is missing or mistyped,
    // when a key occurs twice, or when the report id is "..", which would change any path it is
    // put into.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, FakeService::json(200, "{}"), "No access token available"},
        {"signed out (empty token)", std::string(), FakeService::json(200, "{}"), "No access token available"},
        {"401 is not refreshed", "t", FakeService::json(401, R"({"error":"expired"})"),
         R"(Presign request failed (401 Unauthorized): {"error":"expired"})"},
        {"599 has no phrase", "t", FakeService::text(599, "odd"), "Presign request failed (599 <unknown status code>): odd"},
        {"connection dropped", "t", FakeService::drop(), "Failed to request presigned URL"},
        {"no data", "t", FakeService::json(200, R"({"reportId":"r"})"), "Failed to parse presign response"},
        {"data twice", "t", FakeService::json(200, R"({"data":{},"data":{}})"), "Failed to parse presign response"},
        {"no expiresAt", "t", FakeService::json(200, R"({"data":)" + ok_data + "}"), "Failed to parse presign response"},
        {"report id that changes the path", "t",
         FakeService::json(200, test::presign_answer("..", "http://127.0.0.1:1/s")), "Failed to parse presign response"},
        {"report id of the wrong type", "t",
         FakeService::json(200, R"({"data":{"reportId":7,"uploadUrl":"u","expiresAt":"e"}})"),
         "Failed to parse presign response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *token->lock() = c.token;
        // Requests of the previous case would otherwise count against this one, and the checks for
        // no PUT and no request at all would mean nothing.
        svc.clear_requests();
        svc.on("POST", "/api/reports/presign", c.answer);
        auto [result, records] = upload(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // The uploading state is skipped, because it starts only once a presigned address is
        // known.
        EXPECT_EQ(test::statuses(records), (std::vector<std::string>{"queued", "requesting", "failed"}));
        EXPECT_EQ(records.back().error_message, "Failed to request upload: " + c.error);
        EXPECT_EQ(records.back().report_id, "");
        EXPECT_TRUE(logs.has("ERROR", kTarget, "Failed to get presigned URL: " + c.error));
        EXPECT_TRUE(puts().empty());
        // A missing or empty token is noticed before anything is sent, so the answer scripted for
        // these two cases is never asked for.
        if (!c.token || c.token->empty()) {
            EXPECT_TRUE(svc.requests().empty());
        }
    }
}

// Here the presign succeeds and only the PUT fails. The failed record therefore keeps the report
// id, unlike after a presign failure, where it is empty.
TEST_F(FileUploaderTest, StorageFailuresFailTheRecordWithTheReportKnown) {
    const auto path = test::write_file(dir.path() / "WoWCombatLog.txt", "x\n");
    struct Case {
        std::string storage_path;
        FakeAnswer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/storage/refused", FakeService::text(403, "denied"), "S3 upload failed (403 Forbidden): denied"},
        {"/storage/dropped", FakeService::drop(), "Failed to upload to S3"},
    };
    for (const auto& c : cases) {
        // Each case gets its own storage path, so an answer left over from one case cannot be used
        // up by the next.
        presign_to("rep-3", c.storage_path);
        // A request that dies on a reused connection is sent once more on a
        // fresh one by the HTTP library: script the answer for both.
        storage.script(c.storage_path, {c.answer, c.answer});
        auto [result, records] = upload(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(test::statuses(records), (std::vector<std::string>{"queued", "requesting", "uploading", "failed"}));
        EXPECT_EQ(records.back().error_message, "Upload failed: " + c.error);
        EXPECT_EQ(records.back().report_id, "rep-3");
        // A failed single PUT counts nothing as uploaded, whatever part of the body went out
        // before the refusal.
        EXPECT_EQ(records.back().bytes_uploaded, 0u);
        EXPECT_TRUE(logs.has("ERROR", kTarget, "Upload failed: " + c.error));
    }
}

// The threshold itself belongs to the multipart side: 104857599 bytes go through the single
// presign and 104857600 bytes through initiate. Moving the comparison by one byte breaks one of
// the two expectations.
TEST_F(FileUploaderTest, SizeDecidesBetweenSingleAndMultipart) {
    // The service refuses both calls: only which one is asked matters here.
    svc.on("POST", "/api/reports/presign", FakeService::text(500, "stop"));
    svc.on("POST", "/api/reports/multipart/initiate", FakeService::text(500, "stop"));
    const auto below = test::write_sparse_log(dir.path() / "WoWCombatLog-a.txt", kMultipartThreshold - 1);
    const auto at = test::write_sparse_log(dir.path() / "WoWCombatLog-b.txt", kMultipartThreshold);

    EXPECT_EQ(upload(below).first.error().message(), "Presign request failed (500 Internal Server Error): stop");
    EXPECT_EQ(upload(at).first.error().message(), "Initiate multipart failed (500 Internal Server Error): stop");
    EXPECT_EQ(svc.requests_to("POST", "/api/reports/presign").size(), 1u);
    EXPECT_EQ(svc.requests_to("POST", "/api/reports/multipart/initiate").size(), 1u);
    EXPECT_TRUE(logs.has("INFO", kTarget, "Using multipart upload for large file (100 MB)"));
}

// --- multipart

class MultipartTest : public FileUploaderTest {
protected:
    // The part numbers are used as given, so a test can hand the uploader gaps, duplicates or an
    // empty list. Each call replaces the previous answer.
    void initiate(const std::vector<std::uint32_t>& numbers) {
        svc.on("POST", "/api/reports/multipart/initiate",
               FakeService::json(200, test::initiate_answer(svc.base_url(), numbers)));
    }
    // Retries of a part go to the same path, so the size of the result is the number of attempts,
    // and its last element is the final one.
    std::vector<test::RecordedRequest> part_puts(std::uint32_t number) const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : puts()) {
            if (r.path == "/storage/big/" + std::to_string(number)) out.push_back(r);
        }
        return out;
    }
    static Json body_of(const test::RecordedRequest& r) { return parse_json_strict(r.body).value(); }
};

// The full multipart path with one slow part and one that needs all its retries. It checks the
// content of each part, the limit on parallel PUTs, the waits, the completion body and the
// progress records.
TEST_F(MultipartTest, LargeFileGoesUpInTenMebibytePartsFourAtOnceAndCompletesSorted) {
    constexpr std::uint64_t size = kMultipartThreshold + 1;  // ten full parts and one byte
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", size);
    initiate(test::part_numbers(11));
    svc.on("POST", "/api/reports/multipart/complete", FakeService::json(200, "{}"));
    storage.hold_first_wave(4);
    // Part 1 finishes last; part 3 fails three times before it is stored.
    storage.delay("/storage/big/1", std::chrono::milliseconds{300});
    storage.script("/storage/big/3", {FakeService::text(500, "busy"), FakeService::text(503, "later"),
                                      FakeService::text(502, "again")});

    auto [result, records] = upload(path, false, "public");
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, "rep-1");

    const auto initiate_calls = svc.requests_to("POST", "/api/reports/multipart/initiate");
    ASSERT_EQ(initiate_calls.size(), 1u);
    EXPECT_EQ(initiate_calls[0].body,
              R"({"fileName":"WoWCombatLog.txt","fileSizeBytes":104857601,"contentType":"text/plain",)"
              R"("isPublic":false,"partSizeMb":10,"visibility":"public"})");
    EXPECT_EQ(initiate_calls[0].header("authorization"), "Bearer tok-1");

    // Eleven parts were waiting, so exactly four shows both that PUTs do overlap and that a fifth
    // is not started beside them.
    EXPECT_EQ(storage.max_in_flight(), 4);
    for (std::uint32_t n = 1; n <= 11; ++n) {
        SCOPED_TRACE(n);
        const auto sent = part_puts(n);
        // Part 3 is sent four times, three refused attempts and the one that is stored. A retry
        // repeats that part alone and leaves the others untouched.
        ASSERT_EQ(sent.size(), n == 3 ? 4u : 1u);
        // Parts are numbered from 1, so part n starts after n - 1 full parts. Part 11 starts at 10
        // * 10485760 = 104857600, which leaves one byte of the 104857601.
        const std::uint64_t offset = (n - 1) * kPartSize;
        const std::uint64_t length = n == 11 ? 1 : kPartSize;
        for (const auto& r : sent) {
            EXPECT_EQ(r.body_size, length);
            EXPECT_EQ(r.query, "X-Amz-Signature=part-secret-" + std::to_string(n));
            EXPECT_EQ(r.header("content-type"), "text/plain");
            EXPECT_FALSE(r.header("authorization"));
        }
        // A full part is too large for its body to be kept, so the recorded hash is used. The
        // one-byte part is kept and hashed here. Comparing the last attempt shows that a retry
        // sends the whole range again from its start.
        const std::string got = sent.back().body.empty() ? sent.back().body_sha256 : sha256_hex(sent.back().body);
        EXPECT_EQ(got, test::sha256_of_range(path, offset, length));
    }

    // Retries waited 1, 2 and 3 seconds and were logged; the part counts once.
    EXPECT_EQ(clock.slept(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds{1}, std::chrono::seconds{2},
                                                                     std::chrono::seconds{3}}));
    // The counter in the message counts retries, not attempts: "3/3" announces the fourth and last
    // PUT of the part.
    EXPECT_TRUE(logs.has("WARN", kTarget,
                         "Retrying part 3 (attempt 1/3): Part upload failed (500 Internal Server Error): busy"));
    EXPECT_TRUE(logs.has("WARN", kTarget,
                         "Retrying part 3 (attempt 2/3): Part upload failed (503 Service Unavailable): later"));
    EXPECT_TRUE(logs.has("WARN", kTarget,
                         "Retrying part 3 (attempt 3/3): Part upload failed (502 Bad Gateway): again"));
    EXPECT_TRUE(logs.has("INFO", kTarget, "Part 11/11 uploaded (1 bytes)"));
    EXPECT_TRUE(logs.has("INFO", kTarget, "Multipart upload initiated: 11 parts for report rep-1"));

    const auto complete = svc.requests_to("POST", "/api/reports/multipart/complete");
    ASSERT_EQ(complete.size(), 1u);
    Json parts = Json::array();
    // Expected in ascending order although part 1 was answered late and part 3 only after its
    // retries. The uploader has to sort the tags by part number, not list them as they arrived.
    for (std::uint32_t n = 1; n <= 11; ++n) parts.push_back(Json{{"partNumber", n}, {"eTag", fmt::format("etag-{}", n)}});
    EXPECT_EQ(complete[0].body, to_json_compact(Json{{"reportId", "rep-1"},
                                                     {"uploadId", "storage-upload-9"},
                                                     {"key", "reports/rep-1.txt"},
                                                     {"parts", parts}}));
    EXPECT_TRUE(svc.requests_to("POST", "/api/reports/multipart/abort").empty());

    // queued, requesting, uploading, one in-place record per part with the
    // bytes of the finished parts, complete.
    ASSERT_EQ(records.size(), 3u + 11u + 1u);
    EXPECT_EQ(test::statuses(records).front(), "queued");
    EXPECT_EQ(records[2].status, UploadStatus::Uploading);
    EXPECT_EQ(records[2].report_id, "rep-1");
    std::uint64_t previous = 0;
    for (std::size_t i = 3; i < 14; ++i) {
        EXPECT_EQ(records[i].status, UploadStatus::Uploading);
        // Parts finish on several workers, yet the total grows with each record. Adding a part's
        // bytes and publishing the sum must stay one step, or a smaller sum could follow a larger
        // one.
        EXPECT_GT(records[i].bytes_uploaded, previous);
        EXPECT_DOUBLE_EQ(records[i].progress_percent,
                         static_cast<double>(records[i].bytes_uploaded) / static_cast<double>(size) * 100.0);
        previous = records[i].bytes_uploaded;
    }
    // All bytes are stored at this point, but the state is still uploading. Only the answer to the
    // complete call makes the upload complete.
    EXPECT_EQ(records[13].bytes_uploaded, size);
    EXPECT_EQ(records.back().status, UploadStatus::Complete);
    EXPECT_EQ(records.back().bytes_uploaded, size);
    EXPECT_EQ(records.back().progress_percent, 100.0);
}

// A part gets one attempt and three retries. When the fourth PUT fails too, the upload is given
// up, the service is told to abort, and complete is never called.
TEST_F(MultipartTest, PartThatFailsFourTimesAbortsTheUpload) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold);
    // The list covers only the first 20 MiB of the file, which is enough here because only part 2
    // has to fail.
    initiate({1, 2});
    svc.on("POST", "/api/reports/multipart/abort", FakeService::json(200, "{}"));
    std::vector<FakeAnswer> failures(4, FakeService::text(500, "busy"));
    storage.script("/storage/big/2", failures);
    const std::string error = "Part upload failed (500 Internal Server Error): busy";

    auto [result, records] = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), error);
    EXPECT_EQ(part_puts(2).size(), 4u);
    EXPECT_TRUE(logs.has("ERROR", kTarget, "Failed to upload parts: " + error));
    EXPECT_TRUE(logs.has("INFO", kTarget, "Multipart upload aborted: rep-1"));
    const auto abort = svc.requests_to("POST", "/api/reports/multipart/abort");
    ASSERT_EQ(abort.size(), 1u);
    // The abort names the same report, storage upload and key that the initiate answer gave.
    EXPECT_EQ(abort[0].body, R"({"reportId":"rep-1","uploadId":"storage-upload-9","key":"reports/rep-1.txt"})");
    EXPECT_EQ(abort[0].header("authorization"), "Bearer tok-1");
    EXPECT_TRUE(svc.requests_to("POST", "/api/reports/multipart/complete").empty());

    // The failed record forgets the progress the parts had shown.
    const UploadProgress& last = records.back();
    EXPECT_EQ(last.status, UploadStatus::Failed);
    EXPECT_EQ(last.error_message, "Upload failed: " + error);
    EXPECT_EQ(last.bytes_uploaded, 0u);
    EXPECT_EQ(last.progress_percent, 0.0);
    EXPECT_EQ(last.report_id, "rep-1");
}

// A part that is given up does not cancel its siblings: parts 2 to 6 are each sent once, though
// the result is already bound to be a failure.
TEST_F(MultipartTest, PartsAfterAFailureStillGoUpAndReportTheirBytes) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold);
    initiate(test::part_numbers(6));
    svc.on("POST", "/api/reports/multipart/abort", FakeService::json(200, "{}"));
    storage.script("/storage/big/1", std::vector<FakeAnswer>(4, FakeService::text(500, "busy")));

    // The channel is drained once every holder is gone: the workers too.
    auto [result, records] = upload(path);
    ASSERT_FALSE(result);
    for (std::uint32_t n = 2; n <= 6; ++n) EXPECT_EQ(part_puts(n).size(), 1u) << "part " << n;
    const auto entry = uploader.get_upload_progress(records.front().upload_id);
    ASSERT_TRUE(entry);
    // Bytes reported after the failure change the entry in place: it stays failed.
    EXPECT_EQ(entry->status, UploadStatus::Failed);
    // Six parts were asked for and one never got through, so no record may show more than five
    // parts, 52428800 bytes. Bytes of a refused attempt must not be counted.
    for (const auto& r : records) EXPECT_LE(r.bytes_uploaded, 5 * kPartSize);
}

// The entity tag is needed for the complete call, so a 200 answer without one, or with a control
// character in it, counts as a failed attempt and uses up the same four tries.
TEST_F(MultipartTest, PartAnswersWithoutAUsableEntityTagAreRetriedThenFail) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold);
    svc.on("POST", "/api/reports/multipart/abort", FakeService::json(200, "{}"));
    struct Case {
        FakeAnswer answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {FakeService::status(200), "No ETag in response"},
        {test::FakeStorage::etag_answer("\"tag\x01\""), "Invalid ETag header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        svc.clear_requests();
        initiate({1});
        // Four copies, one for each attempt. With fewer, a later attempt would get a different
        // answer and the part could succeed.
        storage.script("/storage/big/1", std::vector<FakeAnswer>(4, c.answer));
        auto [result, records] = upload(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(part_puts(1).size(), 4u);
        EXPECT_EQ(svc.requests_to("POST", "/api/reports/multipart/abort").size(), 1u);
    }
}

// Until initiate is answered in a usable form there is no upload to name in an abort call, so
// these failures end without one and without any PUT.
TEST_F(MultipartTest, InitiateFailuresAbortNothing) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold + 1);
    auto answer_with = [&](std::vector<std::uint32_t> numbers) {
        return FakeService::json(200, test::initiate_answer(svc.base_url(), numbers));
    };
    // Starts from a well-formed answer and removes one field, so the missing key is the only
    // reason for refusing it. The address in it is never contacted.
    Json no_key = parse_json_strict(test::initiate_answer("http://x", {1})).value();
    no_key["data"].erase("key");
    struct Case {
        std::string name;
        std::optional<std::string> token;
        FakeAnswer answer;
        std::string error;
    };
    const std::string parse_error = "Failed to parse initiate multipart response";
    // Part numbers are checked against the file before any part is sent. Zero has no range, a
    // duplicate would send the same range twice, and the negative one is written out by hand
    // because the helper takes unsigned numbers.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, answer_with({1}), "No access token available"},
        {"status", "t", FakeService::text(409, "exists"), "Initiate multipart failed (409 Conflict): exists"},
        {"dropped", "t", FakeService::drop(), "Failed to initiate multipart upload"},
        {"no key", "t", FakeService::json(200, to_json_compact(no_key)), parse_error},
        {"part number 0", "t", answer_with({0, 1}), parse_error},
        // Eleven parts cover the file; part 12 would start past its end.
        {"part past the end", "t", answer_with({1, 12}), parse_error},
        {"part number twice", "t", answer_with({1, 1}), parse_error},
        {"part number negative", "t",
         FakeService::json(200, R"({"data":{"reportId":"r","uploadId":"u","key":"k","totalParts":1,)"
                                R"("partUrls":[{"partNumber":-1,"uploadUrl":"u"}],"expiresAt":"e"}})"),
         parse_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *token->lock() = c.token;
        svc.clear_requests();
        svc.on("POST", "/api/reports/multipart/initiate", c.answer);
        auto [result, records] = upload(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // The answer is checked while the state is still requesting, so a bad part list never
        // shows up as an upload in progress.
        EXPECT_EQ(test::statuses(records), (std::vector<std::string>{"queued", "requesting", "failed"}));
        EXPECT_EQ(records.back().error_message, "Failed to initiate upload: " + c.error);
        EXPECT_EQ(records.back().report_id, "");
        EXPECT_TRUE(logs.has("ERROR", kTarget, "Failed to initiate multipart upload: " + c.error));
        EXPECT_TRUE(puts().empty());
        EXPECT_TRUE(svc.requests_to("POST", "/api/reports/multipart/abort").empty());
    }
}

// Two failures in a row: complete is refused, and so is the abort that follows. The caller gets
// the first error, since that is the one that ended the upload, and the second appears only as a
// warning in the log.
TEST_F(MultipartTest, CompleteFailureAbortsAndAFailedAbortIsOnlyLogged) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold);
    initiate({1});
    svc.on("POST", "/api/reports/multipart/complete", FakeService::text(500, "nope"));
    svc.on("POST", "/api/reports/multipart/abort", FakeService::text(502, "gone"));
    const std::string error = "Complete multipart failed (500 Internal Server Error): nope";

    auto [result, records] = upload(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), error);
    EXPECT_EQ(records.back().error_message, "Failed to complete upload: " + error);
    EXPECT_TRUE(logs.has("ERROR", kTarget, "Failed to complete multipart upload: " + error));
    EXPECT_TRUE(logs.has("WARN", kTarget, "Failed to abort multipart upload: Abort multipart failed (502 Bad Gateway): gone"));
    EXPECT_EQ(svc.requests_to("POST", "/api/reports/multipart/abort").size(), 1u);
}

// The uploader follows the service's part list and does not work out its own from the file size.
// An empty list means no PUT, and complete is still called with an explicit empty array.
TEST_F(MultipartTest, EmptyPartListCompletesWithNoParts) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold);
    initiate({});
    svc.on("POST", "/api/reports/multipart/complete", FakeService::json(200, "{}"));
    auto [result, records] = upload(path);
    ASSERT_TRUE(result) << result.error().full();
    const auto complete = svc.requests_to("POST", "/api/reports/multipart/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(body_of(complete[0])["parts"], Json::array());
    EXPECT_TRUE(puts().empty());
}

// The file is exactly ten parts long, so part 11 starts at its end and has length zero. That is
// accepted and sent as an empty PUT, while a part starting beyond the end is refused when initiate
// is answered.
TEST_F(MultipartTest, PartStartingAtTheEndIsSentEmpty) {
    const auto path = test::write_sparse_log(dir.path() / "WoWCombatLog.txt", kMultipartThreshold);
    initiate(test::part_numbers(11));
    svc.on("POST", "/api/reports/multipart/complete", FakeService::json(200, "{}"));
    auto [result, records] = upload(path);
    ASSERT_TRUE(result) << result.error().full();
    const auto eleventh = part_puts(11);
    ASSERT_EQ(eleventh.size(), 1u);
    EXPECT_EQ(eleventh[0].body_size, 0u);
    // The empty part adds nothing, so the final count is the file size and not eleven parts.
    EXPECT_EQ(records.back().bytes_uploaded, kMultipartThreshold);
}

// The length is the smaller of a full part and what is left after the offset. With two parts and 5
// bytes, part 3 gets those 5 bytes; with exactly one part, part 2 starts at the end and gets 0.
TEST(ServiceAnswers, PartRangesFollowThePartNumber) {
    EXPECT_EQ(part_range(1, 25).length, 25u);
    EXPECT_EQ(part_range(2, kPartSize * 2 + 5).offset, kPartSize);
    EXPECT_EQ(part_range(3, kPartSize * 2 + 5).length, 5u);
    EXPECT_EQ(part_range(2, kPartSize).length, 0u);
}

}  // namespace
}  // namespace brindlex::upload
