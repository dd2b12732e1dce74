// brindlex-gen-log [--bytes N] [--flavor retail|classic|forever] [--seed S]
//                  [--offset MINUTES] [--crlf] OUT
//
// Writes a synthetic combat log of at least N bytes (whole lines; N may end
// in K, M or G, powers of 1024; default 64M) to OUT.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/combat_log_generator.hpp"

namespace {

using brindlex::testsupport::CombatLogGenerator;
using brindlex::testsupport::CombatLogOptions;

// Strips an optional suffix, reads the rest as decimal digits, then multiplies by the unit: "64M"
// gives 64 * 2^20 = 67108864. The last multiplication stores into `out` even when it overflows, so
// a caller must not use `out` after false.
bool parse_size(std::string_view text, std::uint64_t& out) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': case 'k': unit = std::uint64_t{1} << 10; break;
        case 'M': case 'm': unit = std::uint64_t{1} << 20; break;
        case 'G': case 'g': unit = std::uint64_t{1} << 30; break;
        default: break;
        }
        // An unknown suffix leaves the unit at 1 and stays in the text, so the digit loop refuses
        // "12X"; a bare "K" ends up empty and is refused below.
        if (unit != 1) text.remove_suffix(1);
    }
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return false;
    }
    return !__builtin_mul_overflow(value, unit, &out);
}

// Unlike `parse_size`, writes `out` only on success. The digits are gathered as a positive value,
// so the negation cannot overflow; the price is that the lowest 64-bit value is refused.
bool parse_int(std::string_view text, std::int64_t& out) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return false;
    }
    out = negative ? -value : value;
    return true;
}

// Returns the exit status for a bad command line, 2, so that `main` can return the call itself;
// file errors give 1.
int usage() {
    std::fputs("usage: brindlex-gen-log [--bytes N] [--flavor retail|classic|forever] [--seed S] "
               "[--offset MINUTES] [--crlf] OUT\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CombatLogOptions options;
    std::uint64_t bytes = std::uint64_t{64} << 20;
    const char* out_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that needs a value but comes last matches no branch below and ends in the
        // usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--bytes" && has_value) {
            if (!parse_size(argv[++i], bytes)) return usage();
        } else if (arg == "--flavor" && has_value) {
            if (!brindlex::testsupport::parse_log_flavor(argv[++i], options.flavor)) return usage();
        } else if (arg == "--seed" && has_value) {
            std::int64_t seed = 0;
            if (!parse_int(argv[++i], seed)) return usage();
            // A negative seed wraps modulo 2^64: -1 becomes 18446744073709551615.
            options.seed = static_cast<std::uint64_t>(seed);
        } else if (arg == "--offset" && has_value) {
            std::int64_t offset = 0;
            // The limit of one day either way (1440 minutes) also keeps the narrowing to 32 bits
            // lossless.
            if (!parse_int(argv[++i], offset) || offset < -24 * 60 || offset > 24 * 60) return usage();
            options.utc_offset_minutes = static_cast<std::int32_t>(offset);
        } else if (arg == "--crlf") {
            options.crlf = true;
        } else if (!arg.empty() && arg[0] != '-' && out_path == nullptr) {
            out_path = argv[i];
        } else {
            return usage();
        }
    }
    if (out_path == nullptr) return usage();

    // Opening empties an existing file, so this waits until the whole command line has been
    // accepted.
    std::FILE* out = std::fopen(out_path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "%s: %s\n", out_path, std::strerror(errno));
        return 1;
    }
    CombatLogGenerator generator(options);
    std::string chunk;
    // The extra 8192 bytes leave room for the line that crosses the 8 MiB mark, which is written
    // whole.
    chunk.reserve((std::size_t{8} << 20) + 8192);
    std::uint64_t written = 0;
    while (written < bytes) {
        chunk.clear();
        const std::uint64_t left = bytes - written;
        generator.append_bytes(chunk, left < (std::uint64_t{8} << 20) ? static_cast<std::size_t>(left) : std::size_t{8} << 20);
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
            std::fprintf(stderr, "%s: %s\n", out_path, std::strerror(errno));
            std::fclose(out);
            return 1;
        }
        // Counts what was really produced, overshoot included, so the next request shrinks by it
        // and the loop ends at or just past `bytes`.
        written += chunk.size();
    }
    // Closing flushes what stdio still buffers, so a full disk may show up only here.
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "%s: %s\n", out_path, std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "%s: %llu bytes, %llu lines\n", out_path, static_cast<unsigned long long>(written),
                 static_cast<unsigned long long>(generator.lines_written()));
    return 0;
}
