#include "capture/capture_seal.hpp"

#include "core/log.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kTarget = "brindlex_lib::capture_client";

}  // namespace

// Stand-ins until sealing lands: they only say what was dropped.
void seal_pull_recording(const SealCommand& seal) {
    BRX_WARN(kTarget, "capture did not seal pull {}: sealing is not built yet", seal.recording_id);
}

void record_incomplete_pull(const std::filesystem::path&, const std::string& recording_id,
                            const std::vector<std::string>&, const std::string& cause) {
    BRX_WARN(kTarget, "incomplete replay {}: {}", recording_id, cause);
}

void record_incomplete_replay(const std::string& recording_id, const std::string&, const std::string& cause) {
    BRX_WARN(kTarget, "incomplete replay {}: {}", recording_id, cause);
}

}  // namespace brindlex::capture
