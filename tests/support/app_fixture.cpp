#include "app_fixture.hpp"

#include <future>
#include <stdexcept>

#include "app/command_registry.hpp"

namespace brindlex::test {

TestHome::TestHome()
    : dir_("brindlex-home"),
      home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local" / "share").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()) {
    std::filesystem::create_directories(dir_.path() / "run");
}

AppFixture::AppFixture()
    : runtime_(std::make_unique<Runtime>()), shell_(std::make_shared<platform::HeadlessShell>()) {
    auto pending_dir = make_shared_locked<std::optional<std::filesystem::path>>();
    auto state = app::build_app_state("00000000-0000-4000-8000-000000000000", pending_dir);
    if (!state) throw std::runtime_error(state.error().full());
    state_ = std::move(state).value();
    shell_->manage(state_);
    dispatcher_ = std::make_unique<app::Dispatcher>(app::build_command_table(), state_, shell_, *runtime_);
}

AppFixture::~AppFixture() {
    runtime_->shutdown();
    // The shell holds the state and the state (the watcher's handle) holds
    // the shell: break the cycle so both are freed with the fixture.
    shell_->manage(std::shared_ptr<app::AppState>());
}

app::CommandResult AppFixture::call(const std::string& name, Json args, const std::string& window,
                                    std::chrono::milliseconds timeout) {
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
