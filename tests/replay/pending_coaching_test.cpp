/*
 * Tests how pending coaching is stored and then tied to a recording: the file paths made from a
 * session id and an encounter index, the loading of such a file, and the binding of a record to
 * the fight its review names. The path tests compare paths without making files, while the loading
 * test writes small files to a temporary folder. The binding both checks and changes the record it
 * is given, so its test looks at the record afterwards too.
 */
#include "replay/pending_coaching.hpp"

#include <gtest/gtest.h>

#include "replay/recording_paths.hpp"
#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {

using namespace test;

TEST(PendingCoaching, PathsOfSafeSessionIdsOnly) {
    const std::filesystem::path root = "/lib";
    EXPECT_EQ(*pending_coaching_path(root, "abc", 3), "/lib/coaching-pending/abc-3.json");
    EXPECT_EQ(*deleted_coaching_marker_path(root, "abc", 3), "/lib/coaching-pending/abc-3.deleted");
    EXPECT_EQ(*pending_coaching_path(root, "abc", -1), "/lib/coaching-pending/abc--1.json");
    EXPECT_TRUE(pending_coaching_path(root, std::string(1000, 'a'), 0));
    // A slash would add a folder level and a dot could alter the extension; such ids get an error
    // in place of a path. Length is no ground for refusal, as the 1000 letters above show.
    for (const char* unsafe : {"", "a b", "a.b", "a/b", "é"}) {
        SCOPED_TRACE(unsafe);
        EXPECT_EQ(pending_coaching_path(root, unsafe, 0).error().message(),
                  "live session identity is not safe for local coaching storage");
        EXPECT_FALSE(deleted_coaching_marker_path(root, unsafe, 0));
    }
}

TEST(PendingCoaching, LoadsOrSaysWhyNot) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        std::string error;
    };
    // An unknown member is ignored, but a repeated key is refused rather than settled by picking
    // one value. A missing file has its own message, apart from the unreadable ones.
    const Case cases[] = {
        {"missing file", nullptr, "pending replay coaching not found"},
        {"only the identity", R"({"sessionId":"s","encounterIdx":2,"other":1})", ""},
        {"no index", R"({"sessionId":"s"})", "pending replay coaching is unreadable"},
        {"repeated key", R"({"sessionId":"s","sessionId":"t","encounterIdx":2})", "pending replay coaching is unreadable"},
        {"trailing text", R"({"sessionId":"s","encounterIdx":2} x)", "pending replay coaching is unreadable"},
        {"null review", R"({"sessionId":"s","encounterIdx":2,"moments":[],"review":null})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / (std::string(c.name) + ".json");
        if (c.text != nullptr) write_text(path, c.text);
        const auto loaded = load_pending_coaching(path);
        expect_outcome(loaded, c.error);
        // Absent moments and an empty list load alike, as do an absent and a null review.
        if (loaded) {
            EXPECT_EQ(loaded->session_id, "s");
            EXPECT_TRUE(loaded->moments.empty());
            EXPECT_FALSE(loaded->review);
        }
    }
}

TEST(PendingCoaching, BindsTheRecordToTheReviewsFight) {
    struct Case {
        const char* name;
        std::optional<std::string> bound;
        std::optional<std::string> review_fight;
        std::string error;
        std::optional<std::string> after;
    };
    const std::string canonical = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    // UUIDs are compared by value and stored in lower case with hyphens, so a matching urn:uuid
    // form is rewritten too. A blank review fight counts as none and leaves the record alone.
    const Case cases[] = {
        {"no fight yet, capitals", std::nullopt, "7D444840-9DC0-11D1-B245-5FFDCE74FAD2", "", canonical},
        {"no fight yet, braces", std::nullopt, "{7d444840-9dc0-11d1-b245-5ffdce74fad2}", "", canonical},
        {"same fight in another form", "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2", canonical, "", canonical},
        {"another fight", canonical, "f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "recording is already bound to a different fight",
         canonical},
        {"bound to a text that is no UUID", "fight-1", canonical, "recording is already bound to a different fight", "fight-1"},
        {"review fight not a UUID", std::nullopt, "fight-1", "replay coaching fightId is not a UUID", std::nullopt},
        {"blank review fight", canonical, " ", "", canonical},
        {"no review fight", "x", std::nullopt, "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRecord record;
        record.manifest.fight_id = c.bound;
        CoachingReview review;
        review.fight_id = c.review_fight;
        expect_outcome(check_coaching_fight_binding(record, review), c.error);
        // Checked after refusals as well: a refused binding must leave the old fight in place.
        EXPECT_EQ(record.manifest.fight_id, c.after);
    }
    RecordingRecord record;
    EXPECT_TRUE(check_coaching_fight_binding(record, std::nullopt));
}

}  // namespace
}  // namespace brindlex::replay
