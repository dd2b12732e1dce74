// brindlex-tactical-bench [--runs 3]
//
// The tactical map of one recording as its page command gives it
// (`hydrate_tactical_replay`, then the answer's page form written out as the
// page bridge sends it) for a service answer of just under 32 MiB, the most
// the command accepts: 500 units of 500 position samples (250,000, the most a
// copy may hold), 4,096 deaths, 512 world markers and 32 floor maps, numbers
// at full double precision, the deaths' names long enough to fill the rest.
//
//   fetch  the cache empty: the request to the fake service on loopback
//          (started in a child process, so its own buffers are not counted),
//          the answer read within its 32 MiB bound, parsed, matched,
//          checked, stored in the cache, answered;
//   cache  the cache just written: read, parsed, trusted, checked, answered;
//   parse  the baseline in the same run: the same body parsed once by the
//          strict JSON reader, nothing else.
//
// Prints, per case, the best wall time of RUNS rounds and the largest growth
// of the resident memory over the memory before the case, as a ratio to the
// body's size.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench_common.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "replay/recording_record.hpp"
#include "replay/tactical_hydration.hpp"
#include "support/capture_manifest_fixture.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace brindlex;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::int64_t kStart = 11'000;  // the fixture manifest's encounter start
constexpr std::int64_t kDuration = 600'000;
constexpr char kPath[] = "/api/live-sessions/live-bench/encounters/4/positions";

Json map_json(std::int32_t id) {
    return Json{{"uiMapId", id},          {"mapName", "Nerub-ar Palace"},
                {"mapImageUrl", fmt::format("https://img.brindlex.example/maps/{}.png", id)},
                {"imageWidth", 2048},     {"imageHeight", 1536},
                {"minX", -3000.123456789}, {"maxX", -1000.987654321},
                {"minY", 200.5},          {"maxY", 1700.25}};
}

// The service's answer, padded to `target` bytes through the deaths' names.
std::string make_body(std::size_t target) {
    const auto build = [](std::size_t name_bytes) {
        Json entities = Json::array();
        double v = 0.1234567890123;
        for (int e = 0; e < 500; ++e) {
            Json positions = Json::array();
            for (int s = 0; s < 500; ++s) {
                v = std::fmod(v * 997.0 + 0.7071067811865476, 1.0);
                positions.push_back(Json{{"t", kDuration * s / 500},
                                         {"x", -2000.0 + v * 999.0},
                                         {"y", 900.0 + v * 777.0},
                                         {"f", v * 6.283185307179586},
                                         {"hp", v},
                                         {"m", s % 10 == 0 ? Json(3000 + e % 32) : Json(nullptr)}});
            }
            entities.push_back(Json{{"guid", fmt::format("Creature-0-3778-2657-12345-215657-{:010}", e)},
                                    {"name", "Nerubian Swarmguard"},
                                    {"class", e % 20 == 0 ? "PALADIN" : ""},
                                    {"isPlayer", e % 20 == 0},
                                    {"positions", std::move(positions)}});
        }
        Json deaths = Json::array();
        for (int d = 0; d < 4096; ++d) {
            deaths.push_back(Json{{"t", kDuration * d / 4096},
                                  {"guid", fmt::format("Creature-0-3778-2657-12345-215657-{:010}", d % 500)},
                                  {"name", "Nerubian Swarmguard"},
                                  {"displayName", std::string(name_bytes, 'n')},
                                  {"x", -2000.0 + d * 0.123456789},
                                  {"y", 900.0 + d * 0.987654321}});
        }
        Json markers = Json::array();
        for (int w = 0; w < 512; ++w) {
            markers.push_back(Json{{"marker", w % 8 + 1}, {"x", -2100.5 + w}, {"y", 950.25}, {"startT", w * 100},
                                   {"endT", w * 100 + 5000}});
        }
        Json floors = Json::object();
        for (int f = 0; f < 31; ++f) floors[std::to_string(3000 + f)] = map_json(3000 + f);
        floors["3031"] = map_json(3031);
        Json data = {{"encounterStartMs", kStart}, {"encounterEndMs", kStart + kDuration}, {"uiMapId", 2292},
                     {"mapInfo", map_json(2292)}, {"entities", std::move(entities)}, {"deaths", std::move(deaths)},
                     {"worldMarkers", std::move(markers)}, {"floorMaps", std::move(floors)}};
        return to_json_compact(Json{{"success", true}, {"data", std::move(data)}});
    };
    const std::string bare = build(0);
    if (bare.size() >= target) return bare;
    return build((target - bare.size()) / 4096);
}

// The fake service in a child process, serving `body`; its origin.
struct ServiceChild {
    pid_t pid = -1;
    int keep_alive = -1;  // the child serves until this closes
    std::string origin;
};

ServiceChild start_service(const std::string& body) {
    int port_pipe[2];
    int life_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(port_pipe[0]);
        ::close(life_pipe[1]);
        {
            test::FakeService svc;
            svc.on("GET", kPath, test::FakeService::json(200, body));
            const std::string origin = svc.base_url() + "\n";
            (void)!::write(port_pipe[1], origin.data(), origin.size());
            char byte = 0;
            while (::read(life_pipe[0], &byte, 1) > 0) {
            }
        }
        std::_Exit(0);
    }
    ::close(port_pipe[1]);
    ::close(life_pipe[0]);
    std::string origin;
    char c = 0;
    while (::read(port_pipe[0], &c, 1) == 1 && c != '\n') origin += c;
    ::close(port_pipe[0]);
    return ServiceChild{pid, life_pipe[1], origin};
}

struct Figure {
    double best_s = 1e9;
    long worst_growth_kib = 0;
};

// One round of `work`, with the heap trimmed first so that the growth is the
// work's own.
void measure(Figure& figure, const std::function<void()>& work) {
    ::malloc_trim(0);
    bench::PeakGrowth peak;
    peak.start();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const double s = Seconds(std::chrono::steady_clock::now() - t0).count();
    figure.best_s = std::min(figure.best_s, s);
    figure.worst_growth_kib = std::max(figure.worst_growth_kib, peak.growth_kib());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    const std::string body = make_body(replay::kMaxTacticalAnswerBytes - 64);
    // Before any thread starts: the service's process is a copy of this one.
    ServiceChild service = start_service(body);

    TempDir dir("brx-bench-tactical");
    const fs::path folder = dir.path() / "recordings";
    replay::RecordingRecord record;
    record.manifest = test::valid_capture_manifest("bench-1", (dir.path() / "v.mp4").string(), 1);
    record.manifest.session_id = "live-bench";
    record.manifest.encounter_idx = 4;
    record.manifest.duration_ms = kDuration + record.manifest.fight_start_offset_ms + record.manifest.post_roll_ms;
    std::string text;
    replay::write_recording_record(record, text);
    fs::create_directories(folder);
    (void)write_file_durable(folder / "bench-1.json", text);

    auto client = HttpClient::build(HttpClientOptions{std::chrono::seconds{30}, std::chrono::seconds{10}});
    if (!client) return 1;
    const std::shared_ptr<const HttpClient> shared_client = *client;
    const replay::TacticalService tactical{[&] { return service.origin; }, [&] { return shared_client; }};
    std::size_t answer_bytes = 0;
    std::string outcome;
    const auto hydrate = [&] {
        auto h = replay::hydrate_tactical_replay(folder, "bench-1", tactical);
        if (!h) {
            outcome = h.error().full();
            return;
        }
        outcome = h->data ? (h->from_cache ? "ready from the cache" : "ready from the service") : *h->reason;
        answer_bytes = to_json_compact(replay::tactical_replay_hydration_json(*h)).size();
    };

    Figure fetch, cache, parse;
    std::string fetch_outcome, cache_outcome;
    for (int r = 0; r < runs; ++r) {
        fs::remove_all(folder / "tactical");
        measure(fetch, hydrate);
        fetch_outcome = outcome;
        measure(cache, hydrate);
        cache_outcome = outcome;
        measure(parse, [&] {
            auto tree = parse_json_strict(body);
            if (!tree) std::exit(1);
        });
    }
    ::close(service.keep_alive);
    ::waitpid(service.pid, nullptr, 0);

    const double mib = static_cast<double>(body.size()) / (1 << 20);
    fmt::print("body: {} bytes ({:.2f} MiB); answer to the page: {} bytes\n", body.size(), mib, answer_bytes);
    fmt::print("fetch: {}\ncache: {}\n", fetch_outcome, cache_outcome);
    const auto line = [&](const char* name, const Figure& f) {
        const double growth_mib = static_cast<double>(f.worst_growth_kib) / 1024.0;
        fmt::print("{}: best {:.3f} s ({:.2f}x the parse); peak growth {:.1f} MiB ({:.2f}x the body)\n", name, f.best_s,
                   f.best_s / parse.best_s, growth_mib, growth_mib / mib);
    };
    line("fetch", fetch);
    line("cache", cache);
    line("parse", parse);
    return 0;
}
