// Google Benchmark cases for the combat-log parser and the log clock, over a
// synthetic log of 32 MiB per flavour. Bytes per second count the bytes of
// the lines handled (line ends excluded); the "LineCount" case is the floor
// to compare against (one memchr pass, as `wc -l` does).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/combat_log_generator.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"

namespace {

using namespace brindlex::watcher;
using brindlex::testsupport::CombatLogOptions;
using brindlex::testsupport::LogFlavor;

// The views in `lines` point into `text`, so `text` must stay unchanged and in place once they are
// filled, and a copy of a Corpus would still refer to the text of the one it came from.
struct Corpus {
    std::string text;
    std::vector<std::string_view> lines;
    std::size_t line_bytes = 0;
};

// Builds the corpus of a flavour on the first request and returns the same object afterwards. The
// cases ask for it before their timed loop starts, so generating and splitting are not measured.
const Corpus& corpus(LogFlavor flavor) {
    static std::map<LogFlavor, Corpus> corpora;
    // `fresh` is true only when the flavour was not in the map yet. Map nodes do not move, so
    // references and views handed out earlier survive the adding of another flavour.
    auto [it, fresh] = corpora.try_emplace(flavor);
    Corpus& c = it->second;
    if (fresh) {
        // The size asked for is 32 * 2^20 = 33,554,432 bytes; the fixed seed keeps the input
        // comparable between runs.
        c.text = brindlex::testsupport::generate_combat_log(CombatLogOptions{.flavor = flavor, .seed = 42}, 32u << 20);
        std::string_view rest = c.text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            // A last piece without a line feed is dropped, as it is not a complete line.
            if (end == std::string_view::npos) break;
            // For "abc\r\n" the line feed is at 4, the piece "abc\r" is trimmed to "abc", 3 bytes
            // are counted, and 5 are stepped over below.
            c.lines.push_back(trim_line_end(rest.substr(0, end)));
            c.line_bytes += c.lines.back().size();
            rest.remove_prefix(end + 1);
        }
    }
    return c;
}

// The lines of one event, repeated from the corpus.
std::vector<std::string_view> lines_of(std::string_view event) {
    // Only views are collected. They stay valid after the return because the corpus is static. An
    // event that does not occur gives an empty list.
    std::vector<std::string_view> out;
    for (std::string_view line : corpus(LogFlavor::Retail).lines) {
        if (event_name(line) == event) out.push_back(line);
    }
    return out;
}

// Runs `f` on every line once per iteration. The byte total is summed before the clock starts:
// lines of 100 and 50 bytes over 10 iterations report 1,500 bytes and 20 items. `f` has to pass
// its result to DoNotOptimize itself, or the compiler may drop the work.
template <typename F>
void over_lines(benchmark::State& state, const std::vector<std::string_view>& lines, F&& f) {
    std::size_t bytes = 0;
    for (std::string_view line : lines) bytes += line.size();
    for (auto _ : state) {
        for (std::string_view line : lines) f(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

// Counts over the whole text, so the bytes reported here include the line ends, which the cases
// built on `over_lines` leave out.
void LineCount(benchmark::State& state) {
    const Corpus& c = corpus(LogFlavor::Retail);
    for (auto _ : state) {
        std::size_t count = 0;
        const char* p = c.text.data();
        const char* const end = p + c.text.size();
        // After a final line feed `p` equals `end`; the search over zero bytes returns null and
        // ends the loop.
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
            ++count;
            // Steps past the line feed just found; without it the same one would be found forever.
            ++p;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(LineCount);

void EventName(benchmark::State& state) {
    over_lines(state, corpus(LogFlavor::Retail).lines, [](std::string_view line) {
        benchmark::DoNotOptimize(event_name(line));
    });
}
BENCHMARK(EventName);

// Two independent calls per line, to be set against the single `event_and_params` call in
// WholeLine.
void EventNameAndLineParams(benchmark::State& state) {
    over_lines(state, corpus(LogFlavor::Retail).lines, [](std::string_view line) {
        benchmark::DoNotOptimize(event_name(line));
        benchmark::DoNotOptimize(line_params(line));
    });
}
BENCHMARK(EventNameAndLineParams);

void SplitLogFieldsReused(benchmark::State& state) {
    // Declared outside the lambda so that the vector, with the capacity it has gained, carries
    // over from line to line.
    std::vector<std::string> fields;
    over_lines(state, corpus(LogFlavor::Retail).lines, [&](std::string_view line) {
        if (const auto params = line_params(line)) split_log_fields(*params, fields);
        benchmark::DoNotOptimize(fields.data());
    });
}
BENCHMARK(SplitLogFieldsReused);

// The overload that returns its result, so each line also pays for building and destroying a new
// container; the difference from SplitLogFieldsReused is the gain from reuse.
void SplitLogFieldsFresh(benchmark::State& state) {
    over_lines(state, corpus(LogFlavor::Retail).lines, [](std::string_view line) {
        if (const auto params = line_params(line)) benchmark::DoNotOptimize(split_log_fields(*params));
    });
}
BENCHMARK(SplitLogFieldsFresh);

// The same reuse with string views as elements, which own no characters.
void SplitLogFieldsViews(benchmark::State& state) {
    std::vector<std::string_view> fields;
    over_lines(state, corpus(LogFlavor::Retail).lines, [&](std::string_view line) {
        if (const auto params = line_params(line)) split_log_fields(*params, fields);
        benchmark::DoNotOptimize(fields.data());
    });
}
BENCHMARK(SplitLogFieldsViews);

// Uses the record type that the command-line bench reuses for its lines.
void SplitLogFieldsRecord(benchmark::State& state) {
    LogFields fields;
    over_lines(state, corpus(LogFlavor::Retail).lines, [&](std::string_view line) {
        if (const auto params = line_params(line)) split_log_fields(*params, fields);
        benchmark::DoNotOptimize(fields.size());
    });
}
BENCHMARK(SplitLogFieldsRecord);

// Retail heads carry their offset; classic heads take the machine's (cached);
// WoW Forever heads also lack the year.
void LogLineUtcMs(benchmark::State& state) {
    // The flavour travels as the integer given to Arg below and is cast back here; each Arg makes
    // a separate run.
    const auto flavor = static_cast<LogFlavor>(state.range(0));
    // One clock serves all lines of a run, so anything it caches is kept between them.
    const LogClock log_clock;
    over_lines(state, corpus(flavor).lines, [&](std::string_view line) {
        benchmark::DoNotOptimize(log_clock.line_utc_ms(line));
    });
}
BENCHMARK(LogLineUtcMs)
    ->Arg(static_cast<int>(LogFlavor::Retail))
    ->Arg(static_cast<int>(LogFlavor::Classic))
    ->Arg(static_cast<int>(LogFlavor::Forever));

void ParseLineTimestamp(benchmark::State& state) {
    over_lines(state, corpus(LogFlavor::Retail).lines, [](std::string_view line) {
        benchmark::DoNotOptimize(parse_line_timestamp(line));
    });
}
BENCHMARK(ParseLineTimestamp);

void ParseZoneChange(benchmark::State& state) {
    over_lines(state, lines_of("ZONE_CHANGE"), [](std::string_view line) {
        benchmark::DoNotOptimize(parse_zone_change_fields(line));
    });
}
BENCHMARK(ParseZoneChange);

void ParseChallengeModeStart(benchmark::State& state) {
    over_lines(state, lines_of("CHALLENGE_MODE_START"), [](std::string_view line) {
        benchmark::DoNotOptimize(parse_challenge_mode_start(line));
    });
}
BENCHMARK(ParseChallengeModeStart);

void ParseEncounterEnd(benchmark::State& state) {
    over_lines(state, lines_of("ENCOUNTER_END"), [](std::string_view line) {
        benchmark::DoNotOptimize(parse_encounter_end(line));
    });
}
BENCHMARK(ParseEncounterEnd);

// Placed lines come first, then the removed ones, not in log order. A removed line is tried as a
// placed one first, so its time covers the failed attempt as well as its own parse.
void ParseWorldMarkers(benchmark::State& state) {
    std::vector<std::string_view> lines = lines_of("WORLD_MARKER_PLACED");
    const auto removed = lines_of("WORLD_MARKER_REMOVED");
    lines.insert(lines.end(), removed.begin(), removed.end());
    over_lines(state, lines, [](std::string_view line) {
        if (const auto placed = parse_world_marker_placed(line)) {
            benchmark::DoNotOptimize(placed->marker_id);
        } else {
            benchmark::DoNotOptimize(parse_world_marker_removed(line));
        }
    });
}
BENCHMARK(ParseWorldMarkers);

// Feeds every line, not just zone changes, so the cost of passing over other events is included.
// The evidence is never reset: later iterations start from what earlier ones left.
void ObserveZoneChange(benchmark::State& state) {
    RaidContentEvidence evidence;
    over_lines(state, corpus(LogFlavor::Retail).lines, [&](std::string_view line) {
        observe_zone_change(evidence, line);
        benchmark::DoNotOptimize(evidence);
    });
}
BENCHMARK(ObserveZoneChange);

// What brindlex-parse-bench does per line, on lines already in memory.
void WholeLine(benchmark::State& state) {
    const LogClock log_clock;
    LogFields fields;
    over_lines(state, corpus(LogFlavor::Retail).lines, [&](std::string_view line) {
        const auto parts = event_and_params(line);
        // The head already found is reused when the line has an event; otherwise the clock gets
        // the whole line.
        benchmark::DoNotOptimize(parts ? log_clock.head_utc_ms(parts->head) : log_clock.line_utc_ms(line));
        if (parts) {
            split_log_fields(parts->params, fields);
            benchmark::DoNotOptimize(fields.size());
            // The record parsers take the whole line, not the fields split above, so their work
            // comes on top of the split.
            if (parts->event == "ZONE_CHANGE") benchmark::DoNotOptimize(parse_zone_change_fields(line));
            if (parts->event == "ENCOUNTER_END") benchmark::DoNotOptimize(parse_encounter_end(line));
        }
    });
}
BENCHMARK(WholeLine);

}  // namespace

BENCHMARK_MAIN();
