// Ranking metrics and the benchmark ground-truth reader. Independent of the index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin_l2 {

// Hits of every entry of `result` in `gt_set` (repeats count each time), divided by
// k, or by 1 when k <= 0.
double recall_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set,
                   int32_t k);

// Binary-relevance nDCG over the first k positions with a log2 discount; the ideal
// DCG assumes k relevant items.
double ndcg_at_k(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int32_t k);

// Reads a ground-truth file laid out as int32 nq, int32 k, then per record k int32
// ids followed by that record's k 4-byte distances. Returns min(nq, n_queries) rows
// (all nq when n_queries <= 0); rows from the first incomplete record on are empty.
// A file that cannot be opened gives an empty list.
std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string& path,
                                                          int32_t n_queries);

}  // namespace tavrin_l2
