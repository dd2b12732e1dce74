#include "session/pending_upload_retrier.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "support/log_capture.hpp"

using namespace brindlex;
using namespace brindlex::session;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "brindlex_lib::pending_uploads";
constexpr std::int64_t kWeekMs = 604'800'000;

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_durable(path, text));
}

std::string uuid_for(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

class StoreStart : public ::testing::Test {
protected:
    fs::path store() const { return data_.path() / "pending-uploads"; }
    fs::path held() const { return store() / "held"; }
    fs::path manifest() const { return store() / "manifest.json"; }

    // A listed entry with (or without) its stored file.
    PendingUpload stored(int n, std::int64_t created_at, bool with_file = true) {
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
    void list(const std::vector<PendingUpload>& entries) {
        fs::create_directories(store());
        ASSERT_TRUE(save_manifest(manifest(), entries));
    }
    std::int64_t now() const { return clock_.unix_ms(); }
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
    // A record whose id is not a plain file name is refused.
    PendingUpload climbing = held_record(14);
    climbing.id = "../../escape";
    write_text(held() / "climbing.json", pending_upload_text(climbing).value());
    fs::remove(held() / (uuid_for(14) + ".json"));

    test::LogCapture log;
    ASSERT_TRUE(start());

    const auto entries = load_manifest(manifest());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], fresh);
    EXPECT_EQ(entries[1], at_the_cutoff);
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
    EXPECT_TRUE(log.has("INFO", kStoreTarget, "Cleaned up 3 expired pending uploads"));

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
    EXPECT_TRUE(fs::exists(held() / (outside.id + ".gz")));
    EXPECT_EQ(read_file(data_.path() / "elsewhere.gz").value(), "someone else's file");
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
    EXPECT_TRUE(log.has("WARN", kStoreTarget,
                        fmt::format("1 stored log(s) in {} are named by no pending upload and were kept for a "
                                    "manual upload: {}",
                                    store().string(), orphan)));
    EXPECT_TRUE(fs::exists(store() / orphan));
    EXPECT_EQ(load_manifest(manifest()).size(), 1u);
}

TEST_F(StoreStart, ACleanUpThatCannotSaveWarnsAndChangesNothing) {
    const PendingUpload expired = stored(3, now() - kWeekMs - 1);
    list({expired});
    const std::string before = read_file(manifest()).value();
    fs::create_directories(store() / "manifest.tmp" / "x");
    test::LogCapture log;
    cleanup_expired_uploads(manifest(), now());
    EXPECT_TRUE(log.has("WARN", "brindlex_lib", "Failed to clean up expired pending uploads: Failed to write manifest temp file"));
    EXPECT_EQ(read_file(manifest()).value(), before);
    EXPECT_EQ(log.text().find("Cleaned up 1"), std::string::npos);
}

// A held record whose entry cannot be saved stops the recovery and is left
// as it was, file included, for the next start.
TEST_F(StoreStart, AHeldRecordThatCannotBeListedStaysHeld) {
    list({});
    const PendingUpload record = held_record(10);
    auto manager = pending_uploads_dir(data_.path()).value();
    fs::create_directories(store() / "manifest.tmp" / "x");
    test::LogCapture log;
    recover_held_uploads(manager);
    EXPECT_TRUE(log.has("WARN", "brindlex_lib", "Failed to recover held session uploads: Failed to write manifest temp file"));
    EXPECT_TRUE(fs::exists(record.gz_path));
    EXPECT_TRUE(fs::exists(held() / (record.id + ".json")));
    EXPECT_FALSE(fs::exists(store() / (record.id + ".gz")));
    EXPECT_TRUE(load_manifest(manifest()).empty());

    fs::remove_all(store() / "manifest.tmp");
    recover_held_uploads(manager);
    EXPECT_EQ(load_manifest(manifest()).size(), 1u);
}

TEST_F(StoreStart, AStoreThatCannotBeMadeEndsTheTaskBeforeTheSlotIsFilled) {
    write_text(data_.path() / "pending-uploads", "a file in the way");
    test::LogCapture log;
    EXPECT_FALSE(start());
    EXPECT_FALSE(folder_slot_->lock()->has_value());
    EXPECT_FALSE(manager_slot_->lock()->has_value());
    EXPECT_TRUE(log.has("ERROR", "brindlex_lib",
                        "Failed to initialize pending uploads manager: Failed to create pending-uploads directory"));
}
