#include "select.hpp"

#include <algorithm>
#include <functional>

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

namespace {

// Index of the bucket holding the rank-th smallest entry (0-based) of a histogram,
// and the number of entries in the buckets before it.
size_t bucket_of_rank(const std::vector<int64_t>& hist, int64_t rank, int64_t& before) {
    before = 0;
    for (size_t b = 0;; ++b) {
        if (before + hist[b] > rank) return b;
        before += hist[b];
    }
}

}  // namespace

void select_smallest(uint64_t* keys, int64_t n, int64_t k1) {
    if (k1 <= 0 || k1 >= n) return;
    // Short arrays: the standard selection is as fast and needs no histogram.
    if (n < 65536) {
        std::nth_element(keys, keys + k1, keys + n);
        return;
    }
    // The k1-th smallest key (rank k1 - 1) lies in one bucket of its top 16 bits;
    // everything in lower buckets is selected, and within the cut bucket a standard
    // selection on the (few) keys it holds decides.
    std::vector<int64_t> hist(65536, 0);
    for (int64_t i = 0; i < n; ++i) ++hist[keys[i] >> 48];
    int64_t before = 0;
    const uint64_t cut = bucket_of_rank(hist, k1 - 1, before);

    std::vector<uint64_t> in_cut;
    in_cut.reserve(size_t(hist[cut]));
    int64_t out = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t key = keys[i];
        const uint64_t b = key >> 48;
        if (b < cut)
            keys[out++] = key;  // out <= i: never overwrites an unread key
        else if (b == cut)
            in_cut.push_back(key);
    }
    const int64_t need = k1 - before;
    std::nth_element(in_cut.begin(), in_cut.begin() + (need - 1), in_cut.end());
    std::copy_n(in_cut.begin(), need, keys + out);
}

void sort_smallest(uint64_t* first, uint64_t* last, int64_t m) {
    if (m <= 0) return;
    std::partial_sort(first, first + m, last);
}

}  // namespace tavrin_l2::detail
