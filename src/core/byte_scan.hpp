// Vector searches over blocks of bytes: where one byte occurs (the line feeds
// of a block of log text), and where any of a few words occurs. They run
// with the widest vector instructions the processor has among SSE2 (every
// x86-64) and AVX2, chosen once at run time, never assumed when compiling;
// other processors take a plain loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace brindlex {

// The offsets in `text` of its first `max` bytes equal to `byte`, in order,
// into `out` (room for `max` entries); how many there are (at most `max`).
// Offsets are 32-bit: `text` holds less than 4 GiB.
std::size_t find_byte_offsets(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept;

// A few words (up to kMaxWords, each 2 to 64 bytes) looked for at once.
// Each word is looked for by two of its bytes (its first and last): only
// where both stand at their distance is the whole word compared.
class WordSet {
public:
    static constexpr std::size_t kMaxWords = 8;

    WordSet() = default;
    // The words in this order; their index is the word's number in a hit.
    // Words beyond kMaxWords, or shorter than 2 or longer than 64 bytes, are
    // a programming error (they abort).
    explicit WordSet(std::initializer_list<std::string_view> words) : WordSet(std::span(words.begin(), words.size())) {}
    explicit WordSet(std::span<const std::string_view> words);

    std::size_t size() const noexcept { return count_; }
    std::string_view operator[](std::size_t i) const noexcept { return words_[i]; }
    std::size_t longest() const noexcept { return longest_; }

private:
    std::array<std::string_view, kMaxWords> words_{};
    std::size_t count_ = 0;
    std::size_t longest_ = 0;
};

// One place where a word of a set begins.
struct WordHit {
    std::uint32_t offset = 0;  // in the text searched
    std::uint32_t word = 0;    // the word's index in its set
    std::uint32_t counted_before = 0;  // how many of the counted byte lie before it (find_words_counting)

    friend bool operator==(const WordHit&, const WordHit&) = default;
};

// Every place in `text` where a word of `words` begins, in the order of
// their offsets (of two words at one offset, the one first in the set
// first), into `out` (cleared first). Overlapping hits are all found.
void find_words(std::string_view text, const WordSet& words, std::vector<WordHit>& out);

// The same, counting the bytes equal to `counted` on the way (the line feeds
// of a block of lines): each hit carries how many lie before it; the answer
// is how many `text` holds in all.
std::size_t find_words_counting(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out);

// Whether the processor runs AVX2 (asked once). Code that uses it is
// compiled for it function by function and chosen by this at run time.
bool cpu_has_avx2() noexcept;

namespace detail {

// The implementations behind the functions above, for the tests: each on
// its own (the AVX2 ones only where the processor has AVX2).
std::size_t find_byte_offsets_plain(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept;
std::size_t find_byte_offsets_sse2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept;
std::size_t find_byte_offsets_avx2(std::string_view text, char byte, std::uint32_t* out, std::size_t max) noexcept;
std::size_t find_words_plain(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out);
std::size_t find_words_sse2(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out);
std::size_t find_words_avx2(std::string_view text, const WordSet& words, char counted, std::vector<WordHit>& out);

}  // namespace detail

}  // namespace brindlex
