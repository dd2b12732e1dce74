// A recording stand-in for the replay library behind the capture side: it
// notes every call (in order) and answers what the test set. It installs
// itself while it lives and puts the absent library back at its end.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_library.hpp"

namespace brindlex::test {

class FakeCaptureLibrary final : public capture::CaptureLibrary {
public:
    struct Call {
        std::string operation;  // "receipt", "journal", "persist", "retention", "identity"
        std::string recording_id;
        std::string detail;  // receipt: "{label} | {cause}"; identity: the live id
        friend bool operator==(const Call&, const Call&) = default;
    };

    std::filesystem::path folder = "/library/recordings";
    std::string label = "Incomplete pull";
    Status receipt_result;
    Status journal_result;
    Status persist_result;
    Result<capture::CaptureRetentionOutcome> retention_result = capture::CaptureRetentionOutcome{};
    // Identity results by recording id (success for the others).
    std::map<std::string, Status> identity_results;
    // Runs inside `persist_sealed_pull` and `complete_recording_identity`.
    std::function<void()> during_library_work;

    std::filesystem::path recordings_dir() override { return folder; }

    std::string incomplete_pull_label(const std::vector<std::string>&) override { return label; }

    Status write_incomplete_replay_receipt(const std::filesystem::path&, std::string_view recording_id,
                                           std::string_view encounter_label, std::string_view cause) override {
        note("receipt", recording_id, std::string(encounter_label) + " | " + std::string(cause));
        return receipt_result;
    }

    Status complete_attempt_journal(const std::filesystem::path&, std::string_view recording_id) override {
        note("journal", recording_id, {});
        return journal_result;
    }

    Status persist_sealed_pull(const std::filesystem::path&, capture::SealedPull pull) override {
        if (during_library_work) during_library_work();
        note("persist", pull.manifest.recording_id, pull.manifest.session_id.value_or("(no session)"));
        std::lock_guard lock(mutex_);
        persisted_.push_back(pull.manifest);
        return persist_result;
    }

    Result<capture::CaptureRetentionOutcome> enforce_retention(const std::filesystem::path&) override {
        note("retention", {}, {});
        return retention_result;
    }

    Status complete_recording_identity(const std::filesystem::path&, std::string_view recording_id,
                                       std::string_view live_session_id) override {
        if (during_library_work) during_library_work();
        note("identity", recording_id, std::string(live_session_id));
        auto it = identity_results.find(std::string(recording_id));
        return it == identity_results.end() ? ok() : it->second;
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<capture::LocalCaptureManifestV1> persisted() {
        std::lock_guard lock(mutex_);
        return persisted_;
    }

private:
    void note(std::string operation, std::string_view id, std::string detail) {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{std::move(operation), std::string(id), std::move(detail)});
    }

    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<capture::LocalCaptureManifestV1> persisted_;
};

// Installs a fresh fake for the life of the holder.
class InstalledCaptureLibrary {
public:
    InstalledCaptureLibrary() : library_(std::make_shared<FakeCaptureLibrary>()) {
        capture::install_capture_library(library_);
    }
    ~InstalledCaptureLibrary() { capture::install_capture_library(nullptr); }
    InstalledCaptureLibrary(const InstalledCaptureLibrary&) = delete;
    InstalledCaptureLibrary& operator=(const InstalledCaptureLibrary&) = delete;

    FakeCaptureLibrary& operator*() const { return *library_; }
    FakeCaptureLibrary* operator->() const { return library_.get(); }

private:
    std::shared_ptr<FakeCaptureLibrary> library_;
};

}  // namespace brindlex::test
