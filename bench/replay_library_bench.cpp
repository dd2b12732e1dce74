// Google Benchmark cases for the replay library's read side: the listing
// (`list_recording_entries`) and the storage summary
// (`compute_storage_summary`) over generated libraries of 100 and 1,000
// records, cold (the parsed-file index empty, as after start-up) and warm
// (every file indexed), against a baseline in the same run: reading every
// record file and parsing it with the strict JSON reader. The time of each
// case is the time the call holds its thread (the calls are synchronous).
//
// And the start-up retention (`enforce_replay_retention`, no focus set) over
// 1,000 records whose video (one sparse file each) is 100 recordings over
// the 10 GiB budget, cold as at start-up: it removes the 100 oldest unpinned
// ones. Each run starts from the same library (the removed records are put
// back from a copy while the clock is stopped).
//
// And the same over recordings of whole keys (`LongRecordings`): 270
// records of 3,000 segments each, ten of them naming each key's files: the
// listing cold, warm and from the index saved before (a later start), and
// the index's save (with its size), against reading and parsing every
// record file.
//
// Each record holds a valid manifest of one 1 MiB segment (a sparse file
// beside the library, shared by every 50th record), `--events=N` replay events (default 1,000) and a small
// coaching review; the files stay in the page cache, so "cold" is the
// index, not the disk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "replay/recording_index_file.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_removal.hpp"
#include "library_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlex;
using namespace brindlex::replay;

int g_events = 1000;

using bench::Library;

Library& library(int count) {
    static std::map<int, std::unique_ptr<Library>> libraries;
    auto& slot = libraries[count];
    if (!slot) slot = std::make_unique<Library>(count, g_events);
    return *slot;
}

void set_counters(benchmark::State& state, const Library& lib) {
    state.counters["records"] = static_cast<double>(lib.files.size());
    state.counters["MB_per_call"] = static_cast<double>(lib.bytes) / 1e6;
}

// The baseline: every record file read and parsed by the strict reader.
void read_and_parse_every_file(benchmark::State& state, const Library& lib) {
    for (auto _ : state) {
        for (const auto& file : lib.files) {
            auto text = read_file(file);
            auto parsed = parse_json_strict(*text);
            benchmark::DoNotOptimize(parsed);
        }
    }
    set_counters(state, lib);
}

// The listing with the process's index empty: every file read.
void list_cold(benchmark::State& state, const Library& lib) {
    for (auto _ : state) {
        state.PauseTiming();
        lib.forget_index();
        state.ResumeTiming();
        auto rows = list_recording_entries(lib.folder);
        benchmark::DoNotOptimize(rows);
    }
    set_counters(state, lib);
}

// The listing with every file indexed.
void list_warm(benchmark::State& state, const Library& lib) {
    (void)list_recording_entries(lib.folder);
    for (auto _ : state) {
        auto rows = list_recording_entries(lib.folder);
        benchmark::DoNotOptimize(rows);
    }
    set_counters(state, lib);
}

// A later start's listing: the index the last run saved taken in, then the
// listing, which reads no record (the index of the process empty before).
void list_from_the_saved_index(benchmark::State& state, const Library& lib) {
    (void)list_recording_entries(lib.folder);
    save_recording_index(lib.folder);
    for (auto _ : state) {
        state.PauseTiming();
        lib.forget_index();
        state.ResumeTiming();
        const std::size_t taken = load_recording_index(lib.folder);
        auto rows = list_recording_entries(lib.folder);
        if (taken != lib.files.size()) state.SkipWithError("the saved index was not taken whole");
        benchmark::DoNotOptimize(rows);
    }
    set_counters(state, lib);
    state.counters["index_MB"] = static_cast<double>(std::filesystem::file_size(lib.folder / kRecordingIndexFileName)) / 1e6;
}

Library& sized_library(const benchmark::State& state) { return library(static_cast<int>(state.range(0))); }
void BM_ReadAndParseEveryFile(benchmark::State& state) { read_and_parse_every_file(state, sized_library(state)); }
void BM_ListCold(benchmark::State& state) { list_cold(state, sized_library(state)); }
void BM_ListWarm(benchmark::State& state) { list_warm(state, sized_library(state)); }
void BM_ListFromTheSavedIndex(benchmark::State& state) { list_from_the_saved_index(state, sized_library(state)); }

void BM_SummaryCold(benchmark::State& state) {
    Library& lib = library(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        lib.forget_index();
        state.ResumeTiming();
        auto summary = compute_storage_summary(lib.folder);
        benchmark::DoNotOptimize(summary);
    }
    set_counters(state, lib);
}

void BM_SummaryWarm(benchmark::State& state) {
    Library& lib = library(static_cast<int>(state.range(0)));
    (void)list_recording_entries(lib.folder);
    for (auto _ : state) {
        auto summary = compute_storage_summary(lib.folder);
        benchmark::DoNotOptimize(summary);
    }
    set_counters(state, lib);
}

// Recordings of whole keys: 27 keys of 10 recordings each, every recording
// naming its key's 3,000 segment files (one every few seconds of a key), as
// the capture helper's run and pull clips of one key share them.
struct LongRecordingsLibrary {
    static constexpr int kKeys = 27;
    static constexpr int kPerKey = 10;
    static constexpr int kSegments = 3000;
    Library lib{0, 0};

    LongRecordingsLibrary() {
        for (int key = 0; key < kKeys; ++key) {
            std::vector<capture::ClipSegmentRef> segments;
            for (int n = 0; n < kSegments; ++n) {
                const auto file = lib.dir.path() / "videos" / fmt::format("key-{:02}-{:05}.mp4", key, n);
                // 81,000 files: made plainly, not each synced.
                std::filesystem::create_directories(file.parent_path());
                std::ofstream(file) << 'v';
                segments.push_back({file.string(), n * 4000, 0, 4000, 4000, true, 1, std::string(64, 'a')});
            }
            for (int r = 0; r < kPerKey; ++r) {
                RecordingRecord record = bench::library_record(key * kPerKey + r, segments[0].file_path, 100);
                record.manifest.segments = segments;
                record.manifest.duration_ms = kSegments * 4000;
                record.manifest.byte_length = kSegments;
                lib.files.push_back(lib.store(record));
            }
        }
    }
};

LongRecordingsLibrary& long_recordings() {
    static LongRecordingsLibrary library;
    return library;
}

// The baseline (every record file read and parsed by the strict reader),
// and the listing of that library: cold (every record read), warm (every
// file indexed), and from the index the last run saved (a later start).
void BM_LongRecordingsReadAndParseEveryFile(benchmark::State& state) {
    read_and_parse_every_file(state, long_recordings().lib);
}
void BM_LongRecordingsListCold(benchmark::State& state) { list_cold(state, long_recordings().lib); }
void BM_LongRecordingsListWarm(benchmark::State& state) { list_warm(state, long_recordings().lib); }
void BM_LongRecordingsListFromTheSavedIndex(benchmark::State& state) {
    list_from_the_saved_index(state, long_recordings().lib);
}

void BM_LongRecordingsSaveIndex(benchmark::State& state) {
    Library& lib = long_recordings().lib;
    (void)list_recording_entries(lib.folder);
    for (auto _ : state) {
        state.PauseTiming();
        // A change since the last save, as after a seal.
        const auto removed = lock_recording_index()->remove(lib.files.back());
        lock_recording_index()->insert(lib.files.back(), *removed);
        state.ResumeTiming();
        save_recording_index(lib.folder);
    }
    set_counters(state, lib);
    state.counters["index_MB"] = static_cast<double>(std::filesystem::file_size(lib.folder / kRecordingIndexFileName)) / 1e6;
}

// 1,000 recordings of their own video each, 100 recordings over the budget.
struct RetentionLibrary {
    static constexpr std::uint64_t kVideoBytes = kStorageBudgetBytes / 900;
    Library lib{1000, g_events, kVideoBytes, 1000};
    TempDir copies{"brx-bench-retention"};

    RetentionLibrary() {
        for (const auto& file : lib.files) fs::copy_file(file, copies.path() / file.filename());
    }
    // The library as generated, its index empty (as at start-up).
    void restore() {
        for (const auto& file : lib.files) {
            if (!fs::exists(file)) fs::copy_file(copies.path() / file.filename(), file);
        }
        for (const auto& entry : fs::directory_iterator(lib.dir.path() / "videos")) {
            if (entry.path().extension() == ".delete") fs::remove(entry.path());
        }
        lib.forget_index();
    }
};

CoachFocusLink no_focus() {
    static Mutex<std::monostate> focus(LockRank::CoachFocus, std::in_place);
    return CoachFocusLink{[] { return focus.lock(); },
                          [](const fs::path&) -> Result<std::optional<ProtectingFocus>> { return std::nullopt; }};
}

RetentionLibrary& retention_library() {
    static RetentionLibrary retention;
    return retention;
}

void BM_StartupRetention(benchmark::State& state) {
    RetentionLibrary& retention = retention_library();
    std::uint64_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        retention.restore();
        state.ResumeTiming();
        auto outcome = enforce_replay_retention(retention.lib.folder, no_focus());
        removed = outcome ? outcome->removed : 0;
        benchmark::DoNotOptimize(outcome);
    }
    set_counters(state, retention.lib);
    state.counters["removed"] = static_cast<double>(removed);
}

// The baseline of the retention, on the same files: each read and parsed.
void BM_RetentionReadAndParseEveryFile(benchmark::State& state) {
    RetentionLibrary& retention = retention_library();
    retention.restore();
    read_and_parse_every_file(state, retention.lib);
}

#define LIBRARY_SIZES ->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ReadAndParseEveryFile) LIBRARY_SIZES;
BENCHMARK(BM_ListCold) LIBRARY_SIZES;
BENCHMARK(BM_ListWarm) LIBRARY_SIZES;
BENCHMARK(BM_ListFromTheSavedIndex) LIBRARY_SIZES;
BENCHMARK(BM_SummaryCold) LIBRARY_SIZES;
BENCHMARK(BM_SummaryWarm) LIBRARY_SIZES;
#define LONG_RECORDINGS ->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_LongRecordingsReadAndParseEveryFile) LONG_RECORDINGS->Iterations(3);
BENCHMARK(BM_LongRecordingsListCold) LONG_RECORDINGS->Iterations(3);
BENCHMARK(BM_LongRecordingsListWarm) LONG_RECORDINGS;
BENCHMARK(BM_LongRecordingsSaveIndex) LONG_RECORDINGS;
BENCHMARK(BM_LongRecordingsListFromTheSavedIndex) LONG_RECORDINGS;
BENCHMARK(BM_RetentionReadAndParseEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StartupRetention)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first: --events=N replay events per record.
    argc = brindlex::bench::take_library_flags(argc, argv, {{"--events=", &g_events}});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
