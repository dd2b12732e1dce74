// The self-updater: reads the release feed, and downloads, verifies and
// installs one signed update package.
//
// The feed is a JSON object: `version` (a semantic version), `notes` and
// `pub_date` (optional texts), and the package's `url` and `signature`,
// either in `platforms` under this platform's key ("linux-x86_64") or at the
// top level. An answer 204 means there is no update; so does a version that
// is not newer than the running one. The package address must be https. The
// signature is the Base64 text of a minisign signature file made with the
// configured key, whose trusted comment names the package's version and file
// ("version:2.7.0" and "file:<the address's last segment>", tab-separated
// fields): a package without one, whose signature does not verify, or that
// is signed for another version or file (an older release offered again)
// is never unpacked.
//
// An updater is prepared afresh for every check from the configuration that
// start-up installs (set_updater_config); tests install their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_install.hpp"
#include "core/http.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"
#include "core/tar.hpp"
#include "platform/app_context.hpp"

namespace brindlex::app {

// The largest package the updater downloads.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t{512} * 1024 * 1024;

struct UpdaterConfig {
    // Release-feed addresses, tried in order; "{{current_version}}",
    // "{{target}}", "{{arch}}" and "{{bundle_type}}" (also URL-encoded) are
    // filled in.
    std::vector<std::string> endpoints;
    // Standard Base64 of a minisign public key file.
    std::string pubkey;
    platform::SemVer current_version;
    // The running program's file; its folder is the install folder (see
    // app/update_install).
    std::filesystem::path program;
    // Tests only: package addresses on plain http (the fake service).
    bool allow_plain_http = false;
    // Tests only: the certificate authorities of a test's own https feed
    // (a PEM file), trusted in place of the system's.
    std::string ca_file;
    // Tests only: every rename of the install (a file system without an
    // atomic exchange). Empty: renameat2.
    RenameFn install_rename;
    std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
    TarLimits unpack_limits;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds feed_timeout{30'000};
    std::chrono::milliseconds download_timeout{3'600'000};
};

// The configuration from the window and security configuration's updater
// settings, the running version and program file.
UpdaterConfig updater_config_from_context(const platform::AppContext& context, std::filesystem::path program);

// The configuration every updater is prepared from; installed at start-up
// (empty: every preparation fails).
void set_updater_config(std::optional<UpdaterConfig> config);
std::optional<UpdaterConfig> updater_config();

// This platform's key in the feed's `platforms` object, and the values of
// the address placeholders.
std::string_view update_target();       // "linux"
std::string_view update_arch();         // "x86_64", "aarch64", ...
std::string_view update_bundle_type();  // "tar.gz"
std::string update_platform_key();      // "linux-x86_64"

// Fills the placeholders of a feed address.
std::string fill_feed_placeholders(std::string_view endpoint, std::string_view current_version);

struct UpdateOffer {
    platform::SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // empty when the feed gives none
};

// Reads a feed document; the error says what is wrong with it.
Result<UpdateOffer> parse_update_feed(std::string_view body);

class Updater {
public:
    // Fails when the configuration is missing or unusable.
    static Result<Updater> prepare(const std::optional<UpdaterConfig>& config);
    static Result<Updater> prepare() { return prepare(updater_config()); }

    // An offer newer than the running version, nothing, or the failure.
    Result<std::optional<UpdateOffer>> check() const;

    // Called once per received piece with its length and the announced
    // length (empty when the server announced none).
    using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    // Downloads the offer's package (held in memory, at most
    // max_package_bytes), calls `on_downloaded`, verifies the signature with
    // the configured key and installs the package.
    Status download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                const std::function<void()>& on_downloaded) const;

    const platform::SemVer& current_version() const { return config_.current_version; }

private:
    Updater(UpdaterConfig config, MinisignPublicKey key, std::shared_ptr<HttpClient> http)
        : config_(std::move(config)), key_(key), http_(std::move(http)) {}

    Result<std::optional<UpdateOffer>> check_endpoint(const std::string& url) const;

    UpdaterConfig config_;
    MinisignPublicKey key_;
    std::shared_ptr<HttpClient> http_;
};

}  // namespace brindlex::app
