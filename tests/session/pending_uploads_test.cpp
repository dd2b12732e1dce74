#include "session/pending_uploads.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/gzip.hpp"
#include "core/uuid.hpp"
#include "session/pending_upload_retrier.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/writer_reports.hpp"
#include "support/log_capture.hpp"
#include "watcher/follow/run_folder.hpp"

using namespace brindlex;
using namespace brindlex::session;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brindlex_lib::pending_uploads";

// Written by hand from the file format: key order, two-space indentation,
// nulls for absent values, one line per list item, no final line break.
const std::string kManifestFixture = R"({
  "uploads": [
    {
      "id": "0b5c6a52-1f7e-4d3a-9c1e-2a7b8c9d0e1f",
      "gz_path": "/data/pending-uploads/0b5c6a52-1f7e-4d3a-9c1e-2a7b8c9d0e1f.gz",
      "zone_name": "Nerub-ar Palace",
      "session_id": null,
      "is_public": false,
      "guild_ids": [],
      "encounter_count": 3,
      "is_dungeon": false,
      "line_count": 120345,
      "created_at": 1750000000123,
      "kind": null,
      "key_level": null,
      "timed": null,
      "visibility": null
    },
    {
      "id": "7d1e2f3a-4b5c-4d6e-8f70-819203a4b5c6",
      "gz_path": "/data/pending-uploads/7d1e2f3a-4b5c-4d6e-8f70-819203a4b5c6.gz",
      "zone_name": "Cinderbrew \"Meadery\" – Brauerei",
      "session_id": "live-42",
      "is_public": true,
      "guild_ids": [
        "g-1",
        "g-2"
      ],
      "encounter_count": 0,
      "is_dungeon": true,
      "line_count": 18446744073709551615,
      "created_at": -1,
      "kind": "mplus",
      "key_level": -7,
      "timed": false,
      "visibility": "public"
    }
  ]
})";

std::vector<PendingUpload> fixture_entries() {
    PendingUpload session;
    session.id = "0b5c6a52-1f7e-4d3a-9c1e-2a7b8c9d0e1f";
    session.gz_path = "/data/pending-uploads/0b5c6a52-1f7e-4d3a-9c1e-2a7b8c9d0e1f.gz";
    session.zone_name = "Nerub-ar Palace";
    session.encounter_count = 3;
    session.line_count = 120345;
    session.created_at = 1750000000123;
    PendingUpload key;
    key.id = "7d1e2f3a-4b5c-4d6e-8f70-819203a4b5c6";
    key.gz_path = "/data/pending-uploads/7d1e2f3a-4b5c-4d6e-8f70-819203a4b5c6.gz";
    key.zone_name = "Cinderbrew \"Meadery\" – Brauerei";
    key.session_id = "live-42";
    key.is_public = true;
    key.guild_ids = {"g-1", "g-2"};
    key.is_dungeon = true;
    key.line_count = 18446744073709551615ull;
    key.created_at = -1;
    key.kind = "mplus";
    key.key_level = -7;
    key.timed = false;
    key.visibility = "public";
    return {session, key};
}

PendingUpload entry_with(std::string id, fs::path gz_path, std::optional<std::string> kind = std::nullopt) {
    PendingUpload e;
    e.id = std::move(id);
    e.gz_path = std::move(gz_path);
    e.zone_name = "Zone " + e.id;
    e.kind = std::move(kind);
    return e;
}

std::vector<std::string> ids_of(const std::vector<PendingUpload>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
}

void pending_uploads_write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_durable(path, text));
}

std::vector<fs::path> files_named(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& it : fs::directory_iterator(dir)) {
        if (it.path().filename().string().starts_with(prefix)) out.push_back(it.path());
    }
    return out;
}

using test::WriterReports;
using test::wait_and_read_reports;

// Kills the writer (SIGKILL) after `pause`, then as wait_and_read_reports.
WriterReports kill_and_read_reports(pid_t child, int read_fd, std::chrono::microseconds pause) {
    std::this_thread::sleep_for(pause);
    ::kill(child, SIGKILL);
    return wait_and_read_reports(child, read_fd);
}

class PendingStore : public ::testing::Test {
protected:
    void SetUp() override { manager_.emplace(pending_uploads_dir(data_.path()).value()); }
    std::size_t store_record_count() const {
        std::size_t n = 0;
        for (const auto& it : fs::directory_iterator(manager().dir())) n += it.path().extension() == ".json";
        return n;
    }
    // The rewrite of the manifest that takes the saved entries' records in,
    // as the next start, pass or removal from the manifest does.
    Status take_records_in() {
        ManifestUpdate update(manifest());
        BRX_TRY(update.status());
        return update.save();
    }
    const PendingUploadManager& manager() const { return *manager_; }
    const fs::path& manifest() const { return manager_->manifest_path(); }
    // A gzip slice as the session end leaves it in the temporary folder.
    fs::path slice(std::string_view name, std::string_view contents = "gzip bytes") {
        const fs::path p = scratch_.path() / name;
        pending_uploads_write_text(p, contents);
        return p;
    }
    SessionLogDetails session_details(std::string zone = "Nerub-ar Palace") {
        return SessionLogDetails{std::move(zone), "live-1", false, {"g-1"}, 4, false, 2500};
    }

    TempDir data_{"brx-data"};
    TempDir scratch_{"brx-tmp"};
    std::optional<PendingUploadManager> manager_;
    ManualClock clock_;
};

}  // namespace

TEST(ManifestFormat, WrittenAndReadBackByteExactToTheHandWrittenFixture) {
    EXPECT_EQ(manifest_text(fixture_entries()).text, kManifestFixture);
    auto parsed = parse_manifest(kManifestFixture);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, fixture_entries());

    TempDir dir;
    const fs::path path = dir.path() / "manifest.json";
    pending_uploads_write_text(dir.path() / "manifest.tmp", "stale staging file");
    ASSERT_TRUE(save_manifest(path, fixture_entries()));
    EXPECT_EQ(read_file(path).value(), kManifestFixture);
    EXPECT_FALSE(fs::exists(dir.path() / "manifest.tmp")) << "the staging file is moved over the manifest";
    EXPECT_EQ(load_manifest(path), fixture_entries());

    ASSERT_TRUE(save_manifest(path, {}));
    EXPECT_EQ(read_file(path).value(), "{\n  \"uploads\": []\n}");
}

TEST(ManifestFormat, OptionalKeysMayBeMissingAndUnknownKeysAreSkipped) {
    auto parsed = parse_manifest(R"(  {"uploads": [{"id": "a", "gz_path": "/p/a.gz", "zone_name": "Z", "is_public": false,
        "guild_ids": [], "encounter_count": -2147483648, "is_dungeon": true, "line_count": 0,
        "created_at": 9223372036854775807, "added_later": {"x": [1, 2]}}], "version": 3}
)");
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 1u);
    const PendingUpload& e = parsed->front();
    EXPECT_FALSE(e.session_id || e.kind || e.key_level || e.timed || e.visibility);
    EXPECT_EQ(e.encounter_count, INT32_MIN);
    const std::string written = manifest_text(*parsed).text;
    for (const char* key : {"session_id", "kind", "key_level", "timed", "visibility"}) {
        EXPECT_NE(written.find(fmt::format("\"{}\": null", key)), std::string::npos) << key;
    }
    EXPECT_EQ(written.find("added_later"), std::string::npos);
}

// Every shape the reader refuses reads as an empty list, and the first change
// of the manifest keeps the refused file aside, byte for byte, before it
// writes the new one.
TEST_F(PendingStore, EachRefusedManifestReadsAsEmptyAndIsKeptAside) {
    const std::string entry =
        R"({"id": "a", "gz_path": "/p/a.gz", "zone_name": "Z", "session_id": null, "is_public": false, )"
        R"("guild_ids": [], "encounter_count": 1, "is_dungeon": false, "line_count": 5, "created_at": 1})";
    ASSERT_TRUE(parse_manifest(R"({"uploads": [)" + entry + "]}")) << "the unchanged entry reads";
    auto replace = [&](std::string key_value, std::string with) {
        std::string text = entry;
        text.replace(text.find(key_value), key_value.size(), with);
        return R"({"uploads": [)" + text + "]}";
    };
    const std::pair<const char*, std::string> cases[] = {
        {"an empty object", "{}"},
        {"a list", "[]"},
        {"uploads a number", R"({"uploads": 5})"},
        {"empty file", ""},
        {"truncated", R"({"uploads": [)" + entry.substr(0, 40)},
        {"text after the object", R"({"uploads": []} x)"},
        {"a second object after it", R"({"uploads": []}{"uploads": []})"},
        {"uploads twice", R"({"uploads": [], "uploads": []})"},
        {"an entry without created_at", replace(R"(, "created_at": 1)", "")},
        {"an entry with a key twice", replace(R"("line_count": 5)", R"("line_count": 5, "line_count": 6)")},
        {"encounter_count above 32 bits", replace(R"("encounter_count": 1)", R"("encounter_count": 2147483648)")},
        {"a negative line_count", replace(R"("line_count": 5)", R"("line_count": -5)")},
        {"a fractional created_at", replace(R"("created_at": 1)", R"("created_at": 1.5)")},
        {"is_public as text", replace(R"("is_public": false)", R"("is_public": "no")")},
        {"session_id a number", replace(R"("session_id": null)", R"("session_id": 7)")},
        {"an entry that is a list", R"({"uploads": [[]]})"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        for (const auto& old : files_named(manager().dir(), "manifest.json.corrupt-")) fs::remove(old);
        pending_uploads_write_text(manifest(), text);
        EXPECT_TRUE(load_manifest(manifest()).empty());
        EXPECT_EQ(read_file(manifest()).value(), text) << "reading changes nothing";

        test::LogCapture log;
        auto saved = save_pending_upload(manager(), slice("s.gz"), session_details(), clock_);
        ASSERT_TRUE(saved) << saved.error().full();
        EXPECT_EQ(ids_of(load_manifest(manifest())), std::vector<std::string>{saved->id});
        EXPECT_EQ(read_file(manifest()).value(), text) << "a save leaves the manifest to the next rewrite";
        ASSERT_TRUE(take_records_in());
        EXPECT_EQ(ids_of(load_manifest(manifest())), std::vector<std::string>{saved->id});
        const auto aside = files_named(manager().dir(), "manifest.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]).value(), text);
        EXPECT_TRUE(log.has("WARN", kTarget,
                            fmt::format("The pending uploads manifest could not be read; it was kept as {} and a new "
                                        "one was started",
                                        aside[0].string())));
        ASSERT_TRUE(remove_pending_upload(manifest(), saved->id));
        EXPECT_EQ(files_named(manager().dir(), "manifest.json.corrupt-").size(), 1u) << "kept aside once";
    }
}

// A folder or a FIFO under the manifest's name holds no manifest: reading
// warns and returns at once (a FIFO never holds the reader, or the manifest
// lock), and the first change keeps it aside like a manifest that does not
// parse.
TEST_F(PendingStore, AManifestThatIsNotAFileReadsAsEmptyAndIsKeptAside) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a folder", [&] { fs::create_directories(manifest() / "inside"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        for (const auto& old : files_named(manager().dir(), "manifest.json")) fs::remove_all(old);
        make();
        test::LogCapture log;
        EXPECT_TRUE(load_manifest(manifest()).empty());
        EXPECT_TRUE(log.has("WARN", kTarget,
                            fmt::format("Failed to read pending uploads manifest: {} is not a regular file",
                                        manifest().string())));
        auto saved = save_pending_upload(manager(), slice("s.gz"), session_details(), clock_);
        ASSERT_TRUE(saved) << saved.error().full();
        ASSERT_TRUE(take_records_in());
        EXPECT_EQ(ids_of(load_manifest(manifest())), std::vector<std::string>{saved->id});
        EXPECT_EQ(files_named(manager().dir(), "manifest.json.corrupt-").size(), 1u);
        ASSERT_TRUE(remove_pending_upload(manifest(), saved->id));
    }
}

// A manifest that cannot be read right now says nothing about what it
// lists: every change fails with the reason, and the file stays exactly as
// it was (it is not kept aside, its entries never leave the retry). Made to
// fail for root too: a link loop in its place, and (in a child, since limits
// are per process) no file descriptor left to read a valid manifest with.
TEST_F(PendingStore, AManifestThatCannotBeReadFailsEveryChangeAndIsLeftAlone) {
    {  // A link loop.
        fs::create_symlink(manifest(), manifest());
        const fs::path source = slice("s.gz");
        test::LogCapture log;
        EXPECT_TRUE(load_manifest(manifest()).empty());
        EXPECT_TRUE(log.has("WARN", kTarget,
                            fmt::format("Failed to read pending uploads manifest: failed to read {}: Too many levels "
                                        "of symbolic links",
                                        manifest().string())));
        // A save needs no manifest: its record keeps the log until the
        // manifest can take it in.
        auto saved = save_pending_upload(manager(), source, session_details(), clock_);
        ASSERT_TRUE(saved) << saved.error().full();
        const auto take_in = take_records_in();
        ASSERT_FALSE(take_in);
        EXPECT_EQ(take_in.error().message(), "Failed to read pending uploads manifest");
        const auto remove = remove_pending_upload(manifest(), "0b5c6a52-1f7e-4d3a-9c1e-2a7b8c9d0e1f");
        ASSERT_FALSE(remove);
        EXPECT_EQ(remove.error().message(), "Failed to read pending uploads manifest");
        EXPECT_TRUE(fs::is_symlink(manifest()));
        EXPECT_EQ(files_named(manager().dir(), "").size(), 3u) << "the stored log and its record, nothing kept aside";
        fs::remove(manifest());
        EXPECT_EQ(ids_of(load_manifest(manifest())), std::vector<std::string>{saved->id});
        ASSERT_TRUE(remove_pending_upload(manifest(), saved->id));
    }

    // A valid manifest and no descriptor left.
    auto listed = save_pending_upload(manager(), slice("listed.gz"), session_details(), clock_);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(take_records_in());
    const std::string before = read_file(manifest()).value();
    EXPECT_TRUE(test::passes_in_child([&] {
        test::allow_no_more_files();
        if (remove_pending_upload(manifest(), listed->id)) return false;
        ManifestUpdate update(manifest());
        if (update.status() || !update.entries().empty()) return false;
        update.entries().push_back(entry_with("added", manager().dir() / "added.gz"));
        return !update.save();
    })) << "a change went on without the manifest";
    EXPECT_EQ(read_file(manifest()).value(), before);
    EXPECT_TRUE(fs::exists(listed->gz_path));
    EXPECT_TRUE(files_named(manager().dir(), "manifest.json.corrupt-").empty());
}

// Things in the store's way never block it for good: the manifest's staging
// name taken by a folder, a link or a FIFO.
TEST_F(PendingStore, WhatStandsAtTheStagingNameNeverBlocksASave) {
    TempDir elsewhere;
    const fs::path theirs = elsewhere.path() / "theirs";
    pending_uploads_write_text(theirs, "theirs");
    const fs::path staging = manager().dir() / "manifest.tmp";
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a folder", [&] { fs::create_directories(staging / "x" / "y"); }},
        {"a link", [&] { fs::create_symlink(theirs, staging); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0); }},
    };
    std::size_t saved_count = 0;
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        make();
        auto saved = save_pending_upload(manager(), slice("s.gz"), session_details(), clock_);
        ASSERT_TRUE(saved) << saved.error().full();
        ASSERT_TRUE(take_records_in());
        EXPECT_EQ(load_manifest(manifest()).size(), ++saved_count);
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    }
    EXPECT_EQ(read_file(theirs).value(), "theirs");
}

TEST_F(PendingStore, AMissingManifestReadsAsEmptySilently) {
    test::LogCapture log;
    EXPECT_TRUE(load_manifest(manifest()).empty());
    EXPECT_TRUE(load_manifest_present(manifest()).empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(fs::exists(manifest())) << "making the store does not create the manifest";
}

TEST_F(PendingStore, PresentAndForeverFilters) {
    const fs::path a = manager().dir() / "a.gz";
    const fs::path run = manager().dir() / "forever" / "c" / "WoWCombatLog-run10.txt";
    pending_uploads_write_text(a, "x");
    pending_uploads_write_text(run, "x");
    {
        ManifestUpdate update(manifest());
        update.entries() = {entry_with("a", a), entry_with("b", manager().dir() / "b.gz", "mplus"),
                            entry_with("c", run, "forever"), entry_with("d", manager().dir() / "d.gz", "forever")};
        ASSERT_TRUE(update.save());
    }
    const std::string before = read_file(manifest()).value();
    const auto present = load_manifest_present(manifest());
    EXPECT_EQ(ids_of(present), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(read_file(manifest()).value(), before) << "the manifest is not rewritten";
    EXPECT_EQ(ids_of(retain_forever_uploads(load_manifest(manifest()))), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(ids_of(retain_forever_uploads(present)), (std::vector<std::string>{"c"}));
}

TEST_F(PendingStore, RemovingEntries) {
    const fs::path a = manager().dir() / "a.gz";
    const fs::path run_dir = manager().dir() / "forever" / "run";
    const fs::path run = run_dir / "WoWCombatLog-run0.txt";
    pending_uploads_write_text(a, "x");
    pending_uploads_write_text(run, "x");
    {
        ManifestUpdate update(manifest());
        update.entries() = {entry_with("dup", a), entry_with("run", run, "forever"), entry_with("dup", a)};
        ASSERT_TRUE(update.save());
    }

    {  // An id that is not there: nothing written, nothing logged.
        const auto before = fs::last_write_time(manifest());
        const std::string text = read_file(manifest()).value();
        test::LogCapture log;
        ASSERT_TRUE(remove_pending_upload(manifest(), "nope"));
        EXPECT_EQ(read_file(manifest()).value(), text);
        EXPECT_EQ(fs::last_write_time(manifest()), before);
        EXPECT_FALSE(fs::exists(manager().dir() / "manifest.tmp"));
        EXPECT_EQ(log.text(), "");
    }
    {  // Of two entries with one id only the first goes, with its file.
        test::LogCapture log;
        ASSERT_TRUE(remove_pending_upload(manifest(), "dup"));
        EXPECT_EQ(ids_of(load_manifest(manifest())), (std::vector<std::string>{"run", "dup"}));
        EXPECT_FALSE(fs::exists(a));
        EXPECT_TRUE(log.has("INFO", kTarget, "Removed pending upload: dup"));
    }
    {  // A WoW Forever run: its file and its emptied folder go, "forever" stays.
        ASSERT_TRUE(remove_pending_upload(manifest(), "run"));
        EXPECT_FALSE(fs::exists(run_dir));
        EXPECT_TRUE(fs::is_directory(manager().dir() / "forever"));
    }
    // The remaining entry's file is gone already: removing it still works.
    ASSERT_TRUE(remove_pending_upload(manifest(), "dup"));
    EXPECT_TRUE(load_manifest(manifest()).empty());
}

// Only a regular file inside the store, every link resolved, is ever
// deleted or uploaded for an entry.
TEST_F(PendingStore, OnlyFilesInsideTheStoreAreStoreFiles) {
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "theirs.gz";
    pending_uploads_write_text(outside, "theirs");
    const fs::path dir = manager().dir();
    pending_uploads_write_text(dir / "a.gz", "a");
    pending_uploads_write_text(dir / "forever" / "r" / "log-run0.txt", "run");
    fs::create_symlink(outside, dir / "link-out.gz");
    fs::create_symlink(dir / "a.gz", dir / "link-in.gz");
    fs::create_directories(dir / "folder.gz");
    ASSERT_EQ(::mkfifo((dir / "fifo.gz").c_str(), 0600), 0);
    fs::create_symlink(data_.path(), scratch_.path() / "data-link");
    const fs::path via_link = scratch_.path() / "data-link" / "pending-uploads";

    const std::pair<fs::path, bool> cases[] = {
        {dir / "a.gz", true},
        {dir / "forever" / "r" / "log-run0.txt", true},
        {dir / "link-in.gz", true},
        {via_link / "a.gz", true},
        {dir / "forever" / ".." / "a.gz", true},
        {outside, false},
        {dir / "link-out.gz", false},
        {dir / ".." / ".." / elsewhere.path().filename() / "theirs.gz", false},
        {dir, false},
        {dir / "folder.gz", false},
        {dir / "fifo.gz", false},
        {dir / "missing.gz", false},
        {fs::path("a.gz"), false},
    };
    for (const auto& [path, inside] : cases) {
        EXPECT_EQ(is_file_in_store(dir, path), inside) << path;
        EXPECT_EQ(is_file_in_store(via_link, path), inside) << path << " (store reached through a link)";
    }
}

// An entry whose path leads out of the store is never uploaded and its file
// never deleted: removing the entry drops it from the manifest only.
TEST_F(PendingStore, EntriesNamingFilesOutsideTheStoreTouchNothingThere) {
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "important.txt";
    pending_uploads_write_text(outside, "not ours");
    fs::create_symlink(outside, manager().dir() / "link.gz");
    pending_uploads_write_text(manager().dir() / "in.gz", "x");
    {
        ManifestUpdate update(manifest());
        update.entries() = {entry_with("out", outside), entry_with("link", manager().dir() / "link.gz"),
                            entry_with("climb", manager().dir() / ".." / ".." / elsewhere.path().filename() /
                                                    "important.txt"),
                            entry_with("in", manager().dir() / "in.gz")};
        ASSERT_TRUE(update.save());
    }
    EXPECT_EQ(ids_of(load_manifest_present(manifest())), std::vector<std::string>{"in"});
    for (const char* id : {"out", "link", "climb"}) ASSERT_TRUE(remove_pending_upload(manifest(), id));
    EXPECT_EQ(ids_of(load_manifest(manifest())), std::vector<std::string>{"in"});
    EXPECT_EQ(read_file(outside).value(), "not ours");
    EXPECT_TRUE(fs::is_symlink(manager().dir() / "link.gz")) << "not even the link is followed to delete";
}

TEST_F(PendingStore, AForeverFolderThatStillHoldsSomethingStays) {
    const fs::path run = manager().dir() / "forever" / "r" / "log-run0.txt";
    pending_uploads_write_text(run, "x");
    pending_uploads_write_text(run.parent_path() / "log-run0.txt.tmp", "left by a crash");
    delete_pending_upload_files(manager().dir(), entry_with("r", run, "forever"));
    EXPECT_FALSE(fs::exists(run));
    EXPECT_TRUE(fs::exists(run.parent_path()));
}

TEST_F(PendingStore, SavingASessionLogMovesItIntoTheStore) {
    const fs::path source = slice("brindlex_upload_1.gz", std::string(200'000, 'z'));
    test::LogCapture log;
    auto saved = save_pending_upload(manager(), source, session_details("Liberation of Undermine"), clock_);
    ASSERT_TRUE(saved) << saved.error().full();
    const PendingUpload& e = *saved;
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.gz_path, manager().dir() / (e.id + ".gz"));
    EXPECT_EQ(e.zone_name, "Liberation of Undermine");
    EXPECT_EQ(e.session_id, "live-1");
    EXPECT_EQ(e.guild_ids, std::vector<std::string>{"g-1"});
    EXPECT_EQ(e.encounter_count, 4);
    EXPECT_EQ(e.line_count, 2500u);
    EXPECT_EQ(e.created_at, clock_.unix_ms());
    EXPECT_FALSE(e.kind || e.key_level || e.timed || e.visibility);
    EXPECT_EQ(read_file(e.gz_path).value(), std::string(200'000, 'z'));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(e.gz_path.string() + ".tmp"));
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{e});
    EXPECT_TRUE(log.has("INFO", kTarget, fmt::format("Saved pending upload: {} (2500 lines)", e.gz_path.string())));

    // The same source again: it is gone, so the copy fails and nothing is added.
    auto again = save_pending_upload(manager(), source, session_details(), clock_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("Failed to copy " + source.string() + " to " +
                                                    manager().dir().string() + "/"))
        << again.error().message();
    EXPECT_EQ(load_manifest(manifest()).size(), 1u);
    EXPECT_EQ(files_named(manager().dir(), "").size(), 2u) << "the record and one stored log";
    EXPECT_FALSE(fs::exists(manifest())) << "a save leaves the manifest to its next rewrite";
}

TEST_F(PendingStore, SavingAKeyLog) {
    test::LogCapture log;
    KeyLogDetails key{"The Stonevault", std::nullopt, true, {}, 14, std::nullopt, "public", 900};
    auto saved = save_pending_mplus_upload(manager(), slice("brindlex-mplus-pending-1.log.gz"), key, clock_);
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(saved->kind, "mplus");
    EXPECT_EQ(saved->encounter_count, 0);
    EXPECT_TRUE(saved->is_dungeon);
    EXPECT_EQ(saved->key_level, 14);
    EXPECT_FALSE(saved->timed.has_value());
    EXPECT_EQ(saved->visibility, "public");
    EXPECT_TRUE(saved->is_public);
    EXPECT_EQ(saved->gz_path.filename(), fs::path(saved->id + ".gz")) << "never named after the zone or source";
    EXPECT_TRUE(log.has("INFO", kTarget, "Saved pending M+ upload: The Stonevault +14 (900 lines)"));
    const std::string text = read_file(pending_record_path(manager().dir(), saved->id)).value();
    EXPECT_NE(text.find("\"session_id\": null"), std::string::npos);
    EXPECT_NE(text.find("\"timed\": null"), std::string::npos);
}

TEST_F(PendingStore, AFailedSaveLeavesTheSourceAndNoStoredCopy) {
    const std::string log(8 * 1024, 'g');
    const fs::path source = slice("brindlex_upload_2.gz", log);
    // The copy cannot be written: the file size limit stops it (in a child,
    // since limits are per process). The record is smaller than the limit,
    // the log is not.
    const SessionLogDetails details = session_details();
    PendingUpload like;
    like.id = std::string(36, '0');
    like.gz_path = manager().dir() / (like.id + ".gz");
    like.zone_name = details.zone_name;
    like.session_id = details.session_id;
    like.guild_ids = details.guild_ids;
    like.encounter_count = details.encounter_count;
    like.line_count = details.line_count;
    like.created_at = clock_.unix_ms();
    const std::size_t record_size = pending_upload_text(like).value().size();
    ASSERT_LT(record_size + 20, log.size());
    EXPECT_TRUE(test::passes_in_child([&] {
        test::limit_file_size((record_size + log.size()) / 2);
        auto saved = save_pending_upload(manager(), source, session_details(), clock_);
        return !saved && saved.error().message().starts_with("Failed to copy " + source.string() + " to ");
    })) << "the save did not fail on the copy";
    EXPECT_EQ(read_file(source).value_or(""), log) << "the caller can still upload the slice directly";
    EXPECT_TRUE(files_named(manager().dir(), "").empty()) << "no stored copy, no record, no manifest";
}

// A store folder whose path is not valid UTF-8 cannot be written into the
// manifest: the save is refused for that entry before anything moves, and
// the entries already listed stay.
TEST_F(PendingStore, APathThatIsNotUtf8IsRefusedForThatEntryOnly) {
    ASSERT_TRUE(save_pending_upload(manager(), slice("first.gz"), session_details(), clock_));
    const PendingUploadManager odd(manager().dir() / "odd\xff");
    fs::create_directories(odd.dir());
    const fs::path source = slice("second.gz");
    auto saved = save_pending_upload(odd, source, session_details(), clock_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(), "Failed to serialize manifest: path contains invalid UTF-8 characters");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(fs::is_empty(odd.dir()));

    // Handed a list with such an entry, the manifest keeps every other entry.
    auto entries = load_manifest(manifest());
    entries.insert(entries.begin(), entry_with("bad", odd.dir() / "bad.gz"));
    entries.push_back(entry_with("last", manager().dir() / "last.gz"));
    auto st = save_manifest(manifest(), entries);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().full(), "Failed to serialize manifest: bad: path contains invalid UTF-8 characters");
    EXPECT_EQ(ids_of(load_manifest(manifest())), (std::vector<std::string>{entries[1].id, "last"}));
}

TEST_F(PendingStore, ConcurrentWritersNeverLoseAnEntry) {
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::vector<std::string>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const fs::path source = scratch_.path() / fmt::format("t{}-{}.gz", t, i);
                ASSERT_TRUE(write_file_durable(source, fmt::format("{}:{}", t, i)));
                auto saved = i % 2 == 0 ? save_pending_upload(manager(), source, session_details(), clock_)
                                        : save_pending_mplus_upload(manager(), source,
                                                                    KeyLogDetails{"Key", {}, false, {}, i, true,
                                                                                  "private", 1},
                                                                    clock_);
                ASSERT_TRUE(saved) << saved.error().full();
                // Every third one is uploaded at once and removed again.
                if (i % 3 == 0) {
                    ASSERT_TRUE(remove_pending_upload(manifest(), saved->id));
                } else {
                    kept[t].push_back(saved->id);
                }
                (void)load_manifest_present(manifest());  // readers never see a partial file
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> expected;
    for (const auto& ids : kept) expected.insert(ids.begin(), ids.end());
    const auto entries = load_manifest(manifest());
    const auto listed = ids_of(entries);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), expected.size());
    for (const auto& e : entries) EXPECT_TRUE(fs::exists(e.gz_path)) << e.id;
    EXPECT_TRUE(report_unlisted_store_files(manager()).empty());
}

// A writer killed with SIGKILL at any moment leaves the old or the new
// manifest, never a torn one, and never loses an entry whose save had
// completed; a stored log under its final name is always whole.
TEST_F(PendingStore, AWriterKilledAtAnyMomentLosesNothingItHadSaved) {
    ASSERT_TRUE(save_manifest(manifest(), {}));
    std::set<std::string> expected;  // saves reported complete and not removed since
    // Removals begun and not reported done. A kill between a removal's file
    // delete and its manifest rewrite leaves the entry listed without its
    // file, and it stays so across later runs until a removal ends it.
    std::set<std::string> removing;
    std::mt19937 random(12345);
    const std::string body(16 * 1024, 'b');
    for (int run = 0; run < 200; ++run) {
        const test::ReportingChild child = test::fork_reporting_child([&](int report_fd) {
            std::vector<std::string> mine(expected.begin(), expected.end());
            for (int i = 0;; ++i) {
                const fs::path source = scratch_.path() / fmt::format("c{}.gz", i);
                if (!write_file_durable(source, body)) ::_exit(3);
                auto saved = save_pending_upload(manager(), source, session_details(), clock_);
                if (!saved) ::_exit(2);
                test::report_step(report_fd, '+', saved->id);
                mine.push_back(saved->id);
                // Now and then the manifest takes the records in.
                if (i % 4 == 3) {
                    ManifestUpdate update(manifest());
                    if (!update.save()) ::_exit(5);
                }
                if (mine.size() > 6) {  // keep the manifest small: the oldest goes
                    const std::string id = mine.front();
                    mine.erase(mine.begin());
                    test::report_step(report_fd, '~', id);  // about to remove
                    if (!remove_pending_upload(manifest(), id)) ::_exit(4);
                    test::report_step(report_fd, '-', id);
                }
            }
        });
        ASSERT_GT(child.pid, 0);
        const WriterReports reports =
            kill_and_read_reports(child.pid, child.read_fd, std::chrono::microseconds(random() % 6000));
        ASSERT_TRUE(reports.killed) << "the writer failed on its own: " << reports.exit_code;
        for (const auto& [mark, id] : reports.lines) {
            switch (mark) {
                case '+': expected.insert(id); break;
                case '~': removing.insert(id); break;
                default:
                    removing.erase(id);
                    expected.erase(id);
            }
        }

        auto text = read_file(manifest());
        ASSERT_TRUE(text) << "run " << run;
        auto in_manifest = parse_manifest(*text);
        ASSERT_TRUE(in_manifest) << "run " << run << ": " << in_manifest.error().message();
        // The manifest and the records beside it.
        const auto entries = std::optional(load_manifest(manifest()));
        const auto listed = ids_of(*entries);
        const std::set<std::string> listed_set(listed.begin(), listed.end());
        test::settle_removals(removing, listed_set, [&](const std::string& id) { expected.erase(id); });
        for (const auto& id : expected) ASSERT_TRUE(listed_set.contains(id)) << "run " << run << " lost " << id;
        for (const auto& e : *entries) {
            // A save may have ended after its rewrite but before it was
            // reported: such an entry is listed and whole. (A removal deletes
            // the file before it rewrites the manifest.)
            expected.insert(e.id);
            if (removing.contains(e.id) && !fs::exists(e.gz_path)) continue;
            ASSERT_EQ(read_file(e.gz_path).value_or(""), body) << "run " << run << ": " << e.id;
        }
        for (const auto& name : report_unlisted_store_files(manager())) {
            ASSERT_EQ(read_file(manager().dir() / name).value_or(""), body) << "torn stored log " << name;
        }
    }
}

// What a save or a held recovery cut by a kill can leave, and what the next
// start makes of it: every stored log listed exactly once, every record and
// staging file gone, nothing listed that was never stored.
namespace {

// A stored log of the kill test: its tag on the first line, then filler.
std::string tagged_log(std::string_view tag) {
    std::string body = fmt::format("{}\n", tag);
    body.resize(2 * 1024, 'b');
    return body;
}

// The tag of a stored log, or empty when the file is not exactly one.
std::string tag_of(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return "";
    const std::string tag = text->substr(0, text->find('\n'));
    return *text == tagged_log(tag) ? tag : "";
}

}  // namespace

// Saves, removals and held recoveries cut at 300 points (a writer that ends
// itself right before its n-th change of the file system, n from a seeded
// generator), including points in the start that takes in what the last cut
// left: at every next start each log ever reported stored or held is listed
// exactly once with its whole file, no log is listed twice, nothing removed
// comes back, and no record, staging file or unlisted log is left in the
// store. Each check runs a start on the store as the cut left it and then
// puts that state back, so the next writer's own start meets it too.
TEST_F(PendingStore, KillsDuringSavesRemovalsAndHeldRecoveryLoseNoLogAndListNoneTwice) {
    const fs::path dir = manager().dir();
    const fs::path held = manager().held_dir();
    const fs::path kept = scratch_.path() / "kept-store";
    auto start = [&] {
        watcher::PendingUploadDir folder = make_shared_locked<std::optional<fs::path>>();
        PendingUploadManagerSlot slot = make_shared_ranked<std::optional<std::shared_ptr<PendingUploadManager>>>(
            LockRank::PendingUploadManagerSlot);
        return start_pending_upload_store(data_.path(), folder, slot, clock_).has_value();
    };
    // A process's writes outlive its end without flushes: skipping them
    // keeps the 300 runs fast on a busy disk.
    test::skip_file_flushes(true);
    struct FlushesBack {
        ~FlushesBack() { test::skip_file_flushes(false); }
    } flushes_back;

    std::set<std::string> expected;  // tags that must be listed
    std::set<std::string> removing;  // removals begun, not reported done
    std::set<std::string> removed;   // never to be listed again
    std::mt19937 random(4242);
    for (int run = 0; run < 300; ++run) {
        const unsigned seed = static_cast<unsigned>(random());
        // A start and a few saves, removals or held recoveries.
        const std::uint64_t crash_point = 1 + random() % 64;
        const test::ReportingChild child = test::fork_reporting_child([&](int report_fd) {
            auto report = [&](char what, const std::string& tag) { test::report_step(report_fd, what, tag); };
            std::mt19937 r(seed);
            test::crash_before_file_change(crash_point);
            if (!start()) ::_exit(2);
            for (int i = 0;; ++i) {
                const std::string tag = fmt::format("{}-{}", run, i);
                if (r() % 4 == 0) {
                    // A session held by a client that then went away; its id
                    // now and then one the store already lists.
                    const auto listed = load_manifest(manifest());
                    PendingUpload e = entry_with(
                        !listed.empty() && r() % 3 == 0 ? listed[r() % listed.size()].id : uuid_v4(), "");
                    e.gz_path = held / (e.id + ".gz");
                    e.created_at = clock_.unix_ms();
                    if (!write_file_durable(e.gz_path, tagged_log("h" + tag))) ::_exit(3);
                    if (!write_file_durable(held / (e.id + ".json"), pending_upload_text(e).value())) ::_exit(3);
                    report('+', "h" + tag);
                    recover_held_uploads(manager());
                } else {
                    const fs::path source = scratch_.path() / fmt::format("c{}-{}.gz", run, i);
                    if (!write_file_durable(source, tagged_log(tag))) ::_exit(3);
                    if (!save_pending_upload(manager(), source, session_details(), clock_)) ::_exit(4);
                    report('+', tag);
                }
                // Keep the store small: the oldest go.
                for (auto listed = load_manifest(manifest()); listed.size() > 6; listed = load_manifest(manifest())) {
                    const std::string oldest = tag_of(listed.front().gz_path);
                    if (oldest.empty()) ::_exit(5);
                    report('~', oldest);
                    if (!remove_pending_upload(manifest(), listed.front().id)) ::_exit(6);
                    report('-', oldest);
                }
            }
        });
        ASSERT_GT(child.pid, 0);
        const WriterReports reports = wait_and_read_reports(child.pid, child.read_fd);
        ASSERT_TRUE(reports.crashed) << "run " << run << ": the writer failed on its own: " << reports.exit_code;
        for (const auto& [mark, tag] : reports.lines) {
            switch (mark) {
                case '+': expected.insert(tag); break;
                case '~': removing.insert(tag); break;
                default:
                    removing.erase(tag);
                    expected.erase(tag);
                    removed.insert(tag);
            }
        }

        // The next start, on a copy of what the kill left.
        fs::remove_all(kept);
        fs::copy(dir, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        {
            test::LogCapture quiet;
            ASSERT_TRUE(start()) << "run " << run;
        }
        auto text = read_file(manifest());
        ASSERT_TRUE(text) << "run " << run;
        auto entries = parse_manifest(*text);
        ASSERT_TRUE(entries) << "run " << run << ": " << entries.error().message();
        std::set<std::string> ids, tags;
        for (const auto& e : *entries) {
            ASSERT_TRUE(ids.insert(e.id).second) << "run " << run << ": id listed twice " << e.id;
            ASSERT_EQ(e.gz_path, dir / (e.id + ".gz")) << "run " << run;
            const std::string tag = tag_of(e.gz_path);
            ASSERT_FALSE(tag.empty()) << "run " << run << ": torn or missing stored log " << e.id;
            ASSERT_TRUE(tags.insert(tag).second) << "run " << run << ": log listed twice " << tag;
            ASSERT_FALSE(removed.contains(tag)) << "run " << run << ": removed log came back " << tag;
        }
        for (const auto& tag : expected) {
            if (removing.contains(tag)) continue;
            ASSERT_TRUE(tags.contains(tag)) << "run " << run << " lost " << tag;
        }
        test::settle_removals(removing, tags, [&](const std::string& tag) {
            expected.erase(tag);
            removed.insert(tag);
        });
        // A save or held log that ended before it was reported is listed
        // and must stay so.
        expected.insert(tags.begin(), tags.end());
        for (const auto& it : fs::directory_iterator(dir)) {
            const std::string name = it.path().filename().string();
            ASSERT_TRUE(name == "manifest.json" || name == "held" ||
                        (name.ends_with(".gz") && ids.contains(name.substr(0, name.size() - 3))))
                << "run " << run << ": left in the store: " << name;
        }
        if (fs::exists(held)) {
            for (const auto& it : fs::directory_iterator(held)) {
                // Only a held log whose record was never written may stay.
                ASSERT_EQ(it.path().extension(), ".gz") << "run " << run << ": " << it.path();
                ASSERT_FALSE(tags.contains(tag_of(it.path()))) << "run " << run << ": held log left behind";
            }
        }
        fs::remove_all(dir);
        fs::rename(kept, dir);
    }
}

TEST_F(PendingStore, TheStartListsWhatInterruptedSavesLeft) {
    const fs::path dir = manager().dir();
    auto id_for = [](int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); };
    auto record = [&](int n, const fs::path& gz_path) {
        PendingUpload e = entry_with(id_for(n), gz_path);
        pending_uploads_write_text(dir / (e.id + ".json"), pending_upload_text(e).value());
        e.gz_path = dir / (e.id + ".gz");
        return e;
    };
    // Listed already; its record was left by a kill after the rewrite.
    const PendingUpload listed = record(1, dir / (id_for(1) + ".gz"));
    pending_uploads_write_text(listed.gz_path, "log 1");
    {
        ManifestUpdate update(manifest());
        update.entries() = {listed};
        ASSERT_TRUE(update.save());
    }
    // A copy and its record, cut before the rewrite.
    const PendingUpload copied = record(2, dir / (id_for(2) + ".gz"));
    pending_uploads_write_text(copied.gz_path, "log 2");
    // A record whose copy never got its name.
    record(3, dir / (id_for(3) + ".gz"));
    pending_uploads_write_text(dir / (id_for(3) + ".gz.tmp"), "half a cop");
    // A held recovery cut before its move, and one cut after a copy across
    // file systems but before the held log went.
    const fs::path held = manager().held_dir();
    pending_uploads_write_text(held / (id_for(40) + ".gz"), "held log 4");
    pending_uploads_write_text(held / (id_for(40) + ".json"), "the held record");
    const PendingUpload moving = record(4, held / (id_for(40) + ".gz"));
    pending_uploads_write_text(held / (id_for(50) + ".gz"), "held log 5");
    const PendingUpload copied_held = record(5, held / (id_for(50) + ".gz"));
    pending_uploads_write_text(copied_held.gz_path, "held log 5");
    // Faulty records and leftovers of other writes.
    pending_uploads_write_text(dir / (id_for(6) + ".json"), "{\"id\": ");
    PendingUpload renamed = entry_with(id_for(8), dir / (id_for(8) + ".gz"));
    pending_uploads_write_text(renamed.gz_path, "log 8");
    pending_uploads_write_text(dir / (id_for(7) + ".json"), pending_upload_text(renamed).value());
    pending_uploads_write_text(dir / (id_for(9) + ".json.tmp"), "{");
    pending_uploads_write_text(dir / "manifest.tmp", "{");
    pending_uploads_write_text(dir / "notes.json", "kept");

    test::LogCapture log;
    EXPECT_EQ(list_interrupted_saves(manager()), 3u);
    EXPECT_TRUE(log.has("INFO", kTarget, "Listed 3 stored upload(s) from their records"));
    for (int bad : {6, 7}) {
        EXPECT_TRUE(log.has("WARN", kTarget, fmt::format("Discarding unreadable pending upload record {}",
                                                         (dir / (id_for(bad) + ".json")).string())));
    }
    PendingUpload moved = moving, copied_in = copied_held;
    moved.gz_path = dir / (moving.id + ".gz");
    EXPECT_EQ(load_manifest(manifest()), (std::vector<PendingUpload>{listed, copied, moved, copied_in}));
    EXPECT_EQ(read_file(moved.gz_path).value(), "held log 4");
    EXPECT_EQ(read_file(copied_in.gz_path).value(), "held log 5");
    EXPECT_TRUE(fs::is_empty(held)) << "held logs and records that moved in are gone";

    std::set<std::string> names;
    for (const auto& it : fs::directory_iterator(dir)) names.insert(it.path().filename().string());
    const std::set<std::string> expected = {"manifest.json", "held", "notes.json", id_for(1) + ".gz",
                                            id_for(2) + ".gz", id_for(4) + ".gz", id_for(5) + ".gz",
                                            id_for(8) + ".gz"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(report_unlisted_store_files(manager()), std::vector<std::string>{id_for(8) + ".gz"})
        << "a log whose record was unreadable is kept and named";

    EXPECT_EQ(list_interrupted_saves(manager()), 0u) << "a second start finds nothing";
    EXPECT_EQ(load_manifest(manifest()).size(), 4u);
}

TEST_F(PendingStore, UnlistedStoredLogsAreNamedInOneWarningAndKept) {
    ASSERT_TRUE(save_pending_upload(manager(), slice("a.gz"), session_details(), clock_));
    const std::string orphan1 = "11111111-2222-4333-8444-555555555555.gz";
    const std::string orphan2 = "01111111-2222-4333-8444-555555555555.gz";
    pending_uploads_write_text(manager().dir() / orphan1, "x");
    pending_uploads_write_text(manager().dir() / orphan2, "x");
    pending_uploads_write_text(manager().dir() / "notes.gz", "not a stored log name");
    // A run file no entry names, and a held log without its held record.
    const std::string run_file = "forever/21111111-2222-4333-8444-555555555555/WoWCombatLog-run0.txt";
    pending_uploads_write_text(manager().dir() / run_file, "a run");
    const std::string held_log = "held/31111111-2222-4333-8444-555555555555.gz";
    pending_uploads_write_text(manager().dir() / held_log, "a held log");
    pending_uploads_write_text(manager().held_dir() / "41111111-2222-4333-8444-555555555555.gz", "a held pair");
    pending_uploads_write_text(manager().held_dir() / "41111111-2222-4333-8444-555555555555.json", "{}");
    test::LogCapture log;
    EXPECT_EQ(report_unlisted_store_files(manager()),
              (std::vector<std::string>{orphan2, orphan1, run_file, held_log}));
    EXPECT_TRUE(log.has("WARN", kTarget,
                        fmt::format("4 stored log(s) in {} are named by no pending upload and were kept for a manual "
                                    "upload: {}, {}, {}, {}",
                                    manager().dir().string(), orphan2, orphan1, run_file, held_log)));
    for (const auto& name : {orphan1, run_file, held_log}) EXPECT_TRUE(fs::exists(manager().dir() / name)) << name;
}

// What cut run-file writes and removals and cut held deletions leave: the
// start removes the staging files and the run folders they leave empty, and
// keeps whatever an entry names.
TEST_F(PendingStore, TheStartRemovesRunAndHeldStagingLeftovers) {
    const fs::path forever = manager().dir() / "forever";
    const std::string listed_id = "51111111-2222-4333-8444-555555555555";
    PendingUpload run = entry_with(listed_id, forever / listed_id / "WoWCombatLog-run0.txt", "forever");
    pending_uploads_write_text(run.gz_path, "a run");
    pending_uploads_write_text(forever / listed_id / "WoWCombatLog-run0.txt.tmp", "an older cut copy");
    ASSERT_TRUE(save_manifest(manifest(), {run}));
    const fs::path cut_write = forever / "61111111-2222-4333-8444-555555555555";
    pending_uploads_write_text(cut_write / "WoWCombatLog-run100.txt.tmp", "half a run");
    const fs::path cut_removal = forever / "71111111-2222-4333-8444-555555555555";
    pending_uploads_write_text(cut_removal / "WoWCombatLog-run200.txt.deleting", "a run on its way out");
    const fs::path emptied = forever / "81111111-2222-4333-8444-555555555555";
    fs::create_directories(emptied);
    const fs::path cut_held_deletion = manager().held_dir() / "91111111-2222-4333-8444-555555555555.json.deleting";
    pending_uploads_write_text(cut_held_deletion, "{}");
    pending_uploads_write_text(forever / "notes" / "kept.txt.tmp", "not a run folder");

    EXPECT_EQ(list_interrupted_saves(manager()), 0u);
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{run});
    EXPECT_EQ(read_file(run.gz_path).value(), "a run");
    EXPECT_FALSE(fs::exists(forever / listed_id / "WoWCombatLog-run0.txt.tmp"));
    for (const fs::path& gone : {cut_write, cut_removal, emptied, cut_held_deletion}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(forever / "notes" / "kept.txt.tmp"));
}

// A save writes its record and its log and nothing else: the entries are
// listed in the order of their saves (within one millisecond too), and a
// refresh or a removal of an entry only its record lists touches that
// record alone. The manifest takes the records in at its next rewrite, and
// they go.
TEST_F(PendingStore, SavesAreListedByTheirRecordsUntilTheManifestTakesThemIn) {
    std::vector<PendingUpload> saved;
    for (int i = 0; i < 3; ++i) {
        saved.push_back(save_pending_upload(manager(), slice(fmt::format("s{}.gz", i)),
                                            session_details(fmt::format("Zone {}", i)), clock_)
                            .value());
    }
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_EQ(load_manifest(manifest()), saved);

    ASSERT_TRUE(update_pending_upload(manifest(), saved[1].id, [](PendingUpload& e) { e.is_public = true; }));
    saved[1].is_public = true;
    ASSERT_TRUE(remove_pending_upload(manifest(), saved[0].id));
    EXPECT_FALSE(fs::exists(saved[0].gz_path));
    EXPECT_FALSE(fs::exists(pending_record_path(manager().dir(), saved[0].id)));
    EXPECT_FALSE(fs::exists(manifest())) << "neither rewrote the manifest";
    const std::vector<PendingUpload> left{saved[1], saved[2]};
    EXPECT_EQ(load_manifest(manifest()), left);

    ASSERT_TRUE(take_records_in());
    EXPECT_EQ(parse_manifest(read_file(manifest()).value()).value(), left);
    for (const auto& e : left) EXPECT_FALSE(fs::exists(pending_record_path(manager().dir(), e.id))) << e.id;
    EXPECT_EQ(load_manifest(manifest()), left);
    // In the manifest, an entry is refreshed and removed there.
    ASSERT_TRUE(update_pending_upload(manifest(), saved[2].id, [](PendingUpload& e) { e.guild_ids = {"g-9"}; }));
    ASSERT_TRUE(remove_pending_upload(manifest(), saved[1].id));
    PendingUpload last = saved[2];
    last.guild_ids = {"g-9"};
    EXPECT_EQ(parse_manifest(read_file(manifest()).value()).value(), std::vector<PendingUpload>{last});
}

// The removals of a pass: each log goes at once (the entry is no longer
// present for any upload), and the manifest drops them all in one rewrite.
TEST_F(PendingStore, ABatchOfRemovalsRewritesTheManifestOnceAtItsEnd) {
    std::vector<PendingUpload> saved;
    for (int i = 0; i < 3; ++i) {
        saved.push_back(save_pending_upload(manager(), slice(fmt::format("b{}.gz", i)), session_details(), clock_).value());
    }
    ASSERT_TRUE(take_records_in());
    // One more that only its record lists.
    saved.push_back(save_pending_upload(manager(), slice("b3.gz"), session_details(), clock_).value());
    const std::string before = read_file(manifest()).value();
    {
        test::LogCapture log;
        RemovalBatch batch(manifest());
        batch.remove(saved[0]);
        batch.remove(saved[3]);
        for (const std::size_t i : {0u, 3u}) {
            EXPECT_FALSE(fs::exists(saved[i].gz_path)) << i;
            EXPECT_TRUE(log.has("INFO", kTarget, "Removed pending upload: " + saved[i].id));
        }
        EXPECT_EQ(ids_of(load_manifest_present(manifest())), (std::vector<std::string>{saved[1].id, saved[2].id}));
        EXPECT_EQ(read_file(manifest()).value(), before) << "not rewritten before the end";
        ASSERT_TRUE(batch.finish());
    }
    EXPECT_EQ(ids_of(parse_manifest(read_file(manifest()).value()).value()),
              (std::vector<std::string>{saved[1].id, saved[2].id}));
    EXPECT_EQ(report_unlisted_store_files(manager()), std::vector<std::string>{});
}

// An ended session kept by its raw log: one record and one rename while it
// ends, listed once the raw log is compressed after its header lines (level
// 6, level 1 for a key), which the start does for a raw log a kill left.
TEST_F(PendingStore, AnEndedSessionsRawLogIsListedOnceCompressed) {
    struct Case {
        const char* name;
        std::optional<std::string> kind;
        int level_flag;  // the gzip header's byte of the compression level
    };
    const Case cases[] = {{"a raid", std::nullopt, 0}, {"a key", "mplus", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path buffer = slice("brindlex_raid_1.log", "first\nsecond");
        PendingUpload fields = entry_with("", "", c.kind);
        fields.line_count = 2;
        auto kept = store_raw_log(manager(), fields, {{"header"}, buffer}, clock_);
        ASSERT_TRUE(kept) << kept.error().full();
        EXPECT_FALSE(fs::exists(buffer)) << "moved in";
        EXPECT_EQ(read_file(manager().dir() / (kept->id + ".log")).value(), "first\nsecond");
        EXPECT_TRUE(load_manifest(manifest()).empty()) << "not listed before its compression";
        EXPECT_EQ(report_unlisted_store_files(manager()), std::vector<std::string>{}) << "its record holds it";

        ASSERT_TRUE(finish_raw_log(manager(), kept->id));
        const std::string gz = read_file(kept->gz_path).value();
        EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(gz[8])), c.level_flag);
        EXPECT_EQ(gzip_decompress(gz).value(), "header\nfirst\nsecond\n");
        EXPECT_FALSE(fs::exists(manager().dir() / (kept->id + ".log")));
        EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{*kept});
        ASSERT_TRUE(remove_pending_upload(manifest(), kept->id));
    }

    // A kill after the end, before the compression: the start does it.
    auto kept = store_raw_log(manager(), entry_with("", ""), {{"header"}, slice("brindlex_raid_2.log", "x\n")}, clock_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(list_interrupted_saves(manager()), 0u);
    test::LogCapture log;
    EXPECT_EQ(finish_raw_logs(manager()), 1u);
    EXPECT_TRUE(log.has("INFO", kTarget,
                        fmt::format("Stored the log of an ended session: {} (0 lines)", kept->gz_path.string())));
    EXPECT_EQ(gzip_decompress_file(kept->gz_path).value(), "header\nx\n");
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{*kept});
    EXPECT_EQ(finish_raw_logs(manager()), 0u);
}

// A kill between an ended session's record and the move of its buffer file
// leaves the buffer in the ended run's folder: the start moves it in and
// lists it. A record naming a file elsewhere, or in a run still alive,
// lists and moves nothing; a log no record names stays in its ended run's
// folder and is named.
TEST_F(PendingStore, TheStartTakesInTheBufferFilesItsRecordsName) {
    const fs::path runs = scratch_.path() / "runs";
    watcher::RunFolder ended = watcher::make_run_folder(runs).value();
    watcher::RunFolder alive = watcher::make_run_folder(runs).value();
    ended.alive.reset();  // its process is gone
    // Each record as store_raw_log leaves it, its buffer file moved back.
    auto recorded = [&](const fs::path& buffer) {
        pending_uploads_write_text(buffer, "line of " + buffer.filename().string() + "\n");
        auto kept = store_raw_log(manager(), entry_with("", ""), {{"header"}, buffer}, clock_).value();
        fs::rename(manager().dir() / (kept.id + ".log"), buffer);
        return kept;
    };
    const PendingUpload moved_in = recorded(ended.path / "brindlex_raid_a.log");
    recorded(alive.path / "brindlex_raid_b.log");
    recorded(scratch_.path() / "brindlex_raid_c.log");
    pending_uploads_write_text(ended.path / "brindlex_raid_d.log", "nobody's\n");

    EXPECT_EQ(list_interrupted_saves(manager(), runs), 0u);
    EXPECT_EQ(finish_raw_logs(manager()), 1u);
    EXPECT_EQ(load_manifest(manifest()), std::vector<PendingUpload>{moved_in});
    EXPECT_EQ(gzip_decompress_file(moved_in.gz_path).value(), "header\nline of brindlex_raid_a.log\n");
    EXPECT_EQ(read_file(alive.path / "brindlex_raid_b.log").value(), "line of brindlex_raid_b.log\n");
    EXPECT_EQ(read_file(scratch_.path() / "brindlex_raid_c.log").value(), "line of brindlex_raid_c.log\n");
    EXPECT_EQ(store_record_count(), 1u) << "records that moved nothing in go; the one listing its entry stays";
    EXPECT_TRUE(fs::exists(pending_record_path(manager().dir(), moved_in.id)));

    EXPECT_EQ(watcher::ended_run_logs(runs), std::vector<fs::path>{ended.path / "brindlex_raid_d.log"});
    EXPECT_EQ(take_in_ended_run_logs(manager(), runs, std::nullopt, clock_).kept, 1u);
    // Once nothing is left in it, the ended run's folder goes.
    fs::remove(ended.path / "brindlex_raid_d.log");
    EXPECT_EQ(take_in_ended_run_logs(manager(), runs, std::nullopt, clock_).kept, 0u);
    EXPECT_FALSE(fs::exists(ended.path));
    EXPECT_TRUE(fs::exists(alive.path / "brindlex_raid_b.log"));
}

TEST(PendingUploadsDir, MakesTheFolderWithItsParentsAndReportsFailure) {
    TempDir dir;
    auto made = pending_uploads_dir(dir.path() / "a" / "b");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->dir(), dir.path() / "a" / "b" / "pending-uploads");
    EXPECT_EQ(made->manifest_path(), made->dir() / "manifest.json");
    EXPECT_TRUE(fs::is_directory(made->dir()));
    EXPECT_TRUE(pending_uploads_dir(dir.path() / "a" / "b")) << "an existing folder is fine";

    pending_uploads_write_text(dir.path() / "file", "x");
    auto refused = pending_uploads_dir(dir.path() / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to create pending-uploads directory");
}

// A run's progress step that a kill left in its record, applied at the
// next start to the progress as it then stands.
TEST(ForeverRunProgressStep, MovesTheProgressOnOnlyFromWhereTheRunLeftIt) {
    const ForeverRunProgress step{"/logs/a.txt", {"H1", 100}, {"H1", 600}};
    const ForeverRunProgress new_log{"/logs/a.txt", {"H1", 100}, {"H2", 300}};
    struct Case {
        const char* name;
        ForeverRunProgress step;
        std::optional<LogProgress> now;
        std::optional<LogProgress> after;  // none: the step is dropped
    };
    const std::vector<Case> cases{
        {"NotWrittenYet", step, LogProgress{"H1", 100}, LogProgress{"H1", 600}},
        {"WrittenAlready", step, LogProgress{"H1", 600}, LogProgress{"H1", 600}},
        {"FurtherAlong", step, LogProgress{"H1", 900}, LogProgress{"H1", 900}},
        {"AFirstLogOfThatPath", ForeverRunProgress{"/logs/a.txt", {}, {"H1", 600}}, std::nullopt,
         LogProgress{"H1", 600}},
        {"ANewFirstLineNotWrittenYet", new_log, LogProgress{"H1", 100}, LogProgress{"H2", 300}},
        {"MovedOnToAnotherFirstLine", step, LogProgress{"H3", 50}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeverProgress progress;
        progress.logs["/logs/other.txt"] = {"X", 7};
        if (c.now) progress.logs["/logs/a.txt"] = *c.now;
        const ForeverProgress before = progress;
        EXPECT_EQ(apply_forever_run_progress(progress, c.step), c.after.has_value());
        ForeverProgress want = before;
        if (c.after) want.logs["/logs/a.txt"] = *c.after;
        EXPECT_EQ(progress, want);
    }
}

TEST(ForeverProgressFile, RoundTripAndUnreadableFilesReadAsEmpty) {
    TempDir data;
    EXPECT_TRUE(load_forever_progress(data.path()).logs.empty());
    ForeverProgress progress;
    progress.logs["/logs/WoWCombatLog.txt"] = {"11/2 19:00:00.000  COMBAT_LOG_VERSION,22", 123456};
    progress.logs["/logs/other.txt"] = {"", 0};
    ASSERT_TRUE(save_forever_progress(data.path(), progress));
    EXPECT_EQ(load_forever_progress(data.path()), progress);
    const fs::path path = forever_progress_path(data.path());
    EXPECT_EQ(path, data.path() / "pending-uploads" / "forever-progress.json");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    EXPECT_NE(read_file(path).value().find("{\n  \"logs\": {\n    \"/logs/WoWCombatLog.txt\": {\n      \"header\": "),
              std::string::npos);
    for (const char* bad : {R"({"logs": {"a": {"header": "h"}}})", R"({"logs": {"a": {"header": "h",
        "sliced_through": 1, "sliced_through": 2}}})", "{", R"({"logs": []})"}) {
        pending_uploads_write_text(path, bad);
        EXPECT_TRUE(load_forever_progress(data.path()).logs.empty()) << bad;
    }
}

// Every read-modify-write of the progress record holds its lock: concurrent
// writers never undo each other's progress.
TEST(ForeverProgressFile, ReadModifyWritesUnderTheLockNeverLoseProgress) {
    TempDir data;
    constexpr int kThreads = 6, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kEach; ++i) {
                auto lock = lock_forever_progress();
                ForeverProgress p = load_forever_progress(data.path());
                p.logs[fmt::format("log{}", t)] = {"h", static_cast<std::uint64_t>(i)};
                ASSERT_TRUE(save_forever_progress(data.path(), p));
            }
        });
    }
    for (auto& th : threads) th.join();
    const ForeverProgress p = load_forever_progress(data.path());
    ASSERT_EQ(p.logs.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [key, value] : p.logs) EXPECT_EQ(value.sliced_through, static_cast<std::uint64_t>(kEach)) << key;
}
