#include "row_set.hpp"

#include <emmintrin.h>

#include "parallel.hpp"

namespace tavrin_l2::detail {

namespace {

// Bit b set when byte b of the sixteen at p is not zero.
inline uint64_t nonzero_bits(const uint8_t* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return ~uint64_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffffu;
}

// Appends the rows of [begin, end) whose mask byte is not zero, ascending. Sixty-four
// bytes become one word of bits, whose set bits are taken in order: no branch per row,
// which a random mask would mispredict half the time, and little more than the
// reading for a sparse one.
// The rows gather in a buffer on the stack first: a push_back per row would make the
// compiler reload the vector's ends on every row.
void append_allowed(const uint8_t* mask, int32_t begin, int32_t end, std::vector<int32_t>& rows) {
    constexpr int64_t kBuffered = 4096;
    int32_t buffer[kBuffered];
    int64_t held = 0;
    int32_t i = begin;
    for (; i + 64 <= end; i += 64) {
        uint64_t bits = nonzero_bits(mask + i) | nonzero_bits(mask + i + 16) << 16 |
                        nonzero_bits(mask + i + 32) << 32 | nonzero_bits(mask + i + 48) << 48;
        for (; bits; bits &= bits - 1) buffer[held++] = i + __builtin_ctzll(bits);
        if (held > kBuffered - 64) {
            rows.insert(rows.end(), buffer, buffer + held);
            held = 0;
        }
    }
    rows.insert(rows.end(), buffer, buffer + held);
    for (; i < end; ++i)
        if (mask[i]) rows.push_back(i);
}

}  // namespace

std::vector<int32_t> allowed_rows(const uint8_t* mask, int32_t n) {
    const Slices slices = Slices::for_team(n, 1);
    if (slices.count == 1) {
        std::vector<int32_t> rows;
        append_allowed(mask, 0, n, rows);
        return rows;
    }
    std::vector<std::vector<int32_t>> parts(size_t(slices.count));
    parallel_for_each(slices.count, [&](int64_t s) {
        append_allowed(mask, int32_t(slices.begin(s)), int32_t(slices.end(s)), parts[size_t(s)]);
    });
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<int32_t> rows;
    rows.reserve(total);
    for (const auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

}  // namespace tavrin_l2::detail
