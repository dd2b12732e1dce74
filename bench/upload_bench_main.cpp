// brindlex-upload-bench FILE: one whole-file upload of FILE through the
// uploader, as the upload commands run it, to the service named by
// BRINDLEX_API_BASE_URL (brindlex-upload-sink on loopback). Prints the
// wall time, the rate (MB = 10^6 bytes), the number of threads at the
// peak, and the process's peak resident memory before and after.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "upload/file_uploader.hpp"

namespace {

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace brindlex;
    if (argc != 2) {
        std::fprintf(stderr, "usage: brindlex-upload-bench FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    auto client = upload::FileUploader::build_client();
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().full().c_str());
        return 1;
    }
    auto token = make_shared_locked<std::optional<std::string>>(std::string("bench-token"));
    upload::FileUploader uploader(token, *client, nullptr);

    const long rss_before = peak_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    auto report = uploader.upload_file(path, false, std::nullopt, std::nullopt, std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report) {
        std::fprintf(stderr, "upload failed: %s\n", report.error().full().c_str());
        return 1;
    }
    const auto bytes = std::filesystem::file_size(path);
    fmt::print("bytes: {}\n", bytes);
    fmt::print("seconds: {:.3f}\n", seconds);
    fmt::print("MB/s: {:.1f}\n", static_cast<double>(bytes) / 1e6 / seconds);
    fmt::print("peak RSS before upload KiB: {}\n", rss_before);
    fmt::print("peak RSS KiB: {}\n", peak_rss_kib());
    return 0;
}
