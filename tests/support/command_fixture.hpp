// Page commands in-process, for one area's tests: a temporary HOME, the
// headless shell, an AppState and the dispatcher over a command table that
// the test fills with its area's handlers. `call` drives a command through
// the same entry the page bridge uses and waits for its one answer.
//
// The AppState holds a settings store only; a test sets the other members
// its area uses (they lie in its own area or below):
//
//   test::CommandFixture app;
//   watcher::register_log_file_commands(app.table());
//   app.state().game_monitor = make_shared_ranked<watcher::ProcessMonitor>(LockRank::GameMonitor);
//   auto answer = app.call("is_wow_running");
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "state/app_state.hpp"
#include "state/commands.hpp"
#include "test_home.hpp"

namespace brindlex::test {

class CommandFixture {
public:
    CommandFixture();
    virtual ~CommandFixture();

    // The table behind the dispatcher: register handlers before calling them.
    app::CommandTable& table() { return *table_; }

    // Calls a command as the page bridge would and waits for the answer.
    app::CommandResult call(const std::string& name, Json args = Json::object(), const std::string& window = "overlay",
                            std::chrono::milliseconds timeout = std::chrono::seconds{30});

    TestHome& home() { return home_; }
    platform::HeadlessShell& shell() { return *shell_; }
    const std::shared_ptr<platform::HeadlessShell>& shell_ptr() { return shell_; }
    app::AppState& state() { return *state_; }
    const std::shared_ptr<app::AppState>& state_ptr() { return state_; }
    app::Dispatcher& dispatcher() { return *dispatcher_; }
    Runtime& runtime() { return *runtime_; }

protected:
    // For fixtures that build the whole program's state and table.
    CommandFixture(std::shared_ptr<app::AppState> state, std::shared_ptr<app::CommandTable> table);

private:
    void start();

    TestHome home_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<platform::HeadlessShell> shell_;
    std::shared_ptr<app::AppState> state_;
    std::shared_ptr<app::CommandTable> table_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace brindlex::test
