// Google Benchmark cases for the strict JSON reader on objects with many
// members: `parse_json_strict` (ordered objects, duplicate check) against
// the library's own parse into its std::map objects (the baseline, same
// text, same run) and into its ordered objects (which looks each key up
// before it inserts: quadratic in the number of members).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace {

std::string object_text(std::int64_t members) {
    std::string text = "{";
    for (std::int64_t i = 0; i < members; ++i) text += fmt::format("{}\"key-{}\":{}", i == 0 ? "" : ",", i, i);
    text += "}";
    return text;
}

void BM_StrictParseObject(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) {
        auto doc = brindlex::parse_json_strict(text);
        if (!doc) state.SkipWithError("refused");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryParseMapObject(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryParseOrderedObject(benchmark::State& state) {
    const std::string text = object_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_StrictParseObject)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryParseMapObject)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryParseOrderedObject)->Arg(1'000)->Arg(10'000)->Arg(30'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
