/*
 * Checks how a request path is turned into a page answer from a table of brotli-compressed files:
 * which entry is served, with which MIME type and which content security policy. The first tests
 * build small tables in memory with the page build's own scan, hash and compress helpers; later
 * ones read the table embedded in the program. Scanning writes a placeholder into style elements,
 * and answering a request replaces it with a fresh number that must also stand in the policy
 * header. Script hashes reach the same header from a global list and a list per page. The last
 * tests cover the scan itself.
 */
#include "platform/page_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <map>
#include <optional>
#include <set>

#include "core/sha256.hpp"
#include "page_scan.hpp"

namespace brindlex::platform {
namespace {

using pagebuild::brotli_compress;
using pagebuild::csp_sha256_source;
using pagebuild::normalize_newlines;
using pagebuild::scan_page;

// A page table built in the test from in-memory files, the way the page
// build does it (pages scanned and rewritten, scripts hashed, all compressed).
class TestTable {
public:
    // The work goes in two passes: the first stores keys, streams and hash texts, the second
    // builds the records that describe them. raw_streams are stored as given, without compression,
    // so a test can plant a damaged entry.
    explicit TestTable(const std::map<std::string, std::string>& files,
                       const std::map<std::string, std::string>& raw_streams = {}) {
        for (const auto& [key, content] : files) {
            std::string bytes = content;
            if (key.ends_with(".html")) {
                auto page = scan_page(content, kNoncePlaceholder);
                std::vector<std::string> hashes;
                // The hashes come from the script text as the scan returns it, with its newlines
                // already normalized.
                for (const auto& script : page.inline_scripts) hashes.push_back(csp_sha256_source(script));
                // A page without inline scripts is recorded too, with an empty list.
                page_hash_text_.emplace_back(key, std::move(hashes));
                // The stored page is the rewritten one, with the placeholder in its style
                // elements.
                bytes = std::move(page.written);
            } else if (key.ends_with(".js")) {
                // Only the hash uses normalized newlines; the stored script keeps its bytes,
                // including CRLF.
                global_text_.push_back(csp_sha256_source(normalize_newlines(content)));
            }
            add_stream(key, brotli_compress(bytes));
        }
        for (const auto& [key, stream] : raw_streams) add_stream(key, stream);
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            // The span points straight into the string in streams_ and copies nothing, so that
            // string must stay in place for as long as the table is used.
            files_.push_back({keys_[i], std::span(reinterpret_cast<const std::uint8_t*>(streams_[i].data()),
                                                  streams_[i].size())});
        }
        for (const auto& h : global_text_) global_.push_back({CspHashKind::Script, h});
        page_hashes_.reserve(page_hash_text_.size());
        for (const auto& [key, list] : page_hash_text_) {
            auto& records = page_records_.emplace_back();
            for (const auto& h : list) records.push_back({CspHashKind::Script, h});
        }
        // This is a pass of its own so that each page's record list is complete before an entry is
        // made from it.
        for (std::size_t i = 0; i < page_hash_text_.size(); ++i) {
            page_hashes_.push_back({page_hash_text_[i].first, page_records_[i]});
        }
        // The table is built last, from finished vectors; the optional lets its construction wait
        // until the end of the constructor body.
        table_.emplace(PageTableData{files_, global_, page_hashes_});
    }

    const PageTable& table() const { return *table_; }
    const std::vector<std::string>& global_hashes() const { return global_text_; }

private:
    // Both containers grow together, so an index in keys_ and the same index in streams_ belong to
    // one file.
    void add_stream(const std::string& key, std::string stream) {
        keys_.push_back(key);
        streams_.push_back(std::move(stream));
    }

    // Adding to the end of a deque does not move its elements, so pointers into the strings stay
    // valid. In a growing vector they might not, above all for short strings whose characters lie
    // inside the string object.
    std::deque<std::string> keys_;
    std::deque<std::string> streams_;
    std::vector<PageFileData> files_;
    std::vector<std::string> global_text_;
    std::vector<CspHash> global_;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hash_text_;
    std::deque<std::vector<CspHash>> page_records_;
    std::vector<PageHashData> page_hashes_;
    std::optional<PageTable> table_;
};

// Only the eight signature bytes are those of a real PNG, which is enough to recognize the type.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

// The set covers the cases the tests need: /index.html has an inline style and an inline script,
// /overlay.html has neither, /app.js ends in CRLF, one name holds a space, and /image.bin has PNG
// bytes under an extension that does not say so.
const std::map<std::string, std::string>& sample_files() {
    static const std::map<std::string, std::string> files{
        {"/index.html",
         "<!DOCTYPE html><html><head><style>body{background:transparent}</style></head>"
         "<body><script>location.replace('/overlay.html');</script></body></html>"},
        {"/overlay.html", "<html><head><script src=\"app.js\"></script></head><body>overlay</body></html>"},
        {"/replay.html", "<html><body>replay</body></html>"},
        {"/docs/index.html", "<html><body>docs</body></html>"},
        {"/app.js", "console.log('app');\r\n"},
        {"/a b.js", "console.log('space');"},
        {"/styles/overlay.css", "body { color: red; }"},
        {"/logo.png", kPng},
        {"/image.bin", kPng},
    };
    return files;
}

ContentSecurityPolicy sample_policy() {
    return ContentSecurityPolicy{{
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:"}},
    }};
}

// The numbers that stand between `prefix` and `suffix` in `text`.
std::vector<std::uint64_t> nonces_in(const std::string& text, const std::string& prefix, const std::string& suffix) {
    // A match counts only if at least one digit follows the prefix and the suffix follows the
    // digits directly: "'nonce-12'" gives 12 for the prefix "'nonce-" and the suffix "'".
    std::vector<std::uint64_t> out;
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const std::size_t start = at + prefix.size();
        std::size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // When the digits run to the end of the text, comparing at that position is still valid
        // and simply finds no suffix.
        if (end > start && text.compare(end, suffix.size(), suffix) == 0) {
            out.push_back(std::stoull(text.substr(start, end - start)));
        }
    }
    return out;
}

// --- fallback chain

struct FallbackCase {
    // The path as requested, before percent decoding; it may carry a query and a fragment.
    const char* path;
    // The key of the table entry, which may differ from the path.
    const char* served;
};

class PageFallback : public testing::TestWithParam<FallbackCase> {};

// The table is static, so it is built once for all the paths in a run. Each case expects 200
// because /index.html catches what finds no entry of its own.
TEST_P(PageFallback, ServesTheExpectedEntry) {
    static const TestTable table(sample_files(), {{"/broken.html", "not a brotli stream"}});
    const auto& c = GetParam();
    const PageResponse response = answer_page_request(table.table(), c.path, sample_policy());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.key, c.served) << "path " << c.path;
}

// A path can reach an entry exactly, with ".html" added, or as a folder with "/index.html" added:
// "/docs" gives /docs/index.html. One trailing slash is ignored but not two, so "/replay//" falls
// back. "%72" decodes to 'r', while "%zz" is no valid escape and falls back. Case matters, and an
// entry that cannot be decompressed counts as a miss.
INSTANTIATE_TEST_SUITE_P(
    Paths, PageFallback,
    testing::Values(FallbackCase{"", "/index.html"}, FallbackCase{"/", "/index.html"},
                    FallbackCase{"/replay.html", "/replay.html"}, FallbackCase{"/replay", "/replay.html"},
                    FallbackCase{"/replay/", "/replay.html"}, FallbackCase{"/docs", "/docs/index.html"},
                    FallbackCase{"/docs/", "/docs/index.html"}, FallbackCase{"/missing", "/index.html"},
                    FallbackCase{"/missing.html", "/index.html"}, FallbackCase{"/a%20b.js", "/a b.js"},
                    FallbackCase{"/a%20b.js/", "/a b.js"}, FallbackCase{"/%72eplay", "/replay.html"},
                    FallbackCase{"/app.js?v=2#top", "/app.js"}, FallbackCase{"/styles/overlay.css", "/styles/overlay.css"},
                    FallbackCase{"/broken.html", "/index.html"}, FallbackCase{"/broken", "/index.html"},
                    FallbackCase{"/replay//", "/index.html"}, FallbackCase{"/bad%zzescape", "/index.html"},
                    FallbackCase{"/Replay.html", "/index.html"}));

// A 404 has no body and no policy. The request for /overlay at the end shows that the table itself
// works and only the fallback is lacking.
TEST(PageTable, WithoutTheFallbackPageAMissIsNotFound) {
    const TestTable table(std::map<std::string, std::string>{{"/overlay.html", "<html></html>"}});
    const PageResponse response = answer_page_request(table.table(), "/nothing", sample_policy());
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.header("Content-Security-Policy"), nullptr);
    EXPECT_EQ(answer_page_request(table.table(), "/overlay", sample_policy()).key, "/overlay.html");
}

TEST(PageTable, AStreamThatFailsToDecompressIsAbsent) {
    // One valid stream is the source of the damaged ones: a byte short, or a byte too long. Both
    // must be refused as a whole rather than give the part that decoded.
    const std::string good = brotli_compress("hello");
    const TestTable table({}, {{"/garbage.js", "\xff\xff\xff\xff"},
                               {"/truncated.js", good.substr(0, good.size() - 1)},
                               {"/trailing.js", good + "x"},
                               {"/good.js", good}});
    EXPECT_FALSE(table.table().get("/garbage.js"));
    EXPECT_FALSE(table.table().get("/truncated.js"));
    EXPECT_FALSE(table.table().get("/trailing.js"));
    EXPECT_EQ(table.table().get("/good.js"), "hello");
    // contains() looks at the key alone, so it is true even where get() has nothing to return.
    EXPECT_TRUE(table.table().contains("/garbage.js"));
}

// --- nonces and the policy

TEST(PageTable, EveryServedPageGetsFreshNoncesInHeaderAndStyleElement) {
    // Both requests lead to /index.html, once by name and once through "/", so a difference
    // between the answers does not come from different pages.
    const TestTable table(sample_files());
    const auto first = answer_page_request(table.table(), "/index.html", sample_policy());
    const auto second = answer_page_request(table.table(), "/", sample_policy());
    ASSERT_NE(first.header("Content-Security-Policy"), nullptr);
    ASSERT_NE(second.header("Content-Security-Policy"), nullptr);

    // The page has one style element, so exactly one number is expected in the body, and the
    // header must carry that same number or the browser would not accept the style by its nonce.
    const auto body1 = nonces_in(first.body, "<style nonce=\"", "\">");
    const auto body2 = nonces_in(second.body, "<style nonce=\"", "\">");
    const auto header1 = nonces_in(*first.header("Content-Security-Policy"), "'nonce-", "'");
    const auto header2 = nonces_in(*second.header("Content-Security-Policy"), "'nonce-", "'");
    ASSERT_EQ(body1.size(), 1u);
    ASSERT_EQ(body2.size(), 1u);
    EXPECT_EQ(header1, body1);
    EXPECT_EQ(header2, body2);
    EXPECT_NE(body1, body2);
    EXPECT_EQ(first.body.find(kNoncePlaceholder), std::string::npos);
}

// The whole header is compared, so order counts: the global hashes come first, then the page's own
// hash, both after the configured script sources. The nonce goes to the end of style-src, and the
// other directives stay as configured.
TEST(PageTable, PolicyOfAPageWithInlineScriptAndStyleIsExtendedExactly) {
    const TestTable table(sample_files());
    const auto response = answer_page_request(table.table(), "/index.html", sample_policy());
    // The nonce changes with each answer, so it is read from the body and put into the expected
    // text.
    const auto nonce = nonces_in(response.body, "nonce=\"", "\"");
    ASSERT_EQ(nonce.size(), 1u);
    const std::string inline_hash = csp_sha256_source("location.replace('/overlay.html');");
    std::string scripts;
    for (const auto& h : table.global_hashes()) scripts += " " + h;
    EXPECT_EQ(*response.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'" + scripts + " " + inline_hash +
                  "; style-src 'self' 'unsafe-inline' 'nonce-" + std::to_string(nonce[0]) + "'; img-src 'self' data:");
    EXPECT_EQ(response.mime, "text/html");
}

// Browsers ignore 'unsafe-inline' in a directive that also lists a nonce. Adding one to a page
// with no style element would therefore block its inline style attributes for nothing.
TEST(PageTable, PageWithoutInlineStyleKeepsTheConfiguredStyleSource) {
    const TestTable table(sample_files());
    const auto response = answer_page_request(table.table(), "/overlay.html", sample_policy());
    std::string scripts;
    for (const auto& h : table.global_hashes()) scripts += " " + h;
    EXPECT_EQ(*response.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'" + scripts +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

// script-src gets 'self' in front and the hash once, although it is passed twice. style-src is not
// configured, so it is created at the end with 'self' and both nonces. default-src and img-src
// receive nothing and stay unchanged, so img-src gets no 'self'.
TEST(PageTable, ExtendingAddsSelfFirstOnlyWhereSomethingIsAdded) {
    const ContentSecurityPolicy configured{{
        {"default-src", {"'none'"}},
        {"script-src", {"https://scripts.example"}},
        {"img-src", {"https://img.example"}},
    }};
    const std::vector<CspHash> hashes{{CspHashKind::Script, "'sha256-A'"}, {CspHashKind::Script, "'sha256-A'"}};
    EXPECT_EQ(extend_policy(configured, hashes, {7, 8}).text(),
              "default-src 'none'; script-src 'self' https://scripts.example 'sha256-A'; "
              "img-src https://img.example; style-src 'self' 'nonce-7' 'nonce-8'");
    // With nothing to add, the result equals the configured policy, with no empty style-src or
    // extra 'self'.
    EXPECT_EQ(extend_policy(configured, {}, {}), configured);
}

// The CRLF survives in the body although the script's hash was taken from the LF form.
TEST(PageTable, NonPagesCarryNoPolicyAndKeepTheirBytes) {
    const TestTable table(sample_files());
    const auto script = answer_page_request(table.table(), "/app.js", sample_policy());
    EXPECT_EQ(script.body, "console.log('app');\r\n");
    EXPECT_EQ(script.mime, "text/javascript");
    EXPECT_TRUE(script.headers.empty());
}

// /image.bin shows that the signature wins over the extension. Extensions match in any case, and
// the dot in "/dir.v1/file" belongs to a folder, so that file has no extension.
TEST(PageTable, MimeTypeFromSignatureThenExtension) {
    const TestTable table(sample_files());
    EXPECT_EQ(answer_page_request(table.table(), "/logo.png", sample_policy()).mime, "image/png");
    EXPECT_EQ(answer_page_request(table.table(), "/image.bin", sample_policy()).mime, "image/png");
    EXPECT_EQ(answer_page_request(table.table(), "/styles/overlay.css", sample_policy()).mime, "text/css");
    EXPECT_EQ(page_mime_type("/x.mjs", "export {}"), "text/javascript");
    EXPECT_EQ(page_mime_type("/X.HTML", "<html>"), "text/html");
    EXPECT_EQ(page_mime_type("/data", "plain"), "application/octet-stream");
    EXPECT_EQ(page_mime_type("/dir.v1/file", "plain"), "application/octet-stream");
}

// /index.html has one inline script, hence one hash more than the global list, and it stands last.
// A key that is not a page still gets the global list.
TEST(PageTable, PageHashesAreTheGlobalListThenThePagesOwn) {
    const TestTable table(sample_files());
    const auto index = table.table().page_hashes("/index.html");
    ASSERT_EQ(index.size(), table.global_hashes().size() + 1);
    EXPECT_EQ(index.back().source, csp_sha256_source("location.replace('/overlay.html');"));
    EXPECT_EQ(table.table().page_hashes("/overlay.html").size(), table.global_hashes().size());
    EXPECT_EQ(table.table().page_hashes("/not-a-page").size(), table.global_hashes().size());
}

// --- the table built into this program

TEST(EmbeddedPageTable, EveryKeyFindsItsEntryAndANearMissDoesNot) {
    const PageTable& table = embedded_page_table();
    const auto keys = table.keys();
    const std::set<std::string> key_set(keys.begin(), keys.end());
    // Naming some keys outright keeps the test from passing on an empty table, where the loop
    // below would check nothing.
    for (const char* expected : {"/index.html", "/overlay.html", "/platform.js", "/window-presentation-model.js",
                                 "/logo.png"}) {
        EXPECT_TRUE(key_set.contains(expected)) << expected;
    }
    for (const auto& key : keys) {
        EXPECT_EQ(key.front(), '/');
        EXPECT_TRUE(table.get(key)) << key;
        // Flipping bit 0x20 changes the case of a letter, so "/platform.js" becomes
        // "/platform.jS". A lookup that ignored case would find it.
        std::string near = key;
        near.back() = static_cast<char>(near.back() ^ 0x20);
        EXPECT_FALSE(table.get(near)) << near;
    }
}

// The Base64 step calls OpenSSL directly instead of csp_sha256_source, so the expected value does
// not rest on the page build's helper.
std::string base64_sha256(std::string_view text) {
    const Sha256Digest digest = sha256(text);
    // 32 digest bytes become 44 Base64 characters, and EVP_EncodeBlock adds a terminating zero
    // that it leaves out of the returned length.
    unsigned char out[45];
    const int n = EVP_EncodeBlock(out, digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

TEST(EmbeddedPageTable, HoldsTheHashOfEachPageScriptAndOfTheFallbackPagesInlineScript) {
    const PageTable& table = embedded_page_table();
    const auto platform_js = table.get("/platform.js");
    ASSERT_TRUE(platform_js);
    std::string lf_only;
    // Newlines are normalized by hand here: a lone CR becomes LF, and for a CRLF pair the extra
    // ++i skips the LF so that one LF remains. "a\r\nb\rc" becomes "a\nb\nc".
    for (std::size_t i = 0; i < platform_js->size(); ++i) {
        if ((*platform_js)[i] == '\r') {
            lf_only += '\n';
            if (i + 1 < platform_js->size() && (*platform_js)[i + 1] == '\n') ++i;
        } else {
            lf_only += (*platform_js)[i];
        }
    }
    const std::string expected = "'sha256-" + base64_sha256(lf_only) + "'";
    // Eight characters for the opening quote and "sha256-", 44 for the hash and one for the
    // closing quote make 53.
    EXPECT_EQ(expected.size(), 53u);

    // The overlay page has no inline script, so its list stands in for the global one.
    const auto overlay = table.page_hashes("/overlay.html");
    bool found = false;
    for (const auto& h : overlay) found = found || h.source == expected;
    EXPECT_TRUE(found) << expected;

    const auto index = table.page_hashes("/index.html");
    ASSERT_EQ(index.size(), overlay.size() + 1);  // the fallback page's one inline script
    const auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    // The stored page is scanned again only to get its script text; the rewritten markup is not
    // used.
    const auto scripts = scan_page(*page, kNoncePlaceholder).inline_scripts;
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(index.back().source, "'sha256-" + base64_sha256(scripts[0]) + "'");
}

TEST(EmbeddedPageTable, FallbackPageCarriesANonceAndTheOverlayNone) {
    const PageTable& table = embedded_page_table();
    const auto configured = sample_policy();
    const auto index = answer_page_request(table, "/no/such/page", configured);
    EXPECT_EQ(index.key, "/index.html");
    // The suffix stops at the quote, without ">", so the style element may have further
    // attributes.
    EXPECT_EQ(nonces_in(index.body, "<style nonce=\"", "\"").size(), 1u);
    EXPECT_NE(index.body.find("/overlay.html"), std::string::npos);

    const auto overlay = answer_page_request(table, "/overlay", configured);
    EXPECT_EQ(overlay.key, "/overlay.html");
    EXPECT_EQ(overlay.header("Content-Security-Policy")->find("'nonce-"), std::string::npos);
    // The semicolon directly after 'unsafe-inline' shows that nothing was appended to style-src.
    EXPECT_NE(overlay.header("Content-Security-Policy")->find("style-src 'self' 'unsafe-inline';"),
              std::string::npos);
}

// The replay page: its markup, style sheet, page script, view models and the
// modules of the page script (the shell, the base and a folder per part),
// each module hashed into the global list; the page itself carries no
// inline script.
TEST(EmbeddedPageTable, HoldsTheReplayPageWithItsModules) {
    const PageTable& table = embedded_page_table();
    // As before, the list of a page without inline scripts serves as the global list.
    const auto global = table.page_hashes("/overlay.html");
    for (const char* key : {"/replay.html", "/replay.css", "/replay.js", "/replay-media-clock-model.js",
                            "/replay-timeline-model.js", "/coach-loop-model.js", "/tactical-replay-model.js",
                            "/record-shape-model.js", "/replay-review-model.js", "/exact-moment-coach-model.js",
                            "/replay-share-model.js", "/replay/shell.mjs", "/replay/base/clock.mjs",
                            "/replay/base/events.mjs", "/replay/base/format.mjs", "/replay/base/moments.mjs",
                            "/replay/base/page.mjs", "/replay/base/state.mjs", "/replay/capture-status/capture-status.mjs",
                            "/replay/coach-rail/coach-rail.mjs", "/replay/exact-coach/exact-coach-sheet.mjs",
                            "/replay/exact-coach/sheet-state.mjs", "/replay/exact-coach/sheet-view.mjs",
                            "/replay/focus/carry-buttons.mjs", "/replay/focus/focus-panel.mjs", "/replay/library/cleanup.mjs",
                            "/replay/library/library.mjs", "/replay/library/rail.mjs", "/replay/library/recording-view.mjs",
                            "/replay/library/selection-mode.mjs", "/replay/library/texts.mjs", "/replay/player/banner.mjs",
                            "/replay/player/dock.mjs", "/replay/player/media.mjs", "/replay/player/player.mjs",
                            "/replay/player/transport.mjs", "/replay/player/video.mjs", "/replay/share/share-dialog.mjs",
                            "/replay/tactical/drawing.mjs", "/replay/tactical/floors.mjs", "/replay/tactical/state.mjs",
                            "/replay/tactical/tactical-map.mjs", "/replay/tactical/tactical-units.mjs",
                            "/replay/timeline/lanes.mjs", "/replay/timeline/moments.mjs", "/replay/timeline/review-facets.mjs",
                            "/replay/timeline/thumbnails.mjs", "/replay/timeline/timeline.mjs"}) {
        // Getting the file also proves that its stream decompresses; a key that is merely present
        // would not pass.
        const auto file = table.get(key);
        ASSERT_TRUE(file) << key;
        // Without the dot, the ending matches both ".js" and ".mjs", while the markup and the
        // style sheet are left out.
        if (std::string_view(key).ends_with("js")) {
            const std::string hash = csp_sha256_source(normalize_newlines(*file));
            bool found = false;
            for (const auto& h : global) found = found || h.source == hash;
            EXPECT_TRUE(found) << key;
        }
    }
    // Equal sizes mean that the page adds no hash of its own, which the scan on the next line
    // confirms from the markup.
    EXPECT_EQ(table.page_hashes("/replay.html").size(), global.size());
    EXPECT_TRUE(scan_page(*table.get("/replay.html"), kNoncePlaceholder).inline_scripts.empty());
    const auto module = answer_page_request(table, "/replay/player/player.mjs", sample_policy());
    EXPECT_EQ(module.key, "/replay/player/player.mjs");
    // Browsers refuse a module script that is not served with a JavaScript type, so ".mjs" must be
    // known here.
    EXPECT_EQ(module.mime, "text/javascript");
    const auto page = answer_page_request(table, "/replay", sample_policy());
    EXPECT_EQ(page.key, "/replay.html");
}

TEST(EmbeddedPageTable, UploadPageCarriesItsInlineScriptHashAndAFreshNonceEachTime) {
    const PageTable& table = embedded_page_table();
    const auto overlay = table.page_hashes("/overlay.html");
    // These two pages are the contrast to /upload.html: their lists are no longer than the
    // overlay's.
    for (const char* page : {"/settings.html", "/update.html"}) {
        EXPECT_EQ(table.page_hashes(page).size(), overlay.size()) << page;  // no inline script
    }
    const auto hashes = table.page_hashes("/upload.html");
    ASSERT_EQ(hashes.size(), overlay.size() + 1);
    const auto page = table.get("/upload.html");
    ASSERT_TRUE(page);
    const auto scripts = scan_page(*page, kNoncePlaceholder).inline_scripts;
    ASSERT_EQ(scripts.size(), 1u);
    // The page's own hash is expected at the end, after the global ones.
    EXPECT_EQ(hashes.back().source, "'sha256-" + base64_sha256(scripts[0]) + "'");

    const auto first = answer_page_request(table, "/upload.html", sample_policy());
    const auto second = answer_page_request(table, "/upload.html", sample_policy());
    const auto first_nonces = nonces_in(first.body, "<style nonce=\"", "\"");
    const auto second_nonces = nonces_in(second.body, "<style nonce=\"", "\"");
    ASSERT_EQ(first_nonces.size(), 1u);
    ASSERT_EQ(second_nonces.size(), 1u);
    EXPECT_NE(first_nonces, second_nonces);
    for (const auto* response : {&first, &second}) {
        const std::string* csp = response->header("Content-Security-Policy");
        ASSERT_NE(csp, nullptr);
        // The page needs both kinds of hash in one header: its own for the inline script, and the
        // global ones for the script files.
        EXPECT_NE(csp->find(hashes.back().source), std::string::npos) << *csp;
        for (const auto& h : overlay) EXPECT_NE(csp->find(h.source), std::string::npos) << h.source;
    }
    // Each header is compared with the body of the same answer; a nonce from the other answer
    // would not match.
    EXPECT_EQ(nonces_in(*first.header("Content-Security-Policy"), "'nonce-", "'"), first_nonces);
    EXPECT_EQ(nonces_in(*second.header("Content-Security-Policy"), "'nonce-", "'"), second_nonces);
}

// --- the page build's HTML scan

TEST(PageScan, AddsTheNoncePlaceholderToEveryStyleElement) {
    // The attribute goes directly after the tag name, before existing attributes, and the case of
    // the tag is kept. "<style>" inside a comment, a script or a title is only text there, so it
    // must stay unchanged.
    const auto page = scan_page(
        "<head><style>a{}</style><STYLE media=\"x\">b{}</STYLE>"
        "<!-- <style>commented</style> -->"
        "<script>var s = '<style>';</script><title><style></title></head>",
        "NONCE");
    EXPECT_EQ(page.written,
              "<head><style nonce=\"NONCE\">a{}</style><STYLE nonce=\"NONCE\" media=\"x\">b{}</STYLE>"
              "<!-- <style>commented</style> -->"
              "<script>var s = '<style>';</script><title><style></title></head>");
}

// A src attribute makes a script external even without a value, but data-src does not. A ">"
// inside quotes does not end the tag, and "</scripture>" does not end the script, while
// "</script/>" does. Text in a textarea or a comment is no script, and an unterminated script runs
// to the end of the input.
TEST(PageScan, CollectsTheTextOfInlineScriptsOnly) {
    const auto page = scan_page(
        "<script src=\"a.js\"></script>"
        "<script src></script>"
        "<SCRIPT type=\"module\">import x from './x.js';</SCRIPT >"
        "<script data-note=\"a > b\" data-src=\"x\">one()</script>"
        "<script>\r\nlet t = '</scripture>';\r\ntwo()\r</script/>"
        "<textarea><script>not()</script></textarea>"
        "<!-- <script>commented()</script> -->"
        "<script>unterminated()",
        "N");
    // The script with mixed newlines comes back with LF only: its leading CRLF and its final lone
    // CR each become one "\n".
    EXPECT_EQ(page.inline_scripts,
              (std::vector<std::string>{"import x from './x.js';", "one()", "\nlet t = '</scripture>';\ntwo()\n",
                                        "unterminated()"}));
}

TEST(PageScan, HashRecordsAreQuotedBase64Sha256) {
    EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // A CRLF pair counts as one newline, so "c\n\r\n" ends in two newlines and not three.
    EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

}  // namespace
}  // namespace brindlex::platform
