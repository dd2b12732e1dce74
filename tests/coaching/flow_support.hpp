// What the coaching flow tests share: a clock whose sleeps pass at once and
// move its time forward, the fake service behind a signed-in client, a
// headless shell, and readers of the events and entries the flows send.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api/sign_in_support.hpp"
#include "coaching/post_pull_coaching.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "platform/headless_shell.hpp"
#include "state/settings.hpp"
#include "support/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::coaching::test {

using brindlex::test::FakeAnswer;
using brindlex::test::FakeService;
using brindlex::test::RecordedRequest;
using namespace std::chrono_literals;

// Virtual time: a sleep returns at once after moving both times forward by
// its duration, so a 1200 s poll runs in the time of its requests.
class VirtualClock final : public Clock {
public:
    WallTime now() const override {
        std::lock_guard<std::mutex> l(mutex_);
        return wall_;
    }
    MonoTime mono() const override {
        std::lock_guard<std::mutex> l(mutex_);
        return mono_;
    }
    bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (stop.stop_requested()) return false;
        wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
        mono_ += duration;
        slept_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        return true;
    }
    // Seconds since the clock was made, on the monotonic time.
    double elapsed_s() const {
        std::lock_guard<std::mutex> l(mutex_);
        return std::chrono::duration<double>(mono_ - start_).count();
    }
    std::vector<std::chrono::milliseconds> slept() const {
        std::lock_guard<std::mutex> l(mutex_);
        return slept_;
    }

private:
    mutable std::mutex mutex_;
    WallTime wall_{std::chrono::seconds{1'750'000'000}};
    const MonoTime start_ = MonoTime{} + std::chrono::hours{1};
    MonoTime mono_ = start_;
    std::vector<std::chrono::milliseconds> slept_;
};

class FlowTest : public ::testing::Test {
protected:
    FlowTest() {
        parts.sign_in_in_memory("tok", "refresh");
        parts.api->lock()->set_access_token("tok");
        settings->lock()->loaded = true;
        env.runtime = &runtime;
        env.clock = &clock;
        env.run = &run;
    }

    // "name payload" of every event but the activity log's, and "level:
    // message" of the entries, in the order sent.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& e : shell->events()) {
            if (e.name == "activity-log") {
                out.push_back(e.payload["level"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
            } else if (e.name == "post-pull-findings") {
                out.push_back(e.name);
            } else {
                out.push_back(e.name + " " + to_json_compact(e.payload));
            }
        }
        return out;
    }
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : shell->events_named("activity-log")) {
            out.push_back(e.payload["level"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
        }
        return out;
    }
    std::vector<Json> findings_events() {
        std::vector<Json> out;
        for (const auto& e : shell->events_named("post-pull-findings")) out.push_back(e.payload);
        return out;
    }
    void set_coaching(bool on) { settings->lock()->settings.post_pull_coaching = on; }

    brindlex::test::LogCapture log{"debug"};
    FakeService svc;
    brindlex::test::ScopedEnv api_origin{"BRINDLEX_API_BASE_URL", svc.base_url()};
    brindlex::test::ScopedEnv web_origin{"BRINDLEX_WEB_BASE_URL", "https://web.test"};
    brindlex::test::SignInParts parts;
    Shared<app::SettingsStore> settings = make_shared_ranked<app::SettingsStore>(LockRank::SettingsStore);
    std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
    platform::AppHandle app = shell;
    VirtualClock clock;
    Runtime runtime;
    PostPullRunState run;
    CoachingEnvironment env;
};

}  // namespace brindlex::coaching::test
