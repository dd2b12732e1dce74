// The upload address and header rules of a pull's upload.
#include <gtest/gtest.h>

#include <string>

#include "forever_live/upload_address.hpp"

using namespace brindlex;
using namespace brindlex::forever_live;

namespace {

constexpr std::string_view kUploadAddressSession = "0123456789abcdef0123456789abcdef";

std::string address(std::string_view origin, std::string_view index = "001", std::string_view segment = "abc_D-1") {
    return fmt::format("{}/live/{}/{}/{}.log.gz", origin, segment, kUploadAddressSession, index);
}

}  // namespace

TEST(UploadAddress, TheRulesOfAnUploadAddress) {
    const std::string host = "https://live-upload.brindlex.example";
    const std::string long_query = address(host) + "?q=" + std::string(4096, 'x');
    struct Case {
        std::string url;
        std::uint32_t index;
        bool allowed;
        bool local = false;
    };
    const Case cases[] = {
        {address(host), 1, true},
        {address(host, "1"), 1, false},  // the index has at least three digits
        {address(host, "001") + "?X-Amz-Signature=abc&x=1", 1, true},
        {address(host, "1234"), 1234, true},
        {address(host, "0001"), 1, false},
        {address("https://live-upload-eu.brindlex.example"), 1, true},
        {address("https://LIVE-UPLOAD.Brindlex.example"), 1, true},
        {address("https://live-upload.brindlex.example:443"), 1, true},  // the default port is no port
        {address("https://live-upload.brindlex.example:0443"), 1, true},
        {address("https://live-upload.brindlex.example:8443"), 1, false},
        {address("https://live-upload.brindlex.example:8443"), 1, true, true},
        {address("http://live-upload.brindlex.example"), 1, false},
        {address("http://live-upload.brindlex.example:8080"), 1, true, true},
        {address("ftp://live-upload.brindlex.example"), 1, false, true},
        {address("https://evil.example"), 1, false},
        {address("https://live-upload.brindlex.example.evil.example"), 1, false},
        {address("https://user:pw@live-upload.brindlex.example"), 1, false},
        {address("https://evil.example@live-upload.brindlex.example"), 1, false},
        {address("https://live-upload.brindlex.example:443@evil.example"), 1, false},
        {address(host) + "#part", 1, false},
        {address(host) + "#", 1, false},
        {host + "\\live\\abc\\" + std::string(kUploadAddressSession) + "\\001.log.gz", 1, false},  // libcurl reads another host
        {"https:\\\\live-upload.brindlex.example/live/abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {address("https://live-upload.brindlex%2Eexample"), 1, true},  // both read the decoded host
        {address(host, "001", std::string(64, 'a')), 1, true},
        {address(host, "001", std::string(65, 'a')), 1, false},
        {address(host, "001", ""), 1, false},
        {address(host, "001", "a.b"), 1, false},
        // The path as written is the path sent: nothing is resolved.
        {host + "/live/x/../abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {host + "/live/./abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {host + "/evil/%2e%2e/live/abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {host + "/live/abc/%2E%2E/abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {host + "/live/abc%2f" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {host + "/live/ab%63/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        // No control byte, space or other byte outside printable ASCII.
        {host + "/live/other-object" + std::string(1, '\0') + "/../abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1,
         false},
        {address(host) + "?a=1" + std::string(1, '\0') + "&b=2", 1, false},
        {address(host) + "?a=1\tb", 1, false},
        {"https://live-upload.brindlex.example/live/ab\nc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {address(host) + "?a= b", 1, false},
        {address(host) + "?a=\x7f", 1, false},
        {address(host) + "?a=\xc3\xa9", 1, false},
        {" " + address(host), 1, false},
        {fmt::format("{}/live/abc/{}/001.log.gz", host, "0123456789abcdef0123456789abcdee"), 1, false},
        {host + "/live/abc/" + std::string(kUploadAddressSession) + "/001.log", 1, false},
        {long_query, 1, false},
        {"live-upload.brindlex.example/live/abc/" + std::string(kUploadAddressSession) + "/001.log.gz", 1, false},
        {"", 1, false},
    };
    ForeverLiveConfig production = forever_live_endpoints();
    ForeverLiveConfig local = production;
    local.local = true;
    for (const auto& c : cases) {
        EXPECT_EQ(upload_address_allowed(c.url, c.local ? local : production, kUploadAddressSession, c.index), c.allowed)
            << c.url.substr(0, 200) << (c.local ? " (local)" : "");
    }

    // Loopback addresses, as the standard reads them.
    local.upload_hosts = {"127.0.0.1", "localhost"};
    EXPECT_TRUE(upload_address_allowed(address("http://127.0.0.1:8080"), local, kUploadAddressSession, 1));
    EXPECT_TRUE(upload_address_allowed(address("http://localhost:8080"), local, kUploadAddressSession, 1));
    EXPECT_FALSE(upload_address_allowed(address("http://127.0.0.2:8080"), local, kUploadAddressSession, 1));
    EXPECT_FALSE(upload_address_allowed(address("http://[::1]:8080"), local, kUploadAddressSession, 1));
}

TEST(UploadAddress, TheHeadersOfAnUpload) {
    struct Case {
        std::string json;  // the `headers` member; empty: absent
        std::optional<HttpHeaders> expected;
    };
    const std::string at_limit = "\"" + std::string(1024, 'v') + "\"";
    const std::string over_limit = "\"" + std::string(1025, 'v') + "\"";
    const Case cases[] = {
        {"", HttpHeaders{}},
        {"null", HttpHeaders{}},
        {"{}", HttpHeaders{}},
        {R"({"Content-Type": "application/gzip", "CONTENT-ENCODING": "gzip"})",
         HttpHeaders{{"content-type", "application/gzip"}, {"content-encoding", "gzip"}}},
        {R"({"cOnTeNt-TyPe": "a", "Host": "evil.example", "Content-Length": "1", "Cookie": 5})",
         HttpHeaders{{"content-type", "a"}}},
        {R"({"Authorization": "Bearer x"})", std::nullopt},
        {R"({"If-None-Match": "*"})", HttpHeaders{{"if-none-match", "*"}}},
        {R"({"if-none-match": "abc"})", std::nullopt},
        {R"({"X-Amz-Meta-Pull": "7", "x-amz-acl": "private"})", HttpHeaders{{"x-amz-meta-pull", "7"}, {"x-amz-acl", "private"}}},
        {R"({"x-amz-": "v"})", std::nullopt},
        {"{\"x-amz-" + std::string(48, 'a') + "\": \"v\"}", HttpHeaders{{"x-amz-" + std::string(48, 'a'), "v"}}},
        {"{\"x-amz-" + std::string(49, 'a') + "\": \"v\"}", std::nullopt},
        {R"({"x-amz-a_b": "v"})", std::nullopt},
        {R"({"content-type": 5})", std::nullopt},
        {"{\"content-type\": " + at_limit + "}", HttpHeaders{{"content-type", std::string(1024, 'v')}}},
        {"{\"content-type\": " + over_limit + "}", std::nullopt},
        {R"({"content-type": "a\r\nb"})", std::nullopt},
        {R"({"content-type": "caf\u00e9"})", std::nullopt},
        {R"("text")", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<Json> value;
        if (!c.json.empty()) value = parse_json_strict(c.json).value();
        EXPECT_EQ(accepted_upload_headers(value ? &*value : nullptr), c.expected) << c.json.substr(0, 80);
    }
}
