// Query-side quantities of the lower bound; they live for one search call.
#pragma once

#include <cstdint>

#include <tavrin_l2/tavrin_l2.hpp>

#include "common/index_view.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

struct QueryPrep {
    float qproj[kMaxStage1Dim];
    float q_norm_sq = 0.0f;
    float q_resid_norm = 0.0f;
    float q_quant_err = 0.0f;

    kernels::BoundQuery bound_query(const IndexView& index) const {
        return {index.R, index.scales, qproj, q_resid_norm, q_quant_err, q_norm_sq};
    }
};

// The query's projections, norm, residual norm and quantisation error, each summed
// in component order. precomputed_norm, when not null, is the query's norm, used in
// place of the computed one.
QueryPrep prepare_query(const IndexView& index, const float* query, const float* precomputed_norm);

}  // namespace tavrin_l2::detail
