// The upload commands through the dispatcher, as a page calls them: which
// files may leave the machine, upload_and_wait with its sharing, link and
// events, upload_file, get_report_status and the progress commands.
#include "upload/upload_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "upload/file_uploader.hpp"
#include "upload_support.hpp"

namespace brindlex::upload {
namespace {

using test::FakeAnswer;
using test::FakeService;
namespace fs = std::filesystem;

// These tests call the upload commands by name through the dispatcher, then check the answer, the
// requests a fake service received, the shell's events and the log. Two places hold a token.
// `auth_data` is the player's sign-in, which `upload_and_wait` reads and hands on to the uploader.
// `token` is the slot the uploader itself sends from, and `upload_file` and `get_report_status`
// depend on that one alone. A test must therefore fill the right one before its call, and checks
// on requests cover what has arrived since the last `clear_requests`.
class UploadCommandsTest : public ::testing::Test {
protected:
    UploadCommandsTest() {
        register_upload_commands(app.table());
        auto& state = app.state();
        state.auth_manager = make_shared_ranked<api::AuthManager>(LockRank::AuthManager, auth_data, nullptr);
        // The uploader is given the same slot as `token`, so a test that writes through `token`
        // changes what later requests carry. The callback marks a file as a forever log by its
        // file name alone, wherever the file lies.
        state.uploader = make_shared_ranked<FileUploader>(
            LockRank::Uploader, token, FileUploader::build_client().value(),
            [this](const fs::path& path) { return path.filename() == forever_name; }, app.runtime(), clock);
        // The presigned address points back into the fake service under `/storage/`, where
        // `storage` answers the PUT, so a whole upload succeeds by default without further setup.
        svc.on("POST", "/api/reports/presign",
               FakeService::json(200, test::presign_answer("rep-1", svc.base_url() + "/storage/one?sig=x")));
        // Sharing succeeds by default; a test that needs it to fail registers the same route again
        // with another answer.
        svc.on("PATCH", "/api/reports/rep-1/visibility", FakeService::json(200, "{}"));
    }

    // Fills only the sign-in state. The uploader's slot stays empty until `upload_and_wait` copies
    // the token over or a test writes it.
    void sign_in() { auth_data->lock()->access_token = "tok-9"; }
    // Changes the stored settings in place under their lock, so the next command that falls back
    // on them sees both values together.
    void save_sharing(app::UploadPrivacy privacy, std::vector<std::string> guilds) {
        auto store = app.state().settings_store->lock();
        store->settings.upload_privacy = privacy;
        store->settings.shared_guild_ids = std::move(guilds);
    }
    // The default name fits the combat log rule, so the file is accepted as it is. With any name
    // outside that rule the file must also be picked or dropped before a command will take it.
    fs::path log_file(const std::string& name = "WoWCombatLog.txt") {
        return test::write_file(dir.path() / name, "6/14/2025 21:07:33.512-4  COMBAT_LOG_VERSION,22\n");
    }
    // Keys in `extra` win over the defaults, since `update` overwrites equal keys. Leaving
    // `sharedGuildIds` or `visibility` out of `extra` leaves it out of the call, which is not the
    // same as passing an empty list.
    app::CommandResult upload_and_wait(const fs::path& path, Json extra = Json::object()) {
        Json args = {{"filePath", path.string()}, {"isPublic", false}};
        args.update(extra);
        return app.call("upload_and_wait", args, "upload");
    }
    // The guild sharing requests for the report that the default presign answer names; an empty
    // result means that no sharing was attempted.
    std::vector<test::RecordedRequest> patches() const {
        return svc.requests_to("PATCH", "/api/reports/rep-1/visibility");
    }

    test::LogCapture logs;
    // Declared ahead of `storage` and `api` because members are built in declaration order and
    // both use the service in their initialisers.
    FakeService svc;
    test::FakeStorage storage{svc};
    test::ScopedEnv api{"BRINDLEX_API_BASE_URL", svc.base_url()};
    // The two trailing slashes are deliberate input: the report link is expected with a single
    // slash after the host, so the base has to be trimmed before the path is joined on.
    test::ScopedEnv web{"BRINDLEX_WEB_BASE_URL", "https://web.test//"};
    TempDir dir{"brx-upload-cmd"};
    // Sleeps through this clock return at once, so waiting inside the uploader costs the tests no
    // real time.
    test::InstantClock clock;
    test::CommandFixture app;
    // Shared with the `AuthManager` built in the constructor, which is how `sign_in` reaches the
    // commands.
    std::shared_ptr<Mutex<api::AuthState>> auth_data =
        std::make_shared<Mutex<api::AuthState>>(LockRank::AuthData, std::in_place);
    // Starts without a value, which is the state of an uploader that has never been given a token.
    TokenSlot token = make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot);
    // Not a combat log name, so a file called this has to be picked or dropped before it can be
    // uploaded.
    std::string forever_name = "forever-run.txt";
};

// --- which files may leave the machine

TEST_F(UploadCommandsTest, OnlyRegularCombatLogsOrChosenFilesAreSent) {
    // Both tokens are set because the loop below runs both commands, and a missing token would
    // hide the file check behind another error.
    sign_in();
    *token->lock() = "tok-9";
    const fs::path log = log_file();
    const fs::path other = log_file("notes.txt");
    const fs::path picked = log_file("picked.txt");
    const fs::path dropped = log_file("dropped.log");
    // The link, the folder and the pipe all carry names that fit the combat log rule, so only
    // their type can get them refused. The link even points at an acceptable file, which shows
    // that the link itself is examined and not its target.
    fs::create_symlink(log, dir.path() / "WoWCombatLog-link.txt");
    fs::create_directory(dir.path() / "WoWCombatLog-folder.txt");
    // Opening a pipe for reading normally blocks until a writer appears, so the type has to be
    // checked before any such open or the command would hang here.
    ASSERT_EQ(::mkfifo((dir.path() / "WoWCombatLog-pipe.txt").c_str(), 0600), 0);
    // The scripted answer is what the `pick_files` call on the next line returns; `picked.txt`
    // counts as chosen by going through that call, just as `dropped.log` does by the drop.
    app.shell().script_files_answer({picked});
    ASSERT_TRUE(app.shell().pick_files({}));
    app.shell().user_drop_files({dropped});

    const std::string not_regular = ": only a regular file can be uploaded, not a folder, a device or a link.";
    const std::string not_chosen =
        ": only a combat log (a file named WoWCombatLog….txt) or a file you picked or dropped can be uploaded.";
    struct Case {
        fs::path path;
        std::optional<std::string> refusal;  // none: accepted
    };
    // The expected texts also fix the order of the checks. `/dev/null` is neither a combat log nor
    // chosen, yet it is refused for its type, so type comes before choice. A missing file gets its
    // own text even though its name fits. The path through `sub/..` is accepted, so a choice is
    // matched by the file meant and not by the spelling of its path.
    const std::vector<Case> cases = {
        {log, std::nullopt},
        {picked, std::nullopt},
        {dropped, std::nullopt},
        {dir.path() / "sub" / ".." / "picked.txt", std::nullopt},
        {other, "Cannot upload " + other.string() + not_chosen},
        {dir.path() / "WoWCombatLog-link.txt", "Cannot upload " + (dir.path() / "WoWCombatLog-link.txt").string() + not_regular},
        {dir.path() / "WoWCombatLog-folder.txt",
         "Cannot upload " + (dir.path() / "WoWCombatLog-folder.txt").string() + not_regular},
        {dir.path() / "WoWCombatLog-pipe.txt", "Cannot upload " + (dir.path() / "WoWCombatLog-pipe.txt").string() + not_regular},
        {"/dev/null", "Cannot upload /dev/null" + not_regular},
        {dir.path() / "WoWCombatLog-gone.txt", "File not found: " + (dir.path() / "WoWCombatLog-gone.txt").string()},
    };
    // The folder must exist before the first call, because the system can only resolve
    // `sub/../picked.txt` through a real `sub`.
    fs::create_directory(dir.path() / "sub");
    for (const std::string command : {"upload_file", "upload_and_wait"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(command + " " + c.path.string());
            svc.clear_requests();
            // Counted anew for each case, since the accepted uploads before it leave records of
            // their own.
            const std::size_t records_before = app.state().uploader->lock()->get_all_uploads().size();
            auto answer = app.call(command, {{"filePath", c.path.string()}, {"isPublic", false}}, "upload");
            if (!c.refusal) {
                // The error is read only when the call failed; the message expression must not
                // touch `error()` on a successful answer.
                EXPECT_TRUE(answer) << (answer ? "" : answer.error().dump());
                continue;
            }
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.refusal);
            // A refusal has to come before the presign request and before a record is made, so
            // neither the service nor the upload list may show a trace of it.
            EXPECT_TRUE(svc.requests().empty());
            EXPECT_EQ(app.state().uploader->lock()->get_all_uploads().size(), records_before);
        }
    }
}

// --- upload_and_wait

TEST_F(UploadCommandsTest, UploadAndWaitNeedsASignedInPlayer) {
    const fs::path log = log_file();
    // An absent token and an empty one both count as signed out.
    for (const std::optional<std::string>& signed_out : {std::optional<std::string>{}, std::optional<std::string>("")}) {
        auth_data->lock()->access_token = signed_out;
        auto answer = upload_and_wait(log);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Not authenticated. Please log in first.");
    }
    EXPECT_TRUE(svc.requests().empty());
    // Checks that the slot holds no value at all: an optional holding an empty string would be
    // true here, so copying the empty token over would fail the test.
    EXPECT_FALSE(*token->lock());
    EXPECT_TRUE(app.shell().events_named("upload-progress").empty());
}

// Follows one small upload from call to answer, then compares the emitted events with the steps it
// went through.
TEST_F(UploadCommandsTest, UploadAndWaitAnswersTheOutcomeAndStreamsProgress) {
    sign_in();
    const fs::path log = log_file();
    // The explicit empty list keeps guild sharing out of this run.
    auto answer = upload_and_wait(log, {{"sharedGuildIds", Json::array()}, {"visibility", "public"}});
    ASSERT_TRUE(answer) << answer.error().dump();
    // Comparing the text and not the parsed value fixes the key order as well, and requires
    // unknown fields to be present as null.
    EXPECT_EQ(answer->dump(),
              R"({"reportId":"rep-1","reportUrl":"https://web.test/report/rep-1/","status":"uploaded",)"
              R"("uploadSessionId":null,"zoneName":null,"difficulty":null,"keystoneLevel":null,)"
              R"("instanceType":null,"isForever":false})");
    // The sign-in's token went to the uploader and stays there.
    EXPECT_EQ(*token->lock(), "tok-9");
    EXPECT_EQ(svc.requests_to("POST", "/api/reports/presign")[0].header("authorization"), "Bearer tok-9");
    EXPECT_TRUE(logs.has("INFO", "brindlex_lib", "Upload and wait request: " + log.string()));
    EXPECT_TRUE(logs.has("INFO", "brindlex_lib", "Got auth token, setting on uploader"));

    // The answer alone does not show that the events have reached the shell, so the test waits
    // before it reads the list.
    ASSERT_TRUE(app.shell().wait_for_event("upload-progress", 5));
    const auto events = app.shell().events_named("upload-progress");
    ASSERT_EQ(events.size(), 5u);
    std::vector<std::string> seen;
    for (const auto& e : events) seen.push_back(e.payload["status"].get<std::string>());
    // `uploading` is expected twice, so the indices below count steps and not distinct statuses: 3
    // is the second `uploading` and 4 is `complete`.
    EXPECT_EQ(seen, (std::vector<std::string>{"queued", "requesting", "uploading", "uploading", "complete"}));
    const Json& first = events[0].payload;
    std::vector<std::string> keys;
    // Collects the keys in the order the payload holds them, so a reordered or renamed field fails
    // as well as a missing one.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"upload_id", "report_id", "file_name", "bytes_uploaded", "total_bytes",
                                              "progress_percent", "status", "error_message"}));
    EXPECT_TRUE(first["error_message"].is_null());
    // The queued event precedes the presign answer that supplies the id, so the field is an empty
    // string there and not null.
    EXPECT_EQ(first["report_id"], "");
    // The type matters, not just the value: a whole percentage must still go out as a
    // floating-point number.
    EXPECT_TRUE(events[3].payload["progress_percent"].is_number_float());
    // The last event must account for the entire file, which is the 48 bytes written by
    // `log_file`.
    EXPECT_EQ(events[4].payload["bytes_uploaded"], fs::file_size(log));
}

// Each sharing argument falls back on the settings by itself. A missing or null guild list means
// the saved guilds, while an empty list is a real choice of none. A missing `visibility` means the
// saved privacy.
TEST_F(UploadCommandsTest, SharingComesFromTheArgumentsElseTheSettings) {
    sign_in();
    const fs::path log = log_file();
    // Private together with saved guilds is the telling mixture: it shows that privacy does not
    // switch the saved guilds off.
    save_sharing(app::UploadPrivacy::Private, {"g1", "g2"});
    struct Case {
        std::string name;
        Json extra;
        std::string presign_tail;            // what follows "isPublic":false in the presign body
        std::optional<std::string> patch;  // the visibility request body, if one is sent
    };
    // In the first case nothing is passed, so the presign body says `private` and lists g1 and g2,
    // and the later request still says `Guild`. In the second case the empty list removes
    // `sharedGuildIds` from the presign body altogether and no visibility request follows.
    const std::vector<Case> cases = {
        {"settings: private, saved guilds still shared", Json::object(),
         R"(,"visibility":"private","sharedGuildIds":["g1","g2"]})",
         R"({"sharedGuildIds":["g1","g2"],"visibility":"Guild"})"},
        {"empty list given: no sharing", {{"sharedGuildIds", Json::array()}}, R"(,"visibility":"private"})",
         std::nullopt},
        {"null list: the settings' guilds", {{"sharedGuildIds", nullptr}, {"visibility", "guild"}},
         R"(,"visibility":"guild","sharedGuildIds":["g1","g2"]})",
         R"({"sharedGuildIds":["g1","g2"],"visibility":"Guild"})"},
        {"guilds given", {{"sharedGuildIds", {"a", "b"}}, {"visibility", "guild"}},
         R"(,"visibility":"guild","sharedGuildIds":["a","b"]})", R"({"sharedGuildIds":["a","b"],"visibility":"Guild"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        auto answer = upload_and_wait(log, c.extra);
        ASSERT_TRUE(answer) << answer.error().dump();
        const auto presign = svc.requests_to("POST", "/api/reports/presign");
        ASSERT_EQ(presign.size(), 1u);
        // The fixed start and the tail make up the exact body, so an extra field or another key
        // order fails too.
        EXPECT_EQ(presign[0].body,
                  R"({"fileName":"WoWCombatLog.txt","contentType":"text/plain","isPublic":false)" + c.presign_tail);
        const auto sent = patches();
        // The count is asserted before `sent[0]` is read, and zero is the proof that the request
        // was skipped and not merely sent empty.
        ASSERT_EQ(sent.size(), c.patch ? 1u : 0u);
        if (c.patch) {
            EXPECT_EQ(sent[0].body, *c.patch);
            EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-9");
            EXPECT_EQ(sent[0].header("content-type"), "application/json");
        }
    }
}

// By the time sharing is refused the file is already stored, so the command still answers success
// and the refusal shows up only in the log.
TEST_F(UploadCommandsTest, FailedSharingIsOnlyAWarning) {
    sign_in();
    // Registering the route again replaces the successful answer from the constructor.
    svc.on("PATCH", "/api/reports/rep-1/visibility", FakeService::json(403, R"({"error":"not a member"})"));
    auto answer = upload_and_wait(log_file(), {{"sharedGuildIds", {"g1"}}});
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["status"], "uploaded");
    EXPECT_TRUE(logs.has("WARN", "brindlex_lib::file_uploader",
                         R"(Failed to set guild sharing for report rep-1: Failed to update visibility (403 Forbidden): {"error":"not a member"})"));
}

TEST_F(UploadCommandsTest, WowForeverLogsLinkToTheJournal) {
    sign_in();
    const fs::path run = test::write_file(dir.path() / forever_name, "x\n");
    // The file name is outside the combat log rule, so without this drop the upload would be
    // refused before the forever check could matter.
    app.shell().user_drop_files({run});
    auto answer = upload_and_wait(run);
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["isForever"], true);
    // The journal link carries no report id and does not use the web base that the fixture sets,
    // unlike the link for an ordinary log.
    EXPECT_EQ((*answer)["reportUrl"], "https://brindlex.example/journal/");
}

TEST_F(UploadCommandsTest, UploadFailureAnswersItsTextAndLeavesAFailedRecord) {
    sign_in();
    svc.on("POST", "/api/reports/presign", FakeService::text(500, "down"));
    auto answer = upload_and_wait(log_file());
    ASSERT_FALSE(answer);
    // The answer carries the service's status and its body, so the page can show why the upload
    // failed.
    EXPECT_EQ(answer.error(), "Presign request failed (500 Internal Server Error): down");
    auto all = app.call("get_all_uploads");
    ASSERT_TRUE(all);
    // The failed upload stays in the list, where the page can still find it after the call has
    // returned its error.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0]["status"], "failed");
    // Without a presign answer there is no report id to share, so no visibility request may
    // follow.
    EXPECT_TRUE(patches().empty());
}

// --- upload_file

TEST_F(UploadCommandsTest, UploadFileUsesTheUploadersOwnTokenAndEmitsNothing) {
    const fs::path log = log_file();
    sign_in();  // the sign-in alone does not reach this command's upload
    auto refused = app.call("upload_file", {{"filePath", log.string()}, {"isPublic", true}}, "upload");
    ASSERT_FALSE(refused);
    // This text comes from the uploader's empty slot; it differs from the sign-in message that
    // `upload_and_wait` gives.
    EXPECT_EQ(refused.error(), "No access token available");

    *token->lock() = "uploader-token";
    auto answer = app.call("upload_file", {{"filePath", log.string()}, {"isPublic", true}}, "upload");
    ASSERT_TRUE(answer) << answer.error().dump();
    // The answer is the bare report id, not the object that `upload_and_wait` returns.
    EXPECT_EQ(*answer, "rep-1");
    const auto presign = svc.requests_to("POST", "/api/reports/presign");
    // Exactly one request over both calls, so the refused call sent nothing.
    ASSERT_EQ(presign.size(), 1u);
    EXPECT_EQ(presign[0].header("authorization"), "Bearer uploader-token");
    EXPECT_TRUE(patches().empty());
    EXPECT_TRUE(app.shell().events_named("upload-progress").empty());
    EXPECT_TRUE(logs.has("INFO", "brindlex_lib", "Upload request: " + log.string()));
}

TEST_F(UploadCommandsTest, MistypedArgumentsAreRefusedBeforeAnything) {
    sign_in();
    const fs::path log = log_file();
    // The text "yes" is not converted to a boolean.
    auto answer = app.call("upload_and_wait", {{"filePath", log.string()}, {"isPublic", "yes"}}, "upload");
    ASSERT_FALSE(answer);
    // Only the part naming the argument and the command is checked, leaving the rest of the
    // message free.
    EXPECT_NE(answer.error().get<std::string>().find("invalid args `isPublic` for command `upload_and_wait`"),
              std::string::npos);
    // A lone string is not taken as a list of one guild.
    answer = app.call("upload_and_wait", {{"filePath", log.string()}, {"isPublic", false}, {"sharedGuildIds", "g"}},
                      "upload");
    ASSERT_FALSE(answer);
    // Covers both calls above: arguments are parsed in full before any request is made.
    EXPECT_TRUE(svc.requests().empty());
}

// --- get_report_status

TEST_F(UploadCommandsTest, ReportStatusKeepsNullsAndOnlyTheListedKeys) {
    *token->lock() = "tok-9";
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string expected;  // the answer's JSON text, or the error text
        bool ok = true;
    };
    // One text serves for every answer of status 200 that cannot be read, whether a field is
    // missing, a number is out of range or the body is not JSON.
    const std::string parse_error = "Failed to parse report response";
    // `reportId` and `status` under `data.report` are required; the other fields become null when
    // absent, and unknown ones are dropped. Absent metadata gives null, but an empty object gives
    // an object whose `uploadSessionId` is null. The key level must fit a signed 32-bit integer:
    // -3 passes, while 2147483648 is one above the maximum and fails the whole answer.
    const std::vector<Case> cases = {
        {"required keys only", FakeService::json(200, R"({"data":{"report":{"reportId":"r","status":"processing"}}})"),
         R"({"reportId":"r","status":"processing","metadata":null,"zoneName":null,"difficulty":null,)"
         R"("keystoneLevel":null,"instanceType":null})"},
        {"everything, extras dropped",
         FakeService::json(200, R"({"meta":1,"data":{"x":[1],"report":{"instanceType":"raid","keystoneLevel":-3,)"
                                R"("difficulty":"Mythic","zoneName":"Nerub-ar","metadata":{"uploadSessionId":"s1","y":2},)"
                                R"("status":"done","reportId":"r","extra":true}}})"),
         R"({"reportId":"r","status":"done","metadata":{"uploadSessionId":"s1"},"zoneName":"Nerub-ar",)"
         R"("difficulty":"Mythic","keystoneLevel":-3,"instanceType":"raid"})"},
        {"empty metadata", FakeService::json(200, R"({"data":{"report":{"reportId":"r","status":"s","metadata":{}}}})"),
         R"({"reportId":"r","status":"s","metadata":{"uploadSessionId":null},"zoneName":null,"difficulty":null,)"
         R"("keystoneLevel":null,"instanceType":null})"},
        {"no status", FakeService::json(200, R"({"data":{"report":{"reportId":"r"}}})"), parse_error, false},
        {"no data", FakeService::json(200, R"({"report":{"reportId":"r","status":"s"}})"), parse_error, false},
        {"key level too large",
         FakeService::json(200, R"({"data":{"report":{"reportId":"r","status":"s","keystoneLevel":2147483648}}})"),
         parse_error, false},
        {"not JSON", FakeService::text(200, "<html>"), parse_error, false},
        {"404", FakeService::json(404, R"({"error":"no such report"})"),
         R"(Failed to get report status (404 Not Found): {"error":"no such report"})", false},
        {"dropped", FakeService::drop(), "Failed to get report status", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass replaces the previous answer for the same route.
        svc.on("GET", "/api/reports/r-1", c.answer);
        auto answer = app.call("get_report_status", {{"reportId", "r-1"}}, "upload");
        if (c.ok) {
            ASSERT_TRUE(answer) << answer.error().dump();
            EXPECT_EQ(answer->dump(), c.expected);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.expected);
        }
    }
    // Requests are not cleared in the loop, so index 0 is the one made by the first case.
    EXPECT_EQ(svc.requests_to("GET", "/api/reports/r-1")[0].header("authorization"), "Bearer tok-9");
}

TEST_F(UploadCommandsTest, ReportIdStaysOneSegmentOfThePath) {
    *token->lock() = "tok-9";
    // A pattern is used so that the service answers whatever encoded form the id takes, and the
    // exact path is then checked below.
    svc.on_regex("GET", "/api/reports/.*",
                 FakeService::json(200, R"({"data":{"report":{"reportId":"r","status":"s"}}})"));
    // Unencoded, the `?` would start a query, the `#` a fragment, and the `%` a broken escape.
    // Encoded, they become %3F, %23 and %25, and the space becomes %20, so the whole id stays in
    // the path.
    ASSERT_TRUE(app.call("get_report_status", {{"reportId", "a?c#d e%"}}));
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/reports/a%3Fc%23d%20e%25");
    EXPECT_EQ(requests[0].query, "");

    // A "/" is refused even encoded: a server may decode it before routing.
    for (const std::string id : {"..", ".", "", "a/b"}) {
        // The dot segments could be folded away into a different path, and an empty id would
        // address the collection instead of a report, so these are refused and not encoded.
        auto answer = app.call("get_report_status", {{"reportId", id}});
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error(), "Failed to get report status");
    }
    // Still the single request from the first call: none of the four refused ids reached the
    // service.
    EXPECT_EQ(svc.requests().size(), 1u);
}

// The slot is tried both without a value and with an empty string, and either must stop the
// command before it sends a request.
TEST_F(UploadCommandsTest, ReportStatusWithoutATokenSendsNothing) {
    for (const std::optional<std::string>& signed_out : {std::optional<std::string>{}, std::optional<std::string>("")}) {
        *token->lock() = signed_out;
        auto answer = app.call("get_report_status", {{"reportId", "r-1"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "No access token available");
    }
    EXPECT_TRUE(svc.requests().empty());
}

// --- progress commands

TEST_F(UploadCommandsTest, ProgressCommandsReadTheMapAndCancelOnlyQueuedOrUploading) {
    // An empty map gives an empty list, and an unknown id gives null, not an error.
    EXPECT_EQ(*app.call("get_all_uploads"), Json::array());
    EXPECT_TRUE(app.call("get_upload_progress", {{"uploadId", "nope"}})->is_null());

    const std::vector<UploadStatus> all = {UploadStatus::Queued,   UploadStatus::Requesting, UploadStatus::Uploading,
                                           UploadStatus::Complete, UploadStatus::Failed,     UploadStatus::Cancelled};
    {
        // The lock is held only for this block, because the commands called below need the
        // uploader themselves.
        auto uploader = app.state().uploader->lock();
        for (const auto status : all) {
            UploadProgress record;
            // Using the status text as the id gives each record its own key and lets the loop
            // below compare an unchanged status with the id directly.
            record.upload_id = std::string(to_string(status));
            record.file_name = "WoWCombatLog.txt";
            record.total_bytes = 10;
            record.bytes_uploaded = 4;
            record.progress_percent = 40.0;
            record.status = status;
            uploader->publish_progress(record, std::nullopt);
        }
    }
    EXPECT_EQ(app.call("get_all_uploads")->size(), all.size());
    for (const auto status : all) {
        const std::string id(to_string(status));
        SCOPED_TRACE(id);
        // `Requesting` is the case to notice: the upload is under way, yet it cannot be cancelled
        // in that state.
        const bool cancellable = status == UploadStatus::Queued || status == UploadStatus::Uploading;
        auto answer = app.call("cancel_upload", {{"uploadId", id}});
        // Read back after the cancel attempt, so the same record shows either the new status or
        // that a refusal changed nothing.
        const Json after = *app.call("get_upload_progress", {{"uploadId", id}});
        if (cancellable) {
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->is_null());
            EXPECT_EQ(after["status"], "cancelled");
            EXPECT_TRUE(logs.has("INFO", "brindlex_lib::file_uploader", "Upload cancelled: " + id));
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), "Upload not found or not cancellable");
            EXPECT_EQ(after["status"], id);
        }
        // Cancelling changes the status but keeps the 4 bytes already counted.
        EXPECT_EQ(after["bytes_uploaded"], 4);
    }
    // An unknown id gets the same error as a record in the wrong state, so the caller cannot tell
    // the two apart.
    auto missing = app.call("cancel_upload", {{"uploadId", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Upload not found or not cancellable");
    // Neither the seeded records nor the cancellations emit an event, so a page learns of them by
    // asking.
    EXPECT_TRUE(app.shell().events_named("upload-progress").empty());
}

}  // namespace
}  // namespace brindlex::upload
