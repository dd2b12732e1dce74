/*
 * Finds strategy lines for an encounter by trying the cache, then the short form of the service's
 * page for each difficulty spelling, then the full page for each spelling. Both forms end in the
 * same StrategyOverlay with its lines cleaned, so has_sheet means "at least one usable line"
 * whichever form answered. An attempt yields a sheet, nothing or an error, and
 * get_strategy_overlay decides from these whether to go on, store or fail. The cache is the only
 * shared state; its lock is taken for the lookup and again for the store, never across a request.
 */
#include "coaching/strategy_overlay.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "api/api_client.hpp"
#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "core/white_space.hpp"
#include "state/app_state.hpp"

namespace brindlex::coaching {
namespace {

using namespace std::chrono_literals;

// Answers are read as they arrive and given up beyond this size.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxRoleLines = 4;
constexpr std::size_t kMaxLineChars = 78;
constexpr auto kSheetFreshFor = 3600s;
constexpr auto kNoSheetFreshFor = 600s;

// These names serve both as selectors for role_lines and as keys in the service's JSON.
constexpr std::array<std::string_view, 4> kRoles = {"all", "tank", "healer", "dps"};

// A name that is none of the first three lands on dps, so callers pass only names from kRoles.
std::vector<std::string>& role_lines(StrategyOverlay& overlay, std::string_view role) {
    if (role == "all") return overlay.all;
    if (role == "tank") return overlay.tank;
    if (role == "healer") return overlay.healer;
    return overlay.dps;
}

// Cleans the four lists and says whether a line is left.
void clean_role_lines(StrategyOverlay& overlay) {
    // Overwrites the service's own hasSheet value. A sheet marked true whose lines are all blank
    // or too long becomes false, and the search moves on to the next spelling.
    bool any = false;
    for (const auto role : kRoles) {
        auto& lines = role_lines(overlay, role);
        lines = normalize_role_lines(lines);
        any = any || !lines.empty();
    }
    overlay.has_sheet = any;
}

// The text with every run of white space replaced by one blank, trimmed.
std::string fold_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A blank is owed but written only before the next visible byte, so white space at either end
    // vanishes: "  a \t b " gives "a b".
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = white_space_length_at(text, i)) {
            gap = true;
            i += n;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += text[i++];
    }
    return out;
}

// Unicode scalar values of valid UTF-8 text (JSON strings are).
std::size_t scalar_count(std::string_view text) {
    // Counts the bytes that do not have the form 10xxxxxx, which continue a character. "é" takes
    // two bytes and counts as one, so the line limit is in characters, not bytes.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A received answer; `body` is empty when it could not be read whole (cut
// off, or larger than the cap).
struct Received {
    long status = 0;
    std::optional<std::string> body;
};

// One plain GET (no Authorization header), its body capped as it arrives.
// Once the answer has begun to arrive it counts as received: a body that
// breaks off after that is a body that cannot be read.
Result<Received> receive(const HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    auto sent = send_with_body_limit(client, std::move(request), kMaxAnswerBytes);
    if (!sent) return unexpected(Error(sent.error().message).context("Request failed for " + url));
    Received received{sent->response.status, std::nullopt};
    // An incomplete body stays nullopt, which is different from a complete body of zero length;
    // the status is kept in both cases.
    if (sent->body_complete) received.body = std::move(sent->response.body);
    return received;
}

// The body of a successful answer, checked to be JSON text; nothing for
// HTTP 404.
Result<std::optional<std::string>> get_json_url(const HttpClient& client, const std::string& url) {
    BRX_TRY_ASSIGN(Received received, receive(client, url));
    // Tested before the body is looked at, so a 404 with an unreadable body still means "nothing
    // here" and not an error.
    if (received.status == 404) return std::optional<std::string>{};
    // The body goes into the message and may hold any bytes, hence the lossy conversion; a body
    // that could not be read adds empty text.
    if (received.status < 200 || received.status > 299) {
        return failf("HTTP {} for {}: {}", http_status_text(received.status), url,
                     to_utf8_lossy(received.body.value_or(std::string{})));
    }
    // Checks the syntax only and builds no value; the callers parse the text themselves. A
    // successful status with an incomplete body fails here too.
    if (!received.body || !Json::accept(*received.body)) return failf("Response was not JSON: {}", url);
    return std::optional<std::string>(std::move(*received.body));
}

// The order carries meaning: an array answer is read by position, index 0 as encounterId and index
// 4 as "all". Reordering the names changes how such answers are read.
constexpr std::array<std::string_view, 8> kOverlayFields = {"encounterId", "bossName", "difficulty", "hasSheet",
                                                            "all",         "tank",     "healer",     "dps"};

// A sheet as the service writes it: an object (unknown keys skipped), or an
// array of its members in declaration order, the four lists optional.
Result<StrategyOverlay> deserialize_strategy_overlay(const Json& value) {
    // Declared out here because `record` may point to it until the reader is done.
    Json object = Json::object();
    const Json* record = &value;
    if (value.is_array()) {
        // The first four members are required, so 4 to 8 elements fit. With five elements, the
        // fifth fills "all" and the other three lists stay absent.
        if (value.size() < 4 || value.size() > kOverlayFields.size()) {
            return failf("invalid length {}, expected struct StrategyOverlay with 8 elements", value.size());
        }
        for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kOverlayFields[i])] = value[i];
        record = &object;
    }
    JsonObjectReader reader(*record);
    StrategyOverlay overlay;
    overlay.encounter_id = reader.required<std::int32_t>("encounterId");
    overlay.boss_name = reader.required<std::string>("bossName");
    overlay.difficulty = reader.required<std::string>("difficulty");
    overlay.has_sheet = reader.required<bool>("hasSheet");
    // A missing list is left empty, but one that is present has to be an array of strings.
    for (const auto role : kRoles) {
        if (reader.has(role)) role_lines(overlay, role) = reader.required<std::vector<std::string>>(role);
    }
    // The reads above are not checked one by one; their outcome is taken here, before the overlay
    // is handed out.
    BRX_TRY(reader.finish());
    return overlay;
}

// The overlay form's answer: {"data": sheet, ...} or [sheet].
Result<StrategyOverlay> read_overlay_answer(std::string_view body) {
    BRX_TRY_ASSIGN(Json document, parse_json_strict(body, [](std::string_view key) { return key == "data"; }));
    if (document.is_array()) {
        // This is the wrapper around the sheet, not the sheet itself, which may be an array in
        // turn.
        if (document.size() != 1) return failf("invalid length {}, expected an array of one value", document.size());
        return deserialize_strategy_overlay(document[0]);
    }
    JsonObjectReader envelope(document);
    BRX_TRY(envelope.finish());
    const Json* data = envelope.find("data");
    if (data == nullptr) return fail("missing field `data`");
    return deserialize_strategy_overlay(*data);
}

// The string elements of an array; anything else gives no line.
std::vector<std::string> collect_string_array(const Json* value) {
    // More lenient than the overlay form: elements that are not strings are passed over, so ["a",
    // 3, "b"] gives "a" and "b".
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& item : *value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Gives null for a non-object as well as for a missing key, so callers need no type check first.
// The pointer leads into `object` and is valid only as long as that is.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The encounter a full strategy names: its `bossId` when that is a 64-bit
// integer whose low 32 bits, as a signed number, are above 0.
std::optional<std::int32_t> full_strategy_boss_id(const Json* boss_id) {
    if (boss_id == nullptr || !boss_id->is_number_integer()) return std::nullopt;
    // A value above the signed 64-bit maximum is refused here, since the signed read below could
    // not represent it.
    if (boss_id->is_number_unsigned() &&
        boss_id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    // Going through the unsigned type keeps exactly the low 32 bits: 4294967297 gives 1 and is
    // accepted, while 2147483648 turns negative and is refused.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(boss_id->get<std::int64_t>()));
    if (low <= 0) return std::nullopt;
    return low;
}

// The sheet inside a full strategy answer (its `data`, or the whole answer).
StrategyOverlay overlay_from_full_strategy(const Json& answer, std::string_view candidate, std::int32_t requested_id) {
    const Json* data = member(answer, "data");
    const Json& payload = data != nullptr ? *data : answer;
    StrategyOverlay overlay;
    // The requested id and the spelling tried are defaults, replaced below only by usable values
    // from the answer. An answer without a usable bossId therefore passes the later encounter
    // check.
    overlay.encounter_id = requested_id;
    overlay.difficulty = std::string(candidate);
    if (!payload.is_object()) return overlay;
    if (const Json* sheet = member(payload, "overlay")) {
        for (const auto role : kRoles) role_lines(overlay, role) = collect_string_array(member(*sheet, role));
    }
    // Runs even when there was no "overlay" member; the lists are then empty and has_sheet becomes
    // false.
    clean_role_lines(overlay);
    if (const Json* boss = member(payload, "bossName"); boss != nullptr && boss->is_string()) {
        overlay.boss_name = boss->get<std::string>();
    }
    if (const Json* difficulty = member(payload, "difficulty"); difficulty != nullptr && difficulty->is_string()) {
        overlay.difficulty = difficulty->get<std::string>();
    }
    if (const auto boss_id = full_strategy_boss_id(member(payload, "bossId"))) overlay.encounter_id = *boss_id;
    return overlay;
}

// An id of 0 counts as "not stated" and is let through; any other id has to equal the requested
// one.
Status check_strategy_encounter(const StrategyOverlay& overlay, std::int32_t requested_id) {
    if (overlay.encounter_id == 0 || overlay.encounter_id == requested_id) return ok();
    return failf("Strategy overlay encounter mismatch: expected {}, received {}", requested_id, overlay.encounter_id);
}

// A difficulty that percent-encoding leaves as "." or ".." would not stay
// one path segment, so it is never asked for.
bool stands_as_segment(std::string_view candidate) { return candidate != "." && candidate != ".."; }

std::string strategy_url(std::int32_t encounter_id, std::string_view candidate, bool overlay_form) {
    return fmt::format("{}/api/strategies/{}/{}{}", api::api_base_url(), encounter_id,
                       url_encode_path_segment(candidate), overlay_form ? "/overlay" : "");
}

// One attempt: a sheet, nothing (404, or an answer without a sheet), or an error.
using Attempt = Result<std::optional<StrategyOverlay>>;

// Has the same signature as full_strategy_attempt, which lets get_strategy_overlay loop over the
// two as function pointers.
Attempt overlay_form_attempt(const HttpClient& client, std::int32_t encounter_id, std::string_view candidate) {
    const std::string url = strategy_url(encounter_id, candidate, true);
    BRX_TRY_ASSIGN(auto body, get_json_url(client, url));
    if (!body) return std::optional<StrategyOverlay>{};
    auto overlay = read_overlay_answer(*body);
    if (!overlay) return unexpected(std::move(overlay).error().context("Strategy overlay response was not JSON"));
    // Cleaning before returning makes has_sheet comparable with the full form, which is cleaned
    // while it is being converted.
    clean_role_lines(*overlay);
    return std::optional<StrategyOverlay>(std::move(*overlay));
}

Attempt full_strategy_attempt(const HttpClient& client, std::int32_t encounter_id, std::string_view candidate) {
    const std::string url = strategy_url(encounter_id, candidate, false);
    BRX_TRY_ASSIGN(auto body, get_json_url(client, url));
    if (!body) return std::optional<StrategyOverlay>{};
    auto answer = parse_json_strict(*body, [](std::string_view key) { return key == "data" || key == "overlay"; });
    if (!answer) return unexpected(std::move(answer).error().context("Response was not JSON: " + url));
    return std::optional<StrategyOverlay>(overlay_from_full_strategy(*answer, candidate, encounter_id));
}

// The entry's own has_sheet picks the lifetime. The limit is inclusive: a sheet stored exactly
// 3600 s ago is still served.
bool is_fresh(const api::StrategyOverlayCacheEntry& entry, MonoTime now) {
    const auto age = now - entry.stored_at;
    return age <= (entry.overlay.has_sheet ? kSheetFreshFor : kNoSheetFreshFor);
}

}  // namespace

// Only trims and lowers the case; it does not turn blanks into hyphens, so "mythic plus" and
// "mythic-plus" are separate entries.
std::string strategy_cache_key(std::int32_t encounter_id, std::string_view difficulty) {
    return fmt::format("{}:{}", encounter_id, ascii_lowercase(trim_white_space(difficulty)));
}

std::vector<std::string> strategy_difficulty_candidates(std::string_view difficulty) {
    const std::string trimmed(trim_white_space(difficulty));
    std::string normalized = ascii_lowercase(trimmed);
    // Done before the comparisons below so that "Mythic Plus" matches "mythic-plus". Its
    // candidates are then "Mythic Plus", "mythic-plus" and "mythic-keystone".
    std::replace(normalized.begin(), normalized.end(), ' ', '-');

    std::vector<std::string> fallbacks;
    if (normalized == "mythic" || normalized == "heroic" || normalized == "mythic-plus" || normalized == "mythic+") {
        fallbacks = {"mythic-keystone"};
    } else if (normalized == "normal" || normalized == "unknown") {
        fallbacks = {"heroic", "mythic-keystone"};
    }

    std::vector<std::string> candidates;
    // Drops empty texts and case variants of earlier ones, sparing repeated requests. "Heroic"
    // keeps its given spelling, loses "heroic" and gains "mythic-keystone".
    auto take = [&](std::string text) {
        if (text.empty()) return;
        const bool taken = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const std::string& c) { return equals_ignore_ascii_case(c, text); });
        if (!taken) candidates.push_back(std::move(text));
    };
    take(trimmed);
    take(std::move(normalized));
    for (auto& fallback : fallbacks) take(std::move(fallback));
    return candidates;
}

std::vector<std::string> normalize_role_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> taken;
    std::vector<std::string> folded_case;
    for (const auto& line : lines) {
        // Counts the lines kept, not those seen, so a rejected line does not use up one of the
        // four places.
        if (taken.size() == kMaxRoleLines) break;
        std::string text = fold_white_space(line);
        // Measured after folding, so extra blanks do not count against the limit. A line that is
        // too long is left out whole rather than cut.
        if (text.empty() || scalar_count(text) > kMaxLineChars) continue;
        // Compared after folding as well: "Move  out" and "move out" are duplicates, and the first
        // stays as "Move out".
        std::string lower = ascii_lowercase(text);
        if (std::find(folded_case.begin(), folded_case.end(), lower) != folded_case.end()) continue;
        folded_case.push_back(std::move(lower));
        taken.push_back(std::move(text));
    }
    return taken;
}

Result<StrategyOverlay> get_strategy_overlay(const StrategyOverlaySource& source, std::int32_t encounter_id,
                                             std::string_view difficulty, const Clock& clock) {
    const std::string key = strategy_cache_key(encounter_id, difficulty);
    {
        // The inner block releases the cache lock before any request starts. Two callers that both
        // miss may therefore both fetch, and the later store replaces the earlier one.
        auto cache = source.cache->lock();
        if (const auto it = cache->find(key); it != cache->end() && is_fresh(it->second, clock.mono())) {
            return it->second.overlay;
        }
    }
    // Takes the lock again and stamps the entry after the requests, so its lifetime runs from the
    // answer and not from the call.
    auto store = [&](const StrategyOverlay& overlay) {
        (*source.cache->lock())[key] = api::StrategyOverlayCacheEntry{overlay, clock.mono()};
    };

    const auto candidates = strategy_difficulty_candidates(difficulty);
    std::optional<Error> last_error;
    // The outer loop is the form and the inner one the spelling, so every spelling is tried in the
    // short form before the full page is asked for. "Normal" has three spellings and costs at most
    // six requests.
    for (const auto attempt : {&overlay_form_attempt, &full_strategy_attempt}) {
        for (const auto& candidate : candidates) {
            if (!stands_as_segment(candidate)) continue;
            Attempt overlay = attempt(*source.client, encounter_id, candidate);
            if (!overlay) {
                // A failure does not end the search; it is only remembered, each one replacing the
                // last, and a sheet found later discards it.
                last_error = std::move(overlay).error();
                continue;
            }
            if (!*overlay) continue;
            // Comes before the has_sheet test, so an answer about another encounter counts as a
            // failure even if it has no lines, and "no sheet" is then not cached.
            if (auto checked = check_strategy_encounter(**overlay, encounter_id); !checked) {
                last_error = std::move(checked).error();
                continue;
            }
            // An answer without usable lines is no error, just a reason to try the next one.
            if (!(*overlay)->has_sheet) continue;
            store(**overlay);
            return std::move(**overlay);
        }
    }
    // One failed attempt leaves open whether a sheet exists, so the empty result below must not be
    // stored in that case.
    if (last_error) return unexpected(std::move(*last_error));

    // Reached when every attempt answered without a sheet, and also for a blank difficulty, which
    // has no candidates and makes no request.
    StrategyOverlay empty;
    empty.encounter_id = encounter_id;
    empty.difficulty = std::string(difficulty);
    store(empty);
    return empty;
}

// Uses the key names and order of kOverlayFields, so deserialize_strategy_overlay could read the
// result back.
Json strategy_overlay_json(const StrategyOverlay& overlay) {
    Json out = Json::object();
    out["encounterId"] = overlay.encounter_id;
    out["bossName"] = overlay.boss_name;
    out["difficulty"] = overlay.difficulty;
    out["hasSheet"] = overlay.has_sheet;
    out["all"] = overlay.all;
    out["tank"] = overlay.tank;
    out["healer"] = overlay.healer;
    out["dps"] = overlay.dps;
    return out;
}

void register_strategy_commands(app::CommandTable& table, const Clock& clock) {
    // The handler keeps a pointer to the clock, not a copy, so the clock has to outlive the
    // table's use of this handler.
    table.set_handler("get_strategy_overlay", [clock = &clock](app::CommandContext& ctx) -> app::CommandResult {
        auto encounter_id = ctx.arg<std::int32_t>("encounterId");
        if (!encounter_id) return unexpected(std::move(encounter_id).error());
        auto difficulty = ctx.arg<std::string>("difficulty");
        if (!difficulty) return unexpected(std::move(difficulty).error());
        // The lambda confines the client lock to copying the two handles. Without it the lock
        // would be held through all the requests below.
        const StrategyOverlaySource source = [&] {
            auto api = ctx.app_state().api->lock();
            return StrategyOverlaySource{api->clients().default_client, api->strategy_cache()};
        }();
        auto overlay = get_strategy_overlay(source, *encounter_id, *difficulty, *clock);
        if (!overlay) return app::command_error(overlay.error());
        return strategy_overlay_json(*overlay);
    });
}

}  // namespace brindlex::coaching
