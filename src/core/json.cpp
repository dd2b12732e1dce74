#include "core/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace brindlex {
namespace {

// The binary subtype of a number kept as its text ("n").
constexpr std::uint8_t kWideNumberSubtype = 0x6e;

// What the reader reads of the value being built: all of it (every
// repeated key refused), the members a shape names (a repeat of one of them
// refused, any other member skipped), or nothing (inside a skipped member:
// repeats let through).
struct ReadScope {
    enum class Kind : std::uint8_t { Whole, Shaped, Skipped };
    Kind kind = Kind::Whole;
    const JsonShape* shape = nullptr;  // Shaped only

    static ReadScope of(const JsonShape* shape) {
        return shape != nullptr ? ReadScope{Kind::Shaped, shape} : ReadScope{};
    }
};

// Builds the document from the parser's events. A key that its object
// already holds is refused where the reader reads it, and so is nesting
// deeper than kMaxJsonDepth.
// Members are appended without a lookup (the key set per object answers
// whether a key is new), so an object of n members takes linear time; the
// library's own builder looks each key up in the ordered object first, which
// is quadratic.
class StrictBuilder {
public:
    StrictBuilder(Json& root, const JsonShape* shape) : root_(root), root_scope_(ReadScope::of(shape)) {}

    // Keeps wide numbers as their text: those that `wide` names by their
    // place (replaced by placeholders in the text parsed), and integers
    // beyond 64 bits.
    void keep_wide_numbers(const std::vector<std::pair<std::size_t, std::string>>* wide) {
        keep_wide_ = true;
        wide_ = wide;
    }

    bool null() { return put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return number(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return number(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        const bool integer_beyond_64_bits = keep_wide_ && json_detail::is_integer_text(text);
        return number(integer_beyond_64_bits ? wide_number(text) : Json(v));
    }
    bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        Level& level = levels_.back();
        // Whether a repeat of the key is refused, and what is read of the
        // member's value.
        bool checked = true;
        member_scope_ = ReadScope{};
        if (level.scope.kind == ReadScope::Kind::Skipped) {
            checked = false;
            member_scope_ = level.scope;
        } else if (level.scope.kind == ReadScope::Kind::Shaped) {
            const JsonShape& shape = *level.scope.shape;
            if (shape.each != nullptr) {
                checked = false;  // a map: the later member replaces the earlier
                member_scope_ = ReadScope::of(shape.each);
            } else if (const JsonShapeMember* named = shape.find(k)) {
                member_scope_ = ReadScope::of(named->inside);
            } else {
                checked = false;
                member_scope_ = ReadScope{ReadScope::Kind::Skipped, nullptr};
            }
        }
        auto& members = level.value->get_ref<Json::object_t&>();
        if (level.keys.insert(k).second) {
            members.emplace_back(std::move(k), nullptr);
            member_ = &members.back().second;
            return true;
        }
        if (checked) {
            duplicate_ = k;
            return false;
        }
        member_ = &members[k];  // a skipped or mapped member: the last one wins
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        error_position_ = position;
        error_text_ = ex.what();
        return false;
    }

    // The way to the object that holds the repeated key, from the open
    // containers (each still where it was placed: nothing is added to a
    // container while one inside it is open).
    std::vector<json_detail::JsonStep> way_to_open_object() const {
        std::vector<json_detail::JsonStep> way;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            const Json& parent = *levels_[i - 1].value;
            const Json* child = levels_[i].value;
            json_detail::JsonStep step;
            if (parent.is_array()) {
                const auto& items = parent.get_ref<const Json::array_t&>();
                for (std::size_t k = 0; k < items.size(); ++k) {
                    if (&items[k] == child) step = json_detail::JsonStep{{}, k, true};
                }
            } else {
                for (const auto& [key, value] : parent.get_ref<const Json::object_t&>()) {
                    if (&value == child) step = json_detail::JsonStep{key, 0, false};
                }
            }
            way.push_back(std::move(step));
        }
        return way;
    }

    std::optional<std::string> duplicate_;
    bool too_deep_ = false;
    std::size_t error_position_ = 0;
    std::string error_text_;

private:
    struct Level {
        Json* value;
        // What is read of this container: of an object its members, of a
        // list its elements.
        ReadScope scope;
        std::unordered_set<std::string> keys;  // objects only
    };

    static Json wide_number(std::string_view text) {
        return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWideNumberSubtype);
    }

    // Places a number, or the wide number a placeholder at its place stands for.
    bool number(Json&& value) {
        const std::size_t place = numbers_++;
        if (wide_ != nullptr && next_wide_ < wide_->size() && (*wide_)[next_wide_].first == place) {
            return put(wide_number((*wide_)[next_wide_++].second)) != nullptr;
        }
        return put(std::move(value)) != nullptr;
    }

    // Places a value where the parser is: the root, the next item of a list
    // or the member whose key came last. The pointer stays valid until the
    // next value is placed in the same container, which happens only after
    // this one is closed.
    Json* put(Json&& value) {
        if (levels_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *levels_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(Json&& container) {
        if (levels_.size() >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        // A list passes what is read on to its elements.
        ReadScope scope = root_scope_;
        if (!levels_.empty()) scope = levels_.back().value->is_array() ? levels_.back().scope : member_scope_;
        Json* placed = put(std::move(container));
        levels_.push_back(Level{placed, scope, {}});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    Json& root_;
    ReadScope root_scope_;
    std::vector<Level> levels_;
    Json* member_ = nullptr;
    ReadScope member_scope_;
    bool keep_wide_ = false;
    const std::vector<std::pair<std::size_t, std::string>>* wide_ = nullptr;
    std::size_t numbers_ = 0;
    std::size_t next_wide_ = 0;
};

Result<Json> parse_strict(std::string_view text, const JsonShape* shape, bool keep_wide_numbers) {
    // A number no double holds stops the library's parser at once; such a
    // text is parsed again with it replaced by a placeholder of its length.
    std::optional<json_detail::WideNumbers> wide;
    std::string_view parsed = text;
    for (;;) {
        Json root;
        StrictBuilder sax(root, shape);
        if (keep_wide_numbers) sax.keep_wide_numbers(wide ? &wide->by_place : nullptr);
        const bool ok = Json::sax_parse(parsed.begin(), parsed.end(), &sax,
                                        nlohmann::detail::input_format_t::json, /*strict=*/true);
        if (ok) {
            if (auto nul = json_detail::nul_after_value(text)) return unexpected(std::move(*nul));
            return root;
        }
        if (keep_wide_numbers && !wide && json_detail::is_number_overflow(sax.error_text_)) {
            wide = json_detail::replace_wide_numbers(text);
            if (wide) {
                parsed = wide->patched;
                continue;
            }
        }
        if (sax.duplicate_) {
            // Where the repeat stands: the second occurrence of the key in
            // that object (the first repeat is what stopped the reading).
            const std::string key = json_excerpt(*sax.duplicate_);
            const auto at = json_detail::locate_in_json(text, sax.way_to_open_object(), json_detail::JsonSpot::Key,
                                                        *sax.duplicate_, 2);
            if (!at) return failf("duplicate field `{}`", key);
            return failf("duplicate field `{}` at line {} column {}", key, at->first, at->second);
        }
        return unexpected(json_detail::parse_failure(text, sax.error_position_, sax.error_text_, sax.too_deep_));
    }
}

}  // namespace

const JsonShapeMember* JsonShape::find(std::string_view key) const {
    // A member `names` names is read whole.
    static constexpr JsonShapeMember kWholeMember{};
    if (names != nullptr) return names(key) ? &kWholeMember : nullptr;
    for (const JsonShapeMember& member : members) {
        if (member.key == key) return &member;
    }
    return nullptr;
}

Result<Json> parse_json_strict(std::string_view text) { return parse_strict(text, nullptr, false); }

Result<Json> parse_json_strict(std::string_view text, bool (*reads_member)(std::string_view)) {
    const JsonShape shape{.names = reads_member};
    return parse_strict(text, &shape, true);
}

Result<Json> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
    // A reader that skips members skips them whatever they hold.
    return parse_strict(text, options.shape, options.keep_wide_numbers || options.shape != nullptr);
}

bool is_wide_number(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kWideNumberSubtype;
}

std::string_view wide_number_text(const Json& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace {

// Walks a well-formed JSON text from a value to the values inside it.
class JsonWalker {
public:
    explicit JsonWalker(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
        skip_space();
    }

    std::size_t at() const { return at_; }
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    // Into the member `key` (its `occurrence`-th) of the object here: at its
    // key when `to_key`, else at its value.
    bool member(std::string_view key, std::size_t occurrence, bool to_key) {
        if (peek() != '{') return false;
        ++at_;
        for (;;) {
            skip_space();
            if (peek() != '"') return false;
            const std::size_t key_at = at_;
            const auto name = read_string();
            if (!name) return false;
            skip_space();
            if (peek() != ':') return false;
            ++at_;
            skip_space();
            if (*name == key && --occurrence == 0) {
                if (to_key) at_ = key_at;
                return true;
            }
            if (!skip_value()) return false;
            skip_space();
            if (peek() != ',') return false;
            ++at_;
        }
    }
    // Into the element `index` of the list here.
    bool element(std::size_t index) {
        if (peek() != '[') return false;
        ++at_;
        for (std::size_t k = 0;; ++k) {
            skip_space();
            if (peek() == ']') return false;
            if (k == index) return true;
            if (!skip_value()) return false;
            skip_space();
            if (peek() != ',') return false;
            ++at_;
        }
    }
    // To the closing mark of the object or list here.
    bool close() {
        if (peek() != '{' && peek() != '[') return false;
        if (!skip_value()) return false;
        --at_;
        return true;
    }

private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }
    // The string here, its escapes read; the walker past it.
    std::optional<std::string> read_string() {
        const std::size_t start = at_;
        bool escaped_any = false;
        for (++at_; at_ < text_.size(); ++at_) {
            if (text_[at_] == '\\') {
                escaped_any = true;
                ++at_;
            } else if (text_[at_] == '"') {
                ++at_;
                const std::string_view token = text_.substr(start, at_ - start);
                if (!escaped_any) return std::string(token.substr(1, token.size() - 2));
                auto decoded = Json::parse(token, nullptr, false);
                if (!decoded.is_string()) return std::nullopt;
                return decoded.get<std::string>();
            }
        }
        return std::nullopt;
    }
    // Past the value here, however deep.
    bool skip_value() {
        const char first = peek();
        if (first == '"') return read_string().has_value();
        if (first != '{' && first != '[') {
            while (at_ < text_.size() && std::string_view(",}] \t\n\r").find(text_[at_]) == std::string_view::npos) {
                ++at_;
            }
            return true;
        }
        std::size_t depth = 0;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                if (!read_string()) return false;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::string exception_text(const std::exception& e) {
    if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
        return std::string(json_detail::without_library_prefix(e.what()));
    }
    return e.what();
}

std::string to_json_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return json_detail::describe_json_float(value.get<double>());
        case Json::value_t::string: return json_detail::describe_json_string(value.get_ref<const std::string&>());
        case Json::value_t::binary:
            if (is_wide_number(value)) return json_detail::describe_wide_number(wide_number_text(value));
            return "value";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace json_detail {

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::optional<std::pair<std::size_t, std::size_t>> locate_in_json(std::string_view text, const std::vector<JsonStep>& way,
                                                                  JsonSpot spot, std::string_view key,
                                                                  std::size_t occurrence) {
    JsonWalker walker(text);
    for (const JsonStep& step : way) {
        if (!(step.is_index ? walker.element(step.index) : walker.member(step.key, 1, false))) return std::nullopt;
    }
    if (spot == JsonSpot::Key && !walker.member(key, occurrence, true)) return std::nullopt;
    if (spot == JsonSpot::Close && !walker.close()) return std::nullopt;
    if (walker.at() >= text.size()) return std::nullopt;
    const auto [line, column] = json_detail::line_and_column(text, walker.at());
    return std::pair{line, column + 1};
}

Result<double> wide_number_as_double(const Json& value) {
    const std::string_view text = wide_number_text(value);
    const double v = number_text_value(text);
    if (std::isinf(v)) return failf("invalid value: {}, expected f64", describe_json_value(value));
    return v;
}

// A wide integer is out of every integer's range; a wide floating number is
// no integer at all.
static Unexpected<Error> wide_integer_refusal(const Json& value, std::string_view name) {
    if (is_integer_text(wide_number_text(value))) {
        return failf("invalid value: {}, expected {}", describe_json_value(value), name);
    }
    return fail(invalid_type(value, name));
}

Result<std::int64_t> as_signed(const Json& value, std::int64_t lo, std::int64_t hi,
                               std::string_view name) {
    if (is_wide_number(value)) return wide_integer_refusal(value, name);
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi)) {
            return failf("invalid value: integer `{}`, expected {}", v, name);
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < lo || v > hi) return failf("invalid value: integer `{}`, expected {}", v, name);
        return v;
    }
    return fail(invalid_type(value, name));
}

Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t hi, std::string_view name) {
    if (is_wide_number(value)) return wide_integer_refusal(value, name);
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > hi) return failf("invalid value: integer `{}`, expected {}", v, name);
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > hi) {
            return failf("invalid value: integer `{}`, expected {}", v, name);
        }
        return static_cast<std::uint64_t>(v);
    }
    return fail(invalid_type(value, name));
}

}  // namespace json_detail

JsonObjectReader::JsonObjectReader(const Json& object) {
    if (object.is_object()) {
        object_ = &object;
    } else {
        add_error(json_detail::invalid_type(object, "a map"));
    }
}

const Json* JsonObjectReader::find(std::string_view key) const {
    if (object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

Status JsonObjectReader::finish() const {
    if (errors_.empty()) return ::brindlex::ok();
    return fail(errors_.front());
}

}  // namespace brindlex
