/*
 * Runs commands through a real dispatcher on a headless shell and turns their asynchronous answers
 * into plain return values, with a state and command table that are either nearly empty or handed
 * in by the caller.
 */
#include "command_fixture.hpp"

#include <future>

namespace brindlex::test {

CommandFixture::CommandFixture() {
    state_ = std::make_shared<app::AppState>();
    state_->settings_store = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    table_ = std::make_shared<app::CommandTable>();
    start();
}

CommandFixture::CommandFixture(std::shared_ptr<app::AppState> state, std::shared_ptr<app::CommandTable> table)
    : state_(std::move(state)), table_(std::move(table)) {
    start();
}

// The order is needed: the dispatcher takes the shell and the runtime, and the shell must already
// manage the state.
void CommandFixture::start() {
    runtime_ = std::make_unique<Runtime>();
    shell_ = std::make_shared<platform::HeadlessShell>();
    shell_->manage(state_);
    dispatcher_ = std::make_unique<app::Dispatcher>(table_, state_, shell_, *runtime_);
}

CommandFixture::~CommandFixture() {
    runtime_->shutdown();
    // The shell holds the state and the state (the watcher's handle) may hold
    // the shell: break the cycle so both are freed with the fixture.
    shell_->manage(std::shared_ptr<app::AppState>());
}

app::CommandResult CommandFixture::call(const std::string& name, Json args, const std::string& window,
                                        std::chrono::milliseconds timeout) {
    // Shared with the responder, since a late answer may arrive after a timeout has ended this
    // call; a local promise would be gone by then.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    dispatcher_->handle(app::CommandCall{name, std::move(args), window},
                        app::Responder([promise](app::CommandResult r) { promise->set_value(std::move(r)); }));
    if (future.wait_for(timeout) != std::future_status::ready) {
        return app::command_error("test: the command did not answer in time");
    }
    return future.get();
}

}  // namespace brindlex::test
