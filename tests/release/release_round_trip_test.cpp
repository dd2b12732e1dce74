// The release as a player gets it. scripts/release packages this build's
// program (no second build) with a minisign key pair made for the run; the
// tests read the Debian package as dpkg does (its files, its control fields,
// its menu entry and metadata against Debian's validators), unpack the update
// package into a folder of the player's own and start it, and let it update
// itself from a signed feed served over https on 127.0.0.1 by a certificate
// authority of the run's own, through the program's update commands.
//
// Run by scripts/test after the normal build (not by CTest: it needs the
// packaging tools and the program as it ships). The tools it runs come from
// scripts/setup: dpkg-dev, minisign, openssl, desktop-file-utils, appstream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "app/autostart.hpp"
#include "app/update.hpp"
#include "app/update_install.hpp"
#include "app/updater.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/tar.hpp"
#include "core/version.hpp"
#include "support/child_process.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/minisign_signer.hpp"
#include "support/unprivileged.hpp"

extern char** environ;

using namespace brindlex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppId = "com.brindlex.desktop";
constexpr std::string_view kFeedPath = "/desktop/linux/latest.json";
// How long an update command may take here: longer than the updater's
// time-outs below, so that a stalled feed ends as the command's failure.
constexpr auto kCallLimit = std::chrono::seconds(150);

fs::path source_dir() { return BRINDLEX_SOURCE_DIR; }
fs::path binary_dir() { return BRINDLEX_BINARY_DIR; }

// ---- Processes ---------------------------------------------------------------

struct Ran {
    int status = -1;  // the exit status; -1 when it had to be killed or did not start
    std::string output;  // standard output and error
};

// The environment with `changes` applied: "NAME=value" sets, "NAME" removes.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    auto name_of = [](std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); };
    std::set<std::string> changed;
    for (const auto& c : changes) changed.insert(name_of(c));
    for (char** e = environ; *e != nullptr; ++e) {
        if (!changed.contains(name_of(*e))) env.emplace_back(*e);
    }
    for (const auto& c : changes) {
        if (c.find('=') != std::string::npos) env.push_back(c);
    }
    return env;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    for (auto& s : e) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a tool to its end (at most five minutes: the packaging on a busy machine).
Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env_changes = {}) {
    TempDir dir("brx-run");
    const fs::path output = dir.path() / "output";
    Ran ran;
    const pid_t pid = spawn(args, environment_with(env_changes), output);
    if (pid > 0) ran.status = test::wait_or_kill(pid, 300s);
    ran.output = read_file(output).value_or("");
    if (pid <= 0) ran.output = "could not start " + args.front();
    return ran;
}

std::string describe(const std::vector<std::string>& args, const Ran& ran) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text + "ended with " + std::to_string(ran.status) + ":\n" + ran.output;
}

// Runs a tool that must succeed; its output.
std::string run_ok(const std::vector<std::string>& args, const std::vector<std::string>& env_changes = {}) {
    const Ran ran = run(args, env_changes);
    EXPECT_EQ(ran.status, 0) << describe(args, ran);
    return ran.output;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// ---- The program, started as a player starts it ----------------------------

// The program in `program`, headless (no display), on the player's HOME
// `home`. It reaches nothing but 127.0.0.1: its own check for updates, 10 s
// after the start, would go through a proxy that is not there.
class Program {
public:
    Program(const fs::path& program, const fs::path& home) : home_(home) {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        const std::vector<std::string> env = {
            "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/brindlex-test-bus",
            "https_proxy=http://127.0.0.1:9",
            "http_proxy=http://127.0.0.1:9",
            "no_proxy=",
        };
        pid_ = spawn({program.string()}, env, home / "program-output.txt");
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    fs::path log_file() const { return home_ / ".local" / "share" / "Brindlex" / "logs" / "brindlex-desktop.log"; }
    std::string log() const { return read_file(log_file()).value_or(""); }

    // Waits until the setup step is done (the update checker is the last
    // task it starts), as often as `runs` starts of the program on this HOME;
    // false when the program ended before.
    bool wait_until_set_up(std::size_t runs = 1) {
        for (int i = 0; i < 3000; ++i) {
            if (count_of(log(), "Update checker starting, will check in 10 seconds...") >= runs) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits until the log holds `text`; false when the program ended before.
    bool wait_for_log(std::string_view text) {
        for (int i = 0; i < 3000; ++i) {
            if (log().find(text) != std::string::npos) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Whether the program still runs (one that ended is reaped here).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }
    // The identity of the file the process runs.
    std::optional<std::pair<dev_t, ino_t>> running_file() const {
        struct stat st {};
        if (::stat(fmt::format("/proc/{}/exe", pid_).c_str(), &st) != 0) return std::nullopt;
        return std::make_pair(st.st_dev, st.st_ino);
    }
    int terminate() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        const int status = test::wait_or_kill(pid_, 60s);
        pid_ = -1;
        return status;
    }

private:
    fs::path home_;
    pid_t pid_ = -1;
};

std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// Every entry under `dir` with its kind, mode and contents (a link's target),
// to compare a folder before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string what = fmt::format("mode {:o} ", st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            what += "-> " + fs::read_symlink(e.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            what += read_file(e.path()).value_or("<unreadable>");
        }
        out[fs::relative(e.path(), dir).string()] = std::move(what);
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- The feed: https on 127.0.0.1 ------------------------------------------

class HttpsFeed {
public:
    HttpsFeed(const fs::path& certificate, const fs::path& key) : server_(certificate.c_str(), key.c_str()) {
        server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            requested_.push_back(request.path);
            if (auto it = files_.find(request.path); it != files_.end()) {
                response.set_content(it->second, request.path.ends_with(".json") ? "application/json"
                                                                                  : "application/octet-stream");
            } else {
                response.status = 404;
            }
        });
        if (server_.is_valid()) port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HttpsFeed() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return port_ > 0; }
    std::string origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

    void serve(const std::string& path, std::string content) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(content);
    }
    std::vector<std::string> requested() {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    void forget_requests() {
        std::lock_guard lock(mutex_);
        requested_.clear();
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requested_;
};

// ---- The run's release ---------------------------------------------------

// The throw-away key pairs, the certificate authority and the feed, and the
// three releases scripts/release made: this build's version, the same
// program re-labelled as the next version, and that one signed with another
// key. Made once for all tests.
struct Release {
    // The next version's notes, with what JSON must escape.
    static constexpr std::string_view kNotes = "Fixes \"quoted\" paths, a back\\slash and\ttabs.\nSecond line: ünï";

    TempDir work{"brx-release"};
    std::string error;  // why the run's release could not be made
    std::unique_ptr<HttpsFeed> feed;
    platform::SemVer version = *platform::SemVer::parse(kAppVersion);
    platform::SemVer next;
    fs::path current, next_release, other_key_release;  // output folders

    fs::path key(std::string_view name) const { return work.path() / "keys" / name; }
    fs::path ca() const { return work.path() / "tls" / "ca.pem"; }
    std::string deb_name() const { return fmt::format("brindlex_{}_amd64.deb", version.text()); }
    static std::string package_name(const platform::SemVer& v) {
        return fmt::format("brindlex-{}-linux-x86_64.tar.gz", v.text());
    }
    fs::path deb() const { return current / deb_name(); }
    std::string trusted_key_base64() const { return test::base64_encode(read_file(key("release.pub")).value_or("")); }

    Release() {
        next = version;
        next.patch += 1;
        next.pre_release.clear();
        next.build.clear();
        if (!make()) ADD_FAILURE() << "the run's release could not be made: " << error;
    }

    bool step(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const Ran ran = run(args, env);
        if (ran.status != 0) error = describe(args, ran);
        return ran.status == 0;
    }

    bool make() {
        const fs::path tls = work.path() / "tls";
        fs::create_directories(key(""));
        fs::create_directories(tls);
        const std::string ext = (tls / "feed.ext").string();
        if (!write_file_durable(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n")) {
            error = "could not write the certificate's extensions";
            return false;
        }
        // Unencrypted key pairs (-W): minisign asks for no password.
        if (!step({"minisign", "-G", "-W", "-p", key("release.pub"), "-s", key("release.key")}) ||
            !step({"minisign", "-G", "-W", "-p", key("other.pub"), "-s", key("other.key")}) ||
            !step({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-days", "2", "-subj", "/CN=Brindlex test authority", "-keyout", (tls / "ca.key").string(),
                   "-out", ca().string(), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign"}) ||
            !step({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                   "/CN=127.0.0.1", "-keyout", (tls / "feed.key").string(), "-out", (tls / "feed.csr").string()}) ||
            !step({"openssl", "x509", "-req", "-in", (tls / "feed.csr").string(), "-CA", ca().string(), "-CAkey",
                   (tls / "ca.key").string(), "-set_serial", "2", "-days", "2", "-extfile", ext, "-out",
                   (tls / "feed.pem").string()})) {
            return false;
        }
        feed = std::make_unique<HttpsFeed>(tls / "feed.pem", tls / "feed.key");
        if (!feed->ok()) {
            error = "the https feed could not start";
            return false;
        }

        current = work.path() / "current";
        next_release = work.path() / "next";
        other_key_release = work.path() / "other-key";
        const fs::path script = source_dir() / "scripts" / "release";
        const fs::path notes_file = work.path() / "notes.txt";
        if (!write_file_durable(notes_file, kNotes)) {
            error = "could not write the release notes";
            return false;
        }
        const auto release = [&](const fs::path& out, std::string_view key_name, std::string_view base,
                                 std::optional<std::string> relabel) {
            std::vector<std::string> args = {script.string(), "--from-build", binary_dir().string(),
                                             "--public-key", key(fmt::format("{}.pub", key_name)).string(),
                                             "--base-url", feed->origin() + std::string(base), "--out", out.string()};
            if (relabel) args.insert(args.end(), {"--version", *relabel, "--notes", notes_file.string()});
            return step(args, {"BRINDLEX_SIGNING_KEY=" + key(fmt::format("{}.key", key_name)).string()});
        };
        return release(current, "release", "/desktop/linux", std::nullopt) &&
               release(next_release, "release", "/desktop/linux", next.text()) &&
               release(other_key_release, "other", "/other", next.text());
    }

    // Serves a release's feed and package as the download host would.
    void publish(const fs::path& out, std::string_view base, const platform::SemVer& v,
                 std::optional<std::string> feed_text = std::nullopt) {
        feed->serve(std::string(kFeedPath), feed_text.value_or(read_file(out / "latest.json").value_or("")));
        feed->serve(std::string(base) + "/" + package_name(v), read_file(out / package_name(v)).value_or(""));
    }

    // The updater of the program in `program`, as start-up configures it, with
    // the feed on 127.0.0.1 and the run's key (and, for https, its authority).
    app::UpdaterConfig updater_for(const fs::path& program, bool trust_the_run_authority = true) const {
        app::UpdaterConfig config;
        config.endpoints = {feed->origin() + std::string(kFeedPath)};
        config.pubkey = trusted_key_base64();
        config.current_version = version;
        config.program = program;
        if (trust_the_run_authority) config.ca_file = ca().string();
        // A feed that stalls ends the test instead of holding it for an hour.
        config.feed_timeout = 60s;
        config.download_timeout = 60s;
        return config;
    }
};

Release& the_release() {
    static Release release;
    return release;
}

// The control file's fields ("Name: value", continuation lines kept with
// their line breaks).
std::map<std::string, std::string> control_fields(std::string_view text) {
    std::map<std::string, std::string> fields;
    std::string last;
    for (const auto& line : lines_of(text)) {
        if (!line.empty() && line[0] == ' ' && !last.empty()) {
            fields[last] += "\n" + line;
        } else if (const auto colon = line.find(": "); colon != std::string::npos) {
            last = line.substr(0, colon);
            fields[last] = line.substr(colon + 2);
        }
    }
    return fields;
}

// The package names a Depends field lists (every alternative).
std::set<std::string> depended_packages(std::string_view depends) {
    std::set<std::string> names;
    std::string name;
    bool in_name = true;
    for (char c : std::string(depends) + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty()) names.insert(name);
            name.clear();
            in_name = true;
        } else if (c == ' ' || c == '(' || c == ':') {
            if (!name.empty()) in_name = false;
        } else if (in_name) {
            name += c;
        }
    }
    return names;
}

class ReleaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(release_.error.empty()) << release_.error; }

    // The Debian package's files, unpacked without installing (once for all tests).
    fs::path unpack_deb() {
        const fs::path tree = release_.work.path() / "deb";
        if (!fs::exists(tree)) run_ok({"dpkg-deb", "-x", release_.deb().string(), tree.string()});
        return tree;
    }
    // The update package unpacked the way README says, into a folder of the
    // player's own under a fresh HOME.
    fs::path unpack_update_package(const fs::path& home) {
        const fs::path folder = home / ".local" / "opt" / "brindlex";
        fs::create_directories(folder);
        run_ok({"tar", "-xzf", (release_.current / Release::package_name(release_.version)).string(), "-C",
                folder.string()});
        return folder;
    }

    Release& release_ = the_release();
    TempDir scratch_{"brx-release-test"};
};

// ---- The Debian package ------------------------------------------------------

TEST_F(ReleaseTest, TheDebianPackageHoldsTheProgramItsLinkMenuEntryMetadataAndIcons) {
    struct Expected {
        std::string path;
        std::string mode;
        std::string link;
    };
    const std::string app(kAppId);
    const std::vector<Expected> expected = {
        {"./usr/bin/brindlex", "lrwxrwxrwx", "../lib/brindlex/brindlex"},
        {"./usr/lib/brindlex/brindlex", "-rwxr-xr-x", ""},
        {"./usr/share/applications/" + app + ".desktop", "-rw-r--r--", ""},
        {"./usr/share/icons/hicolor/128x128/apps/" + app + ".png", "-rw-r--r--", ""},
        {"./usr/share/icons/hicolor/128x128@2/apps/" + app + ".png", "-rw-r--r--", ""},
        {"./usr/share/icons/hicolor/256x256/apps/" + app + ".png", "-rw-r--r--", ""},
        {"./usr/share/icons/hicolor/32x32/apps/" + app + ".png", "-rw-r--r--", ""},
        {"./usr/share/metainfo/" + app + ".metainfo.xml", "-rw-r--r--", ""},
    };
    std::vector<Expected> files;
    for (const auto& line : lines_of(run_ok({"dpkg-deb", "--contents", release_.deb().string()}))) {
        std::istringstream in(line);
        std::string mode, owner, size, date, time, rest;
        in >> mode >> owner >> size >> date >> time;
        std::getline(in >> std::ws, rest);
        EXPECT_EQ(owner, "root/root") << line;
        if (mode.starts_with('d')) continue;
        const auto arrow = rest.find(" -> ");
        files.push_back({rest.substr(0, arrow), mode, arrow == std::string::npos ? "" : rest.substr(arrow + 4)});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    ASSERT_EQ(files.size(), expected.size()) << run_ok({"dpkg-deb", "--contents", release_.deb().string()});
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].path, expected[i].path);
        EXPECT_EQ(files[i].mode, expected[i].mode) << files[i].path;
        EXPECT_EQ(files[i].link, expected[i].link) << files[i].path;
    }

    // Each icon is drawn at its folder's size (the "@2" folder at twice it).
    const fs::path tree = unpack_deb();
    const std::pair<std::string, unsigned> icons[] = {
        {"32x32", 32}, {"128x128", 128}, {"128x128@2", 256}, {"256x256", 256}};
    for (const auto& [folder, pixels] : icons) {
        const std::string png =
            read_file(tree / "usr/share/icons/hicolor" / folder / "apps" / (app + ".png")).value_or("");
        ASSERT_GE(png.size(), 24u) << folder;
        const auto be32 = [&](std::size_t at) {
            return (unsigned(std::uint8_t(png[at])) << 24) | (unsigned(std::uint8_t(png[at + 1])) << 16) |
                   (unsigned(std::uint8_t(png[at + 2])) << 8) | unsigned(std::uint8_t(png[at + 3]));
        };
        EXPECT_EQ(png.substr(1, 3), "PNG") << folder;
        EXPECT_EQ(be32(16), pixels) << folder;
        EXPECT_EQ(be32(20), pixels) << folder;
    }
    // The program is stripped.
    const std::string sections =
        run_ok({"readelf", "--section-headers", "--wide", (tree / "usr/lib/brindlex/brindlex").string()});
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "the packaged program still has its symbol table";
}

// The control fields, and Depends naming the package of every library the
// program links (dpkg-shlibdeps), so that apt brings them all.
TEST_F(ReleaseTest, TheDebianPackagesFieldsAndDependsOnEveryLinkedLibrary) {
    auto fields = control_fields(run_ok({"dpkg-deb", "--field", release_.deb().string()}));
    const std::pair<std::string, std::string> exact[] = {
        {"Package", "brindlex"},   {"Version", release_.version.text()},
        {"Architecture", "amd64"}, {"Homepage", "https://brindlex.example"},
        {"Section", "games"},      {"Priority", "optional"},
    };
    for (const auto& [name, value] : exact) EXPECT_EQ(fields[name], value) << name;
    EXPECT_TRUE(fields["Maintainer"].ends_with("@brindlex.example>")) << fields["Maintainer"];
    const auto description = lines_of(fields["Description"]);
    ASSERT_GE(description.size(), 3u) << "a short and a long description";
    EXPECT_EQ(description[0], "Combat-log companion for World of Warcraft players");
    for (std::size_t i = 1; i < description.size(); ++i) {
        EXPECT_TRUE(description[i].starts_with(" ") && description[i].size() <= 80) << description[i];
    }

    const std::set<std::string> depends = depended_packages(fields["Depends"]);
    EXPECT_TRUE(depends.contains("xdg-utils")) << "xdg-open opens the sign-in page";
    const fs::path tree = unpack_deb();
    std::vector<std::string> query = {"dpkg-query", "--search"};
    std::vector<std::string> libraries;
    for (const auto& line : lines_of(run_ok({"readelf", "--dynamic", "--wide",
                                             (tree / "usr/lib/brindlex/brindlex").string()}))) {
        const auto open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        const auto from = line.find('[', open);
        const auto to = line.find(']', from);
        libraries.push_back(line.substr(from + 1, to - from - 1));
        // Where Debian 12's packages put them (merged /usr: one of the two).
        query.push_back("/lib/x86_64-linux-gnu/" + libraries.back());
        query.push_back("/usr/lib/x86_64-linux-gnu/" + libraries.back());
    }
    ASSERT_GE(libraries.size(), 10u) << "the program links GTK, WebKitGTK, libcurl, ...";
    // "libfoo1:amd64, libfoo1-extra:amd64: /usr/lib/x86_64-linux-gnu/libfoo.so.1"
    std::map<std::string, std::set<std::string>> owners;
    for (const auto& line : lines_of(run(query).output)) {
        const auto colon_blank = line.find(": /");
        if (colon_blank == std::string::npos) continue;
        const std::string library = fs::path(line.substr(colon_blank + 2)).filename().string();
        std::istringstream in(line.substr(0, colon_blank));
        for (std::string owner; std::getline(in >> std::ws, owner, ',');) {
            owners[library].insert(owner.substr(0, owner.find(':')));
        }
    }
    for (const auto& library : libraries) {
        const auto& candidates = owners[library];
        EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                                [&](const std::string& p) { return depends.contains(p); }))
            << library << " comes from no package of Depends: " << fields["Depends"];
    }
}

// The menu entry and the metadata pass Debian's validators and agree with
// each other and with the files beside them.
TEST_F(ReleaseTest, TheMenuEntryAndTheMetadataPassTheValidators) {
    const fs::path tree = unpack_deb();
    const fs::path entry = tree / "usr/share/applications" / (std::string(kAppId) + ".desktop");
    const fs::path metainfo = tree / "usr/share/metainfo" / (std::string(kAppId) + ".metainfo.xml");
    for (const std::vector<std::string>& check :
         {std::vector<std::string>{"desktop-file-validate", entry.string()},
          std::vector<std::string>{"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()}}) {
        const Ran ran = run(check);
        EXPECT_EQ(ran.status, 0) << describe(check, ran);
        if (check[0] == "desktop-file-validate") {
            EXPECT_EQ(ran.output, "") << "no hints either";
        }
    }
    const std::string entry_text = read_file(entry).value_or("");
    EXPECT_NE(entry_text.find("\nExec=brindlex\n"), std::string::npos) << "the link in /usr/bin";
    EXPECT_NE(entry_text.find("\nIcon=" + std::string(kAppId) + "\n"), std::string::npos) << "the icons' name";
    const std::string xml = read_file(metainfo).value_or("");
    for (const std::string& part :
         {fmt::format("<id>{}</id>", kAppId),
          fmt::format("<launchable type=\"desktop-id\">{}.desktop</launchable>", kAppId),
          fmt::format("<release version=\"{}\"", release_.version.text()), std::string("<binary>brindlex</binary>")}) {
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    }
}

// Installed by the package, the program leaves the menu entry to it and
// adds itself to the login items (the setting is on by default); asked to
// update itself, it answers with the plain sentence that sends the player to
// the release page, before it downloads anything and touching nothing.
TEST_F(ReleaseTest, TheDebianPackagesProgramKeepsToThePackagesEntryAndIsUpdatedByHand) {
    const fs::path tree = unpack_deb();
    const fs::path home = scratch_.path() / "home";
    {
        Program program(tree / "usr/bin/brindlex", home);
        ASSERT_TRUE(program.wait_until_set_up()) << program.log();
        EXPECT_FALSE(fs::exists(home / ".local/share/applications" / (std::string(kAppId) + ".desktop")))
            << "a second entry of the packaged program";
        ASSERT_TRUE(program.wait_for_log("Autostart setting applied: true")) << program.log();
        const fs::path icon = home / ".local/share/icons/hicolor/256x256/apps" / (std::string(kAppId) + ".png");
        EXPECT_EQ(read_file(home / ".config/autostart/Brindlex.desktop").value_or("<missing>"),
                  app::autostart_entry_text(tree / "usr/lib/brindlex/brindlex", icon));
        EXPECT_EQ(program.terminate(), 0);
    }

    release_.publish(release_.next_release, "/desktop/linux", release_.next);
    const fs::path program = tree / "usr/lib/brindlex/brindlex";
    fs::permissions(release_.work.path(), fs::perms(0755));  // reachable for the unprivileged identity below
    const auto before = snapshot(tree);
    test::LogCapture log;
    test::CommandFixture app;
    app::register_update_commands(app.table());
    app::set_updater_config(release_.updater_for(program));
    release_.feed->forget_requests();

    // No install record: a folder the package manager owns.
    auto answer = app.call("download_and_install_update", Json::object(), "update", kCallLimit);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Json("Failed to install update: " + app::install_by_hand_text()));
    EXPECT_NE(log.text().find("holds no install record"), std::string::npos) << log.text();
    // The player's own identity cannot write the folder either.
    fs::permissions(program.parent_path(), fs::perms(0555));
    auto updater = app::Updater::prepare(release_.updater_for(program));
    ASSERT_TRUE(updater) << updater.error().full();
    auto offer = updater->check();
    ASSERT_TRUE(offer && *offer);
    const Status unprivileged = test::as_unprivileged([&] {
        return updater->download_and_install(**offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    });
    fs::permissions(program.parent_path(), fs::perms(0755));
    ASSERT_FALSE(unprivileged);
    EXPECT_EQ(unprivileged.error().message(), app::install_by_hand_text());

    EXPECT_EQ(app::install_by_hand_text(),
              "Brindlex cannot update itself in the folder it runs from. Download the new version from "
              "https://download.brindlex.example/ and install it by hand.");
    for (const auto& path : release_.feed->requested()) {
        EXPECT_EQ(path, kFeedPath) << "nothing but the feed was fetched";
    }
    EXPECT_EQ(snapshot(tree), before);
    app::set_updater_config(std::nullopt);
}

// ---- The update package ---------------------------------------------------

// Unpacked into a folder of the player's own, the program starts without a
// display, writes the menu entry the package would bring (its own path and
// icon file in place of the package's) and its login item, finds the next
// version in the feed, installs it over itself while it runs, and after the
// restart the program that runs is the one the update brought.
TEST_F(ReleaseTest, TheUnpackedProgramStartsAndUpdatesItselfFromTheSignedFeed) {
    const fs::path home = scratch_.path() / "home";
    const fs::path folder = unpack_update_package(home);
    const fs::path program_file = folder / "brindlex";
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(app::kInstallRecordName), "brindlex"}));
    auto record = app::read_install_record(folder);
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ(record->program, "brindlex");
    EXPECT_EQ(record->version, release_.version.text());
    EXPECT_EQ(record->entries, std::vector<std::string>{"brindlex"});

    const std::string sections = run_ok({"readelf", "--section-headers", "--wide", program_file.string()});
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "the package's program still has its symbol table";

    Program first(program_file, home);
    ASSERT_TRUE(first.wait_until_set_up()) << first.log();
    EXPECT_EQ(count_of(first.log(), std::string("Starting Brindlex Desktop v") + release_.version.text()), 1u);
    EXPECT_NE(first.log().find("; running headless"), std::string::npos) << first.log();

    // Its menu entry: the packaged one, with its own program and icon file.
    const fs::path written = home / ".local/share/applications" / (std::string(kAppId) + ".desktop");
    const fs::path icon = home / ".local/share/icons/hicolor/256x256/apps" / (std::string(kAppId) + ".png");
    const Ran validated = run({"desktop-file-validate", written.string()});
    EXPECT_EQ(validated.status, 0) << validated.output;
    EXPECT_EQ(validated.output, "");
    const fs::path tree = unpack_deb();
    const auto mine = [&](std::string line) {
        if (line.starts_with("Exec=")) return "Exec=" + app::desktop_exec_argument(program_file.string());
        if (line.starts_with("Icon=")) return "Icon=" + icon.string();
        return line;
    };
    std::vector<std::string> expected;
    for (const auto& line : lines_of(
             read_file(tree / "usr/share/applications" / (std::string(kAppId) + ".desktop")).value_or(""))) {
        expected.push_back(mine(line));
    }
    EXPECT_EQ(lines_of(read_file(written).value_or("")), expected);
    EXPECT_EQ(read_file(icon).value_or("icon"),
              read_file(tree / "usr/share/icons/hicolor/256x256/apps" / (std::string(kAppId) + ".png")).value_or(""));
    ASSERT_TRUE(first.wait_for_log("Autostart setting applied: true")) << first.log();
    EXPECT_EQ(read_file(home / ".config/autostart/Brindlex.desktop").value_or("<missing>"),
              app::autostart_entry_text(program_file, icon));

    // Over https with a certificate the program cannot check, nothing happens.
    release_.publish(release_.next_release, "/desktop/linux", release_.next);
    release_.feed->forget_requests();
    test::LogCapture log;
    test::CommandFixture app;
    app::register_update_commands(app.table());
    app::set_updater_config(release_.updater_for(program_file, false));
    auto untrusted = app.call("check_for_updates_detailed", Json::object(), "update", kCallLimit);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().get<std::string>().starts_with("Update check failed: ")) << untrusted.error();
    EXPECT_TRUE(release_.feed->requested().empty()) << "no request gets through an unchecked connection";

    app::set_updater_config(release_.updater_for(program_file));
    auto checked = app.call("check_for_updates_detailed", Json::object(), "update", kCallLimit);
    ASSERT_TRUE(checked) << checked.error();
    Json expected_check = Json::object();
    expected_check["available"] = true;
    expected_check["version"] = release_.next.text();
    expected_check["notes"] = std::string(Release::kNotes);
    expected_check["current_version"] = release_.version.text();
    EXPECT_EQ(*checked, expected_check);

    const auto old_file = file_identity(program_file);
    auto installed = app.call("download_and_install_update", Json::object(), "update", kCallLimit);
    ASSERT_TRUE(installed) << installed.error() << "\n" << log.text();
    std::vector<std::string> events;
    for (const auto& e : app.shell().events()) {
        if (e.name.starts_with("update-") && e.name != "update-progress") events.push_back(e.name);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"update-status", "update-ready"}));

    // Installed while the old program runs on: it keeps its old file.
    ASSERT_TRUE(first.running());
    EXPECT_EQ(first.running_file(), old_file);
    EXPECT_NE(file_identity(program_file), old_file);
    record = app::read_install_record(folder);
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ(record->version, release_.next.text());
    EXPECT_EQ(record->entries, std::vector<std::string>{"brindlex"});
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(app::kInstallRecordName), "brindlex"}));
    const TempDir unpacked("brx-next");
    ASSERT_TRUE(extract_tar_gz(
        read_file(release_.next_release / Release::package_name(release_.next)).value_or(""), unpacked.path()));
    EXPECT_TRUE(read_file(program_file).value_or("installed") == read_file(unpacked.path() / "brindlex").value_or(""));
    EXPECT_EQ(first.terminate(), 0);

    // The restart runs the new file.
    Program restarted(program_file, home);
    ASSERT_TRUE(restarted.wait_until_set_up(2)) << restarted.log();
    EXPECT_EQ(restarted.running_file(), file_identity(program_file));
    EXPECT_EQ(count_of(restarted.log(), "Starting Brindlex Desktop v"), 2u);
    EXPECT_EQ(restarted.terminate(), 0);
    app::set_updater_config(std::nullopt);
}

// A package signed with a key the program does not trust, or a package
// offered under another version than it was signed for, is refused with the
// plain sentence (the log names the reason), and the folder stays byte for
// byte as it was.
TEST_F(ReleaseTest, APackageOfAnotherKeyOrOfferedAsAnotherVersionIsRefused) {
    const fs::path folder = unpack_update_package(scratch_.path() / "home");
    const fs::path program_file = folder / "brindlex";
    const auto before = snapshot(folder);
    std::string relabelled_feed = read_file(release_.next_release / "latest.json").value_or("");
    platform::SemVer later = release_.next;
    later.patch += 1;
    const std::string next_version = fmt::format("\"version\": \"{}\"", release_.next.text());
    ASSERT_NE(relabelled_feed.find(next_version), std::string::npos) << relabelled_feed;
    relabelled_feed.replace(relabelled_feed.find(next_version), next_version.size(),
                            fmt::format("\"version\": \"{}\"", later.text()));
    struct Case {
        std::string label;
        fs::path release;
        std::string base;
        std::optional<std::string> feed;
        std::string refusal;
        bool downloaded;
    };
    const Case cases[] = {
        {"signed with another key", release_.other_key_release, "/other", std::nullopt,
         "the update package's signature does not verify", true},
        {"offered as another version", release_.next_release, "/desktop/linux", relabelled_feed,
         fmt::format("the update package is signed as version {}, not as the offered version {}",
                     release_.next.text(), later.text()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        release_.publish(c.release, c.base, release_.next, c.feed);
        release_.feed->forget_requests();
        test::LogCapture log;
        test::CommandFixture app;
        app::register_update_commands(app.table());
        app::set_updater_config(release_.updater_for(program_file));
        auto answer = app.call("download_and_install_update", Json::object(), "update", kCallLimit);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), Json("Failed to install update: " + app::update_not_installed_text()));
        EXPECT_NE(log.text().find(c.refusal), std::string::npos) << log.text();
        const auto requested = release_.feed->requested();
        EXPECT_EQ(std::count(requested.begin(), requested.end(), c.base + "/" + Release::package_name(release_.next)),
                  c.downloaded ? 1 : 0);
        EXPECT_EQ(snapshot(folder), before);
    }
    app::set_updater_config(std::nullopt);
}

// ---- The release script's own refusals --------------------------------------

// Without the secret key, with one kept inside the repository or with one
// that is not the key pair the program trusts, no signature is written.
TEST_F(ReleaseTest, TheReleaseIsNotSignedWithoutTheKeyThatTheProgramTrusts) {
    struct Case {
        std::string label;
        std::vector<std::string> env;
        std::vector<std::string> more_args;
        std::string refusal;
    };
    const std::string script = (source_dir() / "scripts" / "release").string();
    const Case cases[] = {
        {"no key named", {"BRINDLEX_SIGNING_KEY"}, {}, "BRINDLEX_SIGNING_KEY is not set"},
        {"no such file", {"BRINDLEX_SIGNING_KEY=" + (scratch_.path() / "missing.key").string()}, {},
         "is not a file this user can read"},
        {"a key inside the repository", {"BRINDLEX_SIGNING_KEY=" + (source_dir() / "README.md").string()}, {},
         "lies inside the repository"},
        {"not the key the program trusts", {"BRINDLEX_SIGNING_KEY=" + release_.key("release.key").string()}, {},
         "does not verify with the public key the program trusts"},
        {"not the key named as trusted", {"BRINDLEX_SIGNING_KEY=" + release_.key("other.key").string()},
         {"--public-key", release_.key("release.pub").string()},
         "does not verify with the public key the program trusts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path out = scratch_.path() / "out";
        std::vector<std::string> args = {script, "--from-build", binary_dir().string(), "--out", out.string()};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        const Ran ran = run(args, c.env);
        EXPECT_NE(ran.status, 0) << describe(args, ran);
        EXPECT_NE(ran.output.find(c.refusal), std::string::npos) << ran.output;
        EXPECT_FALSE(fs::exists(out)) << "nothing is written";
    }
}

}  // namespace
