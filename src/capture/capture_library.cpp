/*
 * Gives the capture code one process-wide CaptureLibrary to call, whether or not one has been
 * installed. Callers get a shared pointer of their own, so a library replaced during a call lives
 * until that call lets go of it. Before installation they get AbsentCaptureLibrary, whose storing
 * operations fail with an error instead of dropping data silently.
 */
#include "capture/capture_library.hpp"

#include "core/sync.hpp"

namespace brindlex::capture {
namespace {

constexpr std::string_view kNoCaptureLibrary = "the replay library is not available";

// Stands in until start-up installs the library: nothing is stored.
class AbsentCaptureLibrary final : public CaptureLibrary {
public:
    std::filesystem::path recordings_dir() override { return {}; }
    std::string incomplete_pull_label(const std::vector<std::string>&) override { return "Incomplete pull"; }
    Status write_incomplete_replay_receipt(const std::filesystem::path&, std::string_view, std::string_view,
                                           std::string_view) override {
        return fail(std::string(kNoCaptureLibrary));
    }
    Status complete_attempt_journal(const std::filesystem::path&, std::string_view) override {
        return fail(std::string(kNoCaptureLibrary));
    }
    Status persist_sealed_pull(const std::filesystem::path&, SealedPull) override {
        return fail(std::string(kNoCaptureLibrary));
    }
    Result<CaptureRetentionOutcome> enforce_retention(const std::filesystem::path&) override {
        return fail(std::string(kNoCaptureLibrary));
    }
    Status complete_recording_identity(const std::filesystem::path&, std::string_view, std::string_view) override {
        return fail(std::string(kNoCaptureLibrary));
    }
};

// Held only to copy or replace the pointer.
Mutex<std::shared_ptr<CaptureLibrary>>& installed_capture_library() {
    // Allocated once and never deleted, so code that runs during static destruction can still lock
    // the slot.
    static auto* slot = new Mutex<std::shared_ptr<CaptureLibrary>>(std::in_place);
    return *slot;
}

}  // namespace

void install_capture_library(std::shared_ptr<CaptureLibrary> library) {
    *installed_capture_library().lock() = std::move(library);
}

std::shared_ptr<CaptureLibrary> capture_library() {
    // An installed null pointer counts as no library, so the result is never null and callers need
    // not test it.
    if (auto library = installed_capture_library().snapshot()) return library;
    static const auto absent = std::make_shared<AbsentCaptureLibrary>();
    return absent;
}

std::filesystem::path capture_recordings_dir() { return capture_library()->recordings_dir(); }

}  // namespace brindlex::capture
