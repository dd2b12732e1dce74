/*
 * Keeps a copy of the program's icon in the user's icon folder, rewriting it only when its bytes
 * differ. Callers get the file's path, or an error for an empty icon or a program that is not
 * installed.
 */
#include "platform/app_icon.hpp"

#include <string>

#include "core/fs.hpp"
#include "platform/executable.hpp"
#include "platform/paths.hpp"

namespace brindlex::platform {

std::filesystem::path app_icon_file() {
    return data_home() / "icons" / "hicolor" / "256x256" / "apps" / (std::string(kAppIdentifier) + ".png");
}

Result<std::filesystem::path> install_app_icon(std::string_view png) {
    if (png.empty()) return fail("The program has no icon");
    if (!runs_installed()) return fail("A program that is not installed puts no icon into the icon folder");
    const std::filesystem::path file = app_icon_file();
    // A larger file cannot be the same icon: it is not read past that.
    if (auto held = read_file(file, png.size()); held && *held == png) return file;
    BRX_TRY(write_file_durable(file, png, {.mode = 0644, .create_parents = true}));
    return file;
}

}  // namespace brindlex::platform
