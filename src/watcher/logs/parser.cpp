#include "watcher/logs/parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#define BRX_PARSER_AVX2 1
#include <immintrin.h>
#endif

#include "core/byte_scan.hpp"

namespace brindlex::watcher {
namespace {

constexpr std::string_view kZoneChange = "ZONE_CHANGE";
constexpr std::string_view kChallengeModeStart = "CHALLENGE_MODE_START";

// Bit masks of the commas and the double quotes among 64 bytes.
struct BlockMasks {
    std::uint64_t commas;
    std::uint64_t quotes;
    // The bytes outside 0x21..0x7F: a field that begins or ends with one
    // may need trimming.
    std::uint64_t unplain;
};

// The masks of the 64 bytes at `p`; with `to`, the bytes are stored there on
// the way (a copy that costs no second walk).
inline BlockMasks block_masks(const char* p, char* to = nullptr) noexcept {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i first_plain = _mm_set1_epi8(0x21);  // bytes below it, signed, are 0x80..0xFF and 0x00..0x20
    BlockMasks masks{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        if (to != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * i), bytes);
        const auto bits = [&](__m128i hits) {
            return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))} << (16 * i);
        };
        masks.commas |= bits(_mm_cmpeq_epi8(bytes, comma));
        masks.quotes |= bits(_mm_cmpeq_epi8(bytes, quote));
        masks.unplain |= bits(_mm_cmplt_epi8(bytes, first_plain));
    }
    return masks;
#else
    if (to != nullptr) std::memcpy(to, p, 64);
    BlockMasks masks{0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        const auto byte = static_cast<unsigned char>(p[i]);
        masks.commas |= std::uint64_t{byte == ','} << i;
        masks.quotes |= std::uint64_t{byte == '"'} << i;
        masks.unplain |= std::uint64_t{byte < 0x21 || byte > 0x7F} << i;
    }
    return masks;
#endif
}

// The copy and masks of a block, one way or the other: with SSE2 (every
// x86-64), or with AVX2 where the processor has it.
struct ParserSse2Blocks {
    static BlockMasks copy(const char* p, char* to) noexcept { return block_masks(p, to); }
};
#if defined(BRX_PARSER_AVX2)
struct ParserAvx2Blocks {
    __attribute__((target("avx2"))) static BlockMasks copy(const char* p, char* to) noexcept {
        const __m256i comma = _mm256_set1_epi8(',');
        const __m256i quote = _mm256_set1_epi8('"');
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), b);
        const __m256i first_plain = _mm256_set1_epi8(0x21);
        const std::uint64_t commas_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, comma)));
        const std::uint64_t commas_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, comma)));
        const std::uint64_t quotes_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, quote)));
        const std::uint64_t quotes_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, quote)));
        const std::uint64_t unplain_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(first_plain, a)));
        const std::uint64_t unplain_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(first_plain, b)));
        return BlockMasks{commas_a | (commas_b << 32), quotes_a | (quotes_b << 32), unplain_a | (unplain_b << 32)};
    }
};
#endif

// Bit i of the result is the parity of the bits 0..i of x.
inline std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// The commas of a block that end fields: those outside the quoted runs,
// which are the bytes after an odd number of quotes. `inside_carry` is all
// ones when the block starts inside quotes, and is set for the next block.
inline std::uint64_t field_separators(const BlockMasks& masks, std::uint64_t& inside_carry) noexcept {
    if (masks.quotes == 0) return masks.commas & ~inside_carry;
    const std::uint64_t inside = prefix_xor(masks.quotes) ^ inside_carry;
    inside_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    return masks.commas & ~inside;
}

// Trimming, with the common case (an ASCII letter, digit or sign at both
// ends) kept inline.
inline std::string_view trim_field(std::string_view field) noexcept {
    if (field.empty()) return field;
    // Both ends in 0x21..0x7F (one test each: below 0x21 wraps around).
    const unsigned first = static_cast<unsigned char>(field.front()) - 0x21u;
    const unsigned last = static_cast<unsigned char>(field.back()) - 0x21u;
    if (std::max(first, last) < 0x5Fu) return field;
    return trim_white_space(field);
}

// Where the field [start, end) of `text` lies once trimmed.
inline LogFieldSpan log_fields_span(const char* text, std::size_t start, std::size_t end) noexcept {
    const std::string_view field = trim_field(std::string_view(text + start, end - start));
    return {static_cast<std::uint32_t>(field.data() - text), static_cast<std::uint32_t>(field.size())};
}

// Walks the fields of a parameter text and hands each one, trimmed, to
// `emit`, which answers whether to go on. A double quote flips the in-quotes
// flag and stays in the field; a comma outside quotes ends the field.
//
// Works on blocks of 64 bytes: the commas that end fields are the commas
// outside the quoted runs, and the quoted runs are the bytes after an odd
// number of quotes (a running parity carried from block to block).
template <typename Emit>
inline void scan_fields(std::string_view params, Emit&& emit) {
    if (params.empty()) return;
    const char* const base = params.data();
    const std::size_t size = params.size();
    std::size_t start = 0;
    std::uint64_t inside_carry = 0;  // all ones when the block starts inside quotes

    const auto run = [&](std::size_t block, BlockMasks masks) {
        std::uint64_t separators = field_separators(masks, inside_carry);
        while (separators != 0) {
            const std::size_t at = block + static_cast<std::size_t>(__builtin_ctzll(separators));
            if (!emit(trim_field(std::string_view(base + start, at - start)))) return false;
            start = at + 1;
            separators &= separators - 1;
        }
        return true;
    };

    std::size_t block = 0;
    for (; block + 64 <= size; block += 64) {
        if (!run(block, block_masks(base + block))) return;
    }
    if (block < size) {
        char tail[64] = {};
        std::memcpy(tail, base + block, size - block);
        if (!run(block, block_masks(tail))) return;
    }
    emit(trim_field(std::string_view(base + start, size - start)));
}

// The first K fields of a parameter text; answers how many there were
// (at most K).
template <std::size_t K>
inline std::size_t first_fields(std::string_view params, std::array<std::string_view, K>& out) {
    std::size_t count = 0;
    scan_fields(params, [&](std::string_view field) {
        out[count++] = field;
        return count < K;
    });
    return count;
}

template <typename T>
inline std::optional<T> at_least(std::optional<T> value, T minimum) {
    if (value && *value >= minimum) return value;
    return std::nullopt;
}

}  // namespace

std::string_view unquote_name(std::string_view field) noexcept {
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && field[begin] == '"') ++begin;
    while (end > begin && field[end - 1] == '"') --end;
    return field.substr(begin, end - begin);
}

std::size_t find_line_separator(std::string_view line) noexcept {
    const char* const data = line.data();
    const std::size_t size = line.size();
    std::size_t pos = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a space whose next byte is a space too (the
    // separator lies within a line's first few dozen bytes).
    const __m128i space = _mm_set1_epi8(' ');
    bool after_space = false;  // the byte before `pos` is a space
    for (; pos + 16 <= size; pos += 16) {
        const auto spaces = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos)), space)));
        if (after_space && (spaces & 1u) != 0) return pos - 1;
        if (const unsigned pairs = spaces & (spaces >> 1); pairs != 0) {
            return pos + static_cast<std::size_t>(__builtin_ctz(pairs));
        }
        after_space = (spaces & 0x8000u) != 0;
    }
    if (after_space && pos < size && data[pos] == ' ') return pos - 1;
#endif
    while (pos + 1 < size) {
        // Search only where a second space can still follow.
        const void* hit = std::memchr(data + pos, ' ', size - 1 - pos);
        if (hit == nullptr) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (data[at + 1] == ' ') return at;
        pos = at + 2;
    }
    return std::string_view::npos;
}

std::optional<EventAndParams> event_and_params(std::string_view line) noexcept {
    const std::size_t separator = find_line_separator(line);
    if (separator == std::string_view::npos) return std::nullopt;
    const std::size_t start = separator + 2;
    const char* const data = line.data();
    const std::size_t size = line.size();
    std::size_t at = start;
#if defined(__SSE2__)
    // An event name is a few dozen bytes at most: sixteen at a time, inline.
    const __m128i comma = _mm_set1_epi8(',');
    for (; at + 16 <= size; at += 16) {
        const auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), comma)));
        if (hits != 0) {
            at += static_cast<std::size_t>(__builtin_ctz(hits));
            return EventAndParams{std::string_view(data + start, at - start),
                                  std::string_view(data + at + 1, size - at - 1), std::string_view(data, separator)};
        }
    }
#endif
    for (; at < size; ++at) {
        if (data[at] == ',') {
            return EventAndParams{std::string_view(data + start, at - start),
                                  std::string_view(data + at + 1, size - at - 1), std::string_view(data, separator)};
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> event_name(std::string_view line) noexcept {
    if (auto parts = event_and_params(line)) return parts->event;
    return std::nullopt;
}

std::optional<std::string_view> line_params(std::string_view line) noexcept {
    if (auto parts = event_and_params(line)) return parts->params;
    return std::nullopt;
}

std::string_view trim_line_end(std::string_view text) noexcept {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool contains_word(std::string_view text, std::string_view word, std::size_t anchor) noexcept {
    if (text.size() < word.size()) return false;
    const char* const data = text.data();
    // Where the anchor byte may lie with the whole word inside the text.
    std::size_t from = anchor;
    const std::size_t last = text.size() - word.size() + anchor;
    while (from <= last) {
        const void* hit = std::memchr(data + from, word[anchor], last + 1 - from);
        if (hit == nullptr) return false;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (std::memcmp(data + at - anchor, word.data(), word.size()) == 0) return true;
        from = at + 1;
    }
    return false;
}

LineWords find_line_words(std::string_view line) noexcept {
    // Found by their "V", "K" and "Z" (no GUID, number or flag holds one),
    // all three looked for in one walk over the line, then compared whole.
    LineWords words;
    const char* const data = line.data();
    const std::size_t size = line.size();
    const auto word_at = [&](std::size_t at, std::size_t anchor, std::string_view word) {
        return at >= anchor && size - (at - anchor) >= word.size() &&
               std::memcmp(data + at - anchor, word.data(), word.size()) == 0;
    };
    const auto check = [&](std::size_t at) {
        switch (data[at]) {
        case 'V':
            words.header = words.header || word_at(at, 11, "COMBAT_LOG_VERSION");
            break;
        case 'K':
            words.world_marker_placed = words.world_marker_placed || word_at(at, 9, "WORLD_MARKER_PLACED");
            words.world_marker_removed = words.world_marker_removed || word_at(at, 9, "WORLD_MARKER_REMOVED");
            break;
        default:
            words.zone_change = words.zone_change || word_at(at, 0, "ZONE_CHANGE");
            break;
        }
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8('V');
    const __m128i k = _mm_set1_epi8('K');
    const __m128i z = _mm_set1_epi8('Z');
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, v), _mm_cmpeq_epi8(bytes, k)), _mm_cmpeq_epi8(bytes, z))));
        while (hits != 0) {
            check(i + static_cast<std::size_t>(__builtin_ctz(hits)));
            hits &= hits - 1;
        }
    }
#endif
    for (; i < size; ++i) {
        if (data[i] == 'V' || data[i] == 'K' || data[i] == 'Z') check(i);
    }
    return words;
}

std::vector<std::string> split_log_fields(std::string_view params) {
    std::vector<std::string> out;
    scan_fields(params, [&](std::string_view field) {
        out.emplace_back(field);
        return true;
    });
    return out;
}

void split_log_fields(std::string_view params, std::vector<std::string>& out) {
    std::size_t count = 0;
    scan_fields(params, [&](std::string_view field) {
        if (count < out.size()) {
            std::string& text = out[count];
            text.clear();
            text.append(field);  // within its capacity: no allocation, no aliasing checks
        } else {
            out.emplace_back(field);
        }
        ++count;
        return true;
    });
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(count), out.end());
}

void split_log_fields(std::string_view params, std::vector<std::string_view>& out) {
    out.clear();
    scan_fields(params, [&](std::string_view field) {
        out.push_back(field);
        return true;
    });
}

// The split of a text into a LogFields record, copy and fields in one walk
// over blocks of 64 bytes (`Blocks` copies one and finds its commas and
// quotes).
struct LogFieldsSplitter {
    template <typename Blocks>
    static void split(std::string_view params, LogFields& out) {
        out.count_ = 0;
        const std::size_t size = params.size();
        if (size == 0) return;
        // The copy is stored a whole block at a time; each block adds at most 64
        // fields to those before it, and the text's end one more.
        const std::size_t room = (size + 63) & ~std::size_t{63};
        if (out.text_room_ < room) {
            out.text_room_ = std::max(room, 2 * out.text_room_);
            out.text_ = std::make_unique_for_overwrite<char[]>(out.text_room_);
        }
        if (out.span_room_ < 128) {
            out.span_room_ = 128;
            out.spans_ = std::make_unique_for_overwrite<LogFields::Span[]>(out.span_room_);
        }
        const char* const src = params.data();
        char* const dst = out.text_.get();
        LogFields::Span* spans = out.spans_.get();
        std::size_t count = 0;
        std::size_t start = 0;
        std::uint64_t inside_carry = 0;  // all ones when the block starts inside quotes
        // Bit 0: the last byte of the block before is not plain; the field
        // not yet ended begins with a byte that is not plain; it begins at
        // this block's first byte (the text's start, or after a separator
        // that ended the block before).
        std::uint64_t unplain_before = 0;
        std::uint64_t open_field_unplain = 0;
        bool field_begins = true;

        for (std::size_t block = 0; block < size; block += 64) {
            BlockMasks masks;
            if (block + 64 <= size) {
                masks = Blocks::copy(src + block, dst + block);
            } else if (size >= 64) {
                // The last 64 bytes, which overlap the block before: their masks
                // shifted to this block's start.
                const std::size_t overlap = block + 64 - size;
                masks = Blocks::copy(src + size - 64, dst + size - 64);
                masks.commas >>= overlap;
                masks.quotes >>= overlap;
                masks.unplain >>= overlap;
            } else {
                char tail[64] = {};
                std::memcpy(tail, src + block, size - block);
                masks = Blocks::copy(tail, dst + block);
            }
            if (count + 65 > out.span_room_) {
                const std::size_t grown = 2 * out.span_room_;
                auto more = std::make_unique_for_overwrite<LogFields::Span[]>(grown);
                std::copy(spans, spans + count, more.get());
                out.spans_ = std::move(more);
                out.span_room_ = grown;
                spans = out.spans_.get();
            }
            std::uint64_t separators = field_separators(masks, inside_carry);
            // The fields that end in this block need no trimming when no
            // byte at a field's end is outside 0x21..0x7F: the first byte of
            // the field not yet ended, and the bytes after and before each
            // separator. Then their spans are taken as they stand.
            if (field_begins) open_field_unplain = masks.unplain & 1;
            const std::uint64_t risky = (masks.unplain & ((separators << 1) | (separators >> 1))) |
                                        (separators & unplain_before) | (separators != 0 ? open_field_unplain : 0);
            unplain_before = masks.unplain >> 63;
            if (separators != 0) {
                // The field after the last separator begins right after it.
                const auto last = static_cast<unsigned>(63 - __builtin_clzll(separators));
                field_begins = last == 63;
                open_field_unplain = last == 63 ? 0 : (masks.unplain >> (last + 1)) & 1;
            } else {
                field_begins = false;
            }
            if (risky == 0) {
                while (separators != 0) {
                    const std::size_t at = block + static_cast<std::size_t>(__builtin_ctzll(separators));
                    spans[count++] = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(at - start)};
                    start = at + 1;
                    separators &= separators - 1;
                }
                continue;
            }
            while (separators != 0) {
                const std::size_t at = block + static_cast<std::size_t>(__builtin_ctzll(separators));
                spans[count++] = log_fields_span(src, start, at);
                start = at + 1;
                separators &= separators - 1;
            }
        }
        spans[count++] = log_fields_span(src, start, size);
        out.count_ = count;
    }
};

namespace {

#if defined(BRX_PARSER_AVX2)
// (Flattened: the split and its block's copy are compiled into it for AVX2.
// Called only where the processor has AVX2.)
__attribute__((target("avx2"), flatten)) void parser_split_fields_avx2(std::string_view params, LogFields& out) {
    LogFieldsSplitter::split<ParserAvx2Blocks>(params, out);
}
#endif

}  // namespace

namespace detail {

void split_log_fields_sse2(std::string_view params, LogFields& out) {
    LogFieldsSplitter::split<ParserSse2Blocks>(params, out);
}

void split_log_fields_avx2(std::string_view params, LogFields& out) {
#if defined(BRX_PARSER_AVX2)
    if (cpu_has_avx2()) {
        parser_split_fields_avx2(params, out);
        return;
    }
#endif
    split_log_fields_sse2(params, out);
}

}  // namespace detail

void split_log_fields(std::string_view params, LogFields& out) {
#if defined(BRX_PARSER_AVX2)
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        parser_split_fields_avx2(params, out);
        return;
    }
#endif
    detail::split_log_fields_sse2(params, out);
}

std::optional<std::pair<std::int32_t, std::int32_t>> parse_zone_change_id(std::string_view line) noexcept {
    const auto params = line_params(line);
    if (!params) return std::nullopt;
    std::array<std::string_view, 3> fields;
    if (first_fields(*params, fields) < 3) return std::nullopt;
    const auto zone_id = parse_integer<std::int32_t>(fields[0]);
    const auto difficulty_id = parse_integer<std::int32_t>(fields[2]);
    if (!zone_id || !difficulty_id) return std::nullopt;
    if (*zone_id < 0 || *difficulty_id < 0) return std::nullopt;
    if (*zone_id == 0 && *difficulty_id > 0) return std::nullopt;
    return std::pair{*zone_id, *difficulty_id};
}

std::optional<ZoneChange> parse_zone_change_fields(std::string_view line) {
    const auto ids = parse_zone_change_id(line);
    if (!ids) return std::nullopt;
    // The ids parsed, so the parameters and their first three fields exist.
    std::array<std::string_view, 3> fields;
    first_fields(*line_params(line), fields);
    return ZoneChange{std::string(unquote_name(fields[1])), ids->first, ids->second};
}

bool is_challenge_mode_start(std::string_view line) noexcept {
    const auto name = event_name(line);
    return name && *name == kChallengeModeStart;
}

std::optional<ChallengeModeStart> parse_challenge_mode_start(std::string_view line) {
    const auto params = line_params(line);
    if (!params) return std::nullopt;
    std::array<std::string_view, 4> fields;
    if (first_fields(*params, fields) < 4) return std::nullopt;
    const auto instance_id = at_least(parse_integer<std::int32_t>(fields[1]), 1);
    const auto challenge_mode_id = at_least(parse_integer<std::int32_t>(fields[2]), 1);
    const auto key_level = at_least(parse_integer<std::int32_t>(fields[3]), 1);
    if (!instance_id || !challenge_mode_id || !key_level) return std::nullopt;
    return ChallengeModeStart{std::string(unquote_name(fields[0])), *instance_id, *challenge_mode_id, *key_level};
}

std::optional<EncounterEnd> parse_encounter_end(std::string_view line) {
    const auto params = line_params(line);
    if (!params) return std::nullopt;
    std::array<std::string_view, 6> fields;
    const std::size_t count = first_fields(*params, fields);
    if (count < 5) return std::nullopt;
    const auto encounter_id = at_least(parse_integer<std::int32_t>(fields[0]), 1);
    const auto difficulty_id = at_least(parse_integer<std::int32_t>(fields[2]), 1);
    const auto group_size = at_least(parse_integer<std::int32_t>(fields[3]), 1);
    if (!encounter_id || !difficulty_id || !group_size) return std::nullopt;
    if (fields[4] != "0" && fields[4] != "1") return std::nullopt;
    std::optional<std::int64_t> fight_time_ms;
    if (count > 5) {
        fight_time_ms = at_least(parse_integer<std::int64_t>(fields[5]), std::int64_t{0});
        if (!fight_time_ms) return std::nullopt;
    }
    return EncounterEnd{*encounter_id,   std::string(unquote_name(fields[1])),
                        *difficulty_id,  *group_size,
                        fields[4] == "1", fight_time_ms};
}

std::optional<EncounterEventFields> parse_encounter_event_fields(std::string_view line) {
    const auto params = line_params(line);
    if (!params) return std::nullopt;
    std::array<std::string_view, 5> fields;
    const std::size_t count = first_fields(*params, fields);
    if (count < 4) return std::nullopt;
    const auto encounter_id = parse_integer<std::int32_t>(fields[0]);
    const auto difficulty_id = parse_integer<std::int32_t>(fields[2]);
    const auto group_size = parse_integer<std::int32_t>(fields[3]);
    if (!encounter_id || !difficulty_id || !group_size) return std::nullopt;
    return EncounterEventFields{*encounter_id, std::string(unquote_name(fields[1])), *difficulty_id, *group_size,
                                count > 4 ? parse_integer<std::int32_t>(fields[4]) : std::nullopt};
}

std::optional<WorldMarkerPlaced> parse_world_marker_placed(std::string_view line) {
    const auto params = line_params(line);
    if (!params) return std::nullopt;
    // Instance id, marker id, position: quotes play no part here.
    const std::size_t first_comma = params->find(',');
    if (first_comma == std::string_view::npos) return std::nullopt;
    std::string_view marker = params->substr(first_comma + 1);
    marker = marker.substr(0, marker.find(','));
    const auto marker_id = parse_integer<std::int32_t>(trim_white_space(marker));
    if (!marker_id) return std::nullopt;
    return WorldMarkerPlaced{*marker_id, std::string(line)};
}

std::optional<std::int32_t> parse_world_marker_removed(std::string_view line) noexcept {
    const auto params = line_params(line);
    if (!params) return std::nullopt;
    return parse_integer<std::int32_t>(trim_white_space(*params));
}

void observe_zone_change(RaidContentEvidence& evidence, std::string_view line) {
    const auto name = event_name(line);
    if (!name || *name != kZoneChange) return;
    const auto ids = parse_zone_change_id(line);
    if (ids && ids->first > 0 && ids->second == 17) {
        evidence.lfr_zone_id = ids->first;
    } else {
        evidence.lfr_zone_id.reset();
    }
}

bool is_supported_difficulty(std::int32_t difficulty_id, GameFlavor flavor) noexcept {
    switch (flavor) {
    case GameFlavor::Retail:
        switch (difficulty_id) {
        case 1: case 2: case 8: case 14: case 15: case 16: case 17: case 23: case 24: case 233:
            return true;
        default:
            return false;
        }
    case GameFlavor::Classic:
    case GameFlavor::ClassicEra:
        switch (difficulty_id) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 14: case 15: case 16:
            return true;
        default:
            return false;
        }
    case GameFlavor::Forever:
        return true;
    }
    return false;
}

std::optional<std::int64_t> parse_line_timestamp(std::string_view line, const Clock& clock) {
    const auto head = detail::read_line_head(line);
    if (!head) return std::nullopt;

    // Drop a UTC offset; its value plays no part here.
    std::string_view seconds = head->seconds;
    std::size_t sign = seconds.rfind('-');
    if (sign == std::string_view::npos) sign = seconds.rfind('+');
    if (sign != std::string_view::npos && sign != 0) seconds = seconds.substr(0, sign);

    const auto parts = detail::read_seconds_and_millis(seconds);
    if (!parts) return std::nullopt;
    if (head->year) return detail::wall_ms(*head->year, *head, parts->first, parts->second);

    // No year: this year, unless that puts the line more than a day ahead of
    // now (a December line read in January belongs to the year before).
    const std::int64_t now = clock.unix_ms();
    const std::int64_t year = detail::utc_year_of(now);
    const auto this_year = detail::wall_ms(year, *head, parts->first, parts->second);
    if (!this_year) return std::nullopt;
    if (now <= std::numeric_limits<std::int64_t>::max() - detail::kDayMs && *this_year > now + detail::kDayMs) {
        return detail::wall_ms(year - 1, *head, parts->first, parts->second);
    }
    return this_year;
}

namespace detail {
namespace {

// At most `max` ASCII digits from `at` into `value`; how many there were.
std::size_t read_head_digits(std::string_view text, std::size_t at, std::size_t max, std::uint32_t& value) noexcept {
    std::size_t n = 0;
    value = 0;
    while (n < max && at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(text[at + n] - '0');
        ++n;
    }
    return n;
}

}  // namespace

// Such a head reads the same by the general rule of read_line_head, which
// takes every other one (signs, longer numbers, other white space).
std::optional<LineHead> read_plain_line_head(std::string_view head) noexcept {
    LineHead out;
    std::uint32_t value = 0;
    std::size_t i = 0;
    const auto field = [&](std::size_t max, char after, std::uint32_t& into) {
        const std::size_t n = read_head_digits(head, i, max, value);
        if (n == 0 || i + n >= head.size() || head[i + n] != after) return false;
        into = value;
        i += n + 1;
        return true;
    };
    if (!field(2, '/', out.month)) return std::nullopt;
    const std::size_t day_digits = read_head_digits(head, i, 2, value);
    if (day_digits == 0 || i + day_digits >= head.size()) return std::nullopt;
    out.day = value;
    i += day_digits;
    if (head[i] == '/') {
        ++i;
        std::uint32_t year = 0;
        if (!field(4, ' ', year)) return std::nullopt;
        out.year = static_cast<std::int32_t>(year);
    } else if (head[i] == ' ') {
        ++i;
    } else {
        return std::nullopt;
    }
    if (!field(2, ':', out.hour) || !field(2, ':', out.minute)) return std::nullopt;
    for (std::size_t at = i; at < head.size(); ++at) {
        const auto c = static_cast<unsigned char>(head[at]);
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    out.seconds = head.substr(i);
    return out;
}

std::optional<LineHead> read_line_head(std::string_view line) noexcept {
    const std::size_t separator = find_line_separator(line);
    if (separator == std::string_view::npos) return std::nullopt;
    return read_head(line.substr(0, separator));
}

std::optional<LineHead> read_head(std::string_view head) noexcept {
    // The head as the game writes it, read in one walk.
    if (auto plain = read_plain_line_head(head)) return plain;

    // Exactly two tokens separated by white space: date and time.
    std::array<std::string_view, 2> tokens;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < head.size()) {
        if (const std::size_t w = white_space_length_at(head, i)) {
            i += w;
            continue;
        }
        const std::size_t start = i;
        while (i < head.size() && white_space_length_at(head, i) == 0) ++i;
        if (count == tokens.size()) return std::nullopt;
        tokens[count++] = head.substr(start, i - start);
    }
    if (count != 2) return std::nullopt;

    LineHead out;
    // Date: month/day or month/day/year.
    const std::string_view date = tokens[0];
    const std::size_t slash1 = find_short(date, '/');
    if (slash1 == std::string_view::npos) return std::nullopt;
    const std::size_t slash2 = find_short(date, '/', slash1 + 1);
    std::string_view day_text;
    if (slash2 == std::string_view::npos) {
        day_text = date.substr(slash1 + 1);
    } else {
        if (find_short(date, '/', slash2 + 1) != std::string_view::npos) return std::nullopt;
        day_text = date.substr(slash1 + 1, slash2 - slash1 - 1);
        out.year = parse_integer<std::int32_t>(date.substr(slash2 + 1));
        if (!out.year) return std::nullopt;
    }
    const auto month = parse_integer<std::uint32_t>(date.substr(0, slash1));
    const auto day = parse_integer<std::uint32_t>(day_text);
    if (!month || !day) return std::nullopt;
    out.month = *month;
    out.day = *day;

    // Time: hour:minute:seconds, the seconds keeping any later colons.
    const std::string_view time = tokens[1];
    const std::size_t colon1 = find_short(time, ':');
    if (colon1 == std::string_view::npos) return std::nullopt;
    const std::size_t colon2 = find_short(time, ':', colon1 + 1);
    if (colon2 == std::string_view::npos) return std::nullopt;
    const auto hour = parse_integer<std::uint32_t>(time.substr(0, colon1));
    const auto minute = parse_integer<std::uint32_t>(time.substr(colon1 + 1, colon2 - colon1 - 1));
    if (!hour || !minute) return std::nullopt;
    out.hour = *hour;
    out.minute = *minute;
    out.seconds = time.substr(colon2 + 1);
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_seconds_and_millis(std::string_view text) noexcept {
    const std::size_t dot = find_short(text, '.');
    const auto seconds = parse_integer<std::uint32_t>(text.substr(0, dot));
    if (!seconds) return std::nullopt;
    if (dot == std::string_view::npos) return std::pair{*seconds, 0u};

    std::string_view fraction = text.substr(dot + 1);
    fraction = fraction.substr(0, find_short(fraction, '.'));  // a third piece is ignored
    const auto value = parse_integer<std::uint32_t>(fraction);
    if (!value) return std::nullopt;
    std::uint32_t millis = 0;
    switch (fraction.size()) {
    case 1:
        millis = *value * 100;
        break;
    case 2:
        millis = *value * 10;
        break;
    case 3:
        millis = *value;
        break;
    default: {
        // Longer fractions: the first three characters, read as a number.
        const auto first_three = parse_integer<std::uint32_t>(fraction.substr(0, 3));
        if (!first_three) return std::nullopt;
        millis = *first_three;
    }
    }
    return std::pair{*seconds, millis};
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) noexcept {
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr std::uint32_t kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const std::uint32_t last = month == 2 && leap ? 29 : kDaysInMonth[month - 1];
    if (day > last) return std::nullopt;

    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t m = month;
    const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

std::int64_t utc_year_of(std::int64_t unix_ms) noexcept {
    std::int64_t days = unix_ms / kDayMs;
    if (unix_ms % kDayMs < 0) --days;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

std::optional<std::int64_t> wall_ms(std::int64_t year, const LineHead& head, std::uint32_t seconds,
                                    std::uint32_t millis) noexcept {
    if (head.hour >= 24 || head.minute >= 60 || seconds >= 60) return std::nullopt;
    const auto days = days_from_civil(year, head.month, head.day);
    if (!days) return std::nullopt;
    return wall_ms_on_day(*days, head, seconds, millis);
}

std::optional<std::int64_t> wall_ms_on_day(std::int64_t days, const LineHead& head, std::uint32_t seconds,
                                           std::uint32_t millis) noexcept {
    if (head.hour >= 24 || head.minute >= 60 || seconds >= 60) return std::nullopt;
    const std::int64_t time_of_day = std::int64_t{head.hour} * 3'600'000 + std::int64_t{head.minute} * 60'000 +
                                     std::int64_t{seconds} * 1'000 + std::int64_t{millis};
    std::int64_t result = 0;
    if (__builtin_mul_overflow(days, kDayMs, &result)) return std::nullopt;
    if (__builtin_add_overflow(result, time_of_day, &result)) return std::nullopt;
    return result;
}

}  // namespace detail

}  // namespace brindlex::watcher
