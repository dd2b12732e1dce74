// A stand-in for the program in the install-and-relaunch test. Version 1
// updates itself from the feed named on its command line, through the real
// updater, and restarts itself the way the desktop shell does; version 2
// says that it runs and ends.
#include <cstdio>

#include "app/updater.hpp"
#include "platform/executable.hpp"

#ifndef STANDIN_VERSION
#error "STANDIN_VERSION must be defined"
#endif

int main(int argc, char** argv) {
    using namespace brindlex;
    std::printf("stand-in version %d\n", STANDIN_VERSION);
    std::fflush(stdout);
    if (STANDIN_VERSION != 1) return 0;
    if (argc != 3) {
        std::printf("usage: %s FEED-URL PUBLIC-KEY\n", argv[0]);
        return 2;
    }
    app::UpdaterConfig config;
    config.endpoints = {argv[1]};
    config.pubkey = argv[2];
    config.current_version = platform::SemVer{1, 0, 0, "", ""};
    config.program = platform::current_executable();
    config.allow_plain_http = true;  // the test's fake service
    auto updater = app::Updater::prepare(config);
    if (!updater) {
        std::printf("prepare failed: %s\n", updater.error().message().c_str());
        return 1;
    }
    auto checked = updater->check();
    if (!checked || !*checked) {
        std::printf("no update: %s\n", checked ? "none offered" : checked.error().message().c_str());
        return 1;
    }
    auto installed = updater->download_and_install(**checked, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installed) {
        std::printf("install failed: %s\n", installed.error().message().c_str());
        return 1;
    }
    std::printf("installed %s\n", (*checked)->version.text().c_str());
    std::fflush(stdout);
    const Error error = platform::exec_current_executable();
    std::printf("relaunch failed: %s\n", error.message().c_str());
    return 1;
}
