// brindlex-live-bench FILE...
// brindlex-live-bench --follow BYTES FOLDER
// brindlex-live-bench --pull BYTES FOLDER
//
// FILE...: the live log feed over each WoW Forever log from its first byte,
// as a log written after the start: every line read (8 MiB positioned
// reads), put through the line envelope and the pull cutter; the finished
// pulls are counted, not compressed. Prints one "name: value" line per
// figure, the throughput last (MB = 10^6 bytes, wall time, file reading
// included); bench/compare-wc.sh times it against `wc -l`.
//
// --follow: the feed follows a log in FOLDER while it grows to BYTES (K, M,
// G suffixes) in 32 MiB writes of a generated WoW Forever log; every pull it
// hands out is compressed as for sending. Prints the peak resident memory at
// each doubling from 256 MiB on. The log is removed at the end.
//
// --pull: one pull of BYTES (an ENCOUNTER_START, BYTES of combat lines, its
// ENCOUNTER_END) written to a log in FOLDER and followed by the feed, then
// compressed as for sending; prints the peak resident memory.
//
// --send FILE BASE: live pull sending whole over FILE: the feed as above,
// every pull compressed as for sending and sent by the sender (session,
// registration, the upload address check, the PUT) to the live pull service
// at BASE (brindlex-upload-sink on loopback). Prints the pulls, the bytes
// compressed, the wall and processor times and the peak resident memory;
// bench/compare-gzip.sh runs it beside `gzip -6` of the same file.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench_common.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "forever_live/feed.hpp"
#include "forever_live/sender.hpp"
#include "support/combat_log_generator.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::forever_live;
namespace fs = std::filesystem;

using bench::parse_bytes;
using bench::peak_rss_mib;

// A feed whose switch sees every file as written after it (all live).
struct BenchFeed {
    ManualClock clock{WallTime{}};
    ForeverFeed feed{clock, std::make_shared<SystemLocalZone>(system_clock())};
    std::vector<ReadyPull> pulls;
    std::uint64_t handed_out = 0;
    std::uint64_t compressed_bytes = 0;

    // When set, each pull goes here (and is neither compressed nor counted
    // as compressed by the feed's bench).
    std::function<void(ReadyPull&)> on_pull;

    // Turns until the file is read to its end; compresses each pull when asked.
    void catch_up(bool compress) {
        for (;;) {
            const bool more = feed.feed_turn(system_clock().unix_ms(), pulls);
            for (ReadyPull& pull : pulls) {
                ++handed_out;
                if (on_pull) {
                    on_pull(pull);
                } else if (compress) {
                    const SendablePull sendable = gzip_ready_pull(pull);
                    if (sendable.body) compressed_bytes += sendable.body->size();
                }
                pull = ReadyPull{};
            }
            pulls.clear();
            if (!more) return;
        }
    }
};

Status append(const fs::path& path, std::string_view text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(errno_text(errno));
    return write_all(fd.get(), text);
}

int run_feed(const fs::path& file) {
    BenchFeed bench;
    const auto start = std::chrono::steady_clock::now();
    bench.feed.follow_log(file);
    bench.catch_up(false);
    std::vector<ReadyPull> rest;
    bench.feed.end_feed_session(rest);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t bytes = fs::file_size(file);
    fmt::print("file: {}\nbytes: {}\npulls: {}\nseconds: {:.3f}\npeak rss: {:.1f} MiB\nfeed MB/s: {:.0f}\n", file.string(),
               bytes, bench.handed_out + rest.size(), seconds, peak_rss_mib(), bytes / 1e6 / seconds);
    return 0;
}

int follow(std::uint64_t total, const fs::path& folder) {
    TempDir dir((folder / "brindlex-live-follow").string());
    const fs::path log = dir.path() / "WoWCombatLog.txt";
    testsupport::CombatLogOptions options;
    options.flavor = testsupport::LogFlavor::Forever;
    testsupport::CombatLogGenerator generator(options);
    BenchFeed bench;
    const double before = peak_rss_mib();
    std::uint64_t written = 0;
    std::uint64_t next = 256ull << 20;
    std::string chunk;
    const auto start = std::chrono::steady_clock::now();
    while (written < total) {
        chunk.clear();
        generator.append_bytes(chunk, std::min<std::uint64_t>(32ull << 20, total - written));
        if (auto st = append(log, chunk); !st) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            return 1;
        }
        written += chunk.size();
        if (written == chunk.size()) bench.feed.follow_log(log);
        bench.catch_up(true);
        if (written >= next || written >= total) {
            fmt::print("log {} MiB: peak rss {:.1f} MiB\n", written >> 20, peak_rss_mib());
            while (next <= written) next *= 2;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("peak rss before: {:.1f} MiB\npulls: {}\ncompressed: {} bytes\nfollowed: {} bytes in {:.1f} s\n", before,
               bench.handed_out, bench.compressed_bytes, written, seconds);
    return 0;
}

int one_pull(std::uint64_t bytes, const fs::path& folder) {
    TempDir dir((folder / "brindlex-live-pull").string());
    const fs::path log = dir.path() / "WoWCombatLog.txt";
    std::string text =
        "6/14 21:00:00.000  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,1.60.3,PROJECT_ID,18\n"
        "6/14 21:00:01.000  ZONE_CHANGE,2450,\"Sanctum of Domination\",16\n"
        "6/14 21:00:02.000  ENCOUNTER_START,2423,\"The Tarragrue\",16,20,2450\n";
    if (auto st = append(log, text); !st) return 1;
    // Combat lines in 32 MiB writes, all within the pull's time.
    testsupport::CombatLogOptions options;
    options.flavor = testsupport::LogFlavor::Forever;
    testsupport::CombatLogGenerator generator(options);
    const std::string combat_head = "6/14 21:00:03.000  ";
    std::uint64_t written = 0;
    while (written < bytes) {
        text.clear();
        while (text.size() < (32u << 20) && written + text.size() < bytes) {
            const std::string& line = generator.next_line();
            const auto at = line.find("  ");
            const std::string_view payload = std::string_view(line).substr(at + 2);
            if (payload.starts_with("ENCOUNTER_") || payload.starts_with("ZONE_CHANGE") ||
                payload.starts_with("COMBAT_LOG_VERSION")) {
                continue;
            }
            text += combat_head;
            text += payload;
            text += '\n';
        }
        if (auto st = append(log, text); !st) return 1;
        written += text.size();
    }
    if (auto st = append(log, "6/14 21:00:04.000  ENCOUNTER_END,2423,\"The Tarragrue\",16,20,1\n"); !st) return 1;
    text.clear();
    text.shrink_to_fit();

    BenchFeed bench;
    const double before = peak_rss_mib();
    const auto start = std::chrono::steady_clock::now();
    bench.feed.follow_log(log);
    bench.catch_up(true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("pull: {} bytes of combat lines\npulls: {}\ncompressed: {} bytes\nseconds: {:.2f}\n"
               "peak rss before: {:.1f} MiB\npeak rss: {:.1f} MiB\n",
               written, bench.handed_out, bench.compressed_bytes, seconds, before, peak_rss_mib());
    return 0;
}

// The live token and the wish to send, always there.
class BenchHost final : public LiveHost {
public:
    std::optional<std::string> get_token(bool) override { return "bench"; }
    bool sending_enabled() override { return true; }
};

double processor_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int send_file(const fs::path& file, const std::string& base) {
    ForeverLiveConfig config;
    config.api_base = base;
    config.web_base = base;
    config.upload_hosts = {"127.0.0.1", "localhost"};
    config.local = true;
    auto [notices, notice_receiver] = Channel<LiveNotice>::make();
    LiveSenderState state(std::move(config), build_live_clients(), std::make_shared<BenchHost>(), std::move(notices),
                          system_clock());
    BenchFeed bench;
    std::uint64_t compressed = 0;
    std::uint64_t offered = 0;
    // What the sender must deliver (raid pulls, bodies of 1 byte to 16 MiB):
    // the script holds the sink's count to it.
    std::uint64_t raid_pulls = 0;
    std::uint64_t raid_bytes = 0;
    bench.on_pull = [&](ReadyPull& pull) {
        const SendablePull sendable = gzip_ready_pull(pull);
        ++offered;
        if (sendable.body) compressed += sendable.body->size();
        if (sendable.body && sendable.group_size && *sendable.group_size >= 6 && !sendable.body->empty() &&
            sendable.body->size() <= (16u << 20)) {
            ++raid_pulls;
            raid_bytes += sendable.body->size();
        }
        send_pull(state, sendable);
    };
    const double cpu_before = processor_seconds();
    const auto start = std::chrono::steady_clock::now();
    bench.feed.follow_log(file);
    bench.catch_up(false);
    std::vector<ReadyPull> rest;
    bench.feed.end_feed_session(rest);
    for (ReadyPull& pull : rest) bench.on_pull(pull);
    end_live_session(state);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processor_seconds() - cpu_before;
    const std::uint64_t bytes = fs::file_size(file);
    fmt::print("file: {}\nbytes: {}\npulls offered to the sender: {}\ncompressed bytes: {}\nraid pulls: {}\n"
               "raid pull bytes: {}\nseconds: {:.3f}\nprocessor seconds: {:.3f}\npeak rss: {:.1f} MiB\n"
               "sender MB/s: {:.0f}\n",
               file.string(), bytes, offered, compressed, raid_pulls, raid_bytes, seconds, cpu, peak_rss_mib(),
               bytes / 1e6 / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--follow") return follow(parse_bytes(argv[2]), argv[3]);
    if (argc == 4 && std::string_view(argv[1]) == "--pull") return one_pull(parse_bytes(argv[2]), argv[3]);
    if (argc == 4 && std::string_view(argv[1]) == "--send") return send_file(argv[2], argv[3]);
    if (argc < 2 || std::string_view(argv[1]).starts_with("--")) {
        std::fprintf(stderr, "usage: brindlex-live-bench FILE...\n"
                             "       brindlex-live-bench --follow BYTES FOLDER\n"
                             "       brindlex-live-bench --pull BYTES FOLDER\n"
                             "       brindlex-live-bench --send FILE BASE\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (const int rc = run_feed(argv[i]); rc != 0) return rc;
    }
    return 0;
}
