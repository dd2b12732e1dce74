// Real combat logs through a running watcher: the logs of the shared test
// data are appended to a watched file, and the sessions and encounters the
// state machine made are compared with what the test counts in the lines
// itself. Skipped when the shared test data is not beside the checkout.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support/log_capture.hpp"
#include "watcher/log_test_files.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

namespace fs = std::filesystem;

// The complete lines of a text (a last line without its line feed is not one).
std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::string_view event_of(std::string_view line) {
    const auto at = line.find("  ");
    if (at == std::string_view::npos) return {};
    const auto rest = line.substr(at + 2);
    return rest.substr(0, rest.find(','));
}

bool is_header(std::string_view line) { return line.find("COMBAT_LOG_VERSION") != std::string_view::npos; }

// What the test counts on its own in a list of lines.
struct Counted {
    std::size_t handed = 0;        // lines the state machine is given
    std::size_t raid_entries = 0;  // ZONE_CHANGE into a tracked retail difficulty
    std::size_t encounter_ends = 0;
};

Counted count(const std::vector<std::string>& lines) {
    Counted c;
    for (const auto& line : lines) {
        if (line.size() >= 20 && line[0] >= '0' && line[0] <= '9' && line.find("  ") != std::string::npos &&
            !is_header(line)) {
            ++c.handed;
        }
        if (event_of(line) == "ZONE_CHANGE") {
            const int difficulty = std::stoi(line.substr(line.rfind(',') + 1));
            for (int tracked : {1, 2, 8, 14, 15, 16, 17, 23, 24, 233}) c.raid_entries += difficulty == tracked;
        }
        c.encounter_ends += event_of(line) == "ENCOUNTER_END";
    }
    return c;
}

// Compares line lists by size and first difference (the lists are long):
// the header, then the lines of [begin, end).
void expect_same_lines(const std::vector<std::string>& actual, const std::string& header,
                       std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
    std::vector<std::string> expected{header};
    expected.insert(expected.end(), begin, end);
    EXPECT_EQ(actual.size(), expected.size());
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (diff.first != actual.end() || diff.second != expected.end()) {
        ADD_FAILURE() << "first difference at line " << (diff.first - actual.begin()) << ":\n  "
                      << (diff.first != actual.end() ? *diff.first : "(end)") << "\n  "
                      << (diff.second != expected.end() ? *diff.second : "(end)");
    }
}

class RealLogs : public ::testing::Test {
protected:
    RealLogs() {
        h.lines.on_line(handle_session_line);
        auto settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
        {
            auto store = settings->lock();
            store->settings.live_analysis_enabled = true;
            store->loaded = true;
        }
        auto token = [] { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); };
        auto w = h.watcher->lock();
        w->api = make_shared_ranked<api::ApiClient>(LockRank::Api, token(), token(), api::ApiHttpClients{},
                                                    std::nullopt);
        w->settings_store = settings;
    }
    ~RealLogs() override { h.stop(); }

    // Appends the text to the watched file and waits until the watcher has
    // handed every complete line to the state machine.
    void watch(const std::string& text) {
        h.write("");
        ASSERT_TRUE(h.start());
        h.append(text);
        const std::vector<std::string> lines = complete_lines(text);
        std::uint64_t consumed = 0;
        for (const auto& line : lines) consumed += line.size() + 1;
        const std::size_t handed = count(lines).handed;
        h.tick();
        ASSERT_TRUE(test::eventually([&] { return h.read_position() == consumed && h.lines.count() >= handed; }));
        EXPECT_EQ(h.lines.count(), handed);
    }

    std::vector<std::string> session_events() {
        std::vector<std::string> types;
        for (auto& e : h.shell->events_named("brindlex-event")) types.push_back(e.payload["type"].get<std::string>());
        return types;
    }

    test::LogCapture log;
    test::WatchHarness h;
};

TEST_F(RealLogs, OpenWorldAndTorghastLogsOpenNoSession) {
    const auto dir = test::shared_testdata_dir();
    if (!dir) GTEST_SKIP() << "no shared test data beside the checkout";
    for (const char* name : {"WoWCombatLog_Torghast-20201221-001_Full.txt", "WoWCombatLog_Torghast-20210103-001_Full.txt"}) {
        SCOPED_TRACE(name);
        const std::string text = read_file(*dir / name).value();
        const Counted counted = count(complete_lines(text));
        ASSERT_EQ(counted.raid_entries, 0u);
        ASSERT_EQ(counted.encounter_ends, 0u);
        watch(text);
        EXPECT_TRUE(is_idle(h.watcher->lock()->session_state->snapshot()));
        EXPECT_TRUE(session_events().empty());
        EXPECT_TRUE(h.hooks->uploads().empty());
        EXPECT_TRUE(h.hooks->raid_starts().empty());
        EXPECT_TRUE(h.buffer_files().empty());
        h.stop();
        h.lines.clear();
    }
}

TEST_F(RealLogs, ARaidNightSplicedIntoARealLog) {
    const auto dir = test::shared_testdata_dir();
    if (!dir) GTEST_SKIP() << "no shared test data beside the checkout";
    std::vector<std::string> lines =
        complete_lines(read_file(*dir / "WoWCombatLog_Torghast-20210103-001_Full.txt").value());
    ASSERT_GT(lines.size(), 9000u);
    // Every buffer's lines start with the last header the log wrote before it.
    const std::string header = *std::find_if(lines.rbegin() + static_cast<std::ptrdiff_t>(lines.size() - 200),
                                             lines.rend(), [](const std::string& line) { return is_header(line); });
    // Inserted in this order, each lands at its index in the result.
    const std::vector<std::pair<std::size_t, std::string>> inserts{
        {200, "1/3 21:06:00.000  ZONE_CHANGE,2657,\"Nerub-ar Palace\",15"},
        {1000, "1/3 21:18:00.000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",15,20,2657"},
        {3000, "1/3 21:20:00.000  ENCOUNTER_END,2902,\"Ulgrax the Devourer\",15,20,1,120000"},
        {5000, "1/3 21:29:00.000  ENCOUNTER_START,2917,\"The Bloodbound Horror\",15,20,2657"},
        {6000, "1/3 21:30:00.000  ENCOUNTER_END,2917,\"The Bloodbound Horror\",15,20,0,60000"},
        {9000, "1/3 21:40:00.000  ZONE_CHANGE,2222,\"The Maw\",0"},
    };
    for (const auto& [at, line] : inserts) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    std::string text;
    for (const auto& line : lines) text += line + "\n";

    const Counted counted = count(lines);
    watch(text);

    EXPECT_TRUE(is_idle(h.watcher->lock()->session_state->snapshot()));
    const auto uploads = h.hooks->uploads();
    ASSERT_EQ(uploads.size(), counted.raid_entries);
    EXPECT_EQ(uploads[0].session.name, "Nerub-ar Palace");
    EXPECT_EQ(static_cast<std::size_t>(uploads[0].session.encounter_idx), counted.encounter_ends);
    expect_same_lines(uploads[0].buffer_lines, header, lines.begin() + 200, lines.begin() + 9001);

    const auto dispatches = h.hooks->take_dispatches();
    ASSERT_EQ(dispatches.size(), counted.encounter_ends);
    expect_same_lines(dispatches[0].lines, header, lines.begin() + 1000, lines.begin() + 3001);
    expect_same_lines(dispatches[1].lines, header, lines.begin() + 5000, lines.begin() + 6001);
    EXPECT_EQ(dispatches[1].encounter_idx, 1);
    EXPECT_EQ(session_events(), (std::vector<std::string>{"raid_session_started", "encounter_started",
                                                          "encounter_ended", "encounter_started", "encounter_ended"}));
    EXPECT_TRUE(h.buffer_files().empty());
}

}  // namespace
}  // namespace brindlex::watcher
