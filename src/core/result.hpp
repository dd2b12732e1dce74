// Errors as values: every operation that can fail at a module border returns
// Result<T>. An Error is a message plus an optional chain of context
// sentences added by the callers it passed through.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace brindlex {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : chain_{std::move(message)} {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error in an outer context sentence ("Failed to get app data dir").
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The display text: the outermost sentence only.
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // The innermost (root) cause.
    const std::string& root_cause() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.back();
    }
    // Every sentence, outermost first, joined by ": ".
    std::string full() const {
        std::string out;
        for (const auto& part : chain_) {
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }
    const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

inline Unexpected<Error> fail(std::string message) { return {Error(std::move(message))}; }

template <typename... Args>
Unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return {Error(fmt::format(f, std::forward<Args>(args)...))};
}

// A value or an error. A small subset of std::expected (C++23).
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <typename G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <typename G>
    Result(Unexpected<G> u) : error_(std::move(u.error)), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }
    E& error() & { assert(!ok_); return error_; }
    const E& error() const& { assert(!ok_); return error_; }
    E&& error() && { assert(!ok_); return std::move(error_); }

private:
    E error_{};
    bool ok_ = true;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace brindlex

// Propagates the error of an expression of type Result<...> from the current
// function; evaluates to nothing. Use BRX_TRY_ASSIGN to keep the value.
#define BRX_CONCAT_INNER(a, b) a##b
#define BRX_CONCAT(a, b) BRX_CONCAT_INNER(a, b)
#define BRX_TRY(expr)                                                 \
    do {                                                              \
        auto&& brx_try_result_ = (expr);                              \
        if (!brx_try_result_) return ::brindlex::unexpected(          \
            std::move(brx_try_result_).error());                      \
    } while (0)
#define BRX_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                        \
    auto tmp = (expr);                                                             \
    if (!tmp) return ::brindlex::unexpected(std::move(tmp).error());               \
    lhs = std::move(tmp).value()
#define BRX_TRY_ASSIGN(lhs, expr) BRX_TRY_ASSIGN_IMPL(BRX_CONCAT(brx_try_, __LINE__), lhs, expr)
