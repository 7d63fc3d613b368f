// Everything a build derives from the rows for the lower bounds: the seeded basis, the
// quantisation steps, each row's codes and two norms, and what the early stop needs
// to trust them. Both index kinds build it the same way, so a row gets the same codes
// and bounds in either.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tavrin_l2/tavrin_l2.hpp>

#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

struct Encoding {
    std::unique_ptr<float[]> proj;         // stage1_dim x dim
    std::unique_ptr<float[]> scales;       // stage1_dim quantisation steps
    std::unique_ptr<int8_t[]> codes;       // n x stage1_dim
    std::unique_ptr<float[]> resid_norms;  // n
    std::unique_ptr<float[]> norms;        // n
    std::vector<uint64_t> loose_rows;      // one bit a row
    float max_norm = 0.0f, max_resid_norm = 0.0f;
    double basis_defect = 0.0;
    float loose_resid_floor = 0.0f;
};

// Checks the configuration and the given steps (null: fixed from the first rows),
// then encodes n rows of config.dim bytes on the kernel level `kt`, on the basis drawn
// from config.seed or, when `basis` is given, on its config.stage1_dim rows of
// config.dim floats. Throws what the flat index's build documents: invalid_argument
// for a stage1_dim above 64 or below 0 and for unusable steps, bad_array_new_length
// for a negative n.
Encoding encode_rows_of(const kernels::KernelTable& kt, const Config& config, const uint8_t* data,
                        int32_t n, const float* steps, const float* basis = nullptr);

}  // namespace tavrin_l2::detail
