// Small helpers of the benchmark programs: the peak resident memory and
// byte counts given on the command line.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace brindlex::bench {

// Peak resident memory of the process so far, in MiB.
inline double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// "256M", "2G", "64K" or a plain number of bytes.
inline std::uint64_t parse_bytes(std::string_view text) {
    std::uint64_t factor = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': factor = 1ull << 10; break;
            case 'M': factor = 1ull << 20; break;
            case 'G': factor = 1ull << 30; break;
            default: break;
        }
        if (factor != 1) text.remove_suffix(1);
    }
    return std::strtoull(std::string(text).c_str(), nullptr, 10) * factor;
}

}  // namespace brindlex::bench
