// dialog.open's options as a page passes them.
#include "platform/page_dialog.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace brindlex::platform {
namespace {

// The result pairs the dialog options with the flag for choosing folders. A filter entry that is
// not an object, here "junk", is dropped and the rest kept, while an option of the wrong type
// fails the whole call.
TEST(PageDialogOptions, ReadsThePagesOptions) {
    auto parsed = page_dialog_options(Json::parse(R"({"title":"Upload","multiple":true,"directory":false,
        "filters":[{"name":"Combat logs","extensions":["txt"]},"junk"],"defaultPath":"/logs"})"));
    ASSERT_TRUE(parsed.has_value());
    const auto& [options, directory] = *parsed;
    EXPECT_EQ(options.title, "Upload");
    EXPECT_TRUE(options.multiple);
    EXPECT_FALSE(directory);
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].name, "Combat logs");
    EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"txt"});
    EXPECT_EQ(options.default_path, std::filesystem::path("/logs"));

    // "yes" is not converted to true; the error names the option.
    EXPECT_EQ(page_dialog_options(Json::parse(R"({"multiple":"yes"})")).error().message(),
              "dialog option `multiple` must be a boolean");
    // Options that are an array instead of an object are refused.
    EXPECT_FALSE(page_dialog_options(Json::array()).has_value());
}

// Only a leading "~/" is replaced by HOME. A lone "~", another user's "~other" and a tilde further
// inside the path stay as they are.
TEST(PageDialogOptions, AStartingPathBelowTheHomeFolderIsExpanded) {
    // HOME is set here so that the expected paths do not depend on who runs the test.
    test::ScopedEnv home("HOME", "/home/player");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs",
         "/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs"},
        {"~", "~"},
        {"~other/Logs", "~other/Logs"},
        {"/srv/~/Logs", "/srv/~/Logs"},
    };
    for (const auto& [given, expected] : cases) {
        auto parsed = page_dialog_options(Json{{"defaultPath", given}});
        ASSERT_TRUE(parsed.has_value()) << given;
        EXPECT_EQ(parsed->first.default_path, std::filesystem::path(expected)) << given;
    }
}

}  // namespace
}  // namespace brindlex::platform
