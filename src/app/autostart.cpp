#include "app/autostart.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/paths.hpp"

namespace brindlex::app {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

std::string desktop_exec_argument(std::string_view argument) {
    // The quoting rule of the Exec key first...
    std::string quoted;
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    // ...then the escapes of a string value, which readers undo first.
    std::string out = "\"";
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string autostart_entry_text(const fs::path& executable) {
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\n", kLoginItemName,
                       desktop_exec_argument(executable.native()));
}

Result<fs::path> current_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("failed to find the running executable: {}", ec.message());
    // A program replaced on disk while it runs reads as "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (std::string_view text = exe.native(); text.ends_with(kDeleted)) {
        exe = fs::path(std::string(text.substr(0, text.size() - kDeleted.size())));
    }
    return exe;
}

LoginItem LoginItem::for_this_program() {
    return LoginItem(platform::config_home() / "autostart" / fmt::format("{}.desktop", kLoginItemName));
}

Status LoginItem::enable() const {
    fs::path exe;
    if (executable_) {
        exe = *executable_;
    } else {
        BRX_TRY_ASSIGN(exe, current_executable());
    }
    return write_file_durable(entry_file_, autostart_entry_text(exe),
                              {.staging_suffix = ".tmp", .mode = 0644, .create_parents = true});
}

Status LoginItem::disable() const { return remove_file_durable(entry_file_); }

Result<bool> LoginItem::is_enabled() const {
    std::error_code ec;
    const bool exists = fs::exists(entry_file_, ec);
    if (ec) return failf("failed to examine {}: {}", entry_file_.string(), ec.message());
    return exists;
}

Status apply_autostart(const LoginItem& item, bool enabled) {
    if (enabled) {
        BRX_TRY(item.enable());
        BRX_INFO(kTarget, "Added Brindlex to login startup");
        return ok();
    }
    // A failed question counts as enabled: the removal is still tried.
    auto present = item.is_enabled();
    if (!present || *present) BRX_TRY(item.disable());
    BRX_INFO(kTarget, "Removed Brindlex from login startup");
    return ok();
}

Status apply_autostart(bool enabled) { return apply_autostart(LoginItem::for_this_program(), enabled); }

}  // namespace brindlex::app
