// The exact searches of one query over a set of rows, by the defined float distance:
// the m nearest, and every row within a radius.
#pragma once

#include <cstdint>
#include <vector>

#include "common/index_view.hpp"
#include "common/row_set.hpp"

namespace tavrin_l2::detail {

// Up to this many results an exact search keeps small heaps (one per slice of the
// rows, or per query of a batch) rather than every row's key; the filtered paths run
// only there.
constexpr int64_t kMaxHeapResults = 1024;

// The min(k, rows.count) nearest (distance, row) keys, ascending.
std::vector<uint64_t> exact_keys(const IndexView& index, const float* query, int32_t k,
                                 const RowSet& rows);

// The (distance, row) keys of every row whose distance is at most radius_sq,
// ascending. A NaN distance is never within a radius (docs/exactness.md §6).
std::vector<uint64_t> keys_within(const IndexView& index, const float* query, float radius_sq,
                                  const RowSet& rows);

}  // namespace tavrin_l2::detail
