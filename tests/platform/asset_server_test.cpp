// The loopback asset server over real HTTP, on real temporary folders.
#include "platform/asset_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/log.hpp"

namespace brindlex::platform {
namespace {

namespace fs = std::filesystem;

// The letter depends only on the offset: byte 10 is 'k', and byte 500 is 'g' because 500 % 26 is
// 6. A slice served from a slightly wrong offset therefore differs from the expected one, which a
// file of equal bytes would hide.
std::string pattern_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// Parent folders are made first because std::ofstream does not create them. The temporary stream
// is closed at the end of its statement, so the bytes are in the file before a request can ask for
// it.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own folder tree and its own running server. dir_ is declared first and so
// destroyed last, after server_ has given up its reference.
class AssetServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        allowed_ = root_ / "data" / "Brindlex" / "recordings";
        // The space in the name means the path must be percent-encoded to travel in a request
        // line.
        write(allowed_ / "pull-1" / "segment 0.webm", video_);
        write(allowed_ / "pull-1" / "thumb.jpg", "jpeg");
        write(root_ / "outside" / "secret.txt", "secret");
        // Both links lie inside the allowed folder by name but lead outside it, so only a check of
        // the resolved path can refuse them.
        fs::create_symlink(root_ / "outside" / "secret.txt", allowed_ / "escape.webm");
        fs::create_symlink(root_ / "outside", allowed_ / "escape-dir");
        // A FIFO that nobody writes to: opening it to read would wait forever.
        ASSERT_EQ(::mkfifo((allowed_ / "pull-1" / "pipe.webm").c_str(), 0600), 0);
        // The logger is installed before the server starts, and writes below root_, where
        // log_text() looks for the refusals.
        log::LoggerOptions logger;
        logger.filter = "warn";
        logger.style = "never";
        logger.folder = root_ / "logs";
        log::install_logger(logger);

        auto started = AssetServer::start();
        ASSERT_TRUE(started) << started.error().full();
        server_ = std::move(started).value();
        // The pattern covers what lies below allowed_. A server without this call answers 403, as
        // NothingIsServedBeforeTheScopeIsSet checks.
        server_->set_scope(PathScope({allowed_.string() + "/**"}));
    }
    // TearDown runs before the members are destroyed, so root_ still exists when the logger is
    // replaced.
    void TearDown() override { log::install_logger({.filter = "off", .style = "never", .folder = root_ / "logs"}); }

    // The target is the path part only, starting with a slash. A request that gets no answer gives
    // a false result, so tests assert it before they read the status.
    httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", server_->port());
        return client.Get(target.c_str(), headers);
    }
    // The whole absolute path becomes one segment, with its slashes encoded: /tmp/x turns into
    // /<token>/%2Ftmp%2Fx. It takes any path, so tests can also ask for files outside the scope.
    std::string target_for(const fs::path& path) const {
        return "/" + server_->token() + "/" + url_encode_path_segment(path.string());
    }
    // The file is read anew on each call; a log that cannot be read counts as empty.
    std::string log_text() const { return read_file(root_ / "logs" / "brindlex-desktop.log").value_or(""); }

    TempDir dir_{"brindlex-assets"};
    fs::path root_;
    fs::path allowed_;
    const std::string video_ = pattern_bytes(1000);
    std::shared_ptr<AssetServer> server_;
};

TEST_F(AssetServerTest, ServesAnAllowedFileThroughItsConvertedAddress) {
    const std::string url = server_->url_for(allowed_ / "pull-1" / "segment 0.webm");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The %2F is the encoded first slash of the absolute path.
    EXPECT_EQ(url.rfind(server_->origin() + "/" + server_->token() + "/%2F", 0), 0u) << url;
    EXPECT_EQ(server_->origin(), fmt::format("http://127.0.0.1:{}", server_->port()));

    auto res = get(url.substr(server_->origin().size()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, video_);
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/webm");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "brindlex://localhost");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
}

// A path outside the scope gets 403 even when nothing exists there, so the answer does not tell
// whether such a file exists. 404 is kept for paths inside the scope that are not regular files.
TEST_F(AssetServerTest, PathRules) {
    struct Case {
        std::string name;
        fs::path path;
        int status;
        std::string logged;  // expected log text, empty for none
    };
    // In the dot-dot case the three steps undo recordings, Brindlex and data, which leads to
    // root_/outside/secret.txt although the text of the path begins with the allowed folder.
    const std::vector<Case> cases = {
        {"image", allowed_ / "pull-1" / "thumb.jpg", 200, ""},
        {"missing inside", allowed_ / "pull-1" / "gone.webm", 404, "File does not exist at path: "},
        {"folder inside", allowed_ / "pull-1", 404, "File does not exist at path: "},
        {"fifo inside", allowed_ / "pull-1" / "pipe.webm", 404, "File does not exist at path: "},
        {"outside", root_ / "outside" / "secret.txt", 403, "asset protocol not configured to allow the path: "},
        {"missing outside", root_ / "outside" / "nothing.webm", 403, "asset protocol not configured to allow the path: "},
        {"symlinked file out", allowed_ / "escape.webm", 403, "asset protocol not configured to allow the path: "},
        {"symlinked folder out", allowed_ / "escape-dir" / "secret.txt", 403, "asset protocol not configured to allow the path: "},
        {"dot-dot out", allowed_ / ".." / ".." / ".." / "outside" / "secret.txt", 403, "asset protocol not configured to allow the path: "},
    };
    for (const auto& c : cases) {
        auto res = get(target_for(c.path));
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        if (c.status != 200) {
            EXPECT_NE(res->body, "secret") << c.name;
        }
        if (!c.logged.empty()) {
            // The message must be followed directly by the path as it was requested, not by the
            // target of a link.
            EXPECT_NE(log_text().find(c.logged + c.path.string()), std::string::npos) << c.name << "\n" << log_text();
        }
    }
}

TEST_F(AssetServerTest, AllowedFolderReachedThroughASymlinkStillMatches) {
    // The allow list names the folder through a symlink; requests name the real path.
    fs::create_symlink(root_ / "data", root_ / "alias");
    // The pattern starts with root_/alias and the request with root_/data, so they match only if
    // the link in the pattern is resolved.
    server_->set_scope(PathScope({(root_ / "alias" / "Brindlex" / "recordings").string() + "/**"}));
    auto res = get(target_for(allowed_ / "pull-1" / "thumb.jpg"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "jpeg");
}

// The file is one that is served when asked for properly, so each refusal comes from the one thing
// changed: 404 for the token, 403 for the host, 405 for the method.
TEST_F(AssetServerTest, WrongTokenHostOrMethodIsRefused) {
    const fs::path file = allowed_ / "pull-1" / "thumb.jpg";
    auto wrong_token = get("/0123456789abcdef0123456789abcdef/" + url_encode_path_segment(file.string()));
    ASSERT_TRUE(wrong_token);
    EXPECT_EQ(wrong_token->status, 404);

    // Here the encoded path stands where the token belongs.
    auto no_token = get("/" + url_encode_path_segment(file.string()));
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 404);

    auto other_host = get(target_for(file), {{"Host", fmt::format("evil.example:{}", server_->port())}});
    ASSERT_TRUE(other_host);
    EXPECT_EQ(other_host->status, 403);
    EXPECT_NE(other_host->body, "jpeg");

    httplib::Client client("127.0.0.1", server_->port());
    auto post = client.Post(target_for(file).c_str(), "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// This second server runs beside the fixture's, with its own port and token. The token is right,
// so 403 rather than 404 shows that the unset scope refused the file.
TEST_F(AssetServerTest, NothingIsServedBeforeTheScopeIsSet) {
    auto fresh = AssetServer::start();
    ASSERT_TRUE(fresh);
    httplib::Client client("127.0.0.1", (*fresh)->port());
    auto res = client.Get(("/" + (*fresh)->token() + "/" +
                           url_encode_path_segment((allowed_ / "pull-1" / "thumb.jpg").string()))
                              .c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}

// The file has 1000 bytes and range ends are inclusive, so the last offset is 999. "-5" means the
// last five bytes, 1000 - 5 = 995 onwards; an end of 5000 is cut to 999; a start of 1000 or more
// gives 416 with only the size.
TEST_F(AssetServerTest, ByteRanges) {
    const std::string target = target_for(allowed_ / "pull-1" / "segment 0.webm");
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bytes=10-19", 206, "bytes 10-19/1000", video_.substr(10, 10)},
        {"bytes=500-", 206, "bytes 500-999/1000", video_.substr(500)},
        {"bytes=-5", 206, "bytes 995-999/1000", video_.substr(995)},
        {"bytes=990-5000", 206, "bytes 990-999/1000", video_.substr(990)},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=5000-6000", 416, "bytes */1000", ""},
    };
    for (const auto& c : cases) {
        auto res = get(target, {{"Range", c.range}});
        ASSERT_TRUE(res) << c.range;
        EXPECT_EQ(res->status, c.status) << c.range;
        EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(res->body, c.body) << c.range;
        // The 416 answers need this header too, or the page could not read them across origins.
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "brindlex://localhost") << c.range;
    }
}

TEST_F(AssetServerTest, SeveralRangesComeAsOneMultipartAnswer) {
    auto res = get(target_for(allowed_ / "pull-1" / "segment 0.webm"), {{"Range", "bytes=0-3, 100-104"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    const std::string type = res->get_header_value("Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    // The boundary is taken from the answer, since the test does not know it beforehand.
    const std::string boundary = type.substr(std::string("multipart/byteranges; boundary=").size());
    const std::string expected = "\r\n--" + boundary + "\r\nContent-Type: video/webm\r\nContent-Range: bytes 0-3/1000\r\n\r\n" +
                                 video_.substr(0, 4) + "\r\n--" + boundary +
                                 "\r\nContent-Type: video/webm\r\nContent-Range: bytes 100-104/1000\r\n\r\n" +
                                 video_.substr(100, 5) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(res->body, expected);
    // The length counts the boundaries and part headers, not just the 4 + 5 file bytes.
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(expected.size()));
}

// Content-Length gives the size a GET would send, although no body follows.
TEST_F(AssetServerTest, HeadAnswersTheHeadersWithoutABody) {
    httplib::Client client("127.0.0.1", server_->port());
    auto res = client.Head(target_for(allowed_ / "pull-1" / "segment 0.webm").c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Length"), "1000");
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/webm");
    EXPECT_TRUE(res->body.empty());
}

// The page's origin differs from the server's, so a browser may ask with OPTIONS before it sends a
// GET that carries a Range header.
TEST_F(AssetServerTest, CorsPreflightLetsThePageOriginReadRanges) {
    httplib::Client client("127.0.0.1", server_->port());
    auto res = client.Options(target_for(allowed_ / "pull-1" / "segment 0.webm").c_str(),
                              {{"Origin", "brindlex://localhost"},
                               {"Access-Control-Request-Method", "GET"},
                               {"Access-Control-Request-Headers", "range"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "brindlex://localhost");
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find("GET"), std::string::npos);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Range");
}

// The size is 100 throughout, so the last offset is 99. Malformed values such as "5-4" or another
// unit give Whole; well-formed ranges that all miss the file give Unsatisfiable; if at least one
// fits, the others are dropped, so "100-150, 5-6" leaves {5, 6}.
TEST(RangeHeaderTest, Parsing) {
    using K = RangeRequest::Kind;
    struct Case {
        std::string value;
        K kind;
        std::vector<ByteRange> ranges;
    };
    const std::vector<Case> cases = {
        {"bytes=0-0", K::Ranges, {{0, 0}}},
        {"Bytes=1-2, 4-", K::Ranges, {{1, 2}, {4, 99}}},
        {"bytes=-200", K::Ranges, {{0, 99}}},
        {"bytes=-0", K::Unsatisfiable, {}},
        {"bytes=100-", K::Unsatisfiable, {}},
        {"bytes=100-150, 5-6", K::Ranges, {{5, 6}}},
        {"bytes=5-4", K::Whole, {}},
        {"items=0-5", K::Whole, {}},
        {"bytes=x-5", K::Whole, {}},
        {"bytes=", K::Whole, {}},
    };
    for (const auto& c : cases) {
        const RangeRequest r = parse_range_header(c.value, 100);
        EXPECT_EQ(r.kind, c.kind) << c.value;
        EXPECT_EQ(r.ranges, c.ranges) << c.value;
    }
    // This makes 33 ranges, each satisfiable by itself, so it is their number alone that turns the
    // answer into Whole.
    std::string many = "bytes=0-0";
    for (int i = 1; i <= 32; ++i) many += fmt::format(",{}-{}", i, i);
    EXPECT_EQ(parse_range_header(many, 100).kind, K::Whole);
}

}  // namespace
}  // namespace brindlex::platform
