// The end of the session the watcher still has open when the program quits:
// the logs of sessions that ended shortly before and are still on their way
// into the store, and the uploads of recently finished keys, get up to 10 s;
// a session held for a game-client restart comes back first (its held files
// become its entry), the session's recording is sealed,
// its log goes into the durable pending-upload store, and then, within a
// second bound of 10 s, it is uploaded, shared, removed from the store again
// and its live session completed. Whatever does not finish stays in the
// store for the next launch's retry.
//
// Both bounds are waits on the clock that end early once their work ends;
// the work runs on the runtime's workers, never on the quitting thread, and
// nothing it waits for waits for the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "state/upload_sharing.hpp"
#include "watcher/follow/log_watcher.hpp"

namespace brindlex::session {

inline constexpr std::chrono::seconds kShutdownWaitBound{10};

struct ShutdownFlushEnvironment {
    // Where the bounded work runs; without one only the local steps run.
    Runtime* runtime = &Runtime::shared();
    Clock* clock = &system_clock();
    // Where the session's gzip slice is made; empty: this run's folder.
    std::filesystem::path temp_folder;
};

// Whether the watcher has an active or a held session (the caller holds the watcher).
bool has_session_to_flush(watcher::LogWatcher& watcher);

// The flush (the caller holds the watcher). `sharing` was read from the
// settings before the watcher was locked (the settings rank first). Call it
// off the runtime's workers: it blocks on them.
void shutdown_flush(watcher::LogWatcher& watcher, const app::UploadSharing& sharing,
                    const ShutdownFlushEnvironment& env = {});

}  // namespace brindlex::session
