// Exact distances of rows to one query: the values search_exact reports, bit for bit.
// Every search that needs a row's distance gets it here, so there is one place where
// a query is read as bytes or as floats and one place where rows are fetched.
#pragma once

#include <cstdint>
#include <vector>

#include "common/index_view.hpp"
#include "common/row_set.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

// A query as the distance kernels take it. A query whose components are all whole
// numbers 0..255 (and dim small enough) is also held as bytes: integer arithmetic then
// gives exactly the float distance, faster.
class DistanceQuery {
public:
    DistanceQuery(const float* query, int32_t dim)
        : values_(query), byte_valued_(kernels::query_as_bytes(query, dim, bytes_)) {}
    DistanceQuery(const DistanceQuery&) = delete;
    DistanceQuery& operator=(const DistanceQuery&) = delete;

    const float* values() const { return values_; }
    bool byte_valued() const { return byte_valued_; }
    // The bytes, or null for a query that is not byte-valued.
    const uint8_t* bytes() const { return byte_valued_ ? bytes_ : nullptr; }

private:
    const float* values_;
    bool byte_valued_;
    uint8_t bytes_[kernels::kMaxByteQueryDim];
};

// Rows are named by their slot in the codes (the row itself unless the index lays its
// codes out in another order); a distance is always that of the slot's row, and a key
// always holds the row.

// out[r] = the distance of slot slots[r]'s row, for r in [0, count).
void distances_of_listed(const IndexView& index, const DistanceQuery& q, const int32_t* slots,
                         int64_t count, float* out);

// out[r] = the distance of the row at position first + r of `rows`.
void distances_at(const IndexView& index, const DistanceQuery& q, const RowSet& rows, int64_t first,
                  int64_t count, float* out);

// keys[r] = (distance, row) of slot rows[r], for r in [0, count), on a team when it pays.
// Every distance depends on its row only, so the split changes no bit.
void distance_keys_of(const IndexView& index, const DistanceQuery& q, const int32_t* rows,
                      int64_t count, uint64_t* keys);
std::vector<uint64_t> distance_keys(const IndexView& index, const float* query,
                                    const std::vector<int32_t>& rows);

}  // namespace tavrin_l2::detail
