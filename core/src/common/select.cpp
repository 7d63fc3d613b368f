#include "common/select.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <limits>

#include "common/pair_order.hpp"
#include "common/parallel.hpp"

namespace tavrin_l2::detail {

void TopKeys::offer(uint64_t key) {
    if (int64_t(heap_.size()) < m_) {
        heap_.push_back(key);
        std::push_heap(heap_.begin(), heap_.end());
    } else if (m_ > 0 && key < heap_.front()) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.back() = key;
        std::push_heap(heap_.begin(), heap_.end());
    }
}

float TopKeys::entry_limit() const {
    if (int64_t(heap_.size()) < m_ || m_ <= 0) return std::numeric_limits<float>::quiet_NaN();
    return key_value(heap_.front());
}

void TopKeys::offer_block(const float* values, int64_t count, int64_t first, const int32_t* rows) {
    if (m_ <= 0) return;
    float limit = entry_limit();
    int64_t r = 0;
    // Once the heap is full almost every value is rejected: test four at a time
    // (SSE2 is part of every x86-64 CPU), "not >= limit" so that NaN on either side
    // goes on to the exact test.
    for (; r + 4 <= count; r += 4) {
        const __m128 v = _mm_loadu_ps(values + r);
        if (_mm_movemask_ps(_mm_cmpnge_ps(v, _mm_set1_ps(limit))) == 0) continue;
        for (int64_t u = r; u < r + 4; ++u) {
            if (values[u] >= limit) continue;
            offer(pair_key(values[u], rows ? rows[u] : int32_t(first + u)));
            limit = entry_limit();
        }
    }
    for (; r < count; ++r) {
        if (values[r] >= limit) continue;  // false for NaN on either side
        offer(pair_key(values[r], rows ? rows[r] : int32_t(first + r)));
        limit = entry_limit();
    }
}

void TopKeys::offer_unordered(const float* values, int64_t count, const int32_t* rows) {
    if (m_ <= 0) return;
    float limit = entry_limit();
    for (int64_t r = 0; r < count; ++r) {
        if (values[r] > limit) continue;  // false for NaN on either side
        offer(pair_key(values[r], rows[r]));
        limit = entry_limit();
    }
}

namespace {

// Below this many keys the standard selection is as fast and needs no histogram.
constexpr int64_t kMinHistogramKeys = 16384;

// About 16 keys a bucket, between 2^10 and 2^16 buckets.
int64_t bucket_count(int64_t n) {
    int64_t b = 1024;
    while (b < 65536 && b * 16 < n) b *= 2;
    return b;
}

}  // namespace

std::vector<uint64_t> smallest_keys(const uint64_t* keys, int64_t n, int64_t k1, uint32_t lo,
                                    uint32_t hi) {
    if (k1 >= n) return std::vector<uint64_t>(keys, keys + std::max<int64_t>(n, 0));
    if (k1 <= 0) return {};
    if (n < kMinHistogramKeys) {
        std::vector<uint64_t> all(keys, keys + n);
        std::nth_element(all.begin(), all.begin() + k1, all.end());
        all.resize(size_t(k1));
        return all;
    }
    // bucket() is monotone in the key, so the buckets split the sorted keys in order.
    const int64_t kBuckets = bucket_count(n);
    int shift = 0;
    while ((uint64_t(hi - lo) >> shift) >= uint64_t(kBuckets)) ++shift;
    const auto bucket = [lo, shift](uint64_t key) {
        return uint64_t(uint32_t(key >> 32) - lo) >> shift;
    };

    const Slices slice = Slices::for_team(n, int64_t(sizeof(uint64_t)));
    const int64_t slices = slice.count;
    const bool team = slices > 1;
    std::vector<uint32_t> hist(size_t(slices * kBuckets), 0);
#pragma omp parallel for schedule(static) if (team)
    for (int64_t s = 0; s < slices; ++s) {
        uint32_t* h = hist.data() + s * kBuckets;
        for (int64_t i = slice.begin(s); i < slice.end(s); ++i) ++h[bucket(keys[i])];
    }
    // The bucket holding the k1-th smallest key (rank k1 - 1): everything below it is
    // selected, and the selection inside it decides the rest.
    int64_t before = 0;
    uint64_t cut = 0;
    for (;; ++cut) {
        int64_t in_bucket = 0;
        for (int64_t s = 0; s < slices; ++s) in_bucket += hist[size_t(s * kBuckets + cut)];
        if (before + in_bucket > k1 - 1) break;
        before += in_bucket;
    }
    // Each slice writes its share at offsets fixed by the counts of the slices before it.
    std::vector<int64_t> below_at(size_t(slices) + 1, 0), cut_at(size_t(slices) + 1, 0);
    for (int64_t s = 0; s < slices; ++s) {
        const uint32_t* h = hist.data() + s * kBuckets;
        int64_t below = 0;
        for (uint64_t b = 0; b < cut; ++b) below += h[b];
        below_at[s + 1] = below_at[s] + below;
        cut_at[s + 1] = cut_at[s] + h[cut];
    }
    std::vector<uint64_t> chosen(static_cast<size_t>(k1));
    std::vector<uint64_t> in_cut(static_cast<size_t>(cut_at[slices]));
#pragma omp parallel for schedule(static) if (team)
    for (int64_t s = 0; s < slices; ++s) {
        int64_t below = below_at[s], at_cut = cut_at[s];
        for (int64_t i = slice.begin(s); i < slice.end(s); ++i) {
            const uint64_t b = bucket(keys[i]);
            if (b < cut)
                chosen[size_t(below++)] = keys[i];
            else if (b == cut)
                in_cut[size_t(at_cut++)] = keys[i];
        }
    }
    const int64_t need = k1 - before;
    std::nth_element(in_cut.begin(), in_cut.begin() + (need - 1), in_cut.end());
    std::copy_n(in_cut.begin(), need, chosen.begin() + before);
    return chosen;
}

uint32_t bits_at_rank(std::vector<uint32_t>& bits, int64_t rank) {
    int64_t size = int64_t(bits.size());
    for (const int shift : {21, 10, 0}) {
        const uint32_t digits = shift == 0 ? 1024u : 2048u;
        int64_t count[2048] = {};
        for (int64_t i = 0; i < size; ++i) ++count[(bits[size_t(i)] >> shift) & (digits - 1)];
        uint32_t digit = 0;
        while (rank >= count[digit]) rank -= count[digit++];
        // Only the values with this digit can be the one; the rank is now among them.
        int64_t kept = 0;
        for (int64_t i = 0; i < size; ++i)
            if (((bits[size_t(i)] >> shift) & (digits - 1)) == digit)
                bits[size_t(kept++)] = bits[size_t(i)];
        size = kept;
    }
    return bits[0];
}

void sort_smallest(uint64_t* first, uint64_t* last, int64_t m) {
    if (m <= 0) return;
    const int64_t n = last - first;
    m = std::min(m, n);
    // partial_sort keeps a heap of m keys: the right tool for a few keys out of many,
    // but slower than a selection plus introsort once m reaches a sixty-fourth of them.
    if (m * 64 < n) {
        std::partial_sort(first, first + m, last);
        return;
    }
    if (m < n) std::nth_element(first, first + (m - 1), last);
    std::sort(first, first + m);
}

}  // namespace tavrin_l2::detail
