/*
 * Drives the helper's request handling, line splitting, option parsing and attempt journal
 * directly, without starting a helper process. In the fixture's tests a request is written as a
 * line, passed to handle_line, and its single reply read back with the capture library's own
 * readers, so writer and reader must agree on the format. The server remembers between lines
 * whether it was greeted and whether a shutdown was asked for, so the order of calls inside a test
 * matters. The tests after those use no server and build their own sockets, arguments or folder.
 */
#include "capture_helper/helper_server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "capture_helper/attempt_journal.hpp"
#include "capture_helper/helper_options.hpp"
#include "replay/failure_receipts.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::capture_helper {
namespace {

namespace fs = std::filesystem;
using capture::CaptureResponseTag;

// A reply line as the program reads it: its envelope, then its payload.
struct ReadReply {
    std::uint32_t protocol_version = 0;
    std::uint64_t id = 0;
    capture::CaptureResponseV1 response;
};

ReadReply read_reply(const std::string& line) {
    auto parsed = parse_json_strict(line);
    EXPECT_TRUE(parsed) << line;
    auto envelope = capture::read_rpc_envelope(*parsed);
    EXPECT_TRUE(envelope) << line;
    auto response = capture::read_capture_response(envelope->payload);
    EXPECT_TRUE(response) << line << ": " << (response ? "" : response.error().full());
    return {envelope->protocol_version, envelope->id, std::move(response).value()};
}

std::string request_line(std::uint64_t id, const capture::CaptureRequestV1& request) {
    return capture::capture_request_line(id, request);
}

// Carries the same token the fixture gives the server, which is what makes this hello succeed.
const capture::CaptureRequestV1 kHello{capture::HelloRequest{2, 4242, "the-token"}};
const capture::CaptureRequestV1 kStatus{capture::StatusRequest{}};

// The helper's protocol, line by line, without its recording: the recorder
// is never armed here.
class HelperServerTest : public ::testing::Test {
protected:
    HelperServerTest()
        : data_home_("XDG_DATA_HOME", (home_.path() / "data").string()),
          recorder_(helper_folders(), "device-1"),
          server_(-1, "the-token", recorder_) {}

    // The one reply a line gets, read by the program's readers.
    ReadReply answer(const std::string& line, bool oversize = false) {
        // An oversize line is passed with empty text, the form in which ChannelReader reports one.
        const auto replies = server_.handle_line({oversize ? std::string() : line, oversize});
        EXPECT_EQ(replies.size(), 1u) << line;
        // EXPECT_EQ does not stop the function, so the size is tested again before replies[0] is
        // read. The empty reply returned instead has protocol version 0 and no real id, so
        // expect_error fails on it too.
        if (replies.size() != 1) return {};
        return read_reply(replies[0]);
    }

    static void expect_error(const ReadReply& reply, std::uint64_t id, const std::string& code) {
        EXPECT_EQ(reply.protocol_version, 2u);
        EXPECT_EQ(reply.id, id);
        // Has to stop here on another tag, because std::get would throw on a response that holds
        // no RpcError.
        ASSERT_EQ(reply.response.tag(), CaptureResponseTag::Error) << capture::capture_response_diagnostic(reply.response);
        EXPECT_EQ(std::get<capture::RpcError>(reply.response.value).code, code);
    }

    // The order of these members matters, as they are built from top to bottom. The folder must
    // exist before the variable that points into it, and the variable must be set before
    // helper_folders() is called for the recorder. Destruction runs the other way, so the server
    // goes before the recorder it was given, and the folder goes last.
    TempDir home_;
    test::ScopedEnv data_home_;
    Recorder recorder_;
    HelperServer server_;
};

// Until a hello with the run's token, every request is refused; the hello
// with it is answered with the protocol and the helper's version.
TEST_F(HelperServerTest, RefusesEveryRequestBeforeAHelloWithTheRunsToken) {
    const capture::CaptureRequestV1 before[] = {
        kStatus,
        {capture::ArmRequest{10'000, 30, capture::CaptureQuality::Balanced}},
        {capture::DisarmRequest{}},
        {capture::BeginPullRequest{"r", std::nullopt, 0, "L", 1, capture::CorrelationSource::CombatLogEncounterStart, 50,
                                   capture::ClipScope::Pull}},
        {capture::EndPullRequest{"r", 2, 8000, capture::ClipScope::Pull}},
        {capture::ShutdownRequest{}},
    };
    // Raised before each use, so the six requests carry ids 2 to 7, and each refusal must echo its
    // own.
    std::uint64_t id = 1;
    for (const auto& request : before) {
        ++id;
        expect_error(answer(request_line(id, request)), id, "not_greeted");
    }
    // A shutdown was among the refused requests, and being refused it must leave no trace.
    EXPECT_FALSE(server_.shutdown_requested());

    // A token that merely begins with the right one is refused, and so is an empty one.
    expect_error(answer(request_line(20, {capture::HelloRequest{2, 4242, "the-token!"}})), 20, "unauthorized");
    expect_error(answer(request_line(21, {capture::HelloRequest{2, 4242, ""}})), 21, "unauthorized");
    // A failed hello does not count as a greeting, so the next request is still turned away.
    expect_error(answer(request_line(22, kStatus)), 22, "not_greeted");

    const auto hello = answer(request_line(23, kHello));
    EXPECT_EQ(hello.id, 23u);
    ASSERT_EQ(hello.response.tag(), CaptureResponseTag::Hello);
    EXPECT_EQ(std::get<capture::HelloResponse>(hello.response.value).protocol_version, 2u);
    EXPECT_EQ(std::get<capture::HelloResponse>(hello.response.value).helper_version, helper_version());

    const auto status = answer(request_line(24, kStatus));
    ASSERT_EQ(status.response.tag(), CaptureResponseTag::Status);
    EXPECT_EQ(std::get<capture::StatusResponse>(status.response.value).state, capture::HelperCaptureState::Disabled);
}

// A line that is not a request gets an error reply (with its id where one
// can be read) and changes nothing: the helper still says hello after it.
TEST_F(HelperServerTest, ALineThatIsNotARequestIsRefusedAndChangesNothing) {
    // Here id is the one expected in the reply: 0 where the line yields none, as with broken JSON,
    // but 5 where only the payload is missing.
    struct Case {
        const char* name;
        std::string line;
        bool oversize;
        std::uint64_t id;
        std::string code;
    };
    const Case cases[] = {
        {"longer than 1 MiB", "", true, 0, "bad_request"},
        {"not JSON", "{\"protocolVersion\":2,", false, 0, "bad_request"},
        {"a JSON text that is no object", "[1,2]", false, 0, "bad_request"},
        {"an envelope without its payload", R"({"protocolVersion":2,"id":5})", false, 5, "bad_request"},
        {"another protocol version", R"({"protocolVersion":3,"id":6,"payload":{"command":"status"}})", false, 6,
         "protocol_version"},
        {"an unknown command", R"({"protocolVersion":2,"id":7,"payload":{"command":"record"}})", false, 7, "bad_request"},
        {"a request missing a field", R"({"protocolVersion":2,"id":8,"payload":{"command":"hello","clientPid":1}})",
         false, 8, "bad_request"},
        {"a blank line", "  ", false, 0, "bad_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(answer(c.line, c.oversize), c.id, c.code);
    }
    EXPECT_EQ(answer(request_line(9, kHello)).response.tag(), CaptureResponseTag::Hello);
    // The same lines get the same codes after the hello as before it. So a malformed line is
    // reported as such even to a caller not yet greeted, and the status below shows that the
    // greeting survives all of them.
    for (const auto& c : cases) expect_error(answer(c.line, c.oversize), c.id, c.code);
    EXPECT_EQ(answer(request_line(10, kStatus)).response.tag(), CaptureResponseTag::Status);
}

// Pulls need an armed recorder; a pull that never began cannot end.
TEST_F(HelperServerTest, APullNeedsAnArmedRecorderAndABeginning) {
    // Without this each request below would be answered by not_greeted, hiding the code under
    // test.
    answer(request_line(1, kHello));
    expect_error(answer(request_line(2, {capture::BeginPullRequest{"r-1", std::nullopt, 0, "L", 1,
                                                                   capture::CorrelationSource::CombatLogEncounterStart,
                                                                   50, capture::ClipScope::Pull}})),
                 2, "not_armed");
    // Uses the id of the refused begin above, which must not have left a pull behind to end.
    expect_error(answer(request_line(3, {capture::EndPullRequest{"r-1", 2, 8000, capture::ClipScope::Pull}})), 3,
                 "unknown_pull");
    // This line and the next are well formed and fail on their values alone: -1 where 10'000 is
    // accepted in form, then 0 in place of 30.
    expect_error(answer(request_line(4, {capture::ArmRequest{-1, 30, capture::CaptureQuality::Balanced}})), 4,
                 "bad_request");
    expect_error(answer(request_line(5, {capture::ArmRequest{10'000, 0, capture::CaptureQuality::Balanced}})), 5,
                 "bad_request");
    // The refused begin must not have written a journal for its id either.
    EXPECT_FALSE(fs::exists(home_.path() / "data" / "Brindlex" / "recordings" / "attempt-journal" / "r-1.json"));
    // Disarming a recorder that was never armed is no error.
    EXPECT_EQ(answer(request_line(6, {capture::DisarmRequest{}})).response.tag(), CaptureResponseTag::Ok);
    EXPECT_EQ(answer(request_line(7, {capture::ShutdownRequest{}})).response.tag(), CaptureResponseTag::Ok);
    EXPECT_TRUE(server_.shutdown_requested());
}

// Lines arrive in pieces and several at once; a line over the limit is
// reported once its end arrives, holding no more of it than the limit.
TEST(HelperChannel, SplitsWhatArrivesIntoLines) {
    int pair[2];
    // Non-blocking, so that read_available can return once it has drained the socket, even with a
    // line still incomplete.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    ChannelReader reader(ours.get(), 16);
    std::vector<ChannelLine> lines;
    const auto send = [&](std::string_view text) { ASSERT_TRUE(write_all(theirs.get(), text)); };
    send("first\nsec");
    EXPECT_TRUE(reader.read_available(lines));
    send("ond\n");
    EXPECT_TRUE(reader.read_available(lines));
    // 40 bytes without a newline are already over the limit of 16, yet no line is reported at this
    // point. The newline after yy ends it as one oversize line with no text, and third, arriving
    // in the same write, is read normally.
    send(std::string(40, 'x'));
    EXPECT_TRUE(reader.read_available(lines));
    send("yy\nthird\n\n");
    EXPECT_TRUE(reader.read_available(lines));
    // Text with no newline when the other end closes is dropped: the call returns false and the
    // count stays at 5, made up of first, second, the oversize line, third and the blank one.
    send("unfinished");
    theirs.reset();
    EXPECT_FALSE(reader.read_available(lines));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].text, "second");
    EXPECT_TRUE(lines[2].oversize);
    EXPECT_EQ(lines[2].text, "");
    EXPECT_EQ(lines[3].text, "third");
    EXPECT_EQ(lines[4].text, "");
    EXPECT_FALSE(lines[4].oversize);
}

TEST(HelperOptions, TakesTheChannelAndTokenDescriptorsOnly) {
    // An empty second member means the arguments are accepted; otherwise it is the whole error
    // text.
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"--channel-fd=3", "--token-fd=4"}, ""},
        {{"--token-fd=4", "--channel-fd=3"}, ""},
        {{"--channel-fd=3"}, "missing --token-fd"},
        {{"--token-fd=4"}, "missing --channel-fd"},
        {{"--channel-fd=x", "--token-fd=4"}, "invalid descriptor `x`"},
        {{"--channel-fd=-1", "--token-fd=4"}, "invalid descriptor `-1`"},
        {{"--channel-fd=3", "--token-fd=4", "--token=abc"}, "unknown argument `--token=abc`"},
    };
    for (const auto& [args, error] : cases) {
        auto options = parse_helper_options(args);
        if (error.empty()) {
            ASSERT_TRUE(options) << options.error().full();
            EXPECT_EQ(options->channel_fd, 3);
            EXPECT_EQ(options->token_fd, 4);
        } else {
            ASSERT_FALSE(options);
            EXPECT_EQ(options.error().full(), error);
        }
    }
}

// The journal the helper writes is one the library's reader takes, whatever
// label the pull came with.
TEST(HelperAttemptJournal, IsOneTheLibrarysReaderTakes) {
    const TempDir recordings;
    // Each pair is the label given and the label stored. The cut to 200 characters comes before a
    // trim: in the last pair the 200th character is the space, so 199 remain.
    const std::pair<std::string, std::string> labels[] = {
        {"Ulgrax the Devourer", "Ulgrax the Devourer"},
        {"   ", "Incomplete pull"},
        {"  Sikran  ", "Sikran"},
        {std::string(250, 'a'), std::string(200, 'a')},
        {std::string(199, 'b') + " \u00e9t\u00e9", std::string(199, 'b')},
    };
    // Gives each label its own id, pull-1 to pull-5, and so its own file, since the id becomes the
    // file's name.
    int n = 0;
    for (const auto& [label, stored] : labels) {
        const std::string id = "pull-" + std::to_string(++n);
        ASSERT_TRUE(write_attempt_journal(recordings.path(), {id, journal_encounter_label(label), 1'750'000'000'000,
                                                              1'750'000'001'000}));
        auto journal = replay::parse_attempt_journal(recordings.path() / "attempt-journal" / (id + ".json"));
        ASSERT_TRUE(journal) << journal.error().full();
        EXPECT_EQ(journal->recording_id, id);
        EXPECT_EQ(journal->encounter_label, stored);
        EXPECT_EQ(journal->fight_start_utc_ms, 1'750'000'000'000);
    }
    // A dot is not allowed in an id, and the write reports failure.
    EXPECT_FALSE(write_attempt_journal(recordings.path(), {"a.b", "L", 1, 1}));
    // The two sides of the length limit: 128 characters pass and 129 do not.
    EXPECT_FALSE(is_safe_attempt_id(std::string(129, 'a')));
    EXPECT_TRUE(is_safe_attempt_id(std::string(128, 'a')));
}

}  // namespace
}  // namespace brindlex::capture_helper
