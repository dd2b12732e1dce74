#include "app/command_registry.hpp"

#include <gtest/gtest.h>

using namespace brindlex;

// Every handler the subsystems register lands on a command of the table (a
// misspelt name would end start-up).
TEST(CommandRegistry, EveryRegistrationNamesACommand) {
    auto table = app::build_command_table();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->unknown_registrations().empty());
    EXPECT_EQ(table->size(), app::command_list().size());
}

// The library's upkeep and the replay window's services have their handlers
// (a call without arguments is refused by the handler, not by the stand-in).
TEST(CommandRegistry, TheReplayServicesAreBuilt) {
    auto table = app::build_command_table();
    for (const char* name : {"delete_local_recording", "preview_recording_cleanup", "cleanup_recordings",
                             "open_post_pull_replay", "take_pending_replay_open_target", "open_replay_window",
                             "hydrate_recording_tactical_replay", "hydrate_recording_coaching",
                             "load_recording_coaching_history"}) {
        app::CommandContext ctx(nullptr, nullptr, name, "settings", Json::object());
        const auto answer = table->find(name)->handler(ctx);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(to_json_compact(answer.error()).find("is not available in this build yet"), std::string::npos)
            << name;
    }
}
