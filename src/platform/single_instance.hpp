// One running instance per user.
//
// The running instance holds a lock (flock) on "instance.lock" beside its
// Unix socket for its whole life: whoever holds the lock owns the socket's
// name, so a socket left behind by a crashed instance is replaced only under
// the lock, never by two launches at once. A later launch finds the lock
// held, connects, hands over its arguments, working folder and whether it has
// a display, and waits a bounded time for the answer: handled (the launch
// ends), or take over (the running instance ends; the launch waits for the
// lock and becomes the running instance). The listener accepts only peers of
// the same user (SO_PEERCRED).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/result.hpp"

namespace brindlex::platform {

// What a later launch tells the running instance.
struct HandOver {
    std::vector<std::string> args;
    std::string working_dir;
    bool has_display = false;
};

enum class HandOverAnswer {
    Handled,   // the running instance took the launch in; the launch ends
    TakeOver,  // the running instance ends; the launch takes its place
};

struct SingleInstanceOptions {
    // Empty: default_socket_path(). The lock file lies beside it.
    std::filesystem::path socket_path;
    // Told to the running instance.
    bool has_display = false;
    // How long a launch waits for the running instance's answer.
    std::chrono::milliseconds answer_timeout{5'000};
    // How long a launch waits for an instance that holds the lock to listen
    // (it is starting, or ending).
    std::chrono::milliseconds listen_timeout{10'000};
    // How long a launch told to take over waits for the running instance to end.
    std::chrono::milliseconds takeover_timeout{60'000};
};

class SingleInstanceGuard {
public:
    // Called on the guard's own thread for every later launch, before the
    // launch gets its answer: it must decide at once and never wait for the
    // main thread.
    using SecondInstanceHandler = std::function<HandOverAnswer(HandOver launch)>;

    enum class Outcome {
        Primary,     // this process is the running instance
        TookOver,    // the same, after the instance that ran before ended on our request
        HandedOver,  // another instance runs and took this launch in
        NoAnswer,    // another instance holds the lock but did not answer in time
    };

    // Primary and TookOver come with the guard, which keeps the lock and
    // calls `handler` until it is destroyed.
    static Result<std::pair<Outcome, std::unique_ptr<SingleInstanceGuard>>> acquire(
        SecondInstanceHandler handler, std::vector<std::string> args, SingleInstanceOptions options = {});

    // Stops listening, removes the socket, then lets go of the lock.
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // <runtime dir>/brindlex/instance.sock
    static std::filesystem::path default_socket_path();
    // The lock file that goes with a socket: "instance.lock" beside it.
    static std::filesystem::path lock_path_for(const std::filesystem::path& socket_path);

private:
    struct Private {};

public:
    SingleInstanceGuard(Private, UniqueFd lock, UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write,
                        std::filesystem::path path, SecondInstanceHandler handler);

private:
    void serve();
    void answer(int client);

    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::filesystem::path path_;
    SecondInstanceHandler handler_;
    std::thread thread_;
};

}  // namespace brindlex::platform
