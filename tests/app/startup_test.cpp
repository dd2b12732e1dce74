// The real program, started as a child process on a temporary HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/command_line.hpp"
#include "core/fs.hpp"
#include "core/version.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

using namespace brindlex;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path program() {
    const char* dir = std::getenv("BRINDLEX_TEST_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "brindlex";
}

struct Child {
    pid_t pid = -1;
    Child() = default;
    Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    Child& operator=(Child&&) = delete;
    // Never signal pid 0 or -1: that would reach the whole process group or every process.
    void signal(int sig) const {
        if (pid > 0) ::kill(pid, sig);
    }
    // The exit status once the process has ended, without waiting.
    std::optional<int> poll() {
        if (pid <= 0) return std::nullopt;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int wait_status(std::chrono::milliseconds timeout = 20s) {
        if (pid <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto ended = poll()) return *ended;
            std::this_thread::sleep_for(20ms);
        }
        signal(SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    // A test that stops early leaves no program running behind it.
    ~Child() {
        if (pid <= 0) return;
        signal(SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// Where a started program's standard output and error go: descriptors of
// the test's, or -1 to keep the test's own.
struct StartupOutputs {
    int out = -1;
    int err = -1;
};

// Starts the program with `args` and exactly these environment variables
// (plus PATH).
Child start(const std::vector<std::string>& env, std::vector<std::string> args = {}, StartupOutputs outputs = {}) {
    std::vector<std::string> all = env;
    all.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program().string();
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputs.out >= 0) posix_spawn_file_actions_adddup2(&actions, outputs.out, STDOUT_FILENO);
    if (outputs.err >= 0) posix_spawn_file_actions_adddup2(&actions, outputs.err, STDERR_FILENO);
    Child child;
    if (::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(child.pid, 0) << "could not start " << path;
    return child;
}

// Every entry below `dir`, relative to it, in order.
std::vector<std::string> startup_entries_below(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

int count_text(const fs::path& file, const std::string& needle) {
    const std::string text = read_file(file).value_or("");
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

bool wait_for_file_text(const fs::path& file, const std::string& needle, int count = 1) {
    for (int i = 0; i < 500; ++i) {
        if (count_text(file, needle) >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    }
};

const std::string kStartLine = std::string("Starting Brindlex Desktop v") + kAppVersion;

TEST_F(Startup, WritesItsFirstLineToTheLogAndExitsCleanlyOnTerm) {
    TempDir home;
    const fs::path log = home.path() / "data" / "Brindlex" / "logs" / "brindlex-desktop.log";
    Child child = start({"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                         "XDG_RUNTIME_DIR=" + home.path().string()});
    ASSERT_TRUE(wait_for_file_text(log, kStartLine));
    // The setup step's settings task writes the default settings file. Run
    // from its build folder, the program joins the desktop nowhere: no
    // login item, no menu entry, no icon, whatever the setting says.
    EXPECT_TRUE(wait_for_file_text(home.path() / "data" / "com.brindlex.desktop" / "brindlex-settings.json",
                                   "\"launchAtStartup\": true"));
    EXPECT_TRUE(wait_for_file_text(log, "Autostart setting applied: true"));
    const fs::path build_folder = fs::canonical(program()).parent_path();
    EXPECT_TRUE(wait_for_file_text(
        log, "Login startup left as it is: Brindlex runs from " + build_folder.string() + ", which is not installed"));
    EXPECT_FALSE(fs::exists(home.path() / ".config")) << "a login item";
    EXPECT_FALSE(fs::exists(home.path() / "data" / "applications")) << "a menu entry";
    EXPECT_FALSE(fs::exists(home.path() / "data" / "icons")) << "an icon";
    // The pending-upload task makes the store in the application data folder.
    EXPECT_TRUE(wait_for_file_text(home.path() / "data" / "com.brindlex.desktop" / "pending-uploads" / "manifest.json",
                                   "\"uploads\": []"));
    EXPECT_TRUE(wait_for_file_text(log, "Pending upload dir set: " + (home.path() / "data" / "com.brindlex.desktop").string()));
    const std::string first_line = read_file(log).value().substr(0, read_file(log).value().find('\n'));
    EXPECT_TRUE(std::regex_match(
        first_line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  brindlex_lib\] )" + kStartLine)))
        << first_line;

    // A second launch hands over and ends; only its start-up line reaches the
    // log: it chooses no shell and starts no task.
    ASSERT_TRUE(wait_for_file_text(log, "Update checker starting, will check in 10 seconds..."));
    Child second = start({"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                          "XDG_RUNTIME_DIR=" + home.path().string()});
    EXPECT_EQ(second.wait_status(), 0);
    EXPECT_TRUE(wait_for_file_text(log, kStartLine, 2));
    EXPECT_EQ(count_text(log, "; running headless"), 1);
    EXPECT_EQ(count_text(log, "Update checker starting, will check in 10 seconds..."), 1);

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_status(), 0);
}

// Environment of a run on a temporary HOME, its runtime folder inside it.
std::vector<std::string> run_env(const TempDir& home, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"HOME=" + home.path().string(),
                                    "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                    "XDG_RUNTIME_DIR=" + home.path().string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

fs::path log_of(const TempDir& home) { return home.path() / "data" / "Brindlex" / "logs" / "brindlex-desktop.log"; }

// An instance started without a display (from a terminal or a service) does
// not swallow a launch on the desktop: the launch takes its place, and later
// launches hand over to the new instance.
TEST_F(Startup, ALaunchWithADisplayTakesThePlaceOfAnInstanceWithout) {
    TempDir home;
    const fs::path log = log_of(home);
    Child headless = start(run_env(home));
    ASSERT_TRUE(wait_for_file_text(log, "Update checker starting, will check in 10 seconds..."));

    // A display that cannot be opened: the launch still counts as a desktop
    // launch; it then runs headless itself.
    Child desktop = start(run_env(home, {"DISPLAY=:98765"}));
    EXPECT_EQ(headless.wait_status(), 0) << "the instance without a display ends";
    EXPECT_EQ(count_text(log, "A launch with a display takes over from this instance, which has none - exiting"), 1);
    EXPECT_EQ(count_text(log, "App exiting - flushing pending raid/dungeon sessions"), 1);
    ASSERT_TRUE(wait_for_file_text(log, "Took over from the instance that ran before"));
    ASSERT_TRUE(wait_for_file_text(log, "Update checker starting, will check in 10 seconds...", 2));

    Child later = start(run_env(home));
    EXPECT_EQ(later.wait_status(), 0);
    EXPECT_TRUE(wait_for_file_text(log, kStartLine, 3));
    EXPECT_EQ(count_text(log, "Update checker starting, will check in 10 seconds..."), 2);
    EXPECT_FALSE(desktop.poll().has_value()) << "the new instance runs on";

    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_status(), 0);
}

// After a crash the old socket is still there; two launches at once: one
// becomes the running instance, the other hands over to it.
TEST_F(Startup, TwoLaunchesAfterACrashLeaveOneRunningInstance) {
    TempDir home;
    const fs::path log = log_of(home);
    const fs::path socket = home.path() / "brindlex" / "instance.sock";
    fs::create_directories(socket.parent_path());
    fs::permissions(socket.parent_path(), fs::perms::owner_all);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    Child launches[2] = {start(run_env(home)), start(run_env(home))};

    // One of them hands over and ends; the other runs on.
    std::optional<int> ended[2];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended[0] && !ended[1] && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 2; ++i) ended[i] = launches[i].poll();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ended[0] || ended[1]) << "neither launch handed over";
    EXPECT_FALSE(ended[0] && ended[1]);
    const int running = ended[0] ? 1 : 0;
    EXPECT_EQ(ended[1 - running], 0);
    ASSERT_TRUE(wait_for_file_text(log, "Update checker starting, will check in 10 seconds..."));
    EXPECT_FALSE(launches[running].poll().has_value());
    EXPECT_EQ(count_text(log, "; running headless"), 1);

    launches[running].signal(SIGTERM);
    EXPECT_EQ(launches[running].wait_status(), 0);
    EXPECT_EQ(count_text(log, "Update checker starting, will check in 10 seconds..."), 1);
}

// Each signal ends the event loop in order: the exit handling runs once and
// the process ends with status 0.
TEST_F(Startup, EachTerminationSignalRunsTheExitHandlingOnce) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir home;
        const fs::path log = home.path() / "data" / "Brindlex" / "logs" / "brindlex-desktop.log";
        Child child = start({"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
                             "XDG_RUNTIME_DIR=" + home.path().string()});
        ASSERT_TRUE(wait_for_file_text(log, "Update checker starting, will check in 10 seconds...")) << sig;
        child.signal(sig);
        EXPECT_EQ(child.wait_status(), 0) << sig;
        EXPECT_EQ(count_text(log, "App exiting - flushing pending raid/dungeon sessions"), 1) << sig;
        EXPECT_EQ(count_text(log, fmt::format("Received signal {} - exiting", sig)), 1) << sig;
    }
}

TEST_F(Startup, WithoutHomeTheLogLiesInTheTemporaryFolder) {
    TempDir tmp;
    Child child = start({"TMPDIR=" + tmp.path().string(), "XDG_RUNTIME_DIR=" + tmp.path().string()});
    // Without HOME the files go to this user's private folder in the temporary folder.
    const fs::path log =
        tmp.path() / ("brindlex-" + std::to_string(::geteuid())) / "Brindlex" / "logs" / "brindlex-desktop.log";
    EXPECT_TRUE(wait_for_file_text(log, kStartLine));
    child.signal(SIGINT);
    EXPECT_EQ(child.wait_status(), 0);
}

// --help, --version and wrong usage are answered before anything starts: no
// log, no settings, no single-instance socket, nothing in HOME at all.
TEST_F(Startup, OptionsAreAnsweredBeforeAnythingStarts) {
    TempDir home;
    TempDir outputs("brx-outputs");
    fs::create_directories(home.path() / "run");
    const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                          "XDG_RUNTIME_DIR=" + (home.path() / "run").string()};
    // The usage names this HOME's files.
    test::ScopedEnv same_home("HOME", home.path().string());
    test::ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
    const std::string usage = app::usage_text();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        bool full_stdout = false;
    };
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, std::string("Brindlex Desktop ") + kAppVersion + "\n", ""},
        {{"--verbose"}, 2, "", "brindlex: unrecognized option '--verbose'\n" + usage},
        {{"combat.txt"}, 2, "", "brindlex: extra operand 'combat.txt'\n" + usage},
        {{"--help"}, 1, "", "brindlex: write error\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.full_stdout ? " to a full device" : ""));
        const fs::path out = outputs.path() / "out", err = outputs.path() / "err";
        const int out_fd = c.full_stdout ? ::open("/dev/full", O_WRONLY | O_CLOEXEC)
                                         : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out_fd, 0);
        ASSERT_GE(err_fd, 0);
        Child child = start(env, c.args, {out_fd, err_fd});
        ::close(out_fd);
        ::close(err_fd);
        EXPECT_EQ(child.wait_status(), c.status);
        if (!c.full_stdout) {
            EXPECT_EQ(read_file(out).value_or("<none>"), c.out);
        }
        EXPECT_EQ(read_file(err).value_or("<none>"), c.err);
        EXPECT_EQ(startup_entries_below(home.path()), std::vector<std::string>{"run"});
    }
}

namespace {

// A pseudo-terminal: the program's standard error on its far side, what it
// printed read on this side.
class StartupPseudoTerminal {
public:
    StartupPseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name != nullptr) terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~StartupPseudoTerminal() {
        close_terminal();
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return master_ >= 0 && terminal_ >= 0; }
    int terminal() const { return terminal_; }
    // Once the program has it.
    void close_terminal() {
        if (terminal_ >= 0) ::close(terminal_);
        terminal_ = -1;
    }
    // Reads what is there (the program must not block on a full terminal);
    // true when `text` has been printed, within 10 s.
    bool wait_for(const std::string& text) {
        for (int i = 0; i < 500 && printed().find(text) == std::string::npos; ++i) read_for(20);
        return printed().find(text) != std::string::npos;
    }
    void read_for(int milliseconds) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) raw_.append(buffer, static_cast<std::size_t>(n));
    }
    // What was printed, without the terminal's carriage returns and colours.
    std::string printed() const {
        static const std::regex colour("\x1b\\[[0-9;]*m");
        std::string text = std::regex_replace(raw_, colour, "");
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }
    bool coloured() const { return raw_.find("\x1b[33mWARN\x1b[0m") != std::string::npos; }

private:
    int master_ = -1;
    int terminal_ = -1;
    std::string raw_;
};

}  // namespace

// Started from a terminal, the program says that it runs, how and where it
// logs, and shows its warnings there as they happen (in colour); the log
// file's lines stay exactly as they were. Started with standard error on a
// pipe (a desktop launch, autostart), it prints nothing.
TEST_F(Startup, ATerminalSeesTheStartLineAndTheWarningsAPipeNothing) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        TempDir home;
        const fs::path log = log_of(home);
        // A settings file that cannot be read: refused with a warning.
        const fs::path settings = home.path() / "data" / "com.brindlex.desktop" / "brindlex-settings.json";
        ASSERT_TRUE(write_file_durable(settings, "{", {.create_parents = true}));
        const std::string warning = "WARN  brindlex_lib::settings] The refused settings file was kept as " +
                                    (settings.parent_path() / "brindlex-settings.json.bad").string() + "\n";
        const std::string start_line = std::string("Brindlex Desktop ") + kAppVersion +
                                       ": running without a display; log: " + log.string() + "\n";

        StartupPseudoTerminal pty;
        int pipe_fds[2] = {-1, -1};
        if (terminal) {
            ASSERT_TRUE(pty.ok());
        } else {
            ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        }
        Child child = start(run_env(home), {}, {-1, terminal ? pty.terminal() : pipe_fds[1]});
        pty.close_terminal();
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);

        ASSERT_TRUE(wait_for_file_text(log, "Update checker starting, will check in 10 seconds..."));
        ASSERT_TRUE(wait_for_file_text(log, warning));
        EXPECT_EQ(read_file(log).value_or("").find('\x1b'), std::string::npos) << "colour in the log file";
        if (terminal) {
            EXPECT_TRUE(pty.wait_for(warning)) << pty.printed();
            EXPECT_TRUE(pty.wait_for(start_line)) << pty.printed();
            EXPECT_TRUE(pty.coloured()) << pty.printed();
        }
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait_status(), 0);

        if (terminal) {
            pty.read_for(100);
            const std::string printed = pty.printed();
            EXPECT_EQ(printed.find(" INFO "), std::string::npos) << printed;
            EXPECT_EQ(printed.find(start_line), printed.rfind(start_line)) << printed;
        } else {
            std::string printed;
            char buffer[4096];
            for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
            ::close(pipe_fds[0]);
            EXPECT_EQ(printed, "");
        }
    }
}
