// gzip through zlib: one stream per call, level 6 unless a format asks for
// another, the header's OS byte settable where a format fixes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brindlex {

struct GzipOptions {
    int level = 6;
    // The header's OS byte; empty means zlib's own (3, Unix).
    std::optional<std::uint8_t> os_byte;
};

// Compresses a buffer into one gzip stream.
Result<std::string> gzip_compress(std::string_view data, const GzipOptions& options = {});

// One gzip stream compressed into memory piece by piece: write the whole
// input, then finish, which answers the compressed bytes. With a limit, a
// write or the finish fails ("gzip output is larger than {} bytes") once the
// output would pass it, and nothing more is compressed.
class GzipEncoder {
public:
    static Result<GzipEncoder> create(const GzipOptions& options = {},
                                      std::optional<std::size_t> max_output = std::nullopt);

    GzipEncoder(GzipEncoder&&) noexcept;
    GzipEncoder& operator=(GzipEncoder&&) noexcept;
    ~GzipEncoder();

    Status write(std::string_view data);
    Result<std::string> finish();

private:
    struct Impl;
    explicit GzipEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Decompresses gzip data (concatenated members are read one after another).
// Refuses truncated or corrupt input.
Result<std::string> gzip_decompress(std::string_view data);
// The same, handing the output to `sink` piece by piece (at most 32 KiB
// each) instead of keeping it; an error of the sink ends the stream.
Status gzip_decompress_stream(std::string_view data, const std::function<Status(std::string_view)>& sink);
Result<std::string> gzip_decompress_file(const std::filesystem::path& path);

// Compresses the file `in` into the new file `out` (created or truncated,
// mode 0666 before the umask) without loading it into memory.
Status gzip_file(const std::filesystem::path& in, const std::filesystem::path& out,
                 const GzipOptions& options = {});

// A gzip file written piece by piece through a 32 KiB buffer. `finish` ends
// the stream and closes the file; a writer dropped unfinished leaves an
// incomplete file behind.
class GzipWriter {
public:
    // Creates or truncates `path` (mode 0666 before the umask).
    static Result<GzipWriter> create(const std::filesystem::path& path, const GzipOptions& options = {});

    GzipWriter(GzipWriter&&) noexcept;
    GzipWriter& operator=(GzipWriter&&) noexcept;
    ~GzipWriter();

    Status write(std::string_view data);
    // Writes `line` followed by a line feed.
    Status write_line(std::string_view line);
    Status finish();

    // Uncompressed bytes written so far.
    std::uint64_t bytes_in() const;

private:
    struct Impl;
    explicit GzipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brindlex
