// Selection of the smallest pair keys (see pair_order.hpp). Every routine returns
// exactly what a full sort of the keys would put first, so results do not depend
// on how the work is split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin_l2::detail {

// Keeps the m smallest keys offered, in a max-heap of at most m entries. All memory
// is reserved up front, so offering never allocates (and never throws) inside a
// parallel loop.
class TopKeys {
public:
    explicit TopKeys(int64_t m) : m_(m) { heap_.reserve(static_cast<std::size_t>(m)); }
    void offer(uint64_t key);
    // Offers (values[r], first + r) for r in [0, count), or (values[r], rows[r]) when
    // rows is given. The indices of all offers must increase from call to call: a value
    // equal to the worst one kept then loses the tie, so only strictly smaller values
    // need the heap.
    void offer_block(const float* values, int64_t count, int64_t first,
                     const int32_t* rows = nullptr);
    // Offers (values[r], rows[r]) for r in [0, count), rows in any order: a value equal
    // to the worst one kept may still win on its row.
    void offer_unordered(const float* values, int64_t count, const int32_t* rows);
    const std::vector<uint64_t>& keys() const { return heap_; }
    // Values at or above this cannot enter (NaN until the heap is full: anything may).
    float entry_limit() const;

    // n heaps of m keys each, every one with its own reserved storage.
    static std::vector<TopKeys> many(int64_t n, int64_t m) {
        std::vector<TopKeys> tops;
        tops.reserve(static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) tops.emplace_back(m);
        return tops;
    }

private:
    std::vector<uint64_t> heap_;
    int64_t m_;
};

// The k1 smallest of keys[0, n) (all of them when k1 >= n), in no particular order.
// Every key's upper half lies in [lo, hi]. Linear in n: a histogram of the upper
// halves over equal ranges of [lo, hi], counted in parallel over slices, finds the
// range of the cut; only the keys in that range need a comparison selection.
std::vector<uint64_t> smallest_keys(const uint64_t* keys, int64_t n, int64_t k1, uint32_t lo,
                                    uint32_t hi);

// What sorting `bits` would put at place `rank` (0-based, below bits.size()). Linear:
// a radix selection on the top 11, the next 11 and the last 10 bits. Reorders bits.
uint32_t bits_at_rank(std::vector<uint32_t>& bits, int64_t rank);

// Sorts the m smallest keys of [first, last) to the front, ascending.
void sort_smallest(uint64_t* first, uint64_t* last, int64_t m);

// The m smallest of keys[0, n), ascending.
inline std::vector<uint64_t> sorted_front(uint64_t* keys, int64_t n, int64_t m) {
    sort_smallest(keys, keys + n, m);
    return std::vector<uint64_t>(keys, keys + std::max<int64_t>(m, 0));
}

// The keys of `parts` lists, one after another: the lists of one query's slices,
// merged. keys_of(p) gives list p. Selections over the result do not depend on the
// order, since every key is distinct.
template <typename KeysOf>
std::vector<uint64_t> concat_keys(int64_t parts, KeysOf keys_of) {
    std::vector<uint64_t> all;
    for (int64_t p = 0; p < parts; ++p) {
        const std::vector<uint64_t>& more = keys_of(p);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

}  // namespace tavrin_l2::detail
