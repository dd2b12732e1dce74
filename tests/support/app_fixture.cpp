#include "app_fixture.hpp"

#include <stdexcept>

#include "app/build_state.hpp"
#include "app/command_registry.hpp"
#include "watcher/game/process_monitor.hpp"

namespace brindlex::test {
namespace {

std::shared_ptr<app::AppState> whole_state() {
    auto pending_dir = make_shared_locked<std::optional<std::filesystem::path>>();
    auto state = app::build_app_state("00000000-0000-4000-8000-000000000000", pending_dir);
    if (!state) throw std::runtime_error(state.error().full());
    // The game monitor sees no process at all: tests never see what else
    // runs on the machine (a player may run them with the game open).
    {
        auto monitor = (*state)->game_monitor->lock();
        monitor->env.list_processes = [] { return std::vector<platform::ProcessInfo>{}; };
        monitor->system->lock()->clear();
    }
    return std::move(state).value();
}

}  // namespace

AppFixture::AppFixture() : CommandFixture(whole_state(), app::build_command_table()) {}

}  // namespace brindlex::test
