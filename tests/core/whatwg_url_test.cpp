#include "core/whatwg_url.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(WhatwgUrl, ReadsAsTheStandardDoes) {
    const auto url = parse_whatwg_url(" \tHTTPS://Host.Example:443/a/./b/../c\\d?x=1#f\n");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "host.example");
    EXPECT_FALSE(url->port);
    EXPECT_EQ(url->path, "/a/c/d");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_TRUE(url->has_fragment);
    EXPECT_FALSE(url->has_credentials);
    EXPECT_EQ(parse_whatwg_url("http://0x7f.1/")->host, "127.0.0.1");
    EXPECT_EQ(parse_whatwg_url("http://2130706433/")->host, "127.0.0.1");
    EXPECT_EQ(parse_whatwg_url("http://h:8080")->port, 8080);
    EXPECT_EQ(parse_whatwg_url("http://h")->path, "/");
    EXPECT_EQ(parse_whatwg_url("http://h/a/..")->path, "/");
    EXPECT_TRUE(parse_whatwg_url("http://:pw@h/")->has_credentials);
    EXPECT_FALSE(parse_whatwg_url("http://@h/")->has_credentials);
    EXPECT_FALSE(parse_whatwg_url("http://256.1.1.1/"));
    EXPECT_FALSE(parse_whatwg_url("http://h:65536/"));
    EXPECT_FALSE(parse_whatwg_url("http://h:8x/"));
    EXPECT_FALSE(parse_whatwg_url("http:///"));
    EXPECT_FALSE(parse_whatwg_url("http://h^st/"));
    EXPECT_FALSE(parse_whatwg_url("http://caf\xC3\xA9.example/"));
    EXPECT_FALSE(parse_whatwg_url("mailto:x@h"));
    EXPECT_FALSE(parse_whatwg_url("/live/x"));
}

// An address is read by libcurl (the request) and by the WHATWG rules (a
// page); the two name the same origin or the address is refused.
TEST(WhatwgUrl, BothReadingsNameTheSameOriginOrNot) {
    struct Case {
        const char* url;
        bool same;
    };
    const Case cases[] = {
        {"https://img.brindlex.example/maps/1.png", true},
        {"https://IMG.Brindlex.Example:443/maps/1.png", true},
        {"https://img.brindlex.example:8443/maps/1.png", true},
        {"https://user:pw@img.brindlex.example/maps/1.png", true},
        {"https://img.brindlex.example/maps\\1.png", true},
        // libcurl reads the host after "@"; a page reads "\\" as "/" and the host before it.
        {"https://evil.example\\@img.brindlex.example/x.png", false},
        {"https://img.brindlex.example\\@evil.example/x.png", false},
        {"https://img.brindlex.example:443@evil.example/x.png", true},
        {"http://img.brindlex.example:443/x.png", true},
    };
    for (const auto& c : cases) {
        const auto curl = read_url_with_curl(c.url);
        const auto page = parse_whatwg_url(c.url);
        const bool same = curl && page && same_origin(*curl, *page);
        EXPECT_EQ(same, c.same) << c.url << " curl: " << (curl && curl->host ? *curl->host : "-")
                                << " page: " << (page ? page->host : "-");
    }
}

}  // namespace
}  // namespace brindlex
