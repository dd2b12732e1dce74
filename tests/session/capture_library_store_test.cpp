// The capture side's library work on a real library folder: a pull sealed
// against the fake helper and stored by the store start-up installs, the
// receipts of failed seals, and the identity completion of a binding.
#include "session/capture_library_store.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "capture/capture_seal.hpp"
#include "capture/capture_transport.hpp"
#include "capture/fake_capture_helper.hpp"
#include "core/fs.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/pending_coaching.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"
#include "support/capture_manifest_fixture.hpp"
#include "support/log_capture.hpp"
#include "watcher/logs/log_clock.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;

// Runs whole seals: a command goes to seal_pull_recording, a fake helper answers with a manifest,
// and the installed store turns both into a record on disk or a failure receipt. The checks read
// the files back and look for leftovers: staged files, journals, old receipts and pending
// coaching. Two further tests bind a live session to records already stored. The installed
// library, the helper and the transport clock are process-wide, so the fixture sets them up and
// withdraws them around each test.
constexpr std::string_view kStoreLog = "brindlex_lib::capture_client";
// The form in which a record keeps the fight id. Tests supply the same id in capitals, or in
// braces, and expect this spelling back.
constexpr std::string_view kStoreFight = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// True for a directory as well as a file, and false when stat fails for whatever reason, a missing
// parent folder included.
bool store_file_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Makes the parent folders first, so it also works after a case has removed the library folder.
// The stream is closed on return, so the text can be read back at once.
void store_write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Moments differ in their time alone and carry no guide marker; the test of reconciliation adds
// one itself.
replay::CoachingMoment store_moment(std::int64_t at) {
    return replay::CoachingMoment{.fight_time_ms = at, .title = "Kick the bolt", .evidence_label = "L",
                                  .action = "A", .severity = "high"};
}

// Coaching waiting for the pull (`session`, `idx`), its review bound to
// `fight` (as written).
fs::path store_pending(const fs::path& recordings, const std::string& session, std::int32_t idx,
                       std::optional<std::string> fight) {
    // One moment and one review, so a test can see whether both reach the record. The path is
    // dereferenced unchecked, so session must be an id that yields one.
    replay::PendingCoaching pending{session, idx, {store_moment(1000)}, replay::CoachingReview{}};
    pending.review->headline = "Keep rolling";
    pending.review->fight_id = std::move(fight);
    const fs::path path = *replay::pending_coaching_path(recordings, session, idx);
    store_write_text(path, to_json_pretty(replay::pending_coaching_json(pending)));
    return path;
}

// Builds the helper's answer as one line of JSON ended by a newline. The manifest's own fields lie
// directly in the payload, with the result beside them, not in an object of their own.
std::string store_reply(const capture::LocalCaptureManifestV1& manifest) {
    Json payload = capture::write_capture_manifest(manifest);
    payload["result"] = "sealed";
    Json envelope = Json::object();
    envelope["protocolVersion"] = 2;
    envelope["id"] = 7;
    envelope["payload"] = payload;
    return to_json_compact(envelope) + "\n";
}

class CaptureLibraryStoreTest : public ::testing::Test {
protected:
    CaptureLibraryStoreTest() {
        focus_link_.lock = [this] { return focus_.lock(); };
        // Success with an empty optional: the focus could be read and there is none, which is
        // different from an error.
        focus_link_.load_reconciled = [](const fs::path&) -> Result<std::optional<replay::ProtectingFocus>> {
            return std::optional<replay::ProtectingFocus>{};
        };
        store_ = std::make_shared<CaptureLibraryStore>(recordings_, focus_link_, clock_);
        capture::install_capture_library(store_);
        // A clock apart from clock_, so that time passing in the transport cannot shift the stored
        // times, which are compared with clock_.
        capture::use_capture_transport_clock_for_tests(&transport_clock_);
    }
    // The helper is stopped while the clock and the library it may use are still in place. All
    // three are then withdrawn, because the clock is a member and would leave a dangling pointer
    // behind.
    ~CaptureLibraryStoreTest() override {
        (void)capture::force_stop_capture_helper();
        capture::install_capture_helper_for_tests(nullptr);
        capture::use_capture_transport_clock_for_tests(nullptr);
        capture::install_capture_library(nullptr);
    }

    // A manifest whose one segment file is on disk.
    capture::LocalCaptureManifestV1 manifest(std::string id = "rec-1") {
        const fs::path video = dir_.path() / "video" / (id + ".mp4");
        store_write_text(video, "v");
        auto m = test::valid_capture_manifest(std::move(id), video.string(), 1);
        // Differs from the live ids used in the tests, so a record shows whether its session came
        // from the binding or from the helper.
        m.session_id = "helper-session";
        return m;
    }

    // The pull's lines: two at the fight's start (in this order), one before.
    static capture::SealCommand command(std::optional<capture::CaptureSessionBinding> binding,
                                        capture::ClipScope scope = capture::ClipScope::Pull) {
        capture::SealCommand seal;
        seal.recording_id = "rec-1";
        seal.lines = {
            "12/17/2026 19:00:02.000  UNIT_DIED,nil,nil,0x0,0x0,Player-1-A,\"Late\",0x0,0x0",
            "12/17/2026 19:00:00.000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657",
            "12/17/2026 19:00:00.000  SPELL_CAST_SUCCESS,Player-1-B,\"Same time\",0x0,0x0,nil,nil,0x0,0x0,5,\"S\"",
            "12/17/2026 18:59:59.000  SPELL_AURA_APPLIED,Player-1-C,\"Early\",0x0,0x0,nil,nil,0x0,0x0,6,\"T\"",
        };
        seal.capture_session = std::move(binding);
        // The start is taken from the ENCOUNTER_START line, the second one, and through the log
        // clock itself, so event times do not depend on the zone it assumes: 19:00:02 lies 2000 ms
        // after the start and 18:59:59 lies 1000 ms before it.
        seal.fight_start_utc_ms = *watcher::log_line_utc_ms(seal.lines[1]);
        seal.fight_end_utc_ms = seal.fight_start_utc_ms + 60'000;
        seal.clip_scope = scope;
        return seal;
    }

    fs::path record_path(std::string_view id = "rec-1") const { return replay::recording_record_path(recordings_, id); }

    TempDir dir_{"brx-seal-store"};
    fs::path recordings_ = dir_.path() / "recordings";
    // Guards no data; it exists to be locked with the focus's rank, so that the order of locks is
    // checked as with a real focus.
    Mutex<std::monostate> focus_{LockRank::CoachFocus, std::in_place};
    replay::CoachFocusLink focus_link_;
    ManualClock clock_;
    ManualClock transport_clock_;
    std::shared_ptr<CaptureLibraryStore> store_;
    test::LogCapture log_;
};

TEST_F(CaptureLibraryStoreTest, ASealedPullBecomesADurableRecordWithItsEventsAndCoaching) {
    // An older receipt and the attempt's journal, and coaching for this pull,
    // for another encounter of the session, and for a run.
    ASSERT_TRUE(replay::write_capture_failure_receipt(recordings_, "rec-1", "Ulgrax", replay::kIncompleteReplayReason,
                                                      "earlier", clock_));
    const fs::path journal = *replay::attempt_journal_path(recordings_, "rec-1");
    store_write_text(journal, "{}");
    const fs::path taken = store_pending(recordings_, "ls-9", 0, "7D444840-9DC0-11D1-B245-5FFDCE74FAD2");
    const fs::path other_encounter = store_pending(recordings_, "ls-9", 1, std::nullopt);
    capture::CaptureSessionBinding binding;
    // The live id must be in the binding before the seal, since the store looks for pending
    // coaching under it. It also replaces the helper's session in the record, as checked below.
    binding.state->lock()->remote_session_id = "ls-9";
    test::FakeCaptureHelper helper({test::reply(store_reply(manifest()))});

    capture::seal_pull_recording(command(binding));

    auto record = replay::load_recording_record(recordings_, "rec-1");
    ASSERT_TRUE(record) << record.error().full() << log_.text();
    EXPECT_EQ(record->manifest.session_id, "ls-9");
    EXPECT_EQ(record->manifest.fight_id, std::string(kStoreFight));
    EXPECT_EQ(record->stored_utc_ms, clock_.unix_ms());
    EXPECT_FALSE(record->pinned);
    ASSERT_EQ(record->events.size(), 4U);
    EXPECT_EQ(record->events[0].source, "Early");
    // An event from before the pull is kept, with a negative time: 18:59:59 less the start at
    // 19:00:00 gives -1000.
    EXPECT_EQ(record->events[0].fight_time_ms, -1000);
    EXPECT_EQ(record->events[1].event_type, "ENCOUNTER_START");  // equal times keep line order
    EXPECT_EQ(record->events[2].source, "Same time");
    // The first line of the command ends up last, so the events are sorted by time and not stored
    // as they came.
    EXPECT_EQ(record->events[3].fight_time_ms, 2000);
    ASSERT_EQ(record->coaching_moments.size(), 1U);
    ASSERT_TRUE(record->coaching_review);
    EXPECT_EQ(record->coaching_review->headline, "Keep rolling");

    // A stored record supersedes the earlier failure; with the receipt left, the same recording
    // would stand in the library as both stored and incomplete.
    EXPECT_FALSE(store_file_exists(replay::failure_receipt_path(recordings_, "rec-1")));
    EXPECT_FALSE(store_file_exists(journal));
    EXPECT_FALSE(store_file_exists(taken));
    EXPECT_TRUE(store_file_exists(other_encounter));
    // The record is staged under this name beside its final path, and a finished store leaves no
    // such file.
    EXPECT_FALSE(store_file_exists(fs::path(record_path()).concat(".storing")));
    EXPECT_TRUE(log_.has("INFO", kStoreLog, "capture sealed rec-1: 60000ms, 10000ms pre-roll"));
    // Retention ran: the library is far below its budget, so it says nothing.
    EXPECT_EQ(log_.text().find("replay retention"), std::string::npos);
}

// Storing a seal takes Tonight's focus (before the library: the debug
// build's lock ranks check the order), and retention after it takes it
// again; the pending file whose coaching the record took goes even when the
// reconciliation kept none of it (here a guide moment without its finding's
// receipt).
TEST_F(CaptureLibraryStoreTest, AStoredSealHoldsTheFocusAndEndsThePendingCoachingItTook) {
    int focus_taken = 0;
    // Counts, then locks the fixture's own mutex, so the rank check still applies.
    focus_link_.lock = [this, &focus_taken] {
        ++focus_taken;
        return focus_.lock();
    };
    // The store from the constructor was built before the lock was changed, so a new one is made
    // from the new link and installed in its place.
    store_ = std::make_shared<CaptureLibraryStore>(recordings_, focus_link_, clock_);
    capture::install_capture_library(store_);
    replay::CoachingMoment guide = store_moment(1000);
    guide.guide_finding_marker.emplace();
    // With no review and a single moment that reconciliation drops, nothing of this file reaches
    // the record. Its removal therefore cannot depend on coaching having been kept.
    const replay::PendingCoaching pending{"ls-9", 0, {guide}, std::nullopt};
    const fs::path taken = *replay::pending_coaching_path(recordings_, "ls-9", 0);
    store_write_text(taken, to_json_pretty(replay::pending_coaching_json(pending)));
    capture::CaptureSessionBinding binding;
    binding.state->lock()->remote_session_id = "ls-9";
    test::FakeCaptureHelper helper({test::reply(store_reply(manifest()))});

    capture::seal_pull_recording(command(binding));

    auto record = replay::load_recording_record(recordings_, "rec-1");
    ASSERT_TRUE(record) << record.error().full() << log_.text();
    EXPECT_TRUE(record->coaching_moments.empty());
    EXPECT_FALSE(store_file_exists(taken));
    EXPECT_EQ(focus_taken, 2) << "the store's, then retention's";
}

// Coaching is taken only by a pull clip of its own session and encounter;
// a review of another fight fails the seal and leaves everything in place.
TEST_F(CaptureLibraryStoreTest, PendingCoachingIsTakenOnlyByItsOwnPull) {
    struct StoreCoachingCase {
        std::string name;
        std::optional<std::string> live_id;
        std::int32_t pending_idx;
        capture::ClipScope scope;
        // The fight id the helper's manifest already carries. When it is absent, the record takes
        // the one from the coaching review.
        std::optional<std::string> manifest_fight;
        bool taken;
        std::string cause;  // empty: stored
    };
    const StoreCoachingCase cases[] = {
        {"its own pull", "ls-9", 0, capture::ClipScope::Pull, std::nullopt, true, ""},
        {"another encounter", "ls-9", 3, capture::ClipScope::Pull, std::nullopt, false, ""},
        {"a run clip", "ls-9", 0, capture::ClipScope::Run, std::nullopt, false, ""},
        {"no live id: the helper's session", std::nullopt, 0, capture::ClipScope::Pull, std::nullopt, false, ""},
        {"the same fight in other letters", "ls-9", 0, capture::ClipScope::Pull,
         std::string("{7D444840-9DC0-11D1-B245-5FFDCE74FAD2}"), true, ""},
        {"another fight", "ls-9", 0, capture::ClipScope::Pull, std::string("00000000-0000-4000-8000-000000000001"),
         false,
         "the sealed recording could not be persisted: recording is already bound to a different fight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one recording id, so a record or receipt left by the case before would
        // be read as the result of this one.
        fs::remove_all(recordings_);
        const fs::path pending = store_pending(recordings_, "ls-9", c.pending_idx, std::string(kStoreFight));
        capture::CaptureSessionBinding binding;
        // Without a live id the record falls back to helper-session, and coaching waiting under
        // ls-9 does not match it.
        binding.state->lock()->remote_session_id = c.live_id;
        auto m = manifest();
        m.clip_scope = c.scope;
        m.fight_id = c.manifest_fight;
        test::FakeCaptureHelper helper({test::reply(store_reply(m))});

        capture::seal_pull_recording(command(binding, c.scope));

        // This holds for the failed seal too: its coaching stays on disk and is not lost with the
        // record.
        EXPECT_EQ(store_file_exists(pending), !c.taken);
        auto record = replay::load_recording_record(recordings_, "rec-1");
        // A conflict of fights leaves no record at all, and the receipt names the exact cause. The
        // checks below need a record, so the case ends here.
        if (!c.cause.empty()) {
            EXPECT_FALSE(record);
            auto receipt = read_file(replay::failure_receipt_path(recordings_, "rec-1"));
            ASSERT_TRUE(receipt);
            auto parsed = replay::deserialize_capture_failure_receipt(*receipt);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->technical_detail, c.cause);
            EXPECT_EQ(parsed->encounter_label, "Ulgrax the Devourer");
            continue;
        }
        ASSERT_TRUE(record) << record.error().full();
        EXPECT_EQ(record->manifest.session_id, c.live_id.value_or("helper-session"));
        EXPECT_EQ(record->coaching_review.has_value(), c.taken);
        // Moments and review move together: the record has one of each, or neither.
        EXPECT_EQ(record->coaching_moments.size(), c.taken ? 1U : 0U);
        if (c.taken) {
            EXPECT_EQ(record->manifest.fight_id, std::string(kStoreFight));
        }
    }
}

// A library folder that cannot be made: neither record nor receipt, the
// journal stays for the next start, and the log says why.
TEST_F(CaptureLibraryStoreTest, AFolderThatCannotBeMadeLeavesTheJournal) {
    // A plain file at the folder's path makes creating the directory fail. The receipt belongs in
    // the same folder, so it fails for the same reason and the log is left to report both.
    store_write_text(recordings_, "a file where the folder belongs");
    test::FakeCaptureHelper helper({test::reply(store_reply(manifest()))});

    capture::seal_pull_recording(command(std::nullopt));

    const std::string text = log_.text();
    EXPECT_NE(text.find("could not persist recording rec-1: could not create the recordings directory"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("could not save incomplete replay receipt for rec-1: could not create the recordings directory"),
              std::string::npos)
        << text;
    // The helper did seal the pull, but success is logged only for a recording that was also
    // stored.
    EXPECT_FALSE(log_.has("INFO", kStoreLog, "capture sealed rec-1: 60000ms, 10000ms pre-roll"));
}

// A record that cannot take its final name is not left half written: the
// staged file goes, and the receipt says which step failed.
TEST_F(CaptureLibraryStoreTest, ARecordThatCannotBeSavedLeavesOnlyTheReceipt) {
    // A directory with something in it stands at the record's final path, so a file cannot be
    // renamed over it. The staged file has another name and can still be written, which makes the
    // last step the one that fails.
    fs::create_directories(record_path() / "in the way");
    test::FakeCaptureHelper helper({test::reply(store_reply(manifest()))});

    capture::seal_pull_recording(command(std::nullopt));

    EXPECT_FALSE(store_file_exists(fs::path(record_path()).concat(".storing")));
    auto receipt = read_file(replay::failure_receipt_path(recordings_, "rec-1"));
    ASSERT_TRUE(receipt);
    auto parsed = replay::deserialize_capture_failure_receipt(*receipt);
    ASSERT_TRUE(parsed);
    // The beginning is compared alone, because the text after the colon comes from the underlying
    // error.
    EXPECT_TRUE(parsed->technical_detail->starts_with(
        "the sealed recording could not be persisted: could not write the recording record: "))
        << *parsed->technical_detail;
}

// No fake helper is created, so the seal fails before there is a manifest. The encounter label
// must then come from the command's own lines, where ENCOUNTER_START is the second.
TEST_F(CaptureLibraryStoreTest, WithoutAHelperTheReceiptCarriesTheFirstEncounterAndTheCause) {
    const fs::path journal = *replay::attempt_journal_path(recordings_, "rec-1");
    store_write_text(journal, "{}");

    capture::seal_pull_recording(command(std::nullopt));

    auto receipt = read_file(replay::failure_receipt_path(recordings_, "rec-1"));
    ASSERT_TRUE(receipt);
    auto parsed = replay::deserialize_capture_failure_receipt(*receipt);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->recording_id, "rec-1");
    EXPECT_EQ(parsed->encounter_label, "Ulgrax the Devourer");
    EXPECT_EQ(parsed->reason, replay::kIncompleteReplayReason);
    EXPECT_EQ(parsed->technical_detail, "the capture helper is not running");
    EXPECT_EQ(parsed->stored_utc_ms, clock_.unix_ms());
    // Once the receipt holds the outcome, the attempt's journal has served its purpose and is
    // removed.
    EXPECT_FALSE(store_file_exists(journal));
    EXPECT_FALSE(store_file_exists(record_path()));
}

// Binding the session completes each waiting recording in the library.
TEST_F(CaptureLibraryStoreTest, BindingGivesStoredRecordingsTheirLiveSession) {
    // Five recordings wait for the session: rec-a has no session yet, rec-c belongs to another,
    // rec-d already has this one, rec-e is unreadable and rec-b has no file.
    auto unbound = manifest("rec-a");
    unbound.session_id.reset();
    auto elsewhere = manifest("rec-c");
    elsewhere.session_id = "ls-other";
    auto already = manifest("rec-d");
    already.session_id = "ls-1";
    for (const auto& m : {unbound, elsewhere, already}) {
        replay::RecordingRecord record;
        record.manifest = m;
        record.stored_utc_ms = 5;
        std::string text;
        replay::write_recording_record(record, text);
        store_write_text(record_path(m.recording_id), text);
    }
    // JSON that breaks off after its first key: the file exists but cannot be parsed, which must
    // be reported, unlike the missing rec-b.
    store_write_text(record_path("rec-e"), "{\"manifest\":");
    const fs::path pending = store_pending(recordings_, "ls-1", 0, "7D444840-9DC0-11D1-B245-5FFDCE74FAD2");
    // The exact text is kept, so a rewrite that changed a single byte of these records would show.
    const std::string elsewhere_before = *read_file(record_path("rec-c"));
    const std::string already_before = *read_file(record_path("rec-d"));
    // Completing rec-a changes its file, so this cached entry must be dropped; otherwise the index
    // would go on giving what it held before the binding.
    replay::lock_recording_index()->insert(record_path("rec-a"), replay::RecordingIndex::Item{});

    capture::CaptureSessionBinding binding;
    binding.state->lock()->recording_ids = {"rec-a", "rec-b", "rec-c", "rec-d", "rec-e"};
    capture::bind_capture_session(binding, "ls-1");

    auto completed = replay::load_recording_record(recordings_, "rec-a");
    ASSERT_TRUE(completed) << completed.error().full();
    EXPECT_EQ(completed->manifest.session_id, "ls-1");
    EXPECT_EQ(completed->manifest.fight_id, std::string(kStoreFight));
    EXPECT_EQ(completed->coaching_moments.size(), 1U);
    ASSERT_TRUE(completed->coaching_review);
    EXPECT_FALSE(store_file_exists(pending));
    // The completed record is staged under this suffix, apart from the .storing used by a seal.
    EXPECT_FALSE(store_file_exists(fs::path(record_path("rec-a")).concat(".identity")));
    EXPECT_FALSE(replay::lock_recording_index()->find(record_path("rec-a")));

    EXPECT_EQ(*read_file(record_path("rec-c")), elsewhere_before);
    EXPECT_EQ(*read_file(record_path("rec-d")), already_before);
    EXPECT_FALSE(store_file_exists(record_path("rec-b")));
    const std::string text = log_.text();
    EXPECT_TRUE(log_.has("WARN", kStoreLog,
                         "could not bind recording rec-c to live session ls-1: recording is already bound to a "
                         "different live session (ls-other)"));
    EXPECT_NE(text.find("could not bind recording rec-e to live session ls-1: recording awaiting identity is invalid"),
              std::string::npos)
        << text;
    // Three outcomes stay silent: a recording without a file, one already bound to this session,
    // and one completed now.
    EXPECT_EQ(text.find("could not bind recording rec-b"), std::string::npos);
    EXPECT_EQ(text.find("could not bind recording rec-d"), std::string::npos);
    EXPECT_EQ(text.find("could not bind recording rec-a"), std::string::npos);
}

// The live id is judged before the records are looked at: rec-missing gets the warning too,
// although a missing file is passed over in silence when the id is acceptable.
TEST_F(CaptureLibraryStoreTest, AnUnsafeLiveIdCompletesNothing) {
    auto unbound = manifest("rec-a");
    unbound.session_id.reset();
    replay::RecordingRecord record;
    record.manifest = unbound;
    std::string text;
    replay::write_recording_record(record, text);
    store_write_text(record_path("rec-a"), text);

    // A space and a path leading out of the folder are both refused. The warnings include the id,
    // so the shared log can tell the two rounds apart.
    for (const std::string live : {"ls 1", "../ls"}) {
        SCOPED_TRACE(live);
        capture::CaptureSessionBinding binding;
        binding.state->lock()->recording_ids = {"rec-a", "rec-missing"};
        capture::bind_capture_session(binding, live);
        for (const char* id : {"rec-a", "rec-missing"}) {
            EXPECT_TRUE(log_.has("WARN", kStoreLog,
                                 fmt::format("could not bind recording {} to live session {}: live session identity "
                                             "is not safe for local coaching storage",
                                             id, live)));
        }
        // The record must keep the text it was written with, still without a session.
        EXPECT_EQ(*read_file(record_path("rec-a")), text);
    }
}

}  // namespace
}  // namespace brindlex::session
