/*
 * Holds the stored text of recording records to exact reading and writing rules. Most tests take a
 * fixture, change one thing, and pass the text both to deserialize_recording_record, which reads
 * everything, and to read_recording_record_outline, which counts events without returning them.
 * expect_outline_agrees ties the two together, so a rule changed in one reader has to change in
 * the other. Refusals are compared by their full message, which makes wording, member path and
 * position part of what is tested.
 */
#include "replay/recording_record.hpp"

#include <gtest/gtest.h>

#include "replay/failure_receipts.hpp"
#include "replay_test_support.hpp"

namespace brindlex::replay {
namespace {

// The listing's reading of a record agrees with the whole reading: the same
// refusal, or the same record but its events, and their count.
void expect_outline_agrees(std::string_view text) {
    // The whole reading is the reference; the outline is judged against it, so callers may pass
    // broken text without saying which error they expect.
    const auto whole = deserialize_recording_record(text);
    const auto outline = read_recording_record_outline(text);
    // The message is built only on failure, when exactly one reading has an error to show: the
    // outline's if the whole reading succeeded, otherwise the whole reading's. A failure here
    // leaves this helper but not the calling test, which goes on with its next case.
    ASSERT_EQ(outline.has_value(), whole.has_value())
        << (whole ? outline.error().message() : whole.error().message());
    if (!whole) {
        EXPECT_EQ(outline.error().message(), whole.error().message());
        return;
    }
    RecordingRecord without_events = *whole;
    // The outline's record must have an empty event list, so the events are dropped from the copy
    // before comparing. For a record with two events the outline holds none and reports an
    // event_count of 2.
    without_events.events.clear();
    EXPECT_EQ(outline->record, without_events);
    EXPECT_EQ(outline->event_count, whole->events.size());
}

// Hand-made stored files read and write back byte for byte: two-space
// layout, no final line feed, nulls and omissions, lower-case \u00XX,
// integers at both ends of their widths, floats in their shortest form.
TEST(RecordingRecordText, FixturesReadAndWriteBackByteForByte) {
    for (const char* name : {"record-full.json", "record-minimal.json"}) {
        SCOPED_TRACE(name);
        const std::string text = test::read_data(name);
        // Guards the fixture itself: the writer ends without a line feed, so one added by an
        // editor would break the byte comparison below.
        ASSERT_NE(text.back(), '\n');
        auto record = deserialize_recording_record(text);
        ASSERT_TRUE(record.has_value()) << record.error().message();
        expect_outline_agrees(text);
        std::string written;
        write_recording_record(*record, written);
        EXPECT_EQ(written, text);

        // The page form: the same members, compact.
        const std::string page = to_json_compact(recording_record_json(*record));
        // The stored text, parsed and printed compactly, must equal the page form, so the two
        // writers have to agree on members, order and number format.
        EXPECT_EQ(page, to_json_compact(*parse_json_strict(text)));
        EXPECT_EQ(page.find("\n"), std::string::npos);
        // This searches the whole text, strings included, so a fixture string containing a comma
        // and a space would fail it too. The line feed check has no such limit, because JSON
        // escapes line feeds inside strings.
        EXPECT_EQ(page.find(", "), std::string::npos);
    }
    const std::string receipt_text = test::read_data("receipt.json");
    auto receipt = deserialize_capture_failure_receipt(receipt_text);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    // A receipt is written by pretty-printing its JSON value, unlike a record, which
    // write_recording_record writes straight into a string.
    EXPECT_EQ(to_json_pretty(capture_failure_receipt_json(*receipt)), receipt_text);
}

TEST(RecordingRecordText, AFullRecordKeepsEveryMember) {
    auto record = deserialize_recording_record(test::read_data("record-full.json"));
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_TRUE(record->pinned);
    EXPECT_EQ(record->manifest.coverage_note, "began after the key started");
    // The top of the unsigned 64-bit range, which a signed integer or a double could not hold
    // exactly.
    EXPECT_EQ(record->manifest.segments.at(0).byte_length, UINT64_MAX);
    EXPECT_EQ(record->events.at(1).amount, -5);
    ASSERT_TRUE(record->coaching_review.has_value());
    // Compared exactly, without a tolerance: the stored decimal has to parse to the very double
    // that the literal gives.
    EXPECT_EQ(record->coaching_review->exact_comparable_pull_results.at(0).current_value, 2.5e-05);
    EXPECT_EQ(record->coaching_moments.at(1).guide_finding_marker->evidence_row_count, UINT64_MAX);
    EXPECT_EQ(record->coaching_review->findings.at(0).guide_finding_receipt->evidence_rows.size(), 2u);
}

// One table of the stored record's reading rules (the record, its manifest
// and the manifest's nested records, its events), each change made to the
// minimal fixture.
TEST(RecordingRecordText, ReadingRulesOfTheRecordAndItsManifest) {
    // Kept const so that changes cannot pile up: every case starts again from the unchanged
    // fixture.
    const Json base = *parse_json_strict(test::read_data("record-minimal.json"));
    struct Case {
        std::string name;
        // A JSON Pointer into the document, with list positions as numbers:
        // /manifest/segments/0/sha256 is the hash of the first segment. The errors spell the same
        // place as manifest.segments[0].
        std::string pointer;
        std::optional<Json> value;  // none: the member removed
        std::string error;          // empty: read
    };
    // Ends in a slash, so a member name can be appended directly: M + "state" gives
    // /manifest/state.
    const std::string M = "/manifest/";
    // Three kinds of refusal are kept apart. A wrong JSON type is an invalid type, an integer
    // outside the field's range is an invalid value, and an absent required member is a missing
    // field, reported at its parent instead of at itself. Range cases sit one step past the limit:
    // 4294967296 for u32, 2147483648 and -2147483649 for i32. 18446744073709551616 no longer fits
    // any 64-bit integer, so it is parsed as floating point and refused for its type. The
    // fixture's event list is empty, so /events/0 puts in a first event.
    const Case cases[] = {
        // absent optional members take their defaults; null is absent only where allowed
        {"no pinned", "/pinned", std::nullopt, ""},
        {"no moments", "/coachingMoments", std::nullopt, ""},
        {"no review", "/coachingReview", std::nullopt, ""},
        {"null pinned", "/pinned", Json(nullptr), "invalid type: null, expected a boolean at pinned"},
        {"null moments", "/coachingMoments", Json(nullptr), "invalid type: null, expected a sequence at coachingMoments"},
        {"null events", "/events", Json(nullptr), "invalid type: null, expected a sequence at events"},
        {"no events", "/events", std::nullopt, "missing field `events`"},
        {"no manifest", "/manifest", std::nullopt, "missing field `manifest`"},
        {"an unknown member anywhere", "/extra", Json{{"a", Json::array({1, Json::object()})}}, ""},
        {"stored as 1.0", "/storedUtcMs", Json(1.0), "invalid type: floating point `1.0`, expected i64 at storedUtcMs"},
        {"stored as 1e3", "/storedUtcMs", *parse_json_strict("1e3"),
         "invalid type: floating point `1000.0`, expected i64 at storedUtcMs"},
        {"stored beyond i64", "/storedUtcMs", *parse_json_strict("9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64 at storedUtcMs"},
        {"stored as -1", "/storedUtcMs", Json(-1), ""},
        {"stored as a string", "/storedUtcMs", Json("1"), "invalid type: string \"1\", expected i64 at storedUtcMs"},
        // the manifest
        {"schema version -1", M + "schemaVersion", Json(-1),
         "invalid value: integer `-1`, expected u32 at manifest.schemaVersion"},
        {"schema version 1.5", M + "schemaVersion", Json(1.5),
         "invalid type: floating point `1.5`, expected u32 at manifest.schemaVersion"},
        {"schema version 2", M + "schemaVersion", Json(2), ""},
        {"schema version 0", M + "schemaVersion", Json(0), ""},
        {"process id 4294967296", M + "captureTarget/processId", Json(4294967296LL),
         "invalid value: integer `4294967296`, expected u32 at manifest.captureTarget.processId"},
        {"encounter index 2147483648", M + "encounterIdx", Json(2147483648LL),
         "invalid value: integer `2147483648`, expected i32 at manifest.encounterIdx"},
        {"encounter index -2147483649", M + "encounterIdx", Json(-2147483649LL),
         "invalid value: integer `-2147483649`, expected i32 at manifest.encounterIdx"},
        {"encounter index -1", M + "encounterIdx", Json(-1), ""},
        {"byte length 18446744073709551615", M + "byteLength", Json(UINT64_MAX), ""},
        {"byte length 18446744073709551616", M + "byteLength", *parse_json_strict("18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at manifest.byteLength"},
        {"byte length -1", M + "byteLength", Json(-1), "invalid value: integer `-1`, expected u64 at manifest.byteLength"},
        {"no clip scope", M + "clipScope", std::nullopt, ""},
        {"null clip scope", M + "clipScope", Json(nullptr), "invalid type: null, expected a string at manifest.clipScope"},
        {"clip scope Pull", M + "clipScope", Json("Pull"),
         "unknown variant `Pull`, expected `pull` or `run` at manifest.clipScope"},
        {"clip coverage partial", M + "clipCoverage", Json("partial"), ""},
        {"state ReadyLocal", M + "state", Json("ReadyLocal"),
         "unknown variant `ReadyLocal`, expected `ready_local` or `failed_recoverable` at manifest.state"},
        {"protection Protected", M + "protection", Json("Protected"),
         "unknown variant `Protected`, expected `unprotected` or `protected` at manifest.protection"},
        {"correlation by display name", M + "clockAnchor/correlationSource", Json("CombatLogEncounterStart"),
         "unknown variant `CombatLogEncounterStart`, expected one of `combat_log_encounter_start`, "
         "`combat_log_first_damage`, `combat_log_challenge_mode_start`, `helper_claim_wall_clock` at "
         "manifest.clockAnchor.correlationSource"},
        {"correlation by wire text", M + "clockAnchor/correlationSource", Json("combat_log_encounter_start"), ""},
        {"no manual nudge", M + "clockAnchor/manualNudgeMs", std::nullopt, ""},
        {"no segments", M + "segments", std::nullopt, "missing field `segments` at manifest"},
        {"empty segments", M + "segments", Json::array(), ""},
        {"segment without file duration and finalized flag", M + "segments/0",
         Json{{"filePath", "/v.mp4"}, {"clipOffsetMs", 0}, {"clipStartInFileMs", 0}, {"durationMs", 1},
              {"byteLength", 1}, {"sha256", ""}},
         ""},
        {"segment without sha256", M + "segments/0/sha256", std::nullopt, "missing field `sha256` at manifest.segments[0]"},
        {"unknown object in media", M + "media/profile", Json{{"x", Json::array()}}, ""},
        {"null media", M + "media", Json(nullptr), "invalid type: null, expected struct MediaProfile at manifest.media"},
        {"null session", M + "sessionId", Json(nullptr), ""},
        {"no session", M + "sessionId", std::nullopt, ""},
        {"numeric session", M + "sessionId", Json(5), "invalid type: integer `5`, expected a string at manifest.sessionId"},
        {"null coverage note", M + "coverageNote", Json(nullptr), ""},
        {"no device", M + "deviceId", std::nullopt, "missing field `deviceId` at manifest"},
        // events
        {"an event without severity", "/events/0",
         Json{{"fightTimeMs", 1}, {"eventType", "UNIT_DIED"}, {"source", ""}, {"target", ""}, {"spell", ""}},
         "missing field `severity` at events[0]"},
        {"an event without spell", "/events/0",
         Json{{"fightTimeMs", 1}, {"eventType", "UNIT_DIED"}, {"source", ""}, {"target", ""}, {"severity", "x"}},
         "missing field `spell` at events[0]"},
        {"an event with null ids and an unknown key", "/events/0",
         Json{{"fightTimeMs", -1}, {"eventType", "UNIT_DIED"}, {"source", ""}, {"target", ""}, {"spell", ""},
              {"severity", "any text"}, {"spellId", nullptr}, {"sourceIsPlayer", nullptr}, {"zone", 3}},
         ""},
        {"an event with a string spell id", "/events/0",
         Json{{"fightTimeMs", 1}, {"eventType", "X"}, {"source", ""}, {"target", ""}, {"spell", ""}, {"severity", "x"},
              {"spellId", "5"}},
         "invalid type: string \"5\", expected i64 at events[0].spellId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change is made on the parsed document, which is then printed again, so a case tests
        // a value and not its spelling. Odd spellings such as 01 or -0 need raw text and are tried
        // in the listing test further down.
        const std::string text = to_json_pretty(test::with_member(base, c.pointer, c.value));
        // An empty error means that the text must be read successfully.
        test::expect_outcome(deserialize_recording_record(text), c.error);
        expect_outline_agrees(text);
    }
}

TEST(RecordingRecordText, DefaultsAreWrittenBackAndUnknownKeysAreGone) {
    // Nine members are removed in all, and the same nine are looked for in the written text below.
    Json doc = *parse_json_strict(test::read_data("record-minimal.json"));
    doc.erase("pinned");
    doc.erase("coachingMoments");
    doc.erase("coachingReview");
    doc["manifest"].erase("clipScope");
    doc["manifest"].erase("clipCoverage");
    doc["manifest"].erase("recoverableError");
    doc["manifest"]["clockAnchor"].erase("manualNudgeMs");
    doc["manifest"]["segments"][0].erase("fileDurationMs");
    doc["manifest"]["segments"][0].erase("fileFinalized");
    // Unknown members are accepted on reading but have no place in the record, so writing cannot
    // bring them back.
    doc["manifest"]["captureTarget"]["unknown"] = "dropped";
    auto record = deserialize_recording_record(to_json_compact(doc));
    ASSERT_TRUE(record.has_value()) << record.error().message();
    // Absent clip members fall back to a complete clip of a pull, not to an error or an unset
    // value.
    EXPECT_EQ(record->manifest.clip_scope, capture::ClipScope::Pull);
    EXPECT_EQ(record->manifest.clip_coverage, capture::ClipCoverage::Complete);
    EXPECT_EQ(record->manifest.segments.at(0).file_duration_ms, 0);
    EXPECT_FALSE(record->manifest.segments.at(0).file_finalized);
    std::string written;
    write_recording_record(*record, written);
    // The patterns have a space after the colon because the stored layout is pretty-printed,
    // although the input here was compact.
    for (const char* member : {"\"pinned\": false", "\"coachingMoments\": []", "\"coachingReview\": null",
                               "\"clipScope\": \"pull\"", "\"clipCoverage\": \"complete\"", "\"manualNudgeMs\": 0",
                               "\"fileDurationMs\": 0", "\"fileFinalized\": false", "\"recoverableError\": null"}) {
        EXPECT_NE(written.find(member), std::string::npos) << member;
    }
    // An unset coverage note is left out altogether, while an unset recoverable error is written
    // as null.
    EXPECT_EQ(written.find("coverageNote"), std::string::npos);
    EXPECT_EQ(written.find("unknown"), std::string::npos);
}

TEST(RecordingRecordText, TheDocumentAroundTheRecord) {
    const std::string text = test::read_data("record-minimal.json");
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {text + "\n", ""},
        {" \t\r\n" + text + "\r\n ", ""},
        {text + "x", "trailing characters at line 77 column 2"},
        {text + "{}", "trailing characters at line 77 column 2"},
        {text.substr(0, text.size() - 1), "EOF while parsing an object at line 77 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected struct RecordingRecord"},
        {"[" + text + "]", "invalid type: sequence, expected struct RecordingRecord"},
        {R"({"manifest":{},"manifest":{}})", "duplicate field `manifest`"},
    };
    for (const auto& c : cases) {
        // Cut short because most cases carry the whole record text.
        SCOPED_TRACE(c.text.substr(0, 40));
        test::expect_outcome(deserialize_recording_record(c.text), c.error);
        expect_outline_agrees(c.text);
    }
}

// The listing checks and counts a record's events without reading them into
// the record: whatever the text holds, it takes what the whole reading
// takes and refuses what it refuses, with its error.
TEST(RecordingRecordText, TheListingReadsEventsAsTheWholeReadingDoes) {
    // Kept as text and edited as text, since going through a JSON value would lose the spellings,
    // repeated keys and broken syntax tried here.
    const std::string base = test::read_data("record-minimal.json");
    const std::string empty_events = "\"events\": []";
    // The helper below replaces exactly this text, so a fixture with events in it, or with another
    // layout, has to stop the test here.
    ASSERT_NE(base.find(empty_events), std::string::npos);
    const auto with_events = [&](const std::string& events) {
        std::string text = base;
        text.replace(text.find(empty_events), empty_events.size(), "\"events\": " + events);
        return text;
    };
    // Holds the six required members. Further members go in just before the closing brace, so the
    // argument has to bring its own leading comma; passing a lone comma makes the trailing-comma
    // case.
    const auto event = [](const std::string& members) {
        return R"({"fightTimeMs": -1000, "eventType": "SPELL_CAST_SUCCESS", "source": "Aelwen-Draenor", )"
               R"("target": "Ulgrax", "spell": "Judgment", "severity": "minor")" +
               members + "}";
    };
    const auto one = [&](const std::string& members) { return "[" + event(members) + "]"; };
    // Places the given text unquoted where the number belongs, so malformed numbers such as 01 or
    // a bare minus sign reach the readers unchanged.
    const auto timed = [](const std::string& time) {
        return R"([{"fightTimeMs": )" + time +
               R"(, "eventType": "X", "source": "", "target": "", "spell": "", "severity": "x"}])";
    };
    // 130 arrays inside each other, each one closed, so nothing but the depth could make a reader
    // refuse it.
    const std::string nested = std::string(130, '[') + std::string(130, ']');
    const std::string cases[] = {
        "[]",
        one(""),
        "[" + event(R"(, "sourceGuid": "Player-1", "sourceIsPlayer": true, "targetGuid": null, )"
                    R"("targetIsPlayer": false, "spellId": 20271, "amount": -5)") +
            ",\n\t\r " + event(R"(, "spellId": null, "amount": null, "sourceIsPlayer": null)") + "]",
        R"([{"severity":"x","spell":"","target":"","source":"","eventType":"X","fightTimeMs":0}])",
        // strings
        one(R"(, "sourceGuid": "A\"b\\c\/d\b\f\n\r\t\u00e9\uD83D\ude00\u0000 ÿ 日本")"),
        one(", \"sourceGuid\": \"a\tb\""),
        one(", \"sourceGuid\": \"a\x01b\""),
        one(R"(, "sourceGuid": "\ud83d")"),
        one(R"(, "sourceGuid": "\ude00")"),
        one(R"(, "sourceGuid": "\ud83d\u0041")"),
        one(R"(, "sourceGuid": "\x41")"),
        one(R"(, "sourceGuid": "\u12G4")"),
        one(R"(, "sourceGuid": "unterminated)"),
        // keys
        one(R"(, "zone": {"a": [1, 2.5e3, "x", null, true]})"),
        one(R"(, "zone": {"a": 1, "a": 2})"),
        one(R"(, "zone": )" + nested),
        one(R"(, "sev\u0065rity2": 1)"),
        R"([{"fightTimeMs": 0, "eventType": "X", "source": "", "target": "", "spell": "", "sev\u0065rity": "x"}])",
        one(R"(, "source": "again")"),
        one(R"(, "spellId": 1, "spellId": 2)"),
        R"([{"fightTimeMs": 0, "eventType": "X", "source": "", "target": "", "spell": ""}])",
        "[{}]",
        // numbers and literals
        timed("-0"),
        timed("01"),
        timed("1.0"),
        timed("1e2"),
        timed("-"),
        timed("-9223372036854775808"),
        timed("9223372036854775807"),
        timed("9223372036854775808"),
        timed("18446744073709551616"),
        timed("99999999999999999999999"),
        one(R"(, "sourceIsPlayer": tru)"),
        one(R"(, "sourceIsPlayer": 1)"),
        one(R"(, "spellId": "5")"),
        one(R"(, "amount": 1.5)"),
        one(R"(, "spellId": nul)"),
        // the list
        "[" + event("") + ",]",
        "[" + event(",") + "]",
        "[" + event("") + " " + event("") + "]",
        "null",
        "{}",
        "[" + event("") + "",
    };
    for (const auto& events : cases) {
        SCOPED_TRACE(events.substr(0, 80));
        expect_outline_agrees(with_events(events));
    }
    // A manifest's segments, read by the scanner as well.
    const std::string segments_key = "\"segments\": [";
    ASSERT_NE(base.find(segments_key), std::string::npos);
    const auto with_segment = [&](const std::string& segment) {
        std::string text = base;
        // The added comma relies on the fixture already having a segment to follow the new one;
        // with an empty list it would be a trailing comma.
        text.insert(text.find(segments_key) + segments_key.size(), segment + ",");
        return text;
    };
    // Gives the required members only. The file duration and the finalized flag may be absent, so
    // cases add them through the argument, again with a leading comma.
    const auto segment = [](const std::string& members) {
        return R"({"filePath": "/v/a.mp4", "clipOffsetMs": 0, "clipStartInFileMs": 0, "durationMs": 1000, )"
               R"("byteLength": 5, "sha256": "aa")" + members + "}";
    };
    for (const std::string& text :
         {with_segment(segment("")), with_segment(segment(R"(, "fileDurationMs": 1000, "fileFinalized": false)")),
          with_segment(segment(R"(, "filePath": "/v/b.mp4")")), with_segment(segment(R"(, "zone": 1)")),
          with_segment(segment(R"(, "file\u0046inalized": true)")), with_segment(segment(R"(, "fileFinalized": null)")),
          with_segment(segment(R"(, "fileDurationMs": 1.5)")), with_segment(segment(R"(, "fileDurationMs": null)")),
          with_segment(R"({"filePath": "/v/\u00e9\"\\.mp4", "clipOffsetMs": 0, "clipStartInFileMs": 0, "durationMs": 1, )"
                       R"("byteLength": 18446744073709551616, "sha256": ""})"),
          with_segment(R"({"filePath": "/v/a.mp4", "clipOffsetMs": 0, "clipStartInFileMs": 0, "durationMs": 1, )"
                       R"("byteLength": -1, "sha256": ""})"),
          with_segment(R"({"filePath": "/v/a.mp4", "clipOffsetMs": 0, "durationMs": 1, "byteLength": 1, "sha256": ""})"),
          with_segment("null"), with_segment("[]")}) {
        // Starts at the segment list, because the text before it is the same in each case.
        SCOPED_TRACE(text.substr(text.find(segments_key), 160));
        expect_outline_agrees(text);
    }
    std::string twice = base;
    // Puts an empty list ahead of the fixture's own, so the manifest names segments twice although
    // each list is well formed by itself.
    twice.insert(twice.find(segments_key), "\"segments\": [],\n    ");
    expect_outline_agrees(twice);

    // Around the events: members the quick reading leaves to the whole one.
    for (const std::string& text :
         {base, "\xEF\xBB\xBF" + base, base + " \n", base + "\n\n x", base.substr(0, base.size() - 1) + ",\"a\": 1}",
          base.substr(0, base.size() - 1) + R"(,"a": {"b": 1, "b": 2}})",
          base.substr(0, base.size() - 1) + ",\"a\": " + nested + "}", base.substr(0, base.size() - 1) + R"(,"pinned": true})",
          base.substr(0, base.size() - 1) + R"(,"events": []})"}) {
        // These texts differ mostly at the end, so the trace shows the last 40 characters; the one
        // with a byte order mark in front has the same tail as the plain fixture. Several cut off
        // the closing brace to append another member and close the object again.
        SCOPED_TRACE(text.substr(text.size() - 40));
        // Repeated pinned and events members, or a stray x, come after everything the outline
        // needs, so it cannot settle its answer before the end of the text.
        expect_outline_agrees(text);
    }
}

}  // namespace
}  // namespace brindlex::replay
