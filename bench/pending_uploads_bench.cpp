// Google Benchmark cases for the pending-upload store: saving one entry into
// a manifest that already holds 1,000 entries (read, parse, append, write,
// flush, rename, flush of the folder, all under the manifest lock), against
// two baselines in the same run: a plain write of the same bytes (open,
// write, close) and the durable write of the same bytes alone. The in-memory
// case shows how much of a save is the JSON work.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/uuid.hpp"
#include "session/pending_uploads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlex;
using namespace brindlex::session;

constexpr int kEntries = 1000;

PendingUpload entry(const fs::path& dir, int n) {
    PendingUpload e;
    e.id = uuid_v4();
    e.gz_path = dir / (e.id + ".gz");
    e.zone_name = n % 2 ? "Nerub-ar Palace" : "Ara-Kara, City of Echoes";
    e.session_id = "b7f3c0de-5a1e-4c2b-9d8e-0f1a2b3c4d5e";
    e.guild_ids = {"guild-1", "guild-2"};
    e.encounter_count = n % 9;
    e.is_dungeon = n % 2 == 0;
    e.line_count = 250'000 + static_cast<std::uint64_t>(n);
    e.created_at = 1'750'000'000'000 + n;
    if (n % 2 == 0) {
        e.kind = "mplus";
        e.key_level = 12;
        e.timed = true;
        e.visibility = "guild";
    }
    return e;
}

// A store whose manifest holds 1,000 entries, and the text of that manifest
// with one more entry (what a save writes).
struct Store {
    TempDir dir{"brx-bench-store"};
    PendingUploadManager manager{dir.path()};
    std::vector<PendingUpload> entries;
    std::string text;        // 1,000 entries
    std::string text_after;  // 1,001 entries
    PendingUpload added = entry(dir.path(), kEntries);

    Store() {
        for (int i = 0; i < kEntries; ++i) entries.push_back(entry(dir.path(), i));
        text = manifest_text(entries).text;
        auto more = entries;
        more.push_back(added);
        text_after = manifest_text(more).text;
    }
    void reset() {
        if (!write_file_durable(manager.manifest_path(), text)) std::abort();
    }
};

void BM_SaveOneEntryInto1000(benchmark::State& state) {
    Store store;
    for (auto _ : state) {
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
        ManifestUpdate update(store.manager.manifest_path());
        update.entries().push_back(store.added);
        if (!update.save()) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.text_after.size()));
}
BENCHMARK(BM_SaveOneEntryInto1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same bytes written plainly (no staging, no flush).
void BM_PlainWriteSameBytes(benchmark::State& state) {
    Store store;
    const fs::path path = store.dir.path() / "plain.json";
    for (auto _ : state) {
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !write_all(fd.get(), store.text_after)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.text_after.size()));
}
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the durable write of the same bytes alone (staging, flush,
// rename, flush of the folder), without reading or JSON.
void BM_DurableWriteSameBytes(benchmark::State& state) {
    Store store;
    for (auto _ : state) {
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
        if (!write_file_durable(store.manager.manifest_path(), store.text_after)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.text_after.size()));
}
BENCHMARK(BM_DurableWriteSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The JSON work of one save in memory: parse 1,000 entries, serialise 1,001.
void BM_ParseAndSerialize1000InMemory(benchmark::State& state) {
    Store store;
    for (auto _ : state) {
        auto parsed = parse_manifest(store.text);
        if (!parsed) state.SkipWithError("parse failed");
        parsed->push_back(store.added);
        benchmark::DoNotOptimize(manifest_text(*parsed).text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store.text_after.size()));
}
BENCHMARK(BM_ParseAndSerialize1000InMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
