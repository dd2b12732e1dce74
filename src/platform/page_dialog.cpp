/*
 * Turns the JSON that a page sends into typed dialog options plus a folder flag. Wrongly typed
 * booleans are reported as errors, because they decide what kind of dialog opens, while unusable
 * titles, paths and filters are skipped and leave the defaults.
 */
#include "platform/page_dialog.hpp"

#include "core/xdg.hpp"

namespace brindlex::platform {

Result<std::pair<DialogOptions, bool>> page_dialog_options(const Json& options) {
    DialogOptions out;
    bool directory = false;
    if (!options.is_object()) return fail("dialog options must be an object");
    // Leaves the default in place when the key is absent or null. A value such as "yes" for
    // `multiple` gives an error that names the option.
    auto get_bool = [&](const char* key, bool& into) -> Status {
        if (!options.contains(key) || options[key].is_null()) return ok();
        if (!options[key].is_boolean()) return failf("dialog option `{}` must be a boolean", key);
        into = options[key].get<bool>();
        return ok();
    };
    BRX_TRY(get_bool("multiple", out.multiple));
    BRX_TRY(get_bool("directory", directory));
    if (options.contains("title") && options["title"].is_string()) out.title = options["title"].get<std::string>();
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        // Pages name folders below the home folder as "~/…"; nothing else expands that.
        out.default_path = expand_home(options["defaultPath"].get<std::string>());
    }
    if (options.contains("filters") && options["filters"].is_array()) {
        for (const auto& f : options["filters"]) {
            // One bad entry does not spoil the rest. {"name": "Images", "extensions": ["png", 5]}
            // becomes a filter named Images with just png, and an object without usable fields
            // still adds an empty filter.
            if (!f.is_object()) continue;
            FileFilter filter;
            if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
            if (f.contains("extensions") && f["extensions"].is_array()) {
                for (const auto& e : f["extensions"]) {
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
                }
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return std::make_pair(std::move(out), directory);
}

}  // namespace brindlex::platform
