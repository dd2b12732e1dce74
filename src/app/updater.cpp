/*
 * Turns release feeds into an update offer, and an offer into a verified package handed to the
 * installer. The configuration sits in one slot for the whole process; Updater::prepare checks a
 * configuration and builds an Updater with the parsed public key and an HTTP client. check() then
 * asks the feed addresses in turn, and download_and_install() takes an offer from there. An
 * offer's signature is matched to its version and file name before the download, and the package
 * bytes are verified against it before anything is unpacked.
 */
#include "app/updater.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "app/update_install.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/sync.hpp"

namespace brindlex::app {
namespace {

// A feed is a few hundred bytes; anything past this is not a feed.
constexpr std::size_t kMaxFeedBytes = 1024 * 1024;

// A function-local static is built on first use, and C++ makes that safe across threads, so there
// is no start-up order to respect.
Mutex<std::optional<UpdaterConfig>>& config_slot() {
    static Mutex<std::optional<UpdaterConfig>> slot;
    return slot;
}

// Whether `url` starts with `scheme` ("https://"), in any case, and goes on after it.
bool has_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && equals_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
}

bool is_web_address(std::string_view url) { return has_scheme(url, "https://") || has_scheme(url, "http://"); }

bool is_https_address(std::string_view url) { return has_scheme(url, "https://"); }

// The file a package address names: its path's last segment, decoded.
std::optional<std::string> package_file_name(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    // Cut before the search for slashes, since a query may hold some. For a path
    // /v2/app%2D1.tar.gz?x=a/b this leaves /v2/app%2D1.tar.gz, and the result is app-1.tar.gz.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view path = rest.substr(slash);
    auto name = percent_decode_strict(path.substr(path.rfind('/') + 1));
    // Refuses an address that ends in a slash (empty name), bad percent encoding, and an encoded
    // slash (%2F), which would turn the one segment into a path.
    if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
    return name;
}

// The trusted comment binds the signature to one release: it must name the
// offered version and the offered package's file.
Status check_signed_for_offer(const MinisignSignature& signature, const UpdateOffer& offer) {
    const std::string& comment = signature.trusted_comment;
    // Two outcomes are kept apart: a failure of the lookup itself is passed on as it is, while a
    // field that is absent gives an empty optional and its own message below.
    BRX_TRY_ASSIGN(const auto version_text, trusted_comment_field(comment, "version"));
    if (!version_text) {
        return failf("the update package's signature names no version (its trusted comment is \"{}\")",
                     json_excerpt(comment));
    }
    const auto version = platform::SemVer::parse(*version_text);
    // Compares parsed versions, not texts; a signed version that does not parse is treated as a
    // mismatch.
    if (!version || *version != offer.version) {
        return failf("the update package is signed as version {}, not as the offered version {}", json_excerpt(*version_text),
                     offer.version.text());
    }
    BRX_TRY_ASSIGN(const auto file, trusted_comment_field(comment, "file"));
    const auto offered_file = package_file_name(offer.url);
    if (!offered_file) return failf("the package address \"{}\" names no file", json_excerpt(offer.url));
    if (!file) return failf("the update package's signature names no file (its trusted comment is \"{}\")", json_excerpt(comment));
    // The offered name was percent-decoded by package_file_name while the signed one is taken as
    // written, so the signature must carry the plain file name.
    if (*file != *offered_file) {
        return failf("the update package is signed as {}, not as the offered {}", json_excerpt(*file),
                     json_excerpt(*offered_file));
    }
    return ok();
}

// The offer's signature, refused when it is missing, unreadable or made
// for another release.
Result<MinisignSignature> offered_signature(const UpdateOffer& offer) {
    // read_package_entry stores an absent signature as empty text, so absent and empty meet the
    // same refusal here.
    if (offer.signature.empty()) return fail("the update package is not signed");
    // The feed carries the signature's whole text wrapped in Base64, so it is unwrapped first and
    // then parsed.
    const auto signature_text = base64_decode(offer.signature);
    if (!signature_text) return fail("the update package's signature is not Base64 text");
    auto signature = parse_minisign_signature(*signature_text);
    if (!signature) return failf("the update package's signature is not valid: {}", signature.error().message());
    BRX_TRY(check_signed_for_offer(*signature, offer));
    return signature;
}

// The search resumes after the inserted text, so a value that itself contains `from` cannot loop
// forever. `from` must not be empty, as an empty text matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The package entry of a `platforms` member or of the top level.
struct PackageEntry {
    std::string url;
    // May be empty: an unsigned package can still be offered, and is refused only when it is to be
    // downloaded.
    std::string signature;
};

// `where` opens each message, to tell a platform's entry from the top level. Plain http passes
// here; check_endpoint decides whether it is allowed.
Result<PackageEntry> read_package_entry(const Json& object, std::string_view where) {
    JsonObjectReader reader(object);
    if (!reader.is_object()) return failf("{} is not an object", where);
    PackageEntry entry;
    entry.url = reader.required<std::string>("url");
    entry.signature = reader.optional<std::string>("signature").value_or("");
    if (auto st = reader.finish(); !st) return failf("{}: {}", where, st.error().message());
    if (!is_web_address(entry.url)) return failf("{}: the package address \"{}\" is not a web address", where,
                                                json_excerpt(entry.url));
    return entry;
}

}  // namespace

// Fields not set here, such as the timeouts, size limits and allow_plain_http, keep the defaults
// of UpdaterConfig.
UpdaterConfig updater_config_from_context(const platform::AppContext& context, std::filesystem::path program) {
    UpdaterConfig config;
    config.endpoints = context.updater.endpoints;
    config.pubkey = context.updater.pubkey;
    config.current_version = context.identity.version;
    config.program = std::move(program);
    return config;
}

// The temporary lock lives to the end of the statement, so the whole assignment happens under it.
// An empty optional makes a later prepare() fail as not configured.
void set_updater_config(std::optional<UpdaterConfig> config) { *config_slot().lock() = std::move(config); }

std::optional<UpdaterConfig> updater_config() { return config_slot().snapshot(); }

std::string_view update_target() { return "linux"; }

// Picked when the program is compiled, not from the machine: a 32-bit x86 build on a 64-bit system
// still asks for i686 packages.
std::string_view update_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
    return "unknown";
#endif
}

// Must match what install_update_package unpacks, since feeds can use it to choose a package.
std::string_view update_bundle_type() { return "tar.gz"; }

// The key looked up in the feed's `platforms`, such as "linux-x86_64".
std::string update_platform_key() { return fmt::format("{}-{}", update_target(), update_arch()); }

std::string fill_feed_placeholders(std::string_view endpoint, std::string_view current_version) {
    std::string url(endpoint);
    const std::pair<std::string_view, std::string_view> values[] = {
        {"current_version", current_version},
        {"target", update_target()},
        {"arch", update_arch()},
        {"bundle_type", update_bundle_type()},
    };
    for (const auto& [name, value] : values) {
        const std::string encoded = url_encode_path_segment(value);
        // In a format string each doubled brace prints one, so for "target" this searches for
        // {{target}}. The next two lines catch an address whose braces are already
        // percent-encoded, in upper or lower case hex.
        replace_all(url, fmt::format("{{{{{}}}}}", name), encoded);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), encoded);
        replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), encoded);
    }
    return url;
}

Result<UpdateOffer> parse_update_feed(std::string_view body) {
    // Members the feed does not name are skipped whatever numbers they hold.
    auto parsed = parse_json_strict(body, JsonReadOptions{.keep_wide_numbers = true});
    if (!parsed) return failf("the release feed is not valid JSON: {}", parsed.error().message());
    const Json& feed = *parsed;
    JsonObjectReader reader(feed);
    if (!reader.is_object()) return fail("the release feed is not a JSON object");
    const auto version_text = reader.required<std::string>("version");
    UpdateOffer offer;
    offer.notes = reader.optional<std::string>("notes");
    offer.pub_date = reader.optional<std::string>("pub_date");
    // Reports a missing or mistyped member read above, so it must come before `version_text` is
    // used.
    if (auto st = reader.finish(); !st) return failf("the release feed is not valid: {}", st.error().message());
    auto version = platform::SemVer::parse(version_text);
    if (!version) return failf("the release feed's version \"{}\" is not a semantic version",
                                json_excerpt(version_text));
    offer.version = std::move(*version);

    const std::string key = update_platform_key();
    std::optional<PackageEntry> entry;
    // A `platforms` that is absent, null or lacks this key leaves the choice to the top-level
    // `url`. An entry that exists for this key but is broken fails the whole feed instead of
    // falling back.
    if (const Json* platforms = reader.find("platforms"); platforms != nullptr && !platforms->is_null()) {
        if (!platforms->is_object()) return fail("the release feed is not valid: `platforms` is not an object");
        if (auto it = platforms->find(key); it != platforms->end()) {
            auto read = read_package_entry(*it, fmt::format("the release feed's platform {}", key));
            if (!read) return unexpected(std::move(read).error());
            entry = std::move(*read);
        }
    }
    // Asking for `url` first lets a feed without any package for this platform end in the message
    // below rather than in a complaint about a missing member.
    if (!entry && reader.has("url")) {
        auto read = read_package_entry(feed, "the release feed");
        if (!read) return unexpected(std::move(read).error());
        entry = std::move(*read);
    }
    if (!entry) return failf("the release feed offers no package for {}", key);
    offer.url = std::move(entry->url);
    offer.signature = std::move(entry->signature);
    return offer;
}

// Finds configuration faults before any request is sent, so an Updater made here has at least one
// feed address and a key that parsed.
Result<Updater> Updater::prepare(const std::optional<UpdaterConfig>& config) {
    if (!config) return fail("the updater is not configured");
    if (config->endpoints.empty()) return fail("no release feed address is configured");
    // One bad address refuses the whole configuration, even if the others would work.
    for (const auto& endpoint : config->endpoints) {
        if (!is_web_address(endpoint)) return failf("the release feed address \"{}\" is not a web address", endpoint);
    }
    // Like a signature in the feed, the key is a minisign text wrapped in Base64, hence the two
    // steps.
    const auto key_text = base64_decode(config->pubkey);
    if (!key_text) return fail("the updater's public key is not Base64 text");
    auto key = parse_minisign_public_key(*key_text);
    if (!key) return failf("the updater's public key is not valid: {}", key.error().message());
    HttpClientOptions options;
    options.connect_timeout = config->connect_timeout;
    options.ca_file = config->ca_file;
    auto http = HttpClient::build(options);
    if (!http) return unexpected(std::move(http).error());
    return Updater(*config, *key, std::move(http).value());
}

namespace {

// A failed check's sentence for the player, above the detail (the feed's
// address, the transfer's or the feed's fault), which the log keeps.
Error feed_unreachable(Error detail) {
    return std::move(detail).context(
        "Brindlex could not reach its update server; check your internet connection and try again.");
}
Error feed_unavailable(Error detail) {
    return std::move(detail).context("The update server is not answering right now; try again later.");
}
Error feed_unusable(Error detail) {
    return std::move(detail).context(fmt::format(
        "The update server's answer could not be read; try again later, or download the new version from {}.",
        release_page_address()));
}

}  // namespace

// An empty optional means that the feed answered and has nothing newer; an error means that this
// address gave no usable answer, and check() goes on to the next.
Result<std::optional<UpdateOffer>> Updater::check_endpoint(const std::string& url) const {
    std::string body;
    bool too_long = false;
    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.follow_redirects = true;
    request.total_timeout = config_.feed_timeout;
    request.on_body_chunk = [&](std::string_view chunk) {
        // Tested before appending, so `body` never passes the limit of 1048576 bytes: with 1048000
        // stored, a chunk of 1000 is refused and the transfer stops.
        if (body.size() + chunk.size() > kMaxFeedBytes) {
            too_long = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto response = http_->send(request);
    // Looked at before the response, because a transfer stopped by our own callback could
    // otherwise be reported as an unreachable server.
    if (too_long) {
        return unexpected(feed_unusable(Error::format("the release feed is larger than {} bytes", kMaxFeedBytes)));
    }
    if (!response) return unexpected(feed_unreachable(response.error().to_error()));
    // Status 204 is a success without a body, so it must be caught before parsing, where empty
    // text is not valid JSON.
    if (response->status == 204) return std::optional<UpdateOffer>{};
    if (!response->is_success()) {
        return unexpected(
            feed_unavailable(Error::format("the release feed {} answered with status {}", url, response->status)));
    }
    auto offer = parse_update_feed(body);
    if (!offer) return unexpected(feed_unusable(std::move(offer).error()));
    // Equal and older versions give no offer. This comes before the https test, so a feed with
    // nothing newer is not an error because of its package address.
    if (offer->version.compare_precedence(config_.current_version) <= 0) return std::optional<UpdateOffer>{};
    if (!config_.allow_plain_http && !is_https_address(offer->url)) {
        return unexpected(feed_unusable(Error::format(
            "the release feed's package address \"{}\" is not an https address", json_excerpt(offer->url))));
    }
    return std::optional<UpdateOffer>(std::move(*offer));
}

// The first address that answers ends the search, even with "nothing newer": if the first fails
// and the second sends 204, the result is no update and no error. When all fail, only the last
// error is returned.
Result<std::optional<UpdateOffer>> Updater::check() const {
    Error last("no release feed address is configured");
    for (const auto& endpoint : config_.endpoints) {
        auto result = check_endpoint(fill_feed_placeholders(endpoint, config_.current_version.text()));
        if (result) return result;
        last = std::move(result).error();
    }
    return unexpected(std::move(last));
}

Status Updater::download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                     const std::function<void()>& on_downloaded) const {
    // What can be refused without the package is refused before downloading it.
    auto signature = offered_signature(offer);
    if (!signature) return unexpected(update_not_installed(std::move(signature).error()));
    if (!config_.allow_plain_http && !is_https_address(offer.url)) {
        return failf("the package address \"{}\" is not an https address", json_excerpt(offer.url));
    }
    // Spares the player a download that could not be installed. The installer repeats these
    // checks, as the folder may change in the meantime.
    BRX_TRY(check_install_folder(config_.program, config_.install_rename));

    std::string package;
    // Stays 0 when no response ever starts, which is how the test after the transfer tells a
    // refused status from a failed connection.
    long status = 0;
    bool too_big = false;
    std::optional<std::uint64_t> announced;
    HttpRequest request;
    request.url = offer.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.follow_redirects = true;
    // The address test above sees only the offer's own address, while redirects are followed; this
    // carries the same demand into the request.
    request.https_only = !config_.allow_plain_http;
    request.total_timeout = config_.download_timeout;
    request.on_response_start = [&](long answer_status, const HttpHeaders& headers) {
        status = answer_status;
        if (answer_status < 200 || answer_status >= 300) return false;
        for (const auto& [name, value] : headers) {
            if (name != "content-length") continue;
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The whole value must be a number that fits: "123abc" stops early and an overflow
            // sets `ec`, and both leave the length unknown. The download then goes on, limited by
            // the count in on_body_chunk alone.
            if (ec == std::errc{} && end == value.data() + value.size()) announced = length;
        }
        if (announced && *announced > config_.max_package_bytes) {
            too_big = true;
            return false;
        }
        // Must follow the limit test, or a huge announced length would ask for that much memory at
        // once.
        if (announced) package.reserve(static_cast<std::size_t>(*announced));
        return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
        // Counts what really arrives, as the length may be absent or wrong. With a limit of 100
        // and 90 stored, a chunk of 10 fits and one of 11 stops the transfer.
        if (package.size() + chunk.size() > config_.max_package_bytes) {
            too_big = true;
            return false;
        }
        package.append(chunk);
        on_chunk(chunk.size(), announced);
        return true;
    };
    auto response = http_->send(request);
    // The causes noted by the callbacks come first, because a transfer they stopped may come back
    // only as a general failure. The status goes before the size, as an error answer is refused
    // before its length is read.
    if (status != 0 && (status < 200 || status >= 300)) return failf("Download request failed with status: {}", status);
    if (too_big) return failf("the update package is larger than the {} byte limit", config_.max_package_bytes);
    if (!response) return unexpected(response.error().to_error());
    // Called without a test, so it must hold a function. It tells only that the bytes have
    // arrived; verifying and installing can still fail after it.
    on_downloaded();

    // Uses the same signature whose trusted comment was matched to the offer, so both checks speak
    // of one release. The signature covers the whole package, which is why it is collected in
    // memory first.
    if (auto verified = minisign_verify(key_, package, *signature); !verified) {
        return unexpected(update_not_installed(
            Error::format("the update package's signature does not verify: {}", verified.error().message())));
    }
    InstallOptions install;
    install.limits = config_.unpack_limits;
    install.version = offer.version.text();
    install.rename = config_.install_rename;
    // Its errors already carry a sentence for the player, so they are returned without another one
    // on top.
    return install_update_package(package, config_.program, install);
}

}  // namespace brindlex::app
