/*
 * Checks the application context from end to end: the declared window, the content security
 * policy, which window may call which operation, which addresses and files are allowed, the
 * updater's key and the icons, and then version parsing and ordering. Tests that need a valid
 * context get it from build(), which reports a failed build with its error text. Access rules and
 * version texts are tables fed to parameterized tests, so a new case is a new row. The scope
 * fixture sets XDG_DATA_HOME before the test body builds its context, because the allowed folders
 * lie under it.
 */
#include "platform/app_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "support/scoped_env.hpp"

namespace brindlex::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Only the text matters, as no test here connects to it; it must reappear unchanged in img-src and
// media-src of the policy below.
constexpr const char* kAssetOrigin = "http://127.0.0.1:41234";

AppContext build() {
    auto ctx = build_app_context(embedded_page_table(), kAssetOrigin);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that has a result. The error is read only when there is one.
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().full());
    return std::move(ctx).value();
}

TEST(AppContext, IdentityAndTheDeclaredOverlayWindow) {
    const AppContext ctx = build();
    EXPECT_EQ(ctx.identity.product_name, "Brindlex");
    EXPECT_EQ(ctx.identity.version, (SemVer{2, 6, 3, "", ""}));
    EXPECT_EQ(ctx.identity.version.text(), "2.6.3");
    EXPECT_EQ(ctx.identity.description, "Real-time WoW combat log analysis for Brindlex");
    EXPECT_EQ(ctx.identity.identifier, "com.brindlex.desktop");
    // Compares addresses: the context must point at the shared table itself, not at a copy.
    EXPECT_EQ(ctx.pages, &embedded_page_table());

    // Stops here when the list is empty, since windows[0] would then read out of bounds.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowSpec& w = ctx.windows[0];
    EXPECT_EQ(w.label, "overlay");
    // Held without a leading slash, while the table's keys have one, so the lookup at the end of
    // this test asks for "/overlay.html".
    EXPECT_EQ(w.url, "overlay.html");
    EXPECT_EQ(w.title, "Brindlex");
    EXPECT_EQ(w.x, 20);
    EXPECT_EQ(w.y, 20);
    EXPECT_EQ(w.width, 390);
    EXPECT_EQ(w.height, 64);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.shadow);
    EXPECT_FALSE(w.drag_drop_enabled);
    EXPECT_TRUE(w.accept_first_mouse);
    EXPECT_TRUE(w.focus);
    EXPECT_TRUE(w.focusable);
    EXPECT_FALSE(w.center);
    EXPECT_FALSE(w.min_width.has_value()) << "the overlay declares no minimum size";
    EXPECT_FALSE(w.min_height.has_value());
    // The page it loads is in the table.
    EXPECT_TRUE(ctx.pages->contains("/" + w.url));
}

TEST(AppContext, ContentSecurityPolicyText) {
    // Compared as one exact text, so the order of directives and sources and the separators count
    // too; a host added to the policy must be added here.
    EXPECT_EQ(build().csp.text(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: asset: http://127.0.0.1:41234 https://img.brindlex.example "
              "https://img.dev.brindlex.example; "
              "media-src 'self' asset: http://127.0.0.1:41234; "
              "connect-src 'self' https://brindlex.example https://dev.brindlex.example https://*.brindlex.example "
              "https://*.cdn.brindlex.example");
}

TEST(AppContext, LocalAssetOriginMustNotBreakThePolicy) {
    // Each text would end its own source and begin something else: ";" starts a new directive, a
    // space a new source, "," a new policy, and a line break ends a header line. The builder must
    // refuse them, not return a context with altered text.
    for (const char* bad : {"http://127.0.0.1:1; script-src *", "http://127.0.0.1:1 'unsafe-eval'",
                            "http://a,b", "http://127.0.0.1:1\n"}) {
        EXPECT_FALSE(build_app_context(embedded_page_table(), bad)) << bad;
    }
    // Without an asset server the local asset host is left out.
    const auto ctx = build_app_context(embedded_page_table(), "");
    ASSERT_TRUE(ctx);
    // The exact list also rules out an empty source left behind at the end. The directive itself
    // has to stay, as the result of find is dereferenced.
    EXPECT_EQ(ctx->csp.find("media-src")->sources, (std::vector<std::string>{"'self'", "asset:"}));
}

// One row: an operation, the label of the window that calls it, and the expected answer. The
// operation is a view, so a row must name text that outlives the tests, as a literal does.
struct AclCase {
    std::string_view operation;
    const char* window;
    bool allowed;
};

class Acl : public testing::TestWithParam<AclCase> {};

TEST_P(Acl, GrantsFollowTheCallingWindow) {
    // Built once and shared by the rows that run in this process; being const, it carries nothing
    // from one row to the next.
    static const AppContext ctx = build();
    const auto& c = GetParam();
    EXPECT_EQ(ctx.acl.allows(c.operation, c.window), c.allowed) << c.operation << " from " << c.window;
    // allows and check must give the same answer; check adds the message the caller sees. That
    // message names the operation but not the window, as in "Command plugin:fs|read_file not
    // allowed by ACL".
    const Status status = ctx.acl.check(c.operation, c.window);
    EXPECT_EQ(status.has_value(), c.allowed);
    if (!c.allowed) {
        EXPECT_EQ(status.error().message(), fmt::format("Command {} not allowed by ACL", c.operation));
    }
}

// The window decides as much as the operation: kWindowSetSize is refused from "replay" and allowed
// from "overlay", and kEventListen, allowed from "replay", is refused from "somewhere". A label
// that differs only in case, "Overlay", counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    Operations, Acl,
    testing::Values(
        // the replay window: core defaults only
        AclCase{ops::kWindowSetSize, "replay", false}, AclCase{ops::kWindowClose, "replay", false},
        AclCase{ops::kWindowShow, "replay", false}, AclCase{ops::kWindowStartDragging, "replay", false},
        AclCase{ops::kClipboardWriteText, "replay", false}, AclCase{ops::kOpenerOpenUrl, "replay", false},
        AclCase{ops::kDialogOpen, "replay", false}, AclCase{ops::kProcessRestart, "replay", false},
        AclCase{ops::kShellOpen, "replay", false}, AclCase{ops::kEventListen, "replay", true},
        AclCase{ops::kEventUnlisten, "replay", true}, AclCase{ops::kWindowIsVisible, "replay", true},
        AclCase{ops::kAppVersion, "replay", true}, AclCase{ops::kWindowSetOpacity, "replay", false},
        // the main capability's windows
        AclCase{ops::kWindowSetSize, "overlay", true}, AclCase{ops::kWindowClose, "overlay", true},
        AclCase{ops::kWindowSetFocusable, "overlay", true}, AclCase{ops::kWindowStartDragging, "overlay", true},
        AclCase{ops::kOpenerOpenUrl, "overlay", true}, AclCase{ops::kAppVersion, "settings", true},
        AclCase{ops::kWindowClose, "update", true}, AclCase{ops::kProcessRestart, "update", true},
        AclCase{ops::kDialogOpen, "upload", true}, AclCase{ops::kShellOpen, "upload", true},
        AclCase{ops::kClipboardWriteText, "settings", true}, AclCase{ops::kWindowSetOpacity, "overlay", true},
        // unknown windows and operations
        AclCase{ops::kEventListen, "somewhere", false}, AclCase{ops::kWindowShow, "Overlay", false},
        AclCase{"plugin:fs|read_file", "overlay", false}, AclCase{"plugin:window|set_position", "overlay", false},
        AclCase{"get_settings", "overlay", false}));

TEST(AppContext, TheProgramsOwnCommandsAreNotInTheCapabilityTable) {
    const AppContext ctx = build();
    const auto operations = ctx.acl.operations();
    // Ties the table to kShellOperations by size, so an operation added to only one of them fails
    // here.
    EXPECT_EQ(operations.size(), kShellOperations.size());
    for (const auto& name : operations) EXPECT_TRUE(name.starts_with("plugin:")) << name;
    for (const char* command : {"set_coach_focus", "get_settings", "show_overlay_passive"}) {
        EXPECT_TRUE(ctx.acl.grants(command).empty()) << command;
    }
    // Core defaults are granted twice, once per capability.
    const auto listen = ctx.acl.grants(ops::kEventListen);
    // The order is part of the check: "main" comes first, then "replay". Stopping on another size
    // keeps the two indexes below in range.
    ASSERT_EQ(listen.size(), 2u);
    EXPECT_EQ(listen[0].capability, "main");
    EXPECT_EQ(listen[1].capability, "replay");
    EXPECT_EQ(listen[1].windows, (std::vector<std::string>{"replay"}));
}

TEST(AppContext, OpenerAndShellOpenScopes) {
    const AppContext ctx = build();
    for (const char* url : {"mailto:support@brindlex.example", "tel:+15551234", "http://example.org/a",
                            "https://brindlex.example/reports/1"}) {
        EXPECT_TRUE(ctx.opener_scope.allows(url)) << url;
    }
    // The match is exact from the first character: upper case "HTTPS" and a leading space are
    // refused, and "https:/x" lacks the second slash.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "https:/x",
                            "HTTPS://example.org", " https://example.org", ""}) {
        EXPECT_FALSE(ctx.opener_scope.allows(url)) << url;
    }
    for (const char* url : {"https://brindlex.example", "http://x.y", "mailto:a@b", "tel:123"}) {
        EXPECT_TRUE(shell_open_allows(url)) << url;
    }
    for (const char* url : {"https://", "https://-x", "file:///etc", "smb://host/share", "mailto:", "xhttps://a.b"}) {
        EXPECT_FALSE(shell_open_allows(url)) << url;
    }
}

class AppContextScopes : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs going on at the same time apart: process 4242 gets
        // "brindlex-appctx-4242-x*y". A "*" is an ordinary character in a Linux file name.
        root_ = fs::temp_directory_path() / ("brindlex-appctx-" + std::to_string(::getpid()) + "-x*y");
        fs::create_directories(root_);
        // Has to happen before the test body calls build(), or the scopes would cover the user's
        // real data folder.
        env_.emplace("XDG_DATA_HOME", root_.string());
    }
    void TearDown() override {
        env_.reset();
        fs::remove_all(root_);
    }
    fs::path root_;
    // Optional because its value is known only in SetUp, and so that TearDown can end it before
    // the folder is removed.
    std::optional<ScopedEnv> env_;
};

TEST_F(AppContextScopes, AssetScopeAllowsTheRecordingsAndVideoFoldersOnly) {
    const AppContext ctx = build();
    const fs::path recordings = root_ / "Brindlex" / "recordings";
    // The test creates none of the files it names; the scope has to answer for paths that do not
    // exist.
    EXPECT_TRUE(ctx.asset_scope.allows(recordings / "rec-1" / "segment-0001.mp4"));
    EXPECT_TRUE(ctx.asset_scope.allows(recordings / "thumb.jpg"));
    EXPECT_TRUE(ctx.asset_scope.allows(root_ / "Brindlex" / "videos" / "segment-1750000000000-000001.mp4"));
    EXPECT_TRUE(ctx.asset_scope.allows(root_ / "Brindlex" / "videos" / "ring" / "segment.mp4"));
    // As text this begins with the allowed videos folder, but it resolves to Brindlex/logs/a.log,
    // so comparing beginnings alone would let it through.
    EXPECT_FALSE(ctx.asset_scope.allows(root_ / "Brindlex" / "videos" / ".." / "logs" / "a.log"));
    EXPECT_FALSE(ctx.asset_scope.allows(recordings / ".." / "brindlex-desktop.log"));
    EXPECT_FALSE(ctx.asset_scope.allows(root_ / "Brindlex" / "logs" / "brindlex-desktop.log"));
    EXPECT_FALSE(ctx.asset_scope.allows(fs::temp_directory_path() / "brindlex-capture1" / "clip.mp4"));
    // A relative path is refused even though its folder names are the right ones.
    EXPECT_FALSE(ctx.asset_scope.allows("Brindlex/recordings/a.mp4"));
    // The data folder's name holds a "*": it is matched as written, not as a pattern.
    const fs::path lookalike = root_.parent_path() / ("brindlex-appctx-" + std::to_string(::getpid()) + "-xZZy");
    // Read as a pattern, "x*y" would match "xZZy" and this path would be allowed.
    EXPECT_FALSE(ctx.asset_scope.allows(lookalike / "Brindlex" / "recordings" / "a.mp4"));

    EXPECT_TRUE(ctx.file_scope.allows(app_data_dir() / "brindlex-settings.json"));
    // The two scopes are separate: the recordings folder is open to asset_scope and closed to
    // file_scope.
    EXPECT_FALSE(ctx.file_scope.allows(recordings / "a.mp4"));
}

TEST(AppContext, UpdaterSettingsAndIcons) {
    const AppContext ctx = build();
    EXPECT_EQ(ctx.updater.endpoints,
              (std::vector<std::string>{"https://download.brindlex.example/desktop/linux/latest.json"}));
    // Must hold before decoding, which reads a fixed 152 characters. They give 152 / 4 * 3 = 114
    // bytes, so the buffer has room.
    ASSERT_EQ(ctx.updater.pubkey.size(), 152u);
    unsigned char decoded[152];
    const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(ctx.updater.pubkey.data()), 152);
    // EVP_DecodeBlock returns -1 for malformed input, which would become a huge length in the cast
    // below.
    ASSERT_GT(n, 0);
    // The decoder counts padding as zero bytes, so the length can be up to two too large until the
    // loop below trims it.
    std::string text(reinterpret_cast<char*>(decoded), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\0') text.pop_back();  // base64 padding
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
    // Takes the second line, without its line break. If no further break follows, find gives npos
    // and substr stops at the end of the text.
    const std::string key_line = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
    // 56 characters are 42 bytes: 2 for "Ed", 8 for the key id and 32 for the key.
    EXPECT_EQ(key_line.size(), 56u);  // base64 of "Ed", the key id and the Ed25519 key
    // "Ed" is 0x45 0x64; its first twelve bits are 17 and 22 in base64, which are "R" and "W".
    EXPECT_TRUE(key_line.starts_with("RW"));

    EXPECT_EQ(ctx.default_window_icon.width, 256u);
    EXPECT_EQ(ctx.default_window_icon.height, 256u);
    // The icon must equal the embedded logo, so a logo of another size also changes the two
    // expectations above.
    EXPECT_EQ(ctx.default_window_icon.png, *embedded_page_table().get("/logo.png"));
    EXPECT_EQ(ctx.bundle_icons.size(), 4u);
}

// An empty `parsed` means that the text must be refused.
struct SemVerCase {
    const char* text;
    std::optional<SemVer> parsed;
};

class SemVerParse : public testing::TestWithParam<SemVerCase> {};

TEST_P(SemVerParse, ParsesOrRefuses) {
    const auto& c = GetParam();
    EXPECT_EQ(SemVer::parse(c.text), c.parsed) << c.text;
    if (c.parsed) {
        // Accepted texts must also survive the way back, so pre-release and build have to be kept
        // as written.
        EXPECT_EQ(c.parsed->text(), c.text);
    }
}

// Refused rows cover a missing or extra number, a leading zero, an empty pre-release part
// ("1.2.3-", "a..b") and a prefix. The last one has 20 digits and exceeds the largest 64-bit
// number, 18446744073709551615, so it must fail and not wrap round.
INSTANTIATE_TEST_SUITE_P(
    Texts, SemVerParse,
    testing::Values(SemVerCase{"2.6.3", SemVer{2, 6, 3, "", ""}}, SemVerCase{"0.0.0", SemVer{0, 0, 0, "", ""}},
                    SemVerCase{"10.20.30-beta.1+build.5", SemVer{10, 20, 30, "beta.1", "build.5"}},
                    SemVerCase{"1.2", std::nullopt}, SemVerCase{"1.2.3.4", std::nullopt},
                    SemVerCase{"01.2.3", std::nullopt}, SemVerCase{"1.2.3-", std::nullopt},
                    SemVerCase{"1.2.3-a..b", std::nullopt}, SemVerCase{"v1.2.3", std::nullopt},
                    SemVerCase{"1.2.x", std::nullopt}, SemVerCase{"", std::nullopt},
                    SemVerCase{"99999999999999999999.0.0", std::nullopt}));

// The neighbours cover the rules one at a time: a longer pre-release is above its own beginning
// (alpha, alpha.1), a number is below a word (alpha.1, alpha.beta), numbers compare by value
// (beta.2, beta.11), and a pre-release is below its release (rc.1, 1.0.0). Compared as text,
// 10.0.0 would come before 2.6.4.
TEST(SemVerPrecedence, OrdersAsSemanticVersioningDoes) {
    // Each version is below the next one.
    const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                               "1.0.1",            "1.1.0",         "1.10.0",           "2.6.3",
                               "2.6.4-rc.1",       "2.6.4",         "10.0.0"};
    // The 15 versions make 14 neighbouring pairs, and the bound keeps i + 1 inside the array.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto lower = SemVer::parse(ascending[i]);
        const auto higher = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i];
        EXPECT_LT(lower->compare_precedence(*higher), 0) << ascending[i] << " < " << ascending[i + 1];
        // Asked in both directions, so a comparison that gives the same sign whatever the order
        // cannot pass.
        EXPECT_GT(higher->compare_precedence(*lower), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // The build is not part of the order.
    EXPECT_EQ(SemVer::parse("2.6.3+linux")->compare_precedence(*SemVer::parse("2.6.3")), 0);
}

}  // namespace
}  // namespace brindlex::platform
