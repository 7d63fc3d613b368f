#include "common/row_set.hpp"

#include <emmintrin.h>

#include <algorithm>

#include "common/parallel.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

namespace {

// The number of non-zero bytes of mask[0, count).
int64_t count_nonzero(const uint8_t* mask, int64_t count) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    __m128i sums = zero;
    int64_t p = 0;
    for (; p + 16 <= count; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + p));
        const __m128i ones = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, zero), one);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(ones, zero));
    }
    int64_t total = _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    for (; p < count; ++p) total += mask[p] != 0;
    return total;
}

// Calls take(rows, count) for the rows of [begin, end) whose mask byte is not zero,
// ascending, a stretch at a time through a buffer on the stack (a kernel may write a
// little past its last row).
template <typename Take>
void for_each_stretch(const kernels::KernelTable& kt, const uint8_t* mask, int32_t begin,
                      int32_t end, Take take) {
    constexpr int64_t kStretch = 4096;
    int32_t buffer[kStretch + kernels::kRowsSlack];
    for (int64_t at = begin; at < end; at += kStretch) {
        const int64_t count = std::min<int64_t>(kStretch, end - at);
        take(buffer, kt.nonzero_rows(mask + at, int32_t(at), count, buffer));
    }
}

// Whether an even sample of the mask (sixteen cache lines) allows fewer than one row
// in 32.
bool sparse(const uint8_t* mask, int32_t n) {
    constexpr int64_t kSamples = 16, kSampled = 64;
    if (n < 4 * kSamples * kSampled) return true;
    int64_t allowed = 0;
    for (int64_t j = 0; j < kSamples; ++j)
        allowed += count_nonzero(mask + j * (n / kSamples), kSampled);
    return 32 * allowed < kSamples * kSampled;
}

}  // namespace

std::vector<int32_t> allowed_rows(const kernels::KernelTable& kt, const uint8_t* mask, int32_t n) {
    // A sparse mask's list is short: one thread grows it a stretch at a time.
    if (sparse(mask, n)) {
        std::vector<int32_t> rows;
        for_each_stretch(kt, mask, 0, n, [&](const int32_t* stretch, int64_t count) {
            rows.insert(rows.end(), stretch, stretch + count);
        });
        return rows;
    }
    // Otherwise each slice counts its rows first, then writes them in place: one list
    // of the right size, where lists grown a stretch at a time and joined cost a copy
    // of every row and page faults on every search. A row's work: its byte, and the
    // four of its place in the list.
    const Slices slices = Slices::for_team(n, 5);
    std::vector<int64_t> starts(size_t(slices.count + 1), 0);
    parallel_for_each(slices.count, [&](int64_t s) {
        starts[size_t(s + 1)] =
            count_nonzero(mask + slices.begin(s), slices.end(s) - slices.begin(s));
    });
    for (int64_t s = 0; s < slices.count; ++s) starts[size_t(s + 1)] += starts[size_t(s)];
    std::vector<int32_t> rows(static_cast<size_t>(starts.back()));
    parallel_for_each(slices.count, [&](int64_t s) {
        int32_t* out = rows.data() + starts[size_t(s)];
        for_each_stretch(
            kt, mask, int32_t(slices.begin(s)), int32_t(slices.end(s)),
            [&](const int32_t* stretch, int64_t count) { out = std::copy_n(stretch, count, out); });
    });
    return rows;
}

}  // namespace tavrin_l2::detail
