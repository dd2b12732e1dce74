// The process-wide set of stored logs being uploaded right now, so that no
// stored log is uploaded twice at once: the final session and key uploads,
// the exit flush and the retry passes each enter the entry's id before they
// upload it and leave it when they are done, whatever the outcome; a path
// that finds the id taken leaves that log to the path that holds it.
//
// It also counts the finished session logs on their way into the store
// (StoreUnderWay), so that the exit waits for them and for the uploads under
// way before the process ends; meanwhile the retry and WoW Forever passes
// start no further upload.
//
// It also remembers, for each live session of this run, the session's
// binding, so that a retry pass that completes the live session of a stored
// log first waits for every upload still registered on it (the encounter
// uploads), as the final uploads do.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "capture/capture_session_binding.hpp"

namespace brindlex::session {

// One entered id; leaves the set when dropped. Move-only.
class UploadClaim {
public:
    UploadClaim(UploadClaim&& other) noexcept : id_(std::move(other.id_)) { other.id_.reset(); }
    UploadClaim& operator=(UploadClaim&& other) noexcept;
    UploadClaim(const UploadClaim&) = delete;
    UploadClaim& operator=(const UploadClaim&) = delete;
    ~UploadClaim();

    const std::string& id() const { return *id_; }

private:
    friend std::optional<UploadClaim> claim_upload(const std::string& id);
    explicit UploadClaim(std::string id) : id_(std::move(id)) {}
    std::optional<std::string> id_;
};

// Enters `id`; nothing when it is already in the set.
[[nodiscard]] std::optional<UploadClaim> claim_upload(const std::string& id);
// Whether `id` is in the set now.
bool upload_claimed(const std::string& id);
// Whether any id is in the set now.
bool uploads_under_way();
// Returns once the set is empty (every upload under way has ended and
// removed its entry or left it), or at a stop.
void await_uploads_under_way(std::stop_token stop);

// While one lives, the passes over the store start no further upload (the
// program is ending); the uploads under way go on. Move-only.
class NewUploadsHeld {
public:
    NewUploadsHeld();
    NewUploadsHeld(NewUploadsHeld&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    NewUploadsHeld& operator=(NewUploadsHeld&&) = delete;
    NewUploadsHeld(const NewUploadsHeld&) = delete;
    ~NewUploadsHeld();

private:
    bool held_ = true;
};
bool new_uploads_held();

// A finished session's log on its way into the store: from the moment the
// session leaves the watcher (which then shows nothing to flush) until its
// log is stored, or known not to be. Move-only; the way ends when dropped.
class StoreUnderWay {
public:
    StoreUnderWay(StoreUnderWay&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    StoreUnderWay& operator=(StoreUnderWay&& other) noexcept;
    StoreUnderWay(const StoreUnderWay&) = delete;
    StoreUnderWay& operator=(const StoreUnderWay&) = delete;
    ~StoreUnderWay();

private:
    friend StoreUnderWay begin_store_under_way();
    StoreUnderWay() : counted_(true) {}
    bool counted_;
};

[[nodiscard]] StoreUnderWay begin_store_under_way();
// Whether a store is under way now.
bool stores_under_way();
// Returns once no store is under way, or at a stop.
void await_stores_under_way(std::stop_token stop);

// Remembers the binding of the live session `live_session_id` for this run.
void remember_session_binding(const std::string& live_session_id, const capture::CaptureSessionBinding& binding);
// Returns once no upload is registered on the remembered binding of
// `live_session_id` (at once when none is remembered), or at a stop.
void await_session_uploads(const std::string& live_session_id, std::stop_token stop);

}  // namespace brindlex::session
