// Command dispatch: the one table that maps the page commands to their
// handlers. A page calls a command by name with one JSON arguments object
// and receives exactly one answer: a JSON value, or an error (a message
// string, or a structured object for the commands that define one).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace brindlex::app {

// Async: a task of its own on the runtime. Sync: on the calling (main)
// thread, within the dispatcher's call. Serial: one after another on one
// worker shared by every Serial command, answered in call order (commands
// that the page expects to run in order but whose file work may take long,
// such as the replay library's listing). Constant: answers false.
enum class CommandMode { Async, Sync, Serial, Constant };

// What a page receives when a call fails: a string, or a structured object.
using CommandError = Json;
using CommandResult = Result<Json, CommandError>;

inline Unexpected<CommandError> command_error(std::string message) { return {Json(std::move(message))}; }
inline Unexpected<CommandError> command_error(const Error& error) { return {Json(error.message())}; }

struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::string window;  // label of the calling window
};

// The answer channel of one call. It answers at most once; a call whose
// channel is dropped unanswered is answered with an error, so a page never
// waits forever.
class Responder {
public:
    using Callback = std::function<void(CommandResult)>;
    Responder() = default;
    explicit Responder(Callback callback);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    ~Responder();

    void answer(CommandResult result);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What a handler receives: the shared state, the application handle, the
// calling window and its arguments.
class CommandContext {
public:
    CommandContext(std::shared_ptr<AppState> state, platform::AppHandle app, std::string command,
                   std::string window, Json args, std::stop_token stop = {})
        : state_(std::move(state)), app_(std::move(app)), command_(std::move(command)),
          window_(std::move(window)), args_(std::move(args)), stop_(std::move(stop)) {}

    const std::shared_ptr<AppState>& state() const { return state_; }
    AppState& app_state() const { return *state_; }
    const platform::AppHandle& app() const { return app_; }
    const std::string& command() const { return command_; }
    const std::string& window() const { return window_; }
    const Json& args() const { return args_; }
    // Asked to stop when the runtime that runs an asynchronous command shuts
    // down; long waits of a handler pass it on.
    const std::stop_token& stop_token() const { return stop_; }

    // A required argument: missing → "invalid args `key` for command `cmd`:
    // command cmd missing required key key"; wrong kind (null included) →
    // the reader's text. An optional argument may be missing or null.
    template <typename T>
    Result<T, CommandError> arg(std::string_view key) const {
        const Json* v = find(key);
        if (v == nullptr) {
            if constexpr (is_optional_v<T>) return T{};
            return unexpected(Json(invalid_args(key, fmt::format("command {} missing required key {}", command_, key))));
        }
        auto converted = json_as<T>(*v);
        if (!converted) return unexpected(Json(invalid_args(key, converted.error().message())));
        return std::move(converted).value();
    }

    // A required argument read as a record (a type with a `read_value`); a
    // refusal is the argument error with the reader's text ("invalid args
    // `request` for command `...`: missing field `fightId`").
    template <typename T>
    Result<T, CommandError> record_arg(std::string_view key) const {
        auto value = arg<Json>(key);
        if (!value) return unexpected(std::move(value).error());
        T out{};
        using json_record::read_value;
        if (auto read = read_value(*value, out, json_record::Path{}); !read) {
            return unexpected(Json(invalid_args(key, read.error().message())));
        }
        return out;
    }

    std::string invalid_args(std::string_view key, std::string_view reason) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
    }

private:
    template <typename T> static constexpr bool is_optional_v = json_detail::is_optional<T>::value;
    const Json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }

    std::shared_ptr<AppState> state_;
    platform::AppHandle app_;
    std::string command_;
    std::string window_;
    Json args_;
    std::stop_token stop_;
};

using CommandHandler = std::function<CommandResult(CommandContext&)>;

// Runs one blocking step of a command body; what it throws becomes
// "{what} failed: {text}" in `failure`, and the step gives nothing (the
// command then answers that text: "replay coaching lookup failed: ...").
template <typename F>
auto run_blocking_step(std::string_view what, F&& step, std::optional<Error>& failure)
    -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (const std::exception& e) {
        failure = Error::format("{} failed: {}", what, exception_text(e));
    } catch (...) {
        failure = Error::format("{} failed: {}", what, "unknown failure");
    }
    return std::nullopt;
}

// Every command name with the way it runs. Fixed at build time.
struct CommandInfo {
    std::string_view name;
    CommandMode mode;
};
const std::vector<CommandInfo>& command_list();

class CommandTable {
public:
    struct Entry {
        CommandMode mode;
        CommandHandler handler;
    };

    // Every command of command_list(); until its owner registers a handler,
    // a command answers that it is not available yet.
    CommandTable();

    // Replaces the handler of a known command. A name that is not a command
    // (a misspelt registration) is recorded in `unknown_registrations`, and
    // start-up refuses such a table.
    void set_handler(std::string_view name, CommandHandler handler);
    const Entry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::string>& unknown_registrations() const { return unknown_registrations_; }

private:
    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<std::string> unknown_registrations_;
};

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<AppState> state,
               platform::AppHandle app, Runtime& runtime);

    // Looks the name up: false when there is no such command (the call is not
    // handled and the responder is left to the caller). Otherwise the handler
    // has started (asynchronous) or finished (synchronous, constant), and the
    // answer travels on the responder once.
    bool invoke_handler(CommandCall call, Responder& responder);

    // The page bridge's entry: invoke_handler, answering "Command {} not
    // found" for an unknown name.
    void handle(CommandCall call, Responder responder);

private:
    struct SerialQueue;
    // Queues a Serial call and starts the queue's worker when it is idle.
    void run_serially(Task call);

    std::shared_ptr<const CommandTable> table_;
    std::shared_ptr<AppState> state_;
    platform::AppHandle app_;
    Runtime& runtime_;
    std::shared_ptr<SerialQueue> serial_;
};

}  // namespace brindlex::app
