// Seeded random orthonormal projection directions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin_l2::detail {

// The standard 32-bit Mersenne Twister (same stream as std::mt19937).
class Mt19937 {
public:
    explicit Mt19937(uint32_t seed);
    uint32_t next();

private:
    void twist();
    uint32_t state_[624];
    int position_;
};

// Standard normal deviates by Marsaglia's polar method with a one-value cache,
// written out so the stream does not depend on which C++ library is linked.
class NormalDeviates {
public:
    explicit NormalDeviates(uint32_t seed) : gen_(seed) {}
    float next();

    // One generator output mapped to [0, 1).
    static float uniform_from(uint32_t w);

private:
    Mt19937 gen_;
    float cached_ = 0.0f;
    bool has_cached_ = false;
};

// Fills proj with stage1_dim rows of dim floats: normal deviates drawn row by row,
// orthogonalised by one pass of modified Gram-Schmidt and normalised.
void draw_basis(int32_t dim, int32_t stage1_dim, int32_t seed, float* proj);

// The basis draw_basis fills, with its basis_defect. The last few drawn are kept (those
// of at most a million floats): builds of many small indexes of one shape (a
// database's shards, the tests, the fuzz target) draw theirs once, where the drawing
// can cost more than encoding the rows.
struct SeededBasis {
    std::vector<float> proj;  // stage1_dim x dim (empty for either below 1)
    double defect = 0.0;
};
std::shared_ptr<const SeededBasis> seeded_basis(int32_t dim, int32_t stage1_dim, int32_t seed);

// An upper bound on the spectral norm of B B^T - I for the stage1_dim x dim basis B
// in proj: how far its rows are from orthonormal (docs/exactness.md §8.1). Computed
// in double and rounded up; +inf when a row is not finite.
double basis_defect(const float* proj, int32_t dim, int32_t stage1_dim);

}  // namespace tavrin_l2::detail
