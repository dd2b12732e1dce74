#include "app/command_registry.hpp"

#include "watcher/log_file_commands.hpp"

#include "app/settings_commands.hpp"

namespace brindlex::app {

std::shared_ptr<const CommandTable> build_command_table() {
    auto table = std::make_shared<CommandTable>();
    // Each subsystem registers its own handlers here, one line each.
    watcher::register_log_file_commands(*table);
    register_settings_commands(*table);
    return table;
}

}  // namespace brindlex::app
