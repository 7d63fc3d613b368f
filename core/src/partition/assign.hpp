// Each row's exact nearest centroid (ties to the smaller list), without computing
// most of the exact distances.
//
// Every row and centroid is projected on a few principal directions (principal.hpp).
// The projected distance, less its proven rounding allowance, is a lower bound on the
// real distance (docs/exactness.md §9.1), so a centroid whose bound lies above the
// best exact distance found so far cannot be nearer, nor tie. Only the others get
// their exact distance, an integer: the answer is the brute force's, bit for bit, and
// does not depend on the order in which centroids are tried or on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/kernels.hpp"
#include "partition/principal.hpp"

namespace tavrin_l2::detail {

class CentroidTable {
public:
    // `centroids` holds count rows of dim bytes; it is borrowed. The bound uses the
    // first min(width, basis.rows) directions of the basis.
    CentroidTable(const kernels::KernelTable& kt, const uint8_t* centroids, int32_t count,
                  int32_t dim, const PrincipalBasis& basis, int32_t width);

    int32_t count() const { return count_; }
    int32_t dim() const { return dim_; }
    int32_t width() const { return width_; }
    const uint8_t* bytes() const { return centroids_; }
    const PrincipalBasis& basis() const { return basis_; }
    int64_t blocks() const { return (int64_t(count_) + 7) / 8; }

    // Projections, eight centroids to a block, component-major; each centroid's
    // squared projected norm; bounds on the largest projected and byte norms.
    const std::vector<float>& blocked() const { return blocked_; }
    const std::vector<float>& sq_norms() const { return sq_norms_; }
    double largest_projected_norm() const { return largest_projected_; }
    double largest_norm() const { return largest_norm_; }

private:
    const uint8_t* centroids_;
    int32_t count_, dim_, width_;
    PrincipalBasis basis_;
    std::vector<float> blocked_, sq_norms_;
    double largest_projected_ = 0.0, largest_norm_ = 0.0;
};

// Directions the bound uses.
constexpr int32_t kBoundWidth = 16;
// Directions the basis keeps.
constexpr int32_t kPrincipalDirections = 16;

// For the rows rows[0 .. count) of data (null rows: rows 0 .. count - 1): list[r], the
// nearest centroid of the table in (exact squared distance, centroid) order, and
// dist2[r], that distance. With `shortlist` > 0 only that many centroids, those with
// the smallest bounds, get an exact distance: the nearest of them, most often the
// nearest of all, enough for training and never for the final lists. `exact_computed`,
// when given, gains the number of exact distances computed. Parallel over the rows.
void assign_nearest(const kernels::KernelTable& kt, const CentroidTable& table, const uint8_t* data,
                    const int32_t* rows, int64_t count, int32_t* list, int32_t* dist2,
                    int64_t* exact_computed = nullptr, int32_t shortlist = 0);

// The exact squared distance between two byte rows (every term and sum an integer).
int32_t byte_sq_distance(const uint8_t* a, const uint8_t* b, int32_t dim);

}  // namespace tavrin_l2::detail
