#include "session/forever_uploads.hpp"

#include "session/forever_upload_pass.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "state/activity_log.hpp"

namespace brindlex::session {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlex_lib::log_watcher";
constexpr std::size_t kCopyPiece = 8192;
constexpr std::size_t kHeaderReadBytes = 4096;

// The run's file in its own folder of the store.
fs::path run_file_path(const PendingUploadManager& store, const std::string& id, const watcher::EndedForeverRun& run) {
    std::string stem = path_to_utf8_lossy(run.log_path.stem());
    if (stem.empty()) stem = kDefaultLogStem;
    return store.dir() / "forever" / id / fmt::format("{}-run{}.txt", stem, run.start);
}

// Writes the header lines (each + CR LF) and exactly the run's bytes of the
// log into `fd`. The bytes are copied inside the kernel (copy_file_range);
// where it cannot copy between the two files, through a buffer.
Status fill_run_file(int fd, int log, const watcher::EndedForeverRun& run) {
    std::string head;
    for (const auto& line : run.header_lines) {
        head += line;
        head += "\r\n";
    }
    if (auto written = write_all(fd, head); !written) return written;
    std::uint64_t at = run.start;
    while (at < run.cut) {
        auto offset = static_cast<off_t>(at);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(run.cut - at, std::uint64_t{1} << 30));
        const ssize_t n = ::copy_file_range(log, &offset, fd, nullptr, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Not between these files (other file systems, a kernel without it).
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
            return fail(errno_text(errno));
        }
        if (n == 0) return failf("{} ended before byte {}", run.log_path.string(), run.cut);
        at += static_cast<std::uint64_t>(n);
    }
    std::array<char, kCopyPiece> piece{};
    while (at < run.cut) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), run.cut - at));
        const ssize_t n = ::pread(log, piece.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) return failf("{} ended before byte {}", run.log_path.string(), run.cut);
        if (auto written = write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n))); !written) {
            return written;
        }
        at += static_cast<std::uint64_t>(n);
    }
    return ok();
}

// A run queued but whose progress is not written yet: its record holds the
// progress step until then.
struct QueuedRun {
    fs::path file;
    fs::path record;
};

// Lists the run in the store, in the order that keeps the manifest and
// "forever-progress.json" agreeing after a kill at any moment: the run's
// record (its entry and the progress step) first, then the run file, then
// the entry. The start lists a run whose record and file are there and
// moves the progress on (list_interrupted_saves); the caller writes the
// progress and then removes the record.
Result<QueuedRun> queue_run(const PendingUploadManager& store, const watcher::EndedForeverRun& run,
                            const ForeverRunProgress& step, const Clock& clock) {
    const std::string id = uuid_v4();
    const fs::path target = run_file_path(store, id, run);

    UniqueFd log(::open(run.log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!log) return unexpected(Error(errno_text(errno)).context(fmt::format("open {}", run.log_path.string())));

    PendingUpload entry;
    entry.id = id;
    entry.gz_path = target;
    entry.zone_name = run.zone_name;
    entry.encounter_count = static_cast<std::int32_t>(run.pulls);
    entry.line_count = run.cut - run.start;
    entry.created_at = clock.unix_ms();
    entry.kind = "forever";
    const fs::path record = pending_record_path(store.dir(), id);
    BRX_TRY(write_forever_run_record(store.dir(), entry, step));
    auto undo = [&](bool run_file_written) {
        if (run_file_written) remove_quietly(target);
        std::error_code ec;
        fs::remove(target.parent_path(), ec);  // the run's own folder, when empty
        remove_quietly(record);
    };

    fs::path staging = target;
    staging.replace_extension("txt.tmp");
    // A log shorter than the run is told as such, not as a failed write.
    std::optional<Error> copy_failure;
    if (auto written = write_file_durable_streamed(
            target,
            [&](int fd) {
                Status filled = fill_run_file(fd, log.get(), run);
                if (!filled) copy_failure = filled.error();
                return filled;
            },
            {.staging_path = staging, .mode = 0666, .create_parents = true});
        !written) {
        undo(false);
        return unexpected(copy_failure ? std::move(*copy_failure) : std::move(written).error());
    }

    ManifestUpdate update(store.manifest_path());
    Status saved = update.status();
    if (saved) {
        // The update read the run in from its record already.
        auto& entries = update.entries();
        if (std::none_of(entries.begin(), entries.end(), [&](const PendingUpload& e) { return e.id == id; })) {
            entries.push_back(std::move(entry));
        }
        saved = update.save();
    }
    if (!saved) {
        undo(true);
        return unexpected(std::move(saved).error());
    }
    BRX_INFO(kPendingUploadsTarget, "Saved pending WoW Forever upload: {} ({} encounters, {} bytes)", target.string(),
             run.pulls, run.cut - run.start);
    return QueuedRun{target, record};
}

// The progress step of taking the run out of its log.
ForeverRunProgress run_progress(const ForeverProgress& progress, const watcher::EndedForeverRun& run) {
    const std::string key = progress_key(run.log_path);
    const auto found = progress.logs.find(key);
    const LogProgress before = found == progress.logs.end() ? LogProgress{} : found->second;
    const std::string header = read_header_line(run.log_path).value_or("");
    return ForeverRunProgress{key, before, progress_after_run(before, header, run.cut)};
}

void start_upload_pass(const LifecycleEnvironment& env, const platform::AppHandle& app) {
    if (env.start_forever_upload_pass) {
        env.start_forever_upload_pass(app);
        return;
    }
    spawn_forever_upload_pass(app);
}

}  // namespace

std::string progress_key(const fs::path& log_path) { return path_to_utf8_lossy(log_path); }

std::optional<std::string> read_header_line(const fs::path& log_path) {
    UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string head(kHeaderReadBytes, '\0');
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    std::string text = to_utf8_lossy(head);
    if (const auto feed = text.find('\n'); feed != std::string::npos) {
        text.resize(feed);
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

std::uint64_t sliced_through_for(const ForeverProgress& progress, const fs::path& log_path) {
    const auto found = progress.logs.find(progress_key(log_path));
    if (found == progress.logs.end()) return 0;
    return found->second.header == read_header_line(log_path).value_or("") ? found->second.sliced_through : 0;
}

void finalize_forever_runs(const LifecycleEnvironment& env, std::vector<watcher::EndedForeverRun> runs,
                           const std::optional<fs::path>& folder, bool auto_upload,
                           const std::optional<platform::AppHandle>& app_handle) {
    if (runs.empty()) return;
    if (!folder) {
        BRX_WARN(kTarget, "WoW Forever run(s) ended before the pending-uploads folder was set; not queued");
        return;
    }
    auto abort = [&](const Error& error) {
        BRX_ERROR(kTarget, "Could not queue WoW Forever run(s) for upload: {}", error.full());
        app::emit_activity_log(app_handle, app::ActivityLogEntry::error(fmt::format(
                                               "WoW Forever run could not be queued for upload: {} - use Upload Log...",
                                               error.message())));
    };
    auto store = pending_uploads_dir(*folder);
    if (!store) return abort(store.error());

    std::size_t skipped = 0;
    // The runs queued by this batch (those taken before, or trimmed to no
    // pull, are not: they end nothing new).
    std::vector<const watcher::EndedForeverRun*> queued;
    {
        // Held from the read to the last write: two batches at once never
        // both see a run as new.
        const auto progress_lock = lock_forever_progress();
        ForeverProgress progress = load_forever_progress(*folder);
        for (auto& run : runs) {
            const std::uint64_t sliced_through = sliced_through_for(progress, run.log_path);
            if (sliced_through >= run.cut) continue;
            // A run that began before what was already taken (a watch that
            // attached before the store's folder was known tracked it from
            // its instance's start) keeps only what follows.
            if (sliced_through > run.start) {
                auto trimmed = watcher::trim_forever_run_start(std::move(run), sliced_through);
                if (!trimmed) return abort(trimmed.error());
                run = std::move(trimmed).value();
                if (run.pulls == 0) continue;  // no pull after what was taken: nothing to queue
            }
            const ForeverRunProgress step = run_progress(progress, run);
            std::optional<QueuedRun> done;
            if (!auto_upload) {
                ++skipped;
            } else {
                auto queued_run = queue_run(*store, run, step, *env.clock);
                if (!queued_run) return abort(queued_run.error());
                done = std::move(queued_run).value();
                queued.push_back(&run);
            }
            progress.logs[step.log_key] = step.after;
            // A failed write keeps the run's record: the next start moves the
            // progress on from it.
            if (auto saved = save_forever_progress(*folder, progress); !saved) return abort(saved.error());
            if (done) remove_quietly(done->record);
        }
    }

    if (skipped > 0) {
        BRX_INFO(kTarget, "Skipping WoW Forever auto-upload (auto upload off)");
        app::emit_activity_log(app_handle, app::ActivityLogEntry::warn(
                                               "WoW Forever run not uploaded (auto upload off) - use Upload Log..."));
    }
    if (queued.empty()) return;
    for (const watcher::EndedForeverRun* run : queued) {
        BRX_INFO(kTarget, "WoW Forever run ended ({}): {} [{}..{}) of {}, {} encounter(s)",
                 watcher::forever_run_end_reason_name(run->reason), run->zone_name, run->start, run->cut,
                 run->log_path.string(), run->pulls);
    }
    if (app_handle && *app_handle) start_upload_pass(env, *app_handle);
}

}  // namespace brindlex::session
