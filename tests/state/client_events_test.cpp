/*
 * Pins the exact JSON sent for client events and the wording of session notifications. The first
 * test emits a table of events through a headless shell and compares the recorded payloads as
 * text, so key names, key order and nulls all count. The second checks the function that chooses
 * the notification texts on its own, then the call that shows a notification through the shell.
 */
#include "state/client_events.hpp"

#include <gtest/gtest.h>

#include "platform/headless_shell.hpp"

using namespace brindlex;
using namespace brindlex::app;
using namespace brindlex::app::client_event;

TEST(ClientEvents, EachVariantSerialisesWithItsTagAndFieldsInOrder) {
    struct Case {
        ClientEvent event;
        std::string json;
    };
    // The initialisers are positional with the timestamp first, so reordering a struct's fields
    // breaks these rows. The first row has a timestamp too large for 32 bits and a negative key
    // level, which must keep its sign. The two raid_session_ended rows show that a missing report
    // id is written as null, not left out.
    const Case cases[] = {
        {ChallengeModeStarted{1700000000123, "Ara-Kara, City of Echoes", 2660, -3},
         R"({"type":"challenge_mode_started","timestampMs":1700000000123,"dungeonName":"Ara-Kara, City of Echoes","zoneId":2660,"keyLevel":-3})"},
        {ChallengeModeUploaded{1, "The Stonevault", 12, "r-1", "r-1"},
         R"({"type":"challenge_mode_uploaded","timestampMs":1,"dungeonName":"The Stonevault","keyLevel":12,"s3Key":"r-1","reportId":"r-1"})"},
        {ChallengeModeEnded{2, "The Stonevault", 12, true, 1934567},
         R"({"type":"challenge_mode_ended","timestampMs":2,"dungeonName":"The Stonevault","keyLevel":12,"success":true,"durationMs":1934567})"},
        {RaidSessionStarted{3, "s-1", "Nerub-ar Palace", 2657, false},
         R"({"type":"raid_session_started","timestampMs":3,"sessionId":"s-1","zoneName":"Nerub-ar Palace","zoneId":2657,"isDungeon":false})"},
        {EncounterStarted{4, "Queen Ansurek", 2922, "Mythic", 20},
         R"({"type":"encounter_started","timestampMs":4,"encounterName":"Queen Ansurek","encounterId":2922,"difficulty":"Mythic","groupSize":20})"},
        {EncounterEnded{5, "Queen Ansurek", 2922, false, 412000},
         R"({"type":"encounter_ended","timestampMs":5,"encounterName":"Queen Ansurek","encounterId":2922,"success":false,"durationMs":412000})"},
        {EncounterUploaded{6, 2, "Sikran", "live/s-1/2.gz"},
         R"({"type":"encounter_uploaded","timestampMs":6,"encounterIdx":2,"encounterName":"Sikran","s3Key":"live/s-1/2.gz"})"},
        {RaidSessionEnded{7, "", std::nullopt, 0, "Raid"},
         R"({"type":"raid_session_ended","timestampMs":7,"sessionId":"","finalReportId":null,"encounterCount":0,"zoneName":"Raid"})"},
        {RaidSessionEnded{8, "s-1", "rep-9", 8, "Nerub-ar Palace"},
         R"({"type":"raid_session_ended","timestampMs":8,"sessionId":"s-1","finalReportId":"rep-9","encounterCount":8,"zoneName":"Nerub-ar Palace"})"},
        {PullEnded{9, 4, 7, 35500},
         R"({"type":"pull_ended","timestampMs":9,"pullIndex":4,"enemyCount":7,"durationMs":35500})"},
        {PullUploaded{10, 1, 0, "k"}, R"({"type":"pull_uploaded","timestampMs":10,"pullIndex":1,"encounterIdx":0,"s3Key":"k"})"},
        {LiveSessionReady{11, "s-2", "Dawnbreaker", "dungeon"},
         R"({"type":"live_session_ready","timestampMs":11,"sessionId":"s-2","zoneName":"Dawnbreaker","instanceType":"dungeon"})"},
        {client_event::Error{12, "Upload failed: HTTP 500"}, R"({"type":"error","timestampMs":12,"message":"Upload failed: HTTP 500"})"},
    };
    // Each kind goes out as "brindlex-event" with exactly that payload.
    auto shell = std::make_shared<platform::HeadlessShell>();
    for (const auto& c : cases) ASSERT_TRUE(emit_client_event(shell, c.event));
    auto sent = shell->events_named("brindlex-event");
    // Payloads are matched to cases by position, so the counts must agree before the loop indexes
    // `cases`.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(to_json_compact(sent[i].payload), cases[i].json);
    // Armed only after the payload checks, since each emit above has to succeed.
    shell->fail_operation("emit", "no windows");
    EXPECT_FALSE(emit_client_event(shell, cases[0].event));
    // A null shell has to come back as a failed result, not a crash.
    EXPECT_FALSE(emit_client_event(nullptr, cases[0].event));
}

TEST(ClientEvents, SessionNotificationTexts) {
    struct Case {
        const char* kind;
        int count;
        bool uploaded, announce, notify_success;
        // An empty optional means that no notification is due.
        std::optional<NotificationTexts> expected;
    };
    // An uploaded session gets texts when either `announce` or `notify_success` is set: row one
    // has only the latter, row two only the former, and row four has neither and gets none.
    // Without an upload, the announced raid gets the "session ended" title, while the unannounced
    // dungeon gets nothing even with `notify_success` on. Only a count of 1 takes the singular, so
    // 0 gives "0 encounters".
    const Case cases[] = {
        {"Raid", 1, true, false, true, NotificationTexts{"Raid uploaded", "Nerub-ar Palace - 1 encounter"}},
        {"Raid", 0, true, true, false, NotificationTexts{"Raid uploaded", "Nerub-ar Palace - 0 encounters"}},
        {"Dungeon", 2, true, false, true, NotificationTexts{"Dungeon uploaded", "Nerub-ar Palace - 2 encounters"}},
        {"Raid", 3, true, false, false, std::nullopt},
        {"Raid", 3, false, true, true, NotificationTexts{"Raid session ended", "Nerub-ar Palace - 3 encounters"}},
        {"Dungeon", 3, false, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The streamed inputs identify the failing row, which the loop would otherwise hide.
        EXPECT_EQ(session_notification_texts(c.kind, "Nerub-ar Palace", c.count, c.uploaded, c.announce, c.notify_success),
                  c.expected)
            << c.kind << c.count << c.uploaded << c.announce << c.notify_success;
    }
    auto shell = std::make_shared<platform::HeadlessShell>();
    notify_session_uploaded(shell, "Raid", "Liberation of Undermine", 1, true, true);
    notify_session_uploaded(shell, "Raid", "Liberation of Undermine", 1, false, true);  // not announced: nothing
    // Two calls, one notification: the second differs only in its fifth argument and must add
    // nothing. The assert also guards the index reads below.
    ASSERT_EQ(shell->notifications().size(), 1u);
    EXPECT_EQ(shell->notifications()[0].title, "Raid uploaded");
    EXPECT_EQ(shell->notifications()[0].body, "Liberation of Undermine - 1 encounter");
}
