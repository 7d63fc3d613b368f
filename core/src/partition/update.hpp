// Rows added to and compacted out of a built partitioned index without training again:
// the state after each is the one build_partition_with (layout.hpp) gives the same rows
// with the same centroids, directions and steps.
#pragma once

#include <cstdint>
#include <vector>

#include "partition/state.hpp"

namespace tavrin_l2::detail {

// The rows n .. n_total - 1 of `data` (the grown base) encoded with the index's steps
// and each put at the end of the list of its exact nearest centroid (its row is larger
// than every row there, so the list stays ascending).
void add_rows(const kernels::KernelTable& kt, const Config& config, PartitionedIndex::State& s,
              const uint8_t* data, int32_t n_total);

// The deleted rows dropped from their lists; `compacted` holds the live rows, in order,
// and the rows are numbered afresh. Returns each kept row's old number.
std::vector<int32_t> compact_rows(const Config& config, PartitionedIndex::State& s,
                                  const uint8_t* compacted);

}  // namespace tavrin_l2::detail
