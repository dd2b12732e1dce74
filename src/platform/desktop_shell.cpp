/*
 * Picks the shell through a pair of function pointers that the desktop shell registers, so this
 * code links without GTK. The choice tries that backend first and ends at the headless shell
 * whenever a step fails. Registration must come before the choice, or the backend counts as not
 * built in.
 */
#include "platform/desktop_shell.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "platform/headless_shell.hpp"

namespace brindlex::platform {

namespace {

constexpr const char* kTarget = "brindlex_lib::shell";

// Filled by the desktop shell's object file when it is linked in.
DesktopShellBackend& backend() {
    // Created on first use, so registering during static initialisation works in whatever order
    // object files are initialised.
    static DesktopShellBackend b;
    return b;
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

bool register_desktop_shell_backend(DesktopShellBackend b) {
    backend() = b;
    // The result lets a global variable's initialiser make the call.
    return true;
}

bool environment_names_display() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

bool desktop_display_available() {
    if (!environment_names_display()) return false;
    return backend().display_available != nullptr && backend().display_available();
}

std::shared_ptr<Shell> make_desktop_shell(const AppContext& context, DesktopShellOptions options) {
    if (backend().make == nullptr || !desktop_display_available()) return nullptr;
    return backend().make(context, std::move(options));
}

std::shared_ptr<Shell> choose_shell(const AppContext& context, std::shared_ptr<AssetServer> assets) {
    // Must precede the move into the options below, which leaves this pointer null.
    if (assets) assets->set_scope(context.asset_scope);
    if (backend().make == nullptr) {
        BRX_INFO(kTarget, "Desktop shell not built into this program; running headless");
    } else if (!desktop_display_available()) {
        BRX_INFO(kTarget, "No display available; running headless");
    } else {
        DesktopShellOptions options;
        options.assets = std::move(assets);
        // A null shell falls through to the headless one.
        if (auto shell = backend().make(context, std::move(options))) {
            BRX_INFO(kTarget, "Running with the GTK desktop shell");
            return shell;
        }
        BRX_WARN(kTarget, "The GTK desktop shell could not start; running headless");
    }
    return std::make_shared<HeadlessShell>(HeadlessMode::Program);
}

}  // namespace brindlex::platform
