// The tray icon as the AppIndicator (StatusNotifierItem) shows it, kept as a
// plain model so that its rules are testable without a display:
// - the menu is the tray: every item of the TrayMenu becomes a menu row;
// - the tooltip text goes to the indicator's title, the tray's title to the
//   label beside the icon;
// - the left-click action is offered as the indicator's secondary
//   activation (middle click) and reaches the icon handler as LeftUp.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace brindlex::platform {

class TrayModel {
public:
    explicit TrayModel(TraySpec spec) : spec_(std::move(spec)) {}

    const TraySpec& spec() const { return spec_; }
    const std::string& id() const { return spec_.id; }

    void set_menu(TrayMenu menu) { spec_.menu = std::move(menu); }
    void set_tooltip(std::string tooltip) { spec_.tooltip = std::move(tooltip); }

    // What the indicator shows.
    const std::string& indicator_title() const { return spec_.tooltip; }
    const std::string& indicator_label() const { return spec_.title; }
    const TrayMenu& menu_rows() const { return spec_.menu; }

    // The id a menu row delivers when chosen; none for separators, disabled
    // rows and rows that are not in the menu.
    std::optional<std::string> activate_row(std::size_t index) const;
    // The icon event that the indicator's secondary activation stands for.
    static constexpr TrayIconEvent kSecondaryActivation = TrayIconEvent::LeftUp;

private:
    TraySpec spec_;
};

}  // namespace brindlex::platform
