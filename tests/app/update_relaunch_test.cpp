// A real install in a temporary install folder: a stand-in program (version
// 1) downloads a package holding version 2 from the fake feed, installs it
// over its own file through the updater, and restarts itself the way the
// desktop shell does; the restarted process must be version 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/update_install.hpp"
#include "core/fs.hpp"
#include "support/child_process.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_builder.hpp"

extern char** environ;

using namespace brindlex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path standin(int version) {
    const char* dir = std::getenv("BRINDLEX_TEST_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "tests" / ("update_standin_v" + std::to_string(version));
}

// Runs `argv` with its standard output in `output`; the exit status, or -1
// when it had to be killed.
int run_program(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0 || pid <= 0) return -2;
    return test::wait_or_kill(pid, 60s);
}

TEST(UpdateRelaunch, TheInstalledProgramReplacesTheOldOneAndTheRestartRunsIt) {
    const auto v1 = read_file(standin(1));
    const auto v2 = read_file(standin(2));
    ASSERT_TRUE(v1 && v2) << "the stand-in programs are built with the tests";

    TempDir dir("brx-relaunch");
    const fs::path install = dir.path() / "Brindlex";
    const fs::path program = install / "brindlex";
    fs::create_directories(install);
    ASSERT_TRUE(write_file_durable(program, *v1));
    fs::permissions(program, fs::perms(0755));
    // What unpacking the version 1 package by hand left there.
    ASSERT_TRUE(write_file_durable(install / app::kInstallRecordName,
                                   app::install_record_json({"brindlex", "1.0.0", {"brindlex"}})));

    const auto key = test::TestSigningKey::generate();
    const std::string package = test::make_tar_gz({{"brindlex", '0', *v2, "", 0755}});
    test::FakeService svc;
    svc.on("GET", "/packages/brindlex.tar.gz",
           test::FakeAnswer{.status = 200, .body = package, .content_type = "application/gzip"});
    svc.on("GET", "/desktop/linux/latest.json",
           test::FakeService::json(200, fmt::format(R"({{"version":"2.0.0","url":"{}","signature":"{}"}})",
                                                    svc.base_url() + "/packages/brindlex.tar.gz",
                                                    key.sign_release_base64(package, "2.0.0", "brindlex.tar.gz"))));

    const fs::path output = dir.path() / "output.txt";
    const int status = run_program({program.string(), svc.base_url() + "/desktop/{{target}}/latest.json",
                                    key.public_key_base64()},
                                   output);
    const std::string text = read_file(output).value_or("");
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, "stand-in version 1\ninstalled 2.0.0\nstand-in version 2\n");
    EXPECT_TRUE(read_file(program).value_or("") == *v2) << "the program file holds version 2";
    for (const auto& e : fs::directory_iterator(install)) {
        EXPECT_TRUE(e.path().filename() == "brindlex" || e.path().filename() == app::kInstallRecordName)
            << "nothing else is left in the install folder: " << e.path();
    }
}

}  // namespace
