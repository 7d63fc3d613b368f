// The principal directions of a sample of rows: the few directions along which rows
// differ most. Projected on them, two rows' distance is a lower bound on their real
// distance that keeps most of it, so the assignment of rows to their nearest centroid
// rules out most centroids without their exact distance (assign.hpp).
//
// Deterministic: the covariance is summed in integers, the eigenvectors found by
// cyclic Jacobi rotations in a fixed order on one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin_l2::detail {

struct PrincipalBasis {
    int32_t rows = 0;  // directions kept
    int32_t dim = 0;
    std::vector<float> proj;  // rows x dim, unit rows, largest variance first
    // An upper bound on ||P P^T - I|| for the float rows (rounding leaves them
    // orthonormal only up to it).
    double defect = 0.0;
};

// The `keep` (at most dim) directions of largest variance of the rows sample[0 ..
// count) of `data` (count rows of dim bytes, by row index).
PrincipalBasis principal_basis(const uint8_t* data, int32_t dim, const int32_t* sample,
                               int64_t count, int32_t keep);

}  // namespace tavrin_l2::detail
