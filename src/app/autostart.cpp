/*
 * Writes and removes the desktop entry files that put the program in the application menu and
 * start it at login. Both kinds of entry are built as text from the executable's path and an
 * optional icon, with the path escaped by one shared routine. How the program was installed
 * decides what happens: an uninstalled copy writes neither entry through the functions that act
 * for this program, and only deletes one that starts this very file. That check compares the Exec
 * line literally, so the text builders and the check must keep producing the same line.
 */
#include "app/autostart.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/app_icon.hpp"
#include "platform/executable.hpp"
#include "platform/page_table.hpp"
#include "platform/paths.hpp"

namespace brindlex::app {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kTarget = "brindlex_lib";
}

// Works byte by byte; the four escaped characters are ASCII, so multi-byte UTF-8 passes through
// unchanged.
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

// Two layers of escaping inside double quotes, which keep a path with spaces one argument. For
// example /opt/a$b%c becomes /opt/a\$b%%c in the loop and /opt/a\\$b%%c after the string escapes;
// a single backslash ends up as four.
std::string desktop_exec_argument(std::string_view argument) {
    // The quoting rule of the Exec key first...
    std::string quoted;
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            // A lone percent sign would start a field code in an Exec value; doubled, it stands
            // for itself.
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
    // Icon is a plain string value, not a command line, so it takes the string escapes without the
    // quoting of Exec.
    if (icon) text += fmt::format("Icon={}\n", desktop_string_value(icon->native()));
    return text;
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

// True means the file was written, false that it already held exactly this text. A file that is
// missing or cannot be read counts as different, so only a failed write is returned as an error.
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
    // A failed icon install costs only the Icon line; the entry is still written.
    BRX_WARN(kTarget, "{} goes without an icon: {}", what, installed.error().message());
    return std::nullopt;
}

}  // namespace

// Looks for a whole line equal to the Exec line this code would write for `program`. A longer
// path, added arguments or different quoting do not match, and an unreadable file counts as no
// match.
bool entry_starts_program(const fs::path& file, const fs::path& program) {
    // An entry is a few lines; a file far larger is none of ours.
    auto text = read_file(file, 64 * 1024);
    if (!text) return false;
    const std::string exec = "Exec=" + desktop_exec_argument(program.native());
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (rest.substr(0, end) == exec) return true;
        // A last line without a newline has been compared by now, so the search can end here.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

namespace {

// An entry that starts this program file, which is not installed, was left
// by an earlier run of it (before such programs kept out of the desktop):
// removed, with `what` in the log.
void remove_entry_of_uninstalled_program(const fs::path& file, std::string_view what) {
    const fs::path& program = platform::current_executable();
    // An entry that starts some other file, such as an installed copy, is left in place.
    if (program.empty() || !entry_starts_program(file, program)) return;
    if (auto removed = remove_file_durable(file); !removed) {
        BRX_WARN(kTarget, "{} of this program, which is not installed, was not removed: {}", what,
                 removed.error().message());
    } else {
        BRX_INFO(kTarget, "Removed {} that started this program, which is not installed: {}", what, file.string());
    }
}

}  // namespace

// Returns nothing to the caller: failures are only logged, so a missing menu entry does not stop
// the program.
void install_application_entry_for_this_program() {
    const fs::path file = application_entry_file();
    switch (platform::this_installation()) {
        case platform::Installation::Package: return;
        case platform::Installation::NotInstalled:
            remove_entry_of_uninstalled_program(file, "the menu entry");
            return;
        case platform::Installation::UpdatePackage: break;
    }
    const fs::path& exe = platform::current_executable();
    auto written = install_application_entry(file, application_entry_text(exe, program_icon("The desktop entry")));
    if (!written) {
        BRX_WARN(kTarget, "The desktop entry was not written: {}", written.error().message());
    } else if (*written) {
        BRX_INFO(kTarget, "Desktop entry written: {}", file.string());
    }
}

// The icon is only asked for here; `enable` installs it when it writes the entry, so building an
// item just to query or disable it touches no icon.
LoginItem LoginItem::for_this_program() {
    LoginItem item(platform::config_home() / "autostart" / fmt::format("{}.desktop", kLoginItemName));
    item.program_icon_ = true;
    return item;
}

Status LoginItem::enable() const {
    // An executable set on the item wins over the running one, and likewise a set icon over the
    // program's own.
    const fs::path exe = executable_ ? *executable_ : platform::current_executable();
    if (exe.empty()) return fail("failed to find the running executable");
    std::optional<fs::path> icon = icon_;
    if (!icon && program_icon_) icon = program_icon("The autostart entry");
    return write_file_durable(entry_file_, autostart_entry_text(exe, icon),
                              {.staging_suffix = ".tmp", .mode = 0644, .create_parents = true});
}

Status LoginItem::disable() const { return remove_file_durable(entry_file_); }

// Only the file's existence counts, not what it starts. A missing file is a plain false; an error
// means the question itself could not be answered.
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
    // The failure test must come first, since a failed result has no value to read.
    if (!present || *present) BRX_TRY(item.disable());
    BRX_INFO(kTarget, "Removed Brindlex from login startup");
    return ok();
}

// For an uninstalled program `enabled` has no effect: either way no entry is written, its own
// leftover is removed, and the call reports success.
Status apply_autostart(bool enabled) {
    const LoginItem item = LoginItem::for_this_program();
    if (platform::runs_installed()) return apply_autostart(item, enabled);
    BRX_INFO(kTarget, "Login startup left as it is: Brindlex runs from {}, which is not installed",
             platform::current_executable().parent_path().string());
    remove_entry_of_uninstalled_program(item.entry_file(), "the login item");
    return ok();
}

}  // namespace brindlex::app
