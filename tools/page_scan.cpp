/*
 * Prepares HTML pages for a content security policy and for compressed delivery. The scan walks
 * the page once from one "<" to the next, copying it into the output with a nonce attribute added
 * to style tags and collecting the text of inline scripts. Script text has its line breaks
 * normalised before it is returned, so that hashing it with the CSP helper matches what a browser
 * hashes. The helpers hold no shared state, and positions are byte offsets into the caller's text.
 */
#include "page_scan.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cctype>
#include <optional>
#include <stdexcept>

#include "core/sha256.hpp"

namespace brindlex::pagebuild {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast is needed because std::tolower is undefined for negative values, which bytes above 0x7f
// can be as plain char.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the text is lowered, so the prefix must already be lower case. The first size test keeps
// the subtraction from wrapping around.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
    if (at > text.size() || text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

// The position of the end tag "</name" (followed by white space, "/" or ">")
// at or after `from`, or npos.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (!starts_with_ci(html, at + 2, name)) continue;
        // The character after the name decides: "</scripted>" does not end a script. A name that
        // reaches the end of the text counts as a match.
        if (after >= html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return at;
    }
    return std::string_view::npos;
}

// The nonce is inserted at name_end, and an element's content starts at end.
struct StartTag {
    std::string name;  // lower case
    std::vector<std::string> attributes;  // lower-case names
    std::size_t name_end = 0;  // position right after the tag name
    std::size_t end = 0;       // position right after ">" (or the text's end)
};

// Reads the start tag at `at` ("<" followed by a letter).
StartTag read_start_tag(std::string_view html, std::size_t at) {
    StartTag tag;
    std::size_t i = at + 1;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') tag.name += lower(html[i++]);
    tag.name_end = i;
    // Each pass reads one attribute; a "/" between attributes is skipped like white space.
    while (i < html.size()) {
        while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
        if (i >= html.size()) break;
        if (html[i] == '>') {
            ++i;
            break;
        }
        std::string name;
        // An attribute name may begin with "=" (a parse error that browsers accept).
        do {
            // Taking the first character without a test also guarantees that every pass moves
            // forward.
            name += lower(html[i++]);
        } while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=');
        tag.attributes.push_back(std::move(name));
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                // Jumping to the matching quote keeps a ">" in the value from ending the tag: for
                // <style media="a>b"> name_end is 6 and end is 19. An unclosed quote swallows the
                // rest of the text.
                const std::size_t close = html.find(html[i], i + 1);
                i = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
            }
        }
    }
    tag.end = i;
    return tag;
}

bool has_attribute(const StartTag& tag, std::string_view name) {
    for (const auto& a : tag.attributes) {
        if (a == name) return true;
    }
    return false;
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the LF of a pair so that it yields one break: "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string csp_sha256_source(std::string_view text) {
    const Sha256Digest digest = sha256(text);
    // 32 bytes encode to 4 * 11 = 44 characters, plus the terminating NUL that EVP_EncodeBlock
    // writes but does not count in n.
    unsigned char encoded[4 * ((32 + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::string brotli_compress(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    // Capacity on the way in, compressed length on the way out.
    std::size_t size = out.size();
    if (out.empty()) {  // the bound is 0 only for inputs too large to bound
        throw std::runtime_error("file too large to compress");
    }
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

ScannedPage scan_page(std::string_view html, std::string_view nonce_placeholder) {
    ScannedPage page;
    page.written.reserve(html.size() + 64);
    const std::string nonce_attribute = " nonce=\"" + std::string(nonce_placeholder) + "\"";
    std::size_t copied = 0;  // html[0, copied) is in page.written
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
        const char next = html[lt + 1];
        // Tested before the general "<!" case, which would end a comment at its first ">".
        if (html.compare(lt, 4, "<!--") == 0) {
            const std::size_t close = html.find("-->", lt + 4);
            i = close == std::string_view::npos ? html.size() : close + 3;
            continue;
        }
        if (next == '!' || next == '?' || (next == '/' && lt + 2 < html.size() && is_alpha(html[lt + 2]))) {
            const std::size_t close = html.find('>', lt + 2);
            i = close == std::string_view::npos ? html.size() : close + 1;
            continue;
        }
        // A "<" that opens no markup, as in "a < b", is plain text; the scan resumes right after
        // it.
        if (!is_alpha(next)) {
            i = lt + 1;
            continue;
        }
        const StartTag tag = read_start_tag(html, lt);
        i = tag.end;
        if (tag.name == "style") {
            // Copies everything pending up to the tag name and leaves the rest of the tag for a
            // later append. Placed first, the new nonce wins over one already in the tag, since
            // HTML keeps the first of duplicate attributes.
            page.written.append(html.substr(copied, tag.name_end - copied));
            page.written += nonce_attribute;
            copied = tag.name_end;
        }
        if (tag.name == "script" || tag.name == "style" || tag.name == "title" || tag.name == "textarea") {
            // Without an end tag the content runs to the end of the page.
            const std::size_t end = find_end_tag(html, tag.end, tag.name);
            const std::size_t content_end = end == std::string_view::npos ? html.size() : end;
            if (tag.name == "script" && !has_attribute(tag, "src")) {
                // Only this copy is normalised; the written page keeps its original line breaks.
                page.inline_scripts.push_back(normalize_newlines(html.substr(tag.end, content_end - tag.end)));
            }
            // Skipping the content keeps a "<style" inside a script or title from getting a nonce.
            // The end tag itself is passed over in the next round.
            i = content_end;
        }
    }
    // Appends what follows the last insertion, or the whole page if it has no style tag.
    page.written.append(html.substr(copied));
    return page;
}

}  // namespace brindlex::pagebuild
