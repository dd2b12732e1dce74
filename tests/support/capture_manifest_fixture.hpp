// A capture manifest that `validate_capture_manifest` accepts, for the tests
// and benchmarks of the capture side and the replay library: a 60 s complete
// clip of one finalized segment, the fight 10 s in, 8 s of post-roll, the
// clock anchored on the encounter start.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_manifest.hpp"

namespace brindlex::test {

inline capture::LocalCaptureManifestV1 valid_capture_manifest(std::string id, std::string segment_file,
                                                              std::uint64_t segment_bytes = 1) {
    capture::LocalCaptureManifestV1 m;
    m.recording_id = std::move(id);
    m.schema_version = 1;
    m.device_id = "device-1";
    m.encounter_idx = 0;
    m.encounter_label = "Ulgrax the Devourer";
    m.capture_target = {"Wow.exe", 4242, 1920, 1080};
    m.capture_started_utc_ms = 900;
    m.video_time_zero_utc_ms = 1000;
    m.encounter_start_log_utc_ms = 11000;
    m.fight_start_offset_ms = 10000;
    m.duration_ms = 60000;
    m.measured_pre_roll_ms = 10000;
    m.post_roll_ms = 8000;
    m.clock_anchor = {1000, 11000, 10000, capture::CorrelationSource::CombatLogEncounterStart, 50, 0};
    m.media = {"h264", "mp4", 1920, 1080, 60, 8'000'000, "x264", false};
    m.segments = {{std::move(segment_file), 0, 0, 60000, 60000, true, segment_bytes, std::string(64, 'a')}};
    m.byte_length = segment_bytes;
    m.state = capture::CaptureManifestState::ReadyLocal;
    return m;
}

}  // namespace brindlex::test
