#include <omp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "candidates.hpp"
#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "parallel.hpp"
#include "query_prep.hpp"
#include "select.hpp"

namespace tavrin_l2 {
namespace {

using Clock = std::chrono::system_clock;

// Rows scored per kernel call; their values wait in a small stack buffer before
// they are packed into keys.
constexpr int64_t kScanBlock = 256;

// Up to this many results the exact search keeps a small heap per slice of the
// database instead of an array of all n keys.
constexpr int64_t kMaxHeapResults = 1024;

double elapsed_ms(Clock::time_point t0) {
    const auto t1 = Clock::now();
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
}

// Calls score_block(first, count, values) for blocks of [0, n) in parallel and
// sink(first, count, values) right after, on the same thread. bytes_per_row sizes the
// work for the choice of a team.
template <typename ScoreBlock, typename Sink>
void scan_blocks(int64_t n, int64_t bytes_per_row, ScoreBlock score_block, Sink sink) {
    const int64_t blocks = (n + kScanBlock - 1) / kScanBlock;
#pragma omp parallel for schedule(static) if (detail::worth_a_team(n * bytes_per_row))
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t first = b * kScanBlock;
        const int64_t count = std::min(kScanBlock, n - first);
        float values[kScanBlock];
        score_block(first, count, values);
        sink(first, count, values);
    }
}

// keys[p] = (score p, index_of(p)) for p in [0, n).
template <typename ScoreBlock, typename IndexOf>
void scan_to_keys(uint64_t* keys, int64_t n, int64_t bytes_per_row, ScoreBlock score_block,
                  IndexOf index_of) {
    scan_blocks(n, bytes_per_row, score_block, [&](int64_t first, int64_t count, const float* values) {
        for (int64_t r = 0; r < count; ++r)
            keys[first + r] = detail::pair_key(values[r], index_of(first + r));
    });
}

void append_indices(const std::vector<uint64_t>& sorted_keys, std::vector<int32_t>& indices) {
    indices.reserve(sorted_keys.size());
    for (uint64_t key : sorted_keys) indices.push_back(detail::key_index(key));
}

// The m smallest of keys[0, n), ascending.
std::vector<uint64_t> sorted_front(uint64_t* keys, int64_t n, int64_t m) {
    detail::sort_smallest(keys, keys + n, m);
    return std::vector<uint64_t>(keys, keys + std::max<int64_t>(m, 0));
}

// The m nearest of n scored rows, best first. Small m: one heap per contiguous slice
// of the rows, merged at the end; the smallest m keys are the same set whichever way
// the rows are split.
template <typename ScoreBlock>
std::vector<uint64_t> nearest(int64_t n, int64_t m, int64_t bytes_per_row, ScoreBlock score_block) {
    if (m <= 0) return {};
    if (m > kMaxHeapResults) {
        std::vector<uint64_t> keys(static_cast<size_t>(n));
        scan_to_keys(keys.data(), n, bytes_per_row, score_block, [](int64_t p) { return int32_t(p); });
        return sorted_front(keys.data(), n, m);
    }
    const bool team = detail::worth_a_team(n * bytes_per_row);
    const int64_t slices = team ? std::max(1, omp_get_max_threads()) : 1;
    const int64_t per_slice = (n + slices - 1) / slices;
    std::vector<detail::TopKeys> tops = detail::TopKeys::many(slices, m);
#pragma omp parallel for schedule(static) if (team)
    for (int64_t s = 0; s < slices; ++s) {
        const int64_t begin = std::min(n, s * per_slice);
        const int64_t end = std::min(n, begin + per_slice);
        float values[kScanBlock];
        for (int64_t first = begin; first < end; first += kScanBlock) {
            const int64_t count = std::min(kScanBlock, end - first);
            score_block(first, count, values);
            tops[size_t(s)].offer_block(values, count, first);
        }
    }
    std::vector<uint64_t> merged;
    for (const auto& t : tops) merged.insert(merged.end(), t.keys().begin(), t.keys().end());
    return sorted_front(merged.data(), int64_t(merged.size()), m);
}

int32_t saturate_to_int32(double t) {
    if (std::isnan(t)) return 0;
    if (t >= double(INT32_MAX)) return INT32_MAX;
    if (t <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(t);  // truncates toward zero
}

}  // namespace

namespace detail {
int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min) {
    const int32_t t = saturate_to_int32(double(n) * k1_fraction);
    int32_t k1 = std::max(k1_min, t);
    if (k1 > n) k1 = n;
    return std::max(k1, 0);
}
}  // namespace detail

SearchResult TavrinL2::search(const float* query) const { return search(query, {}); }

SearchResult TavrinL2::search(const float* query,
                              const std::vector<float>& precomputed_norm) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = Clock::now();
    std::vector<uint64_t> best;
    bounded_keys(query, precomputed_norm, config_.k, res, best);
    append_indices(best, res.indices);
    res.latency_ms = elapsed_ms(t0);
    return res;
}

SearchResult TavrinL2::search_exact(const float* query) const { return search_exact(query, {}); }

SearchResult TavrinL2::search_exact(const float* query, const std::vector<float>&) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = Clock::now();
    std::vector<uint64_t> best;
    exact_keys(query, config_.k, best);
    append_indices(best, res.indices);
    res.k3 = n_;
    res.bound_pairs = n_;
    res.latency_ms = elapsed_ms(t0);
    return res;
}

std::vector<uint64_t> TavrinL2::candidate_keys(const float* query,
                                               const std::vector<float>& precomputed_norm,
                                               int32_t k1) const {
    const int32_t n = n_;
    const int32_t stage1_dim = config_.stage1_dim;

    QueryPrep prep;
    prepare_query(query, precomputed_norm, prep);

    const kernels::KernelTable& kt = kernels::active_table();
    const kernels::BoundQuery bq = prep.bound_query(stage1_dim, scales_.get());
    std::vector<uint64_t> bounds(static_cast<size_t>(n));
    const int8_t* codes = codes_.get();
    const float* norms = norms_.get();
    const float* resid = resid_norms_.get();
    // The range of the keys' upper halves, per block, sizes the selection's buckets.
    const int64_t blocks = (int64_t(n) + kScanBlock - 1) / kScanBlock;
    std::vector<uint32_t> block_lo(static_cast<size_t>(blocks)), block_hi(static_cast<size_t>(blocks));
    scan_blocks(n, std::max(stage1_dim, 0) + 8, [&](int64_t first, int64_t count, float* out) {
        kt.lower_bounds(codes + first * stage1_dim, norms + first, resid + first, count, bq, out);
    }, [&](int64_t first, int64_t count, const float* values) {
        uint32_t lo = UINT32_MAX, hi = 0;
        for (int64_t r = 0; r < count; ++r) {
            const uint64_t key = detail::pair_key(values[r], int32_t(first + r));
            bounds[size_t(first + r)] = key;
            lo = std::min(lo, uint32_t(key >> 32));
            hi = std::max(hi, uint32_t(key >> 32));
        }
        block_lo[size_t(first / kScanBlock)] = lo;
        block_hi[size_t(first / kScanBlock)] = hi;
    });
    const uint32_t lo = blocks ? *std::min_element(block_lo.begin(), block_lo.end()) : 0;
    const uint32_t hi = blocks ? *std::max_element(block_hi.begin(), block_hi.end()) : 0;
    return detail::smallest_keys(bounds.data(), n, k1, lo, hi);
}

void TavrinL2::bounded_keys(const float* query, const std::vector<float>& precomputed_norm,
                            int32_t k, SearchResult& res, std::vector<uint64_t>& best) const {
    const int32_t dim = config_.dim;
    res.bound_pairs = n_;
    const int32_t k1 = detail::candidate_count(n_, config_.k1_fraction, config_.k1_min);
    res.k1 = k1;
    std::vector<uint64_t> candidates = candidate_keys(query, precomputed_norm, k1);
    const int64_t m = std::max(0, std::min(k, k1));

    if (!config_.postfilter) {
        // The m best of all bounds are the m best of the candidates.
        best = sorted_front(candidates.data(), k1, m);
        return;
    }
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = data_;
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    const bool byte_query = kernels::query_as_bytes(query, dim, qbytes);
    // Slot p of the re-rank is candidate p; its key carries the database index.
    const auto score = [&](int64_t first, int64_t count, float* out) {
        int32_t ids[kScanBlock];
        for (int64_t r = 0; r < count; ++r) ids[r] = detail::key_index(candidates[first + r]);
        if (byte_query)
            kt.l2_sq_gather_u8(data, ids, count, dim, qbytes, out);
        else
            kt.l2_sq_gather(data, ids, count, dim, query, out);
    };
    std::vector<uint64_t> reranked(static_cast<size_t>(k1));
    scan_to_keys(reranked.data(), k1, dim, score,
                 [&](int64_t p) { return detail::key_index(candidates[p]); });
    res.k3 = k1;
    best = sorted_front(reranked.data(), k1, m);
}

int32_t TavrinL2::smallest_bounds(const float* query, int32_t k1, float* bounds,
                                  int32_t* ids) const {
    if (!built_ || k1 <= 0) return 0;
    std::vector<uint64_t> keys = candidate_keys(query, {}, std::min(k1, n_));
    const int64_t count = int64_t(keys.size());
    detail::sort_smallest(keys.data(), keys.data() + count, count);
    for (int64_t p = 0; p < count; ++p) {
        bounds[p] = detail::key_value(keys[size_t(p)]);
        ids[p] = detail::key_index(keys[size_t(p)]);
    }
    return int32_t(count);
}

void TavrinL2::exact_keys(const float* query, int32_t k, std::vector<uint64_t>& best) const {
    const int32_t n = n_;
    const int32_t dim = config_.dim;
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = data_;
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    const bool byte_query = kernels::query_as_bytes(query, dim, qbytes);
    best = nearest(n, std::max(0, std::min(k, n)), dim, [&](int64_t first, int64_t count, float* out) {
        if (byte_query)
            kt.l2_sq_rows_u8(data + first * dim, count, dim, qbytes, out);
        else
            kt.l2_sq_rows(data + first * dim, count, dim, query, out);
    });
}

}  // namespace tavrin_l2
