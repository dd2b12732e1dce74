/*
 * Checks the records that describe a session: the names and groups of difficulty ids, the
 * recognition of raid content from log lines, the ids that count as the same instance, and the
 * capture binding shared by copies of a session. Raid content is judged line by line against
 * evidence carried along from earlier lines, so the order of the lines matters. The last test uses
 * a second thread to show that resolving a binding wakes whoever waits on it.
 */
#include "watcher/sessions/session_state.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex::watcher {
namespace {

TEST(SessionRecords, DifficultyNames) {
    // Several ids share a name, and an id without one, such as 0, 9 or -1, gives "Unknown" instead
    // of failing.
    const std::vector<std::pair<std::int32_t, std::string_view>> table = {
        {1, "Normal"},         {14, "Normal"},         {2, "Heroic"},  {15, "Heroic"}, {3, "Normal (10/25)"},
        {4, "Normal (10/25)"}, {5, "Heroic (10/25)"},  {6, "Heroic (10/25)"},         {7, "LFR"},
        {17, "LFR"},           {8, "Mythic+"},         {16, "Mythic"}, {23, "Mythic"}, {233, "Mythic"},
        {24, "Timewalking"},   {205, "Follower"},      {0, "Unknown"}, {9, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [id, name] : table) EXPECT_EQ(difficulty_name(id), name) << id;
}

TEST(SessionRecords, RaidContentDifficultiesAreNotTheTrackedOnes) {
    // The two checks differ: id 3 is raid content but is not tracked for retail.
    EXPECT_TRUE(is_supported_raid_difficulty(3));
    EXPECT_FALSE(is_supported_difficulty(3, GameFlavor::Retail));
    EXPECT_FALSE(is_supported_raid_difficulty(17));
    EXPECT_TRUE(is_dungeon_difficulty(8));
    EXPECT_FALSE(is_dungeon_difficulty(16));
}

struct RaidContentCase {
    const char* name;
    std::vector<std::string> lines;  // only the last one's answer is checked
    bool raid_content;
};

class RaidContent : public ::testing::TestWithParam<RaidContentCase> {};

TEST_P(RaidContent, IsTheLastLine) {
    RaidContentEvidence evidence;
    bool answer = false;
    // One evidence object serves the whole case, so a zone line can change the answer for a later
    // boss line.
    for (const auto& line : GetParam().lines) answer = is_raid_content_line(evidence, line);
    EXPECT_EQ(answer, GetParam().raid_content);
}

constexpr const char* kSessionStateLfrZone = "6/14/2025 21:00:00.000-4  ZONE_CHANGE,2657,\"Nerub-ar Palace\",17";
constexpr const char* kHeroicZone = "6/14/2025 21:00:00.000-4  ZONE_CHANGE,2657,\"Nerub-ar Palace\",15";
constexpr const char* kDungeonZone = "6/14/2025 21:00:00.000-4  ZONE_CHANGE,2660,\"Ara-Kara\",8";
constexpr const char* kLfrBoss = "6/14/2025 21:00:01.000-4  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",17,25,2657";
// Lacks the instance id at the end, so nothing ties the boss to the zone.
constexpr const char* kLfrBossNoInstance = "6/14/2025 21:00:01.000-4  ENCOUNTER_START,2902,\"Ulgrax\",17,25";
constexpr const char* kMythicBoss = "6/14/2025 21:00:01.000-4  ENCOUNTER_START,2902,\"Ulgrax\",16,20,2657";

// Difficulty 17 needs two matching lines: the zone alone is not enough, and the boss counts only
// if the latest zone is the one it names. With 2660 entered in between, the boss in 2657 is
// refused. Difficulty 16 is accepted from the boss line alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, RaidContent,
    ::testing::Values(RaidContentCase{"RaidZone", {kHeroicZone}, true},
                      RaidContentCase{"DungeonZone", {kDungeonZone}, false},
                      RaidContentCase{"LfrZoneAlone", {kSessionStateLfrZone}, false},
                      RaidContentCase{"LfrBossInTheLfrZone", {kSessionStateLfrZone, kLfrBoss}, true},
                      RaidContentCase{"LfrBossAfterAnotherZone", {kSessionStateLfrZone, kDungeonZone, kLfrBoss}, false},
                      RaidContentCase{"LfrBossWithoutInstance", {kSessionStateLfrZone, kLfrBossNoInstance}, false},
                      RaidContentCase{"MythicBoss", {kMythicBoss}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionRecords, SameInstanceTestUsesEveryIdOfTheSession) {
    session::Raid raid;
    raid.zone_id = 10;
    // Either id of the identity matches, as does zone_id.
    raid.instance_identity = InstanceIdentity{20, 30};
    for (const int zone : {10, 20, 30}) EXPECT_TRUE(raid.is_same_instance(zone)) << zone;
    EXPECT_FALSE(raid.is_same_instance(40));
}

TEST(SessionRecords, CopiesShareTheBinding) {
    session::Raid raid;
    SessionState state = raid;
    SessionState copy = state;
    EXPECT_EQ(std::get<session::Raid>(copy).capture_session, raid.capture_session);
    // A fresh binding has a different client id, so the equality above cannot come from equal
    // defaults.
    EXPECT_NE(*CaptureSessionBinding{}.client_session_id, *raid.capture_session.client_session_id);
}

TEST(SessionRecords, MarkResolvedSettlesTheRemoteIdAndWakesWaiters) {
    CaptureSessionBinding binding;
    // Read before the thread starts, so a wake-up that comes before the wait begins still counts
    // as past this epoch.
    const std::uint64_t epoch = binding.ready->epoch();
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = binding.ready->wait_past_for(epoch, {}, std::chrono::seconds{20}); });
    binding.mark_resolved();
    // The join has to come before woke is read; the 20 second limit keeps a missed wake-up from
    // hanging the test.
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(binding.state->lock()->remote_session_resolution_complete);

    CaptureSessionBinding live;
    // With a remote id already present, mark_resolved leaves the completion flag unset.
    live.state->lock()->remote_session_id = "live-1";
    live.mark_resolved();
    EXPECT_FALSE(live.state->lock()->remote_session_resolution_complete);
}

}  // namespace
}  // namespace brindlex::watcher
