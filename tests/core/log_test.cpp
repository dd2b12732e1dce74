/*
 * Tests the logger from filter text to bytes on disk, then the crash hook that reports through it.
 * Most tests install a logger on a temporary folder with a fixed clock, write through the macros
 * and compare the whole file, so a stray line or colour code fails them. Installing replaces the
 * logger of the whole process, which is why the fixture swaps in a silent one at its end. Crashes
 * happen in a forked child: the parent waits for it, then checks the signal that ended it, its
 * stderr and its log.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::log {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The compiler sets these macros when it builds with the address or thread sanitizer; the stack
// overflow case is then left out.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// 2025-06-01T18:04:05Z
constexpr WallTime kFixedTime{std::chrono::seconds{1'748'801'045}};

// A file that cannot be read gives the same empty string as an empty file, so a test expecting ""
// also passes when no log was created.
std::string slurp(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : std::string();
}

// A final line break adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Sends file descriptor 2 to a file for one scope.
class CapturedStderr {
public:
    // The flush comes first so that text buffered earlier still reaches the real stream. saved_
    // keeps a duplicate of that stream for restore(), and once descriptor 2 refers to the file the
    // extra descriptor can be closed.
    CapturedStderr() : dir_("brx-stderr"), path_(dir_.path() / "stderr.txt") {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Runs before the members are destroyed, so descriptor 2 is back on the real stream by the
    // time dir_ goes away.
    ~CapturedStderr() { restore(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // Restores the real stream and answers what was written meanwhile.
    std::string text() {
        // The capture ends at the first call: later output goes to the real stream, and another
        // call reads the same file again.
        restore();
        return slurp(path_);
    }

private:
    // saved_ doubles as the flag for an active capture. It becomes -1 after the first run, so the
    // destructor does nothing after text(). The flush has to precede the switch, or text still
    // buffered would land on the real stream instead of in the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    // Must stay declared before path_, which the constructor builds from it; members are
    // initialised in declaration order.
    TempDir dir_;
    fs::path path_;
    int saved_ = -1;
};

// Each test logs into a fresh folder of its own.
class LogTest : public ::testing::Test {
protected:
    // The installed logger keeps pointing at clock_: replace it before the
    // fixture goes away, so later tests never read a destroyed clock.
    void TearDown() override {
        // No clock is set in these options, and that is what cuts the logger's tie to clock_.
        LoggerOptions quiet;
        quiet.filter = "off";
        quiet.style = "never";
        quiet.folder = dir_.path() / "off";
        install_logger(quiet);
    }

    fs::path log_path() const { return dir_.path() / "logs" / std::string(kLogFileName); }
    std::string log_text() const { return slurp(log_path()); }

    // Installs a logger on this test's folder whose time comes from clock_, so whole lines can be
    // compared. The default style "never" keeps colour codes out of those comparisons. A file that
    // should exist beforehand, or block the folder, must be written before this call.
    void install(std::string filter, std::string style = "never") {
        LoggerOptions options;
        options.filter = std::move(filter);
        options.style = std::move(style);
        options.folder = dir_.path() / "logs";
        options.clock = &clock_;
        install_logger(options);
    }

    TempDir dir_{"brx-log"};
    ManualClock clock_{kFixedTime};
};

// ---- Line format -----------------------------------------------------------

struct LineCase {
    Level level;
    std::string target;
    std::string message;
    std::string expected;
};

// The level is padded to five characters, so INFO and WARN are followed by two spaces. Each line
// break in a message is followed by four spaces, even a final one, which leaves a line of four
// spaces only. An empty message still keeps the space after the bracket.
TEST_F(LogTest, LinesHaveTimeLevelTargetAndIndentedContinuations) {
    const std::vector<LineCase> cases = {
        {Level::Info, "brindlex_lib", "Starting Brindlex Desktop v2.6.3",
         "[2025-06-01T18:04:05Z INFO  brindlex_lib] Starting Brindlex Desktop v2.6.3\n"},
        {Level::Error, "brindlex_lib::settings", "e", "[2025-06-01T18:04:05Z ERROR brindlex_lib::settings] e\n"},
        {Level::Warn, "t", "w", "[2025-06-01T18:04:05Z WARN  t] w\n"},
        {Level::Debug, "t", "d", "[2025-06-01T18:04:05Z DEBUG t] d\n"},
        {Level::Trace, "t", "", "[2025-06-01T18:04:05Z TRACE t] \n"},
        {Level::Info, "t", "first\nsecond\nthird", "[2025-06-01T18:04:05Z INFO  t] first\n    second\n    third\n"},
        {Level::Info, "t", "ends with a break\n", "[2025-06-01T18:04:05Z INFO  t] ends with a break\n    \n"},
    };
    install("trace");
    std::string expected;
    for (const auto& c : cases) {
        write(c.level, c.target, c.message);
        expected += c.expected;
    }
    EXPECT_EQ(log_text(), expected);
}

// The cases sit on edges of the calendar. 951'782'399'999 ms must be cut to second 59 and not
// rounded up into the next day, 2000 has a 29 February, and 2100 has none, so 59 days after its 1
// January comes 1 March.
TEST_F(LogTest, TimeIsUtcToTheSecond) {
    const std::vector<std::pair<WallTime, std::string>> cases = {
        {WallTime{}, "1970-01-01T00:00:00Z"},
        {WallTime{std::chrono::milliseconds{951'782'399'999}}, "2000-02-28T23:59:59Z"},
        {WallTime{std::chrono::seconds{951'782'400}}, "2000-02-29T00:00:00Z"},
        {WallTime{std::chrono::seconds{1'735'689'599}}, "2024-12-31T23:59:59Z"},
        {WallTime{std::chrono::seconds{4'107'542'400}}, "2100-03-01T00:00:00Z"},
    };
    install("info");
    std::string expected;
    for (const auto& [time, text] : cases) {
        // One install serves all cases because the logger asks the clock anew for each record.
        clock_.set_now(time);
        BRX_INFO("t", "x");
        expected += "[" + text + " INFO  t] x\n";
    }
    EXPECT_EQ(log_text(), expected);
}

// The counter in arg() shows whether a macro evaluated its arguments. Below the enabled level it
// must not, so code that logs may pass costly expressions but must not rely on their side effects.
TEST_F(LogTest, MacrosFormatArgumentsOnlyWhenEnabled) {
    install("brindlex_lib=info");
    int formatted = 0;
    auto arg = [&formatted] {
        ++formatted;
        return 7;
    };
    BRX_DEBUG("brindlex_lib", "debug {}", arg());
    BRX_TRACE("brindlex_lib", "trace {}", arg());
    EXPECT_EQ(formatted, 0);
    BRX_INFO("brindlex_lib", "info {}", arg());
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(log_text(), "[2025-06-01T18:04:05Z INFO  brindlex_lib] info 7\n");
}

// ---- Log file and rotation -------------------------------------------------

struct RotationCase {
    // Size of the existing log when it is opened. The limit itself, 10 * 1024 * 1024 = 10'485'760
    // bytes, is still kept; one byte more rotates.
    std::uintmax_t size;
    bool rotated;
};

TEST_F(LogTest, RotatesOnlyFilesLargerThanTenMebibytes) {
    for (const RotationCase c : {RotationCase{10'485'761, true}, RotationCase{10'485'760, false}}) {
        SCOPED_TRACE(c.size);
        TempDir dir("brx-rotate");
        const fs::path log = dir.path() / "brindlex-desktop.log";
        const fs::path previous = dir.path() / "brindlex-desktop.previous.log";
        ASSERT_TRUE(write_file_durable(previous, "older rotated file"));
        ASSERT_TRUE(write_file_durable(log, ""));
        fs::resize_file(log, c.size);  // sparse

        {
            // Rotation happens while opening, so the four bytes written next show which file the
            // descriptor belongs to: a fresh one after rotation, or the end of the old one, whose
            // size then grows by 4.
            auto file = open_log_file(dir.path());
            ASSERT_TRUE(file.has_value());
            ASSERT_EQ(::write(file->get(), "new\n", 4), 4);
        }
        if (c.rotated) {
            // The large file has taken the place of the older rotated one, so a single previous
            // file is kept.
            EXPECT_EQ(fs::file_size(previous), c.size);
            EXPECT_EQ(slurp(log), "new\n");
        } else {
            EXPECT_EQ(slurp(previous), "older rotated file");
            EXPECT_EQ(fs::file_size(log), c.size + 4);
        }
    }
}

// Rotation must also work when there is no previous file to replace. Unlike the test above, this
// one goes through install_logger, so it covers the path a running program takes.
TEST_F(LogTest, RotationWithoutAnOlderPreviousFile) {
    const fs::path folder = dir_.path() / "logs";
    fs::create_directories(folder);
    ASSERT_TRUE(write_file_durable(folder / "brindlex-desktop.log", ""));
    fs::resize_file(folder / "brindlex-desktop.log", kRotateAboveBytes + 1);
    install("info");
    BRX_INFO("brindlex_lib", "after rotation");
    EXPECT_EQ(log_text(), "[2025-06-01T18:04:05Z INFO  brindlex_lib] after rotation\n");
    EXPECT_EQ(fs::file_size(folder / "brindlex-desktop.previous.log"), kRotateAboveBytes + 1);
}

TEST_F(LogTest, CreatesMissingFoldersAndAppends) {
    // Several levels are missing at once, so creating only the last folder would not be enough.
    const fs::path folder = dir_.path() / "a" / "b" / "logs";
    { auto file = open_log_file(folder); ASSERT_TRUE(file.has_value()); }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(folder / "brindlex-desktop.log"));

    fs::create_directories(dir_.path() / "logs");
    ASSERT_TRUE(write_file_durable(log_path(), "kept\n"));
    install("info");
    BRX_INFO("t", "appended");
    EXPECT_EQ(log_text(), "kept\n[2025-06-01T18:04:05Z INFO  t] appended\n");
}

TEST_F(LogTest, UnusableFolderSendsEverythingToStderr) {
    // A regular file where the folder should be.
    const fs::path blocked = dir_.path() / "logs";
    ASSERT_TRUE(write_file_durable(blocked, "not a folder"));
    EXPECT_FALSE(open_log_file(blocked).has_value());
    // Here the obstacle is a parent of the folder and not the folder itself; this too must come
    // back as a failure and not as an exception.
    EXPECT_FALSE(open_log_file(blocked / "deeper").has_value());

    // The capture starts before the install, so the exact match below also shows that falling back
    // to stderr prints no notice of its own.
    CapturedStderr err;
    install("info");
    BRX_INFO("brindlex_lib", "to stderr");
    EXPECT_EQ(err.text(), "[2025-06-01T18:04:05Z INFO  brindlex_lib] to stderr\n");
    EXPECT_EQ(slurp(blocked), "not a folder");
}

TEST_F(LogTest, FileOpenMeansNothingOnStderr) {
    // mirror_warnings_to keeps its default here, so even a warning stays out of stderr while the
    // file is open.
    CapturedStderr err;
    install("info");
    BRX_WARN("brindlex_lib", "only in the file");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(log_text(), "[2025-06-01T18:04:05Z WARN  brindlex_lib] only in the file\n");
}

// ---- Default folder --------------------------------------------------------

struct FolderCase {
    // An unset variable (nullopt) and one set to an empty string are separate cases, though both
    // are expected to lead to the same folder.
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::string expected;  // "<tmp>" stands for this user's private folder in the temporary folder
};

// XDG_DATA_HOME counts only when it is an absolute path; an empty or relative value falls back to
// .local/share under HOME. HOME is decided first: when it is unset or empty the log goes to the
// temporary folder, even with XDG_DATA_HOME set to "/data".
TEST(LogFolder, FollowsXdgDataHomeWithTheTemporaryFolderWithoutHome) {
    TempDir tmp("brx-tmp");
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // The effective user id is part of the name, so users sharing one temporary folder get
    // separate log folders.
    const std::string private_tmp = (tmp.path() / ("brindlex-" + std::to_string(::geteuid()))).string();
    const std::vector<FolderCase> cases = {
        {"/home/u", std::nullopt, "/home/u/.local/share/Brindlex/logs"},
        {"/home/u", "", "/home/u/.local/share/Brindlex/logs"},
        {"/home/u", "relative/data", "/home/u/.local/share/Brindlex/logs"},
        {"/home/u", "/data", "/data/Brindlex/logs"},
        {std::nullopt, std::nullopt, "<tmp>/Brindlex/logs"},
        {"", std::nullopt, "<tmp>/Brindlex/logs"},
        {std::nullopt, "/data", "<tmp>/Brindlex/logs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.xdg_data_home.value_or("(unset)"));
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        std::string expected = c.expected;
        // The placeholder "<tmp>" is five characters long, hence the 5.
        if (expected.starts_with("<tmp>")) expected.replace(0, 5, private_tmp);
        EXPECT_EQ(default_log_folder(), fs::path(expected));
    }
}

// Leaves options.folder unset so that the install itself has to work out and create the default
// folder, where the test above checks only the computed path.
TEST(LogFolder, WithoutHomeTheLogLiesInTheTemporaryFolder) {
    TempDir tmp("brx-tmp");
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedEnv home("HOME", std::nullopt);
    LoggerOptions options;
    options.filter = "info";
    options.style = "never";
    install_logger(options);
    BRX_INFO("brindlex_lib", "in the temporary folder");
    // No clock is set either, so the line carries the real time; the search therefore starts at
    // the level and leaves the stamp out.
    const std::string text = slurp(tmp.path() / ("brindlex-" + std::to_string(::geteuid())) / "Brindlex" / "logs" /
                                   "brindlex-desktop.log");
    EXPECT_NE(text.find("INFO  brindlex_lib] in the temporary folder\n"), std::string::npos) << text;
}

// ---- Filter ----------------------------------------------------------------

struct ParseCase {
    std::string spec;
    // Expected in the filter's own order, which differs from the order in the text: the first case
    // names brindlex_lib before brindlex, yet the shorter target comes first.
    std::vector<Directive> directives;
    // The exact text parsing puts on stderr; empty means the text must be taken without complaint.
    std::string warnings;
    // Whether a usable pattern follows the '/'. One that does not compile is dropped with a
    // warning while the directives before it stay.
    bool pattern = false;
};

// A part without '=' is a level if it reads as one in any letter case, otherwise a target at
// Trace. A target given twice keeps the last level. A bad part is dropped alone, so
// "foo=loud,info" still yields info, and when no directive is left everything is held to Error.
// Spaces around a part and its level are trimmed, but one before '=' stays in the target: " a =
// DEBUG " names "a ".
TEST(LogFilter, ParsesDirectivesAndWarnsAboutBadParts) {
    const std::vector<ParseCase> cases = {
        {"warn,brindlex_lib=info,brindlex=info",
         {{"", Level::Warn}, {"brindlex", Level::Info}, {"brindlex_lib", Level::Info}},
         ""},
        {"INFO", {{"", Level::Info}}, ""},
        {"Off", {{"", Level::Off}}, ""},
        {"my_target", {{"my_target", Level::Trace}}, ""},
        {"my_target=", {{"my_target", Level::Trace}}, ""},
        {" a = DEBUG , ,trace", {{"", Level::Trace}, {"a ", Level::Debug}}, ""},
        {"x=info,x=debug", {{"x", Level::Debug}}, ""},
        {"", {{"", Level::Error}}, ""},
        {"foo=loud,info", {{"", Level::Info}}, "warning: invalid logging spec 'loud', ignoring it\n"},
        {"a=b=c,debug", {{"", Level::Debug}}, "warning: invalid logging spec 'a=b=c', ignoring it\n"},
        {"x=1", {{"", Level::Error}}, "warning: invalid logging spec '1', ignoring it\n"},
        // Too many '/'s: nothing of the text applies, so only errors pass.
        {"debug/a/b", {{"", Level::Error}}, "warning: invalid logging spec 'debug/a/b' (too many '/'s), ignoring it\n"},
        {"info/needle", {{"", Level::Info}}, "", true},
        {"/needle", {{"", Level::Error}}, "", true},
        {"info/a(", {{"", Level::Info}}, "warning: invalid regex filter - missing ): a(, ignoring it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("spec '" + c.spec + "'");
        CapturedStderr err;
        const Filter filter = Filter::parse(c.spec);
        EXPECT_EQ(err.text(), c.warnings);
        EXPECT_EQ(filter.directives(), c.directives);
        EXPECT_EQ(filter.has_pattern(), c.pattern);
    }
}

// One question to the filter: may a record of this level and target pass, before any pattern is
// applied?
struct MatchCase {
    Level level;
    std::string target;
    bool enabled;
};

// Targets match as plain prefixes, without regard to "::", and the longest match decides alone. So
// "brindlex_library" follows brindlex_lib=info, and "brindlex_x" at Warn is refused by
// brindlex=error although the global level is warn.
TEST(LogFilter, LongestMatchingTargetDecides) {
    const Filter filter = Filter::parse(
        "warn,brindlex_lib=info,brindlex_lib::settings=debug,brindlex_lib::settings::io=off,brindlex=error");
    // The most verbose level of any directive, here debug from brindlex_lib::settings; it says
    // nothing about a particular target.
    EXPECT_EQ(filter.max_level(), Level::Debug);
    const std::vector<MatchCase> cases = {
        {Level::Warn, "other", true},
        {Level::Info, "other", false},
        {Level::Error, "brindlex", true},
        {Level::Warn, "brindlex", false},
        {Level::Warn, "brindlex_x", false},  // begins with "brindlex"
        {Level::Info, "brindlex_lib", true},
        {Level::Debug, "brindlex_lib", false},
        {Level::Info, "brindlex_library", true},  // begins with "brindlex_lib"
        {Level::Debug, "brindlex_lib::settings", true},
        {Level::Trace, "brindlex_lib::settings", false},
        {Level::Debug, "brindlex_lib::settings::store", true},
        {Level::Error, "brindlex_lib::settings::io", false},
        {Level::Error, "brindlex_lib::settings::iox", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
            << c.target << " at level " << static_cast<int>(c.level);
    }
}

// The fallback to Error applies only when parsing leaves no directive at all. One is left here, so
// a target it does not match loses even its errors.
TEST(LogFilter, WithoutAGlobalDirectiveUnmatchedTargetsAreSilent) {
    const Filter filter = Filter::parse("brindlex_lib=trace");
    EXPECT_TRUE(filter.enabled(Level::Trace, "brindlex_lib::x"));
    EXPECT_FALSE(filter.enabled(Level::Error, "other"));
}

// The pattern may match anywhere in the message and comes on top of the level check: "ne+dle"
// finds both "neeedle" and "needle".
TEST_F(LogTest, PatternIsSearchedInTheMessage) {
    install("info/ne+dle");
    BRX_INFO("t", "a neeedle in a haystack");
    BRX_INFO("t", "just hay");
    BRX_INFO("t", "needle");
    EXPECT_EQ(log_text(),
              "[2025-06-01T18:04:05Z INFO  t] a neeedle in a haystack\n"
              "[2025-06-01T18:04:05Z INFO  t] needle\n");
}

// options.filter is left unset so that BRINDLEX_LOG is consulted. Its text replaces the default
// list instead of adding to it, which is why the info line of brindlex_lib and the error of
// another target both vanish.
TEST_F(LogTest, FilterVariableReplacesTheDefaultList) {
    ScopedEnv filter_var("BRINDLEX_LOG", "brindlex_lib::settings=debug");
    LoggerOptions options;
    options.style = "never";
    options.folder = dir_.path() / "logs";
    options.clock = &clock_;
    install_logger(options);
    BRX_DEBUG("brindlex_lib::settings", "debug shown");
    BRX_TRACE("brindlex_lib::settings", "trace hidden");
    BRX_INFO("brindlex_lib", "default list gone");
    BRX_ERROR("other", "no directive for this target");
    EXPECT_EQ(log_text(), "[2025-06-01T18:04:05Z DEBUG brindlex_lib::settings] debug shown\n");
}

TEST_F(LogTest, DefaultListWithoutTheVariable) {
    ScopedEnv filter_var("BRINDLEX_LOG", std::nullopt);
    LoggerOptions options;
    options.style = "never";
    options.folder = dir_.path() / "logs";
    options.clock = &clock_;
    install_logger(options);
    // level_enabled() asks about no target: Info counts as enabled because some directive allows
    // it, although the info line from "tao" below is still dropped.
    EXPECT_TRUE(level_enabled(Level::Info));
    EXPECT_FALSE(level_enabled(Level::Debug));
    BRX_INFO("brindlex_lib", "lib info");
    BRX_INFO("brindlex", "brindlex info");
    BRX_DEBUG("brindlex_lib", "lib debug");
    BRX_INFO("tao", "other info");
    BRX_WARN("tao", "other warn");
    EXPECT_EQ(log_text(),
              "[2025-06-01T18:04:05Z INFO  brindlex_lib] lib info\n"
              "[2025-06-01T18:04:05Z INFO  brindlex] brindlex info\n"
              "[2025-06-01T18:04:05Z WARN  tao] other warn\n");
}

// ---- Style -----------------------------------------------------------------

struct StyleCase {
    // Value of BRINDLEX_LOG_STYLE; nullopt leaves it unset.
    std::optional<std::string> variable;
    bool colour_in_file;
};

// options.style is not set here, so the variable decides. A file is no terminal, and of these
// values only "always" puts colour into it.
TEST_F(LogTest, ColourCodesInTheFileOnlyWhenForced) {
    const std::vector<StyleCase> cases = {
        {"always", true}, {"never", false}, {std::nullopt, false}, {"auto", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        TempDir dir("brx-style");
        ScopedEnv style("BRINDLEX_LOG_STYLE", c.variable);
        LoggerOptions options;
        options.filter = "trace";
        options.folder = dir.path();
        options.clock = &clock_;
        install_logger(options);
        BRX_WARN("t", "coloured?");
        BRX_ERROR("t", "e");
        BRX_INFO("t", "i");
        BRX_DEBUG("t", "d");
        BRX_TRACE("t", "t");
        const std::string text = slurp(dir.path() / "brindlex-desktop.log");
        // The codes enclose the level word alone. The padding follows the reset code, so WARN and
        // INFO have their two spaces after it and the columns still line up on a terminal.
        if (c.colour_in_file) {
            EXPECT_EQ(text,
                      "[2025-06-01T18:04:05Z \x1b[33mWARN\x1b[0m  t] coloured?\n"
                      "[2025-06-01T18:04:05Z \x1b[31mERROR\x1b[0m t] e\n"
                      "[2025-06-01T18:04:05Z \x1b[32mINFO\x1b[0m  t] i\n"
                      "[2025-06-01T18:04:05Z \x1b[34mDEBUG\x1b[0m t] d\n"
                      "[2025-06-01T18:04:05Z \x1b[36mTRACE\x1b[0m t] t\n");
        } else {
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        }
    }
}

TEST_F(LogTest, AutomaticStyleHasNoColourOnAStderrThatIsNoTerminal) {
    // With a regular file in the folder's place the lines go to stderr, which the capture has
    // turned into a file and not a terminal.
    ASSERT_TRUE(write_file_durable(dir_.path() / "logs", "blocks the folder"));
    CapturedStderr err;
    install("info", "");
    BRX_INFO("t", "plain");
    EXPECT_EQ(err.text(), "[2025-06-01T18:04:05Z INFO  t] plain\n");
}

// A program started from a terminal copies its WARN and ERROR lines there
// (in colour unless the style says "never"); the file keeps every line as it
// always has. Without a file the lines go to stderr anyway, once.
TEST_F(LogTest, WarningsAreCopiedToTheMirrorStreamBesideTheFile) {
    struct Case {
        std::string style;
        bool file_opens;
        // What must arrive on the mirror descriptor. It is empty when no log file opens, because
        // the lines then go to stderr and a copy would show them twice.
        std::string copied;
    };
    const std::string plain = "[2025-06-01T18:04:05Z WARN  t] w\n[2025-06-01T18:04:05Z ERROR t] e\n";
    const Case cases[] = {
        {"never", true, plain},
        {"", true,
         "[2025-06-01T18:04:05Z \x1b[33mWARN\x1b[0m  t] w\n[2025-06-01T18:04:05Z \x1b[31mERROR\x1b[0m t] e\n"},
        {"never", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style + (c.file_opens ? " with a file" : " without a file"));
        TempDir dir("brx-mirror");
        const fs::path folder = c.file_opens ? dir.path() / "logs" : dir.path() / "blocked";
        if (!c.file_opens) {
            ASSERT_TRUE(write_file_durable(folder, "not a folder"));
        }
        const fs::path copy = dir.path() / "copy.txt";
        const int copy_fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(copy_fd, 0);
        LoggerOptions options;
        options.filter = "trace";
        options.style = c.style;
        options.folder = folder;
        options.clock = &clock_;
        // The descriptor belongs to a regular file, yet the case with an empty style expects
        // colour in it: this stream is not asked whether it is a terminal.
        options.mirror_warnings_to = copy_fd;
        {
            CapturedStderr err;
            install_logger(options);
            EXPECT_EQ(current_log_file(),
                      c.file_opens ? std::optional<fs::path>(folder / "brindlex-desktop.log") : std::nullopt);
            BRX_INFO("t", "i");
            BRX_WARN("t", "w");
            BRX_DEBUG("t", "d");
            BRX_ERROR("t", "e");
            // The descriptor is closed right after this scope and its number can be handed out
            // again by the next open, so the logger has to let go of it first.
            TearDown();  // nothing more goes to the copy's descriptor
            EXPECT_EQ(err.text().empty(), c.file_opens);
        }
        ::close(copy_fd);
        EXPECT_EQ(slurp(copy), c.copied);
        if (c.file_opens) {
            const std::string file = slurp(folder / "brindlex-desktop.log");
            // The expected file is put together from plain, cut after its first line break, with
            // the DEBUG line between its WARN and ERROR halves. It holds no colour in either
            // style.
            EXPECT_EQ(file,
                      "[2025-06-01T18:04:05Z INFO  t] i\n" + plain.substr(0, plain.find('\n') + 1) +
                          "[2025-06-01T18:04:05Z DEBUG t] d\n" + plain.substr(plain.find('\n') + 1));
        }
    }
}

// ---- Concurrency -----------------------------------------------------------

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    install("info");
    // 8 threads with 400 messages of two lines each must leave exactly 6400 lines.
    constexpr int kThreads = 8;
    constexpr int kMessages = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kMessages; ++i) {
                // Lengths up to a few KiB, several lines each.
                const std::string body(static_cast<std::size_t>((i * 37) % 3000), static_cast<char>('a' + t));
                // The body can be worked out again from the record: its letter gives the thread
                // and its length is (i * 37) % 3000, so message 0 has none, 81 has 2997 characters
                // and 82 has 34. The check below rebuilds it from the numbers it reads, so a cut
                // or mixed body cannot pass.
                BRX_INFO("brindlex_lib::worker", "thread {} message {} {}\nsecond line {}", t, i, body, t);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::vector<std::string> lines = lines_of(log_text());
    // Has to stop the test on failure: the loop below reads lines in pairs and would run past the
    // end of an odd number of them.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kMessages));
    const RE2 first(R"(\[2025-06-01T18:04:05Z INFO  brindlex_lib::worker\] thread (\d) message (\d+) ([a-h]*))");
    const RE2 second(R"(    second line (\d))");
    // The message number expected next from each thread. Threads may mix in any order, but within
    // one thread no record may be missing, repeated or out of place.
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        int t = 0;
        int n = 0;
        std::string body;
        ASSERT_TRUE(RE2::FullMatch(lines[i], first, &t, &n, &body)) << lines[i].substr(0, 200);
        EXPECT_EQ(n, next[t]++);  // each thread's messages in its own order
        EXPECT_EQ(body, std::string(static_cast<std::size_t>((n * 37) % 3000), static_cast<char>('a' + t)));
        int second_t = -1;
        ASSERT_TRUE(RE2::FullMatch(lines[i + 1], second, &second_t)) << lines[i + 1].substr(0, 200);
        EXPECT_EQ(second_t, t);
    }
}

// ---- Crash records ---------------------------------------------------------

struct ChildOutcome {
    pid_t pid = 0;
    // The raw value from waitpid(), to be read with the W... macros as killed_by() does.
    int status = 0;
    std::string stderr_text;
    std::string log_text;
};

// Runs `body` in a forked child whose stderr goes to a file, with a logger
// writing to its own folder and the crash hook installed.
ChildOutcome run_crashing_child(const std::string& filter, const std::function<void()>& body) {
    TempDir dir("brx-crash");
    const fs::path err_path = dir.path() / "stderr.txt";
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // In the child, stderr is redirected before the logger and the hook are set up, so whatever
    // they print is captured. Its own logger replaces the one inherited from the parent. If the
    // body returns, _exit(0) ends the child without running the parent's exit handlers or going on
    // with the tests, and killed_by() then reports false.
    if (pid == 0) {
        const rlimit no_core{0, 0};  // the crashes are expected: no core files
        ::setrlimit(RLIMIT_CORE, &no_core);
        const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        LoggerOptions options;
        options.filter = filter;
        options.style = "never";
        options.folder = dir.path() / "logs";
        install_logger(options);
        install_crash_hook();
        // An exception escaping here ends the process, as one escaping main would.
        [&body]() noexcept { body(); }();
        ::_exit(0);
    }
    ChildOutcome outcome;
    outcome.pid = pid;
    // The files are complete only once the child has ended, so the wait comes before they are
    // read, and both reads come before dir is destroyed.
    EXPECT_EQ(::waitpid(pid, &outcome.status, 0), pid);
    outcome.stderr_text = slurp(err_path);
    outcome.log_text = slurp(dir.path() / "logs" / "brindlex-desktop.log");
    return outcome;
}

// An ordinary exit does not count, whatever its code: after reporting, the hook must let the
// original signal end the process, so that a parent process still sees the true cause.
bool killed_by(const ChildOutcome& outcome, int signal) {
    return WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal;
}

std::string location_text(const brindlex::SourceLocation& at) {
    return fmt::format("{}:{}:{}", at.file_name(), at.line(), at.column());
}

// "[2025-06-01T18:04:05Z ERROR brindlex_lib] " with any time.
const std::string kRecordHead = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR brindlex_lib\] )";

// Source paths contain dots, which would otherwise match any character.
std::string escape_regex(std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); }

// The whole text has to match, so an extra record before or after the expected ones fails as well.
bool full_match(const std::string& text, const std::string& pattern) { return RE2::FullMatch(text, RE2(pattern)); }

TEST(CrashHook, PanicWithAMessageWritesTwoRecordsThenTheReport) {
    // Taken once and passed to panic() explicitly, so the child reports the very location the
    // parent expects.
    const brindlex::SourceLocation at = brindlex::SourceLocation::current();
    const ChildOutcome child = run_crashing_child("warn", [&] { panic("the settings file vanished", at); });
    EXPECT_TRUE(killed_by(child, SIGABRT)) << child.status;

    const std::string where = escape_regex(location_text(at));
    // The message becomes an indented continuation of the first record, and the second record
    // repeats the location after two spaces.
    const std::string records(kRecordHead + "PANIC: panicked at " + where + ":\n" +
                             "    the settings file vanished\n" +  //
                             kRecordHead + "  at " + where + "\n");
    EXPECT_TRUE(full_match(child.log_text, records)) << child.log_text;

    // Reported once: the SIGABRT of our own abort is not reported again.
    EXPECT_EQ(child.stderr_text, fmt::format("thread 'main' panicked at {}:\nthe settings file vanished\n"
                                             "note: Brindlex Desktop v{}, process {}\n",
                                             location_text(at), BRINDLEX_VERSION, child.pid));
}

// With an empty message the colon after the location and the line below it both disappear, in the
// log and on stderr alike.
TEST(CrashHook, PanicWithoutAMessageWritesAOneLineRecord) {
    const brindlex::SourceLocation at = brindlex::SourceLocation::current();
    const ChildOutcome child = run_crashing_child("warn", [&] { panic("", at); });
    EXPECT_TRUE(killed_by(child, SIGABRT));
    const std::string where = escape_regex(location_text(at));
    EXPECT_TRUE(full_match(child.log_text, kRecordHead + "PANIC: panicked at " + where + "\n" + kRecordHead + "  at " +
                                               where + "\n"))
        << child.log_text;
    EXPECT_TRUE(child.stderr_text.starts_with("thread 'main' panicked at " + location_text(at) + "\nnote: "))
        << child.stderr_text;
}

// The filters silence the record in three ways: everything off, only this target off, and errors
// allowed but with a pattern the record lacks. The report on stderr does not pass through the
// filter, so it must appear each time.
TEST(CrashHook, WithErrorsDisabledOnlyTheReportAppears) {
    for (const std::string filter : {"off", "brindlex_lib=off,info", "error/only-this"}) {
        SCOPED_TRACE(filter);
        const ChildOutcome child = run_crashing_child(filter, [] { panic("quietly"); });
        EXPECT_TRUE(killed_by(child, SIGABRT));
        EXPECT_EQ(child.log_text, "");
        EXPECT_NE(child.stderr_text.find("panicked at"), std::string::npos);
        EXPECT_NE(child.stderr_text.find(":\nquietly\n"), std::string::npos) << child.stderr_text;
    }
}

// report_panic() writes the same records and report as panic() but returns, so this test needs no
// child process.
TEST(CrashHook, ReportPanicLeavesTheProcessRunning) {
    TempDir dir("brx-report");
    LoggerOptions options;
    options.filter = "warn";
    options.style = "never";
    options.folder = dir.path();
    install_logger(options);
    const brindlex::SourceLocation at = brindlex::SourceLocation::current();
    std::thread worker([&] {
        // Descriptor 2 belongs to the whole process, so this redirects the other threads' stderr
        // too until text() is called.
        CapturedStderr err;
        report_panic("task failed", at);
        EXPECT_TRUE(err.text().starts_with("thread '")) << "report on stderr";
    });
    worker.join();
    const std::vector<std::string> lines = lines_of(slurp(dir.path() / "brindlex-desktop.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" ERROR brindlex_lib] PANIC: panicked at " + location_text(at) + ":"));
    EXPECT_EQ(lines[1], "    task failed");
    EXPECT_TRUE(lines[2].ends_with(" ERROR brindlex_lib]   at " + location_text(at)));
}

struct SignalCase {
    std::string name;
    int signal;
    std::function<void()> crash;
    // For an uncaught exception this is its what() text, or its type when it has none to offer, as
    // with a thrown int.
    std::string message;  // the PANIC record's second line
};

[[noreturn]] void throw_uncaught() { throw std::runtime_error("the watcher exploded"); }

// Being volatile, it has to be read again at every call, so the compiler cannot settle the
// recursion in advance.
volatile bool g_keep_recursing = true;

// Each call takes at least 4096 bytes of stack, so one of 8 MiB is used up after about 2000 calls.
// The volatile writes keep the array from being optimised away.
void overflow_the_stack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (g_keep_recursing) overflow_the_stack(depth + 1);
    frame[1] = frame[0];  // keeps the call from becoming a jump
}

TEST(CrashHook, FatalSignalsAndUncaughtExceptionsAreRecorded) {
    // Besides raised signals the list has a real fault, a write to a page mapped without any
    // access. std::abort() called outside panic() gets a report of its own, while an uncaught
    // exception is reported by its message and not a second time for the SIGABRT that follows.
    std::vector<SignalCase> cases = {
        {"raised SIGSEGV", SIGSEGV, [] { std::raise(SIGSEGV); }, "fatal signal SIGSEGV (invalid memory reference)"},
        {"real fault", SIGSEGV,
         [] {
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         },
         "fatal signal SIGSEGV (invalid memory reference)"},
        {"raised SIGBUS", SIGBUS, [] { std::raise(SIGBUS); }, "fatal signal SIGBUS (access to undefined memory)"},
        {"raised SIGFPE", SIGFPE, [] { std::raise(SIGFPE); }, "fatal signal SIGFPE (erroneous arithmetic operation)"},
        {"raised SIGILL", SIGILL, [] { std::raise(SIGILL); }, "fatal signal SIGILL (illegal instruction)"},
        {"foreign abort", SIGABRT, [] { std::abort(); }, "fatal signal SIGABRT (process abort signal)"},
        {"uncaught exception", SIGABRT, [] { throw_uncaught(); }, "the watcher exploded"},
        {"uncaught int", SIGABRT, [] { throw 42; }, "uncaught exception of type 'int'"},
    };
    // With the stack used up, a signal handler can run only on a separate signal stack, so this
    // case fails if the hook does not provide one.
    if (!kSanitized) {
        // Sanitizers watch the stack themselves.
        cases.push_back({"stack overflow", SIGSEGV, [] { overflow_the_stack(0); },
                         "fatal signal SIGSEGV (invalid memory reference)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome child = run_crashing_child("warn", c.crash);
        EXPECT_TRUE(killed_by(child, c.signal)) << child.status;
        // A signal or an escaped exception carries no source location, so the records show the
        // placeholder <unknown>:0:0 in its place.
        const std::string records(kRecordHead + "PANIC: panicked at <unknown>:0:0:\n    " + escape_regex(c.message) +
                                 "\n" + kRecordHead + "  at <unknown>:0:0\n");
        EXPECT_TRUE(full_match(child.log_text, records)) << child.log_text;
        EXPECT_TRUE(child.stderr_text.starts_with("thread 'main' panicked at <unknown>:0:0:\n" + c.message +
                                                  "\nnote: Brindlex Desktop v"))
            << child.stderr_text;
        // Ending the process by the original signal must not set off a second report.
        EXPECT_EQ(count_of(child.stderr_text, "panicked"), 1u) << child.stderr_text;
    }
}

// The name must be that of the thread that received the signal, not of the main thread waiting in
// join(). Linux limits such names to 15 characters. The filter is "off" because only the report on
// stderr is checked here.
TEST(CrashHook, SignalOnAnotherThreadNamesThatThread) {
    const ChildOutcome child = run_crashing_child("off", [] {
        std::thread worker([] {
            ::pthread_setname_np(::pthread_self(), "brx-poll");
            std::raise(SIGSEGV);
        });
        worker.join();
    });
    EXPECT_TRUE(killed_by(child, SIGSEGV));
    EXPECT_TRUE(child.stderr_text.starts_with("thread 'brx-poll' panicked at <unknown>:0:0:\n")) << child.stderr_text;
}

}  // namespace
}  // namespace brindlex::log
