/*
 * Compresses and expands gzip data in memory, through callbacks or into files. On the compressing
 * side everything runs through Deflater::feed, which hands finished chunks to a sink: GzipEncoder
 * collects them in a string with an optional cap, and GzipWriter gathers them in a small buffer
 * before writing to its descriptor. Both take any number of writes followed by one finish(), which
 * adds the end of the stream. Expansion goes through gzip_decompress_stream, which accepts several
 * gzip members in a row.
 */
#include "core/gzip.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.hpp"

namespace brindlex {
namespace {

// Size of the chunks that zlib fills, and also the most that GzipWriter holds back before writing.
constexpr std::size_t kBufferSize = 32 * 1024;

// zlib sets msg only for some errors; the general text for the code covers the others.
std::string zlib_text(const z_stream& strm, int code) {
    if (strm.msg != nullptr) return strm.msg;
    return zError(code);
}

// An existing file is emptied at once, so callers should do checks that can fail before calling
// this.
Result<UniqueFd> create_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failf("{}: {}", path.string(), errno_text(errno));
    return UniqueFd(fd);
}

// One deflate stream with a gzip wrapper. Lives on the heap: zlib keeps a
// pointer to the z_stream and to the header.
class Deflater {
public:
    static Result<std::unique_ptr<Deflater>> make(const GzipOptions& options) {
        // -1 is zlib's own default level; 0 stores without compression and 9 compresses hardest.
        if (options.level < -1 || options.level > 9) return failf("invalid gzip level {}", options.level);
        auto d = std::make_unique<Deflater>();
        // 15 selects the largest window (32 KiB), and adding 16 asks for a gzip wrapper in place
        // of the zlib one.
        const int rc = deflateInit2(&d->strm_, options.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return failf("gzip init failed: {}", zlib_text(d->strm_, rc));
        // Set only after a successful init, so the destructor does not end a stream that was never
        // set up.
        d->initialised_ = true;
        if (options.os_byte) {
            d->header_.os = *options.os_byte;
            // Must come before the first deflate() call, which writes the header. The header's
            // other fields stay zero, so no file name, comment or time is stored.
            const int hr = deflateSetHeader(&d->strm_, &d->header_);
            if (hr != Z_OK) return failf("gzip header failed: {}", zlib_text(d->strm_, hr));
        }
        return d;
    }

    Deflater() {
        // Null allocator fields make zlib use its default memory functions.
        std::memset(&strm_, 0, sizeof(strm_));
        std::memset(&header_, 0, sizeof(header_));
    }
    ~Deflater() {
        if (initialised_) deflateEnd(&strm_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `input`; `finish` ends the stream. Every produced chunk goes
    // to `sink(const char*, size_t) -> Status`.
    template <typename Sink>
    Status feed(std::string_view input, bool finish, Sink&& sink) {
        strm_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        // The input is handed over in slices by the loop, so it starts with none.
        strm_.avail_in = 0;
        std::size_t left = input.size();
        char out[kBufferSize];
        for (;;) {
            if (strm_.avail_in == 0 && left > 0) {
                // avail_in is an unsigned int, so larger input goes in slices of at most 1 GiB:
                // 2.5 GiB becomes 1, 1 and 0.5. next_in is not set again, because zlib advances it
                // and the slices are adjacent.
                const auto take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
                strm_.avail_in = take;
                left -= take;
            }
            // Z_FINISH may be given only once the last slice is handed over. `left` stays 0 from
            // then on, so the flag is kept until the stream ends, as zlib requires.
            const bool last = finish && left == 0;
            strm_.next_out = reinterpret_cast<Bytef*>(out);
            strm_.avail_out = sizeof(out);
            const int rc = deflate(&strm_, last ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is not a failure here: it says only that this call could make no
            // progress, for example when the previous one filled the buffer exactly.
            if (rc == Z_STREAM_ERROR) return failf("gzip compression failed: {}", zlib_text(strm_, rc));
            const std::size_t produced = sizeof(out) - strm_.avail_out;
            if (produced > 0) BRX_TRY(sink(out, produced));
            if (last) {
                if (rc == Z_STREAM_END) return ok();
                continue;
            }
            // A full output buffer may mean that more is waiting inside zlib, so the loop goes
            // round again. Returning here can still leave input held in zlib until a later call.
            if (strm_.avail_in == 0 && left == 0 && strm_.avail_out != 0) return ok();
        }
    }

private:
    z_stream strm_;
    gz_header header_;
    bool initialised_ = false;
};

}  // namespace

Result<std::string> gzip_compress(std::string_view data, const GzipOptions& options) {
    BRX_TRY_ASSIGN(auto deflater, Deflater::make(options));
    std::string out;
    BRX_TRY(deflater->feed(data, true, [&](const char* p, std::size_t n) -> Status {
        out.append(p, n);
        return ok();
    }));
    return out;
}

struct GzipEncoder::Impl {
    std::unique_ptr<Deflater> deflater;
    std::optional<std::size_t> max_output;
    std::string out;
    bool done = false;  // finished, or stopped by an error

    Status feed(std::string_view data, bool finish) {
        if (done) return fail("the gzip stream is already finished");
        auto st = deflater->feed(data, finish, [this](const char* p, std::size_t n) -> Status {
            // Checked before appending, so the string never passes the cap: with a cap of 100 and
            // 90 bytes held, a chunk of 11 is refused.
            if (max_output && out.size() + n > *max_output) return failf("gzip output is larger than {} bytes", *max_output);
            out.append(p, n);
            return ok();
        });
        // An error ends the stream as well: zlib has already moved past the refused chunk, so
        // going on would leave a gap in the output.
        if (!st || finish) done = true;
        return st;
    }
};

GzipEncoder::GzipEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because deleting it through unique_ptr needs the full
// type.
GzipEncoder::GzipEncoder(GzipEncoder&&) noexcept = default;
GzipEncoder& GzipEncoder::operator=(GzipEncoder&&) noexcept = default;
GzipEncoder::~GzipEncoder() = default;

Result<GzipEncoder> GzipEncoder::create(const GzipOptions& options, std::optional<std::size_t> max_output) {
    auto impl = std::make_unique<Impl>();
    BRX_TRY_ASSIGN(impl->deflater, Deflater::make(options));
    impl->max_output = max_output;
    return GzipEncoder(std::move(impl));
}

Status GzipEncoder::write(std::string_view data) { return impl_->feed(data, false); }

Result<std::string> GzipEncoder::finish() {
    BRX_TRY(impl_->feed({}, true));
    // The buffer is moved out, which works once; a second finish() fails in feed because `done` is
    // set.
    return std::move(impl_->out);
}

// The sink receives pieces as they are expanded, so it may already have taken some when an error
// is returned. The result counts as whole only on success.
Status gzip_decompress_stream(std::string_view data, const std::function<Status(std::string_view)>& sink) {
    if (data.empty()) return fail("gzip data is empty");
    z_stream strm;
    std::memset(&strm, 0, sizeof(strm));
    int rc = inflateInit2(&strm, 15 + 16);
    if (rc != Z_OK) return failf("gzip init failed: {}", zlib_text(strm, rc));
    // Frees zlib's state on each return below, including a failing sink.
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&strm};

    char buffer[kBufferSize];
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t left = data.size();
    strm.avail_in = 0;
    for (;;) {
        if (strm.avail_in == 0 && left > 0) {
            const auto take = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            strm.avail_in = take;
            left -= take;
        }
        strm.next_out = reinterpret_cast<Bytef*>(buffer);
        strm.avail_out = sizeof(buffer);
        rc = inflate(&strm, Z_NO_FLUSH);
        if (const std::size_t produced = sizeof(buffer) - strm.avail_out; produced > 0) {
            BRX_TRY(sink(std::string_view(buffer, produced)));
        }
        if (rc == Z_STREAM_END) {
            // Success needs the end of a member and of the input together. Bytes after a member
            // must therefore form another one, or the call fails.
            if (strm.avail_in == 0 && left == 0) return ok();
            // Another member follows.
            rc = inflateReset(&strm);
            if (rc != Z_OK) return failf("gzip decompression failed: {}", zlib_text(strm, rc));
            continue;
        }
        // No progress was possible: with no input left the stream is cut short, otherwise the next
        // round supplies more.
        if (rc == Z_BUF_ERROR) {
            if (strm.avail_in == 0 && left == 0) return fail("gzip data is truncated");
            continue;
        }
        if (rc != Z_OK) return failf("gzip decompression failed: {}", zlib_text(strm, rc));
        // All input is used, the buffer had room to spare and the end marker never came. Had the
        // buffer been full, more output could still be waiting.
        if (strm.avail_in == 0 && left == 0 && strm.avail_out != 0) return fail("gzip data is truncated");
    }
}

Result<std::string> gzip_decompress(std::string_view data) {
    std::string out;
    BRX_TRY(gzip_decompress_stream(data, [&out](std::string_view piece) -> Status {
        out.append(piece);
        return ok();
    }));
    return out;
}

Result<std::string> gzip_decompress_file(const std::filesystem::path& path) {
    BRX_TRY_ASSIGN(auto data, read_file(path));
    return gzip_decompress(data);
}

struct GzipWriter::Impl {
    std::unique_ptr<Deflater> deflater;
    UniqueFd fd;
    std::vector<char> pending;  // compressed bytes not yet written
    std::uint64_t bytes_in = 0;
    bool finished = false;

    Status sink(const char* p, std::size_t n) {
        if (pending.size() + n > kBufferSize) {
            // The older bytes go out first to keep the order. With 20000 pending, a chunk of 15000
            // would make 35000, above 32768, so the 20000 are written and the 15000 become the new
            // pending bytes.
            BRX_TRY(flush());
            if (n >= kBufferSize) return write_all(fd.get(), std::string_view(p, n));
        }
        pending.insert(pending.end(), p, p + n);
        return ok();
    }
    Status flush() {
        if (pending.empty()) return ok();
        BRX_TRY(write_all(fd.get(), std::string_view(pending.data(), pending.size())));
        pending.clear();
        return ok();
    }
    Status feed(std::string_view data, bool finish) {
        if (finished) return fail("the gzip stream is already finished");
        return deflater->feed(data, finish, [this](const char* p, std::size_t n) { return sink(p, n); });
    }
};

GzipWriter::GzipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;
// Destroying a writer does not finish the stream: without finish(), the pending bytes and the gzip
// trailer are missing from the file.
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::create(const std::filesystem::path& path, const GzipOptions& options) {
    auto impl = std::make_unique<Impl>();
    // Made before the file is opened, so an invalid level does not empty an existing file.
    BRX_TRY_ASSIGN(impl->deflater, Deflater::make(options));
    BRX_TRY_ASSIGN(impl->fd, create_file(path));
    impl->pending.reserve(kBufferSize);
    return GzipWriter(std::move(impl));
}

Status GzipWriter::write(std::string_view data) {
    BRX_TRY(impl_->feed(data, false));
    // Counts uncompressed bytes, and only after the whole piece was accepted.
    impl_->bytes_in += data.size();
    return ok();
}

Status GzipWriter::write_line(std::string_view line) {
    BRX_TRY(write(line));
    // The newline goes through write() too, so "abc" adds 4 to bytes_in.
    return write("\n");
}

Status GzipWriter::finish() {
    BRX_TRY(impl_->feed({}, true));
    // Set before the flush, so the stream takes no more data even if writing the rest fails.
    impl_->finished = true;
    BRX_TRY(impl_->flush());
    // Closed explicitly so that a late write error reaches the caller; the destructor would drop
    // it.
    return impl_->fd.close();
}

std::uint64_t GzipWriter::bytes_in() const { return impl_->bytes_in; }

Status gzip_file(const std::filesystem::path& in, const std::filesystem::path& out, const GzipOptions& options) {
    // The input is opened before the writer is created, so a missing input leaves an existing
    // output file untouched.
    const int raw = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return failf("{}: {}", in.string(), errno_text(errno));
    UniqueFd input(raw);
    BRX_TRY_ASSIGN(auto writer, GzipWriter::create(out, options));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(input.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("{}: {}", in.string(), errno_text(errno));
        }
        if (n == 0) break;
        BRX_TRY(writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    return writer.finish();
}

}  // namespace brindlex
