// Launch at login: the XDG autostart entry "$XDG_CONFIG_HOME/autostart/Brindlex.desktop".
// The login item counts as enabled exactly when that file exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex::app {

inline constexpr std::string_view kLoginItemName = "Brindlex";

// A value of a string key: the key file's escapes applied (a backslash
// becomes two, a line break "\n", a tab "\t", a carriage return "\r").
std::string desktop_string_value(std::string_view text);

// One argument of an Exec line: double-quoted, with `"`, `` ` ``, `$` and `\`
// escaped by a backslash, `%` doubled, then the key file's string escapes
// applied (so a backslash becomes four, a line break "\n").
std::string desktop_exec_argument(std::string_view argument);

// The whole autostart entry that starts `executable` with no arguments, with
// `icon` (an icon file) as its icon when given.
std::string autostart_entry_text(const std::filesystem::path& executable,
                                 const std::optional<std::filesystem::path>& icon = std::nullopt);

// The program's own desktop entry, "$XDG_DATA_HOME/applications/
// com.brindlex.desktop.desktop": the notifications' "desktop-entry" hint
// names it, so desktops show the program's name and icon on its notices and
// group them (and list the program among those that notify).
std::filesystem::path application_entry_file();

// The entry's text: name, the program to start, its icon when given.
std::string application_entry_text(const std::filesystem::path& executable,
                                   const std::optional<std::filesystem::path>& icon = std::nullopt);

// Writes `text` to `file` when the file is missing or says anything else (the
// program moved, another icon); true when it was written.
Result<bool> install_application_entry(const std::filesystem::path& file, std::string_view text);

// The entry of the running program with its icon, at start, when it runs
// from an update package the player unpacked. The Debian package brings its
// own (a second entry of the same name would only hide that one); a program
// that is not installed writes none, and removes the one an earlier run of
// the same program file wrote. A failure is logged and changes nothing else.
void install_application_entry_for_this_program();

// Whether the desktop entry `file` starts `program`: one of its lines is the
// Exec line written for it.
bool entry_starts_program(const std::filesystem::path& file, const std::filesystem::path& program);

class LoginItem {
public:
    // Without an executable, the running program's own path is written.
    explicit LoginItem(std::filesystem::path entry_file, std::optional<std::filesystem::path> executable = {},
                       std::optional<std::filesystem::path> icon = {})
        : entry_file_(std::move(entry_file)), executable_(std::move(executable)), icon_(std::move(icon)) {}

    // The entry in this user's autostart folder for the running program,
    // with the program's icon (written into this user's icon folder when the
    // entry is written; an entry without icon when that fails).
    static LoginItem for_this_program();

    // Writes the entry (again, with the current executable path, when it exists).
    Status enable() const;
    // Removes the entry; a missing one is success.
    Status disable() const;
    Result<bool> is_enabled() const;

    const std::filesystem::path& entry_file() const { return entry_file_; }

private:
    std::filesystem::path entry_file_;
    std::optional<std::filesystem::path> executable_;
    std::optional<std::filesystem::path> icon_;
    bool program_icon_ = false;
};

// Makes the login item agree with `enabled` and logs the outcome.
Status apply_autostart(const LoginItem& item, bool enabled);
// The same for the running program's own entry, when it runs installed
// (platform::runs_installed). A program that is not installed leaves the
// login item as it is, whatever `enabled` says (the setting keeps its value
// and applies once the program runs installed); it only removes an entry
// that starts this very program file, left by an earlier run.
Status apply_autostart(bool enabled);

}  // namespace brindlex::app
