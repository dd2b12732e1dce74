// The real program, started as a child process on a temporary HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/version.hpp"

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

// Starts the program with exactly these environment variables (plus PATH).
Child start(const std::vector<std::string>& env) {
    std::vector<std::string> all = env;
    all.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    std::vector<char*> envp;
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program().string();
    char* argv[] = {path.data(), nullptr};
    Child child;
    if (::posix_spawn(&child.pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) child.pid = -1;
    EXPECT_GT(child.pid, 0) << "could not start " << path;
    return child;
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
