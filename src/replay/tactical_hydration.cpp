/*
 * Produces the tactical map data for one recording, from the local cache or over HTTP.
 * hydrate_tactical_replay turns the recording's manifest into a TacticalPull, and that pull is the
 * yardstick for everything after it: the cache file's identity, the request's address and the
 * comparison with the video. The library lock is taken separately for the cache read and for the
 * store, never across the request, so load_tactical_recording_task checks the recording again
 * before it writes. Trouble with the cache or the service becomes a miss or an "unavailable"
 * answer rather than an error.
 */
#include "replay/tactical_hydration.hpp"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "replay/recording_listing.hpp"
#include "replay/recording_paths.hpp"
#include "replay/replay_library.hpp"
#include "state/commands.hpp"

namespace brindlex::replay {
namespace fs = std::filesystem;
namespace {

// Clamps instead of overflowing, which is undefined for signed integers. Subtracting a negative
// number can only overflow upwards and a positive one only downwards, so the sign of b picks the
// limit: INT64_MAX - (-1) gives INT64_MAX, and INT64_MIN - 1 gives INT64_MIN.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Takes errno as a value, so the caller reads it before building the message can change it.
Unexpected<Error> step_failed(const char* message, int err) {
    return unexpected(Error(errno_text(err)).context(message));
}

// What one positions request gave: data, a 404, or a failure to refresh.
struct Fetched {
    std::optional<TacticalReplayData> data;
    bool not_recorded = false;
};

// Runs one request with its body collected by callbacks. A callback that returns false ends the
// transfer on purpose, so the reason for stopping is kept in status and too_large rather than
// taken from the send's own result.
Result<Fetched> fetch_positions(const HttpClient& client, const std::string& origin, const TacticalPull& pull) {
    // The id comes from a manifest on disk and becomes part of the path, so one that cannot be a
    // single segment is refused before a request is built. It is still percent-encoded below.
    if (!is_path_segment_id(pull.session_id)) {
        return unexpected(Error("live session identity cannot stand in a URL path")
                              .context("Failed to fetch tactical replay"));
    }
    HttpRequest request;
    request.url = fmt::format("{}/api/live-sessions/{}/encounters/{}/positions", origin,
                              url_encode_path_segment(pull.session_id), pull.encounter_idx);
    std::optional<long> status;
    bool too_large = false;
    std::string body;
    request.on_response_start = [&](long answered, const HttpHeaders& headers) {
        status = answered;
        // Another status needs no body.
        if (answered < 200 || answered >= 300) return false;
        // A length over the limit, or one no body can be trusted to end at,
        // is refused before any body byte is waited for.
        const AnnouncedLength announced = announced_body_length(headers, kMaxTacticalAnswerBytes);
        if (announced.kind == AnnouncedLength::Kind::Refused) {
            too_large = true;
            return false;
        }
        // Reserving the announced length spares repeated growth and copying of a large body. The
        // length was found within the limit first, so a header cannot cause a larger allocation.
        if (announced.kind == AnnouncedLength::Kind::Within) body.reserve(static_cast<std::size_t>(announced.bytes));
        return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        // Counts what really arrives, since a length may be missing. The sum may equal the limit:
        // with 33,554,000 bytes held, a chunk of 432 is accepted and one of 433 is refused.
        if (body.size() + chunk.size() > kMaxTacticalAnswerBytes) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto sent = client.send(request);
    // The order of these checks matters. No status means no answer came at all. A refused status
    // or size comes before the send's error, because stopping in a callback can make the send fail
    // too and would hide the real cause. Only then does a failed send mean that the body broke
    // off.
    if (!status) return unexpected(sent.error().to_error().context("Failed to fetch tactical replay"));
    if (*status == 404) return Fetched{std::nullopt, true};
    if (*status < 200 || *status >= 300) return failf("tactical replay request returned HTTP {}", http_status_text(*status));
    if (too_large) return fail("tactical replay response exceeded the safe size limit");
    if (!sent) return unexpected(sent.error().to_error().context("Failed to read tactical replay response"));
    auto data = read_tactical_replay_response(std::move(body));
    if (!data) return unexpected(std::move(data).error().context("Failed to parse tactical replay response"));
    return Fetched{std::move(*data), false};
}

}  // namespace

TacticalReplayHydration TacticalReplayHydration::ready(TacticalReplayData data, bool from_cache) {
    return TacticalReplayHydration{std::move(data), std::nullopt, from_cache};
}

TacticalReplayHydration TacticalReplayHydration::unavailable(std::string reason) {
    return TacticalReplayHydration{std::nullopt, std::move(reason), false};
}

Json tactical_replay_hydration_json(const TacticalReplayHydration& h) {
    // The state follows from the data alone, so it cannot disagree with the data member beside it.
    return Json{{"state", h.data ? "ready" : "unavailable"},
                {"data", h.data ? tactical_replay_json(*h.data) : Json(nullptr)},
                {"reason", json_or_null(h.reason)},
                {"fromCache", h.from_cache}};
}

std::optional<TacticalPull> tactical_pull_of(std::string_view recording_id, const LocalCaptureManifestV1& m) {
    if (!m.session_id) return std::nullopt;
    // A clip of 200,000 ms with the fight starting at 5,000 and a post-roll of 10,000 gives an
    // expected length of 185,000 ms. Extreme manifest values clamp instead of wrapping.
    return TacticalPull{std::string(recording_id), *m.session_id, m.encounter_idx, m.encounter_start_log_utc_ms,
                        saturating_sub(saturating_sub(m.duration_ms, m.fight_start_offset_ms), m.post_roll_ms)};
}

bool matches_video(const TacticalReplayData& data, const TacticalPull& pull) {
    return data.encounter_start_ms == pull.expected_start_ms &&
           saturating_sub(data.encounter_end_ms, data.encounter_start_ms) == pull.expected_duration_ms;
}

// Does not compare the start or length with the pull: hydrate_tactical_replay does that with
// matches_video. The fetch time is not looked at either, so an entry does not expire by age.
std::optional<TacticalReplayData> read_tactical_replay_cache(const fs::path& recordings, const TacticalPull& pull,
                                                             std::string_view api_origin) {
    const auto library = lock_replay_library();
    const auto path = tactical_cache_path(recordings, pull.recording_id);
    if (!path) return std::nullopt;
    // A file over the bound is refused before more than the bound is held,
    // also when it grows between the look at its size and the read.
    const auto text = read_file(*path, kMaxTacticalCacheBytes);
    if (!text) return std::nullopt;
    auto cache = json_record::read_document<TacticalReplayCacheV1>(*text);
    if (!cache || cache->schema_version != 2 || cache->recording_id != pull.recording_id ||
        cache->session_id != pull.session_id || cache->encounter_idx != pull.encounter_idx ||
        cache->api_origin != api_origin || !validate_tactical_replay(cache->data)) {
        return std::nullopt;
    }
    return std::move(cache->data);
}

// Takes no lock itself; load_tactical_recording_task holds it around the call. The data is checked
// here again, so nothing that fails validation reaches the file, whoever calls.
Status write_tactical_replay_cache(const fs::path& recordings, const TacticalPull& pull, std::string_view api_origin,
                                   const TacticalReplayData& data, Clock& clock) {
    BRX_TRY(validate_tactical_replay(data));
    BRX_TRY_ASSIGN(const fs::path path, tactical_cache_path(recordings, pull.recording_id));
    if (!path.has_parent_path()) return fail("tactical replay cache has no parent directory");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(Error(ec.message()).context("could not create tactical replay cache directory"));

    fs::path staged = path;
    // Replaces just the last suffix: "a.json" becomes "a.json.storing" in the same folder, which
    // keeps the rename within one file system.
    staged.replace_extension(".json.storing");
    // The steps sit in a lambda so that each failure leaves through one place, where the staged
    // file is removed.
    const auto written = [&]() -> Status {
        const std::string text = tactical_replay_cache_text(
            {2, pull.recording_id, pull.session_id, pull.encounter_idx, clock.unix_ms(), std::string(api_origin), data});
        // The staged name is this writer's: whatever a crash left there goes.
        (void)::unlink(staged.c_str());
        // O_EXCL makes the open fail if the name exists again after the unlink, so the text goes
        // into a file created here and never into an existing one or through a link.
        UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return step_failed("could not stage tactical replay cache", errno);
        if (auto all = write_all(fd.get(), text); !all) {
            return unexpected(std::move(all).error().context("could not stage tactical replay cache"));
        }
        // Closing can report a write error that came late, so it is checked before the rename
        // gives the file its final name.
        if (auto closed = fd.close(); !closed) {
            return unexpected(std::move(closed).error().context("could not stage tactical replay cache"));
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
            return step_failed("could not replace tactical replay cache", errno);
        }
        if (::rename(staged.c_str(), path.c_str()) != 0) return step_failed("could not persist tactical replay cache", errno);
        return ok();
    }();
    if (!written) (void)::unlink(staged.c_str());
    return written;
}

Result<bool> load_tactical_recording_task(const fs::path& recordings, const TacticalPull& pull,
                                          std::string_view api_origin, const TacticalReplayData& data, Clock& clock) {
    const auto library = lock_replay_library();
    // The request ran without the lock, so the manifest is loaded afresh and its pull derived
    // again. Any difference in session, encounter, start or length returns false, which means "not
    // stored" and is not an error.
    const auto record = load_recording_record(recordings, pull.recording_id);
    if (!record || record->manifest.recording_id != pull.recording_id) return false;
    const auto now = tactical_pull_of(pull.recording_id, record->manifest);
    if (!now || now->session_id != pull.session_id || now->encounter_idx != pull.encounter_idx ||
        now->expected_start_ms != pull.expected_start_ms || now->expected_duration_ms != pull.expected_duration_ms) {
        return false;
    }
    BRX_TRY(write_tactical_replay_cache(recordings, pull, api_origin, data, clock));
    return true;
}

Result<TacticalReplayHydration> hydrate_tactical_replay(const fs::path& recordings, std::string_view recording_id,
                                                        const TacticalService& service, Clock& clock) {
    std::optional<Error> failure;
    auto loaded = app::run_blocking_step("tactical replay lookup", [&] { return load_recording_record(recordings, recording_id); },
                           failure);
    // Two layers: an empty outer value means the step itself failed and failure says why, while
    // the inner result is the record load's own.
    if (!loaded) return unexpected(std::move(*failure));
    if (!*loaded) return fail(loaded->error().full());
    const auto pull = tactical_pull_of(recording_id, (*loaded)->manifest);
    if (!pull) return TacticalReplayHydration::unavailable(std::string(kTacticalNoSessionReason));

    auto cached = app::run_blocking_step(
        "tactical replay cache lookup",
        [&] { return read_tactical_replay_cache(recordings, *pull, service.api_origin()); }, failure);
    if (!cached) return unexpected(std::move(*failure));
    // A cached copy that does not match the video is treated like a miss and leads to a fresh
    // request, not to the mismatch answer.
    if (*cached && matches_video(**cached, *pull)) return TacticalReplayHydration::ready(std::move(**cached), true);
    // The pull holds its own copies of the strings, so the record and the cached data can be
    // released before the request, which may take long and bring in a large body.
    cached.reset();
    loaded.reset();

    const std::shared_ptr<const HttpClient> client = service.client();
    auto fetched = fetch_positions(*client, service.api_origin(), *pull);
    if (!fetched) {
        return TacticalReplayHydration::unavailable(
            fmt::format("The tactical replay could not refresh right now. The local video still works. ({})",
                        fetched.error().full()));
    }
    if (fetched->not_recorded) return TacticalReplayHydration::unavailable(std::string(kTacticalNotRecordedReason));
    TacticalReplayData& data = *fetched->data;
    // Checked before validation, so data of another fight is reported as a mismatch even when its
    // map is unusable as well.
    if (!matches_video(data, *pull)) return TacticalReplayHydration::unavailable(std::string(kTacticalMismatchReason));
    if (!validate_tactical_replay(data)) return TacticalReplayHydration::unavailable(std::string(kTacticalUntrustedReason));
    // Whatever the store gives, the answer stands.
    (void)app::run_blocking_step(
        "tactical replay store",
        [&] { return load_tactical_recording_task(recordings, *pull, service.api_origin(), data, clock); }, failure);
    // The data is moved out only after the store step, which reads it by reference.
    return TacticalReplayHydration::ready(std::move(data), false);
}

}  // namespace brindlex::replay
