// Sets or unsets one environment variable for the life of the object and
// puts back what was there before.
//
//   ScopedEnv api("BRINDLEX_API_BASE_URL", svc.base_url());
//   ScopedEnv no_home("HOME", std::nullopt);
//
// The environment is process-wide: tests that use this must not run code on
// other threads that reads the same variable at the same moment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace brindlex::test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = std::string(old);
        apply(value);
    }
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv() { apply(previous_); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace brindlex::test
