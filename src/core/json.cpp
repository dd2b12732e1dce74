#include "core/json.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <unordered_set>

#include <fmt/format.h>

namespace brindlex {
namespace {

// The binary subtype of a number kept as its text ("n").
constexpr std::uint8_t kWideNumberSubtype = 0x6e;

// Builds the document from the parser's events. A key that its object
// already holds is refused, and so is nesting deeper than kMaxJsonDepth.
// Members are appended without a lookup (the key set per object answers
// whether a key is new), so an object of n members takes linear time; the
// library's own builder looks each key up in the ordered object first, which
// is quadratic.
class StrictBuilder {
public:
    StrictBuilder(Json& root, const std::function<bool(std::string_view)>* reads_member)
        : root_(root), reads_member_(reads_member) {}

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
        if (levels_.size() == 1) top_level_key_ = k;
        auto& members = level.value->get_ref<Json::object_t&>();
        if (level.keys.insert(k).second) {
            members.emplace_back(std::move(k), nullptr);
            member_ = &members.back().second;
            return true;
        }
        if (checked_here()) {
            duplicate_ = k;
            return false;
        }
        member_ = &members[k];  // a skipped member: the last one wins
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
        Json* placed = put(std::move(container));
        levels_.push_back(Level{placed, {}});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    // Whether a repeated key at the current depth is refused. The top level
    // is always checked; deeper levels unless the reader skips their member.
    bool checked_here() const {
        if (levels_.size() == 1 || reads_member_ == nullptr) return true;
        return (*reads_member_)(top_level_key_);
    }

    Json& root_;
    const std::function<bool(std::string_view)>* reads_member_;
    std::vector<Level> levels_;
    Json* member_ = nullptr;
    std::string top_level_key_;
    bool keep_wide_ = false;
    const std::vector<std::pair<std::size_t, std::string>>* wide_ = nullptr;
    std::size_t numbers_ = 0;
    std::size_t next_wide_ = 0;
};

// Hands each byte outside strings (quotes included in the strings) to
// `on_byte(i)`, which answers where to go on: i + 1, or further past a token
// it took whole, or the text's size to stop.
template <typename OnByte>
void for_each_byte_outside_strings(std::string_view text, OnByte&& on_byte) {
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            ++i;
        } else if (c == '"') {
            in_string = true;
            ++i;
        } else {
            i = on_byte(i);
        }
    }
}

// Where the value that opens nesting level kMaxJsonDepth + 1 begins: the
// offset of its '[' or '{', counted outside strings.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    std::size_t found = text.size();
    for_each_byte_outside_strings(text, [&](std::size_t i) {
        const char c = text[i];
        if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                found = i;
                return text.size();
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        return i + 1;
    });
    return found;
}

Result<Json> parse_strict(std::string_view text, const std::function<bool(std::string_view)>* reads_member,
                          bool keep_wide_numbers = false);

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// The library's "[json.exception.parse_error.101] " head, if any, taken off.
std::string_view without_library_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return what;
}

// What the parser said, without its heads and its "last read" echo (which
// can hold bytes of earlier tokens): "[json.exception...] parse error at
// line 1, column 7: syntax error while parsing value - invalid literal; last
// read: '"a":no'" becomes "invalid literal".
std::string parse_error_detail(std::string_view what) {
    what = without_library_prefix(what);
    if (what.starts_with("parse error")) {
        if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    if (what.starts_with("syntax error")) {
        if (const auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
    }
    std::string out(what);
    if (const auto echo = out.find("; last read: "); echo != std::string::npos) {
        const auto rest = out.find("; ", echo + 13);
        out.erase(echo, rest == std::string::npos ? std::string::npos : rest - echo);
    }
    return out;
}

// What the parser was inside of when the text ended.
std::string_view truncated_in(std::string_view what) {
    if (what.find("missing closing quote") != std::string_view::npos) return "a string";
    if (what.find("while parsing object") != std::string_view::npos) return "an object";
    if (what.find("while parsing array") != std::string_view::npos) return "a list";
    return "a value";
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_strict(text, nullptr); }

Result<Json> parse_json_strict(std::string_view text, const std::function<bool(std::string_view)>& reads_member) {
    return parse_strict(text, &reads_member);
}

Result<Json> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
    return parse_strict(text, nullptr, options.keep_wide_numbers);
}

bool is_wide_number(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kWideNumberSubtype;
}

std::string_view wide_number_text(const Json& value) {
    const auto& bytes = value.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace {

Result<Json> parse_strict(std::string_view text, const std::function<bool(std::string_view)>* reads_member,
                          bool keep_wide_numbers) {
    // A number no double holds stops the library's parser at once; such a
    // text is parsed again with it replaced by a placeholder of its length.
    std::optional<json_detail::WideNumbers> wide;
    std::string_view parsed = text;
    for (;;) {
        Json root;
        StrictBuilder sax(root, reads_member);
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
            const auto at = json_detail::locate_in_json(text, sax.way_to_open_object(), json_detail::JsonSpot::Key,
                                                        *sax.duplicate_, 2);
            if (!at) return failf("duplicate field `{}`", *sax.duplicate_);
            return failf("duplicate field `{}` at line {} column {}", *sax.duplicate_, at->first, at->second);
        }
        return unexpected(json_detail::parse_failure(text, sax.error_position_, sax.error_text_, sax.too_deep_));
    }
}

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

// The numbers outside strings: each one's offset and length.
template <typename OnNumber>
void for_each_number(std::string_view text, OnNumber&& on_number) {
    for_each_byte_outside_strings(text, [&](std::size_t i) {
        const char c = text[i];
        if (c != '-' && (c < '0' || c > '9')) return i + 1;
        std::size_t end = i + 1;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.' ||
                                     text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
            ++end;
        }
        on_number(i, end - i);
        return end;
    });
}

// The double a number's text reads as, in the C locale whatever the
// program's (the library reads numbers the same way).
double number_value(std::string_view text) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);
    return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::string exception_text(const std::exception& e) {
    if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) {
        return std::string(without_library_prefix(e.what()));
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
        case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string: return fmt::format("string {}", to_json_compact(value));
        case Json::value_t::binary:
            if (is_wide_number(value)) {
                // A number of thousands of digits is named by its start.
                constexpr std::size_t kShown = 40;
                const std::string_view text = wide_number_text(value);
                const std::string shown =
                    text.size() <= kShown ? std::string(text) : fmt::format("{}...", text.substr(0, kShown));
                return fmt::format("{} `{}`", json_detail::is_integer_text(text) ? "integer" : "floating point", shown);
            }
            return "value";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

namespace json_detail {

std::optional<Error> nul_after_value(std::string_view text) {
    // The library's reader takes a NUL outside a string for the end of the
    // text; here it is a byte like any other.
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    auto [line, column] = line_and_column(text, nul);
    return Error::format("trailing characters at line {} column {}", line, column + 1);
}

Error parse_failure(std::string_view text, std::size_t position, std::string_view what, bool too_deep) {
    if (too_deep) {
        auto [line, column] = line_and_column(text, too_deep_offset(text));
        return Error::format("nested deeper than {} levels at line {} column {}", kMaxJsonDepth, line, column + 1);
    }
    const std::size_t nul = text.find('\0');
    // Ended early: the parser ran past the last byte (in a literal, number or
    // string too), or met the end where a value or a closing mark was due.
    const bool ended = position > text.size() || what.find("unexpected end of input") != std::string_view::npos;
    if (ended && nul != std::string_view::npos && position <= nul + 1) {
        auto [line, column] = line_and_column(text, nul);
        return Error::format("unexpected NUL byte at line {} column {}", line, column + 1);
    }
    if (ended) {
        auto [end_line, end_column] = line_and_column(text, text.size());
        return Error::format("EOF while parsing {} at line {} column {}", truncated_in(what), end_line, end_column);
    }
    auto [line, column] = line_and_column(text, position == 0 ? 0 : position - 1);
    if (what.find("; expected end of input") != std::string_view::npos) {
        return Error::format("trailing characters at line {} column {}", line, column + 1);
    }
    return Error::format("{} at line {} column {}", parse_error_detail(what), line, column + 1);
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

bool is_integer_text(std::string_view text) noexcept {
    if (text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_number_overflow(std::string_view what) noexcept { return what.find("number overflow") != std::string_view::npos; }

std::optional<WideNumbers> replace_wide_numbers(std::string_view text) {
    WideNumbers out;
    std::size_t place = 0;
    for_each_number(text, [&](std::size_t at, std::size_t length) {
        const std::string_view number = text.substr(at, length);
        if (length >= 3 && std::isinf(number_value(number))) {
            if (out.patched.empty()) out.patched = std::string(text);
            out.patched.replace(at, length, "0e" + std::string(length - 2, '0'));
            out.by_place.emplace_back(place, std::string(number));
        }
        ++place;
    });
    if (out.by_place.empty()) return std::nullopt;
    return out;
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
    const auto [line, column] = line_and_column(text, walker.at());
    return std::pair{line, column + 1};
}

Result<double> wide_number_as_double(const Json& value) {
    const std::string_view text = wide_number_text(value);
    const double v = number_value(text);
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
