// libFuzzer target over what live pull sending reads from outside: the
// lines of the WoW Forever log (line envelope, pull cutter with its owner
// book) and the upload address of a registration answer. Besides "never
// crash, hang, throw or read out of bounds" it checks what must hold for
// any input:
//   - every line's payload lies inside the line, or inside the scratch space
//     of a line decoded from bad UTF-8;
//   - pulls come out numbered in order, each no longer than its cap (plus
//     one line), and a pull marked overflowed is the only kind that can be
//     over it;
//   - after the log is closed no pull is open;
//   - the hand readings of the envelope, the event prefix and the unit
//     tokens match where their patterns match, with the same groups;
//   - an upload address that passes is at most 4096 bytes of printable
//     ASCII, its written path begins "/live/" and holds no "%" or "\\", and
//     the standard's reading names one of the upload hosts.
//
// Input: the first line is the upload address, the rest is the log.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/utf8.hpp"
#include "forever_live/cutter.hpp"
#include "forever_live/line_envelope.hpp"
#include "forever_live/upload_address.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::forever_live;

void check(bool ok) {
    if (!ok) std::abort();
}

// A zone at a fixed offset and a fixed "now": the same input always cuts
// the same pulls, whatever the machine's zone.
class FixedZone final : public LocalZone {
public:
    std::optional<std::int32_t> utc_offset_at(std::int64_t) const override { return -4 * 3600; }
    std::int64_t now_unix_ms() const override { return 1'750'000'000'000; }
};

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void upload_address(std::string_view url) {
    ForeverLiveConfig config = forever_live_endpoints();
    const std::string session = "0123456789abcdef0123456789abcdef";
    for (const bool local : {false, true}) {
        config.local = local;
        if (!upload_address_allowed(url, config, session, 1)) continue;
        check(url.size() <= kMaxUploadUrlBytes);
        for (char c : url) check(c > 0x20 && c < 0x7F);
        const auto parsed = parse_whatwg_url(url);
        check(parsed.has_value());
        check(parsed->written_path.starts_with("/live/"));
        check(parsed->written_path.find_first_of("%\\") == std::string::npos);
        check(parsed->host == config.upload_hosts[0] || parsed->host == config.upload_hosts[1]);
    }
}

// The hand readings of the envelope, the event prefix and the unit tokens
// match where their patterns match, with the same groups, on the line as
// the reading decodes it.
void same_as_the_patterns(std::string_view line) {
    std::string decoded = to_utf8_lossy(line);
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
    const re2::StringPiece whole(decoded);
    std::array<re2::StringPiece, 11> g;
    const auto groups = match_envelope(decoded);
    check(groups.has_value() == envelope_regex().Match(whole, 0, whole.size(), RE2::ANCHOR_BOTH, g.data(), 11));
    if (groups) {
        const auto same = [](std::optional<std::string_view> ours, const re2::StringPiece& theirs) {
            if (theirs.data() == nullptr) return !ours.has_value();
            return ours && ours->data() == theirs.data() && ours->size() == theirs.size();
        };
        check(same(groups->month, g[1]) && same(groups->day, g[2]) && same(groups->year, g[3]) &&
              same(groups->hour, g[4]) && same(groups->minute, g[5]) && same(groups->second, g[6]) &&
              same(groups->fraction, g[7]) && same(groups->signed_offset, g[8]) && same(groups->offset_tail, g[9]) &&
              same(groups->payload, g[10]));
    }
    check(matches_event_prefix(decoded) == RE2::PartialMatch(whole, event_prefix_regex()));
    std::size_t at = 0;
    for (;;) {
        re2::StringPiece match;
        const bool theirs = at < whole.size() && guid_token_regex().Match(whole, at, whole.size(), RE2::UNANCHORED, &match, 1);
        const auto ours = at < decoded.size() ? find_guid_token(decoded, at) : std::nullopt;
        check(ours.has_value() == theirs);
        if (!theirs) break;
        check(ours->data() == match.data() && ours->size() == match.size());
        at = static_cast<std::size_t>(ours->data() - decoded.data()) + ours->size();
    }
}

void log_lines(std::string_view log) {
    PullCutter cutter(std::make_shared<FixedZone>());
    std::vector<CutPull> queue;
    LineScratch scratch;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    std::uint32_t last_number = 0;
    auto take_pulls = [&] {
        for (const CutPull& pull : queue) {
            check(pull.number > last_number);
            last_number = pull.number;
            check(pull.overflowed || pull.bytes.size() <= kMaxPullBytes);
        }
        queue.clear();
    };
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        const std::size_t length = end == std::string_view::npos ? log.size() : end + 1;
        const std::string_view line = log.substr(0, length);
        log.remove_prefix(length);
        offset += length;
        const ParsedLine parsed = classify_line(line, ++count, scratch);
        check(inside(parsed.payload, line) || inside(parsed.payload, scratch.decoded));
        same_as_the_patterns(line);
        // Now and then a line the feed could not keep (too long to hold).
        const bool kept = (line.size() % 97) != 13;
        cutter.take_line(kept ? std::optional<std::string_view>(line) : std::nullopt, line.size(), offset, queue);
        take_pulls();
    }
    cutter.close_open_pull(CutReason::SessionEnd, queue);
    take_pulls();
    check(!cutter.has_open_pull());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = text.find('\n');
    upload_address(text.substr(0, end));
    if (end != std::string_view::npos) log_lines(text.substr(end + 1));
    return 0;
}
