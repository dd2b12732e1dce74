/*
 * Builds ustar archives in memory: each entry becomes a 512-byte header, its data and zero padding
 * to the next block. Entries are written as given, without checks on type or path, so a test can
 * describe hostile archives as easily as ordinary ones.
 */
#include "tar_builder.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/gzip.hpp"

namespace brindlex::test {
namespace {

// Zero-padded octal in size - 1 digits and a NUL (a value too large keeps its low digits).
void put_octal(char* field, std::size_t size, unsigned long long value) {
    // With size 8, mode 0644 becomes "0000644" and a NUL.
    const std::string digits = fmt::format("{:0{}o}", value, size - 1);
    const std::string_view kept = std::string_view(digits).substr(digits.size() - (size - 1));
    std::memcpy(field, kept.data(), kept.size());
    field[size - 1] = '\0';
}

std::string header(const TarEntry& e) {
    std::string block(512, '\0');
    char* b = block.data();
    // Exactly 100 characters fill the field with no NUL, which ustar allows.
    if (e.name.size() > 100 || e.link.size() > 100) throw std::invalid_argument("tar_builder: name too long");
    std::memcpy(b, e.name.data(), e.name.size());
    put_octal(b + 100, 8, e.mode);
    put_octal(b + 108, 8, 1000);
    put_octal(b + 116, 8, 1000);
    put_octal(b + 124, 12, e.data.size());
    put_octal(b + 136, 12, 1750000000);
    b[156] = e.type;
    std::memcpy(b + 157, e.link.data(), e.link.size());
    std::memcpy(b + 257, "ustar\0" "00", 8);
    // The checksum is taken with its own field filled with spaces, so this must follow every other
    // field.
    std::memset(b + 148, ' ', 8);
    unsigned long sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    std::snprintf(b + 148, 8, "%06lo", sum);
    b[155] = ' ';
    return block;
}

}  // namespace

std::string make_tar(const std::vector<TarEntry>& entries, bool end_marker) {
    std::string out;
    for (const auto& e : entries) {
        out += header(e);
        out += e.data;
        // 700 bytes get 324 of padding; the outer remainder keeps a full block from gaining 512
        // more.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    if (end_marker) out.append(1024, '\0');
    return out;
}

std::string make_tar_gz(const std::vector<TarEntry>& entries, bool end_marker) {
    auto gz = gzip_compress(make_tar(entries, end_marker));
    if (!gz) throw std::runtime_error(gz.error().full());
    return *gz;
}

std::string pax_record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits: "path=a" gives 9, while "path=ab" skips 10 and gives 11.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

}  // namespace brindlex::test
