/*
 * Runs hydrate_tactical_replay against a fake HTTP service and a recordings folder in a temporary
 * directory, and judges it by its answer, by the requests the service saw and by the cache file on
 * disk. The fixture stores one record, for pull 2 of session live-1. hydrate() makes the call,
 * folds its result into one comparable string and keeps the full value in `last`. Tests therefore
 * set up the record, the cache file and the service's answer first, call hydrate() next, and look
 * at requests and files after that.
 */
#include "replay/tactical_hydration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "replay/recording_listing.hpp"
#include "replay_test_support.hpp"
#include "support/fake_service.hpp"
#include "tactical_test_support.hpp"

namespace brindlex::replay {
namespace {
namespace fs = std::filesystem;
using ::brindlex::test::FakeAnswer;
using ::brindlex::test::FakeService;
using test::tactical_data_json;
using test::write_text;

// Spells out the session and pull that SetUp puts in the record. If one changes without the other,
// answers are registered on a path that is not requested and fetches() stays 0.
constexpr char kPositions[] = "/api/live-sessions/live-1/encounters/2/positions";

// The text ends with the envelope's own closing brace; TheAnswerSizeLimit cuts the body just
// before it to insert padding.
std::string envelope(const Json& data) { return to_json_compact(Json{{"success", true}, {"data", data}}); }

class TacticalHydrationTest : public ::testing::Test {
public:
    void SetUp() override {
        // The record stays a member so that a test can change one field and store it again over
        // this one.
        record = test::valid_record("r", video(), 1);
        record.manifest.session_id = "live-1";
        record.manifest.encounter_idx = 2;
        test::store_record(folder, record);
    }
    fs::path video() {
        // Lies beside the recordings folder, not in it, so clearing that folder between cases
        // leaves the video in place.
        const fs::path path = dir.path() / "videos" / "r.mp4";
        if (!fs::exists(path)) test::make_sparse_file(path, 1);
        return path;
    }
    // Fixed to recording "r", whatever id a test hands to hydrate().
    fs::path cache_file() const { return folder / "tactical" / "r.json"; }
    // A cache file as this program writes it, changed by `change`.
    void write_cache(const std::function<void(Json&)>& change = {}) {
        Json cache = {{"schemaVersion", 2}, {"recordingId", "r"},     {"sessionId", "live-1"},
                      {"encounterIdx", 2},  {"fetchedUtcMs", 1},      {"apiOrigin", svc.base_url()},
                      {"data", tactical_data_json()}};
        // Runs last, on the complete document, so a case can alter one member or replace the whole
        // value, as "not a cache" does. An empty function tests false and leaves the matching
        // cache as it is.
        if (change) change(cache);
        write_text(cache_file(), to_json_compact(cache));
    }
    // "ready (cache)", "ready (service)", or "unavailable: {reason}";
    // "error: {text}" for a failed command.
    std::string hydrate(const std::string& id = "r") {
        // Both callbacks read the fixture when they are called, so a test that swaps `client`
        // affects its next hydrate().
        const TacticalService service{[this] { return svc.base_url(); },
                                      [this]() -> std::shared_ptr<const HttpClient> { return client; }};
        const auto h = hydrate_tactical_replay(folder, id, service, clock);
        if (!h) return "error: " + h.error().full();
        // Not reached when the command fails: `last` then still holds the result of an earlier
        // call, so read it only after a "ready" or "unavailable" answer.
        last = *h;
        if (h->data) return h->from_cache ? "ready (cache)" : "ready (service)";
        // A result with neither data nor reason shows up as "unavailable: ?" and fails the
        // comparison instead of reading an empty optional.
        return "unavailable: " + h->reason.value_or("?");
    }
    // Counts this one path only. Tests that change the session look at svc.requests() instead.
    std::size_t fetches() const { return svc.requests_to("GET", kPositions).size(); }

    // Must stay declared before `folder`, whose initializer uses it; members are initialized in
    // declaration order.
    TempDir dir{"brx-tactical"};
    fs::path folder = dir.path() / "recordings";
    RecordingRecord record;
    FakeService svc;
    std::shared_ptr<HttpClient> client = *HttpClient::build(HttpClientOptions{std::chrono::seconds{30}, {}});
    ManualClock clock;
    TacticalReplayHydration last;
};

// An answer whose encounter start is a number of 5,000 digits.
std::string wide_start_body() {
    // The number goes in as nine placeholder digits and is swapped in the text, because a Json
    // integer cannot hold 5,000 digits. The placeholder must not occur earlier in the fixture,
    // since find() takes the first match.
    std::string data = to_json_compact(test::with_member(tactical_data_json(), "/encounterStartMs", 123456789));
    data.replace(data.find("123456789"), 9, std::string(5000, '9'));
    return R"({"data":)" + data + "}";
}

// Ends with a space so that a case can append the bracketed detail directly.
const std::string kRefresh = "unavailable: The tactical replay could not refresh right now. The local video still works. ";

// Each case: what the service answers (and what the library holds), the
// answer, whether a request went out, and the cache file afterwards.
TEST_F(TacticalHydrationTest, EachOutcome) {
    struct Case {
        const char* name;
        // Called after the folder is reset and the request log cleared, so it can place files and
        // register answers for its own case.
        std::function<void(TacticalHydrationTest&)> given;
        std::string answer;
        std::size_t requests;
        std::string cache;  // "none", "kept" (as given) or "fresh" (written by this call)
    };
    // Captures by copy, because the returned function runs long after this parameter is gone.
    const auto answers = [](FakeAnswer a) {
        return [a](TacticalHydrationTest& t) { t.svc.on("GET", kPositions, a); };
    };
    const auto serves = [](const Json& data) {
        return [data](TacticalHydrationTest& t) { t.svc.on("GET", kPositions, FakeService::json(200, envelope(data))); };
    };
    // The service offers good data here, so the answer tells which source was used: a cache
    // wrongly accepted would give "ready (cache)" and 0 requests, a discarded one gives "ready
    // (service)", 1 request and a rewritten file.
    const auto cached_then_served = [](std::function<void(Json&)> change) {
        return [change](TacticalHydrationTest& t) {
            t.write_cache(change);
            t.svc.on("GET", kPositions, FakeService::json(200, envelope(tactical_data_json())));
        };
    };
    // The cache that is 1 ms off moves start and end together: 53'001 - 11'001 is still 42'000 ms,
    // so its length alone would not give it away. "Another video" keeps the start and moves the
    // end, for 42'001 ms. Failures to fetch or parse carry the refresh text with a detail in
    // brackets, while a 404, a mismatch with the video and failed checks have sentences of their
    // own. None of these leaves a cache file.
    const Case cases[] = {
        {"no cache: fetched and stored", serves(tactical_data_json()), "ready (service)", 1, "fresh"},
        {"a trusted cache", [](TacticalHydrationTest& t) { t.write_cache(); }, "ready (cache)", 0, "kept"},
        {"a cache of schema 1", cached_then_served([](Json& c) { c["schemaVersion"] = 1; }), "ready (service)", 1, "fresh"},
        {"a cache of another service", cached_then_served([](Json& c) { c["apiOrigin"] = "https://api.brindlex.example"; }),
         "ready (service)", 1, "fresh"},
        {"a cache of another session", cached_then_served([](Json& c) { c["sessionId"] = "live-2"; }),
         "ready (service)", 1, "fresh"},
        {"a cache of another pull", cached_then_served([](Json& c) { c["encounterIdx"] = 3; }), "ready (service)", 1,
         "fresh"},
        {"a cache of another recording", cached_then_served([](Json& c) { c["recordingId"] = "s"; }),
         "ready (service)", 1, "fresh"},
        {"a cache that fails the checks", cached_then_served([](Json& c) { c["data"]["mapInfo"] = nullptr; }),
         "ready (service)", 1, "fresh"},
        {"a cache 1 ms off the video",
         cached_then_served([](Json& c) { c["data"] = tactical_data_json(11'001, 53'001); }), "ready (service)", 1,
         "fresh"},
        {"a cache that does not read", cached_then_served([](Json& c) { c = "not a cache"; }), "ready (service)", 1,
         "fresh"},
        {"no position replay recorded", answers(FakeService::status(404)),
         "unavailable: No position replay was recorded for this pull. Advanced Combat Logging may not have been "
         "enabled.",
         1, "none"},
        {"HTTP 401, sent without a token refresh", answers(FakeService::json(401, "{}")),
         kRefresh + "(tactical replay request returned HTTP 401 Unauthorized)", 1, "none"},
        {"HTTP 503", answers(FakeService::json(503, "{}")),
         kRefresh + "(tactical replay request returned HTTP 503 Service Unavailable)", 1, "none"},
        {"not the envelope", answers(FakeService::json(200, to_json_compact(tactical_data_json()))),
         kRefresh + "(Failed to parse tactical replay response: missing field `data`)", 1, "none"},
        {"trailing text", answers(FakeService::json(200, envelope(tactical_data_json()) + "x")),
         kRefresh + "(Failed to parse tactical replay response: trailing characters at line 1 column " +
             std::to_string(envelope(tactical_data_json()).size() + 1) + ")",
         1,
         "none"},
        {"members no record names, holding numbers no double holds",
         answers(FakeService::json(200, R"({"trace":1e999,"trace":[)" + std::string(5000, '9') + R"(],"data":)" +
                                            to_json_compact(test::with_member(tactical_data_json(), "/entities/0/z",
                                                                              Json{{"a", 1}})) +
                                            "}")),
         "ready (service)", 1, "fresh"},
        {"a number of 5,000 digits where a time stands", answers(FakeService::json(200, wide_start_body())),
         kRefresh + "(Failed to parse tactical replay response: invalid value: integer `" + std::string(40, '9') +
             "...`, expected i64 at data.encounterStartMs)",
         1, "none"},
        {"another video", serves(tactical_data_json(11'000, 53'001)),
         "unavailable: The position replay did not match this exact video, so Brindlex refused to overlay it.", 1,
         "none"},
        {"data that fails the checks", serves(test::with_member(tactical_data_json(), "/entities", Json::array())),
         "unavailable: Brindlex does not have a trustworthy calibrated encounter map for this pull yet.", 1, "none"},
        {"the recording deleted during the fetch",
         [](TacticalHydrationTest& t) {
             // The record is removed while the request is being answered, so after hydration has
             // loaded it. The caller still gets the data, but no cache is written for a recording
             // that is gone.
             t.svc.on("GET", kPositions, [&t](const auto&) {
                 fs::remove(t.folder / "r.json");
                 return FakeService::json(200, envelope(tactical_data_json()));
             });
         },
         "ready (service)", 1, "none"},
        {"a cache that cannot be stored",
         [](TacticalHydrationTest& t) {
             // A plain file takes the name of the cache directory, so nothing can be stored under
             // it. Failing to store does not cost the caller the fetched data.
             write_text(t.folder / "tactical", "a file in the way");
             t.svc.on("GET", kPositions, FakeService::json(200, envelope(tactical_data_json())));
         },
         "ready (service)", 1, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the caches, the deleted record and the blocking file that earlier cases leave.
        // This has to come before `given`, which writes into the same folder.
        fs::remove_all(folder);
        test::store_record(folder, record);
        svc.clear_requests();
        c.given(*this);
        // Taken between setup and call. An absent file reads as "", which is also what the "none"
        // check expects.
        const std::string given_cache = fs::is_regular_file(cache_file()) ? *read_file(cache_file()) : "";
        EXPECT_EQ(hydrate(), c.answer);
        EXPECT_EQ(fetches(), c.requests);
        const std::string now = fs::is_regular_file(cache_file()) ? *read_file(cache_file()) : "";
        if (c.cache == "none") {
            EXPECT_EQ(now, "");
        }
        if (c.cache == "kept") {
            EXPECT_EQ(now, given_cache);
        }
        if (c.cache == "fresh") {
            // Compares the whole text, so member order counts. The data is the page form of what
            // was read, not the service's own bytes, which is why the case with unknown members
            // matches too. The time matches because the test does not move the clock.
            EXPECT_EQ(now, to_json_compact(Json{{"schemaVersion", 2},
                                                {"recordingId", "r"},
                                                {"sessionId", "live-1"},
                                                {"encounterIdx", 2},
                                                {"fetchedUtcMs", clock.unix_ms()},
                                                {"apiOrigin", svc.base_url()},
                                                {"data", tactical_replay_json(*last.data)}}));
            EXPECT_FALSE(fs::exists(folder / "tactical" / "r.json.storing"));
        }
    }
}

TEST_F(TacticalHydrationTest, TheAnswersPageForm) {
    write_cache();
    EXPECT_EQ(hydrate(), "ready (cache)");
    const Json answer = tactical_replay_hydration_json(last);
    // Pins names, order and explicit nulls: a ready answer still carries "reason":null, and an
    // unavailable one "data":null.
    EXPECT_EQ(to_json_compact(answer), R"({"state":"ready","data":)" + to_json_compact(tactical_replay_json(*last.data)) +
                                           R"(,"reason":null,"fromCache":true})");
    EXPECT_EQ(to_json_compact(tactical_replay_hydration_json(TacticalReplayHydration::unavailable("Why."))),
              R"({"state":"unavailable","data":null,"reason":"Why.","fromCache":false})");
}

// The request: no Authorization header, the session one encoded path segment.
TEST_F(TacticalHydrationTest, TheRequestCarriesNoTokenAndOneEncodedSession) {
    // The space becomes %20, the two bytes of the accented letter %C3%A9 and the question mark
    // %3F, which would otherwise start a query; the tilde stays. A hex escape takes in every hex
    // digit that follows, so the character after \xA9 must not be one.
    record.manifest.session_id = "live 1~\xC3\xA9?x";
    test::store_record(folder, record);
    svc.on("GET", "/api/live-sessions/live%201~%C3%A9%3Fx/encounters/2/positions", FakeService::status(404));
    EXPECT_NE(hydrate().find("No position replay was recorded"), std::string::npos);
    ASSERT_EQ(svc.requests().size(), 1u);
    EXPECT_EQ(svc.requests()[0].path, "/api/live-sessions/live%201~%C3%A9%3Fx/encounters/2/positions");
    EXPECT_FALSE(svc.requests()[0].header("authorization").has_value());

    // A session that cannot stay one segment is not asked for.
    record.manifest.session_id = "..";
    test::store_record(folder, record);
    svc.clear_requests();
    // Percent-encoding leaves dots alone, and URL rules would resolve ".." away, giving
    // /api/encounters/2/positions. The refusal comes before any request and is reported as
    // unavailable, not as a failed command.
    EXPECT_EQ(hydrate(), kRefresh + "(Failed to fetch tactical replay: live session identity cannot stand in a URL path)");
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(TacticalHydrationTest, WithoutALiveSessionNothingIsAsked) {
    record.manifest.session_id.reset();
    test::store_record(folder, record);
    // With a cache in place, the answer also shows that one is not used for a record without a
    // session.
    write_cache();
    EXPECT_EQ(hydrate(), "unavailable: This older local replay has no live-session identity, so no trustworthy map can "
                         "be attached.");
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(TacticalHydrationTest, ARecordThatDoesNotLoadFailsTheCommand) {
    // A record that cannot be loaded is an error of the command, unlike a failed fetch, which is
    // an "unavailable" result.
    EXPECT_EQ(hydrate("missing"), "error: recording not found: No such file or directory");
    write_text(folder / "broken.json", "{");
    // The prefix is 39 characters long; the parser's own detail after it is left open.
    EXPECT_EQ(hydrate("broken").substr(0, 39), "error: recording record is unreadable: ");
}

// An identity that cannot name a tactical cache never reads or writes one,
// whatever record its file name finds.
TEST_F(TacticalHydrationTest, AnUnsafeIdentityNeverTouchesTheCache) {
    record.manifest.recording_id = "r";
    test::store_record(folder, record);
    write_cache();
    const std::string given = *read_file(cache_file());
    // Good data is on offer, so a call that did store a cache would have something to write over
    // the given file.
    svc.on("GET", kPositions, FakeService::json(200, envelope(tactical_data_json())));
    EXPECT_EQ(hydrate("r."), "ready (service)");  // "r." names r.json
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(*read_file(cache_file()), given);
}

TEST_F(TacticalHydrationTest, TheCacheFileSizeLimit) {
    write_cache();
    std::string text = *read_file(cache_file());
    // Trailing spaces are JSON whitespace, so the file still parses at exactly the limit, which is
    // allowed. One more space below makes it too large, and the service is asked instead.
    text.append(kMaxTacticalCacheBytes - text.size(), ' ');
    write_text(cache_file(), text);
    EXPECT_EQ(hydrate(), "ready (cache)");
    write_text(cache_file(), text + " ");
    svc.on("GET", kPositions, FakeService::status(404));
    // Checked before the second hydrate(), so that the single fetch counted afterwards belongs to
    // the oversized file.
    EXPECT_EQ(fetches(), 0u);
    EXPECT_NE(hydrate().find("No position replay was recorded"), std::string::npos);
    EXPECT_EQ(fetches(), 1u);
}

// An answer over 32 MiB is refused: at once when its length is declared,
// at the chunk that crosses the limit otherwise.
TEST_F(TacticalHydrationTest, TheAnswerSizeLimit) {
    const std::string fits = envelope(tactical_data_json());
    // Length: (fits - 1) + (limit - fits) + 1 = limit. The closing brace is the last byte, so the
    // JSON is complete only if the whole body was read.
    const std::string padded = fits.substr(0, fits.size() - 1) + std::string(kMaxTacticalAnswerBytes - fits.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), kMaxTacticalAnswerBytes);
    const std::string too_large = kRefresh + "(tactical replay response exceeded the safe size limit)";
    // 32 MiB through a sanitizer build on a busy machine can take longer
    // than the 30 s a request has; what is checked here is the size.
    const std::shared_ptr<HttpClient> with_thirty_seconds = client;
    client = *HttpClient::build(HttpClientOptions{std::chrono::minutes{30}, {}});

    const auto fetched = [&](FakeAnswer answer) {
        // A ready answer stores a cache, and the next call would be answered from it without
        // fetching.
        fs::remove(cache_file());
        svc.on("GET", kPositions, std::move(answer));
        return hydrate();
    };
    EXPECT_EQ(fetched(FakeService::json(200, padded)), "ready (service)");
    EXPECT_EQ(fetched(FakeService::json(200, padded + " ")), too_large);

    FakeAnswer chunked;
    chunked.announce_length = false;
    // 1 MiB, then 31 MiB, then one byte: the total reaches the limit exactly with the second chunk
    // and passes it with the third. Without that last chunk the same body is accepted.
    chunked.chunks = {padded.substr(0, 1 << 20), padded.substr(1 << 20), " "};
    EXPECT_EQ(fetched(chunked), too_large);
    chunked.chunks.pop_back();
    EXPECT_EQ(fetched(chunked), "ready (service)");

    // Declared over the limit and the body held back: refused when the
    // headers end, not at the time-out.
    client = with_thirty_seconds;
    FakeAnswer held_back;
    // The empty first chunk puts the 24-hour pause before any body byte, so only the declared
    // length can cause the refusal. With the 30-second client back, a wait for the body would end
    // as a time-out with a different text.
    held_back.chunks = {"", padded, " "};
    held_back.chunk_pause = std::chrono::hours(24);
    EXPECT_EQ(fetched(held_back), too_large);
}

// A length that is not one plain number within the limit, with no body ever
// sent, is refused when the headers end as well, not at the time-out.
TEST_F(TacticalHydrationTest, AnAnswerLengthThatIsNotOnePlainNumberIsRefused) {
    const std::string too_large = kRefresh + "(tactical replay response exceeded the safe size limit)";
    // 33554433 is 32 MiB plus one. The forms are a signed number, one too large for 64 bits, a
    // list in one header, and two headers that disagree, where the first alone would be within the
    // limit.
    for (const std::string lengths : {"Content-Length: +33554433\r\n", "Content-Length: 99999999999999999999999\r\n",
                                      "Content-Length: 33554433, 33554433\r\n",
                                      "Content-Length: 5\r\nContent-Length: 33554433\r\n"}) {
        FakeAnswer headers_only;
        // Each length ends its own line, so the extra line break closes the headers; nothing
        // follows it.
        headers_only.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + lengths + "\r\n";
        svc.on("GET", kPositions, headers_only);
        EXPECT_EQ(hydrate(), too_large) << lengths;
    }
}

TEST_F(TacticalHydrationTest, AServiceThatDoesNotAnswer) {
    svc.on("GET", kPositions, FakeService::drop());
    const std::string answer = hydrate();
    // Only the start is compared; the transport's own words after it are left open.
    EXPECT_TRUE(answer.starts_with(kRefresh + "(Failed to fetch tactical replay: error sending request")) << answer;
}

}  // namespace
}  // namespace brindlex::replay
