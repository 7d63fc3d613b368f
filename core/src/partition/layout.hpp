// The build of a partitioned index: train the centroids, assign every row to its
// exact nearest one, and lay the codes out list after list.
#pragma once

#include <cstdint>
#include <vector>

#include "partition/state.hpp"

namespace tavrin_l2::detail {

// Fills `state` from n rows of config.dim bytes in `lists` lists, timing each phase.
void build_partition(const kernels::KernelTable& kt, const Config& config, int32_t lists,
                     const PartitionTraining& training, const uint8_t* data, int32_t n,
                     PartitionedIndex::State& state, PartitionBuildTimes& times);

// The directions a partitioned index's codes are projections on: the first stage1_dim
// principal directions, padded with zero rows when there are fewer (dim below
// stage1_dim). A load checks a file's projection against them.
std::vector<float> codes_basis_of(const PrincipalBasis& basis, int32_t stage1_dim, int32_t dim);

// The same build with the centroids, their principal directions and the quantisation
// steps given instead of trained: what an index that rows were added to or compacted
// out of must equal (tests compare the two).
void build_partition_with(const kernels::KernelTable& kt, const Config& config, int32_t lists,
                          std::vector<uint8_t> centroids, PrincipalBasis basis, const float* steps,
                          const uint8_t* data, int32_t n, PartitionedIndex::State& state);

// Every row assigned to its exact nearest centroid and the codes laid out list after
// list, from the rows' encoding (in row order).
void lay_out(const kernels::KernelTable& kt, const Config& config, int32_t lists, Encoding enc,
             std::vector<uint8_t> centroids, PrincipalBasis basis, const uint8_t* data, int32_t n,
             PartitionedIndex::State& state, PartitionBuildTimes& times);

}  // namespace tavrin_l2::detail
