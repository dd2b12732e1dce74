/*
 * Builds the error text of a refused record and finds its line and column in the document. Each
 * refusal goes through error_at, which adds the path and leaves the spot in a thread-local slot;
 * with_position then takes the slot and searches the text for it. So begin_reading has to run
 * before a reading and with_position after it, on the same thread. The scalar readers share
 * convert, which puts their conversion errors on the same route.
 */
#include "core/json_record.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace brindlex::json_record {

// Collects the steps from the value up to the root, then prints them in reverse. The root has no
// parent and prints nothing. A dot goes only before a key that follows something: element 0 and
// then key `id` give "[0].id".
std::string describe(const Path& at) {
    std::vector<const Path*> chain;
    for (const Path* p = &at; p != nullptr && p->parent != nullptr; p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->is_index) {
            out += fmt::format("[{}]", (*it)->index);
        } else {
            if (!out.empty()) out += '.';
            // A key from outside (a map's own keys) by its start.
            out += json_excerpt((*it)->key);
        }
    }
    return out;
}

namespace {

// The spot the last error of this thread's reading named.
struct ErrorSpot {
    std::vector<json_detail::JsonStep> way;
    json_detail::JsonSpot spot = json_detail::JsonSpot::Value;
    std::string key;
};
// One slot per thread keeps parallel readings apart. A later error on the thread replaces the
// earlier spot.
thread_local std::optional<ErrorSpot> t_error_spot;

std::vector<json_detail::JsonStep> way_to(const Path& at) {
    std::vector<json_detail::JsonStep> way;
    for (const Path* p = &at; p != nullptr && p->parent != nullptr; p = p->parent) {
        // The key is copied because the Path chain lives in the frames of the readers, which have
        // returned by the time with_position uses the way.
        way.push_back(p->is_index ? json_detail::JsonStep{{}, p->index, true}
                                  : json_detail::JsonStep{std::string(p->key), 0, false});
    }
    std::reverse(way.begin(), way.end());
    return way;
}

}  // namespace

Unexpected<Error> error_at(const Path& at, std::string message, json_detail::JsonSpot spot, std::string_view key) {
    t_error_spot = ErrorSpot{way_to(at), spot, std::string(key)};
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
    // The message gets an excerpt of the key, but the spot gets it whole, since the search in the
    // text needs the full key.
    return error_at(at, fmt::format("unknown field `{}`, expected {}", json_excerpt(key), expected_list(keys)),
                    json_detail::JsonSpot::Key, key);
}

Unexpected<Error> missing_field(std::string_view key, const Path& at) {
    return error_at(at, fmt::format("missing field `{}`", key), json_detail::JsonSpot::Close);
}

// Drops a spot left by a reader called outside read_document, which would otherwise lend its place
// to the next error.
void begin_reading() { t_error_spot.reset(); }

Error with_position(std::string_view text, Error error) {
    const std::optional<ErrorSpot> spot = std::exchange(t_error_spot, std::nullopt);
    if (!spot) return error;
    const auto at = json_detail::locate_in_json(text, spot->way, spot->spot, spot->key);
    if (!at) return error;
    // An empty way means error_at added no " at" part, so the position brings its own; otherwise
    // it continues the path after a comma.
    return Error::format("{}{} line {} column {}", error.message(), spot->way.empty() ? " at" : ",", at->first,
                         at->second);
}

}  // namespace detail

namespace {

template <typename T>
Status convert(const Json& value, T& out, const Path& at) {
    auto converted = json_as<T>(value);
    // The message is issued again through error_at to gain the path. `out` is assigned only after
    // a successful conversion, so a refused value leaves it as it was.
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
    return error_at(at, fmt::format("unknown variant `{}`, expected {}", json_excerpt(text), expected_list(texts)));
}

}  // namespace brindlex::json_record
