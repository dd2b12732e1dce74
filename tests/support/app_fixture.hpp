// An in-process program for tests: a temporary HOME with XDG folders, the
// headless shell, a fresh AppState and the dispatcher with every command
// handler. `call` drives a command through the same entry the page bridge
// uses and waits for its one answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "scoped_env.hpp"

namespace brindlex::test {

class TestHome {
public:
    TestHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path data_home() const { return home() / ".local" / "share"; }
    std::filesystem::path config_home() const { return home() / ".config"; }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv data_;
    ScopedEnv config_;
    ScopedEnv runtime_;
};

class AppFixture {
public:
    AppFixture();
    ~AppFixture();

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

private:
    TestHome home_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<platform::HeadlessShell> shell_;
    std::shared_ptr<app::AppState> state_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace brindlex::test
