/*
 * Sums a sample of byte rows into a covariance matrix, diagonalises it by plane rotations and
 * keeps the eigenvectors with the largest eigenvalues as float rows. The solver works in place:
 * the covariance matrix goes in and its diagonal comes back as the eigenvalues, so the ordering
 * step must run after it. Eigenvectors come back as columns and are transposed into rows when
 * copied out. The defect is measured last, on the rounded floats that callers will use.
 */
#include "partition/principal.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "index/basis.hpp"

namespace tavrin_l2::detail {
namespace {

// Symmetric n x n matrix a (row-major) to its eigenvalues (diagonal of a on return)
// and eigenvectors (columns of v), by cyclic Jacobi sweeps until the off-diagonal
// part is negligible against the diagonal.
void jacobi_eigen(std::vector<double>& a, int32_t n, std::vector<double>& v) {
    v.assign(size_t(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) v[size_t(i) * n + i] = 1.0;
    const auto at = [&](int32_t i, int32_t j) -> double& { return a[size_t(i) * n + j]; };
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0, diag = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            diag += at(i, i) * at(i, i);
            for (int32_t j = i + 1; j < n; ++j) off += at(i, j) * at(i, j);
        }
        // Only the upper triangle is summed, as the matrix is symmetric. The second test also ends
        // the loop for a matrix that is already exactly diagonal.
        if (off <= 1e-24 * diag || off == 0.0) break;
        for (int32_t p = 0; p < n; ++p) {
            for (int32_t q = p + 1; q < n; ++q) {
                const double apq = at(p, q);
                // Skipping a vanishing entry keeps the division by apq below from overflowing or
                // dividing by zero.
                if (std::fabs(apq) <= 1e-300) continue;
                const double theta = (at(q, q) - at(p, p)) / (2.0 * apq);
                // The smaller root, so |t| <= 1 and the turn is at most 45 degrees. With diagonal
                // entries 2 and 2 and apq = 1, theta is 0, t is 1, and the diagonal becomes 1 and
                // 3.
                const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int32_t k = 0; k < n; ++k) {
                    const double akp = at(k, p), akq = at(k, q);
                    at(k, p) = c * akp - s * akq;
                    at(k, q) = s * akp + c * akq;
                }
                // Rows must be turned from the values the column pass just wrote: the two passes
                // together form J^T A J, which keeps the matrix symmetric and its eigenvalues
                // unchanged.
                for (int32_t k = 0; k < n; ++k) {
                    const double apk = at(p, k), aqk = at(q, k);
                    at(p, k) = c * apk - s * aqk;
                    at(q, k) = s * apk + c * aqk;
                }
                for (int32_t k = 0; k < n; ++k) {
                    const double vkp = v[size_t(k) * n + p], vkq = v[size_t(k) * n + q];
                    v[size_t(k) * n + p] = c * vkp - s * vkq;
                    v[size_t(k) * n + q] = s * vkp + c * vkq;
                }
            }
        }
    }
}

}  // namespace

PrincipalBasis principal_basis(const uint8_t* data, int32_t dim, const int32_t* sample,
                               int64_t count, int32_t keep) {
    PrincipalBasis b;
    b.dim = std::max(dim, 0);
    b.rows = std::clamp(keep, 0, b.dim);
    // With no directions or no sample, the basis keeps its dim but has zero rows and an empty
    // proj.
    if (b.rows == 0 || count <= 0) {
        b.rows = 0;
        return b;
    }
    const int32_t D = b.dim;
    // Sums and products of bytes are exact in integers, so the covariance does not
    // depend on how the sample is summed: 32-bit sums for up to 66,000 rows at a time
    // (255^2 * 66,000 < 2^32), gathered into 64-bit ones.
    constexpr int64_t kRowsPerFlush = 60000;
    std::vector<int64_t> sum(static_cast<size_t>(D), 0), prod(size_t(D) * D, 0);
    std::vector<uint32_t> part(size_t(D) * D, 0);
    std::vector<uint32_t> x(static_cast<size_t>(D));
    for (int64_t r = 0; r < count; ++r) {
        const uint8_t* row = data + int64_t(sample[r]) * D;
        for (int32_t i = 0; i < D; ++i) x[size_t(i)] = row[i];
        for (int32_t i = 0; i < D; ++i) {
            sum[size_t(i)] += x[size_t(i)];
            uint32_t* p = part.data() + size_t(i) * D;
            const uint32_t xi = x[size_t(i)];
            // Only j >= i is accumulated; the lower half is mirrored once the covariance is
            // computed.
            for (int32_t j = i; j < D; ++j) p[j] += xi * x[size_t(j)];
        }
        // The last row flushes too, so a partial block is not lost. A full block reaches at most
        // 60,000 * 65,025 = 3,901,500,000, which fits 32 bits.
        if ((r + 1) % kRowsPerFlush == 0 || r + 1 == count) {
            for (size_t k = 0; k < part.size(); ++k) prod[k] += part[k];
            std::fill(part.begin(), part.end(), 0u);
        }
    }
    std::vector<double> cov(size_t(D) * D);
    const double m = double(count);
    for (int32_t i = 0; i < D; ++i)
        for (int32_t j = i; j < D; ++j) {
            // Mean product less product of means: values 1 and 3 give (10 - 4 * 4 / 2) / 2 = 1.
            const double c = (double(prod[size_t(i) * D + j]) -
                              double(sum[size_t(i)]) * double(sum[size_t(j)]) / m) /
                             m;
            cov[size_t(i) * D + j] = cov[size_t(j) * D + i] = c;
        }
    std::vector<double> vecs;
    jacobi_eigen(cov, D, vecs);
    std::vector<int32_t> order(static_cast<size_t>(D));
    std::iota(order.begin(), order.end(), 0);
    // Equal eigenvalues keep their column order, so ties resolve the same way on each run.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t c) {
        return cov[size_t(a) * D + a] > cov[size_t(c) * D + c];
    });
    b.proj.resize(size_t(b.rows) * D);
    for (int32_t r = 0; r < b.rows; ++r) {
        const int32_t col = order[size_t(r)];
        double norm = 0.0;
        for (int32_t t = 0; t < D; ++t)
            norm += vecs[size_t(t) * D + col] * vecs[size_t(t) * D + col];
        norm = std::sqrt(norm);
        for (int32_t t = 0; t < D; ++t)
            b.proj[size_t(r) * D + t] = float(vecs[size_t(t) * D + col] / norm);
    }
    b.defect = basis_defect(b.proj.data(), D, b.rows);
    return b;
}

}  // namespace tavrin_l2::detail
