// The replay library's start-up upkeep as the setup step runs it, on real
// folders: what killed writers and removals of the last run left, Tonight's
// focus and the exact-moment turn store beside it, and the index kept for the
// next start; and every writer of the library killed at a chosen moment, then
// the start run again.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "app/setup.hpp"
#include "capture/capture_library.hpp"
#include "coach/exact_moment_turn_store.hpp"
#include "coach/focus_link.hpp"
#include "coach/focus_store.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "replay/pending_coaching.hpp"
#include "replay/recording_index_file.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/recording_removal.hpp"
#include "replay/replay_library.hpp"
#include "replay/replay_test_support.hpp"
#include "session/capture_library_store.hpp"
#include "support/crash_points.hpp"
#include "support/log_capture.hpp"

namespace brindlex::app {
namespace {
namespace fs = std::filesystem;

constexpr char kStartupSession[] = "live-7";
const std::string kStartupOwner = sha256_hex("user-7");

// A small library: "keep" and "kept-too" share a video with "gone", which
// the cycle deletes; "bind" waits for its live session; coaching waits for
// the pull the cycle seals; each recording has a tactical cache.
class StartupLibrary {
public:
    StartupLibrary() {
        store("keep", 1, {"keep.mp4"});
        store("kept-too", 2, {"shared.mp4"});
        store("gone", 3, {"gone.mp4", "shared.mp4"});
        replay::RecordingRecord bind = record("bind", 4, {"bind.mp4"});
        bind.manifest.session_id.reset();
        store(bind);
        pending(kStartupSession, 5);
        pending("live-8", 4);
        for (const char* id : {"keep", "kept-too", "gone", "bind"}) replay::test::write_text(tactical(id), "{}");
    }

    const fs::path& recordings() const { return recordings_; }
    fs::path focus_file() const { return recordings_.parent_path() / "coach-focus-v1.json"; }
    fs::path video(const std::string& name) const { return dir_.path() / "videos" / name; }
    fs::path tactical(const std::string& id) const { return recordings_ / "tactical" / (id + ".json"); }

    replay::RecordingRecord record(const std::string& id, std::int32_t encounter, const std::vector<std::string>& videos) {
        std::vector<fs::path> files;
        for (const auto& name : videos) {
            if (!fs::exists(video(name))) replay::test::make_sparse_file(video(name), 1);
            files.push_back(video(name));
        }
        replay::RecordingRecord r = replay::test::with_segments(replay::test::valid_record(id, files[0], encounter), files);
        r.manifest.session_id = kStartupSession;
        r.manifest.encounter_idx = encounter;
        return r;
    }
    void store(const std::string& id, std::int32_t encounter, const std::vector<std::string>& videos) {
        store(record(id, encounter, videos));
    }
    void store(const replay::RecordingRecord& r) { replay::test::store_record(recordings_, r); }
    void pending(const std::string& session, std::int32_t encounter) {
        const replay::PendingCoaching coaching{session, encounter, {}, replay::CoachingReview{}};
        replay::test::write_text(*replay::pending_coaching_path(recordings_, session, encounter),
                   to_json_pretty(replay::pending_coaching_json(coaching)));
    }

    // Every file below the temporary folder, relative.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir_.path()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    TempDir dir_{"brx-library-start"};
    fs::path recordings_ = dir_.path() / "Brindlex" / "recordings";
};

coach::StoredCoachFocusState startup_focus_on(const std::string& source) {
    coach::CoachFocus focus;
    focus.source_recording_id = source;
    focus.tracking_key = "cast-gap:judgment";
    focus.title = "Keep Judgment rolling";
    focus.action = "Cast it on cooldown";
    focus.encounter = "Ulgrax";
    return coach::StoredCoachFocusState{1, focus};
}

coach::StoredTurnIdentity startup_turn() {
    return coach::StoredTurnIdentity{"00000000-0000-4000-8000-000000000007", "keep", kStartupSession, 1,
                                     coach::ExactMomentCoachAnchor{5000, std::nullopt}};
}

// The names a killed writer leaves: never there after a start.
bool startup_is_leftover_name(const std::string& name) {
    for (const char* end : {".storing", ".identity", ".coaching", ".tmp", ".staged", ".deleting"}) {
        if (name.ends_with(end)) return true;
    }
    return name.find(".json.pin-") != std::string::npos;
}

// Checks what a start left of a library that one cycle of writers (below)
// may have been cut anywhere in. The empty text when all holds.
std::string startup_faults(const StartupLibrary& lib) {
    std::string faults;
    const auto note = [&faults](const std::string& fault) { faults += fault + "; "; };
    for (const auto& name : lib.files()) {
        if (startup_is_leftover_name(fs::path(name).filename().string())) note("left behind: " + name);
    }
    for (const auto& entry : fs::directory_iterator(lib.recordings() / "tactical")) {
        const std::string id = entry.path().stem().string();
        if (!fs::exists(replay::recording_record_path(lib.recordings(), id))) note("orphan cache: " + id);
    }
    // Nothing kept is lost; what was under way is there whole or not at all.
    for (const char* id : {"keep", "kept-too", "bind"}) {
        if (!replay::load_recording_record(lib.recordings(), id)) note(std::string("lost: ") + id);
    }
    if (fs::exists(replay::recording_record_path(lib.recordings(), "sealed")) &&
        !replay::load_recording_record(lib.recordings(), "sealed")) {
        note("a torn sealed record");
    }
    if (!fs::exists(replay::recording_record_path(lib.recordings(), "gone"))) {
        if (!fs::exists(lib.video("gone.mp4").string() + ".delete")) note("no marker for the removed video");
        if (!fs::exists(*replay::deleted_coaching_marker_path(lib.recordings(), kStartupSession, 3))) {
            note("no deleted-coaching marker");
        }
    } else if (!replay::load_recording_record(lib.recordings(), "gone")) {
        note("a torn record being removed");
    }
    if (fs::exists(lib.video("shared.mp4").string() + ".delete")) note("a marker for a video still in use");
    if (!coach::read_coach_focus_state(lib.focus_file())) note("an unreadable focus");
    if (!coach::read_stored_turns(coach::turn_store_path(lib.recordings()), 1'750'000'000'000)) {
        note("an unreadable turn store");
    }
    return faults;
}

// The writers of the library and beside it, each one step of a running
// program: a seal taking its pull's coaching, an identity completion, a
// focus write, a turn-store reservation given back, a deletion, a pin.
struct StartupWriter {
    const char* name;
    void (*run)(const StartupLibrary& lib);
};
const StartupWriter kStartupWriters[] = {
    {"seal",
     [](const StartupLibrary& lib) {
         ManualClock clock;
         session::CaptureLibraryStore store(lib.recordings(), coach::coach_focus_link(), clock);
         capture::LocalCaptureManifestV1 sealed = replay::test::valid_manifest("sealed", lib.video("keep.mp4"), 1);
         sealed.session_id = kStartupSession;
         sealed.encounter_idx = 5;
         const std::vector<std::string> lines = {
             "12/17/2026 19:00:00.000  ENCOUNTER_START,2902,\"Ulgrax the Devourer\",16,20,2657"};
         (void)store.persist_sealed_pull(lib.recordings(), capture::SealedPull{sealed, &lines, 0});
     }},
    {"identity completion",
     [](const StartupLibrary& lib) {
         ManualClock clock;
         session::CaptureLibraryStore store(lib.recordings(), coach::coach_focus_link(), clock);
         (void)store.complete_recording_identity(lib.recordings(), "bind", "live-8");
     }},
    {"focus write",
     [](const StartupLibrary& lib) {
         const auto focus_lock = coach::coach_focus_lock();
         (void)coach::write_coach_focus_state(lib.focus_file(), startup_focus_on("kept-too"));
     }},
    {"turn-store writes",
     [](const StartupLibrary& lib) {
         const std::int64_t now = 1'750'000'000'000;
         if (auto reserved = coach::reserve_turn_receipt_task(lib.recordings(), kStartupOwner, startup_turn(), now)) {
             (void)coach::release_turn_receipt_task(lib.recordings(), kStartupOwner, startup_turn(), *reserved, now);
         }
     }},
    {"deletion",
     [](const StartupLibrary& lib) {
         const auto focus_lock = coach::coach_focus_lock();
         const auto library = replay::lock_replay_library();
         (void)replay::delete_recording_files(lib.recordings(), "gone");
     }},
    {"pin", [](const StartupLibrary& lib) { (void)replay::set_recording_pinned(lib.recordings(), "keep", true); }},
};

// Runs `body` in a child process (flushes skipped: a kill loses nothing a
// flush would keep) that ends itself right before its `point`-th change of
// the file system (0: never); answers how it ended, and how many changes
// it made when it ran to its end.
struct StartupChildEnd {
    bool cut = false;
    std::uint64_t changes = 0;
};
std::optional<StartupChildEnd> startup_in_child(std::uint64_t point, const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        test::skip_file_flushes(true);
        const std::uint64_t before = test::file_changes_counted();
        test::crash_before_file_change(point);
        body();
        const std::uint64_t made = test::file_changes_counted() - before;
        (void)!::write(fds[1], &made, sizeof made);
        ::_exit(0);
    }
    ::close(fds[1]);
    StartupChildEnd end;
    const bool reported = ::read(fds[0], &end.changes, sizeof end.changes) == sizeof end.changes;
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
    end.cut = WEXITSTATUS(status) == test::kCrashPointExit;
    if (!end.cut && (WEXITSTATUS(status) != 0 || !reported)) return std::nullopt;
    return end;
}

}  // namespace

// What the last run left half done is tidied before anything reads the
// library: staged files of every writer, a removal cut after its record
// was staged, a cache of a removed recording; the index is saved for the
// next start. An ending program leaves the reading (and so the rest) to the
// next start.
TEST(LibraryStartup, TidiesWhatTheLastRunLeftAndKeepsItsIndex) {
    StartupLibrary lib;
    const fs::path folder = lib.recordings();
    for (const auto& name : {"sealed.json.storing", "bind.json.identity", "keep.json.coaching"}) {
        replay::test::write_text(folder / name, "staged");
    }
    replay::test::write_text(folder / "tactical" / "keep.json.storing", "staged");
    replay::test::write_text(folder.parent_path() / ".coach-focus-v1.json.3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d.staged", "{");
    replay::test::write_text(folder / "..exact-moment-coach-turns-v1.state.3f2c1e9a-7b4d-4c21-9a0e-5d6f7a8b9c0d.staged", "{");
    fs::rename(folder / "gone.json", folder / "gone.json.deleting");

    // Ending: the staging names go, the rest waits.
    std::stop_source ending;
    ending.request_stop();
    start_replay_library(folder, coach::coach_focus_link(), ending.get_token());
    EXPECT_TRUE(fs::exists(folder / "gone.json.deleting"));
    EXPECT_FALSE(fs::exists(folder / replay::kRecordingIndexFileName));
    EXPECT_EQ(startup_faults(lib), "left behind: Brindlex/recordings/gone.json.deleting; orphan cache: gone; "
                                   "no marker for the removed video; no deleted-coaching marker; ");

    test::LogCapture log;
    start_replay_library(folder, coach::coach_focus_link(), {});
    EXPECT_EQ(startup_faults(lib), "");
    EXPECT_TRUE(fs::exists(folder / replay::kRecordingIndexFileName));
    EXPECT_EQ(replay::test::log_lines(log.text(), "brindlex_lib"),
              std::vector<std::string>{"INFO Local replay library: finished 1 interrupted removal(s), removed 0 "
                                       "tactical cache(s) of removed recordings"});
}

// Each writer killed at a moment of its work chosen at random (200 cuts, a
// child process each, ended right before one of its changes of the file
// system), then the start run again: no staging name, no half removal, no
// orphan cache, and nothing kept is lost.
TEST(LibraryStartup, WritersCutAnywhereLeaveWhatTheNextStartTidies) {
    // No flushes here either: hundreds of small libraries are set up and
    // started, and what a kill leaves does not depend on them.
    test::skip_file_flushes(true);
    struct StartupFlushesBack {
        ~StartupFlushesBack() { test::skip_file_flushes(false); }
    } flushes_back;
    std::vector<std::uint64_t> changes;
    for (const StartupWriter& writer : kStartupWriters) {
        StartupLibrary lib;
        const auto end = startup_in_child(0, [&] { writer.run(lib); });
        ASSERT_TRUE(end && !end->cut) << writer.name;
        changes.push_back(end->changes);
        ASSERT_GT(end->changes, 1u) << writer.name;
        start_replay_library(lib.recordings(), coach::coach_focus_link(), {});
        ASSERT_EQ(startup_faults(lib), "") << writer.name << " uncut";
    }

    std::mt19937_64 random(524);
    std::set<std::pair<std::size_t, std::uint64_t>> cuts;
    for (int cut = 0; cut < 200; ++cut) {
        const std::size_t w = random() % std::size(kStartupWriters);
        const std::uint64_t point = 1 + random() % changes[w];
        cuts.emplace(w, point);
        StartupLibrary lib;
        // The child finds the library indexed, as a running program would.
        (void)replay::list_recording_entries(lib.recordings());
        const auto end = startup_in_child(point, [&] { kStartupWriters[w].run(lib); });
        ASSERT_TRUE(end && end->cut) << kStartupWriters[w].name << " cut at " << point;
        start_replay_library(lib.recordings(), coach::coach_focus_link(), {});
        ASSERT_EQ(startup_faults(lib), "") << kStartupWriters[w].name << " cut at " << point << " of " << changes[w];
    }
    RecordProperty("distinct_cuts", static_cast<int>(cuts.size()));
}

}  // namespace brindlex::app
