// The window and security configuration handed to the desktop shell at
// start-up: identity, the declared overlay window, the content security
// policy, the resolved capability table for the shell's own page operations,
// the scopes, the updater settings, the bundle icons and the page table.
//
// It is data, fixed at build time; build_app_context() assembles it once (on
// the start-up thread with an 8 MiB stack) and it stays read-only afterwards.
//
// The program's own commands (window.__BRINDLEX__.invoke) are not in the
// capability table: every window may call every command, and window-bound
// commands check the calling window themselves.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/page_table.hpp"
#include "platform/shell.hpp"

namespace brindlex::platform {

// Where the pages live: brindlex://localhost/overlay.html
inline constexpr std::string_view kPageScheme = "brindlex";
inline constexpr std::string_view kPageOrigin = "brindlex://localhost";

// --- The shell operations that window.__BRINDLEX__ sends, by name.
// A refused call answers "Command <name> not allowed by ACL".
namespace ops {
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kWindowShow = "plugin:window|show";
inline constexpr std::string_view kWindowHide = "plugin:window|hide";
inline constexpr std::string_view kWindowClose = "plugin:window|close";
inline constexpr std::string_view kWindowIsVisible = "plugin:window|is_visible";
inline constexpr std::string_view kWindowSetFocus = "plugin:window|set_focus";
inline constexpr std::string_view kWindowSetFocusable = "plugin:window|set_focusable";
inline constexpr std::string_view kWindowSetSize = "plugin:window|set_size";
inline constexpr std::string_view kWindowStartDragging = "plugin:window|start_dragging";
inline constexpr std::string_view kWindowSetOpacity = "plugin:window|set_opacity";
inline constexpr std::string_view kAppVersion = "plugin:app|version";
inline constexpr std::string_view kProcessRestart = "plugin:process|restart";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kOpenerOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kShellOpen = "plugin:shell|open";
inline constexpr std::string_view kClipboardWriteText = "plugin:clipboard-manager|write_text";
}  // namespace ops

// The window events that carry the shell's file drag-and-drop
// (window.__BRINDLEX__.onDragDrop listens to them through plugin:event|listen);
// payloads: {"paths": [...], "position": {"x","y"}} for enter and drop, {} for leave.
namespace drag_drop_events {
inline constexpr std::string_view kEnter = "brindlex://drag-enter";
inline constexpr std::string_view kOver = "brindlex://drag-over";
inline constexpr std::string_view kDrop = "brindlex://drag-drop";
inline constexpr std::string_view kLeave = "brindlex://drag-leave";
}  // namespace drag_drop_events

// One shell operation of the page interface: its name, the member of
// window.__BRINDLEX__ that sends it, and the permission that grants it.
struct ShellOperation {
    std::string_view name;
    std::string_view bridge_member;
    std::string_view permission;
};

// Every shell operation the page interface offers. invoke (the program's own
// commands), convertFileSrc (pure page-side) and onDragDrop (events) are not
// operations of their own.
inline constexpr std::array<ShellOperation, 17> kShellOperations{{
    {ops::kEventListen, "listen", "core:default"},
    {ops::kEventUnlisten, "listen (the returned unlisten function)", "core:default"},
    {ops::kWindowIsVisible, "currentWindow.isVisible", "core:default"},
    {ops::kAppVersion, "app.getVersion", "core:default"},
    {ops::kWindowShow, "currentWindow.show", "core:window:allow-show"},
    {ops::kWindowHide, "currentWindow.hide", "core:window:allow-hide"},
    {ops::kWindowClose, "currentWindow.close", "core:window:allow-close"},
    {ops::kWindowSetFocus, "currentWindow.setFocus", "core:window:allow-set-focus"},
    {ops::kWindowSetFocusable, "currentWindow.setFocusable", "core:window:allow-set-focusable"},
    {ops::kWindowSetSize, "currentWindow.setSize", "core:window:allow-set-size"},
    {ops::kWindowStartDragging, "currentWindow.startDragging", "core:window:allow-start-dragging"},
    {ops::kWindowSetOpacity, "currentWindow.setOpacity", "core:window:allow-set-opacity"},
    {ops::kClipboardWriteText, "clipboard.writeText", "clipboard-manager:allow-write-text"},
    {ops::kDialogOpen, "dialog.open", "dialog:default"},
    {ops::kOpenerOpenUrl, "opener.openUrl", "opener:default"},
    {ops::kProcessRestart, "process.relaunch", "process:allow-restart"},
    {ops::kShellOpen, "shell.open", "shell:allow-open"},
}};

// --- Identity
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // after "-", empty when none
    std::string build;        // after "+", empty when none

    // "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros.
    static std::optional<SemVer> parse(std::string_view text);
    std::string text() const;
    // Precedence as semantic versioning orders it: the numbers, then a
    // version with a pre-release below the same one without, pre-release
    // identifiers compared one by one (numbers numerically and below words);
    // the build is ignored. Negative, zero or positive.
    int compare_precedence(const SemVer& other) const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct AppIdentity {
    std::string product_name;  // "Brindlex"
    SemVer version;            // 2.6.3
    std::string description;
    std::string identifier;    // "com.brindlex.desktop"
};

// --- Capabilities
struct Capability {
    std::string identifier;               // "main", "replay"
    std::vector<std::string> windows;     // window labels
    std::vector<std::string> permissions; // "core:default", "core:window:allow-show", ...
};

struct Grant {
    std::string capability;
    std::string permission;
    std::vector<std::string> windows;
};

// For every shell operation some capability grants: its grants. A call passes
// when one grant names the calling window's label.
class AclTable {
public:
    AclTable() = default;
    // Resolves `capabilities` against kShellOperations.
    explicit AclTable(const std::vector<Capability>& capabilities);

    bool allows(std::string_view operation, std::string_view window_label) const;
    // ok, or the error "Command <operation> not allowed by ACL".
    Status check(std::string_view operation, std::string_view window_label) const;
    // The grants of one operation (empty when nothing grants it).
    std::vector<Grant> grants(std::string_view operation) const;
    // Every operation with at least one grant.
    std::vector<std::string> operations() const;

private:
    std::vector<std::pair<std::string, std::vector<Grant>>> table_;
};

// --- Scopes
// Glob patterns over absolute paths: "**" is any number of folder levels,
// "*" any run of characters within one name, "?" one character.
class PathScope {
public:
    PathScope() = default;
    explicit PathScope(std::vector<std::string> allow) : allow_(std::move(allow)) {}

    // Whether `path` (absolute, already resolved: no "." or ".." parts)
    // matches one allowed pattern.
    bool allows(const std::filesystem::path& path) const;
    const std::vector<std::string>& patterns() const { return allow_; }

private:
    std::vector<std::string> allow_;
};

// The opener's address patterns: "mailto:*", "tel:*", "http://*", "https://*".
struct OpenerScope {
    std::vector<std::string> patterns;
    bool allows(std::string_view url) const;
};

// The shell plug-in's rule for opening with the system.
inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool shell_open_allows(std::string_view url);

// --- Updater
// The updater's public key: standard Base64 of a minisign public key file
// (untrusted comment line, key line). The matching secret key is kept
// outside the repository.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNENCN0ZENUYxRTI5NzM3NgpSV1IyY3lrZVgvMjNUTW51czZiOWlnaXovWWlSd3BKYmJMaThyR3BCek9ITFNqWjZGUGdYeXYveAo=";

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // "https://download.../desktop/linux/latest.json"
    std::string pubkey;                  // kUpdaterPublicKey
};

struct WindowIcon {
    std::string png;  // the PNG file's bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Whether this run can record pulls, as the pages learn it at their start
// (`window.__BRINDLEX__.recording`): on Linux recording runs where the
// capture helper is installed and an X11 display is there.
struct PageRecording {
    bool supported = false;
    // Empty when supported: one sentence for the player.
    std::string reason;
};

struct AppContext {
    AppIdentity identity;
    std::vector<WindowSpec> windows;  // the declared window "overlay"
    ContentSecurityPolicy csp;
    std::vector<Capability> capabilities;
    AclTable acl;
    PathScope file_scope;
    OpenerScope opener_scope;
    PathScope asset_scope;  // what the local asset server may serve
    std::string local_asset_origin;  // "http://127.0.0.1:<port>"
    UpdaterSettings updater;
    std::vector<std::string> bundle_icons;  // repository paths of the PNG icons
    WindowIcon default_window_icon;         // the 256 px logo
    const PageTable* pages = nullptr;
    PageRecording recording;
};

// Builds the configuration. `local_asset_origin` is the loopback asset
// server's origin ("http://127.0.0.1:41234"); it becomes the local asset host
// of img-src and media-src.
Result<AppContext> build_app_context(const PageTable& pages, std::string local_asset_origin);

}  // namespace brindlex::platform
