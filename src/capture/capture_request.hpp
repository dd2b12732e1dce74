// The requests the program sends the capture helper: the `payload` of a
// request line, a JSON object tagged by its first key "command" whose other
// keys are the variant's fields, in a fixed order. The program writes them
// (`capture_transport`); the helper program reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/capture_manifest.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

inline constexpr std::uint32_t kCaptureProtocolVersion = 2;

enum class CaptureOperation : std::uint8_t { Hello, Arm, Disarm, BeginPull, EndPull, Status, Shutdown };
// "hello", "arm", "disarm", "begin pull", "end pull", "status", "shutdown".
std::string_view to_text(CaptureOperation value);

enum class CaptureQuality : std::uint8_t { Economy, Balanced, High };
// "economy", "balanced", "high".
std::string_view to_text(CaptureQuality value);

struct HelloRequest {
    std::uint32_t protocol_version = kCaptureProtocolVersion;
    std::uint32_t client_pid = 0;
    std::string auth_token;
    friend bool operator==(const HelloRequest&, const HelloRequest&) = default;
};
struct ArmRequest {
    std::int64_t pre_roll_ms = 0;
    std::uint32_t target_fps = 0;
    CaptureQuality quality = CaptureQuality::Balanced;
    friend bool operator==(const ArmRequest&, const ArmRequest&) = default;
};
struct DisarmRequest {
    friend bool operator==(const DisarmRequest&, const DisarmRequest&) = default;
};
struct BeginPullRequest {
    std::string recording_id;
    std::optional<std::string> session_id;
    std::int32_t encounter_idx = 0;
    std::string encounter_label;
    std::int64_t fight_start_utc_ms = 0;
    CorrelationSource correlation_source = CorrelationSource::CombatLogEncounterStart;
    std::int64_t uncertainty_ms = 0;
    ClipScope clip_scope = ClipScope::Pull;
    friend bool operator==(const BeginPullRequest&, const BeginPullRequest&) = default;
};
struct EndPullRequest {
    std::string recording_id;
    std::int64_t fight_end_utc_ms = 0;
    std::int64_t post_roll_ms = 0;
    ClipScope clip_scope = ClipScope::Pull;
    friend bool operator==(const EndPullRequest&, const EndPullRequest&) = default;
};
struct StatusRequest {
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
struct ShutdownRequest {
    friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

// One request; the alternatives stand in the order of `CaptureOperation`.
struct CaptureRequestV1 {
    std::variant<HelloRequest, ArmRequest, DisarmRequest, BeginPullRequest, EndPullRequest, StatusRequest,
                 ShutdownRequest>
        value;

    CaptureOperation operation() const { return static_cast<CaptureOperation>(value.index()); }
    friend bool operator==(const CaptureRequestV1&, const CaptureRequestV1&) = default;
};

// The frame of every message in both directions, before its payload is
// read (as a request by the helper, as a reply by the program).
struct RpcEnvelope {
    std::uint32_t protocol_version = 0;
    std::uint64_t id = 0;
    Json payload;
};

// The envelope as an object with `protocolVersion`, `id` and `payload` in any
// order (unknown keys skipped, each of the three required), or as a list of
// exactly these three values in this order.
Result<RpcEnvelope> read_rpc_envelope(const Json& value);

// The request as its JSON object: "command" first, then the fields in order.
Json capture_request_json(const CaptureRequestV1& request);
// The envelope as compact JSON, without the line break.
std::string capture_request_line(std::uint64_t id, const CaptureRequestV1& request);

// Reads a request payload by the rules of the reply records: "command" may
// stand anywhere among the keys and must name a variant (exact case); the
// variant's fields are matched exactly, unknown keys skipped, every field but
// `sessionId` required (null refused), integers only inside their width,
// enums only as their texts.
Result<CaptureRequestV1> read_capture_request(const Json& payload);

}  // namespace brindlex::capture
