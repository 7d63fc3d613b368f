// The exact search of one query: the m nearest rows by the defined float distance.
#pragma once

#include <cstdint>
#include <vector>

#include "index_view.hpp"

namespace tavrin_l2::detail {

// Up to this many results an exact search keeps small heaps (one per slice of the
// rows, or per query of a batch) rather than every row's key; the filtered paths run
// only there.
constexpr int64_t kMaxHeapResults = 1024;

// The min(k, n) nearest (distance, row) keys, ascending.
std::vector<uint64_t> exact_keys(const IndexView& index, const float* query, int32_t k);

}  // namespace tavrin_l2::detail
