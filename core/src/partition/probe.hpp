// The searches of a partitioned index: which lists to read, and the flat index's
// searches over their rows (a probe is a set of slots, searched as a set of allowed
// rows is).
#pragma once

#include <cstdint>
#include <vector>

#include "partition/slot_filter.hpp"
#include "partition/state.hpp"

namespace tavrin_l2::detail {

// The answer of one query over its probed lists, as (distance, row) keys, ascending.
struct ProbeAnswer {
    std::vector<uint64_t> keys;
    bool certified = false;
    ProbeStop stop = ProbeStop::nprobe;
    int32_t lists_probed = 0;
    int64_t rows_read = 0;
};

class ListBounds;

// The k nearest rows of the nprobe lists with the nearest centroids, and whether every
// other list is ruled out. Only the slots `filter` admits count.
ProbeAnswer probe_nearest(const IndexView& view, const PartitionedIndex::State& s,
                          const float* query, int32_t k, int32_t nprobe, const SlotFilter& filter);
// The same with the query's distances to the centroids already taken (`bounds`).
ProbeAnswer probe_nearest(const IndexView& view, const PartitionedIndex::State& s,
                          const float* query, int32_t k, int32_t nprobe, const SlotFilter& filter,
                          ListBounds& bounds);

// Many queries' probe_nearest, row q of ids/dists/certified for query q: the
// queries' centroid distances first, then the queries in order of their nearest
// list, each thread taking a stretch of them, so that queries that read the same lists
// run close together and find them in the caches. Parallel.
void probe_nearest_batch(const IndexView& view, const PartitionedIndex::State& s,
                         const float* queries, int64_t nq, int32_t k, int32_t nprobe,
                         const SlotFilter& filter, int32_t* ids, float* dists, uint8_t* certified);

// Lists in order of their lower bounds until no list left can change the k nearest, or
// until the caps (negative: none).
ProbeAnswer probe_until_certified(const IndexView& view, const PartitionedIndex::State& s,
                                  const float* query, int32_t k, int32_t max_probes,
                                  int64_t max_rows, const SlotFilter& filter);

// Every row within radius_sq of every list whose bound allows one: all of them.
std::vector<uint64_t> probe_within(const IndexView& view, const PartitionedIndex::State& s,
                                   const float* query, float radius_sq, const SlotFilter& filter);

}  // namespace tavrin_l2::detail
