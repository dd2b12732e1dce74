/*
 * Reads what the helper needs at its start: two descriptor numbers from the arguments, the token
 * from a descriptor, and the folder paths from the user's data home. The token's reader owns the
 * descriptor it is given, so it can be called once for each. The folders are only named here, not
 * created.
 */
#include "capture_helper/helper_options.hpp"

#include <cerrno>
#include <charconv>
#include <string_view>

#include <unistd.h>

#include "core/fs.hpp"
#include "core/xdg.hpp"

namespace brindlex::capture_helper {
namespace {

constexpr std::string_view kChannelArg = "--channel-fd=";
constexpr std::string_view kTokenArg = "--token-fd=";
// A token longer than this is not one the program made.
constexpr std::size_t kHelperTokenMaxBytes = 4096;

Result<int> parse_descriptor(std::string_view text) {
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The number must use up the whole text: `7x` and an empty text are refused. `-1` parses but
    // is refused as negative, which leaves -1 free to mean "not given".
    if (ec != std::errc{} || end != text.data() + text.size() || fd < 0) return failf("invalid descriptor `{}`", text);
    return fd;
}

}  // namespace

Result<HelperOptions> parse_helper_options(std::span<const char* const> args) {
    HelperOptions options;
    // The caller leaves out the program's own name, which would be refused as unknown. An argument
    // given twice takes its last value.
    for (const char* raw : args) {
        const std::string_view arg(raw);
        if (arg.starts_with(kChannelArg)) {
            BRX_TRY_ASSIGN(options.channel_fd, parse_descriptor(arg.substr(kChannelArg.size())));
        } else if (arg.starts_with(kTokenArg)) {
            BRX_TRY_ASSIGN(options.token_fd, parse_descriptor(arg.substr(kTokenArg.size())));
        } else {
            return failf("unknown argument `{}`", arg);
        }
    }
    if (options.channel_fd < 0) return fail("missing --channel-fd");
    if (options.token_fd < 0) return fail("missing --token-fd");
    return options;
}

Result<std::string> read_helper_token(int fd) {
    UniqueFd owned(fd);
    std::string token;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(owned.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error(errno_text(errno)).context("could not read the token"));
        }
        if (n == 0) break;
        token.append(buffer, static_cast<std::size_t>(n));
        // Checked after each piece, so at most 4096 + 256 bytes are ever held. A trailing line
        // break still counts here.
        if (token.size() > kHelperTokenMaxBytes) return fail("the token is too long");
    }
    if (!token.empty() && token.back() == '\n') token.pop_back();
    if (token.empty()) return fail("the token is empty");
    return token;
}

HelperFolders helper_folders() {
    HelperFolders folders;
    folders.app_support = xdg_data_home() / "Brindlex";
    folders.videos = folders.app_support / "videos";
    folders.ring = folders.videos / "ring";
    folders.recordings = folders.app_support / "recordings";
    folders.logs = folders.app_support / "logs";
    return folders;
}

}  // namespace brindlex::capture_helper
