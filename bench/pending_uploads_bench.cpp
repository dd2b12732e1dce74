// Google Benchmark cases for the pending-upload store, each over 1,000 logs
// of 2.3 KB: 1,000 saves into an empty store, 1,000 removals of what they
// saved, and one retry pass over a store of 1,000 entries against the fake
// service on loopback (which answers at once), beside the baseline of the
// same run: 1,000 plain durable writes of the same bytes (staging, flush,
// rename, flush of the folder). The JSON work of one rewrite of a manifest
// of 1,000 entries (parse and serialise in memory) is measured too: the
// manifest is rewritten once per pass and at each start.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "session/pending_upload_retrier.hpp"
#include "session/pending_uploads.hpp"
#include "state/settings.hpp"
#include "support/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlex;
using namespace brindlex::session;

constexpr int kLogs = 1000;
const std::string kSlice(2300, 's');

SessionLogDetails details(int n) {
    return SessionLogDetails{n % 2 ? "Nerub-ar Palace" : "Liberation of Undermine", std::nullopt, false, {}, 3,
                             false, 250'000 + static_cast<std::uint64_t>(n)};
}

// 1,000 slices waiting in `dir`, as ended sessions leave them.
std::vector<fs::path> slices(const fs::path& dir) {
    std::vector<fs::path> out;
    for (int i = 0; i < kLogs; ++i) {
        out.push_back(dir / fmt::format("brindlex_upload_{}.gz", i));
        if (!write_file_durable(out.back(), kSlice)) std::abort();
    }
    return out;
}

void BM_PlainDurableWrites1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir("brx-bench-plain");
        state.ResumeTiming();
        for (int i = 0; i < kLogs; ++i) {
            if (!write_file_durable(dir.path() / fmt::format("{}.gz", i), kSlice)) state.SkipWithError("write failed");
        }
    }
}
BENCHMARK(BM_PlainDurableWrites1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Saves1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TempDir data("brx-bench-saves");
        const PendingUploadManager store = pending_uploads_dir(data.path()).value();
        const std::vector<fs::path> sources = slices(data.path());
        state.ResumeTiming();
        for (int i = 0; i < kLogs; ++i) {
            if (!save_pending_upload(store, sources[i], details(i))) state.SkipWithError("save failed");
        }
    }
}
BENCHMARK(BM_Saves1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Removals1000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TempDir data("brx-bench-removals");
        const PendingUploadManager store = pending_uploads_dir(data.path()).value();
        const std::vector<fs::path> sources = slices(data.path());
        std::vector<std::string> ids;
        for (int i = 0; i < kLogs; ++i) ids.push_back(save_pending_upload(store, sources[i], details(i))->id);
        state.ResumeTiming();
        for (const auto& id : ids) {
            if (!remove_pending_upload(store.manifest_path(), id)) state.SkipWithError("removal failed");
        }
    }
}
BENCHMARK(BM_Removals1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One pass over 1,000 entries that the manifest lists (as after a start):
// each is uploaded (presign, PUT) and removed; the manifest is rewritten
// once for the sharing and once for the removals.
void BM_RetryPassOver1000(benchmark::State& state) {
    test::FakeService svc;
    svc.on("POST", "/api/realtime/presign-upload",
           test::FakeService::json(200, fmt::format(R"({{"data":{{"reportId":"R-1","uploadUrl":"{}/storage/R-1"}}}})",
                                                    svc.base_url())));
    svc.on_regex("PUT", "/storage/.*", test::FakeService::status(200));
    ::setenv("BRINDLEX_API_BASE_URL", svc.base_url().c_str(), 1);
    auto token = [] { return make_shared_ranked<std::optional<std::string>>(LockRank::TokenSlot); };
    auto api = make_shared_ranked<api::ApiClient>(LockRank::Api, token(), token(),
                                                  api::build_api_http_clients().value(), std::nullopt);
    api->lock()->set_access_token("tok");
    auto settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    settings->lock()->loaded = true;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir data("brx-bench-pass");
        const PendingUploadManager store = pending_uploads_dir(data.path()).value();
        const std::vector<fs::path> sources = slices(data.path());
        for (int i = 0; i < kLogs; ++i) (void)save_pending_upload(store, sources[i], details(i));
        list_interrupted_saves(store);  // the start takes them into the manifest
        svc.clear_requests();
        state.ResumeTiming();
        if (!run_retry_pass(RetryPass{data.path(), std::nullopt, settings, api, &system_clock(), {}, {}})) {
            state.SkipWithError("pass failed");
        }
        state.PauseTiming();
        if (!load_manifest(store.manifest_path()).empty() || svc.requests().size() != 2 * kLogs) {
            state.SkipWithError("the pass left entries or sent other requests");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RetryPassOver1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The JSON work of one rewrite of a 1,000-entry manifest, in memory.
void BM_ParseAndSerialize1000InMemory(benchmark::State& state) {
    std::vector<PendingUpload> entries;
    for (int i = 0; i < kLogs; ++i) {
        PendingUpload e;
        e.id = uuid_v4();
        e.gz_path = fs::path("/data/pending-uploads") / (e.id + ".gz");
        e.zone_name = "Nerub-ar Palace";
        e.guild_ids = {"guild-1"};
        e.line_count = 250'000;
        e.created_at = 1'750'000'000'000 + i;
        entries.push_back(std::move(e));
    }
    const std::string text = manifest_text(entries).text;
    for (auto _ : state) {
        auto parsed = parse_manifest(text);
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(manifest_text(*parsed).text);
    }
}
BENCHMARK(BM_ParseAndSerialize1000InMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The store's log lines would dominate the disk: only warnings, in a
    // folder of the run.
    TempDir logs("brx-bench-logs");
    log::LoggerOptions options;
    options.filter = "warn";
    options.style = "never";
    options.folder = logs.path();
    log::install_logger(options);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
