#include "app/command_registry.hpp"

namespace brindlex::app {

std::shared_ptr<const CommandTable> build_command_table() {
    auto table = std::make_shared<CommandTable>();
    // Each subsystem registers its own handlers here, one line each.
    return table;
}

}  // namespace brindlex::app
