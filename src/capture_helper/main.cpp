// brindlex-capture: the capture helper program. The desktop program starts
// it (capture/capture_launcher) and drives it over one socket; see
// capture_helper/helper_server.hpp and docs/ARCHITECTURE.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <fcntl.h>
#include <sys/signalfd.h>

#include "capture_helper/game_window.hpp"
#include "capture_helper/helper_options.hpp"
#include "capture_helper/helper_server.hpp"
#include "capture_helper/recorder.hpp"
#include "capture_helper/sanitizer_suppressions.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"

int main(int argc, char** argv) {
    using namespace brindlex;
    using namespace brindlex::capture_helper;

    // The ending signals are read from a descriptor by the event loop; every
    // thread started later inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file over the size limit fails its write (the recording reports it)
    // instead of ending the helper.
    std::signal(SIGXFSZ, SIG_IGN);
    UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));

    auto options = parse_helper_options(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!options) {
        std::fprintf(stderr, "brindlex-capture: %s\n", options.error().full().c_str());
        return 2;
    }
    auto token = read_helper_token(options->token_fd);
    if (!token) {
        std::fprintf(stderr, "brindlex-capture: %s\n", token.error().full().c_str());
        return 2;
    }
    UniqueFd channel(options->channel_fd);
    ::fcntl(channel.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(channel.get(), F_SETFL, ::fcntl(channel.get(), F_GETFL) | O_NONBLOCK);

    const HelperFolders folders = helper_folders();
    log::LoggerOptions log_options;
    log_options.folder = folders.logs;
    log_options.file_name = "brindlex-capture.log";
    if (const char* filter = std::getenv(log::kFilterVariable.data()); filter == nullptr) {
        log_options.filter = "warn,brindlex_capture=info";
    }
    log::install_logger(log_options);
    BRX_INFO("brindlex_capture", "Starting the Brindlex capture helper v{}", helper_version());
    install_x11_error_handlers();

    Recorder recorder(folders, machine_identifier());
    recorder.prepare_folders();
    HelperServer server(channel.get(), std::move(*token), recorder);
    return server.run(signals.get());
}
