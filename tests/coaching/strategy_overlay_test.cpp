// The boss cheat sheet against the fake service: which spellings are asked
// for and in what order, how answers are read and cleaned, the cache and its
// freshness on a manual clock, and the exact error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/api_client.hpp"
#include "coaching/strategy_overlay.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace std::chrono_literals;
using coaching::StrategyOverlay;
using test::FakeAnswer;
using test::FakeService;

namespace {

using Lines = std::vector<std::string>;

// A sheet as the overlay form answers it.
std::string overlay_body(const std::string& sheet) { return R"({"ok":true,"data":)" + sheet + "}"; }
// The difficulty is "mythic" while the tests ask for "Mythic", so a result shows whether it was
// taken from the answer. Healer and dps are left out because a list that is absent reads as empty.
const std::string kSheet =
    R"({"encounterId":2902,"bossName":"Ulgrax","difficulty":"mythic","hasSheet":true,"all":["Soak the pools"],)"
    R"("tank":["Swap at 3 stacks"]})";

StrategyOverlay sheet(std::int32_t id, std::string boss, std::string difficulty, Lines all, Lines tank = {},
                      Lines healer = {}, Lines dps = {}) {
    StrategyOverlay o;
    o.encounter_id = id;
    o.boss_name = std::move(boss);
    o.difficulty = std::move(difficulty);
    o.all = std::move(all);
    o.tank = std::move(tank);
    o.healer = std::move(healer);
    o.dps = std::move(dps);
    // Derived from the lists, as the tests expect of the real answer, so an expected sheet cannot
    // claim to have content while all four lists are empty.
    o.has_sheet = !o.all.empty() || !o.tank.empty() || !o.healer.empty() || !o.dps.empty();
    return o;
}
// The expected result when nothing was found: the requested id, no boss name, and the difficulty
// exactly as the caller wrote it, blanks included.
StrategyOverlay no_sheet(std::int32_t id, std::string difficulty) { return sheet(id, "", std::move(difficulty), {}); }

// Some tables compare this text instead of the objects, so a failing case prints both sheets in
// full.
std::string describe(const StrategyOverlay& o) { return to_json_compact(coaching::strategy_overlay_json(o)); }

// The fake service with the API origin pointed at it, its answers by path
// (404 for the others), and the cache. A table row starts with `reset`.
struct Service {
    explicit Service(std::chrono::milliseconds timeout = 30s) {
        HttpClientOptions options;
        options.total_timeout = timeout;
        options.connect_timeout = 10s;
        // A client built without any sign-in. The member initialiser leaves the client null, so
        // this has to happen before the first ask().
        source.client = HttpClient::build(options).value();
        // One catch-all route looks the path up at request time, so tests can change answers
        // without registering routes. ask() blocks until the fake has replied, so this runs on a
        // thread other than the caller's and shares the map with it; hence the mutex.
        fake.on_regex("*", ".*", [this](const test::RecordedRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = answers.find(r.path);
            // An unregistered path gives a 404, which the lookup treats as "no such strategy" and
            // not as a failure. A test therefore only has to name the paths that should answer
            // differently.
            return it != answers.end() ? it->second : FakeService::json(404, R"({"error":"not found"})");
        });
    }

    void answer(std::string_view path, FakeAnswer answer) {
        std::lock_guard<std::mutex> lock(mutex);
        answers[std::string(path)] = std::move(answer);
    }
    // No answers, no requests, an empty cache.
    void reset() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answers.clear();
        }
        fake.clear_requests();
        // A new cache object is put in place, so nothing stored by an earlier case can serve the
        // next one. The clock is not set back, which does no harm since the entries whose age it
        // measures are gone.
        source.cache = make_shared_locked<api::StrategyOverlayCache>();
    }

    Result<StrategyOverlay> ask(std::string_view difficulty, std::int32_t id = 2902) {
        return coaching::get_strategy_overlay(source, id, difficulty, clock);
    }
    std::string url(std::string_view path) const { return fake.base_url() + std::string(path); }
    Lines paths() const {
        Lines out;
        // Requests are listed in the order they arrived, so comparing this list checks the search
        // order as well as the set of paths.
        for (const auto& r : fake.requests()) out.push_back(r.path);
        return out;
    }

    FakeService fake;
    // Declared after the fake because it reads its base URL, and before any call is made, so
    // requests go to the fake and not to the real origin. Members are destroyed in reverse, which
    // restores the variable while the fake still exists.
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", fake.base_url()};
    ManualClock clock;
    coaching::StrategyOverlaySource source{nullptr, make_shared_locked<api::StrategyOverlayCache>()};
    std::mutex mutex;
    std::map<std::string, FakeAnswer> answers;
};

constexpr std::string_view kMythicOverlay = "/api/strategies/2902/Mythic/overlay";
constexpr std::string_view kKeystoneOverlay = "/api/strategies/2902/mythic-keystone/overlay";
constexpr std::string_view kMythicFull = "/api/strategies/2902/Mythic";
constexpr std::string_view kKeystoneFull = "/api/strategies/2902/mythic-keystone";
// The search order for "Mythic": the overlay form of every spelling comes first, and only then the
// full strategy of each. A search that finds no sheet makes exactly these four requests.
const Lines kEveryMythicPath = {std::string(kMythicOverlay), std::string(kKeystoneOverlay), std::string(kMythicFull),
                                std::string(kKeystoneFull)};

}  // namespace

TEST(StrategyDifficultyCandidates, TheGivenSpellingThenTheServiceFormsThenTheFallbacks) {
    struct Case {
        std::string difficulty;
        Lines expected;
    };
    // The service form is the spelling in lower case with blanks as hyphens, added only if it
    // differs in more than letter case: "Mythic Plus" adds "mythic-plus", "Heroic" adds no
    // "heroic". Fallbacks depend on the name, so "LFR" gets none. Two inner blanks give
    // "mythic--plus", which is not a known name and gets no fallback either.
    const Case cases[] = {
        {"Mythic", {"Mythic", "mythic-keystone"}},
        {" Mythic\u3000", {"Mythic", "mythic-keystone"}},
        {"Mythic Plus", {"Mythic Plus", "mythic-plus", "mythic-keystone"}},
        {"mythic+", {"mythic+", "mythic-keystone"}},
        {"Heroic", {"Heroic", "mythic-keystone"}},
        {"normal", {"normal", "heroic", "mythic-keystone"}},
        {"Unknown", {"Unknown", "heroic", "mythic-keystone"}},
        {"LFR", {"LFR"}},
        {"MYTHIC-KEYSTONE", {"MYTHIC-KEYSTONE"}},
        {"Mythic  Plus", {"Mythic  Plus", "mythic--plus"}},
        {"Mythic\u00A0Plus", {"Mythic\u00A0Plus"}},  // only a plain blank becomes "-"
        {"", {}},
        {" \t\u2003", {}},
    };
    // Blank input yields an empty list, and that is what lets a lookup with a blank difficulty end
    // without sending a request.
    for (const auto& c : cases) {
        EXPECT_EQ(coaching::strategy_difficulty_candidates(c.difficulty), c.expected) << c.difficulty;
    }
}

TEST(NormalizeRoleLines, FoldsBlanksAndDropsEmptyLongAndRepeatedLines) {
    const std::string line78(78, 'x');
    std::string accented78;
    for (int i = 0; i < 78; ++i) accented78 += "\u00E9";  // 156 bytes, 78 characters
    struct Case {
        std::string what;
        Lines lines;
        Lines expected;
    };
    // Blanks are folded before lines are compared, which is how "  Stand \t in   fire " and "stand
    // in fire" become repeats; the first spelling stays. Lines that are too long are dropped, not
    // shortened. Since only ASCII letters fold, "Écran" and "ÉCRAN" are the same line while
    // "écran" is another.
    const Case cases[] = {
        {"blanks folded, repeats and empty lines dropped",
         {"  Stand \t in   fire ", "stand in fire", "", " \u3000 "},
         {"Stand in fire"}},
        {"at most four, taken in order", {"a", "b", "", "c", "d", "e"}, {"a", "b", "c", "d"}},
        {"a repeat does not count toward the four", {"a", "A", "b", "c", "d"}, {"a", "b", "c", "d"}},
        {"78 characters stay, 79 go", {line78 + "y", line78}, {line78}},
        {"length counts characters, not bytes", {accented78, accented78 + "\u00E9"}, {accented78}},
        {"Unicode blanks fold like ASCII ones", {"Soak\u00A0\u2009the\u3000pools"}, {"Soak the pools"}},
        {"only ASCII letters fold for repeats", {"\u00C9cran", "\u00E9cran", "\u00C9CRAN"}, {"\u00C9cran", "\u00E9cran"}},
    };
    for (const auto& c : cases) EXPECT_EQ(coaching::normalize_role_lines(c.lines), c.expected) << c.what;
}

TEST(StrategyCheatSheet, ALaterSpellingAnswersWhenTheFirstIsUnknownAndTheFullStrategyIsNotAsked) {
    Service s;
    // The first spelling is left to the 404, so the search must move on to mythic-keystone. Its
    // overlay form has a sheet, so the search stops after two requests and neither full strategy
    // is fetched.
    s.answer(kKeystoneOverlay, FakeService::json(200, overlay_body(kSheet)));
    auto answer = s.ask("Mythic");
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, sheet(2902, "Ulgrax", "mythic", {"Soak the pools"}, {"Swap at 3 stacks"}));
    EXPECT_EQ(s.paths(), (Lines{std::string(kMythicOverlay), std::string(kKeystoneOverlay)}));
}

TEST(StrategyCheatSheet, ItsRequestsCarryNoTokenAndEachDifficultyAsOnePathSegment) {
    struct Case {
        std::string difficulty;
        Lines overlay_paths;
    };
    // Blank, slash, question mark and hash are percent-encoded, and other characters byte by byte
    // from UTF-8, so é becomes %C3%A9. "..x" goes out unchanged, because only a segment that is
    // exactly one or two dots has a special meaning in a path.
    const Case cases[] = {
        {"Mythic Plus",
         {"/api/strategies/2902/Mythic%20Plus/overlay", "/api/strategies/2902/mythic-plus/overlay",
          "/api/strategies/2902/mythic-keystone/overlay"}},
        {"a/b?c#d", {"/api/strategies/2902/a%2Fb%3Fc%23d/overlay"}},
        {"H\u00E9ro\u00EFque", {"/api/strategies/2902/H%C3%A9ro%C3%AFque/overlay"}},
        {"..x", {"/api/strategies/2902/..x/overlay"}},
    };
    Service s;
    for (const auto& c : cases) {
        s.reset();
        ASSERT_TRUE(s.ask(c.difficulty)) << c.difficulty;
        const auto sent = s.fake.requests();
        // Every spelling is asked for twice, first as overlay and later as full strategy. "Mythic
        // Plus" has three spellings and so makes six requests, the first three of them for
        // overlays.
        ASSERT_EQ(sent.size(), c.overlay_paths.size() * 2) << c.difficulty;
        for (std::size_t i = 0; i < c.overlay_paths.size(); ++i) {
            EXPECT_EQ(sent[i].path, c.overlay_paths[i]) << c.difficulty;
            // The second half repeats the spellings of the first half in the same order, without
            // the /overlay ending. Adding the ending back must give the overlay path of the same
            // spelling.
            EXPECT_EQ(sent[c.overlay_paths.size() + i].path + "/overlay", c.overlay_paths[i]) << c.difficulty;
        }
        for (const auto& r : sent) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.header_count("Authorization"), 0u) << r.path;
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST(StrategyCheatSheet, ABlankOrDotDifficultyAnswersNoSheetWithoutAsking) {
    Service s;
    // A path segment of "." or ".." is removed when a URL is normalised, which would turn the
    // request into one for another path. Percent-encoding is no cure, since dots are unreserved
    // characters, so these names are answered without a request.
    for (const std::string difficulty : {"", "  ", "\u3000", ".", "..", " .. "}) {
        s.reset();
        auto answer = s.ask(difficulty);
        ASSERT_TRUE(answer) << difficulty;
        EXPECT_EQ(*answer, no_sheet(2902, difficulty)) << difficulty;
        EXPECT_TRUE(s.fake.requests().empty()) << difficulty;
        // The empty answer is stored as well, under the key made from the same difficulty. The
        // lookup leaves an entry even when it had nothing to ask.
        EXPECT_EQ(s.source.cache->lock()->count(coaching::strategy_cache_key(2902, difficulty)), 1u) << difficulty;
    }
}

TEST(StrategyCheatSheet, OneCacheEntryServesEverySpellingOfADifficulty) {
    Service s;
    s.answer(kMythicOverlay, FakeService::json(200, overlay_body(kSheet)));
    // Blanks and letter case are removed for the cache key, so " Mythic " and "mythic" both use
    // "2902:mythic". The second call gets the stored sheet as it is, and the request count stays
    // at one.
    auto first = s.ask(" Mythic ");
    ASSERT_TRUE(first);
    auto second = s.ask("mythic");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(s.fake.requests().size(), 1u);
    EXPECT_EQ(coaching::strategy_cache_key(2902, "\tMYTHIC\u3000"), "2902:mythic");

    // The encounter id is part of the key, so the entry for 2902 does not serve 2903 and new
    // requests have to go out.
    ASSERT_TRUE(s.ask("mythic", 2903));  // another encounter is asked for
    EXPECT_GT(s.fake.requests().size(), 1u);
}

TEST(StrategyCheatSheet, ASheetStaysFreshForAnHourAndNoSheetForTenMinutes) {
    struct Case {
        bool service_has_sheet;
        std::chrono::seconds fresh_for;
    };
    Service s;
    for (const auto& c : {Case{true, 3600s}, Case{false, 600s}}) {
        s.reset();
        if (c.service_has_sheet) s.answer(kMythicOverlay, FakeService::json(200, overlay_body(kSheet)));
        auto first = s.ask("Mythic");
        ASSERT_TRUE(first);
        EXPECT_EQ(first->has_sheet, c.service_has_sheet);
        const auto asked = s.fake.requests().size();

        // Exactly at the limit the entry is still fresh, and one second more makes it stale: a
        // sheet is served at 3,600 s and asked for again at 3,601 s.
        s.clock.advance(c.fresh_for);
        auto cached = s.ask("Mythic");
        ASSERT_TRUE(cached);
        EXPECT_EQ(*cached, *first);
        EXPECT_EQ(s.fake.requests().size(), asked) << "fresh for " << c.fresh_for.count() << " s";

        s.clock.advance(1s);
        ASSERT_TRUE(s.ask("Mythic"));
        // A stale entry starts the whole search again, so the count doubles: from one request to
        // two with a sheet, from four to eight without.
        EXPECT_EQ(s.fake.requests().size(), 2 * asked) << "stale after " << c.fresh_for.count() << " s";
    }
}

// Which overlay-form answers count as a sheet: the cleaned lines decide,
// whatever the answer's own hasSheet says.
TEST(StrategyCheatSheet, TheOverlayFormCountsOnlyWithLinesLeftAfterCleaning) {
    struct Case {
        std::string what;
        std::string body;
        StrategyOverlay expected;
        bool full_strategy_asked;
    };
    // The overlay reader takes an object or an array of its members in field order, and it also
    // accepts the whole answer wrapped in a one-value array. When cleaning leaves nothing, the
    // names in that answer are dropped too: the result carries the requested "Mythic", not "m".
    const Case cases[] = {
        {"hasSheet true with only blank lines is no sheet",
         overlay_body(R"({"encounterId":2902,"bossName":"U","difficulty":"m","hasSheet":true,"all":[" ",""]})"),
         no_sheet(2902, "Mythic"), true},
        {"hasSheet false with lines is a sheet",
         overlay_body(R"({"encounterId":2902,"bossName":"U","difficulty":"m","hasSheet":false,"dps":[" Kick  it "]})"),
         sheet(2902, "U", "m", {}, {}, {}, {"Kick it"}), false},
        {"lines cleaned",
         overlay_body(R"({"encounterId":2902,"bossName":"U","difficulty":"m","hasSheet":true,)"
                      R"("healer":["a","A","b","c","d","e"]})"),
         sheet(2902, "U", "m", {}, {}, {"a", "b", "c", "d"}), false},
        {"an answer of one value in an array",
         "[" + kSheet + "]", sheet(2902, "Ulgrax", "mythic", {"Soak the pools"}, {"Swap at 3 stacks"}), false},
        {"the sheet as an array of its members",
         overlay_body(R"([2902,"U","m",false,["Spread"]])"), sheet(2902, "U", "m", {"Spread"}), false},
        {"encounter 0 passes the encounter check",
         overlay_body(R"({"encounterId":0,"bossName":"","difficulty":"m","hasSheet":true,"tank":["Taunt"]})"),
         sheet(0, "", "m", {}, {"Taunt"}), false},
        {"unknown members skipped, repeats in skipped members too",
         R"({"meta":{"a":1,"a":2},"data":{"encounterId":2902,"bossName":"U","difficulty":"m","hasSheet":true,)"
         R"("all":["x"],"extra":[{}]}})",
         sheet(2902, "U", "m", {"x"}), false},
    };
    Service s;
    for (const auto& c : cases) {
        s.reset();
        s.answer(kMythicOverlay, FakeService::json(200, c.body));
        auto answer = s.ask("Mythic");
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().full();
        EXPECT_EQ(describe(*answer), describe(c.expected)) << c.what;
        // A sheet from the overlay form must end the search before any full strategy is fetched.
        // Only the case whose lines were all blank may reach this path.
        EXPECT_EQ(s.fake.requests_to("GET", kMythicFull).size(), c.full_strategy_asked ? 1u : 0u) << c.what;
    }
}

TEST(StrategyCheatSheet, TheFullStrategyGivesTheSheetWhenTheOverlayFormHasNone) {
    struct Case {
        std::string what;
        std::string body;
        StrategyOverlay expected;
    };
    // The full strategy is read more leniently than the overlay form: members of the wrong type
    // are skipped instead of failing the answer. A bossId is used only if it is a positive whole
    // number that fits 64 signed bits. 4294970198 is 2^32 + 2902, so its low 32 bits give 2902 and
    // the encounter check passes.
    const Case cases[] = {
        {"a boss name and one tank line; a number among the lines skipped",
         R"({"data":{"bossName":"Ulgrax","overlay":{"tank":["Taunt  at 3", 5]}}})",
         sheet(2902, "Ulgrax", "Mythic", {}, {"Taunt at 3"})},
        {"the whole answer when it has no data",
         R"({"bossName":"U","difficulty":"mythic","bossId":2902,"overlay":{"all":["A"],"dps":"B"}})",
         sheet(2902, "U", "mythic", {"A"})},
        {"bossId 0 keeps the requested id", R"({"data":{"bossId":0,"overlay":{"all":["A"]}}})",
         sheet(2902, "", "Mythic", {"A"})},
        {"a negative bossId keeps the requested id", R"({"data":{"bossId":-7,"overlay":{"all":["A"]}}})",
         sheet(2902, "", "Mythic", {"A"})},
        {"a fractional bossId keeps the requested id", R"({"data":{"bossId":2903.0,"overlay":{"all":["A"]}}})",
         sheet(2902, "", "Mythic", {"A"})},
        {"a text bossId keeps the requested id", R"({"data":{"bossId":"2903","overlay":{"all":["A"]}}})",
         sheet(2902, "", "Mythic", {"A"})},
        {"a bossId beyond 64 bits keeps the requested id",
         R"({"data":{"bossId":18446744073709551615,"overlay":{"all":["A"]}}})", sheet(2902, "", "Mythic", {"A"})},
        {"bossId is cut to its low 32 bits", R"({"data":{"bossId":4294970198,"overlay":{"all":["A"]}}})",
         sheet(2902, "", "Mythic", {"A"})},
        {"names other than strings are ignored",
         R"({"data":{"bossName":7,"difficulty":null,"overlay":{"all":["A"]}}})", sheet(2902, "", "Mythic", {"A"})},
    };
    Service s;
    for (const auto& c : cases) {
        s.reset();
        s.answer(kMythicFull, FakeService::json(200, c.body));
        auto answer = s.ask("Mythic");
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().full();
        EXPECT_EQ(describe(*answer), describe(c.expected)) << c.what;
        EXPECT_EQ(s.fake.requests().size(), 3u) << c.what;  // both overlay forms, then this one
    }
}

TEST(StrategyCheatSheet, AFullStrategyWithoutLinesIsNoSheet) {
    Service s;
    // These bodies are all valid JSON without a usable line, so each means "no sheet" and not an
    // error. The search still goes on to the last spelling, which is why all four paths are
    // expected.
    for (const std::string body : {R"({"data":null})", R"({"data":{"bossName":"U"}})", R"({"data":[1]})",
                                   R"({"data":{"overlay":["A"]}})", R"({"data":{"overlay":{"all":[" "]}}})", "[]"}) {
        s.reset();
        s.answer(kMythicFull, FakeService::json(200, body));
        auto answer = s.ask("Mythic");
        ASSERT_TRUE(answer) << body << ": " << answer.error().full();
        EXPECT_EQ(*answer, no_sheet(2902, "Mythic")) << body;
        EXPECT_EQ(s.paths(), kEveryMythicPath) << body;
    }
}

TEST(StrategyCheatSheet, AnEarlierFailureGivesWayToALaterSheet) {
    Service s;
    // The 500 is remembered while the search continues, and it is forgotten as soon as a later
    // candidate brings a sheet. That sheet names no difficulty, so it gets the spelling that was
    // answered, "mythic-keystone".
    s.answer(kMythicOverlay, FakeService::text(500, "boom"));
    s.answer(kKeystoneFull, FakeService::json(200, R"({"data":{"overlay":{"all":["A"]}}})"));
    auto answer = s.ask("Mythic");
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, sheet(2902, "", "mythic-keystone", {"A"}));
    EXPECT_EQ(s.paths(), kEveryMythicPath);
}

// Every failure reaches the caller with its own text when no sheet turned
// up; the last one wins, and a failed call leaves the cache as it was.
TEST(StrategyCheatSheet, FailuresGiveTheTextOfTheLastOne) {
    const std::string sheet_fields = R"("bossName":"U","difficulty":"m","hasSheet":true)";
    // Two similar messages are kept apart. This one, without a URL, is for an overlay body that
    // could be read as JSON but does not have the expected shape. "Response was not JSON: "
    // followed by the URL is for a body that could not be read.
    const std::string not_json = "Strategy overlay response was not JSON";
    // An answer of exactly `size` bytes: an overlay whose padding fills it up.
    auto padded_sheet = [&](std::size_t size) {
        std::string head = R"({"data":{"encounterId":2902,)" + sheet_fields + R"(,"all":["A"]},"pad":")";
        // The two bytes taken off are the closing quote and brace, so the whole text has exactly
        // the requested size. The size must be at least that of the head plus two, because the
        // unsigned subtraction would otherwise wrap round to a huge count.
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    constexpr std::size_t kCap = 8 * 1024 * 1024;
    struct Case {
        std::string what;
        std::function<void(Service&)> routes;
        // The expected message, from the service's base URL; empty when a
        // sheet is expected.
        std::function<std::string(const std::string&)> message;
    };
    auto overlay_answer = [&](FakeAnswer answer) {
        // The answer is copied into the returned lambda, because the temporary it was made from is
        // gone by the time the case runs.
        return [answer](Service& f) { f.answer(kMythicOverlay, answer); };
    };
    auto text = [](std::string t) { return [t](const std::string&) { return t; }; };
    // A 404 does not count as a failure, so a 500 on the first path is still the error reported
    // after three 404s. Of two real failures, the later one in the search order replaces the
    // earlier.
    const Case cases[] = {
        {"a 500 and then only 404s", overlay_answer(FakeService::text(500, "boom")),
         [](const std::string& base) {
             return "HTTP 500 Internal Server Error for " + base + std::string(kMythicOverlay) + ": boom";
         }},
        {"a 401 is an ordinary failure", overlay_answer(FakeService::json(401, R"({"error":"signed out"})")),
         [](const std::string& base) {
             return "HTTP 401 Unauthorized for " + base + std::string(kMythicOverlay) + R"(: {"error":"signed out"})";
         }},
        {"an error body that is not UTF-8", overlay_answer(FakeService::text(502, "bad \xFF gateway")),
         [](const std::string& base) {
             // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD and the message
             // stays valid text. The rest of the body is kept.
             return "HTTP 502 Bad Gateway for " + base + std::string(kMythicOverlay) + ": bad \uFFFD gateway";
         }},
        {"the last failure wins",
         [](Service& f) {
             f.answer(kMythicOverlay, FakeService::text(500, "first"));
             f.answer(kKeystoneFull, FakeService::text(503, "last"));
         },
         [](const std::string& base) {
             return "HTTP 503 Service Unavailable for " + base + std::string(kKeystoneFull) + ": last";
         }},
        {"a body that is not JSON", overlay_answer(FakeService::text(200, "<html>")),
         [](const std::string& base) { return "Response was not JSON: " + base + std::string(kMythicOverlay); }},
        {"trailing text", overlay_answer(FakeService::json(200, overlay_body(kSheet) + " x")),
         [](const std::string& base) { return "Response was not JSON: " + base + std::string(kMythicOverlay); }},
        {"a full strategy with a repeated member",
         [](Service& f) {
             f.answer(kMythicFull, FakeService::json(200, R"({"data":{"bossName":"a","bossName":"b"}})"));
         },
         [](const std::string& base) { return "Response was not JSON: " + base + std::string(kMythicFull); }},
        {"no data", overlay_answer(FakeService::json(200, R"({"ok":true})")), text(not_json)},
        {"data twice", overlay_answer(FakeService::json(200, R"({"data":)" + kSheet + R"(,"data":)" + kSheet + "}")),
         text(not_json)},
        {"a member twice in the sheet",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":2902,"encounterId":2902,)" +
                                                            sheet_fields + "}"))),
         text(not_json)},
        {"a required member missing",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":2902,"bossName":"U","difficulty":"m"})"))),
         text(not_json)},
        {"a fractional encounter id",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":2902.0,)" + sheet_fields + "}"))),
         text(not_json)},
        {"an encounter id beyond 32 bits",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":4294970198,)" + sheet_fields + "}"))),
         text(not_json)},
        {"a line that is not text",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":2902,)" + sheet_fields +
                                                            R"(,"tank":["a",5]})"))),
         text(not_json)},
        {"a list that is null",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":2902,)" + sheet_fields +
                                                            R"(,"tank":null})"))),
         text(not_json)},
        {"an array of two values", overlay_answer(FakeService::json(200, "[" + kSheet + "," + kSheet + "]")),
         text(not_json)},
        {"a sheet array of three members", overlay_answer(FakeService::json(200, overlay_body(R"([2902,"U","m"])"))),
         text(not_json)},
        {"a sheet for another encounter",
         overlay_answer(FakeService::json(200, overlay_body(R"({"encounterId":2903,)" + sheet_fields +
                                                            R"(,"all":["A"]})"))),
         text("Strategy overlay encounter mismatch: expected 2902, received 2903")},
        {"a full strategy for another encounter",
         [](Service& f) {
             // A negative bossId falls back to the requested 2902, so this answer passes the
             // encounter check and simply has no lines. The mismatch in the message therefore
             // comes from the next path, whose 2910 is refused although it has no overlay at all.
             f.answer(kMythicFull, FakeService::json(200, R"({"data":{"bossId":-2,"overlay":{}},)"
                                                                          R"("x":1})"));
             f.answer(kKeystoneFull, FakeService::json(200, R"({"data":{"bossId":2910}})"));
         },
         text("Strategy overlay encounter mismatch: expected 2902, received 2910")},
        {"a dropped connection", overlay_answer(FakeService::drop()),
         [](const std::string& base) { return "Request failed for " + base + std::string(kMythicOverlay); }},
        {"an answer of exactly 8 MiB is read", overlay_answer(FakeService::json(200, padded_sheet(kCap))),
         [](const std::string&) { return std::string(); }},
        {"an answer beyond 8 MiB is not", overlay_answer(FakeService::json(200, padded_sheet(kCap + 1))),
         [](const std::string& base) { return "Response was not JSON: " + base + std::string(kMythicOverlay); }},
        {"an error body beyond 8 MiB counts as empty",
         overlay_answer(FakeService::text(500, std::string(kCap + 1, 'x'))),
         [](const std::string& base) {
             return "HTTP 500 Internal Server Error for " + base + std::string(kMythicOverlay) + ": ";
         }},
        {"a 50 MB answer sent without its length",
         [](Service& f) {
             FakeAnswer answer = FakeService::json(200, "");
             // Fifty pieces of 1,000,000 blanks come to 50 MB, well over the limit of 8,388,608
             // bytes. Since no length is announced, the size can be noticed only by counting what
             // arrives.
             answer.chunks.assign(50, std::string(1'000'000, ' '));
             answer.announce_length = false;
             f.answer(kMythicOverlay, answer);
         },
         [](const std::string& base) { return "Response was not JSON: " + base + std::string(kMythicOverlay); }},
    };
    Service s;
    for (const auto& c : cases) {
        s.reset();
        c.routes(s);
        auto answer = s.ask("Mythic");
        // The base URL is known only once the fake is running, so a case holds a function that
        // builds its message and not the finished text.
        const std::string expected = c.message(s.fake.base_url());
        // An empty text marks the case that must succeed. It leaves the loop pass here, because
        // the checks below expect an empty cache and a repeated request, and neither holds after a
        // sheet has been stored.
        if (expected.empty()) {
            ASSERT_TRUE(answer) << c.what << ": " << answer.error().full();
            EXPECT_EQ(*answer, sheet(2902, "U", "m", {"A"})) << c.what;
            continue;
        }
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().message(), expected) << c.what;
        EXPECT_TRUE(s.source.cache->lock()->empty()) << c.what;
        const auto asked = s.fake.requests().size();
        // The routes are unchanged, so the second call must fail in the same way, and the higher
        // request count shows that it went to the service again.
        EXPECT_FALSE(s.ask("Mythic")) << c.what;
        EXPECT_GT(s.fake.requests().size(), asked) << c.what << ": a failure is not cached";
    }
}

// The client's time-out before the answer is a request failure; once the
// status has arrived, a body cut off by it is a body that cannot be read.
TEST(StrategyCheatSheet, ATimeOutFailsTheRequestOrLeavesTheBodyUnread) {
    struct Case {
        std::string what;
        FakeAnswer answer;
        std::string prefix;
    };
    FakeAnswer stalled_body = FakeService::json(200, "");
    // Joined together, the two pieces form a complete and valid sheet. The first leaves at once
    // and the second 30 s later, so it is the client's 8 s limit that fails the case and not the
    // content.
    stalled_body.chunks = {R"({"data":)", kSheet + "}"};
    stalled_body.chunk_pause = 30s;
    FakeAnswer stalled_error = stalled_body;
    stalled_error.status = 500;
    const Case cases[] = {
        {"no answer in time", FakeService::delayed(FakeService::json(200, overlay_body(kSheet)), 30s),
         "Request failed for "},
        {"a success whose body stalls", stalled_body, "Response was not JSON: "},
        {"an error whose body stalls", stalled_error, "HTTP 500 Internal Server Error for "},
    };
    // The time-out must leave room on a loaded machine (sanitizers, parallel
    // builds) for the quick answers of the other candidates and for the first
    // piece of a stalled body; the stalls last far longer.
    Service s(8s);
    for (const auto& c : cases) {
        s.reset();
        s.answer(kMythicOverlay, c.answer);
        auto answer = s.ask("Mythic");
        ASSERT_FALSE(answer) << c.what;
        // rfind with position 0 matches only at the start of the text, so this is a starts-with
        // check. What follows the URL is left open. The other paths give 404s, which do not
        // replace the failure of the first.
        EXPECT_EQ(answer.error().message().rfind(c.prefix + s.url(kMythicOverlay), 0), 0u)
            << c.what << ": " << answer.error().message();
    }
}

// Calls on many threads at once share one cache: each gets its sheet, and
// every encounter ends with one entry.
TEST(StrategyCheatSheet, CallsAtTheSameTimeShareTheCache) {
    Service s;
    // One route serves all encounters, which works because an encounterId of 0 passes the
    // encounter check whatever was asked for. It has to win over the catch-all from the Service
    // constructor, which would answer 404.
    s.fake.on_regex("GET", "/api/strategies/[0-9]+/Mythic/overlay",
                    FakeService::json(200, overlay_body(R"({"encounterId":0,"bossName":"","difficulty":"m",)"
                                                        R"("hasSheet":true,"all":["A"]})")));
    std::vector<std::thread> threads;
    std::atomic<int> sheets{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Eight threads make three calls each, 24 in all. The ids run from 2900 to 2903:
                // thread 0 asks for 2900, 2901 and 2902, while thread 3 starts at 2903 and wraps
                // round to 2900. Different threads therefore meet on the same key, and four
                // entries remain.
                auto answer = s.ask("Mythic", 2900 + (t + round) % 4);
                if (answer && *answer == sheet(0, "", "m", {"A"})) ++sheets;
            }
        });
    }
    // The joins come before the counts are read, and also before s leaves scope, since the threads
    // use it by reference.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sheets.load(), 24);
    EXPECT_EQ(s.source.cache->lock()->size(), 4u);
}

// The command as the overlay calls it, on the client and cache of AppState.
class StrategyOverlayCommand : public ::testing::Test {
protected:
    StrategyOverlayCommand() {
        // A lambda and not a single object, so that the two calls below give the client two
        // separate token slots.
        auto token = [] { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); };
        app.state().api = make_shared_ranked<api::ApiClient>(LockRank::Api, token(), token(),
                                                             api::build_api_http_clients().value(), std::nullopt);
        // The client is signed in on purpose. The command has to leave this token off its
        // requests, and that could not be seen with a client that had none.
        app.state().api->lock()->set_access_token("signed-in");
        coaching::register_strategy_commands(app.table(), clock);
    }

    // Declared before app and therefore destroyed after it, so the clock outlives the command
    // table it was registered with. The constructor body runs once all members exist, which means
    // the origin already points at the fake when the client is built.
    ManualClock clock;
    FakeService service;
    test::ScopedEnv base{"BRINDLEX_API_BASE_URL", service.base_url()};
    test::CommandFixture app;
};

TEST_F(StrategyOverlayCommand, AnswersTheSheetInItsFieldOrderFromTheSharedCache) {
    service.on("GET", std::string(kMythicOverlay), FakeService::json(200, overlay_body(kSheet)));
    auto answer = app.call("get_strategy_overlay", Json{{"encounterId", 2902}, {"difficulty", "Mythic"}});
    ASSERT_TRUE(answer) << to_json_compact(answer.error());
    // The comparison is made on text, so it fixes the order of the members as well as their
    // values. Healer and dps were not in the service's answer and must still appear as empty
    // lists.
    EXPECT_EQ(to_json_compact(*answer),
              R"({"encounterId":2902,"bossName":"Ulgrax","difficulty":"mythic","hasSheet":true,)"
              R"("all":["Soak the pools"],"tank":["Swap at 3 stacks"],"healer":[],"dps":[]})");
    EXPECT_EQ(service.requests()[0].header_count("Authorization"), 0u);

    // Every copy of the client shares the cache: the entry is there.
    const api::ApiClient copy = *app.state().api->lock();
    EXPECT_EQ(copy.strategy_cache()->lock()->count("2902:mythic"), 1u);

    // A blank difficulty needs no request, so the id is passed back unchecked, even a negative
    // one, and the blank comes back as written. The request count below is still the one from the
    // first call.
    auto blank = app.call("get_strategy_overlay", Json{{"encounterId", -4}, {"difficulty", " "}});
    ASSERT_TRUE(blank);
    EXPECT_EQ(to_json_compact(*blank),
              R"({"encounterId":-4,"bossName":"","difficulty":" ","hasSheet":false,"all":[],"tank":[],"healer":[],)"
              R"("dps":[]})");
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(StrategyOverlayCommand, FailuresAnswerTheirMessage) {
    // The other three paths have no route and must not hide this failure. The search still visits
    // all four, and those are the four requests counted at the end of the test.
    service.on("GET", std::string(kMythicOverlay), FakeService::text(500, "boom"));
    auto failed = app.call("get_strategy_overlay", Json{{"encounterId", 2902}, {"difficulty", "Mythic"}});
    ASSERT_FALSE(failed);
    // The error is a plain JSON string holding the message, with no object around it, so the
    // overlay receives the text itself.
    EXPECT_EQ(failed.error(),
              Json("HTTP 500 Internal Server Error for " + service.base_url() + std::string(kMythicOverlay) + ": boom"));

    struct Case {
        Json args;
        std::string message;
    };
    // Arguments are checked before the lookup starts, and the message names the first one that is
    // absent or of the wrong type. A fractional id is refused instead of rounded, and null does
    // not count as an empty difficulty.
    const Case cases[] = {
        {Json{{"difficulty", "Mythic"}},
         "invalid args `encounterId` for command `get_strategy_overlay`: command get_strategy_overlay missing required "
         "key encounterId"},
        {Json{{"encounterId", 2902}},
         "invalid args `difficulty` for command `get_strategy_overlay`: command get_strategy_overlay missing required "
         "key difficulty"},
        {Json{{"encounterId", 2902.5}, {"difficulty", "Mythic"}},
         "invalid args `encounterId` for command `get_strategy_overlay`: invalid type: floating point `2902.5`, "
         "expected i32"},
        {Json{{"encounterId", 2902}, {"difficulty", nullptr}},
         "invalid args `difficulty` for command `get_strategy_overlay`: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = app.call("get_strategy_overlay", c.args);
        ASSERT_FALSE(answer) << to_json_compact(c.args);
        EXPECT_EQ(answer.error(), Json(c.message)) << to_json_compact(c.args);
    }
    EXPECT_EQ(service.requests().size(), 4u);  // the arguments were refused before any request
}
