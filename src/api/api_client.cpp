#include "api/api_client.hpp"

#include <cstdlib>

#include "core/hosts.hpp"

namespace brindlex::api {

Result<ApiHttpClients> build_api_http_clients() {
    using std::chrono::seconds;
    struct Spec {
        seconds total;
        const char* fatal;
        std::shared_ptr<HttpClient> ApiHttpClients::*slot;
    };
    const Spec specs[] = {
        {seconds{30}, "Failed to build HTTP client", &ApiHttpClients::default_client},
        {seconds{90}, "Failed to build analysis HTTP client", &ApiHttpClients::analysis_client},
        {seconds{600}, "Failed to build upload HTTP client", &ApiHttpClients::upload_client},
    };
    ApiHttpClients clients;
    for (const auto& spec : specs) {
        HttpClientOptions options;
        options.total_timeout = spec.total;
        options.connect_timeout = seconds{10};
        auto client = HttpClient::build(options);
        if (!client) return unexpected(std::move(client).error().context(spec.fatal));
        clients.*spec.slot = std::move(client).value();
    }
    return clients;
}

std::string api_base_url() {
    const char* v = std::getenv("BRINDLEX_API_BASE_URL");
    if (v != nullptr && *v != '\0') return v;
    return std::string(hosts::kApi);
}

}  // namespace brindlex::api
