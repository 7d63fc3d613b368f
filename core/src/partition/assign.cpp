#include "partition/assign.hpp"

#include <algorithm>
#include <cmath>

#include "bounds/filters.hpp"
#include "bounds/margin_arith.hpp"
#include "common/parallel.hpp"
#include "common/scan.hpp"

namespace tavrin_l2::detail {
namespace {

// Rows assigned per task: their projections are made in one kernel call.
constexpr int64_t kRowsPerTask = 64;

// A squared norm's root from its float sum of `terms` squares, rounded up past the
// sum's rounding (docs/exactness.md §9.1).
double norm_from_sum(float sum, int32_t terms) {
    return rounded_up(std::sqrt((double(sum) + terms * kEta) / (1.0 - gamma_of(terms))));
}

// A row's exact norm, rounded up.
double byte_norm(const uint8_t* x, int32_t dim) {
    int64_t s = 0;
    for (int32_t t = 0; t < dim; ++t) s += int64_t(x[t]) * x[t];
    return rounded_up(std::sqrt(double(s)));
}

// The projected distance above which a centroid's exact squared distance is certainly
// above `best` (§9.1): with f = (nx + nc) - 2 dot in floats, g = ||px - pc||^2 is at
// least f - err; ||P v|| >= sqrt(g) - E; and ||v||^2 >= ||P v||^2 / (1 + delta).
struct RowBound {
    double defect, allowance, err;

    RowBound(const CentroidTable& table, double row_norm, double projected_norm) {
        const int32_t w = table.width();
        defect = table.basis().defect;
        allowance = rounded_up(std::sqrt(double(w)) * gamma_of(table.dim()) *
                               std::sqrt(1.0 + defect) * (row_norm + table.largest_norm()));
        const double both = projected_norm + table.largest_projected_norm();
        err = rounded_up(gamma_of(w + 3) * both * both + 8.0 * w * kEta);
    }
    float cut(int32_t best) const {
        const double root = std::sqrt(double(best) * (1.0 + defect)) + allowance;
        return float_at_least(rounded_up(err + root * root, 32));
    }
};

}  // namespace

int32_t byte_sq_distance(const uint8_t* a, const uint8_t* b, int32_t dim) {
    int32_t s = 0;
    for (int32_t t = 0; t < dim; ++t) {
        const int32_t d = int32_t(a[t]) - int32_t(b[t]);
        s += d * d;
    }
    return s;
}

CentroidTable::CentroidTable(const kernels::KernelTable& kt, const uint8_t* centroids,
                             int32_t count, int32_t dim, const PrincipalBasis& basis, int32_t width)
    : centroids_(centroids),
      count_(count),
      dim_(dim),
      width_(std::min(width, basis.rows)),
      basis_(basis) {
    const int32_t w = width_;
    std::vector<float> projected(size_t(count) * size_t(w), 0.0f);
    if (w > 0 && count > 0)
        kt.project_rows(centroids, count, dim, basis_.proj.data(), w, projected.data());
    blocked_.assign(size_t(blocks()) * size_t(w) * 8, 0.0f);
    sq_norms_.assign(size_t(blocks()) * 8, 0.0f);
    for (int32_t j = 0; j < count; ++j) {
        float sq = 0.0f;
        for (int32_t t = 0; t < w; ++t) {
            const float v = projected[size_t(j) * w + t];
            blocked_[size_t((int64_t(j / 8) * w + t) * 8 + j % 8)] = v;
            sq += v * v;
        }
        sq_norms_[size_t(j)] = sq;
        largest_projected_ = std::max(largest_projected_, norm_from_sum(sq, w));
        largest_norm_ = std::max(largest_norm_, byte_norm(centroids + int64_t(j) * dim, dim));
    }
}

void assign_nearest(const kernels::KernelTable& kt, const CentroidTable& table, const uint8_t* data,
                    const int32_t* rows, int64_t count, int32_t* list, int32_t* dist2,
                    int64_t* exact_computed, int32_t shortlist) {
    const int32_t L = table.count(), D = table.dim(), w = table.width();
    const int64_t tasks = (count + kRowsPerTask - 1) / kRowsPerTask;
    std::vector<int64_t> computed(static_cast<size_t>(tasks), 0);
    const auto row_of = [&](int64_t p) { return rows ? int64_t(rows[p]) : p; };
    // Integer distances in the byte kernels are exact only while every sum stays below
    // 2^24 (kMaxByteQueryDim); wider rows take the integer loop.
    const bool byte_kernels = D <= kernels::kMaxByteQueryDim;
    const int64_t stride = table.blocks() * 8;
    parallel_for_each(tasks, [&](int64_t task) {
        const int64_t first = task * kRowsPerTask;
        const int64_t n = std::min(kRowsPerTask, count - first);
        std::vector<uint8_t> gathered(size_t(n) * D);
        for (int64_t i = 0; i < n; ++i)
            std::copy_n(data + row_of(first + i) * D, D, gathered.data() + i * D);
        std::vector<float> px(size_t(n) * w), px_sq(static_cast<size_t>(n), 0.0f);
        std::vector<float> bounds(size_t(2 * stride));
        if (w > 0) kt.project_rows(gathered.data(), n, D, table.basis().proj.data(), w, px.data());
        for (int64_t i = 0; i < n; ++i) {
            float sq = 0.0f;
            for (int32_t t = 0; t < w; ++t) sq += px[size_t(i * w + t)] * px[size_t(i * w + t)];
            px_sq[size_t(i)] = sq;
        }
        std::vector<int32_t> candidates(static_cast<size_t>(L));
        std::vector<float> exact(static_cast<size_t>(L));
        int64_t computed_here = 0;
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t* x = gathered.data() + i * D;
            // Exact squared distances of the centroids ids[0 .. c), nearest kept.
            int32_t best_j = 0, best = INT32_MAX;
            const auto take_nearest = [&](const int32_t* ids, int64_t c) {
                computed_here += c;
                if (byte_kernels)
                    kt.l2_sq_gather_u8(table.bytes(), ids, c, D, x, exact.data());
                else
                    for (int64_t p = 0; p < c; ++p)
                        exact[size_t(p)] =
                            float(byte_sq_distance(x, table.bytes() + int64_t(ids[p]) * D, D));
                for (int64_t p = 0; p < c; ++p) {
                    const int32_t d = int32_t(exact[size_t(p)]);
                    if (d < best || (d == best && ids[p] < best_j)) best = d, best_j = ids[p];
                }
            };
            if (w == 0) {
                // No directions to bound with: every centroid's exact distance.
                for (int32_t j = 0; j < L; ++j) candidates[size_t(j)] = j;
                take_nearest(candidates.data(), L);
                list[first + i] = best_j;
                dist2[first + i] = best;
                continue;
            }
            // Two rows at a time share the kernel's loads of the table.
            if (i % 2 == 0)
                kt.blocked_sq_distances(table.blocked().data(), table.sq_norms().data(),
                                        table.blocks(), w, px.data() + i * w, px_sq.data() + i,
                                        int32_t(std::min<int64_t>(2, n - i)), stride,
                                        bounds.data());
            const float* bound = bounds.data() + (i % 2) * stride;
            const float nx = px_sq[size_t(i)];
            if (shortlist > 0) {
                // The `shortlist` smallest bounds, kept sorted by insertion.
                const int64_t c = std::min<int64_t>(shortlist, L);
                int64_t held = 0;
                for (int32_t j = 0; j < L; ++j) {
                    if (held == c && !(bound[j] < bound[candidates[size_t(c - 1)]])) continue;
                    int64_t at = held < c ? held++ : c - 1;
                    while (at > 0 && bound[j] < bound[candidates[size_t(at - 1)]]) {
                        candidates[size_t(at)] = candidates[size_t(at - 1)];
                        --at;
                    }
                    candidates[size_t(at)] = j;
                }
                take_nearest(candidates.data(), held);
                list[first + i] = best_j;
                dist2[first + i] = best;
                continue;
            }
            // The centroid with the smallest bound is most often the nearest: its exact
            // distance first makes the cut tight from the start.
            const float least = *std::min_element(bound, bound + L);
            const int32_t seed = int32_t(std::find(bound, bound + L, least) - bound);
            take_nearest(&seed, 1);
            const RowBound row_bound(table, byte_norm(x, D), norm_from_sum(nx, w));
            // Every centroid whose bound lies above the cut is farther than the best.
            const float cut = row_bound.cut(best);
            int64_t c = 0;
            for_each_at_most(bound, L, cut, [&](int64_t j) {
                if (j != seed) candidates[size_t(c++)] = int32_t(j);
            });
            take_nearest(candidates.data(), c);
            list[first + i] = best_j;
            dist2[first + i] = best;
        }
        computed[size_t(task)] = computed_here;
    });
    if (exact_computed)
        for (int64_t c : computed) *exact_computed += c;
}

}  // namespace tavrin_l2::detail
