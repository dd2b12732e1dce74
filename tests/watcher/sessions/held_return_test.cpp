// The return of a session held across a client restart, line by line
// through the real line processor and state machine: resumed when the
// player is back in the same instance with the same character (held-back
// lines read again in the resumed session), completed otherwise, on the
// grace deadline, and when the evidence says another instance.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "watcher/follow/line_processor.hpp"
#include "watcher/sessions/held_session.hpp"
#include "watcher/sessions/state_machine.hpp"
#include "watcher/watch_harness.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kGuid = "Player-1-0A";

// Valid for times below one minute: 19'999 becomes 21:00:19.999, while 60'000 would print 60
// seconds.
std::string at(int ms, std::string_view event, std::string_view params) {
    return fmt::format("6/14/2025 21:00:{:02}.{:03}-4  {},{}", ms / 1000, ms % 1000, event, params);
}
std::string zone(int id, int difficulty, int ms = 0) {
    return at(ms, "ZONE_CHANGE", fmt::format("{},\"Nerub-ar Palace\",{}", id, difficulty));
}
// Damage done by a player: the watcher's own character when `flags` is 0x511.
std::string damage(std::string_view source, std::string_view flags = "0x511", int ms = 0) {
    // The source GUID and its flags are what a waiting return looks at; the target and amounts
    // never change.
    return at(ms, "SPELL_DAMAGE", fmt::format("{},\"P-R\",{},0x0,Creature-0-1-2-3-4-0,\"Add\",0xa48,0x0,1,2", source,
                                              flags));
}
// Someone else's GUID with other flags. It moves the line count and the log's time on without
// telling who the player is.
std::string other_damage(int ms = 0) { return damage("Player-9-ZZ", "0x512", ms); }
// The instance id is the last field and can be left out, which gives the line that cannot confirm
// the held instance.
std::string encounter_start(std::optional<int> instance) {
    std::string params = "2902,\"Ulgrax the Devourer\",16,20";
    if (instance) params += fmt::format(",{}", *instance);
    return at(0, "ENCOUNTER_START", params);
}
std::string key_start(int zone_id, int level) {
    return at(0, "CHALLENGE_MODE_START", fmt::format("\"Cinder Hall\",{},501,{},[9]", zone_id, level));
}

// One held session, what is known of the player, and the lines read afterwards. The GUID fields
// matter only when guid_known is set.
struct HeldCase {
    const char* name;
    bool key = false;
    bool guid_known = false;        // the log showed the player's GUID since the relog
    std::string known_guid{kGuid};  // and which one
    std::vector<std::string> lines;
    // What becomes of the held session after one read of the lines.
    enum class Outcome { Resumed, Completed, StillHeld } outcome;
    // The lines the state machine handles in all (held-back lines twice).
    std::size_t lines_handled;
};

class HeldReturn : public ::testing::TestWithParam<HeldCase> {
protected:
    HeldReturn() {
        h.hooks->set_take_held_session(true);
        // Puts the real line handler behind the harness's counter, so h.lines.count() tells how
        // often lines were handled, repeats included.
        h.lines.on_line(handle_session_line);
    }
    // A session that a line opened goes to the (recording) lifecycle, which
    // removes its buffer file.
    void TearDown() override { h.stop(); }

    // Sets up the state a restart leaves behind. The outer fields are what the returning lines are
    // compared with, and the contents are the session to be resumed, so both describe the same
    // zone and level or difficulty.
    void hold(bool key) {
        HeldSession held;
        auto contents = std::make_shared<HeldSessionContents>();
        if (key) {
            held.kind = HeldSession::kMythicPlus;
            held.zone_id = 2290;
            // For a key this holds the level: the start of key 2290 at 12 resumes it, at 13
            // completes it.
            held.difficulty_id = 12;
            held.zone_name = "Cinder Hall";
            contents->session = session::MythicPlus{std::string("live-1"), original, "Cinder Hall", 2290, 12, 0, 1,
                                                    std::nullopt, {}};
            // A held key brings its pull tracker along; a raid leaves it empty.
            contents->tracker.emplace();
        } else {
            held.kind = HeldSession::kRaid;
            held.zone_id = 2657;
            held.difficulty_id = 16;
            held.instance_identity = InstanceIdentity{2657, std::nullopt};
            // Only the raid remembers a GUID, so it has to wait for proof of the character. The
            // key is decided by its repeated start line alone.
            held.player_guid = std::string(kGuid);
            held.zone_name = "Nerub-ar Palace";
            session::Raid raid;
            raid.session_id = "live-1";
            raid.capture_session = original;
            raid.zone_name = "Nerub-ar Palace";
            raid.zone_id = 2657;
            raid.instance_identity = InstanceIdentity{2657, std::nullopt};
            raid.difficulty_id = 16;
            raid.encounter_idx = 1;
            contents->session = raid;
        }
        held.live_session_id = "live-1";
        // Counted on the harness's clock, which moves only when a test advances it.
        held.grace_deadline = h.clock.mono() + std::chrono::seconds{900};
        held.contents = contents;
        h.watcher->lock()->relog_state->lock()->held_session = std::move(held);
    }

    // Each read takes a new context, as a separate change of the file would, and continues from
    // the watcher's stored position.
    void read() {
        auto ctx = h.context();
        ASSERT_TRUE(process_log_lines(ctx, h.log_path(), nullptr).has_value());
    }

    test::WatchHarness h;
    // The binding from before the restart. A resumed session must be given another one.
    const BindingHandle original;
};

TEST_P(HeldReturn, DecidesFromTheLines) {
    const HeldCase& c = GetParam();
    hold(c.key);
    // Otherwise the GUID stays unset, and the held raid has to learn it from damage lines.
    if (c.guid_known) h.watcher->lock()->relog_state->lock()->player_guid = c.known_guid;
    std::string text;
    for (const auto& line : c.lines) text += line + "\n";
    h.write(text);
    read();
    // Held-back lines are read again by the next change.
    if (h.read_position() != h.file_size()) read();
    EXPECT_EQ(h.read_position(), h.file_size());
    // Shows the cost of waiting: a decision at once handles a line once, a probe makes its lines
    // go through twice.
    EXPECT_EQ(h.lines.count(), c.lines_handled);

    // The watcher stays locked for the rest of the checks, so the pieces read below belong to one
    // moment.
    auto w = h.watcher->lock();
    const auto relog = w->relog_state->snapshot();
    const SessionState state = w->session_state->snapshot();
    const auto resumed = h.shell->events_named("session-resumed");
    switch (c.outcome) {
        case HeldCase::Outcome::Resumed: {
            EXPECT_FALSE(relog.held_session);
            EXPECT_EQ(h.hooks->held_completions(), 0);
            ASSERT_EQ(resumed.size(), 1u);
            const std::string key = w->session_id_text->snapshot().value_or("");
            // The page gets the live session's old id together with a fresh client key. A reused
            // client key would tie new uploads to the binding from before the restart.
            EXPECT_NE(key, *original.client_session_id);
            EXPECT_EQ(resumed[0].payload, (Json{{"zoneName", c.key ? "Cinder Hall" : "Nerub-ar Palace"},
                                                {"sessionId", "live-1"},
                                                {"sessionKey", key},
                                                {"canStartNew", !c.key}}));
            if (c.key) {
                ASSERT_TRUE(std::holds_alternative<session::MythicPlus>(state));
                // The repeated start does not open a new key.
                EXPECT_TRUE(h.hooks->key_starts().empty());
                EXPECT_EQ(std::get<session::MythicPlus>(state).session_id, std::optional<std::string>("live-1"));
            } else {
                ASSERT_TRUE(std::holds_alternative<session::Raid>(state));
                EXPECT_EQ(std::get<session::Raid>(state).session_id, std::optional<std::string>("live-1"));
                EXPECT_FALSE(std::get<session::Raid>(state).capture_session.same_binding(original));
            }
            break;
        }
        case HeldCase::Outcome::Completed:
            EXPECT_FALSE(relog.held_session);
            EXPECT_EQ(h.hooks->held_completions(), 1);
            EXPECT_TRUE(resumed.empty());
            break;
        case HeldCase::Outcome::StillHeld:
            EXPECT_TRUE(relog.held_session);
            EXPECT_TRUE(resumed.empty());
            return;  // a probe may still wait
    }
    // Reached only after a decision. A probe left behind would hold back lines with nothing left
    // to decide.
    EXPECT_FALSE(relog.return_probe);
}

using O = HeldCase::Outcome;
std::vector<std::string> many_other_lines(int count, int ms = 0) { return std::vector<std::string>(count, other_damage(ms)); }
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The last number is lines handled. In GuidSeenLater the third line shows the player's GUID: three
// are handled, the position goes back to the zone line, and all four run in the resumed session, 3
// + 4. Without a GUID the wait ends after 2001 further lines, or at 20'000 ms of log time but not
// at 19'999, and the session is resumed on the instance alone. An own-character GUID that differs
// completes it.
INSTANTIATE_TEST_SUITE_P(
    Table, HeldReturn,
    ::testing::Values(
        HeldCase{"GuidKnownAndEqual", false, true, std::string(kGuid), {zone(2657, 16)}, O::Resumed, 1},
        HeldCase{"GuidKnownAndDifferent", false, true, "Player-2-0B", {zone(2657, 16)}, O::Completed, 1},
        HeldCase{"AnotherDifficulty", false, false, "", {zone(2657, 15)}, O::Completed, 1},
        HeldCase{"AnotherInstance", false, false, "", {zone(1273, 16)}, O::Completed, 1},
        HeldCase{"GuidSeenLater",
                 false,
                 false,
                 "",
                 {zone(2657, 16), other_damage(), damage(kGuid), other_damage()},
                 O::Resumed,
                 3 + 4},
        HeldCase{"GuidSeenLaterIsSomeoneElse",
                 false,
                 false,
                 "",
                 {zone(2657, 16), other_damage(), damage("Player-7-QQ")},
                 O::Completed,
                 3 + 3},
        HeldCase{"TwoThousandLinesWithoutTheGuid", false, false, "",
                 joined({zone(2657, 16)}, many_other_lines(2001)), O::Resumed, 2002 + 2002},
        HeldCase{"TwentySecondsWithoutTheGuid",
                 false,
                 false,
                 "",
                 {zone(2657, 16, 0), other_damage(19'999), other_damage(20'000)},
                 O::Resumed,
                 3 + 3},
        HeldCase{"StillWaitingForTheGuid", false, false, "", {zone(2657, 16), other_damage(5'000)}, O::StillHeld, 2},
        HeldCase{"EncounterStartWithoutInstanceId", false, false, "", {encounter_start(std::nullopt)}, O::Completed, 1},
        HeldCase{"EncounterStartInTheHeldInstance", false, true, std::string(kGuid), {encounter_start(2657)},
                 O::Resumed, 1},
        HeldCase{"HeldKeysRepeatedStart", true, false, "", {key_start(2290, 12)}, O::Resumed, 1},
        HeldCase{"AnotherKeyLevel", true, false, "", {key_start(2290, 13)}, O::Completed, 1},
        HeldCase{"UnparsableLinesGiveNoEvidence", false, false, "", {at(0, "ZONE_CHANGE", "x,y")}, O::StillHeld, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// These tests take no parameter. The fixture may be used with TEST_F as long as nothing in it
// calls GetParam().
class HeldReturnEdges : public HeldReturn {};

TEST_F(HeldReturnEdges, TheGraceDeadlineCompletesTheHeldSession) {
    hold(false);
    h.write(other_damage() + "\n");
    // One second short of the 900 set in hold(), so the first read must leave the session held.
    h.clock.advance(std::chrono::seconds{899});
    read();
    EXPECT_EQ(h.hooks->held_completions(), 0);
    // A new line gives the second read something to handle. By then the clock stands exactly on
    // the deadline, which already counts as passed.
    h.append(other_damage() + "\n");
    h.clock.advance(std::chrono::seconds{1});
    read();
    EXPECT_EQ(h.hooks->held_completions(), 1);
}

TEST_F(HeldReturnEdges, AProbeOfAnotherLogIsDroppedWithoutADecision) {
    hold(false);
    h.watcher->lock()->relog_state->lock()->return_probe = ReturnProbe{0, h.dir.path() / "other.txt", 0, 5};
    h.write(other_damage() + "\n");
    read();
    auto relog = h.watcher->lock()->relog_state->snapshot();
    // Only the probe goes. The held session stays for the lines of the log now being read.
    EXPECT_FALSE(relog.return_probe);
    EXPECT_TRUE(relog.held_session);
    EXPECT_EQ(h.hooks->held_completions(), 0);
}

TEST_F(HeldReturnEdges, AProbeWhoseSessionWasCompletedMeanwhileRewindsWithoutADecision) {
    hold(false);
    h.write(zone(2657, 16) + "\n" + other_damage() + "\n");
    auto ctx = h.context();
    // The first line opens the probe and is held back; the poll thread then
    // completes the held session before the next line.
    h.lines.on_line([this, n = 0](WatchContext& c, const SessionLine& line) mutable {
        // The counter lives in the lambda. On the second call the session is removed before the
        // handler runs, and the locks are released at the end of that statement, so the handler
        // can take them again.
        if (++n == 2) h.watcher->lock()->relog_state->lock()->held_session.reset();
        return handle_session_line(c, line);
    });
    ASSERT_TRUE(process_log_lines(ctx, h.log_path(), nullptr).has_value());
    // Back at the zone line that opened the probe, so both lines can still be read as ordinary
    // ones. Staying put would lose them.
    EXPECT_EQ(h.read_position(), 0u);
    EXPECT_FALSE(h.watcher->lock()->relog_state->snapshot().return_probe);
    EXPECT_TRUE(h.shell->events_named("session-resumed").empty());
}

}  // namespace
}  // namespace brindlex::watcher
