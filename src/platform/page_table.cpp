#include "platform/page_table.hpp"

namespace brindlex::platform {

PageTable::PageTable(PageTableData data) : data_(data) {
    for (std::size_t i = 0; i < data_.files.size(); ++i) files_.emplace(data_.files[i].key, i);
    for (std::size_t i = 0; i < data_.page_hashes.size(); ++i) pages_.emplace(data_.page_hashes[i].key, i);
}
std::optional<std::string> PageTable::get(std::string_view) const { return std::nullopt; }
bool PageTable::contains(std::string_view key) const { return files_.contains(key); }
std::vector<std::string> PageTable::keys() const { return {}; }
std::vector<CspHash> PageTable::page_hashes(std::string_view) const { return {}; }
std::string ContentSecurityPolicy::text() const { return {}; }
const CspDirective* ContentSecurityPolicy::find(std::string_view) const { return nullptr; }
CspDirective* ContentSecurityPolicy::find(std::string_view) { return nullptr; }
const std::string* PageResponse::header(std::string_view) const { return nullptr; }
PageResponse answer_page_request(const PageTable&, std::string_view, const ContentSecurityPolicy&) {
    return PageResponse{404, {}, {}, {}, {}};
}
ContentSecurityPolicy extend_policy(const ContentSecurityPolicy& configured, const std::vector<CspHash>&,
                                    const std::vector<std::uint64_t>&) {
    return configured;
}
std::string_view page_mime_type(std::string_view, std::string_view) { return "application/octet-stream"; }

}  // namespace brindlex::platform
