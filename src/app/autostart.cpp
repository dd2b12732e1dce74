#include "app/autostart.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/app_icon.hpp"
#include "platform/page_table.hpp"
#include "platform/paths.hpp"

namespace brindlex::app {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

std::string desktop_string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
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
    return "\"" + desktop_string_value(quoted) + "\"";
}

std::string autostart_entry_text(const fs::path& executable, const std::optional<fs::path>& icon) {
    std::string text = fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\n", kLoginItemName,
                                   desktop_exec_argument(executable.native()));
    if (icon) text += fmt::format("Icon={}\n", desktop_string_value(icon->native()));
    return text;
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

fs::path application_entry_file() {
    return platform::data_home() / "applications" / fmt::format("{}.desktop", platform::kAppIdentifier);
}

std::string application_entry_text(const fs::path& executable, const std::optional<fs::path>& icon) {
    std::string text = fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\n", kLoginItemName,
                                   desktop_exec_argument(executable.native()));
    if (icon) text += fmt::format("Icon={}\n", desktop_string_value(icon->native()));
    text += "Terminal=false\nCategories=Game;\nX-GNOME-UsesNotifications=true\n";
    return text;
}

Result<bool> install_application_entry(const fs::path& file, std::string_view text) {
    // Read no further than the entry it would be: a longer file differs.
    if (auto held = read_file(file, text.size()); held && *held == text) return false;
    BRX_TRY(write_file_durable(file, text, {.staging_suffix = ".tmp", .mode = 0644, .create_parents = true}));
    return true;
}

namespace {

// The program's icon in this user's icon folder, or nothing (logged).
std::optional<fs::path> program_icon(std::string_view what) {
    auto installed = platform::install_app_icon(platform::embedded_page_table().get("/logo.png").value_or(""));
    if (installed) return std::move(installed).value();
    BRX_WARN(kTarget, "{} goes without an icon: {}", what, installed.error().message());
    return std::nullopt;
}

}  // namespace

bool installed_by_package(const fs::path& program) {
    const fs::path dir = program.parent_path();
    if (dir.filename() != "brindlex" || dir.parent_path().filename() != "lib") return false;
    const fs::path entry = dir.parent_path().parent_path() / "share" / "applications" /
                           fmt::format("{}.desktop", platform::kAppIdentifier);
    std::error_code ec;
    return fs::is_regular_file(entry, ec);
}

void install_application_entry_for_this_program() {
    auto exe = current_executable();
    if (!exe) {
        BRX_WARN(kTarget, "No desktop entry for the program: {}", exe.error().message());
        return;
    }
    if (installed_by_package(*exe)) return;
    const fs::path file = application_entry_file();
    auto written = install_application_entry(file, application_entry_text(*exe, program_icon("The desktop entry")));
    if (!written) {
        BRX_WARN(kTarget, "The desktop entry was not written: {}", written.error().message());
    } else if (*written) {
        BRX_INFO(kTarget, "Desktop entry written: {}", file.string());
    }
}

LoginItem LoginItem::for_this_program() {
    LoginItem item(platform::config_home() / "autostart" / fmt::format("{}.desktop", kLoginItemName));
    item.program_icon_ = true;
    return item;
}

Status LoginItem::enable() const {
    fs::path exe;
    if (executable_) {
        exe = *executable_;
    } else {
        BRX_TRY_ASSIGN(exe, current_executable());
    }
    std::optional<fs::path> icon = icon_;
    if (!icon && program_icon_) icon = program_icon("The autostart entry");
    return write_file_durable(entry_file_, autostart_entry_text(exe, icon),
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
