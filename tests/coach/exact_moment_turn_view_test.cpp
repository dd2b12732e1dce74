/*
 * Starts from a sent turn that passes, changes one thing at a time, and compares the exact
 * sentence the check gives back, where an empty sentence means accepted. The first two tests send
 * JSON through read_view and validate_turn_view, against a record and a preparation that the
 * fixture builds anew for each test. The third looks up a focus candidate among the findings in
 * the record's coaching review, and the last writes read views back to JSON. Where a changed view
 * breaks several rules at once, the expected sentence also fixes which rule is applied first.
 */
#include "coach/exact_moment_turn_view.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "exact_moment_test_support.hpp"

namespace brindlex::coach {
namespace {

// The checks compare this text as spelled: the same digits in upper case count as another turn,
// and the same text in braces is refused as not canonical.
const std::string kExactMomentTurnViewTurn = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A failed read is recorded without stopping the test, so the caller still gets a view, perhaps
// only partly filled. A case that expects a sentence from validation must therefore still be
// readable as a view.
ExactMomentCoachTurnView read_view(const Json& json) {
    ExactMomentCoachTurnView view;
    const Status read = read_value(json, view, json_record::Path{});
    EXPECT_TRUE(read) << read.error().message();
    return view;
}

std::string evidence_id(std::int64_t ordinal) { return "event:" + std::to_string(ordinal); }

// The citation identity is built from the ordinal, so the two agree: evidence(41) carries
// "event:41". Cases that need them to disagree overwrite citationId afterwards. The default time
// lies inside the fight, which leaves the ordinal as the only thing under test when just that is
// given.
Json evidence(std::int64_t ordinal, std::int64_t fight_time = 4'800, std::string label = "Taunt") {
    return Json{{"citationId", evidence_id(ordinal)},
                {"eventOrdinal", ordinal},
                {"fightTimeMs", fight_time},
                {"label", std::move(label)}};
}

Json statement(std::vector<std::string> ids, std::string text = "It happened.") {
    return Json{{"text", std::move(text)}, {"citationIds", std::move(ids)}};
}

using Change = std::function<void(Json&)>;
// Sets the member at the JSON pointer `pointer`.
Change set(std::string pointer, Json value) {
    // The pointer and the value are captured by value because the change runs long after set has
    // returned. The lambda is not mutable, so it assigns a copy of the value and can be run again.
    return [pointer = std::move(pointer), value = std::move(value)](Json& v) { v[Json::json_pointer(pointer)] = value; };
}

// One change of a sent view (or answer) and the check's sentence (empty:
// accepted).
struct Case {
    const char* name;
    Change change;
    std::string error;
};

// The same sentence is expected for the anchor, for an evidence item and for a focus candidate
// whose time falls at the end of the fight.
const std::string kWindow =
    "Choose a timestamp inside the captured pre-pull or fight; post-pull video is not log evidence for this turn.";

class TurnViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The preparation takes its manifest from this record, so the record has to be built
        // first. The values given here are the ones a sent view is compared with; -10'000 is the
        // start of the pre-pull, and evidence at exactly that time is accepted.
        record = test::moment_record("/videos", false);
        prepared = PreparedExactMomentTurn{kExactMomentTurnViewTurn,       "pull-7", record.manifest,           test::kSession, 7,
                                           test::kAskedMoment, -10'000, std::string(test::kActor), test::kQuestion, {}};
    }
    // The check of `json` as the view of the expected turn.
    std::string check(const Json& json, const std::string& expected = kExactMomentTurnViewTurn, bool with_prepared = true) {
        const Status valid = validate_turn_view(read_view(json), record, expected,
                                                with_prepared ? std::optional(prepared) : std::nullopt);
        return valid ? "" : valid.error().message();
    }

    replay::RecordingRecord record;
    PreparedExactMomentTurn prepared;
};

TEST_F(TurnViewTest, TheViewMustBeTheTurnAskedAbout) {
    // Expected when the status does not fit what comes with it: completed without an answer,
    // queued with an error, failed without an error, or failed with both.
    const std::string kContradictory = "Coach returned a contradictory exact-turn state.";
    // Expected when a view is well formed by itself but differs from the preparation in question,
    // moment, actor or manifest.
    const std::string kChanged = "This exact turn changed identity while it was in progress.";
    // A view's own form is judged before it is compared with the preparation: a question of 361
    // bytes also differs from the prepared one, yet the length sentence is expected. Timestamps
    // must end in a capital Z, so "+00:00" is refused although it names the same instant. The long
    // creation time has 20 + 61 + 1 = 82 bytes and gets the text sentence, not the date one. The
    // question is compared without trimming, so one leading blank makes it another question.
    const Case cases[] = {
        {"AsSent", [](Json&) {}, ""},
        {"SchemaTwo", set("/schemaVersion", 2), "Coach returned an unsupported exact-turn schema."},
        {"UpperCaseTurnId", set("/clientTurnId", "67E55044-10B1-426F-9247-BB680E5FE0C8"),
         "Coach returned a different turn than the one requested."},
        {"AnotherSession", set("/sessionId", "live-8f3b"), "Coach returned evidence for a different pull."},
        {"AnotherEncounter", set("/encounterIdx", 8), "Coach returned evidence for a different pull."},
        {"QuestionTooLong", set("/question", std::string(361, 'q')),
         "This Vuruv Uzadez Ivira question must fit in 360 UTF-8 bytes."},
        {"QuestionOnTwoLines", set("/question", "Why\nhere?"), "This Vuruv Uzadez Ivira question is invalid."},
        {"UnsafeActor", set("/anchor/actorGuid", "Creature_0"), "The selected actor has no safe combat-log identity."},
        {"MomentInTheHole", set("/anchor/fightTimeMs", 25'000),
         "That timestamp sits in a capture hole; pick a frame that actually exists."},
        {"MomentAtTheFightEnd", set("/anchor/fightTimeMs", 42'000), kWindow},
        {"CreatedWithAnOffset", set("/createdUtc", "2025-06-01T18:04:05+00:00"),
         "Coach returned an invalid creation timestamp."},
        {"UpdatedWithLowerCaseZ", set("/updatedUtc", "2025-06-01T18:04:06z"),
         "Coach returned an invalid update timestamp."},
        {"UpdatedWithABlankAfterZ", set("/updatedUtc", "2025-06-01T18:04:06Z "),
         "Coach returned an invalid update timestamp."},
        {"LeapSecond", set("/updatedUtc", "2016-12-31T23:59:60Z"), "Coach returned an invalid update timestamp."},
        {"NotADate", set("/createdUtc", "yesterday"), "Coach returned an invalid creation timestamp."},
        {"CreatedOver80Bytes", set("/createdUtc", "2025-06-01T18:04:05." + std::string(61, '1') + "Z"),
         "This Vuruv Uzadez Ivira creation timestamp is invalid."},
        {"OtherSeparatorsAndFraction",
         [](Json& v) {
             // A lower-case t or a blank may stand between date and time. Both texts name the same
             // nanosecond, and an update at the very moment of creation is allowed.
             v["createdUtc"] = "2025-06-01t18:04:05.000000001Z";
             v["updatedUtc"] = "2025-06-01 18:04:05.000000001Z";
         },
         ""},
        {"UpdatedAtCreation", set("/updatedUtc", test::kCreatedUtc), ""},
        {"UpdatedAMillisecondBefore", set("/updatedUtc", "2025-06-01T18:04:04.999Z"),
         "Coach returned an update before this exact turn was created."},
        {"UpdatedANanosecondBefore",
         [](Json& v) {
             // The two times differ only in the ninth decimal, 2 against 1. A comparison cut to
             // milliseconds would see them as equal and accept the view.
             v["createdUtc"] = "2025-06-01T18:04:05.000000002Z";
             v["updatedUtc"] = "2025-06-01T18:04:05.000000001Z";
         },
         "Coach returned an update before this exact turn was created."},
        {"AnotherQuestion", set("/question", "Why did the healer die?"), kChanged},
        {"QuestionWithBlanksAround", set("/question", std::string(" ") + test::kQuestion), kChanged},
        {"AnotherMoment", set("/anchor/fightTimeMs", 5'001), kChanged},
        {"NoActor", set("/anchor/actorGuid", nullptr), kChanged},
        {"CompletedWithoutAnswer", set("/status", "completed"), kContradictory},
        {"QueuedWithAnError",
         set("/error", Json{{"code", "X"}, {"message", "M."}, {"retryable", false}}), kContradictory},
        {"FailedWithBoth",
         [](Json& v) {
             // The whole view is replaced, because a failed turn already carries its error; adding
             // an answer then gives it both.
             v = test::turn_view(kExactMomentTurnViewTurn, "failed");
             v["answer"] = test::completed_answer();
         },
         kContradictory},
        {"FailedWithoutError", set("/status", "failed"), kContradictory},
        {"Failed", [](Json& v) { v = test::turn_view(kExactMomentTurnViewTurn, "failed"); }, ""},
        {"EvidenceUnavailable", [](Json& v) { v = test::turn_view(kExactMomentTurnViewTurn, "evidenceUnavailable"); }, ""},
        {"DispatchUnresolved", [](Json& v) { v = test::turn_view(kExactMomentTurnViewTurn, "dispatchUnresolved"); }, ""},
        {"ErrorCode97Bytes",
         [](Json& v) {
             v = test::turn_view(kExactMomentTurnViewTurn, "failed");
             v["error"]["code"] = std::string(97, 'E');
         },
         "This Vuruv Uzadez Ivira error code is invalid."},
        {"ErrorMessageOnTwoLines",
         [](Json& v) {
             v = test::turn_view(kExactMomentTurnViewTurn, "failed");
             v["error"]["message"] = "One.\nTwo.";
         },
         "This Vuruv Uzadez Ivira error message is invalid."},
        {"ErrorMessage800Bytes",
         [](Json& v) {
             v = test::turn_view(kExactMomentTurnViewTurn, "failed");
             v["error"]["message"] = std::string(800, 'm');
         },
         ""},
        {"Completed", [](Json& v) { v = test::turn_view(kExactMomentTurnViewTurn, "completed"); }, ""},
    };
    // Each case starts from a newly built view, so no change reaches the next case.
    for (const auto& c : cases) {
        Json v = test::turn_view(kExactMomentTurnViewTurn);
        c.change(v);
        EXPECT_EQ(check(v), c.error) << c.name;
    }
    // These statuses belong to a turn still under way, and each must be accepted just as the
    // helper builds it.
    for (const char* status : {"resolving", "evidenceReady", "dispatching", "queued", "processing"}) {
        EXPECT_EQ(check(test::turn_view(kExactMomentTurnViewTurn, status)), "") << status;
    }
    // The expected identity is checked first; without a preparation nothing
    // is compared with one.
    EXPECT_EQ(check(test::turn_view(kExactMomentTurnViewTurn), "{" + kExactMomentTurnViewTurn + "}"), "This Vuruv Uzadez Ivira turn identity is not canonical.");
    Json other = test::turn_view(kExactMomentTurnViewTurn);
    // The same question is refused with the changed-identity sentence in the table above; here it
    // passes only because no preparation is given.
    other["question"] = "Why did the healer die?";
    EXPECT_EQ(check(other, kExactMomentTurnViewTurn, false), "");
    // A preparation of another manifest is another turn.
    prepared.manifest.segments[1].sha256 = std::string(64, 'b');
    EXPECT_EQ(check(test::turn_view(kExactMomentTurnViewTurn)), kChanged);
}

TEST_F(TurnViewTest, ACompletedAnswerCitesOnlyExactEvents) {
    // Ordinals run upwards from 40, so items(8) gives 40 to 47. Event 41 must be among them,
    // because the unchanged statement cites it and would otherwise fail as an unknown citation.
    auto items = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) list.push_back(evidence(40 + i));
        return list;
    };
    auto statements = [](int n) {
        Json list = Json::array();
        // The statements all cite the same event, which is allowed; a repeat is refused only
        // within one statement's list.
        for (int i = 0; i < n; ++i) list.push_back(statement({"event:41"}));
        return list;
    };
    const std::string kCitation = "Coach returned an invalid exact-event citation identity.";
    const std::string kUnknown = "Coach returned a factual statement with an unknown citation.";
    // Covers a statement with no citations as well as one with too many.
    const std::string kUncited = "Coach returned a factual statement without exact citations.";
    // Many cases come in pairs on both sides of a limit, such as a headline of 96 and 97 bytes.
    // The highest ordinal is 2^53 - 1, up to which a double holds every integer exactly. A
    // citation must match its ordinal's plain spelling, so "event:+41" and "event:041" fail though
    // both read as 41. Evidence at 25'000 is accepted, while a turn's own moment there is refused
    // as lying in a capture hole. Line breaks are allowed in the action, here 600 + 2 + 598 = 1200
    // bytes, but not in the title.
    const Case cases[] = {
        {"AsSent", [](Json&) {}, ""},
        {"SchemaTwo", set("/schemaVersion", 2), "Coach returned an unsupported exact-answer schema."},
        {"Headline96", set("/headline", std::string(96, 'h')), ""},
        {"Headline97", set("/headline", std::string(97, 'h')), "This Vuruv Uzadez Ivira answer headline is invalid."},
        {"HeadlineOnTwoLines", set("/headline", "One\nTwo"), "This Vuruv Uzadez Ivira answer headline is invalid."},
        {"NextPull320", set("/nextPull", std::string(320, 'n')), ""},
        {"NextPull321", set("/nextPull", std::string(321, 'n')), "This Vuruv Uzadez Ivira next-pull action is invalid."},
        {"NoStatements", set("/whatHappened", Json::array()), "Coach returned an invalid What happened section."},
        {"FourStatements", set("/whatHappened", statements(4)), ""},
        {"FiveStatements", set("/whatHappened", statements(5)), "Coach returned an invalid What happened section."},
        {"NoEvidence", set("/evidence", Json::array()), "Coach returned an invalid evidence set."},
        {"EightItems", set("/evidence", items(8)), ""},
        {"NineItems", set("/evidence", items(9)), "Coach returned an invalid evidence set."},
        {"LowestOrdinal", set("/evidence", Json::array({evidence(41), evidence(-100'000)})), ""},
        {"BelowTheLowest", set("/evidence", Json::array({evidence(41), evidence(-100'001)})), kCitation},
        {"HighestOrdinal", set("/evidence", Json::array({evidence(41), evidence(9'007'199'254'740'991)})), ""},
        {"AboveTheHighest", set("/evidence", Json::array({evidence(41), evidence(9'007'199'254'740'992)})), kCitation},
        {"PlusSign", set("/evidence/0/citationId", "event:+41"), kCitation},
        {"LeadingZero", set("/evidence/0/citationId", "event:041"), kCitation},
        {"OtherPrefix", set("/evidence/0/citationId", "Event:41"), kCitation},
        {"SameOrdinalTwice", set("/evidence", Json::array({evidence(41), evidence(41, 5'000)})),
         "Coach returned duplicate exact-event citations."},
        {"FirstPrePullMillisecond", set("/evidence/0/fightTimeMs", -10'000), ""},
        {"InTheHoleIsStillInTheFight", set("/evidence/0/fightTimeMs", 25'000), ""},
        {"AtTheFightEnd", set("/evidence/0/fightTimeMs", 42'000), kWindow},
        {"Label120", set("/evidence/0/label", std::string(120, 'l')), ""},
        {"Label121", set("/evidence/0/label", std::string(121, 'l')), "This Vuruv Uzadez Ivira evidence label is invalid."},
        {"Statement321", set("/whatHappened/0/text", std::string(321, 's')),
         "This Vuruv Uzadez Ivira factual statement is invalid."},
        {"StatementWithoutCitations", set("/whatHappened/0/citationIds", Json::array()), kUncited},
        {"StatementWithNineCitations",
         [](Json& a) {
             // An evidence set holds at most eight items, so nine citations cannot all be
             // different.
             a["evidence"] = Json::array();
             for (int i = 0; i < 8; ++i) a["evidence"].push_back(evidence(40 + i));
             a["whatHappened"][0]["citationIds"] = Json::array();
             for (int i = 0; i < 8; ++i) a["whatHappened"][0]["citationIds"].push_back(evidence_id(40 + i));
             // The ninth citation repeats event 40. A repeat alone gives the unknown-citation
             // sentence, so expecting the other one shows that the count is checked before the
             // identities.
             a["whatHappened"][0]["citationIds"].push_back("event:40");
         },
         kUncited},
        {"CitedTwice", set("/whatHappened/0/citationIds", Json::array({"event:41", "event:41"})), kUnknown},
        {"CitingNothingKnown", set("/whatHappened/0/citationIds", Json::array({"event:42"})), kUnknown},
        {"EvidenceLeftUncited", set("/evidence", Json::array({evidence(41), evidence(42)})), ""},
        {"NoCandidate", set("/focusCandidate", nullptr), ""},
        {"TrackingKey241", set("/focusCandidate/trackingKey", std::string(241, 'k')),
         "This Vuruv Uzadez Ivira focus tracking identity is invalid."},
        {"TitleOnTwoLines", set("/focusCandidate/title", "Keep\nrolling"),
         "This Vuruv Uzadez Ivira focus title is invalid."},
        {"ActionOf1200BytesOnLines",
         set("/focusCandidate/action", std::string(600, 'a') + "\r\n" + std::string(598, 'b')), ""},
        {"Action1201", set("/focusCandidate/action", std::string(1201, 'a')),
         "This Vuruv Uzadez Ivira focus action is invalid."},
        {"CriterionWithATab", set("/focusCandidate/successCriterion", "Cast\tsooner"), ""},
        {"CriterionWithAControl", set("/focusCandidate/successCriterion", "Cast\x01sooner"),
         "This Vuruv Uzadez Ivira focus success criterion is invalid."},
        {"CandidateAtTheFightEnd", set("/focusCandidate/evidenceFightTimeMs", 42'000), kWindow},
    };
    for (const auto& c : cases) {
        Json view = test::turn_view(kExactMomentTurnViewTurn, "completed");
        c.change(view["answer"]);
        EXPECT_EQ(check(view), c.error) << c.name;
    }
}

TEST_F(TurnViewTest, AFocusCandidateMapsToExactlyOneFinding) {
    // The candidate matches the record's unchanged finding by tracking key and moment, 12'000 ms
    // as the expected request shows. Its title plays no part in the cases below.
    const ExactMomentCoachFocusCandidate candidate{test::kKey, test::kFindingMoment, "Keep Judgment rolling",
                                                   std::nullopt, std::nullopt};
    // One sentence serves both for no match and for more than one.
    const std::string kNoMatch = "This answer does not map to one unique local typed coaching finding.";
    using ReviewChange = std::function<void(replay::CoachingReview&)>;
    struct Row {
        const char* name;
        ReviewChange change;
        std::string error;
    };
    // Adds a copy of the first finding with its own key and a single moment. The inner lambda
    // captures by value because it outlives this call.
    auto second = [](std::optional<std::string> key, std::int64_t moment) -> ReviewChange {
        return [=](replay::CoachingReview& r) {
            replay::CoachingReviewFinding f = r.findings[0];
            f.tracking_key = key;
            f.evidence_moments = {{moment, std::nullopt, "Again"}};
            r.findings.push_back(f);
        };
    };
    // A match needs the exact key and the exact millisecond: a trailing blank in the key or a
    // shift of 1 ms loses it. Moments are counted, not just findings, so one finding that lists
    // the moment twice is already ambiguous. A second finding with the same key at 30'000 does no
    // harm, and the moment may stand anywhere in the finding's list.
    const Row cases[] = {
        {"OneFinding", [](auto&) {}, ""},
        {"TheFindingsSecondMoment",
         [](auto& r) { r.findings[0].evidence_moments.insert(r.findings[0].evidence_moments.begin(), {1'000, std::nullopt, "First"}); },
         ""},
        {"AnotherFindingElsewhere", second(test::kKey, 30'000), ""},
        {"TwoFindingsAtTheMoment", second(test::kKey, test::kFindingMoment), kNoMatch},
        {"TheMomentListedTwice",
         [](auto& r) { r.findings[0].evidence_moments.push_back(r.findings[0].evidence_moments[0]); }, kNoMatch},
        {"AFindingWithoutKey", [](auto& r) { r.findings[0].tracking_key.reset(); }, kNoMatch},
        {"AnotherKey", [](auto& r) { r.findings[0].tracking_key = "cast-gap:judgment "; }, kNoMatch},
        {"AnotherMoment", [](auto& r) { r.findings[0].evidence_moments[0].fight_time_ms += 1; }, kNoMatch},
        {"NoFindings", [](auto& r) { r.findings.clear(); }, kNoMatch},
    };
    for (const auto& c : cases) {
        replay::RecordingRecord r = record;
        c.change(*r.coaching_review);
        const auto mapped = map_focus_candidate_to_finding(r, candidate);
        if (c.error.empty()) {
            // The assertion ends the test before the result is dereferenced, which would be
            // invalid if the mapping had failed. The branch below guards reading the error in the
            // same way.
            ASSERT_TRUE(mapped) << c.name << ": " << mapped.error().message();
            EXPECT_EQ(to_json_compact(coach_focus_request_json(*mapped)),
                      R"({"schemaVersion":1,"recordingId":"pull-7","trackingKey":"cast-gap:judgment","fightTimeMs":12000})")
                << c.name;
        } else {
            ASSERT_FALSE(mapped) << c.name;
            EXPECT_EQ(mapped.error().message(), c.error) << c.name;
        }
    }
    // A record without any review gets its own sentence, unlike a review whose list of findings is
    // empty.
    record.coaching_review.reset();
    EXPECT_EQ(map_focus_candidate_to_finding(record, candidate).error().message(),
              "This replay has no local typed coaching finding for that focus.");
}

TEST(TurnViewJson, ThePageReceivesTheTextsAsSentAndNullsForNone) {
    // The last argument leaves the turn without an actor, which must come out as a null actorGuid.
    Json sent = test::turn_view(kExactMomentTurnViewTurn, "completed", std::nullopt);
    sent["answer"]["headline"] = "  Aggro slipped  ";
    // A member that is left out reads as no value and is written as null, just like the success
    // criterion.
    sent["answer"]["focusCandidate"].erase("action");
    const ExactMomentCoachTurnView view = read_view(sent);
    // Comparing the compact text fixes the order of the members as well as their values, and the
    // blanks around the headline must survive both reading and writing.
    EXPECT_EQ(to_json_compact(write_turn_view_json(view)),
              R"({"schemaVersion":1,"clientTurnId":")" + kExactMomentTurnViewTurn +
                  R"(","sessionId":"live-8f3a","encounterIdx":7,"status":"completed",)"
                  R"("question":"Why did the tank drop aggro here?","anchor":{"fightTimeMs":5000,"actorGuid":null},)"
                  R"("answer":{"schemaVersion":1,"headline":"  Aggro slipped  ",)"
                  R"("whatHappened":[{"text":"The boss turned to the healer.","citationIds":["event:41"]}],)"
                  R"("evidence":[{"citationId":"event:41","eventOrdinal":41,"fightTimeMs":4800,"label":"SPELL_CAST_SUCCESS Taunt"}],)"
                  R"("nextPull":"Keep Taunt ready for the second stack.",)"
                  R"("focusCandidate":{"trackingKey":"cast-gap:judgment","evidenceFightTimeMs":12000,)"
                  R"("title":"Keep Judgment rolling","action":null,"successCriterion":null}},)"
                  R"("error":null,"createdUtc":"2025-06-01T18:04:05Z","updatedUtc":"2025-06-01T18:04:06.250Z"})");
    const ExactMomentCoachTurnView failed = read_view(test::turn_view(kExactMomentTurnViewTurn, "failed"));
    const Json page = write_turn_view_json(failed);
    EXPECT_EQ(to_json_compact(page["error"]),
              R"({"code":"COACH_FAILED","message":"The coach could not answer.","retryable":false})");
    // A failed turn has the nulls the other way round: the answer is null while the error is
    // written in full.
    EXPECT_TRUE(page["answer"].is_null());
    EXPECT_EQ(page["anchor"]["actorGuid"], test::kActor);
}

}  // namespace
}  // namespace brindlex::coach
