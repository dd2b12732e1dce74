// The logger: filter, line format, destination and the log file's rotation.
#include "core/log.hpp"

#include "core/xdg.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include "core/log_internal.hpp"

namespace brindlex::log {
namespace fs = std::filesystem;

// Stays Off until install_logger stores the highest level that any directive of the filter lets
// through.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace detail {
namespace {

// Read without a mutex. The acquire load in current_logger pairs with the exchange in
// install_logger, so a thread that sees the pointer also sees the fields set before it was
// published.
std::atomic<Logger*> g_logger{nullptr};
// Taken for every line written; also guards replacing the destination.
std::mutex g_write_mutex;
// Serialises installations and owns every logger ever installed: a thread
// that loaded the pointer of a replaced logger may still read it, so none is
// ever freed.
std::mutex g_install_mutex;

// Reached only with g_install_mutex held. The vector itself is never deleted, so static
// destruction at exit can't free a logger that another thread still reads.
std::vector<std::unique_ptr<Logger>>& installed_loggers() {
    static auto* loggers = new std::vector<std::unique_ptr<Logger>>();  // lives until the process ends
    return *loggers;
}

struct LevelStyle {
    std::string_view name;    // padded to 5
    std::string_view colour;  // ANSI escape
};

// Indexed by the numeric value of Level, so the order must match the enum, as must the names in
// parse_level.
constexpr std::array<LevelStyle, 6> kLevelStyles = {{
    {"OFF  ", ""},
    {"ERROR", "\x1b[31m"},
    {"WARN ", "\x1b[33m"},
    {"INFO ", "\x1b[32m"},
    {"DEBUG", "\x1b[34m"},
    {"TRACE", "\x1b[36m"},
}};
constexpr std::string_view kColourReset = "\x1b[0m";

}  // namespace

Logger* current_logger() { return g_logger.load(std::memory_order_acquire); }

// Writes exactly 20 characters, such as 1970-01-02T00:00:00Z for 86400, and no terminating NUL;
// the caller provides the room.
void format_utc(char* out, std::int64_t unix_seconds) {
    // Days to civil date (proleptic Gregorian), without the C library: gmtime
    // takes a lock in glibc and this runs inside signal handlers too.
    std::int64_t days = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and
    // second -1, which becomes day -1 and second 86399, that is 1969-12-31T23:59:59Z.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Shifts day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day falls
    // at the end of a year and needs no special case below.
    const std::int64_t z = days + 719468;
    // An era is 400 years, always 146097 days. The subtraction makes the division round down for
    // negative days, which keeps doe within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. For 86400, z is 719469, era 4 and doe
    // 135081, giving yoe 369 and, in the next step, doy 307.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March as 0; 153 days is the length of each five-month run such as March
    // to July. With doy 307, mp is 10 and day is 2.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // is 1970.
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // put writes a fixed width and would drop the higher digits of a longer year; a negative one
    // would not give digits at all.
    year = std::clamp<std::int64_t>(year, 0, 9999);

    // Fills the field from its last digit backwards, with leading zeros (7 in width 2 is "07"),
    // then moves out past it.
    auto put = [&out](std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out += width;
    };
    put(year, 4);
    *out++ = '-';
    put(month, 2);
    *out++ = '-';
    put(day, 2);
    *out++ = 'T';
    put(secs / 3600, 2);
    *out++ = ':';
    put(secs / 60 % 60, 2);
    *out++ = ':';
    put(secs % 60, 2);
    *out = 'Z';
}

// write may take only part of the data, so the loop goes on from where it stopped; a signal that
// interrupts it before any byte is written just leads to another try.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the message is lost; logging goes on
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Builds the part of a line after the time: " INFO  target] message" and a newline. It holds no
// time, so install_logger can prepare such tails in advance for the signal handler.
std::string line_tail(Level level, std::string_view target, std::string_view message, bool colour) {
    const LevelStyle& style = kLevelStyles[static_cast<std::size_t>(level)];
    std::string out;
    out.reserve(16 + target.size() + message.size() + message.size() / 16);
    out += ' ';
    if (colour) {
        // The padding stays outside the colour, so the visible text is the same.
        const std::string_view name = style.name.substr(0, style.name.find_last_not_of(' ') + 1);
        out += style.colour;
        out += name;
        out += kColourReset;
        out.append(style.name.size() - name.size(), ' ');
    } else {
        out += style.name;
    }
    out += ' ';
    out += target;
    out += "] ";
    for (const char c : message) {
        out += c;
        // Indents continuation lines, so that a line of the message can't be mistaken for the
        // start of a new record, which begins with "[".
        if (c == '\n') out += "    ";
    }
    out += '\n';
    return out;
}

}  // namespace detail

using detail::Logger;

// ---- Filter ----------------------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Only a whole word matches, with ASCII letters in either case: "WARN" is a level, "warning" is
// not. The index of the name becomes the Level.
std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::array<std::string_view, 6> names = {"off", "error", "warn", "info", "debug", "trace"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return static_cast<Level>(i);
        }
    }
    return std::nullopt;
}

// Writes straight to stderr, because install_logger parses the filter before the new logger is in
// place.
void warn_ignoring(std::string_view what) {
    const std::string text = fmt::format("warning: {}, ignoring it\n", what);
    detail::write_all(STDERR_FILENO, text.data(), text.size());
}

// Returns at least one part, even for empty text, so halves[0] and parts[0] exist. Empty parts are
// kept: "a,,b" gives "a", "" and "b". The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

// Reads "directives/regex": "info,net=debug/timeout" logs every target at info, those starting
// with "net" at debug, and only messages in which "timeout" is found. A bad item is reported and
// skipped while the others still count; a second "/" discards the whole spec.
Filter Filter::parse(std::string_view spec) {
    Filter filter;
    const std::vector<std::string_view> halves = split(spec, '/');
    if (halves.size() > 2) {
        warn_ignoring(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    } else {
        for (std::string_view item : split(halves[0], ',')) {
            item = trim(item);
            if (item.empty()) continue;
            const std::vector<std::string_view> parts = split(item, '=');
            if (parts.size() == 1) {
                // A level alone applies to every target; anything else is a target at every level.
                if (auto level = parse_level(parts[0])) {
                    filter.add({"", *level});
                } else {
                    filter.add({std::string(parts[0]), Level::Trace});
                }
            } else if (parts.size() == 2) {
                const std::string_view level_text = trim(parts[1]);
                if (level_text.empty()) {
                    filter.add({std::string(parts[0]), Level::Trace});
                } else if (auto level = parse_level(level_text)) {
                    filter.add({std::string(parts[0]), *level});
                } else {
                    warn_ignoring(fmt::format("invalid logging spec '{}'", level_text));
                }
            } else {
                warn_ignoring(fmt::format("invalid logging spec '{}'", item));
            }
        }
        if (halves.size() == 2) {
            RE2::Options options;
            options.set_log_errors(false);
            auto pattern = std::make_shared<const RE2>(re2::StringPiece(halves[1].data(), halves[1].size()), options);
            if (pattern->ok()) {
                // A pattern that does not compile leaves pattern_ null, and matches then accepts
                // every message.
                filter.pattern_ = std::move(pattern);
            } else {
                warn_ignoring(fmt::format("invalid regex filter - {}", pattern->error()));
            }
        }
    }
    // An empty spec, or one with nothing usable, still lets errors of every target through.
    if (filter.directives_.empty()) filter.directives_.push_back({"", Level::Error});
    // Shortest targets first, so enabled can walk backwards and meet the most specific prefix
    // first.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
    return filter;
}

void Filter::add(Directive directive) {
    // A later directive for the same target replaces the earlier one.
    for (Directive& existing : directives_) {
        if (existing.target == directive.target) {
            existing = std::move(directive);
            return;
        }
    }
    directives_.push_back(std::move(directive));
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // The longest matching prefix decides alone, even when a shorter one would allow more. The
        // match is on plain characters: "net" also covers "network". The empty target matches
        // everything and comes last.
        if (target.starts_with(it->target)) return level <= it->level;
    }
    // No directive covers this target: with "net=debug" alone, even the errors of "ui" are
    // dropped.
    return false;
}

// PartialMatch finds the pattern anywhere in the message; it need not cover the whole of it.
bool Filter::matches(std::string_view message) const {
    return pattern_ == nullptr || RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern_);
}

// An upper bound over all targets: a level above it is refused by every directive.
Level Filter::max_level() const {
    Level max = Level::Off;
    for (const Directive& d : directives_) max = std::max(max, d.level);
    return max;
}

// ---- Writing ---------------------------------------------------------------

bool target_enabled(Level level, std::string_view target) {
    const Logger* logger = detail::current_logger();
    return logger != nullptr && logger->filter.enabled(level, target);
}

// Checks only the message pattern; the level and target directives are answered by target_enabled.
// The line is put together before the lock is taken, so threads wait for one another only while
// writing.
void write(Level level, std::string_view target, std::string_view message) {
    Logger* logger = detail::current_logger();
    if (logger == nullptr || level == Level::Off || !logger->filter.matches(message)) return;

    const WallTime now = logger->clock != nullptr ? logger->clock->now() : std::chrono::system_clock::now();
    // Floor, not truncation, so a time before 1970 with a fraction falls in the second it belongs
    // to.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Only the first '[' remains; format_utc overwrites the rest.
    std::string line(1 + detail::kTimeLength, '[');
    detail::format_utc(line.data() + 1, seconds);
    std::string mirrored;
    // Errors and warnings get a second copy, built separately because its colour setting may
    // differ from that of the main line.
    if (logger->mirror_fd >= 0 && level <= Level::Warn) {
        mirrored = line + detail::line_tail(level, target, message, logger->mirror_colour);
    }
    line += detail::line_tail(level, target, message, logger->colour);

    std::lock_guard<std::mutex> lock(detail::g_write_mutex);
    // Read under the lock, since install_logger sets it to -1 under the same lock before closing.
    // A thread still holding a replaced logger then drops its line instead of writing to a closed,
    // perhaps reused, descriptor.
    const int fd = logger->fd.load(std::memory_order_relaxed);
    if (fd >= 0) detail::write_all(fd, line.data(), line.size());
    if (fd >= 0 && !mirrored.empty()) detail::write_all(logger->mirror_fd, mirrored.data(), mirrored.size());
}

// ---- Log file --------------------------------------------------------------

fs::path default_log_folder() { return xdg_data_home() / "Brindlex" / "logs"; }

std::optional<UniqueFd> open_log_file(const fs::path& folder, std::string_view file_name) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // 0777 before the umask
    if (ec || !fs::is_directory(folder, ec)) return std::nullopt;

    const fs::path path = folder / file_name;
    // A missing file sets ec, which skips the rotation; the open below then creates it.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > kRotateAboveBytes) {
        fs::path previous = path;
        // "x.log" becomes "x.previous.log". One earlier file is kept, so each rotation discards
        // the one before.
        previous.replace_extension("previous.log");
        fs::remove(previous, ec);  // failures ignored: then the rename decides
        fs::rename(path, previous, ec);  // failure ignored: the old file is appended to
    }

    // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
    // out of programs started with exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    return UniqueFd(fd);
}

// ---- Installation ----------------------------------------------------------

namespace {

// A variable that is set but empty counts as set, so the fallback is not used for it.
std::string variable_or(std::string_view name, std::string_view fallback) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::string(value) : std::string(fallback);
}

}  // namespace

// Prepares the whole logger first and publishes it last, so that no other thread sees it half
// filled. Explicit options win over environment variables, which win over defaults.
void install_logger(const LoggerOptions& options) {
    auto logger = std::make_unique<Logger>();
    logger->filter = Filter::parse(options.filter ? *options.filter : variable_or(kFilterVariable, kDefaultFilter));
    const std::string style = options.style ? *options.style : variable_or(kStyleVariable, "");

    const fs::path folder = options.folder ? *options.folder : default_log_folder();
    const std::string_view file_name = options.file_name.empty() ? kLogFileName : std::string_view(options.file_name);
    std::optional<UniqueFd> file = open_log_file(folder, file_name);
    if (file) {
        // release hands the descriptor to the logger; owns_fd records that it must be closed when
        // the logger is replaced.
        logger->fd.store(file->release(), std::memory_order_relaxed);
        logger->owns_fd = true;
        logger->file = folder / file_name;
        if (options.mirror_warnings_to) {
            logger->mirror_fd = *options.mirror_warnings_to;
            logger->mirror_colour = style != "never";
        }
    }
    if (style == "always") {
        logger->colour = true;
    } else if (style == "never") {
        logger->colour = false;
    } else {
        // Any other style means automatic: colour only when no log file was opened and stderr is a
        // terminal.
        logger->colour = !logger->owns_fd && ::isatty(STDERR_FILENO) == 1;
    }
    logger->clock = options.clock;

    // The crash records of fatal signals, ready for the signal handler.
    const bool crash_enabled = logger->filter.enabled(Level::Error, detail::kCrashTarget);
    // Matching a regex and building strings are not fit for a signal handler, so both are done
    // here for each fatal signal. A record that the filter refuses keeps its tail empty.
    for (std::size_t i = 0; i < detail::kFatalSignals.size(); ++i) {
        const std::string panic = detail::panic_record(detail::fatal_signal_message(detail::kFatalSignals[i]),
                                                       detail::kUnknownFile, 0, 0);
        const std::string at = detail::at_record(detail::kUnknownFile, 0, 0);
        auto& records = logger->signal_records[i];
        if (crash_enabled && logger->filter.matches(panic)) {
            records.panic_tail = detail::line_tail(Level::Error, detail::kCrashTarget, panic, logger->colour);
        }
        if (crash_enabled && logger->filter.matches(at)) {
            records.at_tail = detail::line_tail(Level::Error, detail::kCrashTarget, at, logger->colour);
        }
    }

    const Level max_level = logger->filter.max_level();
    // Held to the end, so that two installations at once can't leave the pointer of one logger
    // with the maximum level of the other.
    std::lock_guard<std::mutex> install_lock(detail::g_install_mutex);
    Logger* previous = detail::g_logger.exchange(logger.get(), std::memory_order_acq_rel);
    detail::installed_loggers().push_back(std::move(logger));
    g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
    // The old logger stays in memory, and only a descriptor it owns is closed. The write lock
    // waits for a line in progress, and the exchange to -1 comes before the close, so later
    // writers see that it is gone.
    if (previous != nullptr && previous->owns_fd) {
        std::lock_guard<std::mutex> write_lock(detail::g_write_mutex);
        ::close(previous->fd.exchange(-1, std::memory_order_relaxed));
    }
}

std::optional<fs::path> current_log_file() {
    const Logger* logger = detail::current_logger();
    // Without an owned descriptor no log file was opened, so there is no path to give.
    if (logger == nullptr || !logger->owns_fd) return std::nullopt;
    return logger->file;
}

}  // namespace brindlex::log
