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
