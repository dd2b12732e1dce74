/*
 * Parses and orders semantic versions, answers permission and scope questions, and assembles the
 * read-only configuration that the desktop shell starts with. build_app_context() runs top to
 * bottom and returns the first failure, so a caller gets either a complete AppContext or an error.
 * The order matters in two places: the capabilities are filled before the AclTable is resolved
 * from them, and the asset origin is checked before it enters the policy. The scope classes
 * compare text only and do not touch the file system, so callers hand them paths that are already
 * resolved.
 */
#include "platform/app_context.hpp"

#include <fnmatch.h>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "core/hosts.hpp"
#include "core/version.hpp"
#include "platform/paths.hpp"

namespace brindlex::platform {
namespace {

// A lone "0" passes while "01" and the empty text do not. Both SemVer's three numbers and the
// choice between number and word in pre-release identifiers rest on this.
bool is_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated non-empty identifiers of ASCII letters, digits and "-".
bool is_identifier_list(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        // Each turn takes the text up to the next dot. "rc.1" gives "rc" and "1"; "rc." leaves an
        // empty last part and is refused, as is the empty text.
        const std::size_t dot = text.find('.', start);
        const std::string_view part = dot == std::string_view::npos ? text.substr(start) : text.substr(start, dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A number beyond 64 bits makes from_chars report an error, so it is refused instead of wrapping
// round.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_number(text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Glob matching as fnmatch(3) does it ("*", "?", "[...]", "\" escapes). Used
// for one path component at a time, and for the opener's address patterns,
// where "*" also runs over "/".
bool glob_match(std::string_view pattern, std::string_view text) {
    // fnmatch needs NUL-terminated strings, which a string_view does not promise, hence the
    // copies. With flags 0, "*" also matches a leading dot, so hidden names are covered.
    return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

// Empty components are dropped, so "/a//b/" gives "a" and "b", and "/" gives none. The views point
// into `text`, which must outlive the result.
std::vector<std::string_view> split_path(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool match_parts(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
    if (pattern.empty()) return path.empty();
    // Only a component that is exactly "**" spans levels; inside a longer name such as "a**" the
    // stars stay within that one component.
    if (pattern.front() == "**") {
        for (std::size_t skip = 0; skip <= path.size(); ++skip) {
            if (match_parts(pattern.subspan(1), path.subspan(skip))) return true;
        }
        return false;
    }
    if (path.empty() || !glob_match(pattern.front(), path.front())) return false;
    return match_parts(pattern.subspan(1), path.subspan(1));
}

// A folder as the literal start of a glob pattern: glob characters escaped.
std::string glob_escape(const std::filesystem::path& folder) {
    std::string out;
    for (char c : folder.generic_string()) {
        // A folder named "a[1]" becomes "a\[1]"; unescaped, the brackets would be a character set
        // and match "a1" instead. A closing bracket needs no escape once its opening one is
        // literal.
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The most significant byte comes first: 00 00 01 00 gives 256. There is no bounds check, so the
// caller must make sure that at + 4 bytes are there.
std::uint32_t read_u32_be(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// Width, height and pixel format from the PNG's IHDR chunk.
Result<WindowIcon> window_icon_from_png(std::string png) {
    const std::string_view bytes = png;
    constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
    // 33 bytes are the 8-byte signature plus a whole IHDR chunk: 4 for the length, 4 for the type,
    // 13 of data and 4 for the CRC. This check covers the fixed offsets read below, up to byte 25.
    if (bytes.size() < 33 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") {
        return fail("The window icon is not a PNG image");
    }
    WindowIcon icon;
    icon.width = read_u32_be(bytes, 16);
    icon.height = read_u32_be(bytes, 20);
    const auto bit_depth = static_cast<std::uint8_t>(bytes[24]);
    const auto colour_type = static_cast<std::uint8_t>(bytes[25]);
    if (bit_depth != 8 || colour_type != 6) return fail("The window icon is not an 8-bit RGBA PNG image");
    // `bytes` views this string, so the move has to come after the last read through it.
    icon.png = std::move(png);
    return icon;
}

// A host source that cannot break out of its place in the policy text.
bool safe_csp_source(std::string_view source) {
    // A semicolon would end the directive, a comma the policy, and a space the source. The cast
    // keeps bytes above 0x7f from comparing as negative where char is signed. An empty source
    // passes; build_app_context() then adds none.
    return std::none_of(source.begin(), source.end(), [](char c) {
        return c == ';' || c == ',' || c == '\'' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
}

}  // namespace

// --- SemVer

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    // The build is cut off first because it may itself contain "-": in "1.2.3+a-b" the dash
    // belongs to the build and must not start a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!is_identifier_list(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!is_identifier_list(v.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const std::size_t d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const std::size_t d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const auto major = parse_number(text.substr(0, d1));
    const auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
    const auto patch = parse_number(text.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build.empty()) out += "+" + build;
    return out;
}

// This is looser than operator==: "1.0.0+a" and "1.0.0+b" compare as 0 here but are not equal.
int SemVer::compare_precedence(const SemVer& other) const {
    auto cmp = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
    if (const int c = cmp(major, other.major)) return c;
    if (const int c = cmp(minor, other.minor)) return c;
    if (const int c = cmp(patch, other.patch)) return c;
    if (pre_release.empty() || other.pre_release.empty()) {
        // An empty pre-release counts as 1 and a present one as 0, so "1.0.0-rc.1" against "1.0.0"
        // gives cmp(0, 1) = -1, and two plain releases give 0.
        return cmp(pre_release.empty() ? 1 : 0, other.pre_release.empty() ? 1 : 0);
    }
    auto split = [](std::string_view text) {
        std::vector<std::string_view> parts;
        for (std::size_t start = 0;;) {
            const std::size_t dot = text.find('.', start);
            parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (dot == std::string_view::npos) return parts;
            start = dot + 1;
        }
    };
    const auto mine = split(pre_release);
    const auto theirs = split(other.pre_release);
    for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
        // Whether an identifier is a number decides the comparison: "rc.9" is below "rc.10" by
        // value, though as text "9" would sort after "10". A number against a word is settled
        // without looking at the values.
        const auto a = parse_number(mine[i]);
        const auto b = parse_number(theirs[i]);
        if (a && b) {
            if (const int c = cmp(*a, *b)) return c;
        } else if (a || b) {
            return a ? -1 : 1;
        } else if (const int c = mine[i].compare(theirs[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // With all shared identifiers equal, the longer list ranks higher: "alpha" against "alpha.1"
    // gives cmp(1, 2) = -1.
    return cmp(mine.size(), theirs.size());
}

// --- AclTable

AclTable::AclTable(const std::vector<Capability>& capabilities) {
    // Walks the known operations, so a permission that belongs to none of them, such as
    // "store:default", leaves no trace in the table. One permission can open several operations:
    // "core:default" alone grants four. An operation without grants gets no entry, which the
    // lookups treat as refused.
    for (const auto& operation : kShellOperations) {
        std::vector<Grant> grants;
        for (const auto& capability : capabilities) {
            for (const auto& permission : capability.permissions) {
                if (permission == operation.permission) {
                    grants.push_back(Grant{capability.identifier, permission, capability.windows});
                }
            }
        }
        if (!grants.empty()) table_.emplace_back(std::string(operation.name), std::move(grants));
    }
}

std::vector<Grant> AclTable::grants(std::string_view operation) const {
    for (const auto& [name, grants] : table_) {
        if (name == operation) return grants;
    }
    return {};
}

bool AclTable::allows(std::string_view operation, std::string_view window_label) const {
    for (const auto& [name, grants] : table_) {
        if (name != operation) continue;
        for (const auto& grant : grants) {
            // Labels are compared exactly, without wildcards. One matching grant is enough, and an
            // unknown operation finds no entry and ends in false.
            if (std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end()) {
                return true;
            }
        }
    }
    return false;
}

Status AclTable::check(std::string_view operation, std::string_view window_label) const {
    if (allows(operation, window_label)) return ok();
    return failf("Command {} not allowed by ACL", operation);
}

std::vector<std::string> AclTable::operations() const {
    std::vector<std::string> out;
    for (const auto& entry : table_) out.push_back(entry.first);
    return out;
}

// --- Scopes

bool PathScope::allows(const std::filesystem::path& path) const {
    const std::string text = path.generic_string();
    if (text.empty() || text.front() != '/') return false;
    const auto parts = split_path(text);
    for (const auto part : parts) {
        if (part == "." || part == "..") return false;
    }
    for (const auto& pattern : allow_) {
        if (pattern.empty() || pattern.front() != '/') continue;
        const auto pattern_parts = split_path(pattern);
        if (match_parts(pattern_parts, parts)) return true;
    }
    return false;
}

bool OpenerScope::allows(std::string_view url) const {
    // The pattern must cover the whole address, and letter case counts.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, url); });
}

bool shell_open_allows(std::string_view url) {
    static const RE2 pattern{std::string(kShellOpenPattern)};
    return RE2::PartialMatch(url, pattern);
}

// --- The configuration

Result<AppContext> build_app_context(const PageTable& pages, std::string local_asset_origin) {
    AppContext ctx;

    const auto version = SemVer::parse(kAppVersion);
    if (!version) return failf("The version {} is not a semantic version", kAppVersion);
    ctx.identity = AppIdentity{
        "Brindlex",
        *version,
        "Real-time WoW combat log analysis for Brindlex",
        kAppIdentifier,
    };

    WindowSpec overlay;
    // This label is what the access table compares, so it must stay the same as the "overlay"
    // entry in the "main" capability below, or the window loses its operations.
    overlay.label = "overlay";
    overlay.url = "overlay.html";
    overlay.title = "Brindlex";
    overlay.x = 20;
    overlay.y = 20;
    overlay.width = 390;
    overlay.height = 64;
    // No minimum size: the page sizes this window itself, and the user cannot.
    overlay.min_width = std::nullopt;
    overlay.min_height = std::nullopt;
    overlay.center = false;
    overlay.transparent = true;
    // The overlay page's column has these corners (overlay.css).
    overlay.corner_radius = 10;
    overlay.decorations = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    // The window is created hidden and needs a later show, which the "main" capability grants to
    // its page.
    overlay.visible = false;
    overlay.resizable = false;
    overlay.shadow = false;
    overlay.drag_drop_enabled = false;
    overlay.accept_first_mouse = true;
    overlay.focus = true;
    overlay.focusable = true;
    ctx.windows.push_back(std::move(overlay));

    // Checked before the move below, as both the test and the error message still need the text.
    if (!safe_csp_source(local_asset_origin)) {
        return failf("The local asset origin \"{}\" cannot stand in a content security policy", local_asset_origin);
    }
    ctx.local_asset_origin = std::move(local_asset_origin);
    std::vector<std::string> img_sources{"'self'", "data:", "asset:"};
    std::vector<std::string> media_sources{"'self'", "asset:"};
    // An empty origin adds no source, and the policy then names no local server.
    if (!ctx.local_asset_origin.empty()) {
        img_sources.push_back(ctx.local_asset_origin);
        media_sources.push_back(ctx.local_asset_origin);
    }
    img_sources.emplace_back(hosts::kImages);
    img_sources.emplace_back(hosts::kDevImages);
    // Images may come from data: addresses but media may not. Inline styles are allowed while
    // inline scripts are not. In connect-src a "*." source covers subdomains, not the bare domain
    // itself.
    ctx.csp.directives = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", std::move(img_sources)},
        {"media-src", std::move(media_sources)},
        {"connect-src",
         {"'self'", std::string(hosts::kWeb), std::string(hosts::kDevWeb),
          fmt::format("https://*.{}", hosts::kMakerDomain), fmt::format("https://*.{}", hosts::kCdnDomain)}},
    };

    // Windows share a capability by label. The "replay" window appears only in the second one, so
    // it can listen to events, ask for its visibility and read the version, but cannot show, hide
    // or resize itself.
    ctx.capabilities = {
        Capability{"main",
                   {"main", "overlay", "settings", "update", "upload"},
                   {"core:default", "core:window:allow-show", "core:window:allow-hide", "core:window:allow-close",
                    "core:window:allow-set-focus", "core:window:allow-set-focusable", "core:window:allow-set-size",
                    "core:window:allow-start-dragging", "core:window:allow-set-opacity",
                    "clipboard-manager:allow-write-text", "dialog:default",
                    "fs:allow-exists", "fs:allow-read", "fs:scope", "notification:default", "opener:default",
                    "process:allow-exit", "process:allow-restart", "shell:allow-open", "store:default",
                    "updater:default"}},
        Capability{"replay", {"replay"}, {"core:default"}},
    };
    // The table copies what it needs and does not follow later changes to ctx.capabilities, so a
    // new capability has to be added above this line.
    ctx.acl = AclTable(ctx.capabilities);

    // "$APPDATA" and "$LOCALAPPDATA" are both the application data folder
    // here; the Windows game folders of the file scope have no meaning on
    // Linux and are left out.
    ctx.file_scope = PathScope({glob_escape(app_data_dir()) + "/**"});
    ctx.opener_scope = OpenerScope{{"mailto:*", "tel:*", "http://*", "https://*"}};
    // The library, and the video files the capture helper keeps for it.
    ctx.asset_scope = PathScope({glob_escape(recordings_dir()) + "/**", glob_escape(capture_videos_dir()) + "/**"});

    ctx.updater = UpdaterSettings{
        {fmt::format("{}/desktop/linux/latest.json", hosts::kDownloads)},
        std::string(kUpdaterPublicKey),
    };

    ctx.bundle_icons = {"config/icons/32x32.png", "config/icons/128x128.png", "config/icons/128x128@2x.png",
                        "config/icons/256x256.png"};
    auto logo = pages.get("/logo.png");
    if (!logo) return fail("The page table holds no /logo.png for the window icon");
    auto icon = window_icon_from_png(std::move(*logo));
    if (!icon) return unexpected(std::move(icon).error());
    // The real pixel size is read from the image header, so a logo replaced by one of another size
    // stops the start-up here.
    if (icon->width != 256 || icon->height != 256) {
        return failf("The window icon is {}x{} pixels, not 256x256", icon->width, icon->height);
    }
    ctx.default_window_icon = std::move(*icon);

    // Only the address is kept: the page table must outlive the context and its copies.
    ctx.pages = &pages;
    return ctx;
}

}  // namespace brindlex::platform
