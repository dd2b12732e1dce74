// libFuzzer target over the service's auto-coaching answer: the envelope
// reader, and for every card it accepts, everything built from it (the
// peer comparison check, the finding conversion, the replay review and its
// moments, the overlay payload). Besides "never crash, hang, throw or read
// out of bounds" it checks what must hold for any card:
//   - a refused envelope says why;
//   - at most six findings, at most three from the card, at most eight
//     evidence moments from one source of times, and the review keeps them all;
//   - the review's contract lists hold the contract check (or are empty);
//   - the payload is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coaching/auto_coaching_card.hpp"
#include "coaching/coaching_review.hpp"
#include "coaching/finding_conversion.hpp"
#include "coaching/live_peer_comparison.hpp"
#include "coaching/post_pull_findings.hpp"
#include "replay/comparable_pull.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::coaching;

void check(bool ok) {
    if (!ok) std::abort();
}

void card(const AutoCoachingCard& c, std::string_view session, std::int32_t pull) {
    const auto findings = convert_auto_coaching_findings(c, session, pull);
    check(findings.size() <= kMaxConvertedFindings);
    for (const auto& f : findings) {
        // Rows of a receipt (at most 32) or a timeline, and the progress times.
        const std::size_t limit = (f.guide_finding_receipt ? 32 : kMaxMomentsPerSource) + kMaxMomentsPerSource;
        check(f.evidence_moments.size() <= limit);
    }
    const auto review = build_coaching_review_from_card(c, session, pull);
    check(review.findings.size() == findings.size());
    check(review.metric_receipts.size() <= 32 && review.exact_comparable_pull_results.size() <= 32);
    check(replay::validate_comparable_pull_contract(review).has_value());
    const auto moments = collect_coaching_moments(findings);

    PostPullFindingsPayload payload;
    payload.fight_id = c.fight_id;
    payload.headline = c.headline;
    payload.findings = findings;
    payload.peer_comparison = kept_live_peer_comparison(c, session, pull);
    check(parse_json_strict(to_json_compact(post_pull_findings_json(payload))).has_value());
    (void)moments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto envelope = deserialize_auto_coaching_envelope(text);
    if (!envelope) {
        check(!envelope.error().message().empty());
        return 0;
    }
    if (envelope->card) {
        const auto& c = *envelope->card;
        card(c, "sess-1", 3);
        if (c.encounter) card(c, c.encounter->session_id, c.encounter->encounter_idx);
    }
    return 0;
}
