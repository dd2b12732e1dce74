// Google Benchmark cases for a deletion (`delete_local_recording`, the page
// command) while Tonight's focus is set, against the same deletion without a
// focus in the same run: the focus's protection scans the later recordings
// of the library for an exact comparable pull before anything is removed.
//
// The library: the focus's source (pull 3 of a live session, measured on the
// focus's metric, comparable), `--later=N` later pulls of the same session
// (default 300; `--events=N` replay events each, default 1,000: about 430 KB
// of pretty JSON) coached without a comparable result for the focus's
// metric, and an older recording that each iteration deletes (put back while
// the clock is stopped). The library has been listed once, as the replay
// page of a running program does, so its records are indexed. A third case
// has every later recording evaluated (loaded and judged against the focus),
// as the scan did before the listing ruled recordings out.
//
// The same three cases run over a second library (`/1`) whose later pulls
// do carry a result for the focus's metric but fail a later rule of the
// evaluation: every other one is another player's pull, the rest were not
// evaluated for progression by the service.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "coach/focus_commands.hpp"
#include "coach/focus_link.hpp"
#include "coach/focus_store.hpp"
#include "library_fixture.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_removal.hpp"
#include "state/commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlex;
using namespace brindlex::replay;

int g_later = 300;
int g_events = 1000;

constexpr char kSession[] = "live-8f3a";
constexpr char kKey[] = "cast-gap:judgment";
constexpr char kSourceFight[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
constexpr std::int64_t kSourceStored = 1'750'000'300'000;
constexpr std::int64_t kSourceMoment = 20'000;

// The focus's source: its metric measured as an issue, its finding's
// evidence at 20 s.
RecordingRecord source_record(const fs::path& video) {
    RecordingRecord r = bench::library_record(0, video, 10);
    r.manifest = test::valid_capture_manifest("pull-3", video.string(), 1);
    r.manifest.session_id = kSession;
    r.manifest.encounter_idx = 3;
    r.manifest.fight_id = kSourceFight;
    r.stored_utc_ms = kSourceStored;
    r.pinned = false;
    r.coaching_moments.clear();
    CoachingMetricReceiptV1 receipt;
    receipt.player_name = "Aelwen";
    receipt.player_guid = "Player-1305-0A1B2C3D";
    receipt.tracking_key = kKey;
    receipt.rule_id = "cast_gap";
    receipt.spell_id = 20271;
    receipt.value = 10.0;
    receipt.unit = "seconds";
    receipt.count = 5;
    receipt.comparable_identity = {16, 62, 1};
    receipt.target = {MetricTargetKind::CastGap, 2, 8.0, 3, MetricTargetLogic::AnyAxisBelowIssueThreshold};
    receipt.outcome = MetricOutcome::Issue;
    receipt.fight_duration_ms = 280'000;
    receipt.eligible_exposure_ms = 240'000;
    receipt.opportunity_count = 38;
    receipt.evidence_fight_time_ms = {1'000, kSourceMoment, 45'000};
    CoachingReview review;
    review.headline = "Keep Judgment rolling";
    review.player_name = "Aelwen";
    review.player_guid = "Player-1305-0A1B2C3D";
    review.encounter = CoachingReviewEncounterIdentityV1{kSession, 3, 2902, "Ulgrax the Devourer"};
    review.fight_id = kSourceFight;
    review.metric_receipts = {receipt};
    CoachingReviewFinding finding;
    finding.severity = "warning";
    finding.title = "Keep Judgment rolling";
    finding.action = "Cast Judgment whenever it is ready.";
    finding.tracking_key = kKey;
    finding.evidence_moments = {{kSourceMoment, 23'000, "Judgment ready, not cast"}};
    review.findings = {finding};
    r.coaching_review = review;
    return r;
}

// A later pull with a comparable result for the focus's metric that a
// later rule of the evaluation refuses: another player's (`n` odd), or not
// evaluated for progression.
void fail_a_later_rule(RecordingRecord& later, int n) {
    CoachingReview& review = *later.coaching_review;
    ExactComparablePullResultV1 result;
    result.tracking_key = kKey;
    result.session_id = kSession;
    result.player_name = review.player_name.value_or("");
    review.exact_comparable_pull_results = {result};
    review.progression_hydrated = n % 2 == 1;
    if (n % 2 == 1) review.player_name = "Someone Else";
}

// 0: later pulls without a result for the focus's metric; 1: with one,
// each failing a later rule.
enum class LaterPulls { WithoutResult = 0, FailingALaterRule = 1 };

struct FocusLibrary {
    bench::Library lib{0, 0};
    RecordingRecord victim;
    std::string victim_text;

    explicit FocusLibrary(LaterPulls kind) {
        const fs::path videos = lib.dir.path() / "videos";
        bench::library_video(videos / "source.mp4", 1);
        lib.files.push_back(lib.store(source_record(videos / "source.mp4")));
        for (int n = 0; n < g_later; ++n) {
            const fs::path video = videos / ("later-" + std::to_string(n) + ".mp4");
            bench::library_video(video, 1 << 20);
            RecordingRecord later = bench::library_record(1000 + n, video, g_events);
            later.manifest.recording_id = "later-" + std::to_string(n);
            later.manifest.session_id = kSession;
            later.manifest.encounter_idx = 4 + n;
            later.stored_utc_ms = kSourceStored + 1000 + n;
            later.pinned = false;
            if (kind == LaterPulls::FailingALaterRule) fail_a_later_rule(later, n);
            lib.files.push_back(lib.store(later));
        }
        bench::library_video(videos / "victim.mp4", 1 << 20);
        victim = bench::library_record(7, videos / "victim.mp4", g_events);
        victim.manifest.recording_id = "victim";
        victim.manifest.session_id = "live-older";
        victim.stored_utc_ms = kSourceStored - 1000;
        victim.pinned = false;
        lib.store(victim);
        (void)list_recording_entries(lib.folder);
    }
    void put_back_victim() {
        if (!fs::exists(lib.folder / "victim.json")) lib.store(victim);
        std::error_code ec;
        fs::remove(lib.dir.path() / "videos" / "victim.mp4.delete", ec);
    }
    void set_focus(bool on) {
        if (on) {
            auto set = coach::set_coach_focus_task(lib.folder, coach::SetCoachFocusRequest{1, "pull-3", kKey, kSourceMoment});
            if (!set) throw std::runtime_error(set.error().full());
        } else {
            (void)coach::clear_coach_focus_task(lib.folder);
        }
    }
};

FocusLibrary& focus_library(LaterPulls kind) {
    static std::map<LaterPulls, std::unique_ptr<FocusLibrary>> libraries;
    auto& library = libraries[kind];
    if (!library) library = std::make_unique<FocusLibrary>(kind);
    return *library;
}

// The focus as the library reaches it, but every later recording evaluated
// (loaded and judged) as if the listing could rule none out.
CoachFocusLink evaluating_every_recording() {
    CoachFocusLink link = coach::coach_focus_link();
    link.load_reconciled = [load = link.load_reconciled](const fs::path& recordings) {
        auto focus = load(recordings);
        if (focus && *focus) {
            (*focus)->comparable_shape.reset();
            (*focus)->none_comparable = false;
        }
        return focus;
    };
    return link;
}

void delete_the_victim(benchmark::State& state, bool focus, const CoachFocusLink& link = coach::coach_focus_link()) {
    FocusLibrary& library = focus_library(static_cast<LaterPulls>(state.range(0)));
    library.set_focus(focus);
    for (auto _ : state) {
        state.PauseTiming();
        library.put_back_victim();
        app::CommandContext ctx(nullptr, nullptr, "delete_local_recording", "replay", Json{{"recordingId", "victim"}});
        state.ResumeTiming();
        auto deleted = delete_local_recording_command(ctx, library.lib.folder, link);
        if (!deleted) state.SkipWithError("the deletion failed");
        benchmark::DoNotOptimize(deleted);
    }
    state.counters["later_recordings"] = g_later;
}

void BM_DeleteWithoutFocus(benchmark::State& state) { delete_the_victim(state, false); }
void BM_DeleteWithFocus(benchmark::State& state) { delete_the_victim(state, true); }
void BM_DeleteWithFocusEvaluatingEveryRecording(benchmark::State& state) {
    delete_the_victim(state, true, evaluating_every_recording());
}

#define LATER_PULLS ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_DeleteWithoutFocus) LATER_PULLS;
BENCHMARK(BM_DeleteWithFocus) LATER_PULLS;
BENCHMARK(BM_DeleteWithFocusEvaluatingEveryRecording) LATER_PULLS->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    argc = brindlex::bench::take_library_flags(argc, argv, {{"--later=", &g_later}, {"--events=", &g_events}});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
