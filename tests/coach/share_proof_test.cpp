/*
 * Exercises the two Share Proof commands end to end: preparing a preview of a coaching finding,
 * and copying its image to the clipboard. The fixture stores the record of pull 3 with a real
 * video, calls the commands through the command table, and shares one manual clock and one store
 * of prepared proofs with them. A preview checks record, finding and video and answers a
 * reference; a copy names that reference, has the proof built again and compares it with the
 * stored one before the image goes out. Some tests go below the commands, to the segment check,
 * the proof builder or the proof store. Refusals are compared by their exact sentence, mostly
 * together with the count of open descriptors.
 */
#include "coach/share_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coach_test_support.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "platform/paths.hpp"
#include "replay/recording_listing.hpp"
#include "support/command_fixture.hpp"
#include "support/minisign_signer.hpp"

namespace brindlex::coach {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives success and failure one text form, so that a test compares a whole answer in one line. The
// "error: " prefix keeps a refusal from ever equalling an answer's JSON.
std::string share_proof_answer_text(const app::CommandResult& r) {
    if (r) return to_json_compact(*r);
    // An error that is a plain string is taken without JSON quotes, so the expected sentences can
    // be written as they read.
    return "error: " + (r.error().is_string() ? r.error().get<std::string>() : to_json_compact(r.error()));
}

// A video of a little over 3 MiB: its hashing crosses the 1 MiB pieces.
constexpr std::size_t kVideoBytes = 3 * 1024 * 1024 + 7;

// The pattern repeats after 251 bytes, which does not divide 1 MiB, so the pieces differ from one
// another and a piece skipped or hashed twice changes the digest. Another seed shifts the bytes
// while the size stays the same.
std::string video_bytes(char seed, std::size_t size = kVideoBytes) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 % 251);
    return bytes;
}

// The record of pull 3 with a real segment file at `video`.
replay::RecordingRecord record_with_video(const fs::path& video, std::string id = test::kSourceId) {
    // Writes the video but does not store the record; the caller does that, after any change of
    // its own. Length and digest are taken from the bytes just written, so the record matches its
    // file until a test breaks one of the two.
    const std::string bytes = video_bytes('v');
    test::write_text(video, bytes);
    auto record = test::source_record(video);
    record.manifest.recording_id = std::move(id);
    auto& segment = record.manifest.segments[0];
    segment.byte_length = record.manifest.byte_length = bytes.size();
    segment.sha256 = sha256_hex(bytes);
    return record;
}

// A valid request by default: version 1, pull 3, its finding and its evidence moment. The time
// counts from the start of the fight, not of the clip. Tests replace one part at a time, so a
// refusal can be put down to that part.
Json prepare_request(std::string id = test::kSourceId, std::int64_t time = test::kSourceMoment,
                     std::string key = test::kKey) {
    return Json{{"request", Json{{"schemaVersion", 1}, {"recordingId", id}, {"trackingKey", key}, {"fightTimeMs", time}}}};
}

// Every file under `root` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> files_under(const fs::path& root) {
    // Folders are listed too, and a folder's modification time moves when an entry in it is made
    // or removed. So even a temporary file that is gone again shows up, as long as it lay below
    // `root` and not directly in it.
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself and not its target, and opens nothing, so the FIFO and the
        // links some rows create can be listed without blocking or being followed.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // Seconds and nanoseconds are joined into one number, so a file rewritten with the same
        // size still differs by its time.
        out[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

// 1200 x 675 pixels of 4 bytes make 3,240,000 bytes. As 7 is odd, the pattern runs through all 256
// byte values, zero included, so a decoder that garbles or stops at some value is noticed.
const std::string kImageBytes = [] {
    std::string pixels(std::size_t{kShareImageWidth} * kShareImageHeight * 4, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7 % 256);
    return pixels;
}();
// Must stay below kImageBytes: globals of one source file are initialised in the order they are
// written. 3,240,000 bytes divide by 3, so the text is exactly 4,320,000 characters with no
// padding, which the size and padding rows below rely on.
const std::string kImageBase64 = ::brindlex::test::base64_encode(kImageBytes);

// Holds what the commands and the tests share. Tests move `clock` and read `proofs` directly, so
// both have to be the very objects the commands were registered with.
class ShareTest : public ::testing::Test {
protected:
    // Leaves one valid recording in the library, pull 3, with its video outside the recordings
    // folder. `record` keeps a copy of what was stored, from which tests derive changed versions
    // and to which they return.
    void SetUp() override {
        register_share_commands(app.table(), clock, proofs);
        folder = platform::recordings_dir();
        video = app.home().home() / "videos" / "pull-3.mp4";
        record = record_with_video(video);
        test::store_record(folder, record);
    }
    // Calls from the "replay" window, the one these commands accept in the tests; other windows
    // are tried with `app.call` itself.
    app::CommandResult call(const std::string& name, Json args) { return app.call(name, std::move(args), "replay"); }
    // Prepares the fixture's proof and answers its reference.
    std::string prepare() {
        // An ASSERT cannot be used in a function that returns a value, so a failed preview is
        // reported here and answered with an empty reference.
        auto preview = call("prepare_share_finding", prepare_request());
        EXPECT_TRUE(preview.has_value()) << share_proof_answer_text(preview);
        return preview ? (*preview)["proofRef"].get<std::string>() : std::string();
    }
    // Repeats the identity of the default prepare request, since a copy must name the same
    // recording, finding and moment as the preview its reference came from. The size is written
    // out as literals, independent of the constants the image was built with.
    Json copy_request(const std::string& ref, const std::string& base64 = kImageBase64) {
        return Json{{"request", Json{{"proofRef", ref}, {"recordingId", test::kSourceId}, {"trackingKey", test::kKey},
                                     {"fightTimeMs", test::kSourceMoment}, {"width", 1200}, {"height", 675},
                                     {"rgbaBase64", base64}}}};
    }

    ::brindlex::test::CommandFixture app;
    ManualClock clock;
    PreparedShareProofs proofs;
    fs::path folder;
    fs::path video;
    replay::RecordingRecord record;
};

TEST_F(ShareTest, AValidPreviewAnswersTheProof) {
    // Counted before the call and compared while the proof is stored: a prepared proof must not
    // keep the video open.
    const std::size_t descriptors = test::open_descriptor_count();
    auto preview = call("prepare_share_finding", prepare_request());
    ASSERT_TRUE(preview.has_value()) << share_proof_answer_text(preview);
    const std::string ref = (*preview)["proofRef"].get<std::string>();
    EXPECT_TRUE(is_uuid_text(ref)) << ref;
    // The whole text is compared, so the order of the keys counts as well and an absent success
    // criterion must be written as null. Fight time 20000 becomes clip time 30000, because the
    // fight starts 10 s into the clip. The dash stands outside the raw strings, as escapes are not
    // read inside them.
    EXPECT_EQ(share_proof_answer_text(preview),
              R"({"schemaVersion":1,"proofRef":")" + ref +
                  R"(","recordingId":"pull-3","trackingKey":"cast-gap:judgment","fightTimeMs":20000,)"
                  R"("clipTimeMs":30000,"encounter":"Ulgrax the Devourer )" "\xE2\x80\x94" R"( Mythic","player":"Aelwen",)"
                  R"("title":"Keep Judgment rolling","action":"Cast Judgment whenever it is ready.\nDo not hold it )"
                  R"(for the next pack.","evidence":"Judgment sat ready for 10 s at 0:20.","success":null,)"
                  R"("lineage":{"recordingId":"pull-3","sessionId":"live-8f3a","encounterIdx":3,)"
                  R"("fightId":"f81d4fae-7dec-11d0-a765-00a0c91e6bf6","storedUtcMs":1750000300000}})");
    EXPECT_EQ(proofs.size(), 1u);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);

    // Without any fight identity, the lineage has none.
    auto no_fight = record;
    // Both places have to be cleared. A fight named by only one of manifest and review is refused
    // as a mismatch, as two rows of the next test show.
    no_fight.manifest.fight_id.reset();
    no_fight.coaching_review->fight_id.reset();
    test::store_record(folder, no_fight);
    auto lineage = call("prepare_share_finding", prepare_request());
    ASSERT_TRUE(lineage.has_value()) << share_proof_answer_text(lineage);
    EXPECT_EQ((*lineage)["lineage"]["fightId"], nullptr);
}

// One row per refusal of a preview: each a sentence, no file left open,
// nothing written.
TEST_F(ShareTest, EachRefusalOfAPreview) {
    using Change = std::function<void(replay::RecordingRecord&, const fs::path& video)>;
    struct Case {
        std::string name;
        Json args;
        Change change;      // of a copy of pull 3 stored as "pull-7" with a video of its own
        std::string error;  // empty: prepared
    };
    const auto pull7 = [](std::int64_t time = test::kSourceMoment) { return prepare_request("pull-7", time); };
    // Takes the request by value, so each row changes its own copy. A key that does not exist yet
    // is added, which is how the unknown field gets in.
    const auto with = [](Json args, const std::string& key, Json value) {
        args["request"][key] = std::move(value);
        return args;
    };
    // The return type is spelled out because a plain lambda would return a copy, and the rows
    // would then change a finding that is thrown away.
    const auto finding = [](replay::RecordingRecord& r) -> replay::CoachingReviewFinding& {
        return r.coaching_review->findings[0];
    };
    // Splits the 60 s clip into two files with a hole of `gap_ms` between them. The first covers
    // clip time 0 to 30'000, the second starts at 30'000 + gap_ms and still ends at 60'000. With
    // 500 the hole is 30'000 to 30'500; with 0 the segments touch.
    const auto two_segments = [](replay::RecordingRecord& r, const fs::path& video, std::int64_t gap_ms) {
        auto& m = r.manifest;
        m.clip_coverage = capture::ClipCoverage::Partial;
        // The copy carries over byte length and digest, which stay right because the second file
        // is written with the same bytes.
        auto second = m.segments[0];
        m.segments[0].duration_ms = m.segments[0].file_duration_ms = 30'000;
        second.clip_offset_ms = 30'000 + gap_ms;
        second.duration_ms = second.file_duration_ms = 30'000 - gap_ms;
        second.file_path = (video.parent_path() / "pull-7-second.mp4").string();
        test::write_text(second.file_path, video_bytes('v'));
        m.segments.push_back(second);
    };
    // The moments in the rows follow from the 10 s between the starts of clip and fight: fight
    // time 20'000 is clip time 30'000, and the clip's end at 60'000 is fight time 50'000. A row
    // changes one thing and leaves the rest valid, so its sentence belongs to that change. The
    // rows with an empty error mark where a rule stops, such as a duplicate that is identical in
    // all its parts.
    const Case cases[] = {
        {"schema version 2", with(prepare_request(), "schemaVersion", 2), nullptr,
         "This Share Proof request is from an unsupported version."},
        {"an unsafe identity", prepare_request("pull 3"), nullptr, "This local replay identity is invalid."},
        {"an identity of 129 bytes", prepare_request(std::string(129, 'p')), nullptr,
         "This local replay identity is invalid."},
        {"a tracking key with white space around", prepare_request(test::kSourceId, test::kSourceMoment, " key"),
         nullptr, "This coaching finding has no safe proof identity."},
        {"a negative moment", prepare_request(test::kSourceId, -1), nullptr,
         "This coaching finding has no playable evidence timestamp."},
        {"an unknown recording", prepare_request("pull-9"), nullptr, "This local replay is no longer available."},
        {"an unreadable record", pull7(), [](auto&, const auto&) {}, "This local replay is no longer available."},
        {"a record naming another recording", pull7(), [](auto& r, const auto&) { r.manifest.recording_id = "x"; },
         "This local replay is not safe to use as proof."},
        {"an invalid manifest", pull7(), [](auto& r, const auto&) { r.manifest.media.width = 0; },
         "This local replay is not safe to use as proof."},
        {"a failed recording", pull7(),
         [](auto& r, const auto&) {
             r.manifest.state = capture::CaptureManifestState::FailedRecoverable;
             r.manifest.recoverable_error = "encoder stopped";
         },
         "This local replay is not safe to use as proof."},
        {"no coaching", pull7(), [](auto& r, const auto&) { r.coaching_review.reset(); },
         "This replay has no personal coaching proof to share."},
        {"no finding with the key", pull7(), [&](auto& r, const auto&) { finding(r).tracking_key = "other"; },
         "This coaching proof identity is missing or ambiguous."},
        {"two findings with the key", pull7(),
         [&](auto& r, const auto&) { r.coaching_review->findings.push_back(finding(r)); },
         "This coaching proof identity is missing or ambiguous."},
        {"a fixed finding", pull7(), [&](auto& r, const auto&) { finding(r).delta = "Fixed"; },
         "A fixed finding has no current mistake frame to share."},
        {"a FIXED finding", pull7(), [&](auto& r, const auto&) { finding(r).delta = "FIXED"; },
         "A fixed finding has no current mistake frame to share."},
        {"an improved finding", pull7(), [&](auto& r, const auto&) { finding(r).delta = "Improved"; }, ""},
        {"no evidence moment there", pull7(21'000), [](auto&, const auto&) {},
         "This coaching finding has no unique evidence frame."},
        {"two moments there with other labels", pull7(),
         [&](auto& r, const auto&) {
             // push_back may be given an element of the same vector, even if it has to reallocate.
             // The copy has the same time, so only the changed label makes the two moments
             // ambiguous; left identical they count as one, as a later row shows.
             finding(r).evidence_moments.push_back(finding(r).evidence_moments[0]);
             finding(r).evidence_moments[1].label = "Another label";
         },
         "This coaching finding has no unique evidence frame."},
        {"two moments there with other ends", pull7(),
         [&](auto& r, const auto&) {
             finding(r).evidence_moments.push_back(finding(r).evidence_moments[0]);
             finding(r).evidence_moments[1].end_fight_time_ms.reset();
         },
         "This coaching finding has no unique evidence frame."},
        {"the same moment twice", pull7(),
         [&](auto& r, const auto&) { finding(r).evidence_moments.push_back(finding(r).evidence_moments[0]); }, ""},
        {"a range ending before it starts", pull7(),
         [&](auto& r, const auto&) { finding(r).evidence_moments[0].end_fight_time_ms = 19'999; },
         "This coaching finding has an invalid evidence range."},
        {"a range past the clip", pull7(),
         [&](auto& r, const auto&) { finding(r).evidence_moments[0].end_fight_time_ms = 50'001; },
         "This coaching finding has an invalid evidence range."},
        {"a range to the clip's end", pull7(),
         [&](auto& r, const auto&) { finding(r).evidence_moments[0].end_fight_time_ms = 50'000; }, ""},
        {"a frame at the clip's end", pull7(50'000),
         [&](auto& r, const auto&) {
             // The moment is moved along with the request, or the refusal would be the one for a
             // missing evidence frame. A range may end at 50'000, but a frame may not lie there:
             // clip time 60'000 is already past the last frame.
             finding(r).evidence_moments[0] = {50'000, std::nullopt, "End"};
         },
         "This coaching timestamp is outside the saved video."},
        {"a frame in a hole between segments", pull7(20'200),
         [&](auto& r, const auto& v) {
             // Fight time 20'200 is clip time 30'200, inside the hole from 30'000 to 30'500.
             two_segments(r, v, 500);
             finding(r).evidence_moments[0] = {20'200, std::nullopt, "In the hole"};
         },
         "This coaching timestamp has no playable video segment."},
        {"a frame at the end of a segment, before a hole", pull7(),
         [&](auto& r, const auto& v) { two_segments(r, v, 500); },
         "This coaching timestamp has no playable video segment."},
        {"a frame at the end of a segment, the next one present", pull7(),
         [&](auto& r, const auto& v) { two_segments(r, v, 0); }, ""},
        {"a segment file missing", pull7(), [](auto&, const auto& v) { fs::remove(v); },
         "The video for this coaching timestamp is no longer available."},
        {"a folder for a segment file", pull7(),
         [](auto&, const auto& v) {
             fs::remove(v);
             fs::create_directories(v);
         },
         "The video for this coaching timestamp is no longer available."},
        {"a FIFO for a segment file", pull7(),
         [](auto&, const auto& v) {
             // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading
             // would wait forever. The refusal has to come without such a wait.
             fs::remove(v);
             ::mkfifo(v.c_str(), 0600);
         },
         "The video for this coaching timestamp is no longer available."},
        {"a segment one byte shorter", pull7(), [](auto&, const auto& v) { fs::resize_file(v, kVideoBytes - 1); },
         "The video for this coaching timestamp changed length after it was saved."},
        {"a segment one byte longer", pull7(), [](auto&, const auto& v) { fs::resize_file(v, kVideoBytes + 1); },
         "The video for this coaching timestamp changed length after it was saved."},
        {"a segment of another content", pull7(), [](auto&, const auto& v) { test::write_text(v, video_bytes('w')); },
         "The video for this coaching timestamp no longer matches the saved recording."},
        {"a digest in upper case", pull7(),
         [](auto& r, const auto&) {
             // The digest is hex text, and its letter case must not decide whether the video
             // matches.
             auto& digest = r.manifest.segments[0].sha256;
             // toupper is undefined for negative values, which a plain char can have, hence the
             // cast.
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         ""},
        {"a segment reached through a link", pull7(),
         [](auto&, const auto& v) {
             // A link that is there from the start is accepted, because the file it leads to has
             // the recorded content. A link put in place during hashing is refused, as the next
             // test shows.
             fs::rename(v, v.string() + ".real");
             fs::create_symlink(v.string() + ".real", v);
         },
         ""},
        {"a fight only the manifest names", pull7(), [](auto& r, const auto&) { r.coaching_review->fight_id.reset(); },
         "The coaching proof no longer matches this exact fight."},
        {"a fight only the review names", pull7(), [](auto& r, const auto&) { r.manifest.fight_id.reset(); },
         "The coaching proof no longer matches this exact fight."},
        {"a manifest fight that is no UUID", pull7(), [](auto& r, const auto&) { r.manifest.fight_id = "123"; },
         "This coaching proof has an invalid fight identity."},
        {"a review fight that is no UUID", pull7(), [](auto& r, const auto&) { r.coaching_review->fight_id = "x"; },
         "This coaching proof has an invalid coaching fight identity."},
        {"an encounter label too long", pull7(),
         [](auto& r, const auto&) { r.manifest.encounter_label = std::string(161, 'e'); },
         "This coaching proof has no safe encounter."},
        {"a player with a control", pull7(), [](auto& r, const auto&) { r.coaching_review->player_name = "A\x1B"; },
         "This coaching proof has no safe player."},
        {"a blank title", pull7(), [&](auto& r, const auto&) { finding(r).title = "\n"; },
         "This coaching proof has no safe title."},
        {"an action too long", pull7(), [&](auto& r, const auto&) { finding(r).action = std::string(1201, 'a'); },
         "This coaching proof has no safe next-pull action."},
        {"evidence too long", pull7(), [&](auto& r, const auto&) { finding(r).evidence = std::string(2001, 'e'); },
         "This coaching proof has no safe evidence."},
        {"a success criterion with DEL", pull7(),
         [&](auto& r, const auto&) { finding(r).success_criterion = "x\x7F"; },
         "This coaching proof has no safe success criterion."},
        {"a session with white space around", pull7(), [](auto& r, const auto&) { r.manifest.session_id = "live "; },
         "This coaching proof has an invalid session identity."},
        {"a blank evidence label", pull7(), [&](auto& r, const auto&) { finding(r).evidence_moments[0].label = " "; },
         "This coaching proof has no safe evidence label."},
        {"a request with a key too many", with(prepare_request(), "width", 1), nullptr,
         "invalid args `request` for command `prepare_share_finding`: unknown field `width`, expected one of "
         "`schemaVersion`, `recordingId`, `trackingKey`, `fightTimeMs`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the record of the row before, so that a row without a change cannot find it.
        fs::remove(folder / "pull-7.json");
        if (c.change) {
            const fs::path video7 = video.parent_path() / "pull-7.mp4";
            // The row before may have left a folder, a FIFO or a link here. Writing the new video
            // onto those would fail, block or go through to the link's target.
            fs::remove_all(video7);
            auto r = record_with_video(video7, "pull-7");
            // Runs after the video is written and before the record is, so a change can touch both
            // the file on disk and the fields that are stored.
            c.change(r, video7);
            std::string text;
            replay::write_recording_record(r, text);
            // The record file is named for the request's identity.
            test::write_text(folder / "pull-7.json", c.name == "an unreadable record" ? "{" : text);
        }
        // Taken once the row's own files are in place, so a difference afterwards can only come
        // from the command.
        const auto files = files_under(app.home().home());
        const std::size_t descriptors = test::open_descriptor_count();
        const auto answer = call("prepare_share_finding", c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(answer.has_value()) << share_proof_answer_text(answer);
        } else {
            EXPECT_EQ(share_proof_answer_text(answer), "error: " + c.error);
        }
        EXPECT_EQ(test::open_descriptor_count(), descriptors);
        EXPECT_EQ(files_under(app.home().home()), files) << "nothing is written";
    }
}

TEST_F(ShareTest, AVideoReplacedByALinkWhileItIsHashed) {
    const fs::path other = video.parent_path() / "other.mp4";
    // The same bytes as the original, so the digest matches whichever file is read. Only the check
    // that the path still leads to the file being hashed can refuse this.
    test::write_text(other, video_bytes('v'));
    const auto& segment = record.manifest.segments[0];
    // The callback runs inside the verification, which makes the swap happen at a fixed point
    // without a second thread. The original is renamed and not deleted, so that it can be put back
    // below.
    auto verified = verify_share_video_segment(video, segment.byte_length, segment.sha256, [&] {
        fs::rename(video, video.string() + ".old");
        fs::create_symlink(other, video);
    });
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message(), "The saved video changed while it was being verified.");
    // The same content under the same path is accepted again.
    fs::remove(video);
    fs::rename(video.string() + ".old", video);
    auto again = verify_share_video_segment(video, segment.byte_length, segment.sha256);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->canonical_path, fs::canonical(video));
    // An accepted segment comes with its file still open, so the caller has the very file that was
    // verified.
    EXPECT_TRUE(again->file);
}

// The segment is hashed outside the library lock: what the library does
// meanwhile waits for no hash, and what it changed decides the proof once
// the lock is taken again. One row per change made while the segment is
// hashed.
TEST_F(ShareTest, WhatChangesWhileTheSegmentIsHashed) {
    const std::string kChanged = "The saved video changed while it was being verified.";
    struct Case {
        const char* name;
        // Handed to build_share_proof, which runs it while the segment is being hashed. An ASSERT
        // that fails inside leaves only this function, and the test then goes on to its own
        // checks.
        std::function<void()> meanwhile;
        std::string error;  // empty: the proof is built
    };
    // The first two rows touch the library but nothing the proof is made of, so the proof is
    // built. A changed finding or video is refused even if the video's bytes are the same, and a
    // removed record gets the sentence for a missing recording.
    const Case cases[] = {
        // Takes the library lock on this very thread: it is not held.
        {"the recording pinned", [&] { ASSERT_TRUE(replay::set_recording_pinned(folder, test::kSourceId, true)); }, ""},
        {"the record rewritten as it was", [&] { test::store_record(folder, record); }, ""},
        {"the finding retitled",
         [&] {
             auto retitled = record;
             retitled.coaching_review->findings[0].title = "Keep Judgment rolling, always";
             test::store_record(folder, retitled);
         },
         kChanged},
        {"the record removed", [&] { fs::remove(folder / "pull-3.json"); }, "This local replay is no longer available."},
        // The same bytes under the same name, but another file.
        {"the segment renamed over",
         [&] {
             // Writing to a second name and renaming it gives the path a new file. Writing to
             // `video` itself could have kept the old one, which is the case of the next row.
             test::write_text(video.string() + ".new", video_bytes('v'));
             fs::rename(video.string() + ".new", video);
         },
         kChanged},
        {"the segment written in place",
         [&] {
             const std::string bytes = *read_file(video);
             // Opened without O_TRUNC, so the file keeps its identity and length. The one byte
             // written is the one already there, which leaves the modification time as the sign of
             // the write.
             UniqueFd fd(::open(video.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_TRUE(fd);
             ASSERT_EQ(::pwrite(fd.get(), bytes.data(), 1, 0), 1);
             // The first entry is the access time, left alone; the second sets the modification
             // time to a fixed far value. Without it the write could fall into the same clock tick
             // as the file's creation and go unseen.
             struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
             ASSERT_EQ(::futimens(fd.get(), later), 0);
         },
         kChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the row before, which may have replaced the video or changed or removed the
        // record. The changes read `record` through a reference, so they work on the one assigned
        // here.
        fs::remove(video);
        record = record_with_video(video);
        test::store_record(folder, record);
        const std::size_t descriptors = test::open_descriptor_count();
        auto built = build_share_proof(folder, test::kSourceId, test::kKey, test::kSourceMoment, 1, c.meanwhile);
        if (c.error.empty()) {
            ASSERT_TRUE(built.has_value()) << built.error().message();
            EXPECT_EQ(built->proof.title, "Keep Judgment rolling");
            EXPECT_EQ(built->proof.segment.canonical_path, fs::canonical(video));
        } else {
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().message(), c.error);
            EXPECT_EQ(test::open_descriptor_count(), descriptors);
        }
    }
}

TEST_F(ShareTest, AValidCopyPutsExactlyTheImageOnTheClipboard) {
    const std::string ref = prepare();
    const auto files = files_under(app.home().home());
    const std::size_t descriptors = test::open_descriptor_count();
    // A successful copy has nothing to report and answers null.
    ASSERT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))), "null");
    auto image = app.shell().clipboard_image();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 1200u);
    EXPECT_EQ(image->height, 675u);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both images of over 3 MB when
    // they differ.
    EXPECT_TRUE(std::string(image->pixels.begin(), image->pixels.end()) == kImageBytes) << "the decoded bytes";

    // The clipboard refuses: the proof stays and copies once it takes images again.
    ASSERT_TRUE(app.shell().write_clipboard_text("earlier"));
    app.shell().fail_operation("write_clipboard_image", "no display");
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))),
              "error: Could not copy the proof image to the clipboard.");
    // The text put there before the failed copy is still present, so the clipboard is not emptied
    // ahead of a write that may fail.
    EXPECT_EQ(app.shell().clipboard_text(), "earlier");
    app.shell().clear_failures();
    // The same reference has now served a successful copy, a failed one and another successful
    // one: copying does not use a proof up.
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))), "null");
    EXPECT_TRUE(app.shell().clipboard_image().has_value());
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    EXPECT_EQ(files_under(app.home().home()), files) << "nothing is written";
}

// One row per refusal of a copy; every one leaves the proof in place.
TEST_F(ShareTest, EachRefusalOfACopy) {
    const std::string ref = prepare();
    std::string upper = ref;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = ref;
    std::erase(bare, '-');
    // Starts from a copy request that would succeed and changes one field, so that field alone
    // causes the refusal.
    const auto with = [&](const std::string& key, Json value) {
        Json args = copy_request(ref);
        args["request"][key] = std::move(value);
        return args;
    };
    // Two characters give way to one character of two bytes, so the text is still 4,320,000 bytes
    // long. It is refused for not being ASCII, though with the sentence about the size.
    std::string non_ascii = kImageBase64;
    non_ascii.replace(100, 2, "\xC3\xA9");
    std::string bad_char = kImageBase64;
    bad_char[100] = '!';
    std::string white_space = kImageBase64;
    white_space[100] = ' ';
    // Position 100 is a multiple of 4, so a whole group is replaced by a well-formed padded one.
    // Only its place is wrong: padding may not come before the end.
    std::string early_padding = kImageBase64;
    early_padding.replace(100, 4, "AA==");
    // The length in characters stays right, but the last group now decodes to 1 byte instead of 3,
    // giving 3,239,998. This passes the check of the text's length and must be caught after
    // decoding.
    std::string padded = kImageBase64;
    padded.replace(padded.size() - 4, 4, "AA==");
    // This last group decodes to 2 bytes, giving 3,239,999.
    std::string padded_once = kImageBase64;
    padded_once.replace(padded_once.size() - 4, 4, "AAA=");
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    // A reference is accepted only in the form it was handed out in: lower case, hyphens, no
    // braces. Among the sizes, 4,319,996 and 4,320,004 are whole base64 groups, one too few and
    // one too many, so they are refused for their length and not for bad encoding.
    const Case cases[] = {
        {"a reference that is no UUID", copy_request("proof-1"), "This Share Proof reference is invalid."},
        {"the reference in upper case", copy_request(upper), "This Share Proof reference is invalid."},
        {"the reference without hyphens", copy_request(bare), "This Share Proof reference is invalid."},
        {"the reference in braces", copy_request("{" + ref + "}"), "This Share Proof reference is invalid."},
        {"a reference never prepared", copy_request(uuid_v4()), "This Share Proof preview expired. Open it again to copy."},
        {"another recording", with("recordingId", "pull-5"), "This Share Proof no longer matches its preview."},
        {"another finding", with("trackingKey", "cast-gap:other"), "This Share Proof no longer matches its preview."},
        {"another moment", with("fightTimeMs", 20'001), "This Share Proof no longer matches its preview."},
        {"1201 by 675", with("width", 1201), "Share Proof images must be exactly 1200 by 675 pixels."},
        {"1200 by 674", with("height", 674), "Share Proof images must be exactly 1200 by 675 pixels."},
        {"4,319,999 characters", with("rgbaBase64", kImageBase64.substr(1)), "Share Proof image data has an invalid size."},
        {"4,319,996 characters", with("rgbaBase64", kImageBase64.substr(4)), "Share Proof image data has an invalid size."},
        {"4,320,004 characters", with("rgbaBase64", kImageBase64 + "AAAA"), "Share Proof image data has an invalid size."},
        {"a character beyond ASCII", with("rgbaBase64", non_ascii), "Share Proof image data has an invalid size."},
        {"a character outside the alphabet", with("rgbaBase64", bad_char), "Share Proof image data is invalid."},
        {"white space", with("rgbaBase64", white_space), "Share Proof image data is invalid."},
        {"padding inside", with("rgbaBase64", early_padding), "Share Proof image data is invalid."},
        {"padding at the end: 2 bytes short", with("rgbaBase64", padded),
         "Share Proof image data has an invalid decoded size."},
        {"padding at the end: 1 byte short", with("rgbaBase64", padded_once),
         "Share Proof image data has an invalid decoded size."},
        {"a request without its size", [&] {
             // `with` can set a field but not remove one, so this row builds its request in place.
             Json args = copy_request(ref);
             args["request"].erase("height");
             return args;
         }(),
         "invalid args `request` for command `copy_share_finding_image`: missing field `height`"},
        {"a request with a schema version", with("schemaVersion", 1),
         "invalid args `request` for command `copy_share_finding_image`: unknown field `schemaVersion`, expected "
         "one of `proofRef`, `recordingId`, `trackingKey`, `fightTimeMs`, `width`, `height`, `rgbaBase64`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t descriptors = test::open_descriptor_count();
        EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", c.args)), "error: " + c.error);
        EXPECT_EQ(test::open_descriptor_count(), descriptors);
        // No copy has succeeded in this test so far, so an image here could only come from a
        // refused request.
        EXPECT_FALSE(app.shell().clipboard_image().has_value());
    }
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))), "null") << "the proof stays";
}

// The recording changed between preview and copy.
TEST_F(ShareTest, ACopyRefusesARecordingChangedAfterItsPreview) {
    const std::string ref = prepare();
    // The video edited in place: the build itself refuses it.
    const std::string original = *read_file(video);
    // The new content has the same length, so the digest is what gives it away. The record still
    // holds the digest of the old bytes.
    test::write_text(video, video_bytes('w'));
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))),
              "error: The video for this coaching timestamp no longer matches the saved recording.");
    // Re-encoded and saved again with its new digest: a new proof, not the one previewed.
    auto reencoded = record;
    // Record and video agree again, so the build succeeds. The refusal now comes from comparing
    // the new proof with the stored one.
    reencoded.manifest.segments[0].sha256 = sha256_hex(video_bytes('w'));
    test::store_record(folder, reencoded);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))),
              "error: This Share Proof changed after preview. Open it again to copy.");
    // A retitled finding, the video as it was.
    test::write_text(video, original);
    // Starts from the original record and so brings back the old digest too; the title is then the
    // only difference from the preview.
    auto retitled = record;
    retitled.coaching_review->findings[0].title = "Keep Judgment rolling, always";
    test::store_record(folder, retitled);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))),
              "error: This Share Proof changed after preview. Open it again to copy.");
    // With the old state back, the old reference copies again, although record and video have both
    // been written anew. So the proofs are compared by content, and the refusals above did not
    // drop the stored one.
    test::store_record(folder, record);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))), "null");
}

// A proof lives 900 s on the monotonic clock, and 32 at most are kept.
TEST_F(ShareTest, ProofsExpireAndTheOldestMakeRoom) {
    const std::string ref = prepare();
    // At an age of exactly 900 s the proof is still good; 1 ns later it is gone. The copy made in
    // between does not renew it, or the second one would succeed.
    clock.advance(900s);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))), "null");
    clock.advance(1ns);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(ref))),
              "error: This Share Proof preview expired. Open it again to copy.");
    // The failed lookup also removed the expired proof from the store.
    EXPECT_EQ(proofs.size(), 0u);

    std::vector<std::string> refs;
    // The same request gets a new reference each time, so these are 33 separate proofs, stored 1
    // ms apart. The last one pushes out the oldest, refs[0].
    for (int i = 0; i < 33; ++i) {
        refs.push_back(prepare());
        clock.advance(1ms);
    }
    EXPECT_EQ(proofs.size(), 32u);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(refs[0]))),
              "error: This Share Proof preview expired. Open it again to copy.");
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(refs[1]))), "null");
    // Looking up prunes by age only.
    clock.advance(900s - 32ms + 1ns);
    EXPECT_EQ(share_proof_answer_text(call("copy_share_finding_image", copy_request(refs[32]))), "null");
    EXPECT_EQ(proofs.size(), 31u) << "the proof 900 s and 1 ns old is gone, the others stay";
}

TEST(PreparedShareProofs, AProofStoredInTheFutureIsNew) {
    PreparedShareProofs proofs;
    const MonoTime now{std::chrono::hours(1)};
    const UuidBytes ref{1};
    // At `now` this proof has an age of -10 s. That must count as new, not as expired or as a huge
    // unsigned age. Its 900 s run from the stored time, so it lives up to and including now + 910
    // s.
    proofs.insert(ref, ShareProof{}, now + 10s);
    EXPECT_TRUE(proofs.find(ref, now).has_value());
    EXPECT_TRUE(proofs.find(ref, now + 910s).has_value());
    EXPECT_FALSE(proofs.find(ref, now + 910s + 1ns).has_value());
}

TEST_F(ShareTest, OtherWindowsAreRefusedFirst) {
    for (const char* command : {"prepare_share_finding", "copy_share_finding_image"}) {
        for (const char* window : {"overlay", "settings", "replay ", ""}) {
            // The request is null, which neither command could read, yet the answer is about the
            // window: that check comes before the arguments are parsed. "replay " with its
            // trailing space shows that the window's name must match exactly.
            EXPECT_EQ(share_proof_answer_text(app.call(command, Json{{"request", nullptr}}, window)),
                      "error: Share Proof is available only in Vedir Oduriv.")
                << command << " from " << window;
        }
    }
    EXPECT_EQ(proofs.size(), 0u);
}

}  // namespace
}  // namespace brindlex::coach
