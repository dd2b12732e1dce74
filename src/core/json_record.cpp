#include "core/json_record.hpp"

#include <fmt/format.h>

namespace brindlex::json_record {

std::string describe(const Path& at) {
    std::vector<const Path*> chain;
    for (const Path* p = &at; p != nullptr && p->parent != nullptr; p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->is_index) {
            out += fmt::format("[{}]", (*it)->index);
        } else {
            if (!out.empty()) out += '.';
            out += (*it)->key;
        }
    }
    return out;
}

Unexpected<Error> error_at(const Path& at, std::string message) {
    if (at.parent != nullptr) {
        message += " at ";
        message += describe(at);
    }
    return fail(std::move(message));
}

std::string expected_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

namespace detail {

Unexpected<Error> not_a_record(const Json& value, std::string_view type_name, const Path& at) {
    return error_at(at, json_detail::invalid_type(value, fmt::format("struct {}", type_name)));
}

Unexpected<Error> unknown_field(std::string_view key, std::span<const std::string_view> keys, const Path& at) {
    return error_at(at, fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)));
}

Unexpected<Error> missing_field(std::string_view key, const Path& at) {
    return error_at(at, fmt::format("missing field `{}`", key));
}

}  // namespace detail

namespace {

template <typename T>
Status convert(const Json& value, T& out, const Path& at) {
    auto converted = json_as<T>(value);
    if (!converted) return error_at(at, converted.error().message());
    out = std::move(converted).value();
    return ok();
}

}  // namespace

Status read_value(const Json& value, std::string& out, const Path& at) { return convert(value, out, at); }
Status read_value(const Json& value, bool& out, const Path& at) { return convert(value, out, at); }
Status read_value(const Json& value, std::int32_t& out, const Path& at) { return convert(value, out, at); }
Status read_value(const Json& value, std::int64_t& out, const Path& at) { return convert(value, out, at); }
Status read_value(const Json& value, std::uint32_t& out, const Path& at) { return convert(value, out, at); }
Status read_value(const Json& value, std::uint64_t& out, const Path& at) { return convert(value, out, at); }
Status read_value(const Json& value, double& out, const Path& at) { return convert(value, out, at); }

Unexpected<Error> not_a_list(const Json& value, const Path& at) {
    return error_at(at, json_detail::invalid_type(value, "a sequence"));
}

Unexpected<Error> unknown_variant(std::string_view text, std::span<const std::string_view> texts, const Path& at) {
    return error_at(at, fmt::format("unknown variant `{}`, expected {}", text, expected_list(texts)));
}

}  // namespace brindlex::json_record
