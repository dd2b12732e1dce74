// Fills the command table with the handlers of every subsystem.
#pragma once

#include "state/commands.hpp"

namespace brindlex::app {

// Builds the table of every command with the handlers built so far. A
// registration under a name that is not a command ends the program (a panic).
std::shared_ptr<CommandTable> build_command_table();

}  // namespace brindlex::app
