// A stand-in for the capture helper program, for the launcher's tests: it
// takes its channel and token descriptors from its arguments as the real
// helper does, reads the token to its end, and answers each request line:
// `hello` with the right token by a hello reply, every other request before
// that and a hello with another token by an error reply, and any request
// after a good hello by an ok reply. It ends when the channel closes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

int arg_fd(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg.starts_with(name)) return std::atoi(argv[i] + name.size());
    }
    return -1;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The text of "key":"..." or the digits of "key":123 in a compact line.
std::string field(std::string_view line, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto at = line.find(needle);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + needle.size());
    if (rest.starts_with('"')) {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find_first_not_of("0123456789")));
}

void reply(int fd, const std::string& id, const std::string& payload) {
    const std::string line = "{\"protocolVersion\":2,\"id\":" + id + ",\"payload\":" + payload + "}\n";
    (void)::write(fd, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int channel = arg_fd(argc, argv, "--channel-fd=");
    const int token_fd = arg_fd(argc, argv, "--token-fd=");
    if (channel < 0 || token_fd < 0) return 2;
    std::string token = read_to_end(token_fd);
    ::close(token_fd);
    if (!token.empty() && token.back() == '\n') token.pop_back();

    bool greeted = false;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::string id = field(line, "id");
            const std::string command = field(line, "command");
            if (command == "hello" && field(line, "authToken") == token && !token.empty()) {
                greeted = true;
                reply(channel, id, R"({"result":"hello","protocolVersion":2,"helperVersion":"standin"})");
            } else if (command == "hello") {
                reply(channel, id, R"({"result":"error","code":"unauthorized","message":"The token did not match."})");
            } else if (!greeted) {
                reply(channel, id, R"({"result":"error","code":"not_greeted","message":"Say hello first."})");
            } else {
                reply(channel, id, R"({"result":"ok"})");
            }
        }
    }
}
