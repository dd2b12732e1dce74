// Update check and install against a fake release feed on 127.0.0.1, with
// packages signed at test time by a key pair made for the test.
#include "app/update.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update_install.hpp"
#include "app/updater.hpp"
#include "core/fs.hpp"
#include "core/sync.hpp"
#include "platform/headless_shell.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_builder.hpp"
#include "support/unprivileged.hpp"
#include "watcher/game/process_monitor.hpp"

using namespace brindlex;
using namespace brindlex::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeService;
using test::LogCapture;
using test::TarEntry;

namespace {

// The address that the endpoint in config() turns into once its target placeholder is filled with
// "linux"; the two have to agree or the fake service has no answer for the check.
constexpr std::string_view kFeedPath = "/desktop/linux/latest.json";
constexpr std::string_view kTarget = "brindlex_lib";
// The two programs differ in their text, so reading the program file tells which of them is
// installed.
const std::string kOldProgram = "#!/bin/sh\necho old\n";
const std::string kNewProgram = "#!/bin/sh\necho new\n";

// Builds a feed with one package, filed under the key of the machine that runs the test, so the
// entry matches on any architecture. Missing notes or a missing signature leave the key out
// altogether, whereas an empty signature is written as an empty string; the tests use both forms.
std::string feed_json(const std::string& version, const std::optional<std::string>& notes, const std::string& url,
                      const std::optional<std::string>& signature) {
    Json package = Json::object();
    package["url"] = url;
    if (signature) package["signature"] = *signature;
    Json feed = Json::object();
    feed["version"] = version;
    if (notes) feed["notes"] = *notes;
    feed["pub_date"] = "2025-06-01T12:00:00Z";
    feed["platforms"] = Json::object({{update_platform_key(), package}});
    return to_json_compact(feed);
}

std::vector<std::string> split_in(const std::string& data, std::size_t pieces) {
    std::vector<std::string> out;
    // Rounds up so that no more than `pieces` parts come out: 10 bytes in 4 pieces gives a size of
    // 3 and parts of 3, 3, 3 and 1. Short data can give fewer parts (5 bytes in 4 pieces gives 2,
    // 2 and 1), and empty data gives none. `pieces` must not be zero.
    const std::size_t size = (data.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < data.size(); at += size) out.push_back(data.substr(at, size));
    return out;
}

// The install record of a folder that a package was unpacked into.
void write_record(const fs::path& dir, std::vector<std::string> entries, std::string program = "brindlex") {
    // The recorded version is that of config(), while the entries and the program name are free,
    // so tests can also write records the installer has to reject.
    ASSERT_TRUE(write_file_durable(dir / kInstallRecordName,
                                   install_record_json(InstallRecord{std::move(program), "2.6.3", std::move(entries)})));
}

// An unreadable record is reported as a test failure and gives an empty list, so the caller's
// comparison fails as well without touching a missing value.
std::vector<std::string> recorded_entries(const fs::path& dir) {
    auto record = read_install_record(dir);
    EXPECT_TRUE(record) << record.error().full();
    return record ? record->entries : std::vector<std::string>{};
}

// Gives the permission bits together with setuid, setgid and sticky. A symbolic link is not
// followed, and a missing file gives 0, which no expected mode here equals.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Everything the commands and the checker need: a feed, a signing key, an
// install folder holding the old program, and the updater configured for them.
class UpdateTest : public ::testing::Test {
protected:
    // The installed state has to be complete before a command runs: the program file, its
    // executable mode and a record that lists it. The configuration comes last because it is built
    // from the folder, the fake service and the key, all of them members that exist by then.
    UpdateTest() {
        register_update_commands(app_.table());
        fs::create_directories(install_dir());
        EXPECT_TRUE(write_file_durable(program(), kOldProgram));
        fs::permissions(program(), fs::perms(0755));
        write_record(install_dir(), {"brindlex"});
        set_updater_config(config());
    }
    // The configuration is shared by the whole process and names this test's fake service and
    // folder, so it is taken away before they are destroyed.
    ~UpdateTest() override { set_updater_config(std::nullopt); }

    fs::path install_dir() const { return scratch_.path() / "install"; }
    fs::path program() const { return install_dir() / "brindlex"; }
    std::string feed_url() const { return svc_.base_url() + std::string(kFeedPath); }
    std::string package_url() const { return svc_.base_url() + "/packages/brindlex-2.7.0.tar.gz"; }

    // Builds a new value at each call, so a test can change one field and pass it on without
    // affecting later cases. The current version 2.6.3 is the point that every offered version in
    // these tests is measured against.
    UpdaterConfig config() const {
        UpdaterConfig c;
        c.endpoints = {svc_.base_url() + "/desktop/{{target}}/latest.json"};
        c.pubkey = key_.public_key_base64();
        c.current_version = *platform::SemVer::parse("2.6.3");
        c.program = program();
        c.allow_plain_http = true;  // the fake service
        return c;
    }

    // The signature of the 2.7.0 release package, as the feed carries it.
    std::string release_signature(const std::string& package) const {
        // The version and file name go into the signature's trusted comment. They have to match
        // what the feed offers and the last part of package_url(), or the package is refused
        // before it is downloaded.
        return key_.sign_release_base64(package, "2.7.0", "brindlex-2.7.0.tar.gz");
    }

    void serve_feed(FakeAnswer answer) { svc_.on("GET", std::string(kFeedPath), std::move(answer)); }
    void serve_package(FakeAnswer answer) { svc_.on("GET", "/packages/brindlex-2.7.0.tar.gz", std::move(answer)); }

    // The feed offers 2.7.0 with `package` signed by the test key.
    void offer_signed(const std::string& package, std::optional<std::string> notes = "Bug fixes") {
        // Sets up the feed and nothing else: a test that goes on to download has to serve the
        // package itself, which lets it serve other bytes than the signed ones.
        serve_feed(FakeService::json(200, feed_json("2.7.0", notes, package_url(), release_signature(package))));
    }

    std::string good_package() const {
        // The names start with "./", as tar writes them when packing a folder; type '5' is a
        // folder and '0' a regular file. The install record later lists plain "brindlex" and
        // "resources", so the prefix is dropped on the way.
        return test::make_tar_gz({
            {"./", '5'},
            {"./brindlex", '0', kNewProgram, "", 0755},
            {"./resources/", '5'},
            {"./resources/notes.txt", '0', "new resources"},
        });
    }

    // Keeps the order in which the events were sent, which the progress test depends on, and
    // leaves out those that do not belong to updates.
    std::vector<platform::HeadlessShell::EmittedEvent> update_events() {
        std::vector<platform::HeadlessShell::EmittedEvent> out;
        for (auto& e : app_.shell().events()) {
            if (e.name.starts_with("update-")) out.push_back(std::move(e));
        }
        return out;
    }

    // Looks at the top level of the install folder, where staging folders are made; an empty
    // answer means that the install, finished or refused, cleaned up after itself.
    std::vector<std::string> staging_left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(install_dir())) {
            if (e.path().filename().string().starts_with(kUpdateStagingPrefix)) out.push_back(e.path().string());
        }
        return out;
    }

    // Declared first, so it is built before the other members and destroyed after them, and covers
    // what they log while starting and stopping.
    LogCapture log_;
    test::CommandFixture app_;
    FakeService svc_;
    TempDir scratch_{"brx-update"};
    test::TestSigningKey key_ = test::TestSigningKey::generate();
};

// ---- Checks ----------------------------------------------------------------

TEST_F(UpdateTest, NoNewerVersionAnswersNoUpdateInEveryCommand) {
    // Four ways to have nothing new: no content at all, an older version, the same version, and a
    // pre-release of the current one, which semantic versioning ranks below it (2.6.3-rc.1 <
    // 2.6.3). The signature covers the text "x" and fits no package; that does not matter because
    // no package is fetched.
    const FakeAnswer answers[] = {
        FakeService::status(204),
        FakeService::json(200, feed_json("2.6.2", "older", package_url(), key_.sign_base64("x"))),
        FakeService::json(200, feed_json("2.6.3", "same", package_url(), key_.sign_base64("x"))),
        FakeService::json(200, feed_json("2.6.3-rc.1", "pre-release", package_url(), key_.sign_base64("x"))),
    };
    for (const auto& answer : answers) {
        serve_feed(answer);
        app_.shell().clear_events();

        auto plain = app_.call("check_for_updates");
        ASSERT_TRUE(plain) << plain.error().dump();
        EXPECT_EQ(*plain, Json(nullptr));

        auto detailed = app_.call("check_for_updates_detailed");
        ASSERT_TRUE(detailed) << detailed.error().dump();
        // Compared as text, which fixes the order of the keys along with their values. With no
        // update the version field repeats the current version and the notes are empty.
        EXPECT_EQ(to_json_compact(*detailed),
                  R"({"available":false,"version":"2.6.3","notes":"","current_version":"2.6.3"})");

        // The download command makes its own check first. Finding nothing is an error to its
        // caller, but no event is sent for it, unlike a check that fails.
        auto download = app_.call("download_and_install_update");
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error(), Json("No update available"));
        EXPECT_TRUE(update_events().empty());
    }
    EXPECT_TRUE(log_.has("INFO", kTarget, "Manual update check triggered"));
    EXPECT_TRUE(log_.has("INFO", kTarget, "No updates available (current version is latest)"));
    EXPECT_TRUE(log_.has("INFO", kTarget, "Detailed update check triggered"));
    EXPECT_TRUE(log_.has("INFO", kTarget, "No updates available (current: 2.6.3)"));
    EXPECT_TRUE(log_.has("INFO", kTarget, "Starting update download..."));
    EXPECT_TRUE(log_.has("INFO", kTarget, "No update available to download"));
    // Four answers times three commands: every command asks the feed again and none relies on what
    // an earlier one found.
    EXPECT_EQ(svc_.requests_to("GET", kFeedPath).size(), 12u);
    const auto request = svc_.requests_to("GET", kFeedPath).front();
    EXPECT_EQ(request.header("user-agent"), "Brindlex-Desktop/" BRINDLEX_VERSION);
}

TEST_F(UpdateTest, AnUpdateIsAnnouncedWithItsNotesOrWithout) {
    // Missing notes look different in the two places: the event carries null, while the detailed
    // answer puts the default text in their stead.
    struct Case {
        std::optional<std::string> notes;
        Json body;
        std::string detailed_notes;
    };
    const Case cases[] = {
        {"Faster uploads.\nFixes.", Json("Faster uploads.\nFixes."), "Faster uploads.\nFixes."},
        {std::nullopt, Json(nullptr), std::string(kDefaultUpdateNotes)},
    };
    for (const auto& c : cases) {
        // The signature does not fit any package here, and the update is announced all the same: a
        // check reports the version and leaves verifying to the download.
        serve_feed(FakeService::json(200, feed_json("2.7.0", c.notes, package_url(), key_.sign_base64("x"))));
        app_.shell().clear_events();

        auto plain = app_.call("check_for_updates");
        ASSERT_TRUE(plain) << plain.error().dump();
        EXPECT_EQ(*plain, Json("2.7.0"));
        const auto events = update_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "update-available");
        Json expected = Json::object();
        expected["currentVersion"] = "2.6.3";
        expected["newVersion"] = "2.7.0";
        expected["body"] = c.body;
        EXPECT_EQ(events[0].payload, expected);

        auto detailed = app_.call("check_for_updates_detailed");
        ASSERT_TRUE(detailed) << detailed.error().dump();
        Json expected_detail = Json::object();
        expected_detail["available"] = true;
        expected_detail["version"] = "2.7.0";
        expected_detail["notes"] = c.detailed_notes;
        expected_detail["current_version"] = "2.6.3";
        EXPECT_EQ(to_json_compact(*detailed), to_json_compact(expected_detail));
        // The events were not cleared between the two commands, so the one counted here is still
        // that of the plain check.
        EXPECT_EQ(update_events().size(), 1u) << "the detailed check sends no event";
    }
    // Two feeds, each checked by two commands, and both commands write the same line.
    EXPECT_EQ(log_.count("INFO", kTarget, "Update available: 2.6.3 -> 2.7.0"), 4u);
}

// The player reads one plain sentence; the log keeps the detail under it
// (the feed's address, the fault).
TEST_F(UpdateTest, AFailedCheckIsTheSameFailureInEveryCommandAndAnEventOnlyForTheDownload) {
    // The three sentences follow how far the check got: no connection at all, an answer with an
    // error status, or an answer that arrived but cannot be used.
    const std::string unreachable =
        "Brindlex could not reach its update server; check your internet connection and try again.";
    const std::string unavailable = "The update server is not answering right now; try again later.";
    const std::string unusable = "The update server's answer could not be read; try again later, or download the "
                                 "new version from https://download.brindlex.example/.";
    struct Case {
        const char* what;
        // Run inside the loop after the configuration has been reset, so a case can replace the
        // feed's answer, the configuration or both.
        std::function<void()> arrange;
        std::string sentence;
        std::string detail;  // its start
    };
    // The cases go from the transport to the content: status, JSON syntax, required fields,
    // version syntax, platform entry and package address. The 5000-character version checks that
    // text from the feed is cut to 64 characters and "..." before it reaches the log. A repeated
    // key counts as invalid JSON, so neither of its two values wins.
    const Case cases[] = {
        {"server error", [&] { serve_feed(FakeService::text(500, "boom")); }, unavailable,
         "the release feed " + feed_url() + " answered with status 500"},
        {"not JSON", [&] { serve_feed(FakeService::text(200, "<html>")); }, unusable,
         "the release feed is not valid JSON: "},
        {"no version",
         [&] { serve_feed(FakeService::json(200, R"({"url":"https://x.example/p.tar.gz","signature":"c2ln"})")); },
         unusable, "the release feed is not valid: missing field `version`"},
        {"bad version", [&] { serve_feed(FakeService::json(200, feed_json("2.7", {}, package_url(), "c2ln"))); },
         unusable, "the release feed's version \"2.7\" is not a semantic version"},
        {"long bad version, shown as an excerpt",
         [&] { serve_feed(FakeService::json(200, feed_json(std::string(5000, '7'), {}, package_url(), "c2ln"))); },
         unusable, "the release feed's version \"" + std::string(64, '7') + "...\" is not a semantic version"},
        {"no package for this platform",
         [&] { serve_feed(FakeService::json(200, R"({"version":"2.7.0","platforms":{"darwin-aarch64":{"url":"https://x.example/a","signature":"c2ln"}}})")); },
         unusable, "the release feed offers no package for " + update_platform_key()},
        {"package address not a web address",
         [&] { serve_feed(FakeService::json(200, feed_json("2.7.0", {}, "file:///etc/passwd", "c2ln"))); }, unusable,
         "the release feed's platform " + update_platform_key() +
             ": the package address \"file:///etc/passwd\" is not a web address"},
        {"package address on plain http",
         [&] {
             // Only the permission for plain http is withdrawn. The expected detail is about the
             // package address, so the feed itself has been fetched and read by then.
             auto c = config();
             c.allow_plain_http = false;
             set_updater_config(c);
             serve_feed(FakeService::json(200, feed_json("2.7.0", {}, package_url(), "c2ln")));
         },
         unusable, "the release feed's package address \"" + package_url() + "\" is not an https address"},
        {"duplicate key", [&] { serve_feed(FakeService::json(200, R"({"version":"2.7.0","version":"9.0.0"})")); },
         unusable, "the release feed is not valid JSON: "},
        {"unreachable", [&] {
             // Port 1 on the local machine is expected to have no listener, so the connection
             // fails without leaving the machine.
             auto c = config();
             c.endpoints = {"http://127.0.0.1:1/desktop/linux/latest.json"};
             set_updater_config(c);
         },
         unreachable, "error sending request for url (http://127.0.0.1:1/desktop/linux/latest.json)"},
    };
    for (const auto& c : cases) {
        // Takes back what the case before may have changed, so a case starts from the working
        // configuration.
        set_updater_config(config());
        c.arrange();
        app_.shell().clear_events();
        // The log grows over all cases. Remembering its length lets the count below look at the
        // lines of this case alone.
        const std::size_t logged_before = log_.text().size();
        for (const char* command : {"check_for_updates", "check_for_updates_detailed", "download_and_install_update"}) {
            auto answer = app_.call(command);
            ASSERT_FALSE(answer) << c.what << " " << command;
            EXPECT_EQ(answer.error(), Json("Update check failed: " + c.sentence)) << c.what;
        }
        // Rebuilds the log line from the level and target on: the sentence shown to the player,
        // then the detail. The text in front of the level is not part of it.
        const std::string logged =
            "ERROR " + std::string(kTarget) + "] Update check failed: " + c.sentence + ": " + c.detail;
        const std::string log_text = log_.text().substr(logged_before);
        std::size_t lines = 0;
        // Counts the matches by searching on from one character after the last hit; three are
        // expected, one for each command.
        for (auto at = log_text.find(logged); at != std::string::npos; at = log_text.find(logged, at + 1)) ++lines;
        EXPECT_EQ(lines, 3u) << c.what << ": " << log_text;
        const auto events = update_events();
        // Three commands failed but one event was sent. The two checks return the error to their
        // caller, and the download also announces it to the windows.
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].name, "update-error");
        EXPECT_EQ(events[0].payload, Json(c.sentence)) << c.what;
    }
    // Holds over all cases together: a feed that fails its check never leads to a request for the
    // package.
    EXPECT_EQ(svc_.requests_to("GET", "/packages/brindlex-2.7.0.tar.gz").size(), 0u);
}

// These failures arise while the updater is being prepared, so they carry another prefix than a
// failed check, show the detail directly and send no event, not even for the download command.
TEST_F(UpdateTest, AnUnusableUpdaterConfigurationFailsBeforeAnyRequest) {
    struct Case {
        std::optional<UpdaterConfig> config;
        std::string error;
    };
    auto bad_key = config();
    bad_key.pubkey = "not a key";
    auto foreign_key = config();
    // Valid Base64 that decodes to two lines, so it passes the step that stops `bad_key` and fails
    // on the key line inside.
    foreign_key.pubkey = test::base64_encode("untrusted comment: x\nnot a key line\n");
    auto no_endpoint = config();
    no_endpoint.endpoints.clear();
    const Case cases[] = {
        {std::nullopt, "the updater is not configured"},
        {bad_key, "the updater's public key is not Base64 text"},
        {foreign_key, "the updater's public key is not valid: the public key line is not a minisign key"},
        {no_endpoint, "no release feed address is configured"},
    };
    for (const auto& c : cases) {
        set_updater_config(c.config);
        for (const char* command : {"check_for_updates", "check_for_updates_detailed", "download_and_install_update"}) {
            auto answer = app_.call(command);
            ASSERT_FALSE(answer) << command;
            EXPECT_EQ(answer.error(), Json("Failed to get updater: " + c.error)) << command;
        }
    }
    EXPECT_TRUE(update_events().empty());
    // The fake service saw nothing: the key and the endpoint list are examined before the network
    // is used.
    EXPECT_TRUE(svc_.requests().empty());
}

TEST(UpdateFeed, PlaceholdersAndThePlatformFallback) {
    // Target and bundle type are fixed texts, "linux" and "tar.gz", while the architecture depends
    // on the machine and is therefore asked for.
    EXPECT_EQ(fill_feed_placeholders("https://d.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "2.6.3"),
              fmt::format("https://d.example/linux/{}/2.6.3/tar.gz", update_arch()));
    // A URL library may have escaped the braces, so the percent-encoded forms are filled as well,
    // with upper-case and lower-case hex digits.
    EXPECT_EQ(fill_feed_placeholders("https://d.example/%7B%7Btarget%7D%7D?v=%7b%7bcurrent_version%7d%7d", "2.6.3"),
              "https://d.example/linux?v=2.6.3");

    // No entry for this platform: the top-level package stands in.
    auto offer = parse_update_feed(
        R"({"version":"3.0.0","platforms":{"darwin-aarch64":{"url":"https://x.example/mac","signature":"a"}},)"
        R"("url":"https://x.example/linux.tar.gz","signature":"b"})");
    // The feed lists another platform only, which would be an error without the package at the top
    // level.
    ASSERT_TRUE(offer) << offer.error().full();
    EXPECT_EQ(offer->url, "https://x.example/linux.tar.gz");
    EXPECT_EQ(offer->signature, "b");
    EXPECT_FALSE(offer->notes);
    // This platform's entry comes first; an entry without signature is an unsigned package.
    offer = parse_update_feed(fmt::format(
        R"({{"version":"3.0.0","notes":null,"platforms":{{"{}":{{"url":"https://x.example/own.tar.gz"}}}},)"
        R"("url":"https://x.example/linux.tar.gz","signature":"b"}})",
        update_platform_key()));
    ASSERT_TRUE(offer) << offer.error().full();
    EXPECT_EQ(offer->url, "https://x.example/own.tar.gz");
    // The signature at the top level belongs to the other package and is not borrowed. The empty
    // text left here is what the download later refuses as a package that is not signed.
    EXPECT_EQ(offer->signature, "");
}

// ---- Download and install ----------------------------------------------------

TEST_F(UpdateTest, DownloadVerifiesAndInstallsReportingProgress) {
    const std::string package = good_package();
    offer_signed(package);
    for (const bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "with Content-Length" : "without Content-Length");
        // Puts the old program back for the second pass; otherwise the new one left by the first
        // would make that pass look successful without an install.
        ASSERT_TRUE(write_file_durable(program(), kOldProgram));
        FakeAnswer answer;
        answer.content_type = "application/gzip";
        // Four pieces with a pause between them give the client time to report progress in
        // between. Without the pause they could arrive in one read and bring a single event.
        answer.chunks = split_in(package, 4);
        answer.announce_length = announce;
        answer.chunk_pause = 20ms;
        serve_package(answer);
        app_.shell().clear_events();

        auto result = app_.call("download_and_install_update");
        ASSERT_TRUE(result) << result.error().dump();
        EXPECT_EQ(*result, Json(nullptr));

        const auto events = update_events();
        ASSERT_GE(events.size(), 3u);
        std::uint64_t last = 0;
        std::size_t i = 0;
        // Walks over the progress events at the front and stops at the first of another name, so
        // `i` ends as their number and as the index of the status event.
        for (; i < events.size() && events[i].name == "update-progress"; ++i) {
            const auto progress = events[i].payload["progress"].get<std::uint64_t>();
            // Progress counts bytes and has to grow with each event; it starts above 0 because
            // `last` starts at 0.
            EXPECT_GT(progress, last);
            last = progress;
            // Without an announced length the total is unknown and is sent as 0, which a progress
            // bar must not divide by.
            EXPECT_EQ(events[i].payload["total"].get<std::uint64_t>(), announce ? package.size() : 0u);
        }
        // At least two and not exactly four, since the network may join neighbouring pieces.
        EXPECT_GE(i, 2u) << "the pieces arrive one by one";
        EXPECT_EQ(last, package.size());
        // Exactly two events follow the progress: the start of the install and its end. Anything
        // extra, such as an error, would change the count.
        ASSERT_EQ(events.size(), i + 2);
        EXPECT_EQ(events[i].name, "update-status");
        EXPECT_EQ(events[i].payload, Json("Installing update..."));
        EXPECT_EQ(events[i + 1].name, "update-ready");
        EXPECT_EQ(events[i + 1].payload, Json(nullptr));

        EXPECT_EQ(read_file(program()).value_or(""), kNewProgram);
        EXPECT_EQ(mode_of(program()), 0755u);
        EXPECT_EQ(read_file(install_dir() / "resources/notes.txt").value_or(""), "new resources");
        // The record names what lies at the top of the folder and not each file: "resources"
        // stands for everything under it.
        EXPECT_EQ(recorded_entries(install_dir()), (std::vector<std::string>{"brindlex", "resources"}));
        EXPECT_TRUE(staging_left().empty());
    }
    const std::string lines[] = {"Starting update download...", "Downloading update 2.6.3 -> 2.7.0",
                                 "Download complete, installing...", "Update installed successfully"};
    // `at` holds the place of the line before. A line found earlier in the log than its
    // predecessor would make the comparison fail, so this checks the order as well as the
    // presence.
    std::size_t at = 0;
    for (const auto& line : lines) {
        const auto found = log_.find("INFO", kTarget, line);
        ASSERT_NE(found, std::string::npos) << line;
        EXPECT_GE(found, at) << line;
        at = found;
    }
}

TEST_F(UpdateTest, APackageThatIsNotProperlySignedOrSafeIsNeverInstalled) {
    const std::string package = good_package();
    const auto other_key = test::TestSigningKey::generate();
    // An older release, offered again as the new one: its genuine signature
    // names its own version and file; changed to name the offered ones, the
    // comment no longer verifies.
    const std::string older = test::make_tar_gz({{"brindlex", '0', "#!/bin/sh\necho older\n", "", 0755}});
    // A real signature by the right key over the real older file. What gives it away is the
    // version and the file name in its trusted comment.
    const std::string older_signature = key_.sign_release_base64(older, "2.6.0", "brindlex-2.6.0.tar.gz");
    test::TestSigningKey::SignOptions changed_comment;
    // The comment written into the signature names the new release, while the one that was signed
    // names the old. It therefore passes the comparison of names and fails when the comment's own
    // signature is checked.
    changed_comment.trusted_comment = test::TestSigningKey::release_comment("2.7.0", "brindlex-2.7.0.tar.gz");
    changed_comment.signed_comment = test::TestSigningKey::release_comment("2.6.0", "brindlex-2.6.0.tar.gz");
    std::string tampered = package;
    // Flips one bit in the middle and keeps the length, so nothing but the signature over the
    // contents can notice it.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
    // From here on the archives hold a proper program file beside one bad entry, so the refusal is
    // due to that entry. They are signed correctly below, which shows that a valid signature does
    // not excuse bad contents. Type '2' is a symbolic link and '3' a character device.
    const std::string escaping = test::make_tar_gz({{"brindlex", '0', kNewProgram, "", 0755}, {"../evil", '0', "x"}});
    const std::string linking_out =
        test::make_tar_gz({{"brindlex", '0', kNewProgram, "", 0755}, {"lib", '2', "", "../../outside"}});
    const std::string absolute = test::make_tar_gz({{"brindlex", '0', kNewProgram, "", 0755}, {"/tmp/brx-evil", '0', "x"}});
    const std::string device = test::make_tar_gz({{"brindlex", '0', kNewProgram, "", 0755}, {"null", '3'}});
    // Differs from the program's name in the case of one letter, so the name is matched exactly.
    const std::string no_program = test::make_tar_gz({{"brinDlex", '0', kNewProgram, "", 0755}});
    const std::string not_executable = test::make_tar_gz({{"brindlex", '0', kNewProgram, "", 0644}});

    struct Case {
        const char* what;
        std::string served;                    // the package bytes the server sends
        std::optional<std::string> signature;  // the feed's signature
        std::string error;                     // the start of the updater's text
        // Tells whether the package is fetched before the refusal. What the signature text alone
        // can settle is settled without a download; what needs the package's bytes comes after it.
        bool downloads = true;
    };
    // Ordered by the stage that refuses: a signature that is missing or unreadable, one that names
    // the wrong release or none, one that does not verify, then contents that do not belong in an
    // install folder. A version named twice is refused even when both mentions agree, so no rule
    // about which one counts is needed.
    const Case cases[] = {
        {"unsigned", package, std::nullopt, "the update package is not signed", false},
        {"empty signature", package, "", "the update package is not signed", false},
        {"signature not Base64", package, "%%%", "the update package's signature is not Base64 text", false},
        {"signature not minisign", package, test::base64_encode("hello"),
         "the update package's signature is not valid: ", false},
        {"an older release offered again", older, older_signature,
         "the update package is signed as version 2.6.0, not as the offered version 2.7.0", false},
        {"the older release's comment changed to the offered version", older,
         test::base64_encode(key_.sign(older, changed_comment)),
         "the update package's signature does not verify: the trusted comment's signature does not verify"},
        {"signed as another file", package, key_.sign_release_base64(package, "2.7.0", "brindlex-2.7.0-arm.tar.gz"),
         "the update package is signed as brindlex-2.7.0-arm.tar.gz, not as the offered brindlex-2.7.0.tar.gz", false},
        {"signature naming no version", package, key_.sign_base64(package),
         "the update package's signature names no version (its trusted comment is \"timestamp:1750000000\tfile:"
         "brindlex.tar.gz\thashed\")",
         false},
        {"signature naming its version twice", package,
         test::base64_encode(key_.sign(package, {.trusted_comment = "version:2.7.0\tversion:2.7.0"})),
         "the trusted comment names its version twice", false},
        {"another key", package, other_key.sign_release_base64(package, "2.7.0", "brindlex-2.7.0.tar.gz"),
         "the update package's signature does not verify: the signature was made with key"},
        {"tampered archive", tampered, release_signature(package),
         "the update package's signature does not verify: the signature does not match the data"},
        {"path escaping with ..", escaping, release_signature(escaping),
         "the update package was refused: the archive entry \"../evil\" leads outside the folder"},
        {"link out", linking_out, release_signature(linking_out),
         "the update package was refused: the link \"lib\" points outside the folder"},
        {"absolute path", absolute, release_signature(absolute),
         "the update package was refused: the archive entry \"/tmp/brx-evil\" has an absolute name"},
        {"device", device, release_signature(device), "the update package was refused: the archive entry \"null\" is a device"},
        {"no program file", no_program, release_signature(no_program), "the update package holds no program file brindlex"},
        {"program not executable", not_executable, release_signature(not_executable),
         "the update package holds no program file brindlex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_feed(FakeService::json(200, feed_json("2.7.0", "notes", package_url(), c.signature)));
        serve_package(FakeAnswer{.status = 200, .body = c.served, .content_type = "application/gzip"});
        app_.shell().clear_events();
        // The requests are counted per case, so those of the case before must not be seen.
        svc_.clear_requests();

        auto result = app_.call("download_and_install_update");
        ASSERT_FALSE(result);
        const std::string text = result.error().get<std::string>();
        // Whether its signature, the release it is signed for or its
        // contents refused it, the player reads one plain sentence with the
        // release page; the log keeps the detail.
        EXPECT_EQ(text, "Failed to install update: " + update_not_installed_text());
        // The log repeats the player's text and then adds the detail, which ties this case to its
        // own reason although all cases show the same sentence.
        EXPECT_NE(log_.text().find(text + ": " + c.error), std::string::npos) << text;

        const auto events = update_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "update-error");
        // The event carries the sentence without the command's prefix, so the length of that
        // prefix is cut off before comparing.
        EXPECT_EQ(events.back().payload, Json(text.substr(std::string("Failed to install update: ").size())));
        for (const auto& e : events) EXPECT_NE(e.name, "update-ready");
        EXPECT_EQ(svc_.requests_to("GET", "/packages/brindlex-2.7.0.tar.gz").size(), c.downloads ? 1u : 0u);

        // A refusal leaves the install as it was: same text, same mode, no new folders, nothing
        // written outside and no staging folder left.
        EXPECT_EQ(read_file(program()).value_or(""), kOldProgram);
        EXPECT_EQ(mode_of(program()), 0755u);
        EXPECT_FALSE(fs::exists(install_dir() / "resources"));
        EXPECT_FALSE(fs::exists(install_dir() / "lib"));
        EXPECT_FALSE(fs::exists(scratch_.path() / "evil"));
        EXPECT_FALSE(fs::exists("/tmp/brx-evil"));
        EXPECT_TRUE(staging_left().empty());
    }
}

TEST_F(UpdateTest, DownloadFailuresAreInstallFailures) {
    const std::string package = good_package();
    struct Case {
        const char* what;
        FakeAnswer answer;
        std::uint64_t cap;
        std::string error;
    };
    // Sent in pieces and without a length, so the size limit can be noticed only by counting the
    // bytes as they arrive.
    FakeAnswer streamed_unannounced;
    streamed_unannounced.chunks = split_in(package, 3);
    streamed_unannounced.announce_length = false;
    // The limit is set one byte below the package's size, the smallest excess there is: once
    // against the announced length and once against the bytes received.
    const Case cases[] = {
        {"not found", FakeService::text(404, "gone"), kMaxUpdatePackageBytes, "Download request failed with status: 404"},
        {"announced too large", FakeAnswer{.status = 200, .body = package}, package.size() - 1,
         fmt::format("the update package is larger than the {} byte limit", package.size() - 1)},
        {"grows too large", streamed_unannounced, package.size() - 1,
         fmt::format("the update package is larger than the {} byte limit", package.size() - 1)},
        {"connection dropped", FakeService::drop(), kMaxUpdatePackageBytes, "error sending request for url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cfg = config();
        cfg.max_package_bytes = c.cap;
        set_updater_config(cfg);
        // The feed and the signature are in order in each case, so what fails is the download
        // itself.
        offer_signed(package);
        serve_package(c.answer);
        app_.shell().clear_events();

        auto result = app_.call("download_and_install_update");
        ASSERT_FALSE(result);
        const std::string text = result.error().get<std::string>();
        // Here the caller gets the technical detail directly, unlike a refused package, where a
        // plain sentence takes its place.
        EXPECT_TRUE(text.starts_with("Failed to install update: " + c.error)) << text;
        const auto events = update_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "update-error");
        // The status event announces the install, so its absence means that no failed download got
        // that far.
        for (const auto& e : events) EXPECT_NE(e.name, "update-status");
        EXPECT_EQ(read_file(program()).value_or(""), kOldProgram);
    }
}

TEST_F(UpdateTest, AnInstallFolderThatCannotBeWrittenIsRefusedBeforeTheDownload) {
    const std::string package = good_package();
    offer_signed(package);
    serve_package(FakeAnswer{.status = 200, .body = package});
    auto cfg = config();
    // The folder does not exist, so it cannot be written whoever runs the test, even a user whom
    // permission bits do not stop.
    cfg.program = scratch_.path() / "missing-folder" / "brindlex";
    set_updater_config(cfg);

    auto result = app_.call("download_and_install_update");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Json("Failed to install update: " + install_by_hand_text()));
    EXPECT_TRUE(log_.text().find("the install folder " + (scratch_.path() / "missing-folder").string() +
                                 " is not writable") != std::string::npos);
    EXPECT_TRUE(svc_.requests_to("GET", "/packages/brindlex-2.7.0.tar.gz").empty());
}

// A file system that cannot exchange two entries in one step decides alone:
// the update is refused before its package is downloaded, in plain words
// with the release page; the log names the missing rename.
TEST_F(UpdateTest, AFileSystemWithoutAtomicExchangeIsRefusedBeforeTheDownload) {
    const std::string package = good_package();
    offer_signed(package);
    serve_package(FakeAnswer{.status = 200, .body = package});
    auto cfg = config();
    // Stands in for the rename call of the install and keeps its contract: -1 with errno set on
    // failure. Only an exchange is refused; other renames are really carried out, so the missing
    // exchange is the sole difference from a normal file system.
    cfg.install_rename = [](const fs::path& from, const fs::path& to, unsigned flags) {
        if (flags == RENAME_EXCHANGE) {
            errno = EINVAL;
            return -1;
        }
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
    };
    set_updater_config(cfg);

    auto result = app_.call("download_and_install_update");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Json("Failed to install update: Brindlex cannot update itself in the folder it runs "
                                   "from. Download the new version from https://download.brindlex.example/ and "
                                   "install it by hand."));
    EXPECT_TRUE(log_.text().find("does not support RENAME_EXCHANGE") != std::string::npos);
    EXPECT_TRUE(svc_.requests_to("GET", "/packages/brindlex-2.7.0.tar.gz").empty()) << "refused before the download";
    EXPECT_EQ(read_file(program()).value_or(""), kOldProgram);
    EXPECT_TRUE(staging_left().empty());
}

TEST_F(UpdateTest, AReadOnlyInstallFolderIsRefused) {
    const std::string package = good_package();
    offer_signed(package);
    serve_package(FakeAnswer{.status = 200, .body = package});
    fs::permissions(scratch_.path(), fs::perms(0755));  // reachable for everyone; only the mode below differs
    // Uses the updater directly and not through a command, so that the preparation and the check
    // run as usual and just the install steps run under the lowered identity.
    auto updater = Updater::prepare(config());
    ASSERT_TRUE(updater) << updater.error().full();
    auto offer = updater->check();
    ASSERT_TRUE(offer && *offer);

    // Writable for the thread's identity: the folder passes.
    fs::permissions(install_dir(), fs::perms(0777));
    // The counterpart to the refusal below: the same identity passes when the folder is writable,
    // so it is the mode that decides.
    EXPECT_TRUE(test::as_unprivileged([&] { return check_install_folder(program()); }));

    fs::permissions(install_dir(), fs::perms(0555));
    const std::string refusal =
        "the install folder " + install_dir().string() + " is not writable (Permission denied)";
    // Both ways in are tried, the download and the bare install of a package in memory. The folder
    // is examined in each, and in the first before any byte is fetched.
    const Status downloaded = test::as_unprivileged([&] {
        return updater->download_and_install(**offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    });
    const Status installed = test::as_unprivileged([&] { return install_update_package(package, program()); });
    // Restored before the first ASSERT, which may leave the test early; the later checks and the
    // removal of the folder then find it writable again.
    fs::permissions(install_dir(), fs::perms(0755));
    for (const Status& result : {downloaded, installed}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), install_by_hand_text());
        EXPECT_NE(result.error().full().find(refusal), std::string::npos) << result.error().full();
    }
    EXPECT_TRUE(svc_.requests_to("GET", "/packages/brindlex-2.7.0.tar.gz").empty()) << "refused before the download";
    EXPECT_EQ(read_file(program()).value_or(""), kOldProgram);
    EXPECT_TRUE(staging_left().empty());
}

// Every file and folder under `dir` (staging folders aside), with the
// contents of the files, to compare a folder before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by path relative to `dir`, so two snapshots compare entry by entry whatever order the
    // folder is read in. Contents are compared, modes are not.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (rel.starts_with(kUpdateStagingPrefix)) {
            // Skipping the entry alone would still descend into it; this keeps what lies inside a
            // staging folder out as well.
            it.disable_recursion_pending();
            continue;
        }
        out[rel] = it->is_regular_file() ? read_file(it->path()).value_or("?") : "<folder>";
    }
    return out;
}

// An install folder shared with other programs (as ~/.local/bin is): the
// old program and its resources with their record, and files that are not
// Brindlex's.
class SharedFolder {
public:
    // The record lists the program and "resources"; "other-tool", "notes.txt" and "share" are in
    // the folder but not listed. That difference is all the installer has to tell its own files
    // from others.
    SharedFolder() {
        EXPECT_TRUE(write_file_durable(program(), kOldProgram));
        fs::permissions(program(), fs::perms(0755));
        EXPECT_TRUE(write_file_durable(path() / "resources" / "old.txt", "old resources"));
        write_record(path(), {"brindlex", "resources"});
        EXPECT_TRUE(write_file_durable(path() / "other-tool", "another program"));
        EXPECT_TRUE(write_file_durable(path() / "notes.txt", "the player's notes"));
        EXPECT_TRUE(write_file_durable(path() / "share" / "other" / "data", "another program's data"));
    }
    const fs::path& path() const { return dir_.path(); }
    fs::path program() const { return path() / "brindlex"; }
    // Selects by prefix, so "share" also brings in what lies below it. It reads the folder anew at
    // each call, which lets a test compare before and after.
    std::map<std::string, std::string> foreign() const {
        auto all = snapshot(path());
        std::erase_if(all, [](const auto& entry) {
            return !entry.first.starts_with("other-tool") && !entry.first.starts_with("notes.txt") &&
                   !entry.first.starts_with("share");
        });
        return all;
    }

private:
    TempDir dir_{"brx-shared"};
};

std::string new_package(std::vector<TarEntry> more = {}) {
    // The base every install of a shared folder uses: a new program and a "resources" folder whose
    // file differs from the old one, so replacing the folder can be told from merging into it.
    std::vector<TarEntry> entries = {{"brindlex", '0', kNewProgram, "", 0755},
                                     {"resources/", '5'},
                                     {"resources/new.txt", '0', "new resources"}};
    entries.insert(entries.end(), more.begin(), more.end());
    return test::make_tar_gz(entries);
}

TEST(UpdateInstall, TouchesOnlyWhatItsRecordListsInAFolderSharedWithOtherPrograms) {
    SharedFolder folder;
    const auto foreign = folder.foreign();
    // other-tool, notes.txt, share, share/other and share/other/data. The count makes sure that
    // the later comparison is not between two empty maps.
    ASSERT_EQ(foreign.size(), 5u);
    InstallOptions options;
    options.version = "2.7.0";
    // The package brings a new folder and a file with the record's own name. The first is added
    // and listed; the second must not replace the record that the install writes.
    const auto st = install_update_package(
        new_package({{"lib/", '5'}, {"lib/libx.so", '0', "x"}, {std::string(kInstallRecordName), '0', "{}"}}),
        folder.program(), options);
    ASSERT_TRUE(st) << st.error().full();

    EXPECT_EQ(read_file(folder.program()).value_or(""), kNewProgram);
    EXPECT_FALSE(fs::exists(folder.path() / "resources" / "old.txt")) << "the old folder is replaced whole";
    EXPECT_EQ(read_file(folder.path() / "resources" / "new.txt").value_or(""), "new resources");
    EXPECT_EQ(read_file(folder.path() / "lib" / "libx.so").value_or(""), "x");
    EXPECT_EQ(folder.foreign(), foreign) << "other programs' files stay as they were";
    // The new record lists what this install put there (the package's own record gives way).
    auto record = read_install_record(folder.path());
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ(record->program, "brindlex");
    EXPECT_EQ(record->version, "2.7.0");
    // The entries come out sorted by name, although the package had "lib" after "resources".
    EXPECT_EQ(record->entries, (std::vector<std::string>{"brindlex", "lib", "resources"}));

    // A later package without "lib" leaves it where it is, and listed.
    ASSERT_TRUE(install_update_package(test::make_tar_gz({{"brindlex", '0', "v3", "", 0755}}), folder.program()));
    EXPECT_EQ(read_file(folder.program()).value_or(""), "v3");
    EXPECT_TRUE(fs::exists(folder.path() / "lib" / "libx.so"));
    // The record keeps earlier entries beside those of the new package. If "lib" were dropped from
    // it while the folder stayed, a later package bringing "lib" would be refused as covering
    // something foreign.
    EXPECT_EQ(recorded_entries(folder.path()), (std::vector<std::string>{"brindlex", "lib", "resources"}));
    EXPECT_EQ(folder.foreign(), foreign);
}

// A folder that is not Brindlex's own install folder, or a package that
// would cover another program's file, is refused before anything is touched.
TEST(UpdateInstall, RefusesWhatItsRecordDoesNotAllowBeforeTouchingAnything) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> arrange;
        std::string package;
        std::string error;  // after the folder's path, or whole
    };
    const std::string record = std::string(kInstallRecordName);
    // Either the record is missing, damaged or about another program, or the package brings a
    // top-level name the record does not list. For a folder the name alone decides:
    // "share/brindlex" would overwrite no file, yet "share" belongs to something else. A path with
    // ".." in the record is rejected because listed entries may be replaced.
    const Case cases[] = {
        {"no record (a folder the package was not unpacked into)",
         [&](const fs::path& dir) { fs::remove(dir / record); }, new_package(),
         " holds no install record (.brindlex-install.json): Brindlex updates itself only in the folder its package "
         "was unpacked into; install the update by hand"},
        {"the package brings a name that belongs to another program", [](const fs::path&) {},
         new_package({{"notes.txt", '0', "package notes"}}),
         " holds \"notes.txt\", which its install record does not list (it belongs to something else); install the "
         "update by hand"},
        {"the package brings a folder over another program's folder", [](const fs::path&) {},
         new_package({{"share/", '5'}, {"share/brindlex", '0', "x"}}), " holds \"share\", which its install record"},
        {"a record that names another program", [](const fs::path& dir) { write_record(dir, {"other-tool"}, "other-tool"); },
         new_package(), "/.brindlex-install.json names the program \"other-tool\", not this program's file \"brindlex\""},
        {"a record that lists a path outside the folder",
         [](const fs::path& dir) { write_record(dir, {"brindlex", "../other"}); }, new_package(),
         "/.brindlex-install.json is not valid: it lists \"../other\""},
        {"a record that lists the program twice",
         [](const fs::path& dir) { write_record(dir, {"brindlex", "brindlex"}); }, new_package(),
         "/.brindlex-install.json is not valid: it lists \"brindlex\""},
        {"a record that is not JSON",
         [&](const fs::path& dir) { ASSERT_TRUE(write_file_durable(dir / record, "brindlex\nresources\n")); },
         new_package(), "/.brindlex-install.json is not valid: "},
        {"a record that is a folder",
         [&](const fs::path& dir) {
             // Same name, but a folder: existing is not enough, the record has to be a regular
             // file.
             fs::remove(dir / record);
             fs::create_directory(dir / record);
         },
         new_package(), "/.brindlex-install.json cannot be read: it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder folder;
        // Comes before the snapshot, so the damage done by the case is part of the state that has
        // to be preserved.
        c.arrange(folder.path());
        const auto before = snapshot(folder.path());
        const auto st = install_update_package(c.package, folder.program());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), install_by_hand_text());
        const std::string text = st.error().full();
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(snapshot(folder.path()), before);
        EXPECT_EQ(read_file(folder.program()).value_or(""), kOldProgram);
        // The snapshot leaves staging folders out, so equal snapshots say nothing about them and
        // they are looked for here.
        for (const auto& e : fs::directory_iterator(folder.path())) {
            EXPECT_FALSE(e.path().filename().string().starts_with(kUpdateStagingPrefix)) << e.path();
        }
    }
}

// Every rename goes through the install's rename: a file system without
// RENAME_EXCHANGE (or RENAME_NOREPLACE) is refused before anything is
// touched, and a step that fails halfway puts back every step before it.
TEST(UpdateInstall, WithoutAtomicExchangeNothingIsTouchedAndAFailedStepIsUndone) {
    struct Case {
        const char* what;
        // Decides for each rename whether it fails. Matching the name and the flag lets a case
        // pick out one step of the install and let the others go through.
        std::function<int(const fs::path& from, const fs::path& to, unsigned flags)> refuses;  // errno, or 0
        std::string error;
        std::string shown;  // the player's sentence
    };
    // The first two cases lack a kind of rename and are refused at the start, with advice to
    // install by hand. The last two fail partway with an ordinary error, so the player gets the
    // general sentence and the steps already done have to be put back.
    const Case cases[] = {
        {"no RENAME_EXCHANGE",
         [](const fs::path&, const fs::path&, unsigned flags) { return flags == RENAME_EXCHANGE ? EINVAL : 0; },
         " does not support RENAME_EXCHANGE, which a safe update needs; install the update by hand",
         install_by_hand_text()},
        {"no RENAME_NOREPLACE",
         [](const fs::path&, const fs::path&, unsigned flags) { return flags == RENAME_NOREPLACE ? EINVAL : 0; },
         " does not support RENAME_NOREPLACE, which a safe update needs; install the update by hand",
         install_by_hand_text()},
        {"the program file, the last step, fails",
         [](const fs::path& from, const fs::path&, unsigned flags) {
             return from.filename() == "brindlex" && flags == RENAME_EXCHANGE ? EIO : 0;
         },
         "could not move brindlex into the install folder: Input/output error", update_not_installed_text()},
        {"the new record fails after the new folders are in place",
         [](const fs::path& from, const fs::path&, unsigned flags) {
             // Stops the install between the folders and the program: "lib" and the new
             // "resources" are in place by now and both have to be taken back.
             return from.filename() == kInstallRecordName && flags == RENAME_EXCHANGE ? ENOSPC : 0;
         },
         "could not move .brindlex-install.json into the install folder: No space left on device",
         update_not_installed_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder folder;
        const auto before = snapshot(folder.path());
        int renames = 0;
        InstallOptions options;
        options.rename = [&](const fs::path& from, const fs::path& to, unsigned flags) {
            ++renames;
            // Mimics the system call, so the install reads the reason from errno and turns it into
            // the text each case expects.
            if (const int err = c.refuses(from, to, flags); err != 0) {
                errno = err;
                return -1;
            }
            return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
        };
        const auto st = install_update_package(new_package({{"lib/", '5'}, {"lib/libx.so", '0', "x"}}),
                                               folder.program(), options);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.shown);
        EXPECT_NE(st.error().full().find(c.error), std::string::npos) << st.error().full();
        // Shows that the install did go through this function, so the failure came from it and not
        // from an earlier check.
        EXPECT_GT(renames, 0);
        // Equal contents mean that the old "resources" is back, "lib" is gone again and the record
        // still lists what it did.
        EXPECT_EQ(snapshot(folder.path()), before) << "the folder is as it was";
        for (const auto& e : fs::directory_iterator(folder.path())) {
            EXPECT_FALSE(e.path().filename().string().starts_with(kUpdateStagingPrefix)) << e.path();
        }
    }
}

TEST(UpdateInstall, AStagingFolderLeftByAnInterruptedInstallIsRemovedByTheNext) {
    TempDir dir("brx-install");
    const fs::path program = dir.path() / "brindlex";
    ASSERT_TRUE(write_file_durable(program, kOldProgram));
    write_record(dir.path(), {"brindlex"});
    // Carries the staging prefix and an ending of its own, as if an install had stopped halfway.
    // The next install finds it by the prefix, since nothing else tells it of the folder.
    const fs::path stale = dir.path() / (std::string(kUpdateStagingPrefix) + "abc123");
    fs::create_directories(stale / "half");
    ASSERT_TRUE(write_file_durable(stale / "half" / "file", "partial"));

    const auto st = install_update_package(test::make_tar_gz({{"brindlex", '0', kNewProgram, "", 0755},
                                                              {"data/", '5'},
                                                              {"data/x", '0', "x"}}),
                                           program);
    ASSERT_TRUE(st) << st.error().full();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_file(program).value_or(""), kNewProgram);
    EXPECT_EQ(read_file(dir.path() / "data/x").value_or(""), "x");

    // A second install replaces the folder of the first one whole.
    ASSERT_TRUE(install_update_package(
        test::make_tar_gz({{"brindlex", '0', "v3", "", 0755}, {"data/", '5'}, {"data/y", '0', "y"}}), program));
    EXPECT_EQ(read_file(program).value_or(""), "v3");
    // The first install put "data" into the record, which is what allows the second to replace it.
    // The old file is gone because the folder is exchanged and not merged.
    EXPECT_FALSE(fs::exists(dir.path() / "data/x"));
    EXPECT_EQ(read_file(dir.path() / "data/y").value_or(""), "y");
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(kUpdateStagingPrefix)) << e.path();
    }
}

// ---- The periodic checker ----------------------------------------------------

// A manual clock that records every sleep asked of it, so a test can wait for
// the checker's next sleep and see how long it is.
class RecordingClock final : public Clock {
public:
    WallTime now() const override { return inner_.now(); }
    MonoTime mono() const override { return inner_.mono(); }
    // The length is recorded before the sleep begins, and the lock is given up before it too.
    // Holding it through the sleep would block wait_for_sleep(), and so the test that has to move
    // the clock on.
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        {
            std::lock_guard<std::mutex> l(mutex_);
            sleeps_.push_back(duration);
        }
        changed_.notify_all();
        return inner_.sleep_for(std::move(stop), duration);
    }

    // Waits until the checker has begun its `n`th sleep; gives its length.
    std::chrono::nanoseconds wait_for_sleep(std::size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        // The 20 seconds are real time, a bound for a checker that never gets there. On a timeout
        // the test is marked as failed and a zero length is returned, so it goes on instead of
        // hanging.
        if (!changed_.wait_for(l, 20s, [&] { return sleeps_.size() >= n; })) {
            ADD_FAILURE() << "the checker did not reach sleep " << n;
            return {};
        }
        // Sleeps are counted from 1, so the first is at index 0; `n` must not be 0.
        const auto duration = sleeps_[n - 1];
        // A sleep is recorded slightly before it begins. Returning at once would let the test
        // advance the clock before the checker is asleep, and the step could be lost to it; the
        // wait below closes that gap, with the lock free meanwhile.
        l.unlock();
        // The earlier sleep has ended: a sleeper now is the new one.
        EXPECT_TRUE(inner_.wait_for_sleepers(1));
        return duration;
    }
    void advance(std::chrono::nanoseconds by) { inner_.advance(by); }

private:
    ManualClock inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// Runs the periodic checker on a thread of its own against the recording clock. A test moves from
// one sleep to the next with pass(), and between two sleeps the checker has done one whole round.
// The function that would open the update window just counts its calls.
class UpdateCheckerTest : public UpdateTest {
protected:
    // Ends the thread while the clock, the monitor and the base class's shell still exist, since
    // the checker uses them all.
    ~UpdateCheckerTest() override { stop(); }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            update_checker(app_.shell_ptr(), monitor_, [this](const platform::AppHandle&) { ++windows_opened_; },
                           clock_, stop);
        });
    }
    void stop() {
        // An explicit stop and the one in the destructor can both happen; after the join the
        // thread is no longer joinable and the second does nothing. The stop request has to come
        // first, as it is what ends a sleep on a clock that no longer moves.
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    // Locks the monitor and then its flag, and holds both until the value is stored. The checker
    // reads the flag on its next look, not at once.
    void set_game_running(bool running) { *monitor_->lock()->running->lock() = running; }
    std::size_t feed_requests() const { return svc_.requests_to("GET", kFeedPath).size(); }
    std::size_t available_events() { return app_.shell().events_named("update-available").size(); }

    // Lets the current sleep run out and waits for the next one.
    std::chrono::nanoseconds pass(std::chrono::nanoseconds current, std::size_t next) {
        // Advances by exactly the length of the sleep in progress. When the next sleep has begun,
        // the round between the two is over, so requests, events and windows can be checked
        // without polling.
        clock_.advance(current);
        return clock_.wait_for_sleep(next);
    }

    RecordingClock clock_;
    // Only its running flag counts; it sees no process of the machine.
    Shared<watcher::ProcessMonitor> monitor_ = make_shared_ranked<watcher::ProcessMonitor>(
        LockRank::GameMonitor,
        watcher::MonitorEnvironment{.list_processes = [] { return std::vector<platform::ProcessInfo>{}; }});
    // Atomic because the checker's thread counts while the test's thread reads.
    std::atomic<int> windows_opened_{0};
    // Declared last and so destroyed first, before anything the thread refers to.
    std::jthread thread_;
};

TEST_F(UpdateCheckerTest, ChecksTenSecondsAfterStartThenHourly) {
    serve_feed(FakeService::status(204));
    start();
    // Nothing may be asked of the feed during the first sleep, which is checked while the checker
    // is still in it.
    EXPECT_EQ(clock_.wait_for_sleep(1), 10s);
    EXPECT_TRUE(log_.has("INFO", kTarget, "Update checker starting, will check in 10 seconds..."));
    EXPECT_EQ(feed_requests(), 0u);

    EXPECT_EQ(pass(10s, 2), 3600s);
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(pass(3600s, 3), 3600s);
    EXPECT_EQ(feed_requests(), 2u);

    const std::string lines[] = {"Checking for updates (periodic)...", "Updater obtained, checking for updates...",
                                 "No updates available (current version is latest)", "Next update check in 1 hour"};
    std::size_t at = 0;
    for (const auto& line : lines) {
        // Two rounds have run and each writes all four lines. The order is then compared by where
        // each line is found in the log.
        EXPECT_EQ(log_.count("INFO", kTarget, line), 2u) << line;
        const auto found = log_.find("INFO", kTarget, line);
        EXPECT_GE(found, at) << line;
        at = found;
    }
    EXPECT_EQ(windows_opened_, 0);
    EXPECT_EQ(available_events(), 0u);
}

TEST_F(UpdateCheckerTest, AnUpdateOpensTheWindowAtOnceWhenTheGameIsNotRunning) {
    // The text "package" is no archive and is not served either: the checker announces an update
    // and opens the window but does not download.
    offer_signed("package");
    start();
    EXPECT_EQ(clock_.wait_for_sleep(1), 10s);
    EXPECT_EQ(pass(10s, 2), 3600s);
    EXPECT_EQ(windows_opened_, 1);
    EXPECT_EQ(available_events(), 1u);
    EXPECT_TRUE(log_.has("INFO", kTarget, "Update available: 2.6.3 -> 2.7.0"));
    EXPECT_TRUE(log_.has("INFO", kTarget, "Next update check in 1 hour"));

    // Every hourly pass that finds it announces it and opens the window again.
    EXPECT_EQ(pass(3600s, 3), 3600s);
    // The checker does not remember having shown this version, so the counts grow by one with each
    // hourly round.
    EXPECT_EQ(windows_opened_, 2);
    EXPECT_EQ(available_events(), 2u);
}

TEST_F(UpdateCheckerTest, WhileTheGameRunsThePromptWaitsAndTheFeedIsNotAskedAgain) {
    offer_signed("package");
    set_game_running(true);
    start();
    EXPECT_EQ(clock_.wait_for_sleep(1), 10s);
    // A running game changes the sleep from an hour to a minute: the checker now waits for the
    // game to end and not for the next check.
    EXPECT_EQ(pass(10s, 2), 60s);
    EXPECT_EQ(available_events(), 1u) << "the update is announced at once";
    EXPECT_EQ(windows_opened_, 0);
    EXPECT_TRUE(log_.has("INFO", kTarget, "WoW is running — deferring update prompt"));
    EXPECT_FALSE(log_.has("INFO", kTarget, "Next update check in 1 hour"));

    // The game keeps running: a look every 60 s, no new check.
    std::size_t sleeps = 2;
    // Sleeps 3 to 7, five more minutes with the game running. The unchanged request count
    // afterwards shows that these looks do not reach the network.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(60s, ++sleeps), 60s);
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(windows_opened_, 0);

    // The game stops: the window opens within 60 s, once, and the next check
    // comes an hour later.
    set_game_running(false);
    // The same minute that finds the game closed also opens the window, and the sleep after it is
    // the hourly one again.
    EXPECT_EQ(pass(60s, ++sleeps), 3600s);
    EXPECT_EQ(windows_opened_, 1);
    EXPECT_TRUE(log_.has("INFO", kTarget, "WoW closed — showing deferred update prompt"));
    // The prompt is about the update found before the wait, so neither a new request nor a second
    // announcement is made for it.
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(available_events(), 1u);

    // Back to the normal rhythm: with the game closed, this check asks the feed again and opens
    // the window at once.
    EXPECT_EQ(pass(3600s, ++sleeps), 3600s);
    EXPECT_EQ(feed_requests(), 2u);
    EXPECT_EQ(windows_opened_, 2);
}

TEST_F(UpdateCheckerTest, FailuresEndThePassAndTheNextComesAnHourLater) {
    set_updater_config(std::nullopt);
    start();
    EXPECT_EQ(clock_.wait_for_sleep(1), 10s);
    // A failed preparation still leads to the hourly sleep. The checker neither ends nor tries
    // again sooner.
    EXPECT_EQ(pass(10s, 2), 3600s);
    EXPECT_TRUE(log_.has("ERROR", kTarget, "Failed to get updater: the updater is not configured"));
    EXPECT_FALSE(log_.has("INFO", kTarget, "Updater obtained, checking for updates..."));

    // Changed while the checker sleeps and taken up by the next round, so the configuration is
    // read each time and not once at the start.
    set_updater_config(config());
    serve_feed(FakeService::text(503, "maintenance"));
    EXPECT_EQ(pass(3600s, 3), 3600s);
    // The log gets the player's sentence followed by the detail, joined by a colon, which is why a
    // full stop stands before it.
    EXPECT_TRUE(log_.has("ERROR", kTarget,
                         "Failed to check for updates: The update server is not answering right now; try again "
                         "later.: the release feed " + feed_url() + " answered with status 503"));
    EXPECT_EQ(log_.count("INFO", kTarget, "Next update check in 1 hour"), 2u);
    EXPECT_EQ(windows_opened_, 0);
    // A failed periodic check stays in the log. No error event is sent, as nobody asked for this
    // check and no window is waiting for its answer.
    EXPECT_TRUE(update_events().empty());
}

}  // namespace
