#include "app/lib.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "api/auth_tasks.hpp"
#include "app/build_state.hpp"
#include "app/command_line.hpp"
#include "app/command_registry.hpp"
#include "state/commands.hpp"
#include "app/overlay.hpp"
#include "app/second_launch.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "app/updater.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/executable.hpp"
#include "platform/headless_shell.hpp"
#include "platform/page_table.hpp"
#include "platform/machine_id.hpp"
#include "platform/paths.hpp"
#include "replay/recording_index_file.hpp"
#include "platform/single_instance.hpp"
#include "state/app_handle.hpp"
#include "watcher/follow/line_buffer.hpp"
#include "watcher/follow/run_folder.hpp"

namespace brindlex::app {
namespace {

constexpr std::string_view kTarget = "brindlex_lib";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

void reopen_closed_std_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
}

// SIGINT, SIGTERM and SIGHUP end the event loop in order. Libraries may start
// threads of their own before main (WebKit's JavaScript engine does), so the
// signals cannot simply be blocked everywhere: a handler, run on whichever
// thread the kernel picks, writes the signal number into a pipe, and one
// thread reads it and asks the shell to exit.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

void install_termination_handlers() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

void start_signal_thread(platform::AppHandle app, std::stop_source ending) {
    if (g_signal_pipe[0] < 0) return;
    std::thread([app = std::move(app), ending]() mutable {
        set_current_thread_name("signals");
        unsigned char sig = 0;
        for (;;) {
            const ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            BRX_INFO(kTarget, "Received signal {} - exiting", static_cast<int>(sig));
            // The setup step may still be at work on the main thread.
            ending.request_stop();
            app->request_exit(0);
        }
    }).detach();
}

// Builds the application context, or ends the process as a crash on this
// thread: the crash records, the line on standard error, status 101.
platform::AppContext generate_context_or_exit(const std::string& asset_origin) {
    std::string why;
    try {
        auto built = platform::build_app_context(platform::embedded_page_table(), asset_origin);
        if (built) return std::move(built).value();
        why = built.error().full();
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown exception";
    }
    log::report_panic(fmt::format("the generated context failed during its creation: {}", why),
                      brindlex::SourceLocation::current());
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}


}  // namespace

void wire_log_watcher(const Shared<watcher::ProcessMonitor>& monitor, const Shared<watcher::LogWatcher>& watcher,
                      const Shared<api::ApiClient>& api, const Shared<SettingsStore>& settings) {
    Shared<bool> running;
    {
        auto m = monitor->lock();
        running = m->running;
    }
    auto w = watcher->lock();
    w->api = api;
    w->settings_store = settings;
    w->game_running = running;
}

Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> fn) {
    struct Payload {
        std::string name;
        std::function<void()> fn;
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return fail("unable to create thread attributes");
    pthread_attr_setstacksize(&attr, stack_bytes);
    auto payload = std::make_unique<Payload>(Payload{name, std::move(fn)});
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            std::unique_ptr<Payload> payload(static_cast<Payload*>(p));
            set_current_thread_name(payload->name);
            payload->fn();
            return nullptr;
        },
        payload.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return failf("unable to create thread with {}MiB stack", stack_bytes / (1024 * 1024));
    payload.release();  // owned by the thread now
    pthread_join(thread, nullptr);
    return ok();
}

int run(std::vector<std::string> args) {
    // 1-2. Logging and the crash hook. Started from a terminal, the
    // program shows its warnings and errors there too.
    const bool on_terminal = ::isatty(STDERR_FILENO) == 1;
    log::LoggerOptions logger;
    logger.folder = platform::app_support_dir() / "logs";
    if (on_terminal) logger.mirror_warnings_to = STDERR_FILENO;
    log::install_logger(logger);
    log::install_crash_hook();

    // 3.
    BRX_INFO(kTarget, "Starting Brindlex Desktop v{}", kVersion);
    // The program file, before an update can rename a new one over it.
    (void)platform::current_executable();

    // 4. The machine identifier.
    const std::string device_id = platform::machine_identifier();

    // 5-11 and 13. The shared services and AppState.
    auto pending_upload_dir = watcher::make_pending_upload_dir();
    auto built = build_app_state(device_id, pending_upload_dir);
    if (!built) log::panic(built.error().full());
    std::shared_ptr<AppState> state = std::move(built).value();

    // 12. Hand the links to the watcher, on the runtime; nobody waits for it.
    Runtime& runtime = Runtime::shared();
    runtime.spawn([monitor = state->game_monitor, watcher = state->watcher, api = state->api,
                   settings = state->settings_store] { wire_log_watcher(monitor, watcher, api, settings); });

    // 14. The shell services: first the single-instance guard. A second
    // launch hands over to the running instance and ends here, unless it
    // takes the place of an instance without a display. Hand-overs that come
    // before the shell is ready wait in the inbox.
    // What a launch tells the running instance, and what this instance
    // expects of itself until its shell is chosen.
    const bool launch_has_display = platform::environment_names_display();
    auto inbox = std::make_shared<LaunchInbox>(launch_has_display);
    platform::SingleInstanceOptions instance;
    instance.has_display = launch_has_display;
    auto guard = platform::SingleInstanceGuard::acquire(
        [inbox](platform::HandOver launch) { return inbox->receive(launch); }, args, instance);
    if (!guard) {
        BRX_WARN(kTarget, "Single-instance guard unavailable: {}", guard.error().full());
    } else {
        switch (guard->first) {
            case platform::SingleInstanceGuard::Outcome::HandedOver:
                if (on_terminal) {
                    std::fprintf(stderr, "Brindlex Desktop is already running; this launch was handed to it.\n");
                }
                return 0;
            case platform::SingleInstanceGuard::Outcome::NoAnswer:
                BRX_ERROR(kTarget, "Brindlex Desktop is already running but does not answer");
                std::fprintf(stderr,
                             "Brindlex Desktop is already running but does not answer; end it (or wait until it "
                             "has ended) and start it again.\n");
                std::fflush(nullptr);
                std::_Exit(1);
            case platform::SingleInstanceGuard::Outcome::TookOver:
                BRX_INFO(kTarget, "Took over from the instance that ran before");
                break;
            case platform::SingleInstanceGuard::Outcome::Primary:
                break;
        }
    }

    // The replay library's index saved by the last run is read while the
    // shell is built; the setup step's upkeep of the library waits for it.
    std::shared_future<void> library_index =
        runtime.spawn_with_result([recordings = platform::recordings_dir()] { replay::load_recording_index(recordings); })
            .share();

    // This run's folder for the line buffers and session slices. What ended
    // runs left there (a Quit, a crash) goes now, except their logs: the
    // pending-upload store's start moves in those its records name and
    // names the others.
    (void)watcher::this_run_folder();

    // The loopback server for local media; its origin goes into the content security policy.
    std::shared_ptr<platform::AssetServer> assets;
    if (auto started = platform::AssetServer::start()) {
        assets = std::move(started).value();
    } else {
        BRX_WARN(kTarget, "Local media server unavailable: {}", started.error().full());
    }

    // 18. The generated application context, built on a thread with an 8 MiB
    // stack. Its failure is a crash on that thread: the crash records, one
    // line on the standard error stream, status 101.
    std::optional<platform::AppContext> context;
    const std::string asset_origin = assets ? assets->origin() : std::string();
    if (auto st = run_on_thread_with_stack("generate-context", kContextStackBytes,
                                           [&] { context = generate_context_or_exit(asset_origin); });
        !st) {
        log::panic("unable to create thread with 8MiB stack");
    }
    const platform::AppContext& app_context = *context;
    set_updater_config(updater_config_from_context(app_context, platform::current_executable()));

    // 19. The application: the desktop shell with a display, headless otherwise.
    platform::AppHandle app = platform::choose_shell(app_context, assets);
    const bool has_display = std::dynamic_pointer_cast<platform::HeadlessShell>(app) == nullptr;
    if (on_terminal) {
        const std::string line = start_line(has_display, log::current_log_file());
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    store_startup_app_handle(app);
    for (const auto& window : app_context.windows) {
        if (!app->window_exists(window.label)) {
            if (auto st = app->create_window(window); !st) {
                log::panic(fmt::format("the application could not be built: {}", st.error().full()));
            }
        }
    }

    // 15. The managed state.
    app->manage(state);

    // 17. The command table and its dispatcher behind the page bridge.
    auto dispatcher = std::make_shared<Dispatcher>(build_command_table(), state, app, runtime);
    app->set_page_call_handler([dispatcher](std::string name, Json args, std::string window,
                                            platform::PageAnswer answer) {
        dispatcher->handle(CommandCall{std::move(name), std::move(args), std::move(window)},
                           Responder([answer = std::move(answer)](CommandResult r) {
                               if (r) {
                                   answer(true, std::move(r).value());
                               } else {
                                   answer(false, std::move(r).error());
                               }
                           }));
    });

    // 20. The event loop; the setup step runs once it is ready.
    std::stop_source ending;
    start_signal_thread(app, ending);
    SetupOptions setup;
    setup.window_icon_set = !app_context.default_window_icon.png.empty();
    setup.ending = ending.get_token();
    setup.library_index = library_index;
    // From the flush of the Quit or the exit handling on, this instance is
    // ending: a later launch waits for it and takes its place.
    setup.shutdown.shutdown_flush = [inbox, flush = std::move(setup.shutdown.shutdown_flush)](watcher::LogWatcher& w,
                                                                                             const UploadSharing& sharing) {
        inbox->closing();
        if (flush) flush(w, sharing);
    };
    ExitHandling exit_handling(state->watcher, setup.shutdown, state->settings_store);
    const int code = app->run([&](platform::RunEvent event) {
        if (event == platform::RunEvent::Ready) {
            if (auto st = app_setup(app, state, runtime, setup); !st) log::panic(st.error().full());
            inbox->open(app, has_display);
            return;
        }
        inbox->closing();
        exit_handling.on_run_event(event);
    });
    return code;
}

void process_main(int argc, char** argv) {
    reopen_closed_std_streams();
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    // --help, --version and wrong usage, before anything starts.
    if (auto answer = answer_command_line(args)) {
        std::fputs(answer->out.c_str(), stdout);
        std::fputs(answer->err.c_str(), stderr);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "brindlex: write error\n");
            std::exit(1);
        }
        std::exit(answer->status);
    }
    install_termination_handlers();
    run(std::move(args));
    // The exit handling removed the line buffers' files; a buffer the watch
    // opened since then goes too.
    watcher::remove_all_buffer_files();
    // The exit handling is done. Runtime workers may still be inside HTTP or
    // file work that needs the program's static objects: end the process
    // without running their destructors. Log lines are already written
    // (unbuffered); only stdio needs a flush.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace brindlex::app
