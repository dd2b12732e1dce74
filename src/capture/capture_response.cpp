#include "capture/capture_response.hpp"

#include <array>

#include "core/json_record.hpp"

namespace brindlex::capture {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

constexpr std::array<std::string_view, 5> kTags = {"hello", "status", "sealed", "ok", "error"};
constexpr std::array<std::string_view, 6> kHelperStates = {"disabled",   "armed",     "buffering",
                                                           "active", "finalizing", "faulted"};

const std::array kHelloMembers = {
    BRX_JSON_MEMBER(HelloResponse, "protocolVersion", true, protocol_version),
    BRX_JSON_MEMBER(HelloResponse, "helperVersion", true, helper_version),
};

const std::array kStatusMembers = {
    BRX_JSON_MEMBER(StatusResponse, "state", true, state),
    BRX_JSON_MEMBER(StatusResponse, "captureTargetProcess", false, capture_target_process),
    BRX_JSON_MEMBER(StatusResponse, "encoderName", false, encoder_name),
    BRX_JSON_MEMBER(StatusResponse, "hardwareAccelerated", true, hardware_accelerated),
    BRX_JSON_MEMBER(StatusResponse, "bufferedMs", true, buffered_ms),
    BRX_JSON_MEMBER(StatusResponse, "framesCaptured", true, frames_captured),
    BRX_JSON_MEMBER(StatusResponse, "framesDropped", true, frames_dropped),
    BRX_JSON_MEMBER(StatusResponse, "diskBytesUsed", true, disk_bytes_used),
    BRX_JSON_MEMBER(StatusResponse, "recoverableError", false, recoverable_error),
    BRX_JSON_MEMBER(StatusResponse, "faultCode", false, fault_code),
    BRX_JSON_MEMBER(StatusResponse, "targetPresentable", false, target_presentable),
};

const std::array kErrorMembers = {
    BRX_JSON_MEMBER(RpcError, "code", true, code),
    BRX_JSON_MEMBER(RpcError, "message", true, message),
};

// The variant's record: its own members are read, "result" and every key
// the record does not know are ignored.
template <typename T, std::size_t N>
Result<CaptureResponseV1> read_variant(const Json& payload, const std::array<json_record::Member<T>, N>& members,
                                       std::string_view type_name) {
    T record;
    BRX_TRY(json_record::read_members(payload, record, members, UnknownKeys::Skip, type_name, Path{}));
    return CaptureResponseV1{std::move(record)};
}

}  // namespace

std::string_view to_text(HelperCaptureState value) { return kHelperStates[static_cast<std::size_t>(value)]; }

Status read_value(const Json& value, HelperCaptureState& out, const json_record::Path& at) {
    return json_record::read_enum(value, out, kHelperStates, at);
}

std::optional<CaptureResponseTag> read_capture_response_tag(std::string_view text) {
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == text) return static_cast<CaptureResponseTag>(i);
    }
    return std::nullopt;
}

Result<CaptureResponseV1> read_capture_response(const Json& payload) {
    if (!payload.is_object()) {
        return fail(json_detail::invalid_type(payload, "internally tagged enum CaptureResponseV1"));
    }
    // The tag first, wherever it stands (the parser has refused a second one).
    const auto tag_it = payload.find("result");
    if (tag_it == payload.end()) return fail("missing field `result`");
    if (!tag_it->is_string()) return fail(json_detail::invalid_type(*tag_it, "variant identifier"));
    const std::string& text = tag_it->get_ref<const std::string&>();
    const auto tag = read_capture_response_tag(text);
    if (!tag) return json_record::unknown_variant(text, kTags, Path{});

    switch (*tag) {
        case CaptureResponseTag::Hello: return read_variant(payload, kHelloMembers, "HelloResponse");
        case CaptureResponseTag::Status: return read_variant(payload, kStatusMembers, "StatusResponse");
        case CaptureResponseTag::Sealed: {
            auto manifest = std::make_unique<LocalCaptureManifestV1>();
            BRX_TRY(read_value(payload, *manifest, Path{}));
            return CaptureResponseV1{std::move(manifest)};
        }
        case CaptureResponseTag::Ok: return CaptureResponseV1{OkResponse{}};
        case CaptureResponseTag::Error: return read_variant(payload, kErrorMembers, "RpcError");
    }
    return fail("unknown capture response");
}

}  // namespace brindlex::capture
