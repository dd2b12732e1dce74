// brindlex-parse-bench FILE...
//
// Reads each combat log in one pass as the watcher reads it (the watcher's
// line reader, a block of lines at a time: complete lines only, each checked
// for UTF-8, trailing CR/LF trimmed), parses every line (event name, every field as owned text, the
// line's instant, the records of the events that drive the session state
// machine) and prints per file one "name: value" line per figure, the
// throughput of the whole pass last (MB = 10^6 bytes). Nothing is allocated
// per line: the fields go into one reused record.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "watcher/logs/line_reader.hpp"
#include "watcher/logs/log_clock.hpp"
#include "watcher/logs/parser.hpp"

namespace {

using namespace brindlex::watcher;

constexpr std::array<std::string_view, 9> kCounted = {
    "ZONE_CHANGE",    "CHALLENGE_MODE_START", "CHALLENGE_MODE_END",   "ENCOUNTER_START", "ENCOUNTER_END",
    "COMBATANT_INFO", "WORLD_MARKER_PLACED",  "WORLD_MARKER_REMOVED", "MAP_CHANGE",
};
enum Counted : std::size_t { kZoneChange = 0, kChallengeModeStart = 1, kEncounterEnd = 4 };

struct Figures {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t lines_with_event = 0;
    std::array<std::uint64_t, kCounted.size()> events{};
    std::uint64_t zone_change_parsed = 0;
    std::uint64_t challenge_mode_start_parsed = 0;
    std::uint64_t encounter_end_parsed = 0;
    std::uint64_t lines_with_time = 0;
    std::uint64_t fields = 0;
    std::uint64_t not_utf8 = 0;  // lines that are not UTF-8 (or too long): not parsed
};

class Pass {
public:
    explicit Pass(Figures& figures) : figures_(figures) {}

    void line(std::string_view raw) {
        const std::string_view line = trim_line_end(raw);
        ++figures_.lines;
        // One walk finds the separator for the head and the event.
        const auto parts = event_and_params(line);
        if (parts ? log_clock_.head_utc_ms(parts->head) : log_clock_.line_utc_ms(line)) ++figures_.lines_with_time;
        if (!parts) return;
        ++figures_.lines_with_event;
        split_log_fields(parts->params, fields_);
        figures_.fields += fields_.size();
        for (std::size_t i = 0; i < kCounted.size(); ++i) {
            if (parts->event != kCounted[i]) continue;
            ++figures_.events[i];
            switch (i) {
            case kZoneChange:
                if (parse_zone_change_fields(line)) ++figures_.zone_change_parsed;
                break;
            case kChallengeModeStart:
                if (parse_challenge_mode_start(line)) ++figures_.challenge_mode_start_parsed;
                break;
            case kEncounterEnd:
                if (parse_encounter_end(line)) ++figures_.encounter_end_parsed;
                break;
            default:
                break;
            }
            break;
        }
    }

private:
    Figures& figures_;
    const LogClock log_clock_{};
    LogFields fields_;
};

// Reads the file through the watcher's line reader, a block of lines at a
// time, and hands every complete line to the pass; a last line without its
// line feed is not a line yet.
bool read_file(const char* path, Figures& figures, std::string& error) {
    auto reader = LineReader::open(path);
    if (!reader) {
        error = reader.error().message();
        return false;
    }
    Pass pass(figures);
    for (;;) {
        auto block = reader->next_lines();
        if (!block) {
            error = block.error().message();
            return false;
        }
        if (block->empty()) break;
        for (const LineView& line : block->lines) {
            figures.bytes += line.bytes_read;
            if (!line.complete) break;
            if (const auto text = log_line_text(line)) {
                pass.line(*text);
            } else {
                ++figures.not_utf8;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: brindlex-parse-bench FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        Figures figures;
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        const bool ok = read_file(argv[i], figures, error);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!ok) {
            fmt::print(stderr, "{}: {}\n", argv[i], error);
            status = 1;
            continue;
        }
        fmt::print("file: {}\n", argv[i]);
        fmt::print("bytes: {}\n", figures.bytes);
        fmt::print("lines: {}\n", figures.lines);
        fmt::print("lines with event name: {}\n", figures.lines_with_event);
        for (std::size_t e = 0; e < kCounted.size(); ++e) fmt::print("{}: {}\n", kCounted[e], figures.events[e]);
        fmt::print("ZONE_CHANGE parsed: {}\n", figures.zone_change_parsed);
        fmt::print("CHALLENGE_MODE_START parsed: {}\n", figures.challenge_mode_start_parsed);
        fmt::print("ENCOUNTER_END parsed: {}\n", figures.encounter_end_parsed);
        fmt::print("lines with time: {}\n", figures.lines_with_time);
        fmt::print("fields: {}\n", figures.fields);
        fmt::print("lines not UTF-8: {}\n", figures.not_utf8);
        fmt::print("seconds: {:.3f}\n", seconds);
        fmt::print("throughput MB/s: {:.1f}\n", seconds > 0 ? static_cast<double>(figures.bytes) / 1e6 / seconds : 0.0);
    }
    return status;
}
