// Fills the command table with the handlers of every subsystem.
#pragma once

#include "app/commands.hpp"

namespace brindlex::app {

// Builds the table of every command with the handlers built so far.
std::shared_ptr<const CommandTable> build_command_table();

}  // namespace brindlex::app
