#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "support/scoped_env.hpp"

using namespace brindlex;
using namespace std::chrono_literals;

TEST(ApiBaseUrl, ComesFromTheEnvironmentWhenSet) {
    {
        test::ScopedEnv env("BRINDLEX_API_BASE_URL", std::string("http://127.0.0.1:9"));
        EXPECT_EQ(api::api_base_url(), "http://127.0.0.1:9");
    }
    test::ScopedEnv unset("BRINDLEX_API_BASE_URL", std::nullopt);
    EXPECT_EQ(api::api_base_url(), "https://api.brindlex.example");
}
