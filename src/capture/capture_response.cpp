/*
 * Turns capture helper replies from JSON into `CaptureResponseV1` and back, and renders them as
 * text for logs. Reading finds the tag first, then uses the member table or manifest reader of
 * that variant; writing starts from the variant's index and can wrap the result in the envelope.
 * Both directions lean on `kTags`, whose positions must match `CaptureResponseTag` and the
 * variant's alternatives, because tags and indexes are cast into each other. Nothing is kept
 * between calls: the tables are constant and the functions work from their arguments.
 */
#include "capture/capture_response.hpp"

#include <array>

#include <fmt/format.h>

#include "capture/capture_request.hpp"
#include "core/json_record.hpp"

namespace brindlex::capture {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// Indexed by the variant's `index()` and searched to get a `CaptureResponseTag`, so "sealed" at
// position 2 must stay level with `Sealed` and with the manifest pointer. A new reply needs an
// entry at the same position in this table, the enum and the variant.
constexpr std::array<std::string_view, 5> kTags = {"hello", "status", "sealed", "ok", "error"};
// In the order of `HelperCaptureState`, whose values index it: `Finalizing` is 4 and gives
// "finalizing". Reordering either one alone would silently swap states on the wire.
constexpr std::array<std::string_view, 6> kHelperStates = {"disabled",   "armed",     "buffering",
                                                           "active", "finalizing", "faulted"};

const std::array kHelloMembers = {
    BRX_JSON_MEMBER(HelloResponse, "protocolVersion", true, protocol_version),
    BRX_JSON_MEMBER(HelloResponse, "helperVersion", true, helper_version),
};

// The flag is false for exactly the `std::optional` fields of the struct. The keys must stay the
// same as those in `write_status_response`, or a written status would not read back.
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
    // Starts from the struct's default values; a failed read returns before the record is wrapped,
    // so a half-filled one never reaches the caller.
    T record;
    BRX_TRY(json_record::read_members(payload, record, members, UnknownKeys::Skip, type_name, Path{}));
    return CaptureResponseV1{std::move(record)};
}

}  // namespace

// The value must be one of the six enumerators, since it indexes the table unchecked.
std::string_view to_text(HelperCaptureState value) { return kHelperStates[static_cast<std::size_t>(value)]; }

// Uses the same table as `to_text`, so the spelling read and the spelling written cannot drift
// apart.
Status read_value(const Json& value, HelperCaptureState& out, const json_record::Path& at) {
    return json_record::read_enum(value, out, kHelperStates, at);
}

// The position of the match is the tag: "ok" is found at 3 and becomes `Ok`. "OK" matches nothing
// and gives an empty result, which `read_capture_response` turns into an error.
std::optional<CaptureResponseTag> read_capture_response_tag(std::string_view text) {
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == text) return static_cast<CaptureResponseTag>(i);
    }
    return std::nullopt;
}

// Fails on the first problem met: payload not an object, tag missing, tag not a string, tag
// unknown, then whatever the variant's own reader refuses.
Result<CaptureResponseV1> read_capture_response(const Json& payload) {
    if (!payload.is_object()) {
        return fail(json_detail::invalid_type(payload, "internally tagged enum CaptureResponseV1"));
    }
    // The tag first, wherever it stands (the parser has refused a second one).
    const auto tag_it = payload.find("result");
    if (tag_it == payload.end()) return fail("missing field `result`");
    if (!tag_it->is_string()) return fail(json_detail::invalid_type(*tag_it, "variant identifier"));
    // Refers to the string inside `payload`, which outlives this call, so nothing is copied.
    const std::string& text = tag_it->get_ref<const std::string&>();
    const auto tag = read_capture_response_tag(text);
    // `kTags` goes along so that the error is built from the same list the lookup used.
    if (!tag) return json_record::unknown_variant(text, kTags, Path{});

    switch (*tag) {
        case CaptureResponseTag::Hello: return read_variant(payload, kHelloMembers, "HelloResponse");
        case CaptureResponseTag::Status: return read_variant(payload, kStatusMembers, "StatusResponse");
        // The manifest's fields lie beside "result" in the same object, so the whole payload is
        // handed to its reader. The variant owns the manifest through a pointer, which makes a
        // response movable but not copyable.
        case CaptureResponseTag::Sealed: {
            auto manifest = std::make_unique<LocalCaptureManifestV1>();
            BRX_TRY(read_value(payload, *manifest, Path{}));
            return CaptureResponseV1{std::move(manifest)};
        }
        // Other keys are not even looked at, so an "ok" with extra content is still accepted.
        case CaptureResponseTag::Ok: return CaptureResponseV1{OkResponse{}};
        case CaptureResponseTag::Error: return read_variant(payload, kErrorMembers, "RpcError");
    }
    // Not reached for the five tags the lookup can return; it gives the function a result after
    // the switch.
    return fail("unknown capture response");
}

// Writes the bare record without "result", which `capture_response_json` puts in front. Absent
// optionals appear as null, so the object has its full set of keys whatever the state.
Json write_status_response(const StatusResponse& status) {
    Json out = Json::object();
    out["state"] = std::string(to_text(status.state));
    out["captureTargetProcess"] = json_or_null(status.capture_target_process);
    out["encoderName"] = json_or_null(status.encoder_name);
    out["hardwareAccelerated"] = status.hardware_accelerated;
    out["bufferedMs"] = status.buffered_ms;
    out["framesCaptured"] = status.frames_captured;
    out["framesDropped"] = status.frames_dropped;
    out["diskBytesUsed"] = status.disk_bytes_used;
    out["recoverableError"] = json_or_null(status.recoverable_error);
    out["faultCode"] = json_or_null(status.fault_code);
    out["targetPresentable"] = json_or_null(status.target_presentable);
    return out;
}

Json capture_response_json(const CaptureResponseV1& response) {
    Json out = Json::object();
    // The index picks the text directly: a `StatusResponse` is alternative 1 and gives "status".
    // The variant must hold a value, as a valueless one has no usable index.
    out["result"] = std::string(kTags[response.value.index()]);
    // Copies a record's keys into the payload beside the tag instead of nesting them. A record
    // must not have its own "result" key, since the assignment would overwrite the tag.
    const auto append = [&out](const Json& record) {
        for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = it.value();
    };
    switch (response.tag()) {
        case CaptureResponseTag::Hello: {
            const auto& hello = std::get<HelloResponse>(response.value);
            out["protocolVersion"] = hello.protocol_version;
            out["helperVersion"] = hello.helper_version;
            break;
        }
        case CaptureResponseTag::Status: append(write_status_response(std::get<StatusResponse>(response.value))); break;
        case CaptureResponseTag::Sealed: {
            const auto& manifest = std::get<std::unique_ptr<LocalCaptureManifestV1>>(response.value);
            // A null manifest adds no keys, leaving only the tag "sealed".
            if (manifest) append(write_capture_manifest(*manifest));
            break;
        }
        case CaptureResponseTag::Ok: break;
        case CaptureResponseTag::Error: {
            const auto& error = std::get<RpcError>(response.value);
            out["code"] = error.code;
            out["message"] = error.message;
            break;
        }
    }
    return out;
}

// The caller supplies the id. For id 7 and an `OkResponse` the line is
// {"protocolVersion":2,"id":7,"payload":{"result":"ok"}}.
std::string capture_reply_line(std::uint64_t id, const CaptureResponseV1& response) {
    Json envelope = Json::object();
    envelope["protocolVersion"] = kCaptureProtocolVersion;
    envelope["id"] = id;
    envelope["payload"] = capture_response_json(response);
    return to_json_compact(envelope);
}

namespace {

// An empty optional gives None, a string "x" gives Some("x") and a bool gives Some(true). Strings
// take the `{:?}` format, which quotes and escapes them, so a line break in the text cannot split
// a log line.
template <typename T>
std::string response_optional_diagnostic(const std::optional<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<T, std::string>) {
        return fmt::format("Some({:?})", *value);
    } else {
        return fmt::format("Some({})", *value);
    }
}

// Capitalised names for diagnostics only, kept apart from the wire texts in `kHelperStates`; the
// order must follow the enum here too.
constexpr std::array<std::string_view, 6> kHelperStateNames = {"Disabled", "Armed",      "Buffering",
                                                               "Active",   "Finalizing", "Faulted"};

}  // namespace

// Doubled braces in the formats print as single ones. `seal_pull_recording` puts this text into a
// receipt and a warning when a reply has the wrong variant.
std::string capture_response_diagnostic(const CaptureResponseV1& response) {
    switch (response.tag()) {
        case CaptureResponseTag::Hello: {
            const auto& hello = std::get<HelloResponse>(response.value);
            return fmt::format("Hello(HelloResponse {{ protocol_version: {}, helper_version: {:?} }})",
                               hello.protocol_version, hello.helper_version);
        }
        case CaptureResponseTag::Status: {
            const auto& s = std::get<StatusResponse>(response.value);
            return fmt::format(
                "Status(StatusResponse {{ state: {}, capture_target_process: {}, encoder_name: {}, "
                "hardware_accelerated: {}, buffered_ms: {}, frames_captured: {}, frames_dropped: {}, "
                "disk_bytes_used: {}, recoverable_error: {}, fault_code: {}, target_presentable: {} }})",
                kHelperStateNames[static_cast<std::size_t>(s.state)],
                response_optional_diagnostic(s.capture_target_process), response_optional_diagnostic(s.encoder_name),
                s.hardware_accelerated, s.buffered_ms, s.frames_captured, s.frames_dropped, s.disk_bytes_used,
                response_optional_diagnostic(s.recoverable_error), response_optional_diagnostic(s.fault_code),
                response_optional_diagnostic(s.target_presentable));
        }
        // Only the recording id is shown and the rest is cut to "..". A null manifest prints an
        // empty id rather than being dereferenced, which matters because the seal code also calls
        // this for that case.
        case CaptureResponseTag::Sealed: {
            const auto& manifest = std::get<std::unique_ptr<LocalCaptureManifestV1>>(response.value);
            return fmt::format("Sealed(LocalCaptureManifestV1 {{ recording_id: {:?}, .. }})",
                               manifest ? manifest->recording_id : std::string());
        }
        case CaptureResponseTag::Ok: return "Ok(OkResponse)";
        case CaptureResponseTag::Error: {
            const auto& error = std::get<RpcError>(response.value);
            return fmt::format("Error(RpcError {{ code: {:?}, message: {:?} }})", error.code, error.message);
        }
    }
    return "unknown capture response";
}

}  // namespace brindlex::capture
