// What the upload tests share: a clock whose sleeps return at once (and are
// recorded), files in a temporary folder (sparse ones for the large cases),
// and the fake service's report endpoints with an object storage behind
// them that answers each PUT with an entity tag.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/fake_service.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::test {

class InstantClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    MonoTime mono() const override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        std::lock_guard<std::mutex> l(mutex_);
        slept_.push_back(duration);
        return !stop.stop_requested();
    }
    std::vector<std::chrono::nanoseconds> slept() const {
        std::lock_guard<std::mutex> l(mutex_);
        return slept_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> slept_;
};

inline std::filesystem::path write_file(const std::filesystem::path& path, std::string_view contents) {
    EXPECT_TRUE(write_file_durable(path, contents)) << path;
    return path;
}

// A sparse file of `size` bytes with a few distinct bytes at the start of
// every 10 MiB piece, so that each part has its own content.
inline std::filesystem::path write_sparse_log(const std::filesystem::path& path, std::uint64_t size) {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd) << path;
    for (std::uint64_t offset = 0; offset < size; offset += upload::kPartSize) {
        const std::string marker = fmt::format("part at {}\n", offset);
        const auto n = std::min<std::uint64_t>(marker.size(), size - offset);
        EXPECT_EQ(::pwrite(fd.get(), marker.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    }
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return path;
}

// SHA-256 of a byte range of a file, read in pieces.
inline std::string sha256_of_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Sha256Hasher hasher;
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const ssize_t got = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(offset));
        if (got <= 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return to_hex(hasher.finish());
}

inline std::string presign_answer(const std::string& report_id, const std::string& upload_url) {
    Json data = {{"reportId", report_id}, {"uploadUrl", upload_url}, {"expiresAt", "2026-12-16T12:00:00Z"}};
    return to_json_compact(Json{{"data", data}});
}

// An initiate answer with one part URL per number, in the order given.
inline std::string initiate_answer(const std::string& base, const std::vector<std::uint32_t>& numbers,
                                   const std::string& report_id = "rep-1") {
    Json urls = Json::array();
    for (const auto n : numbers) {
        urls.push_back(Json{{"partNumber", n},
                            {"uploadUrl", fmt::format("{}/storage/big/{}?X-Amz-Signature=part-secret-{}", base, n, n)}});
    }
    Json data = {{"reportId", report_id},  {"uploadId", "storage-upload-9"}, {"key", "reports/rep-1.txt"},
                 {"totalParts", numbers.size()}, {"partUrls", urls},        {"expiresAt", "2026-12-16T12:00:00Z"}};
    return to_json_compact(Json{{"data", data}});
}

inline std::vector<std::uint32_t> part_numbers(std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = 1; n <= count; ++n) out.push_back(n);
    return out;
}

// The object storage behind presigned addresses: answers every PUT under
// /storage/ with 200 and the entity tag "\"etag-<last path segment>\"",
// unless a per-path script says otherwise, and counts the PUTs in flight.
class FakeStorage {
public:
    explicit FakeStorage(FakeService& service) {
        service.on_regex("PUT", "/storage/.*", [this](const RecordedRequest& r) { return answer(r); });
    }

    // The next answers for PUTs to `path`, before the default one.
    void script(const std::string& path, std::vector<FakeAnswer> answers) {
        std::lock_guard<std::mutex> l(mutex_);
        for (auto& a : answers) scripts_[path].push_back(std::move(a));
    }
    // PUTs of the first wave wait until `count` are in flight at once (up to
    // a few seconds), and then a little longer, so that a client that ran
    // more than `count` together would be seen doing it.
    void hold_first_wave(int count) { wave_ = count; }
    // Delays every successful answer for `path`.
    void delay(const std::string& path, std::chrono::milliseconds by) {
        std::lock_guard<std::mutex> l(mutex_);
        delays_[path] = by;
    }

    int max_in_flight() const { return max_in_flight_.load(); }

    static FakeAnswer etag_answer(std::string etag) {
        FakeAnswer a = FakeService::status(200);
        a.headers.emplace_back("ETag", std::move(etag));
        return a;
    }

private:
    FakeAnswer answer(const RecordedRequest& r) {
        const int now = ++in_flight_;
        int seen = max_in_flight_.load();
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        std::optional<FakeAnswer> scripted;
        std::chrono::milliseconds delay{0};
        {
            std::unique_lock<std::mutex> l(mutex_);
            const int arrival = ++arrivals_;
            if (arrival <= wave_) {
                changed_.notify_all();
                changed_.wait_for(l, std::chrono::seconds{5}, [&] { return arrivals_ >= wave_; });
                changed_.wait_for(l, std::chrono::milliseconds{300}, [&] { return arrivals_ > wave_; });
            }
            auto it = scripts_.find(r.path);
            if (it != scripts_.end() && !it->second.empty()) {
                scripted = std::move(it->second.front());
                it->second.erase(it->second.begin());
            }
            if (auto d = delays_.find(r.path); d != delays_.end()) delay = d->second;
        }
        if (!scripted && delay.count() > 0) std::this_thread::sleep_for(delay);
        --in_flight_;
        if (scripted) return *scripted;
        const std::string last = r.path.substr(r.path.rfind('/') + 1);
        return etag_answer("\"etag-" + last + "\"");
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<FakeAnswer>> scripts_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    int wave_ = 0;
    int arrivals_ = 0;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

// Every record a progress queue carried, once its senders are gone.
inline std::vector<upload::UploadProgress> drain(upload::ProgressReceiver& receiver) {
    std::vector<upload::UploadProgress> out;
    while (auto next = receiver.receive()) out.push_back(std::move(*next));
    return out;
}

inline std::vector<std::string> statuses(const std::vector<upload::UploadProgress>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(upload::to_string(r.status));
    return out;
}

}  // namespace brindlex::test
