#include <omp.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "select.hpp"
#include <tavrin_l2/tavrin_l2.hpp>

namespace tavrin_l2 {
namespace {

// Database bytes walked by all queries of a slice before moving on: about half of a
// core's L2, so the block stays cached while every query of the slice scans it.
constexpr int64_t kBlockBytes = 256 * 1024;
constexpr int64_t kScoreChunk = 256;

void write_row(const std::vector<uint64_t>& sorted_keys, int32_t k, int32_t* ids, float* dists) {
    for (size_t p = 0; p < sorted_keys.size(); ++p) {
        ids[p] = detail::key_index(sorted_keys[p]);
        dists[p] = detail::key_value(sorted_keys[p]);
    }
    std::fill(ids + sorted_keys.size(), ids + k, -1);
    std::fill(dists + sorted_keys.size(), dists + k, std::numeric_limits<float>::infinity());
}

}  // namespace

void TavrinL2::search_exact_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                                  float* dists) const {
    if (nq <= 0 || k <= 0) return;
    const int32_t n = built_ ? n_ : 0;
    const int32_t dim = config_.dim;
    const int64_t m = std::min(k, n);
    const kernels::KernelTable& kt = kernels::active_table();

    // Each query keeps a heap of its m best; a key set does not depend on the order in
    // which rows are offered, so blocking changes no answer.
    std::vector<detail::TopKeys> tops = detail::TopKeys::many(nq, m);

    // Byte-valued queries: |x - q|^2 = |x|^2 - 2<x,q> + |q|^2 in exact integers (all
    // below 2^24), which is the float the scalar loop computes; the inner products
    // run at integer multiply-add speed. Other queries take the float kernel.
    constexpr int64_t kQ = kernels::kMaxByteQueryDim;
    std::vector<int16_t> wide(static_cast<size_t>(nq) * kQ);
    std::vector<int32_t> q_norm_sq(static_cast<size_t>(nq), -1);  // -1: not byte-valued
    for (int64_t q = 0; q < nq; ++q) {
        uint8_t bytes[kQ];
        if (!kernels::query_as_bytes(queries + q * dim, dim, bytes)) continue;
        int32_t sq = 0;
        for (int32_t t = 0; t < dim; ++t) {
            wide[size_t(q * kQ + t)] = bytes[t];
            sq += int32_t(bytes[t]) * bytes[t];
        }
        q_norm_sq[size_t(q)] = sq;
    }

    const int64_t block_rows = std::max<int64_t>(kScoreChunk, kBlockBytes / std::max(dim, 1));
    const int64_t slices = std::min<int64_t>(nq, std::max(1, omp_get_max_threads()));
    const int64_t per_slice = (nq + slices - 1) / slices;
#pragma omp parallel for schedule(static)
    for (int64_t s = 0; s < slices; ++s) {
        const int64_t q_begin = std::min(nq, s * per_slice);
        const int64_t q_end = std::min(nq, q_begin + per_slice);
        float values[kScoreChunk];
        int32_t dots[kScoreChunk];
        int32_t row_sq[kScoreChunk];
        for (int64_t b0 = 0; b0 < n && m > 0; b0 += block_rows) {
            const int64_t b1 = std::min<int64_t>(n, b0 + block_rows);
            for (int64_t first = b0; first < b1; first += kScoreChunk) {
                const int64_t count = std::min(kScoreChunk, b1 - first);
                const uint8_t* rows = data_ + first * dim;
                bool row_sq_ready = false;
                for (int64_t q = q_begin; q < q_end; ++q) {
                    detail::TopKeys& top = tops[size_t(q)];
                    const int32_t qsq = q_norm_sq[size_t(q)];
                    if (qsq < 0) {
                        kt.l2_sq_rows(rows, count, dim, queries + q * dim, values);
                    } else {
                        if (!row_sq_ready) {
                            kt.row_sq_norms(rows, count, dim, row_sq);
                            row_sq_ready = true;
                        }
                        kt.row_dots(rows, count, dim, wide.data() + q * kQ, dots);
                        for (int64_t r = 0; r < count; ++r)
                            values[r] = float(row_sq[r] - 2 * dots[r] + qsq);
                    }
                    top.offer_block(values, count, first);
                }
            }
        }
    }
    for (int64_t q = 0; q < nq; ++q) {
        std::vector<uint64_t> keys = tops[size_t(q)].keys();
        detail::sort_smallest(keys.data(), keys.data() + keys.size(), int64_t(keys.size()));
        write_row(keys, k, ids + q * k, dists + q * k);
    }
}

void TavrinL2::search_batch(const float* queries, int64_t nq, int32_t k, int32_t* ids,
                            float* dists) const {
    if (nq <= 0 || k <= 0) return;
    const int32_t dim = config_.dim;
    // An exception must not leave a parallel region: the first one is carried out
    // and thrown again after the loop.
    std::exception_ptr failure;
    // One query per iteration; the loops inside a search then run on one thread each
    // (nested regions are inactive by default), with the same answers.
#pragma omp parallel for schedule(static)
    for (int64_t q = 0; q < nq; ++q) {
        try {
            std::vector<uint64_t> best;
            if (built_) {
                SearchResult counters;
                bounded_keys(queries + q * dim, {}, k, counters, best);
            }
            write_row(best, k, ids + q * k, dists + q * k);
        } catch (...) {
#pragma omp critical(tavrin_l2_batch_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrin_l2
