// The page build's small HTML scan: enough of HTML's tokenizer to find the
// inline <style> and <script> elements of our own pages, without a parser.
//
// What it understands: comments ("<!-- ... -->"), doctype and other "<!"/"<?"
// markup, end tags, start tags with attributes (double-, single- or unquoted
// values; a ">" inside quotes does not end the tag), case-insensitive tag and
// attribute names, and the raw-text elements (script, style) and RCDATA
// elements (title, textarea), whose content runs to the first matching end
// tag ("</script" followed by white space, "/" or ">", in any case).
//
// Its limits, acceptable for pages we write ourselves: no script-data escape
// states (an inline script holding "<!--" followed by "<script" is cut at the
// first "</script"), <noscript>, <iframe>, <xmp> and <noembed> contents are
// scanned as markup, SVG/MathML foreign content is treated as HTML (a <style>
// inside <svg> gets the nonce too, which is harmless), and character
// references are not decoded (none can occur in raw text anyway).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlex::pagebuild {

struct ScannedPage {
    // The page with nonce="<placeholder>" added to every <style> start tag;
    // every other byte is kept as it was.
    std::string written;
    // The text of every inline script (a <script> without a src attribute),
    // with line breaks normalised (CR LF and lone CR → LF), as a browser sees it.
    std::vector<std::string> inline_scripts;
};

ScannedPage scan_page(std::string_view html, std::string_view nonce_placeholder);

// CR LF pairs and lone CRs become LF.
std::string normalize_newlines(std::string_view text);

// "'sha256-<standard base64 of SHA-256(text)>'" (53 characters).
std::string csp_sha256_source(std::string_view text);

// One raw Brotli stream (quality 11, text mode).
std::string brotli_compress(std::string_view data);

}  // namespace brindlex::pagebuild
