/*
 * Looks up a chosen row's id in the current tray menu.
 */
#include "platform/gtk_tray_model.hpp"

namespace brindlex::platform {

std::optional<std::string> TrayModel::activate_row(std::size_t index) const {
    // An index taken before set_menu can lie past a shorter new menu.
    if (index >= spec_.menu.size()) return std::nullopt;
    const TrayMenuItem& item = spec_.menu[index];
    if (item.kind != TrayMenuItem::Kind::Item || !item.enabled) return std::nullopt;
    return item.id;
}

}  // namespace brindlex::platform
