// Where a call was written, for crash records: std::source_location where the
// compiler provides it, and the same interface from the compiler's built-ins
// where it does not (clang 14, which the sanitizer builds use, cannot compile
// libstdc++'s <source_location>).
#pragma once

#include <cstdint>

#if defined(__clang__) && !__has_builtin(__builtin_source_location)

namespace brindlex {

class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE(),
                                            std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        SourceLocation at;
        at.file_ = file;
        at.function_ = function;
        at.line_ = line;
        at.column_ = column;
        return at;
    }

    constexpr SourceLocation() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    std::uint_least32_t line_ = 0;
    std::uint_least32_t column_ = 0;
};

}  // namespace brindlex

#else

#include <source_location>

namespace brindlex {
using SourceLocation = std::source_location;
}  // namespace brindlex

#endif
