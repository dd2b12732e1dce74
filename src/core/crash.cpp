// The crash hook: a crash is logged as the "PANIC: ..." and "  at ..." records
// (when errors are enabled), then the default crash report goes to the
// standard error stream, then the process ends as it would have anyway.
//
// Three ways in: `panic` (our own fatal errors), std::terminate (uncaught
// exceptions) and fatal signals. The signal handler runs on an alternate
// stack and does only async-signal-safe work: its records were formatted
// when the logger was installed, it adds the time and writes them with
// write(2), builds the report in a stack buffer, and takes no lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_internal.hpp"

namespace brindlex::log {
namespace detail {
namespace {

struct SignalInfo {
    int signal;
    std::string_view name;
    std::string_view description;
};

constexpr std::array<SignalInfo, kFatalSignals.size()> kSignalInfo = {{
    {SIGSEGV, "SIGSEGV", "invalid memory reference"},
    {SIGBUS, "SIGBUS", "access to undefined memory"},
    {SIGFPE, "SIGFPE", "erroneous arithmetic operation"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "process abort signal"},
}};

std::size_t signal_index(int signal) {
    for (std::size_t i = 0; i < kSignalInfo.size(); ++i) {
        if (kSignalInfo[i].signal == signal) return i;
    }
    return kSignalInfo.size();
}

// Set right before our own abort(), so the SIGABRT it raises is not
// reported a second time.
std::atomic<bool> g_panicking{false};
std::atomic<bool> g_alt_stack_taken{false};
alignas(16) char g_alt_stack[64 * 1024];

// Text in a caller's fixed buffer, cut off when full. Async-signal-safe.
class FixedText {
public:
    FixedText(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
    void append(std::string_view text) {
        const std::size_t n = std::min(text.size(), capacity_ - size_);
        std::copy_n(text.data(), n, data_ + size_);
        size_ += n;
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

template <typename Out>
void append_decimal(Out& out, unsigned long value) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

template <typename Out>
void append_location(Out& out, std::string_view file, unsigned line, unsigned column) {
    out.append(file);
    out.push_back(':');
    append_decimal(out, line);
    out.push_back(':');
    append_decimal(out, column);
}

// The current thread's name, "main" for the main thread. Async-signal-safe
// (two system calls).
void thread_name(char (&name)[17]) {
    std::fill(std::begin(name), std::end(name), '\0');
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) {
        std::copy_n("main", 4, name);
    } else if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0') {
        std::copy_n("<unnamed>", 9, name);
    }
}

// The default crash report:
//   thread 'main' panicked at src/app/run.cpp:12:5:
//   <message>
//   note: Brindlex Desktop v2.6.3, process 4242
template <typename Out>
void build_report(Out& out, std::string_view message, std::string_view file, unsigned line, unsigned column) {
    char name[17];
    thread_name(name);
    out.append("thread '");
    out.append(name);
    out.append("' panicked at ");
    append_location(out, file, line, column);
    if (!message.empty()) {
        out.append(":\n");
        out.append(message);
    }
    out.append("\nnote: Brindlex Desktop v" BRINDLEX_VERSION ", process ");
    append_decimal(out, static_cast<unsigned long>(::getpid()));
    out.push_back('\n');
}

void report_crash(std::string_view message, std::string_view file, unsigned line, unsigned column) {
    if (level_enabled(Level::Error) && target_enabled(Level::Error, kCrashTarget)) {
        write(Level::Error, kCrashTarget, panic_record(message, file, line, column));
    }
    if (level_enabled(Level::Error) && target_enabled(Level::Error, kCrashTarget)) {
        write(Level::Error, kCrashTarget, at_record(file, line, column));
    }
    std::string report;
    build_report(report, message, file, line, column);
    write_all(STDERR_FILENO, report.data(), report.size());
}

[[noreturn]] void abort_after_report() {
    g_panicking.store(true);
    std::abort();
}

std::string uncaught_exception_message() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return "terminate called without an active exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return exception_text(e);
    } catch (...) {
    }
    std::string type = "unknown";
    if (const std::type_info* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
        type = status == 0 && demangled ? demangled.get() : info->name();
    }
    return "uncaught exception of type '" + type + "'";
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true)) std::abort();  // failed while reporting: stop here
    // The throw site of an uncaught exception is not known.
    report_crash(uncaught_exception_message(), kUnknownFile, 0, 0);
    abort_after_report();
}

void write_record(int fd, const char* time, const std::string& tail) {
    if (fd < 0 || tail.empty()) return;
    char buffer[1024];
    FixedText line(buffer, sizeof buffer);
    line.push_back('[');
    line.append(std::string_view(time, kTimeLength));
    line.append(tail);
    write_all(fd, line.data(), line.size());
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
    const int saved_errno = errno;
    const std::size_t index = signal_index(signal);
    const bool already_reported = signal == SIGABRT && g_panicking.load();
    if (index < kSignalInfo.size() && !already_reported) {
        if (const Logger* logger = current_logger()) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            char time[kTimeLength];
            format_utc(time, now.tv_sec);
            const int fd = logger->fd.load(std::memory_order_relaxed);
            write_record(fd, time, logger->signal_records[index].panic_tail);
            write_record(fd, time, logger->signal_records[index].at_tail);
        }
        char buffer[512];
        FixedText message(buffer, sizeof buffer);
        message.append("fatal signal ");
        message.append(kSignalInfo[index].name);
        message.append(" (");
        message.append(kSignalInfo[index].description);
        message.push_back(')');
        char report_buffer[1024];
        FixedText report(report_buffer, sizeof report_buffer);
        build_report(report, std::string_view(message.data(), message.size()), kUnknownFile, 0, 0);
        write_all(STDERR_FILENO, report.data(), report.size());
    }
    // Back to the default action; the signal raised again is delivered when
    // this handler returns (a fault simply happens again).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    ::raise(signal);
    errno = saved_errno;
}

}  // namespace

std::string panic_record(std::string_view message, std::string_view file, unsigned line, unsigned column) {
    std::string out = "PANIC: panicked at ";
    append_location(out, file, line, column);
    if (!message.empty()) {
        out += ":\n";
        out += message;
    }
    return out;
}

std::string at_record(std::string_view file, unsigned line, unsigned column) {
    std::string out = "  at ";
    append_location(out, file, line, column);
    return out;
}

std::string fatal_signal_message(int signal) {
    const std::size_t index = signal_index(signal);
    if (index == kSignalInfo.size()) return fmt::format("fatal signal {}", signal);
    return fmt::format("fatal signal {} ({})", kSignalInfo[index].name, kSignalInfo[index].description);
}

}  // namespace detail

void install_crash_hook() {
    std::set_terminate(detail::on_terminate);

    // An alternate stack, so that a stack overflow can still be reported. It
    // serves the first thread that installs the hook (the main thread); a
    // stack that is already there (a sanitizer's) is kept.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0 &&
        !detail::g_alt_stack_taken.exchange(true)) {
        stack_t stack{};
        stack.ss_sp = detail::g_alt_stack;
        stack.ss_size = sizeof detail::g_alt_stack;
        ::sigaltstack(&stack, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = detail::on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : detail::kFatalSignals) ::sigaction(signal, &action, nullptr);
}

void report_panic(std::string_view message, brindlex::SourceLocation location) {
    detail::report_crash(message, location.file_name(), location.line(), location.column());
}

void panic(std::string_view message, brindlex::SourceLocation location) {
    report_panic(message, location);
    detail::abort_after_report();
}

}  // namespace brindlex::log
