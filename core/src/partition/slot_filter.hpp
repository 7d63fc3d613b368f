// The slots a probe of a partitioned index may read: those whose row the caller's
// `allowed` mask allows (a byte a row) and that are not deleted (a byte a slot). The
// deleted rows come in slot order, so that a probe reads them in order along with the
// codes, where a mask by row would be read at random.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "partition/state.hpp"

namespace tavrin_l2::detail {

struct SlotFilter {
    const uint8_t* allowed = nullptr;     // by row; null allows every row
    const uint8_t* live_slots = nullptr;  // by slot; null while no row is deleted

    explicit operator bool() const { return allowed || live_slots; }
    bool admits(const PartitionedIndex::State& s, int64_t slot) const {
        return (!live_slots || live_slots[slot]) && (!allowed || allowed[s.rows[size_t(slot)]]);
    }
    // How many of the slots [begin, begin + count) it admits.
    int64_t admitted(const PartitionedIndex::State& s, int64_t begin, int64_t count) const {
        int64_t n = 0;
        if (!allowed) {
            if (!live_slots) return count;
            // Bytes in order, which the compiler sums a vector at a time.
            for (int64_t p = begin; p < begin + count; ++p) n += live_slots[p] != 0;
            return n;
        }
        for (int64_t p = begin; p < begin + count; ++p) n += admits(s, p);
        return n;
    }
};

// A search's filter with the live slots it points into, kept alive for the search.
struct SearchSlots {
    std::shared_ptr<const std::vector<uint8_t>> live;
    SlotFilter filter;
};
inline SearchSlots search_slots(const PartitionedIndex::State& s, const uint8_t* allowed) {
    SearchSlots out{s.deleted.live_slots(s.rows.data(), s.n), {}};
    out.filter = SlotFilter{allowed, out.live ? out.live->data() : nullptr};
    return out;
}

}  // namespace tavrin_l2::detail
