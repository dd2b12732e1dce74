/*
 * Puts a token into the sign-in state, hands it over, and checks that the API client and the
 * uploader both hold it until the logout command empties their slots.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/auth.hpp"
#include "upload/file_uploader.hpp"
#include "support/app_fixture.hpp"

using namespace brindlex;

// Start-up links the sign-in to the uploader, which lies above it.
TEST(SignInWiring, TokensReachTheUploaderAndLeaveItAtLogout) {
    test::AppFixture app;
    auto& state = app.state();
    {
        // The manager's lock ends with this block, before the logout command runs.
        auto manager = state.auth_manager->lock();
        manager->auth_state()->lock()->access_token = "wired-token";
        manager->hand_over_token();
    }
    EXPECT_EQ(*state.uploader->lock()->token_slot()->lock(), "wired-token");
    EXPECT_EQ(*state.api->lock()->access_token_slot()->lock(), "wired-token");

    auto answer = app.call("logout");
    ASSERT_TRUE(answer.has_value()) << answer.error().dump();
    EXPECT_FALSE(state.uploader->lock()->token_slot()->lock()->has_value());
    EXPECT_FALSE(state.api->lock()->access_token_slot()->lock()->has_value());

    auto auth_state = app.call("get_auth_state");
    ASSERT_TRUE(auth_state.has_value());
    // Logging out drops the tokens, but the device still has its id.
    EXPECT_EQ((*auth_state)["device_id"], "00000000-0000-4000-8000-000000000000");
}
