/*
 * Finds the offsets of one byte, or the places where words of a small set begin, a block at a
 * time. The public functions go through one pair of function pointers, filled on first use from
 * what the processor supports. Each vector search turns its comparisons into a bit mask, bit i
 * standing for byte i of the block, and a helper walks the set bits from the lowest up, which
 * keeps the results in ascending order. What is left after the last full block gets a mask built
 * byte by byte (offsets) or the plain loop (words).
 */
#include "core/byte_scan.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Guards the intrinsics header and the vector functions; without it the plain loops stand in for
// them.
#define BRX_BYTE_SCAN_X86 1
#include <immintrin.h>
#endif

namespace brindlex {
namespace {

// Appends the offsets `base + i` of the set bits i of `mask` to `out` at
// `n`. With room for a whole chunk's worth the first four go out without a
// test (a block of log text has at most one line feed in most chunks);
// otherwise one by one, never past `max`.
inline std::size_t byte_scan_emit(std::uint64_t mask, std::uint32_t base, std::uint32_t* out, std::size_t n,
                                  std::size_t max) noexcept {
    // The fast path writes four slots whatever the count, so slots past the returned n can hold
    // junk; 64 free slots keep those writes, and a full mask, inside `out`. With n at 10 and one
    // set bit, slots 10 to 13 are written and 11 is returned, so a next call writes over the junk.
    if (n + 64 <= max) {
        const auto count = static_cast<std::size_t>(__builtin_popcountll(mask));
        std::uint32_t* at = out + n;
        for (int k = 0; k < 4; ++k) {
            // Bit 63 is forced on because counting the trailing zeros of 0 is undefined; while
            // real bits remain, the lowest still wins. Base 128 with bits 2 and 4 gives 130, 132,
            // then 191 twice as filler.
            at[k] = base + static_cast<std::uint32_t>(__builtin_ctzll(mask | (std::uint64_t{1} << 63)));
            mask &= mask - 1;
        }
        // With k below count a bit is still set, so the mask needs no guard here.
        for (std::size_t k = 4; k < count; ++k) {
            at[k] = base + static_cast<std::uint32_t>(__builtin_ctzll(mask));
            mask &= mask - 1;
        }
        return n + count;
    }
    while (mask != 0 && n < max) {
        out[n++] = base + static_cast<std::uint32_t>(__builtin_ctzll(mask));
        mask &= mask - 1;
    }
    return n;
}

// The bits of the bytes of `p[0..size)` (size below 64) equal to `byte`.
inline std::uint64_t byte_scan_tail_mask(const char* p, std::size_t size, char byte) noexcept {
    std::uint64_t mask = 0;
    // A shift by 64 or more would be undefined, hence the limit on size.
    for (std::size_t i = 0; i < size; ++i) mask |= std::uint64_t{p[i] == byte} << i;
    return mask;
}

// Whether word `k` of `words` begins at `at` of `text`.
inline bool byte_scan_word_at(std::string_view text, std::size_t at, std::string_view word) noexcept {
    return at + word.size() <= text.size() && std::memcmp(text.data() + at, word.data(), word.size()) == 0;
}

// The hits among the positions [from, to) of `text`, one by one, counting
// the `counted` bytes from `count` on; the count at `to`.
std::size_t byte_scan_words_between(std::string_view text, const WordSet& words, std::size_t from, std::size_t to,
                                    char counted, std::size_t count, std::vector<WordHit>& out) {
    for (std::size_t at = from; at < to; ++at) {
        // Trying the words in set order at each position orders the hits by offset, then by index;
        // a word listed twice gives two hits.
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (byte_scan_word_at(text, at, words[k])) {
                out.push_back(WordHit{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(k),
                                      static_cast<std::uint32_t>(count)});
            }
        }
        // Comes after the words are tried, so a hit on a word that begins with the counted byte
        // does not count that byte.
        if (text[at] == counted) ++count;
    }
    return count;
}

// The hits at `base + i` for the set bits i of `candidates`: positions where
// some word's first and last bytes stand; each word is compared whole there.
// `counted` has a bit for each counted byte from `base` on, `count` is how
// many lie before `base`.
void byte_scan_check_candidates(std::string_view text, const WordSet& words, std::size_t base,
                                std::uint64_t candidates, std::uint64_t counted, std::size_t count,
                                std::vector<WordHit>& out) {
    while (candidates != 0) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(candidates));
        const std::size_t at = base + bit;
        candidates &= candidates - 1;
        // Adds the counted bytes below this bit. With count 7, counted bits 3 and 20 and a
        // candidate at bit 10, only bit 3 is kept and the hit carries 8.
        const auto before = static_cast<std::uint32_t>(
            count + static_cast<std::size_t>(__builtin_popcountll(counted & ((std::uint64_t{1} << bit) - 1))));
        // The mask merges the words, so it does not tell which one matched, and two equal bytes do
        // not prove a whole word.
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (byte_scan_word_at(text, at, words[k])) {
                out.push_back(WordHit{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(k), before});
            }
        }
    }
}

#if defined(BRX_BYTE_SCAN_X86)

// The target attribute compiles this one function for AVX2, so it may be called only after
// cpu_has_avx2 has answered true. Two 32-byte comparisons fill one 64-bit mask.
__attribute__((target("avx2"))) std::size_t byte_scan_offsets_avx2(std::string_view text, char byte,
                                                                    std::uint32_t* out, std::size_t max) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const __m256i wanted = _mm256_set1_epi8(byte);
    std::size_t n = 0;
    std::size_t i = 0;
    // Ends early once `out` is full. A text of 150 bytes takes blocks at 0 and 64 and leaves 22
    // bytes for the tail.
    for (; i + 64 <= size && n < max; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
        // movemask returns a signed int; the cast to 32 unsigned bits keeps a match in byte 31
        // from being sign-extended over the upper half.
        const std::uint64_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, wanted))) |
            (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, wanted)))} << 32);
        if (mask != 0) n = byte_scan_emit(mask, static_cast<std::uint32_t>(i), out, n, max);
    }
    // A full `out` can end the loop with 64 or more bytes left; testing n again keeps such a rest
    // away from the tail mask.
    if (i < size && n < max) {
        n = byte_scan_emit(byte_scan_tail_mask(data + i, size - i, byte), static_cast<std::uint32_t>(i), out, n, max);
    }
    return n < max ? n : max;
}

// The same search with four 16-byte comparisons per block; x86-64 always has SSE2, so it needs no
// target attribute.
std::size_t byte_scan_offsets_sse2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const __m128i wanted = _mm_set1_epi8(byte);
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i + 64 <= size && n < max; i += 64) {
        std::uint64_t mask = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * k));
            // Part k fills bits 16k to 16k + 15: a match in byte 5 of part 2 sets bit 37.
            mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)))} << (16 * k);
        }
        if (mask != 0) n = byte_scan_emit(mask, static_cast<std::uint32_t>(i), out, n, max);
    }
    if (i < size && n < max) {
        n = byte_scan_emit(byte_scan_tail_mask(data + i, size - i, byte), static_cast<std::uint32_t>(i), out, n, max);
    }
    return n < max ? n : max;
}

// Tests 32 start positions at once and has only the candidates compared in full. Returns how many
// counted bytes the whole text holds.
__attribute__((target("avx2"))) std::size_t byte_scan_words_avx2(std::string_view text, const WordSet& words,
                                                                 char counted, std::vector<WordHit>& out) {
    out.clear();
    const std::size_t count = words.size();
    const char* const data = text.data();
    const std::size_t size = text.size();
    // Each word's first and last bytes as vectors, and the distance between them.
    __m256i firsts[WordSet::kMaxWords];
    __m256i lasts[WordSet::kMaxWords];
    std::size_t distances[WordSet::kMaxWords];
    for (std::size_t k = 0; k < count; ++k) {
        firsts[k] = _mm256_set1_epi8(words[k].front());
        lasts[k] = _mm256_set1_epi8(words[k].back());
        distances[k] = words[k].size() - 1;
    }
    const __m256i counted_byte = _mm256_set1_epi8(counted);
    // At most 63, since a word has at most 64 bytes. For an empty set, 0 - 1 would wrap round;
    // with 0 the loop just counts.
    const std::size_t reach = count == 0 ? 0 : words.longest() - 1;  // the farthest a last byte lies
    std::size_t total = 0;
    std::size_t i = 0;
    // The load shifted by the longest distance must end inside the text too. With a longest word
    // of 12 bytes and a text of 100, blocks start at 0 and 32; one at 64 would need 107 bytes, so
    // positions 64 to 99 go to the plain loop.
    for (; i + 32 + reach <= size; i += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        __m256i any = _mm256_setzero_si256();
        for (std::size_t k = 0; k < count; ++k) {
            // Lane j holds the byte where a word beginning at i + j would end. For a word of 4
            // bytes, lane 5 pairs bytes i + 5 and i + 8.
            const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + distances[k]));
            any = _mm256_or_si256(any, _mm256_and_si256(_mm256_cmpeq_epi8(here, firsts[k]),
                                                        _mm256_cmpeq_epi8(there, lasts[k])));
        }
        const auto counted_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, counted_byte)));
        const auto candidates = static_cast<std::uint32_t>(_mm256_movemask_epi8(any));
        if (candidates != 0) byte_scan_check_candidates(text, words, i, candidates, counted_bits, total, out);
        // Added after the check, which expects the count before this block.
        total += static_cast<std::size_t>(__builtin_popcount(counted_bits));
    }
    // Carries the running total on; a text too short for one block is searched here whole.
    return byte_scan_words_between(text, words, i, size, counted, total, out);
}

// The same method with 16 start positions per block. With a longest word of 12 bytes and a text of
// 40, only the block at 0 fits (27 bytes needed; the next needs 43).
std::size_t byte_scan_words_sse2(std::string_view text, const WordSet& words, char counted,
                                 std::vector<WordHit>& out) {
    out.clear();
    const std::size_t count = words.size();
    const char* const data = text.data();
    const std::size_t size = text.size();
    __m128i firsts[WordSet::kMaxWords];
    __m128i lasts[WordSet::kMaxWords];
    std::size_t distances[WordSet::kMaxWords];
    for (std::size_t k = 0; k < count; ++k) {
        firsts[k] = _mm_set1_epi8(words[k].front());
        lasts[k] = _mm_set1_epi8(words[k].back());
        distances[k] = words[k].size() - 1;
    }
    const __m128i counted_byte = _mm_set1_epi8(counted);
    const std::size_t reach = count == 0 ? 0 : words.longest() - 1;
    std::size_t total = 0;
    std::size_t i = 0;
    for (; i + 16 + reach <= size; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i any = _mm_setzero_si128();
        for (std::size_t k = 0; k < count; ++k) {
            const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + distances[k]));
            any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(here, firsts[k]), _mm_cmpeq_epi8(there, lasts[k])));
        }
        const auto counted_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, counted_byte)));
        const auto candidates = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
        if (candidates != 0) byte_scan_check_candidates(text, words, i, candidates, counted_bits, total, out);
        total += static_cast<std::size_t>(__builtin_popcount(counted_bits));
    }
    return byte_scan_words_between(text, words, i, size, counted, total, out);
}

bool byte_scan_cpu_has_avx2() noexcept {
    // Needed before __builtin_cpu_supports when the call may come before constructors have run, as
    // from a static initialiser.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

// The implementations chosen for this processor, once.
struct ByteScanChoice {
    std::size_t (*offsets)(std::string_view, char, std::uint32_t*, std::size_t) noexcept;
    std::size_t (*words)(std::string_view, const WordSet&, char, std::vector<WordHit>&);
};

const ByteScanChoice& byte_scan_choice() noexcept {
    // A local static is initialised once, even when several threads arrive together.
    static const ByteScanChoice choice = [] {
#if defined(BRX_BYTE_SCAN_X86)
        if (cpu_has_avx2()) return ByteScanChoice{byte_scan_offsets_avx2, byte_scan_words_avx2};
        return ByteScanChoice{byte_scan_offsets_sse2, byte_scan_words_sse2};
#else
        return ByteScanChoice{detail::find_byte_offsets_plain, detail::find_words_plain};
#endif
    }();
    return choice;
}

}  // namespace

// Keeps views, not copies, so the characters must outlive the set. The searches rely on these
// limits: kMaxWords sizes their vector arrays, and the 64-byte cap bounds how far past a block
// they load.
WordSet::WordSet(std::span<const std::string_view> words) {
    if (words.size() > kMaxWords) std::abort();
    for (std::string_view word : words) {
        if (word.size() < 2 || word.size() > 64) std::abort();
        words_[count_++] = word;
        if (word.size() > longest_) longest_ = word.size();
    }
}

std::size_t find_byte_offsets(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    return byte_scan_choice().offsets(text, byte, out, max);
}

void find_words(std::string_view text, const WordSet& words, std::vector<WordHit>& out) {
    // Line feeds are counted here too, so counted_before is filled in; only the total is dropped.
    byte_scan_choice().words(text, words, '\n', out);
}

std::size_t find_words_counting(std::string_view text, const WordSet& words, char counted,
                                std::vector<WordHit>& out) {
    return byte_scan_choice().words(text, words, counted, out);
}

bool cpu_has_avx2() noexcept {
#if defined(BRX_BYTE_SCAN_X86)
    static const bool has = byte_scan_cpu_has_avx2();
    return has;
#else
    return false;
#endif
}

namespace detail {

std::size_t find_byte_offsets_plain(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && n < max; ++i) {
        if (text[i] == byte) out[n++] = static_cast<std::uint32_t>(i);
    }
    return n;
}

std::size_t find_words_plain(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out) {
    out.clear();
    return byte_scan_words_between(text, words, 0, text.size(), counted, 0, out);
}

#if defined(BRX_BYTE_SCAN_X86)
std::size_t find_byte_offsets_sse2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    return byte_scan_offsets_sse2(text, byte, out, max);
}
std::size_t find_byte_offsets_avx2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    // Falls back to SSE2 so that a direct call does not run AVX2 instructions on a processor
    // without them.
    return cpu_has_avx2() ? byte_scan_offsets_avx2(text, byte, out, max)
                                : byte_scan_offsets_sse2(text, byte, out, max);
}
std::size_t find_words_sse2(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out) {
    return byte_scan_words_sse2(text, words, counted, out);
}
std::size_t find_words_avx2(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out) {
    return cpu_has_avx2() ? byte_scan_words_avx2(text, words, counted, out)
                                : byte_scan_words_sse2(text, words, counted, out);
}
#else
// These keep the same names callable on other processors, where they give the plain results.
std::size_t find_byte_offsets_sse2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    return find_byte_offsets_plain(text, byte, out, max);
}
std::size_t find_byte_offsets_avx2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept {
    return find_byte_offsets_plain(text, byte, out, max);
}
std::size_t find_words_sse2(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out) {
    return find_words_plain(text, words, counted, out);
}
std::size_t find_words_avx2(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out) {
    return find_words_plain(text, words, counted, out);
}
#endif

}  // namespace detail

}  // namespace brindlex
