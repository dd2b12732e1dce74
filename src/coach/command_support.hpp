// What the focus and share commands share: the strict reading of their one
// `request` argument and the running of a command's body, whose failure
// (an exception) answers the command's own fixed sentence, never the
// exception's text.
#pragma once

#include <exception>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "state/commands.hpp"

namespace brindlex::coach {

inline constexpr std::string_view kCoachLogTarget = "brindlex_lib::coach";

// The argument "request" read as a T (a record with a `read_value`); a
// missing or refused request is the command's argument error
// ("invalid args `request` for command `...`: missing field `fightTimeMs`").
template <typename T>
Result<T, app::CommandError> read_request(const app::CommandContext& ctx) {
    BRX_TRY_ASSIGN(const Json request, ctx.arg<Json>("request"));
    T out{};
    using json_record::read_value;
    if (auto read = read_value(request, out, json_record::Path{}); !read) {
        return unexpected(Json(ctx.invalid_args("request", read.error().message())));
    }
    return out;
}

// Runs `body` (which answers a CommandResult); when it throws, the command
// answers `fallback` and the exception is logged.
template <typename F>
app::CommandResult run_command_body(const app::CommandContext& ctx, std::string_view fallback, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        BRX_ERROR(kCoachLogTarget, "Command {} failed: {}", ctx.command(), exception_text(e));
    } catch (...) {
        BRX_ERROR(kCoachLogTarget, "Command {} failed with an unknown exception", ctx.command());
    }
    return app::command_error(std::string(fallback));
}

// A command's answer from the Result of its task: the value's page form, or
// the error's sentence alone.
template <typename T, typename ToJson>
app::CommandResult answer_from(const Result<T>& result, ToJson&& to_json) {
    if (!result) return app::command_error(result.error());
    return to_json(*result);
}

}  // namespace brindlex::coach
