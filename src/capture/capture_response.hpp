// The answer proper of a capture helper reply: the `payload` of the reply
// line, a JSON object tagged by its key "result" ("hello", "status",
// "sealed", "ok", "error") whose other keys are the variant's record. The
// program reads them; the helper program writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/capture_manifest.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace brindlex::capture {

enum class HelperCaptureState : std::uint8_t { Disabled, Armed, Buffering, Active, Finalizing, Faulted };
std::string_view to_text(HelperCaptureState value);
Status read_value(const Json& value, HelperCaptureState& out, const json_record::Path& at);

struct HelloResponse {
    std::uint32_t protocol_version = 0;
    std::string helper_version;
    friend bool operator==(const HelloResponse&, const HelloResponse&) = default;
};

struct StatusResponse {
    HelperCaptureState state = HelperCaptureState::Disabled;
    std::optional<std::string> capture_target_process;
    std::optional<std::string> encoder_name;
    bool hardware_accelerated = false;
    std::int64_t buffered_ms = 0;
    std::uint64_t frames_captured = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t disk_bytes_used = 0;
    std::optional<std::string> recoverable_error;
    std::optional<std::string> fault_code;
    std::optional<bool> target_presentable;
    friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct RpcError {
    std::string code;
    std::string message;
    friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct OkResponse {
    friend bool operator==(const OkResponse&, const OkResponse&) = default;
};

// The variants in their order: Hello, Status, Sealed (the manifest, owned),
// Ok, Error.
enum class CaptureResponseTag : std::uint8_t { Hello, Status, Sealed, Ok, Error };

struct CaptureResponseV1 {
    std::variant<HelloResponse, StatusResponse, std::unique_ptr<LocalCaptureManifestV1>, OkResponse, RpcError>
        value;

    CaptureResponseTag tag() const { return static_cast<CaptureResponseTag>(value.index()); }
};

// The variant that a "result" text names (exact case), or nothing.
std::optional<CaptureResponseTag> read_capture_response_tag(std::string_view text);

// Reads a payload: "result" may stand anywhere among the keys; the other
// keys are the variant's record (unknown ones ignored; all of them for "ok").
Result<CaptureResponseV1> read_capture_response(const Json& payload);

// The status record's eleven keys in order, absent optionals as null.
Json write_status_response(const StatusResponse& status);

// The payload of a reply: "result" first, then the variant's keys in order
// (a status as `write_status_response`, a sealed manifest as
// `write_capture_manifest`); what `read_capture_response` reads back.
Json capture_response_json(const CaptureResponseV1& response);
// The envelope {protocolVersion 2, id, payload} as compact JSON, without the
// line break.
std::string capture_reply_line(std::uint64_t id, const CaptureResponseV1& response);

// The reply's variant and its fields by name, for logs and causes
// ("Ok(OkResponse)", "Hello(HelloResponse { protocol_version: 2, helper_version: \"1.0\" })").
std::string capture_response_diagnostic(const CaptureResponseV1& response);

}  // namespace brindlex::capture
