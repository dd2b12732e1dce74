/*
 * Builds the JSON request lines sent to the capture helper and reads such envelopes and requests
 * back. A request is a flat object whose "command" text selects the type, with that type's members
 * beside it. Reading takes two steps: the envelope reader yields version, id and the raw payload,
 * and the caller then hands the payload to the request reader. The command table, the operation
 * enum and the alternatives of the request variant must keep one common order, because positions
 * are converted between them without further checks.
 */
#include "capture/capture_request.hpp"

#include <array>

#include "core/json_record.hpp"

namespace brindlex::capture {
namespace {

using json_record::Path;
using json_record::UnknownKeys;

// The readable names, with spaces. They differ from the command texts below in "begin pull" and
// "end pull", so they cannot stand in for them in JSON.
constexpr std::array<std::string_view, 7> kRequestOperationTexts = {
    "hello", "arm", "disarm", "begin pull", "end pull", "status", "shutdown"};
// The position does double duty: the writer looks it up by variant index, and the reader casts it
// to CaptureOperation. A new command has to be inserted at the same place in all three.
constexpr std::array<std::string_view, 7> kRequestCommands = {
    "hello", "arm", "disarm", "begin_pull", "end_pull", "status", "shutdown"};
constexpr std::array<std::string_view, 3> kRequestQualities = {"economy", "balanced", "high"};

// The arm table calls this by name through a hand-written entry, where the other members go
// through the macro.
Status read_quality(const Json& value, CaptureQuality& out, const Path& at) {
    return json_record::read_enum(value, out, kRequestQualities, at);
}

const std::array kHelloRequestMembers = {
    BRX_JSON_MEMBER(HelloRequest, "protocolVersion", true, protocol_version),
    BRX_JSON_MEMBER(HelloRequest, "clientPid", true, client_pid),
    BRX_JSON_MEMBER(HelloRequest, "authToken", true, auth_token),
};

const std::array kArmRequestMembers = {
    BRX_JSON_MEMBER(ArmRequest, "preRollMs", true, pre_roll_ms),
    BRX_JSON_MEMBER(ArmRequest, "targetFps", true, target_fps),
    json_record::Member<ArmRequest>{"quality", true,
                                    [](const Json& value, ArmRequest& out, const Path& at) {
                                        return read_quality(value, out.quality, at);
                                    }},
};

// Only the session id may be missing, as a pull can begin before one is known; the writer then
// sends null. Unlike in the manifest, clipScope is required here.
const std::array kBeginPullRequestMembers = {
    BRX_JSON_MEMBER(BeginPullRequest, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(BeginPullRequest, "sessionId", false, session_id),
    BRX_JSON_MEMBER(BeginPullRequest, "encounterIdx", true, encounter_idx),
    BRX_JSON_MEMBER(BeginPullRequest, "encounterLabel", true, encounter_label),
    BRX_JSON_MEMBER(BeginPullRequest, "fightStartUtcMs", true, fight_start_utc_ms),
    BRX_JSON_MEMBER(BeginPullRequest, "correlationSource", true, correlation_source),
    BRX_JSON_MEMBER(BeginPullRequest, "uncertaintyMs", true, uncertainty_ms),
    BRX_JSON_MEMBER(BeginPullRequest, "clipScope", true, clip_scope),
};

const std::array kEndPullRequestMembers = {
    BRX_JSON_MEMBER(EndPullRequest, "recordingId", true, recording_id),
    BRX_JSON_MEMBER(EndPullRequest, "fightEndUtcMs", true, fight_end_utc_ms),
    BRX_JSON_MEMBER(EndPullRequest, "postRollMs", true, post_roll_ms),
    BRX_JSON_MEMBER(EndPullRequest, "clipScope", true, clip_scope),
};

// This and the next two readers serve both envelope forms, object and array, so the two accept the
// same types.
Status read_envelope_version(const Json& value, RpcEnvelope& out, const Path& at) {
    return json_record::read_value(value, out.protocol_version, at);
}
Status read_envelope_id(const Json& value, RpcEnvelope& out, const Path& at) {
    return json_record::read_value(value, out.id, at);
}
// Keeps the payload as it is, whatever its type, so it cannot fail and needs no path. A malformed
// request therefore still gives an envelope with a usable id.
Status read_envelope_payload(const Json& value, RpcEnvelope& out, const Path&) {
    out.payload = value;
    return ok();
}

constexpr std::array<json_record::Member<RpcEnvelope>, 3> kEnvelopeMembers = {{
    {"protocolVersion", true, &read_envelope_version},
    {"id", true, &read_envelope_id},
    {"payload", true, &read_envelope_payload},
}};

// T is deduced from the member table, so a table cannot be paired with the wrong request type.
// Unknown keys must be skipped here: "command" stands in the same object but in none of the
// tables, and would otherwise make each request fail.
template <typename T, std::size_t N>
Result<CaptureRequestV1> read_request_variant(const Json& payload,
                                              const std::array<json_record::Member<T>, N>& members,
                                              std::string_view type_name) {
    T request;
    BRX_TRY(json_record::read_members(payload, request, members, UnknownKeys::Skip, type_name, Path{}));
    return CaptureRequestV1{std::move(request)};
}

}  // namespace

std::string_view to_text(CaptureOperation value) { return kRequestOperationTexts[static_cast<std::size_t>(value)]; }
std::string_view to_text(CaptureQuality value) { return kRequestQualities[static_cast<std::size_t>(value)]; }

// Accepts an object with named members or an array holding version, id and payload in that order.
// The version is read but not compared with kCaptureProtocolVersion; that is left to the caller.
Result<RpcEnvelope> read_rpc_envelope(const Json& value) {
    RpcEnvelope envelope;
    const Path root;
    if (value.is_array()) {
        // The length is checked before any element is touched, so the three index accesses below
        // are in range. Longer arrays are refused too, whereas an object may carry additional
        // keys.
        if (value.size() != 3) {
            return failf("invalid length {}, expected struct RpcEnvelope with 3 elements", value.size());
        }
        BRX_TRY(read_envelope_version(value[0], envelope, root.element(0)));
        BRX_TRY(read_envelope_id(value[1], envelope, root.element(1)));
        BRX_TRY(read_envelope_payload(value[2], envelope, root.element(2)));
        return envelope;
    }
    BRX_TRY(json_record::read_members(value, envelope, kEnvelopeMembers, UnknownKeys::Skip, "RpcEnvelope", root));
    return envelope;
}

// The command comes from the index of the alternative held, and the visitor adds the members of
// that type. Disarm, status and shutdown match no branch and consist of the command alone. Keys
// here must stay equal to those in the member tables, or a written request cannot be read back.
Json capture_request_json(const CaptureRequestV1& request) {
    Json out = Json::object();
    out["command"] = std::string(kRequestCommands[request.value.index()]);
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, HelloRequest>) {
                out["protocolVersion"] = r.protocol_version;
                out["clientPid"] = r.client_pid;
                out["authToken"] = r.auth_token;
            } else if constexpr (std::is_same_v<R, ArmRequest>) {
                out["preRollMs"] = r.pre_roll_ms;
                out["targetFps"] = r.target_fps;
                out["quality"] = std::string(to_text(r.quality));
            } else if constexpr (std::is_same_v<R, BeginPullRequest>) {
                out["recordingId"] = r.recording_id;
                // The key is written even without a session id, then as null, which differs from
                // leaving it out.
                out["sessionId"] = json_or_null(r.session_id);
                out["encounterIdx"] = r.encounter_idx;
                out["encounterLabel"] = r.encounter_label;
                out["fightStartUtcMs"] = r.fight_start_utc_ms;
                out["correlationSource"] = std::string(to_text(r.correlation_source));
                out["uncertaintyMs"] = r.uncertainty_ms;
                out["clipScope"] = std::string(to_text(r.clip_scope));
            } else if constexpr (std::is_same_v<R, EndPullRequest>) {
                out["recordingId"] = r.recording_id;
                out["fightEndUtcMs"] = r.fight_end_utc_ms;
                out["postRollMs"] = r.post_roll_ms;
                out["clipScope"] = std::string(to_text(r.clip_scope));
            }
        },
        request.value);
    return out;
}

// The id is written as given; keeping ids distinct is up to the caller. The envelope always takes
// the object form, though the reader also knows the array form.
std::string capture_request_line(std::uint64_t id, const CaptureRequestV1& request) {
    Json envelope = Json::object();
    envelope["protocolVersion"] = kCaptureProtocolVersion;
    envelope["id"] = id;
    envelope["payload"] = capture_request_json(request);
    return to_json_compact(envelope);
}

// Picks the request type from the command, then reads the members with that type's table. Requests
// without members return at once, so other keys beside their command are ignored unread.
Result<CaptureRequestV1> read_capture_request(const Json& payload) {
    // Tested first, so that an array or a text is reported as the wrong type and not as an object
    // lacking its command.
    if (!payload.is_object()) {
        return fail(json_detail::invalid_type(payload, "internally tagged enum CaptureRequestV1"));
    }
    const auto tag_it = payload.find("command");
    if (tag_it == payload.end()) return fail("missing field `command`");
    if (!tag_it->is_string()) return fail(json_detail::invalid_type(*tag_it, "variant identifier"));
    const std::string& text = tag_it->get_ref<const std::string&>();
    // The table's size marks "not found", as no valid index reaches it. For "end_pull" the loop
    // sets 4; "end pull" with a space matches nothing and is refused as an unknown variant.
    std::size_t index = kRequestCommands.size();
    for (std::size_t i = 0; i < kRequestCommands.size(); ++i) {
        if (kRequestCommands[i] == text) index = i;
    }
    if (index == kRequestCommands.size()) return json_record::unknown_variant(text, kRequestCommands, Path{});
    // The cast relies on the range check just above and on the enum having the table's order:
    // index 4 must be EndPull.
    switch (static_cast<CaptureOperation>(index)) {
        case CaptureOperation::Hello: return read_request_variant(payload, kHelloRequestMembers, "HelloRequest");
        case CaptureOperation::Arm: return read_request_variant(payload, kArmRequestMembers, "ArmRequest");
        case CaptureOperation::Disarm: return CaptureRequestV1{DisarmRequest{}};
        case CaptureOperation::BeginPull:
            return read_request_variant(payload, kBeginPullRequestMembers, "BeginPullRequest");
        case CaptureOperation::EndPull: return read_request_variant(payload, kEndPullRequestMembers, "EndPullRequest");
        case CaptureOperation::Status: return CaptureRequestV1{StatusRequest{}};
        case CaptureOperation::Shutdown: return CaptureRequestV1{ShutdownRequest{}};
    }
    // Reached only if the cast gives a value without a case, for example after the table has grown
    // and the enum has not.
    return fail("unknown capture request");
}

}  // namespace brindlex::capture
