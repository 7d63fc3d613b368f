// The index's public search methods: each times the call, takes a view of the built
// index and of the rows it may return (the caller's allowed rows less the deleted
// ones; fetching the kernel level and the options of the call once), and hands them
// to the search's own file in search/ or batch/.
#include <algorithm>
#include <chrono>
#include <vector>

#include <tavrin_l2/tavrin_l2.hpp>

#include "batch/batch.hpp"
#include "bounds/select_bounds.hpp"
#include "common/deleted_rows.hpp"
#include "common/index_view.hpp"
#include "common/pair_order.hpp"
#include "common/row_set.hpp"
#include "common/select.hpp"
#include "index/flat_state.hpp"
#include "search/bounded_search.hpp"
#include "search/exact_search.hpp"

namespace tavrin_l2 {
namespace {

using Clock = std::chrono::system_clock;

double elapsed_ms(Clock::time_point t0) {
    const auto t1 = Clock::now();
    // Counting in nanoseconds before dividing keeps the fraction: 1,234,567 ns becomes 1.234567
    // ms, where a cast to whole milliseconds would give 1.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
}

// Keeps the order of the keys and drops their value part, so the row ids come out ranked as the
// search ranked them. Ids are appended: a vector that is not empty keeps its earlier entries.
void append_indices(const std::vector<uint64_t>& sorted_keys, std::vector<int32_t>& indices) {
    indices.reserve(sorted_keys.size());
    for (uint64_t key : sorted_keys) indices.push_back(detail::key_index(key));
}

// An empty vector means that the caller has no precomputed norm, and null carries that to the
// search. The pointer is good only while the caller's vector lives.
const float* norm_or_null(const std::vector<float>& precomputed_norm) {
    return precomputed_norm.empty() ? nullptr : precomputed_norm.data();
}

}  // namespace

SearchResult TavrinL2::search(const float* query) const {
    // The empty vector is a temporary that lives until the inner search returns, and norm_or_null
    // turns it into null.
    return search(query, std::vector<float>{}, nullptr);
}

SearchResult TavrinL2::search(const float* query,
                              const std::vector<float>& precomputed_norm) const {
    // The third argument selects the overload that does the work. Without it the call would
    // resolve to this same method and recurse without end.
    return search(query, precomputed_norm, nullptr);
}

SearchResult TavrinL2::search(const float* query, const std::vector<float>& precomputed_norm,
                              const uint8_t* allowed, const SearchOptions& options) const {
    SearchResult res;
    // Must come before state_ is dereferenced below; an unbuilt index gives back the result as
    // constructed, with no indices.
    if (!built_) return res;
    const auto t0 = Clock::now();
    const detail::IndexView index = detail::view_of(*this, options);
    // A named local, so that the row set taken from it by reference on the next line lives until
    // the search has finished.
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    const detail::RowSet& rows = allowed_rows.rows();
    append_indices(
        detail::bounded_keys(index, query, norm_or_null(precomputed_norm), config_.k, rows, res),
        res.indices);
    // Set last, so the time covers making the view and the row set, the search itself and the
    // copying of ids.
    res.latency_ms = elapsed_ms(t0);
    return res;
}

SearchResult TavrinL2::search_exact(const float* query) const {
    // nullptr converts to the allowed pointer and not to a vector, so this picks the overload
    // below that does the work.
    return search_exact(query, nullptr);
}

// The norms are accepted but unused, since the exact search takes none. Passing them on would call
// this overload again.
SearchResult TavrinL2::search_exact(const float* query, const std::vector<float>&) const {
    return search_exact(query, nullptr);
}

SearchResult TavrinL2::search_exact(const float* query, const uint8_t* allowed,
                                    const SearchOptions& options) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = Clock::now();
    const detail::IndexView index = detail::view_of(*this, options);
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    const detail::RowSet& rows = allowed_rows.rows();
    append_indices(detail::exact_keys(index, query, config_.k, rows), res.indices);
    // No row is ruled out by a bound here, so both counters take the size of the whole row set: of
    // 1000 rows with 100 deleted and no filter, both are 900.
    res.k3 = int32_t(rows.count);
    res.bound_pairs = rows.count;
    res.latency_ms = elapsed_ms(t0);
    return res;
}

// Gives back the count that sorted_bounds returns. On an unbuilt index that count is 0, and bounds
// and ids are left untouched, so a caller must read no entries past the returned count.
int32_t TavrinL2::smallest_bounds(const float* query, int32_t k1, float* bounds, int32_t* ids,
                                  const uint8_t* allowed, const SearchOptions& options) const {
    if (!built_) return 0;
    const detail::IndexView index = detail::view_of(*this, options);
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    return detail::sorted_bounds(index, query, k1, allowed_rows.rows(), bounds, ids);
}

// k comes with the call here, while the single-query search uses config_.k. The view and the row
// set are made once and shared by all nq queries, so one allowed mask applies to the whole batch.
void TavrinL2::search_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids, float* dists,
                            const uint8_t* allowed, const SearchOptions& options) const {
    const detail::IndexView index = detail::view_of(*this, options);
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    detail::bounded_batch(index, {queries, nq, k, ids, dists}, allowed_rows.rows());
}

// Takes the same arguments and prepares the same view and row set as search_batch; only the
// function that receives them differs.
void TavrinL2::search_exact_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                                  float* dists, const uint8_t* allowed,
                                  const SearchOptions& options) const {
    const detail::IndexView index = detail::view_of(*this, options);
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    detail::exact_batch(index, {queries, nq, k, ids, dists}, allowed_rows.rows());
}

void TavrinL2::search_range(const float* query, float radius_sq, const uint8_t* allowed,
                            std::vector<int32_t>& ids, std::vector<float>& dists,
                            const SearchOptions& options) const {
    // Cleared before any other work, so results of an earlier call never mix with these, and a
    // throw while searching leaves both vectors empty.
    ids.clear();
    dists.clear();
    const detail::IndexView index = detail::view_of(*this, options);
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    const std::vector<uint64_t> keys =
        detail::keys_within(index, query, radius_sq, allowed_rows.rows());
    ids.reserve(keys.size());
    dists.reserve(keys.size());
    // Each key packs a row and its value, so splitting it fills both vectors in step: ids[i] and
    // dists[i] belong to the same row.
    for (uint64_t key : keys) {
        ids.push_back(detail::key_index(key));
        dists.push_back(detail::key_value(key));
    }
}

RangeResults TavrinL2::search_range_batch(const float* queries, int64_t nq, const float* radii,
                                          const uint8_t* allowed, int64_t max_results,
                                          const SearchOptions& options) const {
    const detail::IndexView index = detail::view_of(*this, options);
    const detail::SearchRows allowed_rows(index.kernels(), index.n, allowed, state_->deleted);
    // radii and max_results go on unchanged; how they limit the results is decided in range_batch.
    return detail::range_batch(index, queries, nq, radii, allowed_rows.rows(), max_results);
}

}  // namespace tavrin_l2
