// A WoW Forever log written line by line into a watched file, read by the
// watcher's own threads and cut by the WoW Forever pass, its runs queued by
// the session lifecycle: leaving the instance, going quiet for 30 minutes
// (on the manual clock) and the game's exit each queue the run's exact bytes
// once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "session/lifecycle_hooks.hpp"
#include "session/lifecycle_support.hpp"
#include "session/pending_uploads.hpp"
#include "session/session_commands.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::session {
namespace {

namespace fs = std::filesystem;

std::string at(std::string_view event, std::string_view params) {
    return fmt::format("6/14 21:00:00.000  {},{}", event, params);
}
const std::string kWatchedForeverHeader = test::header_line("22", "1", "1.60.1", "18");
const std::string kMc = at("ZONE_CHANGE", "409,\"Molten Core\",14");
const std::string kOut = at("ZONE_CHANGE", "1519,\"Stormwind City\",0");
const std::string kPull = at("ENCOUNTER_START", "672,\"Ragnaros\",14,20,409");
const std::string kKill = at("ENCOUNTER_END", "672,\"Ragnaros\",14,20,1,60000");

class WatchedForever : public ::testing::Test {
protected:
    WatchedForever() {
        // The settings are filled in before the watcher is taken (the
        // settings store ranks first).
        auto settings = test::loaded_settings(true);
        auto w = h.watcher->lock();
        w->env.session_hooks = make_lifecycle_hooks(lifecycle.env);
        w->settings_store = std::move(settings);
        *w->pending_upload_dir->lock() = data();
    }
    void SetUp() override {
        h.write(kWatchedForeverHeader + "\n");
        ASSERT_TRUE(h.start().has_value());
    }

    fs::path data() const { return h.dir.path() / "data"; }
    std::vector<PendingUpload> entries() const { return load_manifest(data() / "pending-uploads" / "manifest.json"); }

    // Appends a line as the game does and lets the watcher read it.
    void write_line(const std::string& line) {
        h.append(line + "\n");
        const std::uint64_t size = h.file_size();
        h.tick();
        ASSERT_TRUE(test::eventually([&] { return h.read_position() == size; }));
    }
    std::string log_text() { return read_file(h.log_path()).value(); }

    test::WatchHarness h;
    test::TestLifecycle lifecycle{h.runtime, h.clock, h.dir.path() / "tmp"};
};

TEST_F(WatchedForever, LeavingTheInstanceQueuesTheRun) {
    const std::uint64_t start = h.file_size();
    for (const auto& line : {kMc, kPull, kKill, kPull}) write_line(line);
    const std::uint64_t cut = h.file_size();
    write_line(kOut);
    ASSERT_TRUE(test::eventually([&] { return entries().size() == 1; }));
    const PendingUpload entry = entries()[0];
    EXPECT_EQ(entry.kind, std::optional<std::string>("forever"));
    EXPECT_EQ(entry.encounter_count, 1);
    EXPECT_EQ(read_file(entry.gz_path).value(), kWatchedForeverHeader + "\r\n" + log_text().substr(start, cut - start));
}

TEST_F(WatchedForever, AQuietRunIsQueuedAfterThirtyMinutesAndReopened) {
    const std::uint64_t start = h.file_size();
    for (const auto& line : {kMc, kPull, kKill}) write_line(line);
    const std::uint64_t cut = h.file_size();
    // The last line was read at the last tick; 1798 s on, the next poll
    // round finds the log quiet for 1800 s (not yet at the round before).
    ASSERT_TRUE(h.clock.wait_for_sleepers(2));
    h.clock.advance(std::chrono::seconds{1796});
    h.tick();
    ASSERT_TRUE(h.clock.wait_for_sleepers(2));
    EXPECT_TRUE(entries().empty());
    h.tick();
    ASSERT_TRUE(test::eventually([&] { return entries().size() == 1; }));
    // The reopened run carries the zone line ahead of its bytes.
    write_line(kPull);
    write_line(kKill);
    const std::uint64_t second_cut = h.file_size();
    write_line(kOut);
    ASSERT_TRUE(test::eventually([&] { return entries().size() == 2; }));
    EXPECT_EQ(read_file(entries()[0].gz_path).value(), kWatchedForeverHeader + "\r\n" + log_text().substr(start, cut - start));
    EXPECT_EQ(read_file(entries()[1].gz_path).value(),
              kWatchedForeverHeader + "\r\n" + kMc + "\r\n" + log_text().substr(cut, second_cut - cut));
}

TEST_F(WatchedForever, TheGameExitQueuesTheOpenRunOnce) {
    for (const auto& line : {kMc, kPull, kKill}) write_line(line);
    std::jthread drain([this] { drain_and_flush_on_game_exit(h.shell, h.watcher); });
    ASSERT_TRUE(h.clock.wait_for_sleepers(3));
    h.clock.advance(std::chrono::seconds{3});
    drain.join();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(h.shell->events_named("wow-stopped").size(), 1u);
    // The run reopened at the cut has no pull: leaving queues nothing more.
    write_line(kOut);
    EXPECT_EQ(entries().size(), 1u);
}

}  // namespace
}  // namespace brindlex::session
