// The build of a partitioned index: train the centroids, assign every row to its
// exact nearest one, and lay the codes out list after list.
#pragma once

#include <cstdint>

#include "partition/state.hpp"

namespace tavrin_l2::detail {

// Fills `state` from n rows of config.dim bytes in `lists` lists, timing each phase.
void build_partition(const kernels::KernelTable& kt, const Config& config, int32_t lists,
                     const PartitionTraining& training, const uint8_t* data, int32_t n,
                     PartitionedIndex::State& state, PartitionBuildTimes& times);

}  // namespace tavrin_l2::detail
