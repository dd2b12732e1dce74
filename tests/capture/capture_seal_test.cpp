// Sealing a pull against the fake helper and a recording stand-in of the
// replay library: which reply leads to a stored record and which to an
// incomplete-replay receipt, with which cause and which log lines.
#include "capture/capture_seal.hpp"

#include <future>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "capture/capture_library.hpp"
#include "capture/capture_transport.hpp"
#include "capture/fake_capture_helper.hpp"
#include "capture/fake_capture_library.hpp"
#include "support/capture_manifest_fixture.hpp"
#include "support/log_capture.hpp"

namespace brindlex::capture {
namespace {

using test::FakeCaptureHelper;
using test::FakeCaptureLibrary;
using Call = FakeCaptureLibrary::Call;

// Log target that the expected lines below are looked up under, together with their level.
constexpr std::string_view kSealLog = "brindlex_lib::capture_client";

// The reply line to request 7 with `payload`.
std::string seal_reply(const Json& payload) {
    // The id has to be 7 because the client compares it with the id of its request; the case with
    // id 8 below shows the mismatch being refused. The trailing line break ends the message.
    Json envelope = Json::object();
    envelope["protocolVersion"] = 2;
    envelope["id"] = 7;
    envelope["payload"] = payload;
    return to_json_compact(envelope) + "\n";
}

// The tag is added beside the manifest's own members, not wrapped around them, because the reply
// is one flat object.
Json sealed_payload(const LocalCaptureManifestV1& manifest) {
    Json payload = write_capture_manifest(manifest);
    payload["result"] = "sealed";
    return payload;
}

// The default id matches the one in seal_command; passing another makes a reply for a different
// attempt. The session id is set to a recognisable value so that a test can tell whether it was
// kept or replaced by the binding's live id.
LocalCaptureManifestV1 sealed_manifest(std::string id = "rec-1") {
    auto manifest = test::valid_capture_manifest(std::move(id), "/video/seg-1.mp4");
    manifest.session_id = "helper-session";
    return manifest;
}

// The pull lasts 90 s, from 1750000000000 to 1750000090000. The 60000ms in the expected log line
// is therefore not derived from these times but comes from the manifest in the reply.
SealCommand seal_command(std::optional<CaptureSessionBinding> binding = std::nullopt) {
    SealCommand seal;
    seal.recording_id = "rec-1";
    seal.lines = {"12/17/2026 19:00:00.000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657"};
    seal.capture_session = std::move(binding);
    seal.fight_start_utc_ms = 1'750'000'000'000;
    seal.fight_end_utc_ms = 1'750'000'090'000;
    return seal;
}

// Each test starts with its own log and an installed fake library. Tests that loop over cases
// create further ones inside the loop, so that calls and log lines of one case cannot satisfy or
// spoil the checks of the next.
class CaptureSealTest : public test::CaptureSlotTest {
protected:
    test::LogCapture log_;
    test::InstalledCaptureLibrary library_;
};

TEST_F(CaptureSealTest, WithoutAHelperThePullGetsAReceiptAndItsJournalCompleted) {
    // The receipt's detail is recorded as this label, a bar and the cause, which is the form
    // compared below.
    library_->label = "Ulgrax the Devourer";
    seal_pull_recording(seal_command());
    // The whole call list is compared, so a persist or retention call would fail the test, and so
    // would a journal completed before the receipt.
    EXPECT_EQ(library_->calls(), (std::vector<Call>{
                                     {"receipt", "rec-1", "Ulgrax the Devourer | the capture helper is not running"},
                                     {"journal", "rec-1", ""},
                                 }));
    const auto receipt_line = log_.find("WARN", kSealLog, "incomplete replay rec-1: the capture helper is not running");
    const auto seal_line = log_.find("WARN", kSealLog, "capture did not seal pull rec-1: the capture helper is not running");
    // Both positions must be real before they are compared: npos is the largest value, so a
    // missing seal line would otherwise pass as the later one.
    ASSERT_NE(receipt_line, std::string::npos);
    ASSERT_NE(seal_line, std::string::npos);
    EXPECT_LT(receipt_line, seal_line);
}

// One request per seal, exactly as the helper must read it; each reply ends
// in a stored record or in a receipt with the cause that says why.
TEST_F(CaptureSealTest, EachReplyEndsInARecordOrAReceiptWithItsCause) {
    // Still decodes, since zero and an empty list have the right types, but fails validation. That
    // takes it past the reader to the check that follows.
    auto invalid = sealed_manifest();
    invalid.duration_ms = 0;
    invalid.segments.clear();
    // The expected text is built with the validator itself, so its wording can change without
    // touching this test.
    const std::string problems = fmt::format("{}", fmt::join(validate_capture_manifest(invalid), "; "));
    // Without this, a validator that found nothing would leave the case expecting a warning with
    // no reason in it.
    ASSERT_FALSE(problems.empty());

    // One scripted reply, what the library answers if asked to store the record, and the outcome.
    // The cause goes into the receipt, while the warning is a separate log line with its own
    // wording.
    struct SealReplyCase {
        std::string name;
        std::string reply;
        Status persist_result;
        std::string cause;    // empty: stored
        std::string warning;  // the seal's own line
    };
    // The error case shows the split between the two texts: the receipt gets only the message,
    // disk full, while the log line adds the code E_DISK. In the persist failure the context is
    // printed before the error it wraps, so the expected text ends in Permission denied.
    const SealReplyCase cases[] = {
        {"sealed", seal_reply(sealed_payload(sealed_manifest())), ok(), "", ""},
        {"another attempt", seal_reply(sealed_payload(sealed_manifest("rec-2"))), ok(),
         "the helper returned a sealed manifest for a different attempt",
         "capture helper returned recording rec-2 while sealing rec-1"},
        {"invalid manifest", seal_reply(sealed_payload(invalid)), ok(),
         "the helper returned a sealed manifest that failed desktop validation",
         "capture helper returned an invalid manifest for rec-1: " + problems},
        {"error", seal_reply(Json{{"result", "error"}, {"code", "E_DISK"}, {"message", "disk full"}}), ok(),
         "disk full", "capture refused to seal rec-1: disk full (E_DISK)"},
        {"ok", seal_reply(Json{{"result", "ok"}}), ok(), "unexpected capture response: Ok(OkResponse)",
         "unexpected reply sealing rec-1: Ok(OkResponse)"},
        {"hello", seal_reply(Json{{"result", "hello"}, {"protocolVersion", 2}, {"helperVersion", "1.0"}}), ok(),
         R"(unexpected capture response: Hello(HelloResponse { protocol_version: 2, helper_version: "1.0" }))",
         R"(unexpected reply sealing rec-1: Hello(HelloResponse { protocol_version: 2, helper_version: "1.0" }))"},
        {"persist failure", seal_reply(sealed_payload(sealed_manifest())),
         unexpected(Error("Permission denied").context("could not create the recordings directory")),
         "the sealed recording could not be persisted: could not create the recordings directory: Permission denied",
         "could not persist recording rec-1: could not create the recordings directory: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::InstalledCaptureLibrary library;
        library->label = "Ulgrax";
        library->persist_result = c.persist_result;
        // The script holds a single step, enough for the one end_pull request that a seal sends.
        FakeCaptureHelper helper({test::reply(c.reply)});

        seal_pull_recording(seal_command());

        // Compared as raw text, so member order and the final line break count too. The post-roll
        // of 8000 ms and the pull scope are not set in seal_command. The fight's start is not part
        // of the request.
        EXPECT_EQ(helper.next_line(),
                  R"({"protocolVersion":2,"id":7,"payload":{"command":"end_pull","recordingId":"rec-1",)"
                  R"("fightEndUtcMs":1750000090000,"postRollMs":8000,"clipScope":"pull"}})"
                  "\n");
        const auto calls = library->calls();
        // A stored record is followed by completing the journal and then by retention, in that
        // order, and nothing else is called.
        if (c.cause.empty()) {
            EXPECT_EQ(calls, (std::vector<Call>{{"persist", "rec-1", "helper-session"},
                                                {"journal", "rec-1", ""},
                                                {"retention", "", ""}}));
            EXPECT_TRUE(log.has("INFO", kSealLog, "capture sealed rec-1: 60000ms, 10000ms pre-roll"));
            // No binding was passed, so the manifest must reach the library unchanged,
            // helper-session included.
            EXPECT_EQ(library->persisted().at(0), sealed_manifest());
            continue;
        }
        std::vector<Call> expected;
        // Only the persist failure gets as far as the library's store. For the other causes the
        // reply is turned down earlier, and a persist call in the list would fail the comparison.
        if (c.persist_result.has_value() == false) expected.push_back({"persist", "rec-1", "helper-session"});
        // A receipt takes the place of the record, the journal is completed after it, and
        // retention does not run.
        expected.push_back({"receipt", "rec-1", "Ulgrax | " + c.cause});
        expected.push_back({"journal", "rec-1", ""});
        EXPECT_EQ(calls, expected);
        EXPECT_TRUE(log.has("WARN", kSealLog, "incomplete replay rec-1: " + c.cause));
        // The seal's own line comes in addition to the incomplete replay line checked above.
        EXPECT_TRUE(log.has("WARN", kSealLog, c.warning)) << log.text();
        EXPECT_FALSE(log.has("INFO", kSealLog, "capture sealed rec-1: 60000ms, 10000ms pre-roll"));
    }
}

// Replies that break the protocol end as receipts too; a helper that stays
// silent is given the end pull's 20 s and no more.
TEST_F(CaptureSealTest, HostileRepliesBecomeReceipts) {
    // Each broken payload starts from the valid one and changes a single member, so nothing else
    // can be the reason for the refusal.
    Json wrong_type = sealed_payload(sealed_manifest());
    wrong_type["durationMs"] = "sixty seconds";
    Json negative_width = sealed_payload(sealed_manifest());
    negative_width["media"]["width"] = -1920;

    // Only the start of the cause is fixed, because what follows the prefix is the decoder's own
    // description of the problem.
    struct HostileSealCase {
        std::string name;
        test::FakeHelperStep step;
        std::string cause_start;
    };
    // A helper that closes in the middle of a line counts as an undecodable reply, with the same
    // prefix as garbage. The mismatched id is reported before the payload matters, although an ok
    // reply would be refused too.
    const HostileSealCase cases[] = {
        {"garbage", test::reply("\x01not json at all\n"), "could not decode capture end pull reply: "},
        {"wrong member type", test::reply(seal_reply(wrong_type)), "could not decode capture end pull reply: "},
        {"negative width", test::reply(seal_reply(negative_width)), "could not decode capture end pull reply: "},
        {"no result tag", test::reply(R"({"protocolVersion":2,"id":7,"payload":{"recordingId":"rec-1"}})" "\n"),
         "could not decode capture end pull reply: "},
        {"other request id", test::reply(R"({"protocolVersion":2,"id":8,"payload":{"result":"ok"}})" "\n"),
         "capture end pull reply id 8 did not match request id 7"},
        {"closed mid-line", test::close_after(R"({"protocolVersion":2,"id":7,"pay)"),
         "could not decode capture end pull reply: "},
        {"silent", test::silent(), "capture end pull exceeded its 20000ms transport deadline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::InstalledCaptureLibrary library;
        FakeCaptureHelper helper({c.step});
        // Sealing runs on a second thread because in the silent case it blocks until the test's
        // clock moves, and this thread has to move it.
        auto sealing = std::async(std::launch::async, [] { seal_pull_recording(seal_command()); });
        if (c.step.kind == test::FakeHelperStep::Kind::Silent) {
            // The clock may only be advanced once the seal is waiting on it; moved earlier, the
            // wait could begin after the jump and not end.
            ASSERT_TRUE(clock_.wait_for_sleepers(1));
            // Exactly the 20000 ms named in the expected cause, without spending real time.
            clock_.advance(std::chrono::seconds{20});
        }
        // Waits for the sealing thread to finish, so the library's calls are complete when they
        // are read, and passes on an exception if one was thrown.
        sealing.get();
        const auto calls = library->calls();
        // Two calls leave no room for persist or retention. ASSERT is needed because the elements
        // are indexed next.
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_EQ(calls[0].operation, "receipt");
        // No label was set on this library, and the receipt then carries Incomplete pull in its
        // place.
        EXPECT_TRUE(calls[0].detail.starts_with("Incomplete pull | " + c.cause_start)) << calls[0].detail;
        EXPECT_EQ(calls[1].operation, "journal");
        EXPECT_TRUE(helper.reaped());
        // After a broken exchange the helper is let go, so nothing left in its output can reach a
        // later request.
        EXPECT_FALSE(capture_helper_held());
    }
}

// The live id the binding knows replaces the helper's session id, and the
// binding stays locked while the library stores the record.
TEST_F(CaptureSealTest, TheBindingsLiveIdIsStoredUnderTheBindingsLock) {
    // live_id alone cannot tell a binding without an id from no binding at all, hence the separate
    // flag. A live_id is only given together with with_binding, since the loop writes it through
    // the binding.
    struct SealBindingCase {
        std::string name;
        std::optional<std::string> live_id;  // nullopt in `binding`: no binding at all
        bool with_binding;
        std::string stored_session;
    };
    const SealBindingCase cases[] = {
        {"bound", std::string("ls-9"), true, "ls-9"},
        {"not bound yet", std::nullopt, true, "helper-session"},
        {"no binding", std::nullopt, false, "helper-session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::InstalledCaptureLibrary library;
        std::optional<CaptureSessionBinding> binding;
        if (c.with_binding) binding.emplace();
        // The guard is a temporary that unlocks at the end of this statement; if it were kept, the
        // seal could not take the lock.
        if (c.live_id) binding->state->lock()->remote_session_id = c.live_id;
        bool binding_locked = false;
        // Asked from another thread: the sealing thread holds the lock, if anyone.
        library->during_library_work = [&] {
            // With no binding the condition stops early and gives false. Otherwise a failed
            // try_lock on the second thread means the lock is held. The variable keeps the answer
            // from the latest run of the hook.
            binding_locked = binding && std::async(std::launch::async, [&] {
                                            return !binding->state->try_lock().has_value();
                                        }).get();
        };
        FakeCaptureHelper helper({test::reply(seal_reply(sealed_payload(sealed_manifest())))});

        // The command gets a copy of the binding, but the state is reached through a pointer, so
        // the copy and the test's binding share one lock.
        seal_pull_recording(seal_command(binding));

        ASSERT_EQ(library->persisted().size(), 1U);
        EXPECT_EQ(library->persisted()[0].session_id, c.stored_session);
        // The lock is expected whenever there is a binding, even one that has no live id yet.
        EXPECT_EQ(binding_locked, c.with_binding);
        if (binding) {
            // Once the seal has returned, the lock must be free again.
            EXPECT_TRUE(binding->state->try_lock().has_value());
        }
    }
}

TEST_F(CaptureSealTest, JournalAndRetentionAfterAStoredRecordOnlyLog) {
    // The results that the fake library gives after a successful store, the log lines they must
    // lead to, and fragments that must not appear in the log at all.
    struct SealAfterCase {
        std::string name;
        Status journal;
        Result<CaptureRetentionOutcome> retention;
        std::vector<std::pair<std::string, std::string>> lines;  // level, message
        std::vector<std::string> absent;
    };
    const std::string favorites_and_focus =
        "replay Favorites protect 300 bytes and the active Zured Idov focus protects 40 bytes, keeping the local "
        "library above its 100 byte budget";
    const std::string favorites_only = "replay Favorites protect 300 bytes and keep the local library above its 100 "
                                       "byte budget";
    // The outcome's numbers are, in order: recordings removed, bytes remaining, bytes held by
    // Favorites, bytes held by the focus, the budget, and a flag that is set in both over budget
    // cases. With 0, 340, 300, 40, 100 nothing was removed, so there is no removal line, and the
    // warning names 300 and 40 against 100. With a focus of 0 the shorter sentence is used.
    const SealAfterCase cases[] = {
        {"quiet", ok(), CaptureRetentionOutcome{}, {}, {"replay retention removed", "replay Favorites protect"}},
        {"journal stays", fail("Permission denied"), CaptureRetentionOutcome{},
         {{"WARN", "recording rec-1 was saved but its attempt journal remains: Permission denied"}}, {}},
        {"removed", ok(), CaptureRetentionOutcome{2, 100, 0, 0, 200, false},
         {{"INFO", "replay retention removed 2 old recording(s); 100 bytes remain"}}, {"replay Favorites protect"}},
        {"over budget with focus", ok(), CaptureRetentionOutcome{0, 340, 300, 40, 100, true},
         {{"WARN", favorites_and_focus}}, {"replay retention removed"}},
        {"over budget", ok(), CaptureRetentionOutcome{1, 300, 300, 0, 100, true},
         {{"INFO", "replay retention removed 1 old recording(s); 300 bytes remain"}, {"WARN", favorites_only}}, {}},
        {"retention failed", ok(), unexpected(Error("focus file unreadable")),
         {{"WARN", "recording rec-1 was saved, but replay retention did not complete; the Zured Idov source "
                   "remained lease-protected: focus file unreadable"}},
         {"replay retention removed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::InstalledCaptureLibrary library;
        library->journal_result = c.journal;
        library->retention_result = c.retention;
        FakeCaptureHelper helper({test::reply(seal_reply(sealed_payload(sealed_manifest())))});

        seal_pull_recording(seal_command());

        for (const auto& [level, message] : c.lines) EXPECT_TRUE(log.has(level, kSealLog, message)) << message;
        // Searches the whole log text, so a fragment is found at whatever level it was written.
        for (const auto& fragment : c.absent) EXPECT_EQ(log.text().find(fragment), std::string::npos) << fragment;
        // The record stands whatever came after it: no receipt.
        for (const auto& call : library->calls()) EXPECT_NE(call.operation, "receipt");
        EXPECT_TRUE(log.has("INFO", kSealLog, "capture sealed rec-1: 60000ms, 10000ms pre-roll"));
    }
}

// A receipt that cannot be written keeps the journal for the next start's
// recovery; a journal that cannot be completed is only logged.
TEST_F(CaptureSealTest, IncompleteAttemptsWriteTheReceiptBeforeTheJournal) {
    // The two library results are set independently; journal_called says whether the journal may
    // be touched after the receipt.
    struct IncompleteAttemptCase {
        std::string name;
        Status receipt;
        Status journal;
        std::vector<std::string> warnings;  // in this order
        bool journal_called;
    };
    // The incomplete replay line is logged whether or not the receipt could be written. A receipt
    // error comes before it, a journal error after it.
    const IncompleteAttemptCase cases[] = {
        {"written", ok(), ok(), {"incomplete replay rec-1: the app closed"}, true},
        {"receipt fails", fail("No space left on device"), ok(),
         {"could not save incomplete replay receipt for rec-1: No space left on device",
          "incomplete replay rec-1: the app closed"},
         false},
        {"journal stays", ok(), fail("Permission denied"),
         {"incomplete replay rec-1: the app closed",
          "incomplete replay rec-1 was saved but its attempt journal remains: Permission denied"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::InstalledCaptureLibrary library;
        library->receipt_result = c.receipt;
        library->journal_result = c.journal;

        // Called directly, without a helper or a seal, so label and cause arrive in the receipt
        // exactly as passed.
        record_incomplete_replay("rec-1", "Sikran", "the app closed");

        std::vector<Call> expected{{"receipt", "rec-1", "Sikran | the app closed"}};
        if (c.journal_called) expected.push_back({"journal", "rec-1", ""});
        EXPECT_EQ(library->calls(), expected);
        // Log positions must not decrease from one warning to the next, which checks the order;
        // starting at 0 lets the first warning stand at the very beginning of the log.
        std::size_t previous = 0;
        for (const auto& warning : c.warnings) {
            const auto at = log.find("WARN", kSealLog, warning);
            ASSERT_NE(at, std::string::npos) << warning;
            EXPECT_GE(at, previous) << warning;
            previous = at;
        }
    }
}

// Nothing installed: the receipt cannot be written and the journal stays.
TEST_F(CaptureSealTest, WithoutALibraryNothingIsWrittenAndTheJournalStays) {
    // Takes away the library that the fixture installed.
    install_capture_library(nullptr);
    test::LogCapture log;
    record_incomplete_pull(capture_recordings_dir(), "rec-1", {}, "the capture helper is not running");
    // The missing library is reported in the same form as a receipt that failed to be written, and
    // the incomplete replay line still follows.
    EXPECT_TRUE(log.has("WARN", kSealLog,
                        "could not save incomplete replay receipt for rec-1: the replay library is not available"));
    EXPECT_TRUE(log.has("WARN", kSealLog, "incomplete replay rec-1: the capture helper is not running"));
}

}  // namespace
}  // namespace brindlex::capture
