// libFuzzer target over the readers of the replay library's files and of
// the capture helper's replies. The first byte picks the reader, the rest is
// the document:
//   0  a recording record (manifest, events, coaching review and moments)
//   1  a failure receipt
//   2  an attempt journal
//   3  a capture helper reply payload
// Besides "never crash, hang, throw or read out of bounds" it checks what
// must hold for any document a reader accepts:
//   - writing it and reading the text again gives the same record;
//   - the page form is the stored form without white space;
//   - the checks (manifest, comparable-pull contract, journal) never fail
//     on a read record in any other way than with a message, and the moment
//     merge is stable under itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/capture_response.hpp"
#include "core/json_record.hpp"
#include "replay/coaching_reconcile.hpp"
#include "replay/failure_receipts.hpp"
#include "replay/recording_record.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::replay;

void check(bool ok) {
    if (!ok) std::abort();
}

void record(std::string_view text) {
    auto read = deserialize_recording_record(text);
    if (!read) {
        check(!read.error().message().empty());
        return;
    }
    std::string stored;
    write_recording_record(*read, stored);
    auto again = deserialize_recording_record(stored);
    check(again.has_value() && *again == *read);
    check(to_json_compact(recording_record_json(*read)) == to_json_compact(*parse_json_strict(stored)));

    (void)capture::validate_capture_manifest(read->manifest);
    if (read->coaching_review) {
        auto contract = validate_comparable_pull_contract(*read->coaching_review);
        check(contract || contract.error().message().starts_with("exact comparable pull "));
    }
    std::vector<CoachingMoment> moments = read->coaching_moments;
    extend_coaching_moments(moments);
    std::vector<CoachingMoment> twice = moments;
    extend_coaching_moments(twice, moments);
    check(twice == moments);
}

void receipt(std::string_view text) {
    auto read = deserialize_capture_failure_receipt(text);
    if (!read) return;
    auto again = deserialize_capture_failure_receipt(to_json_pretty(capture_failure_receipt_json(*read)));
    check(again.has_value() && *again == *read);
}

void journal(std::string_view text) {
    auto read = json_record::read_document<AttemptJournalV1>(text);
    if (!read) return;
    auto valid = validate_attempt_journal(*read);
    check(valid || !valid.error().message().empty());
}

void reply(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return;
    auto read = capture::read_capture_response(*parsed);
    if (read && read->tag() == capture::CaptureResponseTag::Sealed) {
        const auto& manifest = *std::get<std::unique_ptr<capture::LocalCaptureManifestV1>>(read->value);
        auto again = capture::read_capture_manifest(capture::write_capture_manifest(manifest));
        check(again.has_value() && *again == manifest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: record(text); break;
        case 1: receipt(text); break;
        case 2: journal(text); break;
        default: reply(text); break;
    }
    return 0;
}
