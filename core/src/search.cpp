// The index's searches: each public method times the call, takes a view of the built
// index and hands it to the search's own file (bounded_search, exact_search, batch).
#include <algorithm>
#include <chrono>

#include <tavrin_l2/tavrin_l2.hpp>

#include "batch.hpp"
#include "bound_stage.hpp"
#include "bounded_search.hpp"
#include "exact_search.hpp"
#include "index_view.hpp"
#include "pair_order.hpp"
#include "select.hpp"

namespace tavrin_l2 {
namespace {

using Clock = std::chrono::system_clock;

double elapsed_ms(Clock::time_point t0) {
    const auto t1 = Clock::now();
    // Counting nanoseconds before dividing keeps the fraction of a millisecond: 1500000 ns gives
    // 1.5.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
}

// Keeps the order of the keys and drops the value packed beside each index, so the caller must
// pass them already sorted.
void append_indices(const std::vector<uint64_t>& sorted_keys, std::vector<int32_t>& indices) {
    indices.reserve(sorted_keys.size());
    for (uint64_t key : sorted_keys) indices.push_back(detail::key_index(key));
}

// An empty vector stands for no norm given. The pointer borrows the vector's storage, which must
// outlive the search.
const float* norm_or_null(const std::vector<float>& precomputed_norm) {
    return precomputed_norm.empty() ? nullptr : precomputed_norm.data();
}

}  // namespace

SearchResult TavrinL2::search(const float* query) const { return search(query, {}); }

SearchResult TavrinL2::search(const float* query,
                              const std::vector<float>& precomputed_norm) const {
    SearchResult res;
    // An index that is not built gives a default result with no indices, not an error.
    if (!built_) return res;
    const auto t0 = Clock::now();
    append_indices(detail::bounded_keys(detail::view_of(*this), query,
                                        norm_or_null(precomputed_norm), config_.k, res),
                   res.indices);
    res.latency_ms = elapsed_ms(t0);
    return res;
}

SearchResult TavrinL2::search_exact(const float* query) const { return search_exact(query, {}); }

// The norm is accepted to match search() and ignored: it has no effect on the answer.
SearchResult TavrinL2::search_exact(const float* query, const std::vector<float>&) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = Clock::now();
    append_indices(detail::exact_keys(detail::view_of(*this), query, config_.k), res.indices);
    // Every row is compared here, so both counters are the full row count.
    res.k3 = n_;
    res.bound_pairs = n_;
    res.latency_ms = elapsed_ms(t0);
    return res;
}

// Returns how many entries were written to bounds and ids, 0 when the index is not built or k1 is
// not positive. A k1 above the row count is cut to it: 500 asked of 100 rows selects from a
// request for 100.
int32_t TavrinL2::smallest_bounds(const float* query, int32_t k1, float* bounds,
                                  int32_t* ids) const {
    if (!built_ || k1 <= 0) return 0;
    detail::Selection selection =
        detail::select_bounds(detail::view_of(*this), query, nullptr, std::min(k1, n_), true);
    std::vector<uint64_t>& keys = selection.keys;
    const int64_t count = int64_t(keys.size());
    // Sorting the whole selection puts the smallest bound first. Value and row share one key, so
    // each bound stays paired with its id.
    detail::sort_smallest(keys.data(), keys.data() + count, count);
    for (int64_t p = 0; p < count; ++p) {
        bounds[p] = detail::key_value(keys[size_t(p)]);
        ids[p] = detail::key_index(keys[size_t(p)]);
    }
    return int32_t(count);
}

// Here k comes from the caller, not from config_.k as in the single searches, and the results go
// to the caller's arrays with no latency reported.
void TavrinL2::search_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                            float* dists) const {
    detail::bounded_batch(detail::view_of(*this), {queries, nq, k, ids, dists});
}

void TavrinL2::search_exact_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                                  float* dists) const {
    detail::exact_batch(detail::view_of(*this), {queries, nq, k, ids, dists});
}

}  // namespace tavrin_l2
