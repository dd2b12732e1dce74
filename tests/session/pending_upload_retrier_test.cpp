/*
 * Builds a pending-upload folder in a temporary directory, runs the store's start-up on it, and
 * compares the manifest, the files and the log lines that result. A test first lays out stored
 * logs, held records and the manifest, since start() acts on what it finds on disk, and then reads
 * the outcome back through load_manifest. Two tests call the recovery step directly to look at its
 * state between two runs. The parameterised tests at the end add a run folder left by a killed
 * process and take its logs in after the start. Tests that need a process limit apply it in a
 * child process, so the other tests are not affected.
 */
#include "session/pending_upload_retrier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/uuid.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "watcher/follow/run_folder.hpp"

using namespace brindlex;
using namespace brindlex::session;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "brindlex_lib::pending_uploads";
// Seven days of 86,400,000 ms each.
constexpr std::int64_t kWeekMs = 604'800'000;

// Makes missing parent folders first, so callers can write into the store or its held folder
// before either exists. A failed assertion leaves only this helper; the calling test goes on with
// the failure recorded.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_durable(path, text));
}

// Puts n in the first eight hex digits, so 10 gives 0000000a-0000-4000-8000-000000000000. The
// result has the form of a valid version 4 UUID, and the same n gives the same id, which lets
// tests make clashes on purpose.
std::string uuid_for(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// Holds a temporary data folder, a clock that the tests control and the two slots that a start
// fills. The path helpers state where the store is expected to be and create nothing.
class StoreStart : public ::testing::Test {
protected:
    fs::path store() const { return data_.path() / "pending-uploads"; }
    fs::path held() const { return store() / "held"; }
    fs::path manifest() const { return store() / "manifest.json"; }

    // A listed entry with (or without) its stored file.
    PendingUpload stored(int n, std::int64_t created_at, bool with_file = true) {
        // Writes at most the log file; the entry is not in the manifest until a test passes it to
        // list(). The text "gz <id>" is not real gzip data but shows later which log a file holds.
        PendingUpload e;
        e.id = uuid_for(n);
        e.gz_path = store() / (e.id + ".gz");
        e.zone_name = fmt::format("Zone {}", n);
        e.encounter_count = 2;
        e.line_count = 300;
        e.created_at = created_at;
        if (with_file) write_text(e.gz_path, "gz " + e.id);
        return e;
    }
    // A held record and its file, as a session parked in an earlier run leaves them.
    PendingUpload held_record(int n, bool with_file = true) {
        // The JSON record is written in either case and only the log is optional. The creation
        // time is one second ago, so expiry plays no part in what happens to these records.
        PendingUpload e;
        e.id = uuid_for(n);
        e.gz_path = held() / (e.id + ".gz");
        e.zone_name = "Held zone";
        e.session_id = "live-held";
        e.is_dungeon = true;
        e.line_count = 800;
        e.created_at = now() - 1000;
        e.kind = "mplus";
        e.key_level = 9;
        e.timed = false;
        if (with_file) write_text(e.gz_path, "held gz " + e.id);
        write_text(held() / (e.id + ".json"), pending_upload_text(e).value());
        return e;
    }
    // Replaces the whole manifest, so a second call must name the earlier entries again.
    void list(const std::vector<PendingUpload>& entries) {
        fs::create_directories(store());
        ASSERT_TRUE(save_manifest(manifest(), entries));
    }
    std::int64_t now() const { return clock_.unix_ms(); }
    // Empty when the store folder cannot be made. Other troubles, such as a manifest that cannot
    // be read, are logged and still give a manager.
    std::optional<PendingUploadManager> start() {
        return start_pending_upload_store(data_.path(), folder_slot_, manager_slot_, clock_);
    }

    TempDir data_{"brx-data"};
    ManualClock clock_;
    watcher::PendingUploadDir folder_slot_ = make_shared_locked<std::optional<fs::path>>();
    PendingUploadManagerSlot manager_slot_ = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
        LockRank::PendingUploadManagerSlot);
};

}  // namespace

TEST_F(StoreStart, AFirstStartMakesTheStoreAndPublishesIt) {
    test::LogCapture log;
    auto manager = start();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->dir(), store());
    EXPECT_EQ(*folder_slot_->lock(), data_.path()) << "the slot holds the application data folder";
    ASSERT_TRUE(manager_slot_->lock()->has_value());
    // Compares the managers themselves, not the pointer in the slot.
    EXPECT_EQ(**manager_slot_->lock().get(), *manager);
    EXPECT_TRUE(log.has("INFO", "brindlex_lib", fmt::format("Pending upload dir set: {}", data_.path().string())));
    EXPECT_EQ(read_file(manifest()).value(), "{\n  \"uploads\": []\n}") << "the clean-up always saves";
    EXPECT_EQ(log.text().find("Cleaned up"), std::string::npos);
    EXPECT_EQ(log.text().find("Recovered"), std::string::npos);
}

// Expired entries, entries whose file is gone and held records of an earlier
// run: exactly the entries and files the rules keep, with their log lines.
TEST_F(StoreStart, ExpiryMissingFilesAndHeldRecords) {
    const PendingUpload fresh = stored(1, now() - 5);
    // The cutoff is inclusive: an entry exactly one week old is kept, and one a single millisecond
    // older is expired.
    const PendingUpload at_the_cutoff = stored(2, now() - kWeekMs);
    const PendingUpload expired = stored(3, now() - kWeekMs - 1);
    const PendingUpload file_gone = stored(4, now() - 10, /*with_file=*/false);
    const PendingUpload expired_and_gone = stored(5, now() - 2 * kWeekMs, false);
    list({fresh, expired, file_gone, at_the_cutoff, expired_and_gone});

    const PendingUpload recovered = held_record(10);
    const PendingUpload held_without_file = held_record(11, /*with_file=*/false);
    write_text(held() / (uuid_for(12) + ".gz"), "a held file without its record");
    write_text(held() / "notes.txt", "left alone");
    write_text(held() / "broken.json", "{\"id\": ");
    // A record that names a file outside its held folder is refused.
    PendingUpload outside = held_record(13);
    write_text(data_.path() / "elsewhere.gz", "someone else's file");
    outside.gz_path = data_.path() / "elsewhere.gz";
    write_text(held() / (outside.id + ".json"), pending_upload_text(outside).value());
    // An entry naming a file outside the store is dropped; the file stays.
    PendingUpload names_outside = stored(6, now() - 5, /*with_file=*/false);
    names_outside.gz_path = data_.path() / "elsewhere.gz";
    list({fresh, expired, file_gone, at_the_cutoff, expired_and_gone, names_outside});
    // A record whose id is not a plain file name is refused.
    PendingUpload climbing = held_record(14);
    // Only the id changes; the path still names a real file in the held folder, so the id itself
    // has to be refused. Joined to the held folder, it would climb two levels and name escape.gz
    // in the data folder, which is looked for at the end.
    climbing.id = "../../escape";
    write_text(held() / "climbing.json", pending_upload_text(climbing).value());
    // Removes the proper record of the same log, which would otherwise be recovered as a second
    // upload.
    fs::remove(held() / (uuid_for(14) + ".json"));

    test::LogCapture log;
    ASSERT_TRUE(start());

    const auto entries = load_manifest(manifest());
    // The two listed entries that survive keep their order, and the recovered one is appended
    // after them.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], fresh);
    EXPECT_EQ(entries[1], at_the_cutoff);
    // Everything except the path must come through recovery unchanged, including the session id,
    // the kind and the key level.
    PendingUpload taken_in = recovered;
    taken_in.gz_path = store() / (recovered.id + ".gz");
    EXPECT_EQ(entries[2], taken_in) << "the held record, now pointing into the store";
    EXPECT_EQ(read_file(taken_in.gz_path).value(), "held gz " + recovered.id);

    EXPECT_FALSE(fs::exists(expired.gz_path));
    EXPECT_TRUE(fs::exists(fresh.gz_path));
    EXPECT_TRUE(log.has("INFO", kStoreTarget,
                        fmt::format("Cleaned up expired pending upload: {}", expired.gz_path.string())));
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto pos = text.find("Cleaned up expired pending upload: "); pos != std::string::npos;
         pos = text.find("Cleaned up expired pending upload: ", pos + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << "entries whose file is gone are dropped without a line of their own";
    // The total counts every entry dropped, not just the one with its own line: expired,
    // file_gone, expired_and_gone and names_outside make 4.
    EXPECT_TRUE(log.has("INFO", kStoreTarget, "Cleaned up 4 expired pending uploads"));

    EXPECT_FALSE(fs::exists(held() / (recovered.id + ".json")));
    EXPECT_FALSE(fs::exists(recovered.gz_path));
    EXPECT_TRUE(log.has("INFO", kStoreTarget, "Recovered 1 held session upload(s) from a previous run"));
    for (const fs::path& discarded : {held() / (held_without_file.id + ".json"), held() / "broken.json",
                                      held() / (outside.id + ".json"), held() / "climbing.json"}) {
        EXPECT_TRUE(log.has("WARN", kStoreTarget, fmt::format("Discarding unreadable held upload {}", discarded.string())))
            << discarded;
        EXPECT_FALSE(fs::exists(discarded)) << discarded;
    }
    EXPECT_TRUE(fs::exists(held() / (uuid_for(12) + ".gz"))) << "a held file without a record stays";
    EXPECT_TRUE(fs::exists(held() / "notes.txt"));
    // This log lies where a held log belongs, but its record named another file. Refusing the
    // record deletes the record alone, neither of the two logs.
    EXPECT_TRUE(fs::exists(held() / (outside.id + ".gz")));
    EXPECT_EQ(read_file(data_.path() / "elsewhere.gz").value(), "someone else's file");
    // The entry naming it is dropped with one warning that names both; an
    // entry whose file is simply gone is dropped without one.
    const std::string dropped_outside =
        fmt::format("Dropping pending upload {}: {} is not a file inside the pending-uploads folder (left as it is)",
                    names_outside.id, names_outside.gz_path.string());
    EXPECT_TRUE(log.has("WARN", kStoreTarget, dropped_outside));
    // First and last match at the same position mean that the warning was written exactly once.
    EXPECT_EQ(text.find(dropped_outside), text.rfind(dropped_outside));
    EXPECT_EQ(text.find(fmt::format("Dropping pending upload {}", file_gone.id)), std::string::npos);
    EXPECT_FALSE(fs::exists(data_.path() / "escape.gz"));
    EXPECT_TRUE(fs::exists(held() / (uuid_for(14) + ".gz")));
}

TEST_F(StoreStart, StoredLogsThatNoEntryNamesAreReportedAndKept) {
    const PendingUpload listed = stored(1, now());
    list({listed});
    const std::string orphan = uuid_for(7) + ".gz";
    write_text(store() / orphan, "from a crash");
    test::LogCapture log;
    ASSERT_TRUE(start());
    // The listed entry's own log is not counted, which leaves 1.
    EXPECT_TRUE(log.has("WARN", kStoreTarget,
                        fmt::format("1 stored log(s) in {} are named by no pending upload and were kept for a "
                                    "manual upload: {}",
                                    store().string(), orphan)));
    EXPECT_TRUE(fs::exists(store() / orphan));
    EXPECT_EQ(load_manifest(manifest()).size(), 1u);
}

// A start that cannot read the manifest right now (no file descriptor left,
// in a child since limits are per process) changes nothing: nothing is kept
// aside, cleaned up, recovered or deleted.
TEST_F(StoreStart, AStartThatCannotReadTheManifestChangesNothing) {
    // A start that could read the manifest would drop both entries and take in the held record, so
    // any step that still ran would show up in the comparisons below.
    const PendingUpload expired = stored(3, now() - kWeekMs - 1);
    const PendingUpload gone = stored(4, now(), /*with_file=*/false);
    list({expired, gone});
    const PendingUpload parked = held_record(10);
    const std::string before = read_file(manifest()).value();
    test::LogCapture log;
    // The child also checks that start() returns a manager: failing to read the manifest does not
    // end the start.
    EXPECT_TRUE(test::passes_in_child([&] {
        test::allow_no_more_files();
        return start().has_value();
    }));
    EXPECT_EQ(read_file(manifest()).value(), before);
    EXPECT_TRUE(fs::exists(expired.gz_path));
    EXPECT_TRUE(fs::exists(parked.gz_path));
    EXPECT_TRUE(fs::exists(held() / (parked.id + ".json")));
    // No file may have been set aside under a name with "corrupt" in it: a manifest that cannot be
    // opened is not treated as a damaged one.
    for (const auto& it : fs::directory_iterator(store())) {
        EXPECT_EQ(it.path().filename().string().find("corrupt"), std::string::npos) << it.path();
    }
    EXPECT_TRUE(log.has("WARN", "brindlex_lib",
                        "Failed to clean up expired pending uploads: Failed to read pending uploads manifest"));
}

// A held log that is moved into the store but cannot be written into the
// manifest (its write fails on the file size limit, in a child) is listed by
// its record beside it, and taken into the manifest once at the next start.
TEST_F(StoreStart, AHeldLogThatCannotBeListedIsListedAtTheNextStart) {
    list({});
    const PendingUpload record = held_record(10);
    PendingUpload listed = record;
    listed.gz_path = store() / (record.id + ".gz");
    const std::size_t record_size = pending_upload_text(record).value().size();
    const std::size_t manifest_size = manifest_text({listed}).text.size();
    // The limit set below is the midpoint of the two sizes, so a gap of more than 20 bytes leaves
    // over 10 on either side. With a record of 400 bytes and a manifest of 440, a limit of 420
    // lets the record be written and stops the manifest.
    ASSERT_LT(record_size + 20, manifest_size);
    // Only the folder is prepared here, without start(), so that the recovery step runs alone and
    // its half-finished state can be looked at.
    auto manager = pending_uploads_dir(data_.path()).value();
    ASSERT_TRUE(test::passes_in_child([&] {
        test::limit_file_size((record_size + manifest_size) / 2);
        recover_held_uploads(manager);
        // The manifest must still parse and be empty. If it cannot be parsed, the fallback of one
        // element makes the check fail, so a damaged manifest does not pass for an empty one.
        return parse_manifest(read_file(manifest()).value_or("")).value_or(std::vector<PendingUpload>{1}).empty();
    })) << "the manifest's write did not fail";
    EXPECT_TRUE(fs::is_empty(held()));
    EXPECT_TRUE(fs::exists(store() / (record.id + ".json"))) << "the record waits beside the log";
    // The manifest on disk is still empty, as the child has checked, so the entry comes from the
    // record beside the log.
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{listed});

    test::LogCapture log;
    ASSERT_TRUE(start());
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{listed});
    EXPECT_EQ(read_file(listed.gz_path).value(), "held gz " + record.id);
    // Once the manifest holds the entry the record is gone, so a later start has nothing to list a
    // second time.
    EXPECT_FALSE(fs::exists(store() / (record.id + ".json")));
    EXPECT_TRUE(log.has("INFO", kStoreTarget, "Listed 1 stored upload(s) from their records"));
}

// A manifest that cannot be read leaves the held records as they are; the
// next start that can read it recovers them.
TEST_F(StoreStart, HeldRecordsWaitForAReadableManifest) {
    const PendingUpload record = held_record(10);
    fs::create_directories(store());
    // The link points at itself, so opening it fails. A missing manifest would not do here: it
    // counts as an empty one, as the second half of this test shows.
    fs::create_symlink(manifest(), manifest());  // a link loop
    auto manager = pending_uploads_dir(data_.path()).value();
    test::LogCapture log;
    recover_held_uploads(manager);
    EXPECT_TRUE(log.has("WARN", "brindlex_lib",
                        "Failed to recover held session uploads: Failed to read pending uploads manifest"));
    EXPECT_TRUE(fs::exists(record.gz_path));
    EXPECT_TRUE(fs::exists(held() / (record.id + ".json")));
    EXPECT_FALSE(fs::exists(store() / (record.id + ".gz")));

    // Removes the link itself. The same manager can then recover the record, as the failed attempt
    // left the record and its log in place.
    fs::remove(manifest());
    recover_held_uploads(manager);
    EXPECT_EQ(load_manifest(manifest()).size(), 1u);
}

// A held id that the store already uses, or that is not a UUID, gets a new
// one: the stored log of that id is never replaced, and both are listed.
TEST_F(StoreStart, AHeldIdTheStoreUsesGetsANewOne) {
    // Ids 10, 11 and 12 are each in use in a different way: 10 by a listed entry, 11 by a log that
    // no entry names, and 12 by a record without a log.
    const PendingUpload listed = stored(10, now());
    const PendingUpload beside = stored(11, now());
    list({listed});
    write_text(store() / (uuid_for(12) + ".json"), "a record of an interrupted save");
    held_record(10);
    held_record(11);
    held_record(12);
    PendingUpload odd = held_record(13);
    odd.id = "session-13";
    odd.gz_path = held() / "session-13.gz";
    // The log is renamed and the record rewritten under the same odd name, so the pair is
    // consistent and the form of the id is the one thing out of the ordinary.
    fs::rename(held() / (uuid_for(13) + ".gz"), odd.gz_path);
    fs::remove(held() / (uuid_for(13) + ".json"));
    write_text(held() / "session-13.json", pending_upload_text(odd).value());

    ASSERT_TRUE(start());
    const auto entries = load_manifest(manifest());
    // One entry was listed before and four held records are taken in.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], listed);
    EXPECT_EQ(read_file(listed.gz_path).value(), "gz " + listed.id) << "the stored log was not replaced";
    EXPECT_EQ(read_file(beside.gz_path).value(), "gz " + beside.id) << "nor the unlisted one";
    // Starting the set with the listed id makes a recovered entry that reused it fail the insert
    // below. The logs are gathered in a set because the order of recovery is not part of the
    // check; their texts still carry the old ids and prove that none was lost.
    std::set<std::string> held_logs, ids{listed.id};
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const PendingUpload& e = entries[i];
        EXPECT_EQ(e.zone_name, "Held zone");
        EXPECT_TRUE(is_uuid_text(e.id)) << e.id;
        EXPECT_EQ(e.gz_path, store() / (e.id + ".gz"));
        EXPECT_TRUE(ids.insert(e.id).second) << "listed twice: " << e.id;
        held_logs.insert(read_file(e.gz_path).value());
    }
    EXPECT_EQ(held_logs, (std::set<std::string>{"held gz " + uuid_for(10), "held gz " + uuid_for(11),
                                                "held gz " + uuid_for(12), "held gz " + uuid_for(13)}));
    EXPECT_FALSE(ids.contains(beside.id));
    EXPECT_TRUE(fs::is_empty(held()));
}

TEST_F(StoreStart, AStoreThatCannotBeMadeEndsTheTaskBeforeTheSlotIsFilled) {
    // A regular file has the name that the folder needs, so creating the folder fails.
    write_text(data_.path() / "pending-uploads", "a file in the way");
    test::LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_FALSE(folder_slot_->lock()->has_value());
    EXPECT_FALSE(manager_slot_->lock()->has_value());
    EXPECT_TRUE(log.has("ERROR", "brindlex_lib",
                        "Failed to initialize pending uploads manager: Failed to create pending-uploads directory"));
}

namespace {

// A log that a run which ended without ending its session (a kill) left in
// its run folder, with the note its buffer carried, and what becomes of it.
struct KeptLogCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::string file = "brindlex_raid_a.log";
    // By default a raid with a live session and two completed encounters. The last value is the
    // held id, which is set when the session had already been parked with held files.
    std::optional<watcher::SessionLogNote> note =
        watcher::SessionLogNote{"Nerub-ar Palace", "live-1", std::nullopt, false, 2, std::nullopt, std::nullopt};
    int lines = 200;
    bool last_line_ended = true;
    bool settings_loaded = true;
    bool uploads_on = true;
    std::int64_t age_days = 0;
    // "stored", "removed", "waiting", "kept" or "expired".
    std::string outcome = "stored";
};

class EndedRunLogsTest : public StoreStart, public ::testing::WithParamInterface<KeptLogCase> {};

TEST_P(EndedRunLogsTest, BecomesAPendingUploadOnlyWhenTheEndWouldHaveStoredIt) {
    const KeptLogCase& c = GetParam();
    const fs::path runs = data_.path() / "runs";
    watcher::RunFolder run = watcher::make_run_folder(runs).value();
    // Letting go of this marks the run as ended; while it is held, the folder belongs to a running
    // process.
    run.alive.reset();  // its process was killed
    const fs::path log = run.path / c.file;
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += fmt::format("5/1 20:00:00.000  SPELL_DAMAGE,{}\n", i);
    // Taking off the final newline leaves the last line as a kill in the middle of a write would.
    if (!c.last_line_ended) text.pop_back();
    write_text(log, text);
    if (c.note) {
        watcher::LineBuffer buffer;
        // The note is written from a buffer because it also keeps the header lines, which are not
        // in the log itself. They come back as the first line of the stored upload.
        buffer.header_lines = {"COMBAT_LOG_VERSION,22"};
        buffer.path = log;
        watcher::note_session_log(buffer, *c.note);
    }
    // An encounter's buffer beside it holds lines the session's holds too.
    write_text(run.path / "brindlex_encounter_a.log", "part of the session\n");
    const auto written = std::chrono::system_clock::time_point(std::chrono::milliseconds(now())) -
                         std::chrono::hours(24 * c.age_days);
    // The age is set after the file is written, since writing resets its time. last_write_time
    // works in file_clock, hence the conversion from the system clock.
    fs::last_write_time(log, std::chrono::file_clock::from_sys(written));
    auto manager = start();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(fs::exists(log)) << "the start leaves it to the passes";

    // Without loaded settings the gates stay empty, meaning "not known yet", which is different
    // from uploads being off: the log then waits and is not removed.
    std::optional<SessionEndGates> gates;
    if (c.settings_loaded) gates = SessionEndGates{c.uploads_on, app::UploadSharing{{"g1"}, "guild", true, false}};
    test::LogCapture captured;
    const EndedRunLogs done = take_in_ended_run_logs(*manager, runs, gates, clock_);

    const auto entries = load_manifest(manifest());
    EXPECT_EQ(done.stored, c.outcome == "stored" ? 1u : 0u);
    EXPECT_EQ(entries.size(), done.stored);
    // A parked session's log is removed too but not counted as dropped, because its held files
    // already stand for it.
    EXPECT_EQ(done.dropped, c.outcome == "removed" && c.note && !c.note->held_id ? 1u : 0u);
    EXPECT_EQ(done.waiting, c.outcome == "waiting" ? 1u : 0u);
    EXPECT_EQ(done.kept, c.outcome == "kept" ? 1u : 0u);
    EXPECT_EQ(done.expired, c.outcome == "expired" ? 1u : 0u);
    EXPECT_FALSE(fs::exists(run.path / "brindlex_encounter_a.log"));
    const bool stays = c.outcome == "waiting" || c.outcome == "kept";
    EXPECT_EQ(fs::exists(log), stays);
    // The note stays only with a waiting log, which needs it at a later pass. In the "kept" case
    // there was no note to begin with.
    EXPECT_EQ(fs::exists(watcher::session_log_note_path(log)), c.outcome == "waiting");
    EXPECT_EQ(fs::exists(run.path), stays) << "a run folder with no log left goes";
    if (c.outcome != "stored") return;

    const PendingUpload& e = entries.at(0);
    EXPECT_EQ(e.zone_name, c.note->zone_name);
    EXPECT_EQ(e.session_id, c.note->session_id);
    EXPECT_EQ(e.kind, c.note->kind);
    // A kind alone is enough to make the upload a dungeon. With a kind the encounter count is
    // stored as 0, even though the note of the key run says 1.
    EXPECT_EQ(e.is_dungeon, c.note->is_dungeon || c.note->kind);
    EXPECT_EQ(e.encounter_count, c.note->kind ? 0 : c.note->encounter_count);
    EXPECT_EQ(e.key_level, c.note->key_level);
    EXPECT_FALSE(e.timed);
    // With 201 lines and a torn last one, 200 are stored; with 200 and a torn one, 199 are left,
    // which is too few.
    const int whole_lines = c.last_line_ended ? c.lines : c.lines - 1;  // a torn last line is cut
    EXPECT_EQ(e.line_count, static_cast<std::uint64_t>(whole_lines));
    EXPECT_EQ(e.guild_ids, std::vector<std::string>{"g1"});
    EXPECT_EQ(e.created_at, now());
    EXPECT_EQ(e.gz_path, store() / (e.id + ".gz"));
    // Keeps everything up to and including the last newline, which cuts the torn line off.
    const std::string body = c.last_line_ended ? text : text.substr(0, text.rfind('\n') + 1);
    EXPECT_EQ(gzip_decompress_file(e.gz_path).value(), "COMBAT_LOG_VERSION,22\n" + body);
    EXPECT_TRUE(report_unlisted_store_files(*manager).empty()) << "no record or raw log is left";
}

const watcher::SessionLogNote kKeyNote{"Cinder Hall", "live-k", "mplus", true, 1, 12, std::nullopt};

// Cases come in pairs around each limit: 200 lines are stored and 199 removed, also when the count
// is taken after the cut. Unloaded settings make a log wait, unless its note has a held id, in
// which case it is removed without them. Files without a note are kept at 6 days and expired at 8.
INSTANTIATE_TEST_SUITE_P(
    StoreStart, EndedRunLogsTest,
    ::testing::Values(
        KeptLogCase{.name = "ARaidOf200Lines"},
        KeptLogCase{.name = "ADungeon",
                    .note = watcher::SessionLogNote{"The Dawnbreaker", std::nullopt, std::nullopt, true, 1,
                                                    std::nullopt, std::nullopt}},
        KeptLogCase{.name = "AKey", .file = "brindlex_mplus_a.log", .note = kKeyNote, .lines = 400},
        KeptLogCase{.name = "ALastLineTheKillCut", .lines = 201, .last_line_ended = false},
        KeptLogCase{.name = "TooShortWithoutTheLastLineTheKillCut", .lines = 200, .last_line_ended = false,
                    .outcome = "removed"},
        KeptLogCase{.name = "TooShort", .lines = 199, .outcome = "removed"},
        KeptLogCase{.name = "NoCompletedEncounter",
                    .note = watcher::SessionLogNote{"Nerub-ar Palace", "live-1", std::nullopt, false, 0,
                                                    std::nullopt, std::nullopt},
                    .outcome = "removed"},
        KeptLogCase{.name = "AutoUploadOffOrPaused", .uploads_on = false, .outcome = "removed"},
        KeptLogCase{.name = "SettingsNotLoadedYet", .settings_loaded = false, .outcome = "waiting"},
        KeptLogCase{.name = "ParkedWithHeldFiles",
                    .note = watcher::SessionLogNote{"Nerub-ar Palace", "live-1", std::nullopt, false, 2,
                                                    std::nullopt, uuid_for(7)},
                    .settings_loaded = false,
                    .outcome = "removed"},
        KeptLogCase{.name = "NoNote", .note = std::nullopt, .age_days = 6, .outcome = "kept"},
        KeptLogCase{.name = "ASliceAWeekOld", .file = "brindlex_upload_a.gz", .note = std::nullopt, .age_days = 8,
                    .outcome = "expired"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
