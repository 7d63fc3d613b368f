/*
 * Answers batches of queries over one shard's rows, in flat arrays where each query owns a
 * fixed-width slice. The work can be done in stages, the smallest bounds first and exact distances
 * for a chosen list of candidates after, or in a single call that does both. The bounds stage
 * writes into buffers the caller owns, so the caller has to learn the slice width beforehand from
 * the same k1 and mask. Queries run in parallel without locks because each one writes only its own
 * slice or list. Distance and row travel packed in one 64-bit key, so a single integer comparison
 * orders by distance and then by row.
 */
#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <tavrin_l2/shard.hpp>

#include "batch/batch.hpp"
#include "bounds/count_points.hpp"
#include "bounds/query_prep.hpp"
#include "bounds/select_bounds.hpp"
#include "common/deleted_rows.hpp"
#include "common/index_view.hpp"
#include "common/pair_order.hpp"
#include "common/row_set.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "index/flat_state.hpp"
#include "kernels/kernels.hpp"
#include "search/bounded_search.hpp"
#include "search/distances.hpp"

namespace tavrin_l2::shard {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Expects the first m keys in ascending order, with m no larger than k or the number of keys. The
// slots from m to k get id -1 and an infinite distance, so a short answer still fills its slice.
void write_sorted(const std::vector<uint64_t>& keys, int64_t m, int32_t k, int32_t* ids,
                  float* dists) {
    for (int64_t p = 0; p < m; ++p) {
        ids[p] = detail::key_index(keys[size_t(p)]);
        dists[p] = detail::key_value(keys[size_t(p)]);
    }
    std::fill(ids + m, ids + k, -1);
    std::fill(dists + m, dists + k, kInf);
}

// An index that is not built counts as having 0 rows, so even id 0 is refused; with a count of 0
// nothing is read and nothing throws.
void check_rows(const TavrinL2& index, const int32_t* ids, int64_t count) {
    const int32_t n = index.built() ? index.num_vectors() : 0;
    for (int64_t p = 0; p < count; ++p) {
        if (ids[p] < 0 || ids[p] >= n)
            throw std::out_of_range("row " + std::to_string(ids[p]) + " is not in this shard's " +
                                    std::to_string(n) + " rows");
    }
}

}  // namespace

int64_t shared_batch_queries() { return detail::kMinSharedQueries; }

int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min) {
    return detail::candidate_count(n, k1_fraction, k1_min);
}

void orderable_keys(const float* values, int64_t count, uint32_t* keys) {
    for (int64_t p = 0; p < count; ++p) keys[p] = detail::orderable_bits(values[p]);
}

// The slice width that the bounds functions below use: k1 limited to the rows that are allowed and
// not deleted, and never negative. With 1000 rows, 30 of them live, and k1 = 100, it gives 30.
int32_t bounds_width(const TavrinL2& index, int32_t k1, const uint8_t* allowed) {
    if (!index.built()) return 0;
    int64_t rows = index.num_vectors();
    std::vector<uint8_t> scratch;
    const uint8_t* live =
        detail::live_allowed_mask(int32_t(rows), allowed, index.state().deleted, scratch);
    // A null mask means no row is excluded, so the full row count stands.
    if (live) rows = std::count_if(live, live + rows, [](uint8_t a) { return a != 0; });
    return int32_t(std::max<int64_t>(0, std::min<int64_t>(k1, rows)));
}

void smallest_bounds_batch(const TavrinL2& index, const float* queries, int64_t nq, int32_t k1,
                           float* bounds, int32_t* ids, const uint8_t* allowed,
                           const SearchOptions& options) {
    // Slices are this wide, not k1 wide: query q starts at q * width in both outputs. An index
    // that is not built gives 0 and returns before a view of it is taken.
    const int64_t width = bounds_width(index, k1, allowed);
    if (width == 0) return;
    // The queries run on many threads at once: none of them records statistics.
    const detail::IndexView view = detail::view_of(index, options).unrecorded();
    const detail::SearchRows rows(view.kernels(), view.n, allowed, index.state().deleted);
    const int32_t dim = index.dim();
    detail::parallel_for_each(nq, [&](int64_t q) {
        detail::sorted_bounds(view, queries + q * dim, int32_t(width), rows.rows(),
                              bounds + q * width, ids + q * width);
    });
}

void rerank(const TavrinL2& index, const float* queries, int64_t nq, const int32_t* candidates,
            int64_t width, const int32_t* counts, int32_t k, int32_t* out_ids, float* out_dists) {
    // A negative k becomes 0, which makes every output slice empty instead of giving negative
    // offsets.
    k = std::max(k, 0);
    // All queries are checked before the parallel part starts, so bad input throws on the calling
    // thread with no output written. A count above width would read into the next query's
    // candidates.
    for (int64_t q = 0; q < nq; ++q) {
        if (counts[q] < 0 || counts[q] > width)
            throw std::out_of_range("candidate count " + std::to_string(counts[q]) +
                                    " is outside 0.." + std::to_string(width));
        check_rows(index, candidates + q * width, counts[q]);
    }
    const int32_t dim = index.dim();
    const detail::IndexView view = detail::view_of(index);
    detail::parallel_for_each(nq, [&](int64_t q) {
        const int64_t count = counts[q];
        const int32_t* ids = candidates + q * width;
        std::vector<float> dist(static_cast<size_t>(count));
        const detail::DistanceQuery query(queries + q * dim, dim);
        detail::distances_of_listed(view, query, ids, count, dist.data());
        std::vector<uint64_t> keys(static_cast<size_t>(count));
        for (int64_t p = 0; p < count; ++p)
            keys[size_t(p)] = detail::pair_key(dist[size_t(p)], ids[p]);
        // Only the first m keys need to be in order, since nothing after them is written out.
        // Repeated candidate ids are not merged: each copy takes its own place in the answer.
        const int64_t m = std::min<int64_t>(k, count);
        detail::sort_smallest(keys.data(), keys.data() + count, m);
        write_sorted(keys, m, k, out_ids + q * k, out_dists + q * k);
    });
}

// Lets one pass stand for the re-rank of every prefix of the candidate list: the answer for the
// first c candidates is the k smallest among the records with position below c. With k = 2 and
// distances 5, 3, 4, 6, 1 the records are at positions 0, 1, 2 and 4; for c = 4 the first three
// remain and give 3 and 4.
Records rerank_all(const TavrinL2& index, const float* queries, int64_t nq, int32_t k1, int32_t k,
                   float* bounds, const uint8_t* allowed, const SearchOptions& options) {
    const int64_t width = bounds_width(index, k1, allowed);
    const detail::IndexView view = detail::view_of(index, options).unrecorded();
    const detail::SearchRows rows(view.kernels(), view.n, allowed, index.state().deleted);
    const int32_t dim = index.dim();
    k = std::max(k, 0);
    struct Record {
        int32_t position;
        int32_t id;
        float dist;
    };
    // One list per query lets threads append independently, and a query without candidates still
    // has an empty list to count below.
    std::vector<std::vector<Record>> per_query(static_cast<size_t>(std::max<int64_t>(nq, 0)));
    if (width > 0) {
        detail::parallel_for_each(nq, [&](int64_t q) {
            const float* query = queries + q * dim;
            std::vector<int32_t> ids(static_cast<size_t>(width));
            std::vector<float> dist(static_cast<size_t>(width));
            detail::sorted_bounds(view, query, int32_t(width), rows.rows(), bounds + q * width,
                                  ids.data());
            detail::distances_of_listed(view, detail::DistanceQuery(query, dim), ids.data(), width,
                                        dist.data());
            // A max-heap of the k nearest so far: a candidate that does not enter it
            // has k nearer ones before it in the list, in every prefix that holds it.
            std::vector<uint64_t> heap;
            heap.reserve(size_t(k));
            std::vector<Record>& out = per_query[size_t(q)];
            // The test on k also protects the heap: with k = 0 the full-heap branch would read the
            // front of an empty heap.
            for (int64_t p = 0; p < width && k > 0; ++p) {
                const uint64_t key = detail::pair_key(dist[size_t(p)], ids[size_t(p)]);
                if (int64_t(heap.size()) == k) {
                    if (key >= heap.front()) continue;
                    std::pop_heap(heap.begin(), heap.end());
                    // pop_heap has moved the farthest key to the back, where the new one replaces
                    // it; the push_heap below restores the order for both branches.
                    heap.back() = key;
                } else {
                    heap.push_back(key);
                }
                std::push_heap(heap.begin(), heap.end());
                out.push_back({int32_t(p), ids[size_t(p)], detail::key_value(key)});
            }
        });
    }
    Records rec;
    // The records of query q lie in offsets[q] up to offsets[q + 1]. Lists of 3, 0 and 2 records
    // give offsets 0, 3, 3, 5.
    rec.offsets.reserve(per_query.size() + 1);
    rec.offsets.push_back(0);
    for (const auto& list : per_query)
        rec.offsets.push_back(rec.offsets.back() + int64_t(list.size()));
    const size_t total = size_t(rec.offsets.back());
    rec.positions.reserve(total);
    rec.ids.reserve(total);
    rec.dists.reserve(total);
    for (const auto& list : per_query) {
        for (const Record& r : list) {
            rec.positions.push_back(r.position);
            rec.ids.push_back(r.id);
            rec.dists.push_back(r.dist);
        }
    }
    return rec;
}

Answers answers(const TavrinL2& index, const float* queries, int64_t nq, int32_t k1, int32_t k,
                const uint8_t* allowed, bool through_bounds, const SearchOptions& options) {
    Answers out;
    // No more than k1 candidates can be answered, so the width is the smaller of k and k1, and 0
    // if either is negative.
    const int64_t m = std::max(0, std::min(k, k1));
    out.width = int32_t(m);
    out.ids.assign(size_t(nq * m), -1);
    out.dists.assign(size_t(nq * m), kInf);
    out.bounds.assign(size_t(nq * m), kInf);
    out.floors.assign(size_t(std::max<int64_t>(nq, 0)), -kInf);
    if (!index.built() || nq <= 0 || m == 0) return out;
    const detail::IndexView view = detail::view_of(index, options);
    const detail::SearchRows rows(view.kernels(), view.n, allowed, index.state().deleted);
    std::vector<detail::CountPoints> points(static_cast<size_t>(nq));
    detail::bounded_batch(view, {queries, nq, int32_t(m), out.ids.data(), out.dists.data()},
                          rows.rows(), k1, points.data(), through_bounds);
    const int32_t dim = index.dim();
    detail::parallel_for_each(nq, [&](int64_t q) {
        const int32_t* ids = out.ids.data() + q * m;
        // Unused slots are at the tail, so the first -1 marks the number of rows found; bounds
        // beyond it keep their infinity.
        const int64_t found = std::find(ids, ids + m, -1) - ids;
        const detail::QueryPrep prep = detail::prepare_query(view, queries + q * dim, nullptr);
        detail::exact_bounds_of(view, prep, ids, found, out.bounds.data() + q * m);
    });
    // Queries may have different numbers of points, so each slice takes the longest length and
    // shorter ones keep their padding. A padded bound is NaN, for which every ordered comparison
    // is false. The width comes from the bounds alone, so a query's counts must not outnumber its
    // bounds.
    size_t widest = 0;
    for (const auto& p : points) widest = std::max(widest, p.bounds.size());
    out.points = int32_t(widest);
    out.point_bounds.assign(size_t(nq) * widest, std::numeric_limits<float>::quiet_NaN());
    out.point_counts.assign(size_t(nq) * widest, std::numeric_limits<int32_t>::max());
    size_t lower = 0;
    for (const auto& p : points) lower = std::max(lower, p.lower_bounds.size());
    out.lower_points = int32_t(lower);
    out.lower_bounds.assign(size_t(nq) * lower, std::numeric_limits<float>::quiet_NaN());
    out.lower_counts.assign(size_t(nq) * lower, 0);
    for (int64_t q = 0; q < nq; ++q) {
        const detail::CountPoints& p = points[size_t(q)];
        std::copy(p.bounds.begin(), p.bounds.end(), out.point_bounds.begin() + q * int64_t(widest));
        std::copy(p.counts.begin(), p.counts.end(), out.point_counts.begin() + q * int64_t(widest));
        std::copy(p.lower_bounds.begin(), p.lower_bounds.end(),
                  out.lower_bounds.begin() + q * int64_t(lower));
        std::copy(p.lower_counts.begin(), p.lower_counts.end(),
                  out.lower_counts.begin() + q * int64_t(lower));
        out.floors[size_t(q)] = p.floor;
    }
    return out;
}

}  // namespace tavrin_l2::shard
