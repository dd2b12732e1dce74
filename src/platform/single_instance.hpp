// One running instance per user. The first instance listens on a Unix
// socket in the user's runtime folder; a later launch connects, hands over
// its arguments and working folder, and ends. The listener accepts only
// peers of the same user (SO_PEERCRED).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace brindlex::platform {

class SingleInstanceGuard {
public:
    using SecondInstanceHandler =
        std::function<void(std::vector<std::string> args, std::string working_dir)>;

    enum class Outcome { Primary, HandedOver };

    // Claims the socket at `socket_path` (default: <runtime dir>/brindlex/instance.sock).
    // Primary: this process is the running instance and `handler` is called
    // (on the guard's own thread) for every later launch. HandedOver: another
    // instance runs and was told about this launch.
    static Result<std::pair<Outcome, std::unique_ptr<SingleInstanceGuard>>> acquire(
        SecondInstanceHandler handler, std::vector<std::string> args,
        std::filesystem::path socket_path = {});

    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    static std::filesystem::path default_socket_path();

private:
    struct Private {};

public:
    SingleInstanceGuard(Private, int listen_fd, int wake_fd_read, int wake_fd_write, std::filesystem::path path,
                        SecondInstanceHandler handler);

private:
    void serve();

    int listen_fd_;
    int wake_read_;
    int wake_write_;
    std::filesystem::path path_;
    SecondInstanceHandler handler_;
    std::thread thread_;
};

}  // namespace brindlex::platform
