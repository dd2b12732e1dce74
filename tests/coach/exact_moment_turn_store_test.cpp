/*
 * Checks the file of turn receipts: what the reader accepts, how receipts are listed, pruned,
 * reserved, released and updated, and how a signed-in user becomes the owner fingerprint a receipt
 * carries. A turn's path is a reservation, which writes it as "submitting", then either a saved
 * view, which moves its status on, or a release, which undoes the reservation. "submitting",
 * "queued", "processing" and "dispatchUnresolved" count as open and "completed", "failed" and
 * "evidenceUnavailable" as settled; an owner may have one open receipt per pull. Most tests write
 * a starting file, call the store with an explicit time, and compare the receipts or the raw text
 * afterwards.
 */
#include "coach/exact_moment_turn_store.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "exact_moment_test_support.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;

// The clock of these tests. The store takes the time as an argument, so ages and limits can be
// tested to the millisecond without waiting.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
// The reader accepts a fingerprint in lower-case hex at full length, so the owners are real
// digests and not short labels. The first is also the answer the owner test at the end expects for
// "user-7".
const std::string kExactMomentTurnStoreOwner = sha256_hex("user-7");
const std::string kOtherOwner = sha256_hex("user-8");

// Pads n to the 12 digits of the last group, so the id stays in canonical UUID form: 5 gives
// "00000000-0000-4000-8000-000000000005". Ids of n below 100 differ in their last two characters,
// which the ordering test relies on.
std::string turn_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// A receipt of pull 7 (or of `recording`) by `owner`.
StoredTurn receipt(int n, std::string status = "completed", std::int64_t updated = kNow - 1000,
                   std::string owner = kExactMomentTurnStoreOwner, std::string recording = test::kMomentId) {
    // With its defaults this is a settled receipt updated at kNow - 1000 and created at kNow -
    // 1500. Creation is derived from the update, so whatever update time a test passes, the
    // receipt keeps the rule that it is not updated before it was created.
    StoredTurn t;
    t.owner_fingerprint = std::move(owner);
    t.client_turn_id = turn_id(n);
    t.recording_id = std::move(recording);
    t.session_id = test::kSession;
    t.encounter_idx = 7;
    t.anchor = ExactMomentCoachAnchor{test::kAskedMoment, std::string(test::kActor)};
    t.created_utc_ms = updated - 500;
    t.updated_utc_ms = updated;
    t.last_status = std::move(status);
    return t;
}

// The part of a receipt that must stay the same for the life of a turn. Status and times are left
// out because they change, and the owner because the store's functions take it as a separate
// argument.
StoredTurnIdentity identity_of(const StoredTurn& t) {
    return StoredTurnIdentity{t.client_turn_id, t.recording_id, t.session_id, t.encounter_idx, t.anchor};
}

// A view of receipt `n` at `status`.
ExactMomentCoachTurnView view_of(int n, ExactMomentTurnStatus status) {
    // Session, encounter and anchor match those of receipt(n), so saving this view on that receipt
    // passes the identity check. Tests that want a refusal change one of these fields afterwards.
    ExactMomentCoachTurnView v;
    v.schema_version = 1;
    v.client_turn_id = turn_id(n);
    v.session_id = test::kSession;
    v.encounter_idx = 7;
    v.status = status;
    v.anchor = ExactMomentCoachAnchor{test::kAskedMoment, std::string(test::kActor)};
    return v;
}

// Gives each test its own store path. The folder is named but not created here, which lets the
// tests check that reading leaves it absent and that the first reservation makes it.
class TurnStoreTest : public ::testing::Test {
protected:
    // Writes the file directly and not through the store's operations, so the receipts land in the
    // given order, without pruning or checks.
    void write_store(const std::vector<StoredTurn>& turns) {
        replay::test::write_text(path, to_json_compact(stored_turns_json(StoredTurns{1, turns})));
    }
    void write_json(const Json& doc) { replay::test::write_text(path, to_json_compact(doc)); }
    // A path that cannot be read gives a fixed text, so comparing the file before and after a call
    // also works when there is no file.
    std::string file() { return read_file(path).value_or("(no file)"); }
    // Returns the receipts in file order, unpruned, which the tests use to check the order
    // written. It reads at kNow even after writes at kNow + 30; those pass because updates up to
    // five minutes ahead are allowed.
    std::vector<StoredTurn> stored() {
        auto read = read_stored_turns(path, kNow);
        // The message is evaluated only when the expectation fails, so a good read does not touch
        // error().
        EXPECT_TRUE(read) << read.error().message();
        return read ? read->turns : std::vector<StoredTurn>{};
    }
    Result<std::vector<ExactMomentCoachTurnSummary>> list(std::int64_t now = kNow, const std::string& owner = kExactMomentTurnStoreOwner) {
        return list_turns_task(folder, owner, test::kMomentId, test::kSession, 7, now);
    }

    // Members are initialized in the order they are declared, and each path is built from the one
    // before, so these three lines must keep their order.
    TempDir dir{"brx-turns"};
    fs::path folder = dir.path() / "recordings";
    fs::path path = folder / ".exact-moment-coach-turns-v1.state";
};

TEST_F(TurnStoreTest, TheFileIsCompactAndReadsBackWhole) {
    const StoredTurn t = receipt(1, "queued");
    write_store({t});
    // Pins the exact bytes, key order included. The times follow from receipt(): updated
    // 1750000000000 - 1000 = 1749999999000, created 500 ms before that, 1749999998500.
    EXPECT_EQ(file(),
              R"({"schemaVersion":1,"turns":[{"schemaVersion":1,"ownerFingerprint":")" + kExactMomentTurnStoreOwner +
                  R"(","clientTurnId":"00000000-0000-4000-8000-000000000001","recordingId":"pull-7","sessionId":"live-8f3a",)"
                  R"("encounterIdx":7,"anchor":{"fightTimeMs":5000,"actorGuid":"Creature-0-3019-2657-1234-000012AB34"},)"
                  R"("createdUtcMs":1749999998500,"updatedUtcMs":1749999999000,"lastStatus":"queued"}]})");
    EXPECT_EQ(stored(), std::vector<StoredTurn>{t});
}

// Every way a file is refused, one small file each; a refused file is never
// replaced by the reader.
TEST_F(TurnStoreTest, ReadRefusals) {
    // Three kinds of refusal: the path could not be read at all; the content is not a document of
    // the expected shape and size; or it parses but breaks a rule on its values, such as a schema
    // number, an id or the number of receipts.
    const std::string kCouldNotRead = "Saved Vuruv Uzadez Ivira turns could not be read.";
    const std::string kUnreadable = "Saved Vuruv Uzadez Ivira turns are unreadable.";
    const std::string kIdentity = "Saved Vuruv Uzadez Ivira turns failed identity validation.";
    // One open and one settled receipt of the same pull are valid together, so a case built from
    // this document fails because of its one change and nothing else.
    const Json good = stored_turns_json(StoredTurns{1, {receipt(1, "processing"), receipt(2)}});
    // Builds a writer that replaces the member at a JSON pointer, or removes it when the value is
    // nullopt. The inner lambda captures by copy because it runs later, from the case table, when
    // pointer and value are gone.
    auto with = [&](const std::string& pointer, std::optional<Json> value) {
        return [=](const fs::path& p) {
            replay::test::write_text(p, to_json_compact(replay::test::with_member(good, pointer, value)));
        };
    };
    auto text = [](std::string t) { return [t](const fs::path& p) { replay::test::write_text(p, t); }; };
    auto turns = [](std::vector<StoredTurn> list) {
        return [list](const fs::path& p) {
            replay::test::write_text(p, to_json_compact(stored_turns_json(StoredTurns{1, list})));
        };
    };
    // Applies one change to an open receipt placed beside a valid settled one. It goes through the
    // typed structs, so the JSON keeps its right shape and the refusal has to come from the check
    // of the values.
    auto changed = [&](std::function<void(StoredTurn&)> change) {
        StoredTurn t = receipt(3, "queued");
        change(t);
        return turns({receipt(1), t});
    };
    // The size cases fill this text up with spaces, which are allowed after the document, to
    // exactly 131,072 bytes (accepted) and 131,073 (refused). The content is the same in both, so
    // the length alone decides. A trailing "x" is refused at any length.
    const std::string padded = to_json_compact(good);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"Missing", [](const fs::path&) {}, ""},
        {"AFolder", [](const fs::path& p) { fs::create_directories(p); }, kUnreadable},
        {"UnderAFile",
         [](const fs::path& p) {
             // Puts a plain file where the folder should be. The path then fails for a reason
             // other than being absent, which must be reported as an error and not taken for an
             // empty store, as a missing file is.
             fs::remove_all(p.parent_path());
             replay::test::write_text(p.parent_path(), "not a folder");
         },
         kCouldNotRead},
        {"AtTheSizeLimit", text(padded + std::string(131'072 - padded.size(), ' ')), ""},
        {"OneByteOver", text(padded + std::string(131'073 - padded.size(), ' ')), kUnreadable},
        {"Malformed", text(R"({"schemaVersion":1,"turns":[)"), kUnreadable},
        {"TrailingText", text(padded + "x"), kUnreadable},
        {"UnknownKeyInAReceipt", with("/turns/0/note", "hi"), kUnreadable},
        {"MissingKeyInAReceipt", with("/turns/1/lastStatus", std::nullopt), kUnreadable},
        {"RepeatedKey", text(R"({"schemaVersion":1,"schemaVersion":1,"turns":[]})"), kUnreadable},
        {"NullActorIsNone", with("/turns/0/anchor/actorGuid", nullptr), ""},
        {"SchemaTwo", with("/schemaVersion", 2), kIdentity},
        {"ReceiptSchemaTwo", changed([](auto& t) { t.schema_version = 2; }), kIdentity},
        {"UpperCaseFingerprint", changed([](auto& t) {
             // Digits stay as they are; the letters a to f of the digest change case, which is
             // enough for a refusal. The cast to unsigned char is needed because toupper is
             // undefined for negative values other than EOF.
             for (char& c : t.owner_fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }),
         kIdentity},
        {"ShortFingerprint", changed([](auto& t) { t.owner_fingerprint.pop_back(); }), kIdentity},
        {"NonCanonicalTurnId", changed([](auto& t) { t.client_turn_id = "{" + t.client_turn_id + "}"; }), kIdentity},
        {"UnsafeRecordingId", changed([](auto& t) { t.recording_id = "pull 7"; }), kIdentity},
        {"UnsafeSessionId", changed([](auto& t) { t.session_id = "live/8f3a"; }), kIdentity},
        {"Encounter999", changed([](auto& t) { t.encounter_idx = 999; }), ""},
        {"Encounter1000", changed([](auto& t) { t.encounter_idx = 1000; }), kIdentity},
        {"ActorWithAnUnderscore", changed([](auto& t) { t.anchor.actor_guid = "Creature_0"; }), kIdentity},
        {"CreatedAtZero", changed([](auto& t) { t.created_utc_ms = 0; }), kIdentity},
        {"UpdatedBeforeCreated", changed([](auto& t) { t.updated_utc_ms = t.created_utc_ms - 1; }), kIdentity},
        {"UpdatedFiveMinutesAhead",
         changed([](auto& t) { t.updated_utc_ms = kNow + kStoredTurnFutureAllowanceMs; }), ""},
        {"UpdatedFurtherAhead",
         changed([](auto& t) { t.updated_utc_ms = kNow + kStoredTurnFutureAllowanceMs + 1; }), kIdentity},
        {"UnknownStatus", changed([](auto& t) { t.last_status = "Queued"; }), kIdentity},
        {"SubmittingIsKnown", changed([](auto& t) { t.last_status = "submitting"; }), ""},
        {"RepeatedTurnId", turns({receipt(1), receipt(1, "failed")}), kIdentity},
        {"TwoOpenReceiptsOfOnePull", turns({receipt(1, "queued"), receipt(2, "dispatchUnresolved")}), kIdentity},
        {"TwoSettledReceiptsOfOnePull", turns({receipt(1, "completed"), receipt(2, "evidenceUnavailable")}), ""},
        {"OpenReceiptsOfTwoOwners", turns({receipt(1, "queued"), receipt(2, "queued", kNow, kOtherOwner)}), ""},
        {"OpenReceiptsOfTwoPulls",
         turns({receipt(1, "queued"), receipt(2, "queued", kNow, kExactMomentTurnStoreOwner, "pull-8")}), ""},
        {"FortyNineReceipts",
         [&](const fs::path& p) {
             // The ids differ and all 49 receipts are settled, so neither the repeated-id rule nor
             // the one-open-receipt rule applies. What is left to refuse is the count, one above
             // the 48 a file may hold.
             std::vector<StoredTurn> list;
             for (int n = 0; n < 49; ++n) list.push_back(receipt(n));
             turns(list)(p);
         },
         kIdentity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder. remove_all also clears the plain file that
        // "UnderAFile" leaves under the folder's name, which would otherwise make
        // create_directories fail.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make(path);
        const std::string before = file();
        const auto read = read_stored_turns(path, kNow);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.name << ": " << read.error().message();
        } else {
            // An assertion and not an expectation, since the next line calls error(), which needs
            // a failed result.
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message(), c.error) << c.name;
            // Every operation fails the same way and writes nothing.
            const auto listed = list();
            ASSERT_FALSE(listed) << c.name;
            EXPECT_EQ(listed.error().message(), c.error) << c.name;
            EXPECT_EQ(file(), before) << c.name;
        }
    }
    fs::remove_all(folder);
    // With no folder at all, listing succeeds with an empty list.
    EXPECT_EQ(list()->size(), 0u);
    EXPECT_FALSE(fs::exists(folder)) << "reading creates nothing";
}

// 90 days to the millisecond; open receipts first, then the newest; 48 kept;
// the file is rewritten only when the read dropped something.
TEST_F(TurnStoreTest, PruneAndOrder) {
    const std::int64_t ninety_days = 90 * kDay;
    // Receipt 2 was updated exactly 90 days ago and is still kept at kNow. It was created 500 ms
    // earlier still, so the age counts from the update. Receipt 3 is older than 4 and 1 but open,
    // so the expected order is 3, 4, 1, 2.
    write_store({receipt(1, "completed", kNow - 3000), receipt(2, "completed", kNow - ninety_days),
                 receipt(3, "processing", kNow - 5000), receipt(4, "failed", kNow - 2000)});
    const std::string unsorted = file();
    auto ids = [](const std::vector<ExactMomentCoachTurnSummary>& list) {
        std::vector<std::string> out;
        // A turn id has 36 characters, so position 34 leaves the last two digits, "03" for receipt
        // 3.
        for (const auto& s : list) out.push_back(s.client_turn_id.substr(34));
        return out;
    };
    auto listed = list();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"03", "04", "01", "02"}));
    EXPECT_TRUE((*listed)[0].blocks_new_turn);
    EXPECT_FALSE((*listed)[1].blocks_new_turn);
    EXPECT_EQ(file(), unsorted) << "nothing dropped, nothing written";

    // One millisecond later receipt 2 is past the 90 days. Dropping it makes the listing write the
    // file back, now in sorted order: 3, 4, 1.
    listed = list(kNow + 1);
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"03", "04", "01"}));
    const auto kept = stored();
    ASSERT_EQ(kept.size(), 3u) << "written back without the aged receipt";
    EXPECT_EQ(kept[0].client_turn_id, turn_id(3));
    EXPECT_EQ(kept[2].client_turn_id, turn_id(1));

    // Of 48 kept, open receipts win over newer settled ones.
    std::vector<StoredTurn> many;
    // Each of the 50 has its own pull, and they belong to two owners, so the limit of 48 is seen
    // to count the whole store. Updates run from kNow - 100 for receipt 0 to kNow - 51 for receipt
    // 49, so a higher number is newer.
    for (int n = 0; n < 50; ++n) many.push_back(receipt(n, "completed", kNow - 100 + n, n < 25 ? kExactMomentTurnStoreOwner : kOtherOwner, fmt::format("pull-{}", n)));
    many[0].last_status = "queued";
    StoredTurns store{1, many};
    // Receipt 0 is the oldest but open, so it comes first; the 47 places left go to 49 down to 3,
    // and 1 and 2 are dropped. The result says whether something was dropped, so a second call on
    // the same store returns false.
    EXPECT_TRUE(prune_stored_turns(store, kNow));
    ASSERT_EQ(store.turns.size(), 48u);
    EXPECT_EQ(store.turns.front().client_turn_id, turn_id(0));
    EXPECT_EQ(store.turns[1].client_turn_id, turn_id(49));
    EXPECT_EQ(store.turns.back().client_turn_id, turn_id(3)) << "the two oldest settled receipts went";
    EXPECT_FALSE(prune_stored_turns(store, kNow));
}

TEST_F(TurnStoreTest, Reservations) {
    const StoredTurn mine = receipt(5, "submitting", kNow);
    // The first reservation makes the folder and the file.
    ASSERT_FALSE(fs::exists(folder));
    auto reserved = reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(mine), kNow);
    ASSERT_TRUE(reserved) << reserved.error().message();
    EXPECT_FALSE(reserved->blocked_by);
    StoredTurn expected = mine;
    // A new reservation sets both times to the given now, while receipt() puts the creation 500 ms
    // earlier, so the expected value is corrected here.
    expected.created_utc_ms = kNow;
    EXPECT_EQ(stored(), std::vector<StoredTurn>{expected});
    EXPECT_EQ(fs::directory_iterator(folder)->path(), path) << "no staging file is left";

    // A new turn of the same pull is blocked by it; nothing is written.
    const std::string before = file();
    const StoredTurn next = receipt(6, "submitting", kNow);
    // Being blocked is a successful result that carries a summary of the receipt in the way, not
    // an error. Callers have to check blocked_by before they take the turn as reserved.
    reserved = reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(next), kNow + 10);
    ASSERT_TRUE(reserved);
    ASSERT_TRUE(reserved->blocked_by);
    EXPECT_EQ(*reserved->blocked_by, summary_of(expected));
    EXPECT_EQ(to_json_compact(exact_moment_turn_summary_json(*reserved->blocked_by)),
              R"({"schemaVersion":1,"clientTurnId":"00000000-0000-4000-8000-000000000005","recordingId":"pull-7",)"
              R"("anchor":{"fightTimeMs":5000,"actorGuid":"Creature-0-3019-2657-1234-000012AB34"},)"
              R"("lastStatus":"submitting","updatedUtcMs":1750000000000,"blocksNewTurn":true})");
    EXPECT_EQ(file(), before);
    // Its release changes nothing either.
    ASSERT_TRUE(release_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(next), *reserved, kNow + 10));
    EXPECT_EQ(file(), before);
    // Another owner's open receipt does not block; released, it is gone.
    reserved = reserve_turn_receipt_task(folder, kOtherOwner, identity_of(next), kNow);
    ASSERT_TRUE(reserved);
    EXPECT_FALSE(reserved->blocked_by);
    EXPECT_EQ(stored().size(), 2u);
    ASSERT_TRUE(release_turn_receipt_task(folder, kOtherOwner, identity_of(next), *reserved, kNow));
    EXPECT_EQ(stored(), std::vector<StoredTurn>{expected});

    // The same identity again is refreshed to "submitting".
    ASSERT_TRUE(save_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7", view_of(5, ExactMomentTurnStatus::Queued), kNow + 20));
    EXPECT_EQ(stored()[0].last_status, "queued");
    ASSERT_TRUE(reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(mine), kNow + 30));
    EXPECT_EQ(stored()[0].last_status, "submitting");
    EXPECT_EQ(stored()[0].updated_utc_ms, kNow + 30);
    EXPECT_EQ(stored()[0].created_utc_ms, kNow);

    // The same turn id with another anchor, or of another owner, is refused.
    StoredTurnIdentity moved = identity_of(mine);
    // Dropping the actor is enough to make this another question under a used id. An id belongs to
    // one owner and one identity across the whole file, so the second call fails too although its
    // identity matches.
    moved.anchor.actor_guid.reset();
    const std::string kMismatch = "Saved Vuruv Uzadez Ivira turn identity does not match.";
    EXPECT_EQ(reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, moved, kNow + 40).error().message(), kMismatch);
    EXPECT_EQ(reserve_turn_receipt_task(folder, kOtherOwner, identity_of(mine), kNow + 40).error().message(),
              kMismatch);
}

// A reservation given back after the service did not create the turn: a
// receipt it made goes, one it refreshed is as it was, and a receipt that
// moved on since (a view saved on it) stays.
TEST_F(TurnStoreTest, AReleaseGivesTheReservationBack) {
    struct Case {
        const char* name;
        std::vector<StoredTurn> before;
        // Runs between the reservation and its release, in place of whatever happens to the
        // receipt while the service is being asked.
        std::function<void()> meanwhile;
        std::function<std::vector<StoredTurn>(const std::vector<StoredTurn>& reserved)> after;
    };
    const StoredTurn settled = receipt(5, "completed", kNow - 1000);
    const StoredTurn other = receipt(9, "completed", kNow - 2000);
    const Case cases[] = {
        {"a new receipt goes", {other}, [] {}, [&](const auto&) { return std::vector<StoredTurn>{other}; }},
        {"a refreshed receipt is as it was", {settled, other}, [] {},
         [&](const auto&) { return std::vector<StoredTurn>{settled, other}; }},
        {"a receipt a view was saved on stays",
         {other},
         [&] {
             // ASSERT_TRUE returns from the enclosing function, here the lambda, which therefore
             // has to return void. A failure is recorded, but the test itself goes on.
             ASSERT_TRUE(save_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7",
                                           view_of(5, ExactMomentTurnStatus::Queued), kNow + 10));
         },
         [](const auto&) {
             auto kept = receipt(5, "queued", kNow + 10);
             // The view's save set the update to kNow + 10, but the creation stays at the time of
             // the reservation, not the 500 ms before the update that receipt() assumes.
             kept.created_utc_ms = kNow;
             return std::vector<StoredTurn>{kept, receipt(9, "completed", kNow - 2000)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_store(c.before);
        const auto reserved = reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), kNow);
        ASSERT_TRUE(reserved) << reserved.error().message();
        ASSERT_FALSE(reserved->blocked_by);
        // Open receipts sort first, so the reserved one is at the front whatever else the file
        // holds.
        EXPECT_EQ(stored()[0].last_status, "submitting");
        c.meanwhile();
        ASSERT_TRUE(release_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), *reserved,
                                              kNow + 20));
        EXPECT_EQ(stored(), c.after(c.before));
        for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path(), path) << "no staging file";
    }
}

// One turn reserved twice (a double click submits it twice): a release
// while the other reservation is still held leaves the receipt to it; the
// last release gives it back as it was before the first reservation,
// whichever of the two is released first.
TEST_F(TurnStoreTest, AReleaseLeavesTheReceiptToAnotherHeldReservationOfTheTurn) {
    const StoredTurn settled = receipt(5, "completed", kNow - 1000);
    const StoredTurn other = receipt(9, "completed", kNow - 2000);
    // Both release orders, each with the turn new to the file and with an older settled receipt of
    // it. The second reservation finds the receipt already "submitting", so putting back what that
    // one found would not restore the state the test expects in the end.
    for (const bool first_released_first : {true, false}) {
        for (const auto& before : {std::vector<StoredTurn>{other}, std::vector<StoredTurn>{settled, other}}) {
            SCOPED_TRACE(::testing::Message() << before.size() << " receipts before, first released first: "
                                              << first_released_first);
            write_store(before);
            const auto first = reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), kNow);
            const auto second =
                reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), kNow + 10);
            ASSERT_TRUE(first && second);
            // An open receipt blocks other turns of its pull, not its own, so the second
            // reservation goes through as a refresh.
            ASSERT_FALSE(first->blocked_by || second->blocked_by);
            const auto& released = first_released_first ? *first : *second;
            const auto& held = first_released_first ? *second : *first;
            // Taken after both reservations, so it holds the "submitting" receipt with the later
            // update time, kNow + 10. The first release must leave exactly this.
            const auto reserved = stored();
            ASSERT_TRUE(release_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), released,
                                                  kNow + 20));
            EXPECT_EQ(stored(), reserved) << "the other reservation keeps the receipt";
            ASSERT_TRUE(
                release_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), held, kNow + 30));
            EXPECT_EQ(stored(), before);
        }
    }
    // A reservation dropped without a release (its submit went on past its
    // create, whose turn the service may hold) keeps the receipt, also when
    // the other reservation of the turn is released after it.
    write_store({other});
    auto kept = reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), kNow);
    const auto failed = reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), kNow + 10);
    ASSERT_TRUE(kept && failed);
    const auto reserved = stored();
    // Assigning a failed result destroys the reservation held in kept without releasing it. That
    // must not count as giving it back: otherwise the release below would be the last one and
    // would remove a receipt whose turn may exist on the service.
    kept = fail("the submit ended");
    ASSERT_TRUE(release_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(settled), *failed, kNow + 30));
    EXPECT_EQ(stored(), reserved);
}

TEST_F(TurnStoreTest, FortyEightOpenReceiptsAnywhereFillTheStore) {
    // 47 open receipts of other pulls and owners, one settled of pull 7.
    std::vector<StoredTurn> turns;
    for (int n = 0; n < 47; ++n) {
        // Each receipt has its own pull, from "pull-100" to "pull-146", so the file is valid with
        // 47 open at once. Odd numbers go to the asking owner and even ones to the other, as the
        // limit is shared by both.
        turns.push_back(receipt(n, "queued", kNow - 1000 + n, n % 2 ? kExactMomentTurnStoreOwner : kOtherOwner, fmt::format("pull-{}", 100 + n)));
    }
    turns.push_back(receipt(47, "completed", kNow - 5000));
    write_store(turns);
    const StoredTurn fresh = receipt(48, "submitting", kNow);
    // The file already holds 48, so this would be the 49th. The settled receipt is given up for
    // it, since open ones are not dropped to make room.
    ASSERT_TRUE(reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(fresh), kNow));
    auto kept = stored();
    ASSERT_EQ(kept.size(), 48u);
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](const auto& t) { return t.client_turn_id == turn_id(47); }))
        << "the settled receipt made room";

    // Now 48 are open: a new receipt is refused, an existing one refreshed.
    const std::string before = file();
    // "pull-200" has no receipt yet, so nothing blocks this turn and the full store alone stops
    // it. Unlike a blocked reservation this is an error, because there is no single receipt to
    // point to.
    const auto full = reserve_turn_receipt_task(
        folder, kExactMomentTurnStoreOwner, identity_of(receipt(60, "submitting", kNow, kExactMomentTurnStoreOwner, "pull-200")), kNow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(),
              "Saved Vuruv Uzadez Ivira turns are full of unresolved receipts; resume them before starting another.");
    EXPECT_EQ(file(), before);
    // Refreshing a receipt that is already there adds none, so a full store still allows it.
    EXPECT_TRUE(reserve_turn_receipt_task(folder, kExactMomentTurnStoreOwner, identity_of(fresh), kNow + 1));
}

TEST_F(TurnStoreTest, SavesRecordTheStatusOnTheirOwnReceiptOnly) {
    write_store({receipt(1, "submitting", kNow - 1000), receipt(2, "completed", kNow - 2000)});
    const std::string before = file();
    struct Refusal {
        const char* name;
        std::string owner;
        std::string recording;
        ExactMomentCoachTurnView view;
        std::string error;
    };
    const std::string kChanged = "This Vuruv Uzadez Ivira result changed durable identity.";
    const std::string kIdentity = "Saved Vuruv Uzadez Ivira turns failed identity validation.";
    // Each of these views differs from receipt 1 in one field, so each refusal shows that this
    // field alone is compared: the moment by a single millisecond, the actor, and the encounter.
    ExactMomentCoachTurnView moved = view_of(1, ExactMomentTurnStatus::Queued);
    moved.anchor.fight_time_ms += 1;
    ExactMomentCoachTurnView no_actor = view_of(1, ExactMomentTurnStatus::Queued);
    no_actor.anchor.actor_guid.reset();
    ExactMomentCoachTurnView other_encounter = view_of(1, ExactMomentTurnStatus::Queued);
    other_encounter.encounter_idx = 8;
    const Refusal refusals[] = {
        {"NoReceipt", kExactMomentTurnStoreOwner, "pull-7", view_of(3, ExactMomentTurnStatus::Queued),
         "This Vuruv Uzadez Ivira turn has no local identity receipt."},
        {"AnotherOwner", kOtherOwner, "pull-7", view_of(1, ExactMomentTurnStatus::Queued), kChanged},
        {"AnotherRecording", kExactMomentTurnStoreOwner, "pull-8", view_of(1, ExactMomentTurnStatus::Queued), kChanged},
        {"AnotherMoment", kExactMomentTurnStoreOwner, "pull-7", moved, kChanged},
        {"ActorDropped", kExactMomentTurnStoreOwner, "pull-7", no_actor, kChanged},
        {"AnotherEncounter", kExactMomentTurnStoreOwner, "pull-7", other_encounter, kChanged},
        // A settled receipt reopened beside an open one of its pull would
        // leave a file the reader refuses.
        {"ReopenedBesideAnOpenOne", kExactMomentTurnStoreOwner, "pull-7", view_of(2, ExactMomentTurnStatus::Processing), kIdentity},
    };
    for (const auto& r : refusals) {
        const Status saved = save_stored_turns(folder, r.owner, r.recording, r.view, kNow);
        ASSERT_FALSE(saved) << r.name;
        EXPECT_EQ(saved.error().message(), r.error) << r.name;
        // A refused save must leave the file byte for byte as it was, which also gives the next
        // case the same starting point.
        EXPECT_EQ(file(), before) << r.name;
    }

    ASSERT_TRUE(save_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7", view_of(1, ExactMomentTurnStatus::Completed), kNow));
    auto turns = stored();
    EXPECT_EQ(turns[0].last_status, "completed");
    EXPECT_EQ(turns[0].updated_utc_ms, kNow);
    // Now settled, the other may reopen; a clock stepped back leaves the
    // update at the receipt's creation, never before it.
    ASSERT_TRUE(save_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7", view_of(2, ExactMomentTurnStatus::Processing), kNow - 3500));
    turns = stored();
    const auto reopened = std::find_if(turns.begin(), turns.end(), [](const auto& t) { return t.client_turn_id == turn_id(2); });
    EXPECT_EQ(reopened->last_status, "processing");
    EXPECT_EQ(reopened->updated_utc_ms, reopened->created_utc_ms);
}

TEST_F(TurnStoreTest, AStagingFileLeftBehindIsNeverRead) {
    write_store({receipt(1, "queued")});
    const fs::path leftover = folder / "..exact-moment-coach-turns-v1.state.3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d.staged";
    // Cut off in the middle of a document, so the calls below would fail if they took this file
    // for the store.
    replay::test::write_text(leftover, "{\"schemaVersion\":");
    ASSERT_TRUE(list());
    ASSERT_TRUE(save_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7", view_of(1, ExactMomentTurnStatus::Failed), kNow));
    EXPECT_EQ(stored()[0].last_status, "failed");
    EXPECT_EQ(*read_file(leftover), "{\"schemaVersion\":");
    std::size_t staged = 0;
    // The comparison adds 1 for each staged file. Exactly one has to remain: the planted one,
    // neither reused nor cleaned up by the save.
    for (const auto& entry : fs::directory_iterator(folder)) staged += entry.path().extension() == ".staged";
    EXPECT_EQ(staged, 1u) << "each write stages under a new name and leaves nothing";
}

TEST_F(TurnStoreTest, EachOwnerSeesOnlyTheirOwnReceipts) {
    // Receipts 1 and 2 are open on the same pull for different owners, and 3 belongs to the first
    // owner but to another pull. Each list of pull 7 must therefore hold one receipt.
    write_store({receipt(1, "queued"), receipt(2, "queued", kNow, kOtherOwner), receipt(3, "completed", kNow, kExactMomentTurnStoreOwner, "pull-8")});
    const auto mine = list();
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].client_turn_id, turn_id(1));
    const auto theirs = list(kNow, kOtherOwner);
    ASSERT_EQ(theirs->size(), 1u);
    EXPECT_EQ((*theirs)[0].client_turn_id, turn_id(2));
    // Asking for another owner's turn gives a successful, empty result, the same as if there were
    // no such receipt, and not an error that would reveal it.
    EXPECT_EQ(load_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7", test::kSession, 7, turn_id(2), kNow).value(), std::nullopt);
    EXPECT_EQ(load_stored_turns(folder, kExactMomentTurnStoreOwner, "pull-7", test::kSession, 7, turn_id(1), kNow).value(),
              identity_of(receipt(1)));
}

TEST(ExactMomentOwner, TheFingerprintOfTheTrimmedUserId) {
    auto signed_in = [](std::optional<std::string> user) {
        api::AuthState s;
        s.is_authenticated = true;
        s.user_id = std::move(user);
        return s;
    };
    const std::string kSignIn = "Sign in again before using Vuruv Uzadez Ivira.";
    const std::string kUntrusted = "Vuruv Uzadez Ivira has no trustworthy signed-in owner.";
    struct Case {
        const char* name;
        api::AuthState state;
        std::string answer;  // the fingerprint, or the error's message
    };
    // Trimming covers Unicode spaces: the bytes E2 80 83 are an em space. A tab is trimmed at the
    // edge but refused inside, as are other control characters, including C2 9F (U+009F). An id
    // that is absent asks for a new sign-in, while one that is blank after trimming is untrusted.
    // The limit counts bytes, and 512 still passes.
    const Case cases[] = {
        {"SignedIn", signed_in("user-7"), kExactMomentTurnStoreOwner},
        {"Surrounded", signed_in(" \tuser-7\xE2\x80\x83"), kExactMomentTurnStoreOwner},
        {"SignedOut", api::AuthState{}, kSignIn},
        {"NoUserId", signed_in(std::nullopt), kSignIn},
        {"Blank", signed_in("   "), kUntrusted},
        {"ControlInside", signed_in("user\x01-7"), kUntrusted},
        {"TabInside", signed_in("user\t7"), kUntrusted},
        {"C1Inside", signed_in("user\xC2\x9F-7"), kUntrusted},
        {"512Bytes", signed_in(std::string(512, 'u')), sha256_hex(std::string(512, 'u'))},
        {"513Bytes", signed_in(std::string(513, 'u')), kUntrusted},
    };
    for (const auto& c : cases) {
        const auto fingerprint = owner_fingerprint_of(c.state);
        // Both branches compare with the same field, so a wrong outcome fails either way: an id
        // accepted by mistake gives a digest where a message is expected, and one refused by
        // mistake gives a message where a digest is expected.
        if (fingerprint) {
            EXPECT_EQ(*fingerprint, c.answer) << c.name;
        } else {
            EXPECT_EQ(fingerprint.error().message, c.answer) << c.name;
            EXPECT_EQ(fingerprint.error().code, "AUTH_REQUIRED") << c.name;
            EXPECT_FALSE(fingerprint.error().retryable) << c.name;
        }
    }
}

}  // namespace
}  // namespace brindlex::coach
