// Query-side quantities of the lower bound; they live for one search call.
#pragma once

#include <tavrin_l2/tavrin_l2.hpp>

#include "kernels/kernels.hpp"

namespace tavrin_l2 {

struct TavrinL2::QueryPrep {
    float qproj[kMaxStage1Dim];
    float q_norm_sq = 0.0f;
    float q_resid_norm = 0.0f;
    float q_quant_err = 0.0f;

    kernels::BoundQuery bound_query(int32_t stage1_dim, const float* scales) const {
        return {stage1_dim, scales, qproj, q_resid_norm, q_quant_err, q_norm_sq};
    }
};

}  // namespace tavrin_l2
