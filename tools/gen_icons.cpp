// Draws the Brindlex logo (a gold "B" on a rounded indigo square) as RGBA PNG
// files at the sizes the bundle and the pages use:
//
//   gen_icons <icons folder> <page folder>
//
// writes 32x32.png, 128x128.png, 128x128@2x.png and 256x256.png into the
// icons folder and logo.png (256 px) into the page folder. Run by hand when
// the drawing changes; the PNGs are committed.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Components run from 0 to 1, and the colour is not multiplied by alpha; draw does that weighting
// when it averages samples.
struct Rgba {
    double r, g, b, a;
};

// Coordinates are fractions of the image, with y growing downwards. The point is clamped into the
// inner square 0.23 to 0.77 and must lie within 0.2 of the result, which rounds only the corners:
// (0.05, 0.5) is 0.18 from (0.23, 0.5) and inside, while (0.05, 0.05) is about 0.255 from (0.23,
// 0.23) and outside.
bool in_rounded_square(double x, double y) {
    const double lo = 0.03, hi = 0.97, radius = 0.2;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    const double cx = std::clamp(x, lo + radius, hi - radius);
    const double cy = std::clamp(y, lo + radius, hi - radius);
    return std::hypot(x - cx, y - cy) <= radius;
}

// A "D" from the stem's left edge: a rectangle to cx and a half disc right of it.
bool in_d(double x, double y, double left, double top, double bottom, double cx) {
    if (y < top || y > bottom || x < left) return false;
    if (x <= cx) return true;
    // The radius is half the height, so the disc meets the rectangle's top and bottom edges: 0.21
    // to 0.49 with cx 0.50 gives radius 0.14 and reaches x = 0.64.
    return std::hypot(x - cx, y - (top + bottom) / 2) <= (bottom - top) / 2;
}

bool in_b(double x, double y) {
    const double stroke = 0.095;
    const double left = 0.30;
    struct Bowl {
        double top, bottom, cx;
    };
    // The bowls overlap between 0.46 and 0.49, so the two rings join into one middle bar.
    const std::array<Bowl, 2> bowls{{{0.21, 0.49, 0.50}, {0.46, 0.79, 0.52}}};
    for (const auto& b : bowls) {
        // A bowl is an outer D minus a smaller one. Both share cx and the vertical centre, so the
        // curved stroke is 0.095 wide all round: the upper radii are 0.14 and 0.045.
        if (in_d(x, y, left, b.top, b.bottom, b.cx) &&
            !in_d(x, y, left + stroke + 0.02, b.top + stroke, b.bottom - stroke, b.cx)) {
            return true;
        }
    }
    return x >= left && x <= left + stroke + 0.02 && y >= 0.21 && y <= 0.79;
}

Rgba sample(double x, double y) {
    if (!in_rounded_square(x, y)) return {0, 0, 0, 0};
    if (in_b(x, y)) return {0.961, 0.725, 0.259, 1};
    const double t = y;  // indigo, lighter at the top
    return {0.17 - 0.09 * t, 0.19 - 0.10 * t, 0.47 - 0.27 * t, 1};
}

std::vector<std::uint8_t> draw(int size) {
    const int ss = 4;  // 4 x 4 samples per pixel
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    // Samples sit at the centres of a 4 x 4 grid, at offsets 0.125 to 0.875 within
                    // the pixel. Dividing by size makes the shape the same at every resolution.
                    const Rgba c = sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
                    // Weighting by alpha keeps transparent samples, which are black, from
                    // darkening the edges. With 4 of 16 samples gold and the rest outside, red is
                    // still 0.961 (byte 245) and alpha is 0.25 (byte 64).
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            auto* out = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
            const auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            // A fully transparent pixel has a = 0, so the test avoids dividing zero by zero.
            out[0] = a > 0 ? byte(r / a) : 0;  // straight (not premultiplied) alpha
            out[1] = a > 0 ? byte(g / a) : 0;
            out[2] = a > 0 ? byte(b / a) : 0;
            out[3] = byte(a / (ss * ss));
        }
    }
    return pixels;
}

// Most significant byte first, as PNG requires: 32 becomes 00 00 00 20.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, but the CRC covers the type and the data. The type must have
// four characters.
void chunk(std::string& png, const char* type, const std::string& data) {
    put_u32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    put_u32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string encode_png(int size, const std::vector<std::uint8_t>& pixels) {
    std::string raw;
    for (int y = 0; y < size; ++y) {
        // Each row starts with its own filter byte, so a 32 px image has 32 * (1 + 128) = 4128 raw
        // bytes.
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * size * 4]),
                   static_cast<std::size_t>(size) * 4);
    }
    // Passed in as the buffer's capacity, then overwritten by compress2 with the real length, to
    // which the string is cut below.
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  raw.size(), 9) != Z_OK) {
        throw std::runtime_error("zlib failed");
    }
    packed.resize(packed_size);
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(size));
    put_u32(ihdr, static_cast<std::uint32_t>(size));
    // Built from a character list because a string literal would end at its first zero byte.
    ihdr += std::string{'\x08', '\x06', '\0', '\0', '\0'};  // 8 bit, RGBA, deflate, adaptive, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

void write(const std::filesystem::path& path, int size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << encode_png(size, draw(size));
    // Flushing here reports a failed open or write as an error, which the destructor would
    // swallow.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <icons folder> <page folder>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path icons = argv[1];
        // Only the icons folder is created; the page folder must already exist or writing logo.png
        // fails, after the icons are written.
        std::filesystem::create_directories(icons);
        write(icons / "32x32.png", 32);
        write(icons / "128x128.png", 128);
        write(icons / "128x128@2x.png", 256);
        write(icons / "256x256.png", 256);
        write(std::filesystem::path(argv[2]) / "logo.png", 256);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gen_icons: %s\n", e.what());
        return 1;
    }
    return 0;
}
