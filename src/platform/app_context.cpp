#include "platform/app_context.hpp"

namespace brindlex::platform {

std::optional<SemVer> SemVer::parse(std::string_view) { return std::nullopt; }
std::string SemVer::text() const { return {}; }
AclTable::AclTable(const std::vector<Capability>&) {}
bool AclTable::allows(std::string_view, std::string_view) const { return false; }
Status AclTable::check(std::string_view operation, std::string_view) const {
    return failf("Command {} not allowed by ACL", operation);
}
std::vector<Grant> AclTable::grants(std::string_view) const { return {}; }
std::vector<std::string> AclTable::operations() const { return {}; }
bool PathScope::allows(const std::filesystem::path&) const { return false; }
bool OpenerScope::allows(std::string_view) const { return false; }
bool shell_open_allows(std::string_view) { return false; }
Result<AppContext> build_app_context(const PageTable& pages, std::string local_asset_origin) {
    AppContext ctx;
    ctx.pages = &pages;
    ctx.local_asset_origin = std::move(local_asset_origin);
    return ctx;
}

}  // namespace brindlex::platform
